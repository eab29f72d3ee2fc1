#pragma once
// The kinds of message between call control ("callControlPort") and the SIP
// worker ("pjsipPort"). A message names its kind by text under "what". The
// order is fixed: other code may keep positions.
#include <array>
#include <string_view>

#include "config/enum_names.h"

namespace pj {

enum class What {
  registrationChanged,
  accountCreated,
  provisoningDone,  // spelt so on the wire
  deregister,
  reregister,
  newCall,
  callOp,
  fetch,
  message,
  subscribe,
  unsubscribe,
  resubscribe,
  wakeupNotify,
  notify,
  subscriptionState,
  conference,
  queryAudioDevices,
  setSound,
  disableSound,
  listAudioDevices,
  enabledChanged,
  checkSync,
  messageTyping,
  sendMessage,
  exitRequested,
  appState,
  networkChanged,
  playTone,
  stopTone,
  ringingNotification,
  log,
  callFailed,
  logPjToFile,
  ack,
  activateSpeaker,
  missedCall,
};

}  // namespace pj

template <>
struct EnumInfo<pj::What> {
  static constexpr std::string_view typeName = "What";
  static constexpr std::array<std::string_view, 36> names{
      "registrationChanged", "accountCreated", "provisoningDone", "deregister",      "reregister",
      "newCall",             "callOp",         "fetch",           "message",         "subscribe",
      "unsubscribe",         "resubscribe",    "wakeupNotify",    "notify",          "subscriptionState",
      "conference",          "queryAudioDevices", "setSound",     "disableSound",    "listAudioDevices",
      "enabledChanged",      "checkSync",      "messageTyping",   "sendMessage",     "exitRequested",
      "appState",            "networkChanged", "playTone",        "stopTone",        "ringingNotification",
      "log",                 "callFailed",     "logPjToFile",     "ack",             "activateSpeaker",
      "missedCall"};
};
