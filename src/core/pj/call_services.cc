/*
 * Keeps a set of replaceable services per thread and supplies default ones that append what they
 * are given to vectors. The first instance() call on a thread builds the set through reset(), so
 * the four pointers are filled before a caller sees them.
 */
#include "pj/call_services.h"

#include "channel/app_channel.h"
#include "logging/logger.h"

namespace pj {

namespace {
const logging::Logger kLog("call_services");
}

void RecordingNotifications::createMissedCallNotification(int count, const std::string& callerName, bool nameless) {
  kLog.fine("[NotifDiag] missed call notification, count " + std::to_string(count));
  missedCalls.push_back({count, callerName, nameless});
}

void RecordingNotifications::createMessageNotification(int unreadMessages, int unreadChats, const std::string& name,
                                                       const std::string& text) {
  kLog.fine("[NotifDiag] message notification, unread " + std::to_string(unreadMessages) + " in " +
            std::to_string(unreadChats));
  messages.push_back({unreadMessages, unreadChats, name, text});
}

// The tap handler is discarded; a recorded voicemail notification keeps nothing but its count.
void RecordingNotifications::createVoicemailBoxNotification(int count, std::function<void()>) {
  kLog.fine("[NotifDiag] voicemail notification, count " + std::to_string(count));
  voicemails.push_back(count);
}

void RecordingToasts::makeToast(const ViewContext* context, const std::string& text, int seconds) {
  // Without a context the text is logged and left out of `shown`.
  if (!context) {
    kLog.finest("not toasting " + text + ", invalid context");
    return;
  }
  shown.push_back({text, seconds});
}

CallServices& CallServices::instance() {
  // A service set on one thread is not seen by another, because each thread constructs its own
  // object.
  thread_local CallServices services;
  return services;
}

// Replaces the pointers rather than emptying the objects, so a caller still holding an old
// recorder keeps its entries.
void CallServices::reset() {
  notifications = std::make_shared<RecordingNotifications>();
  contacts = std::make_shared<NoContacts>();
  groups = std::make_shared<NoOutgoingGroup>();
  toasts = std::make_shared<RecordingToasts>();
}

rt::Task<bool> PipHandler::isPipActive() { co_return false; }

rt::Task<void> PipHandler::closePip() {
  auto call = invokeRunnerMethod("closePip");
  MethodReply reply = co_await call;
  if (reply.kind == MethodReply::Kind::error) kLog.fine("failure close PiP: " + reply.errorMessage);
}

}  // namespace pj
