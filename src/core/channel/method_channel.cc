#include "channel/method_channel.h"

#include <glib.h>

namespace {
struct PendingCall {
  MethodHandler handler;
  std::string method;
  ChannelValue arg;
  ReplyFn reply;
};

gboolean runPendingCall(gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  auto reply = std::move(call->reply);
  auto safeReply = [reply](MethodReply r) {
    if (reply) reply(std::move(r));
  };
  if (!call->handler) {
    safeReply(MethodReply::notImplemented());
  } else {
    call->handler(call->method, call->arg, safeReply);
  }
  return G_SOURCE_REMOVE;
}
}  // namespace

void MethodChannel::dispatch(const MethodHandler& handler, const std::string& method, ChannelValue arg,
                             ReplyFn reply) {
  // Both sides live on the GTK main thread: a call is served on the next turn of
  // the default main context so that no handler runs inside its caller.
  auto* call = new PendingCall{handler, method, std::move(arg), std::move(reply)};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runPendingCall, call, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void MethodChannel::invokeOnRunner(const std::string& method, ChannelValue arg, ReplyFn reply) {
  dispatch(runnerHandler_, method, std::move(arg), std::move(reply));
}

void MethodChannel::invokeOnApp(const std::string& method, ChannelValue arg, ReplyFn reply) {
  dispatch(appHandler_, method, std::move(arg), std::move(reply));
}
