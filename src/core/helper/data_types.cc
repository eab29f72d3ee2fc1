/*
 * Turns two enums into names, reads one of them back, and groups feature states for yes-or-no
 * questions. The groups overlap: turningOn is both onish and unsure.
 */
#include "helper/data_types.h"

#include <stdexcept>

const char* isolateIdName(IsolateId id) {
  switch (id) {
    case IsolateId::main: return "main";
    case IsolateId::callkeep: return "callkeep";
    case IsolateId::pj: return "pj";
  }
  return "";
}

std::optional<IsolateId> isolateIdFromJson(const std::optional<std::string>& name) {
  // A missing name is allowed and gives none, while an unknown one, even an empty string, throws
  // below.
  if (!name) return std::nullopt;
  for (IsolateId id : {IsolateId::main, IsolateId::callkeep, IsolateId::pj}) {
    if (*name == isolateIdName(id)) return id;
  }
  throw std::invalid_argument("no IsolateId named " + *name);
}

const char* featureStateName(FeatureState state) {
  switch (state) {
    case FeatureState::unknown: return "unknown";
    case FeatureState::off: return "off";
    case FeatureState::on: return "on";
    case FeatureState::fixedOn: return "fixedOn";
    case FeatureState::turningOn: return "turningOn";
    case FeatureState::turningOff: return "turningOff";
  }
  return "";
}

bool isOnish(FeatureState s) {
  return s == FeatureState::on || s == FeatureState::fixedOn || s == FeatureState::turningOn;
}

bool isUnsure(FeatureState s) {
  return s == FeatureState::unknown || s == FeatureState::turningOn || s == FeatureState::turningOff;
}

// Not a plain negation of isOnish(): unknown matches neither true nor false, and a state on its
// way counts as its goal.
bool matchesBoolish(FeatureState s, bool value) {
  if (value) return isOnish(s);
  return s == FeatureState::off || s == FeatureState::turningOff;
}
