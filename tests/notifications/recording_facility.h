/*
 * Calls from the code under test are kept in public fields for a test to read, while `click` goes
 * the other way and calls the handler that `initialise` stored, so `initialise` has to run first.
 */
#pragma once
// A notification facility that records what it is asked and hands scripted
// responses to the handler given in `initialise`.
#include <optional>
#include <string>
#include <vector>

#include "notifications/desktop_facility.h"

class RecordingFacility : public notifications::NotificationFacility {
 public:
  struct Shown {
    int id;
    std::string title;
    std::string body;
    notifications::NotificationDetails details;
    std::string payload;
  };

  // The strings and handler arrive by value, so the coroutine frame owns them however late its
  // body runs.
  rt::Task<void> initialise(std::string defaultActionLabel, std::optional<std::string> iconPath,
                            notifications::ResponseHandler responseHandler) override {
    initialised = true;
    label = std::move(defaultActionLabel);
    icon = std::move(iconPath);
    handler = std::move(responseHandler);
    co_return;
  }
  void show(int id, const std::string& title, const std::string& body,
            const notifications::NotificationDetails& details, const std::string& payload) override {
    // Appends even when the id repeats: showing id 7 twice leaves two entries, in call order.
    shown.push_back({id, title, body, details, payload});
  }
  // Leaves `shown` as it is, so a cancelled notification can still be inspected there.
  void cancel(int id) override { cancelled.push_back(id); }
  void cancelAll() override { ++cancelAlls; }

  // A click on the body (no action) or on an action button.
  void click(int id, std::optional<std::string> payload, std::optional<std::string> action = std::nullopt,
             std::optional<std::string> input = std::nullopt) {
    notifications::NotificationResponse response;
    response.id = id;
    response.payload = std::move(payload);
    response.actionId = std::move(action);
    response.input = std::move(input);
    // Presence decides, not content: `click(7, "p")` gives selectedNotification, while an action
    // of "" still counts as a button. `input` has no influence.
    response.type = response.actionId ? notifications::ResponseType::selectedNotificationAction
                                      : notifications::ResponseType::selectedNotification;
    handler(response);
  }

  bool initialised = false;
  std::string label;
  std::optional<std::string> icon;
  notifications::ResponseHandler handler;
  std::vector<Shown> shown;
  std::vector<int> cancelled;
  int cancelAlls = 0;
};
