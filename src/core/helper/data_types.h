#pragma once
// Small value types shared by many parts of the application.
#include <optional>
#include <string>

// The workers that log and exchange log messages, in this order.
// `callkeep` is the background worker of the mobile builds; the desktop never
// starts it, but the logs keep a place for it.
enum class IsolateId { main, callkeep, pj };

const char* isolateIdName(IsolateId id);
// The value of a name; none for a missing name. Throws std::invalid_argument
// for a name that matches no value.
std::optional<IsolateId> isolateIdFromJson(const std::optional<std::string>& name);

// The state of a PBX feature as buttons and tiles show it.
enum class FeatureState { unknown, off, on, fixedOn, turningOn, turningOff };

const char* featureStateName(FeatureState state);
bool isOnish(FeatureState state);
bool isUnsure(FeatureState state);
bool matchesBoolish(FeatureState state, bool value);
