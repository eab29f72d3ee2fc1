/*
 * Holds the process-wide channel pointer and turns the callback-style reply of a runner call into
 * a task that can be awaited.
 */
#include "channel/app_channel.h"

#include <atomic>
#include <memory>

#include "runtime/worker.h"

namespace {
std::atomic<MethodChannel*> gChannel{nullptr};
}

void setAppChannel(MethodChannel* channel) { gChannel = channel; }
MethodChannel* appChannel() { return gChannel; }

rt::Task<MethodReply> invokeRunnerMethod(const std::string& method, ChannelValue arg) {
  rt::Completer<MethodReply> completer;
  // Read once, so the null check and the call use the same pointer.
  MethodChannel* channel = gChannel;
  if (!channel) {
    completer.complete(MethodReply::error("no_channel", "the native channel is not available"));
    return completer.task();
  }
  std::weak_ptr<rt::Worker> worker = rt::Worker::currentShared();
  channel->invokeOnRunner(method, std::move(arg), [completer, worker](MethodReply reply) {
    // The reply arrives from the GTK loop; the task resumes in a turn of its worker.
    if (auto w = worker.lock()) {
      w->post([completer, reply = std::move(reply)]() mutable { completer.complete(std::move(reply)); });
    } else {
      // With no worker left to post to, the task completes directly in the reply callback.
      completer.complete(std::move(reply));
    }
  });
  return completer.task();
}
