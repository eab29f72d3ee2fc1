#pragma once
// The SIP worker's one gateway to the SIP engine library: starts it, drains
// and decodes its events and routes each by name (to the account, to the
// worker's subscriptions, or as a message to call control), and sends the
// requests that concern the whole stack.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/sound.h"
#include "helper/json.h"
#include "pj/sip_enums.h"
#include "runtime/task.h"

namespace pj {

// What the SIP worker's account does with the engine's account, call,
// message and subscription events. Every method takes the decoded event.
class EndpointEvents {
 public:
  virtual ~EndpointEvents() = default;
  virtual void onAccountAdded(const Json& event) = 0;
  virtual void onRegStarted(const Json& event) = 0;
  virtual void onRegState(const Json& event) = 0;
  virtual void onDisconnected(const Json& event) = 0;
  virtual void accountDeleted(const Json& event) = 0;
  virtual void onIpChangeProgress(const Json& event) = 0;
  virtual void onCallAdded(const Json& event) = 0;
  virtual void onIncomingCall(const Json& event) = 0;
  virtual void onMessage(const Json& event) = 0;
  virtual void onMessageStatus(const Json& event) = 0;
  virtual void onUnsolicitedNotify(const Json& event) = 0;
  virtual void onUnsolicitedNotifyResponse(const Json& event) = 0;
  virtual void onOptionsResponse(const Json& event) = 0;
  virtual void onNotify(const Json& event) = 0;
  virtual void onSubscriptionStateChanged(const Json& event) = 0;
  virtual void onSubscriptionRefreshNeeded(const Json& event) = 0;
  // The engine's answer to a "subscribe", "resubscribe" or "unsubscribe"
  // request; false when no subscription has the identifier (dropped).
  virtual bool handleSubscriptionResult(const std::string& request, const std::string& identifier,
                                        std::int64_t status) = 0;
  // An "onCallState": the worker updates its call and tells call control.
  virtual void onCallState(const Json& event) = 0;
};

// Sends a map to call control's port "callControlPort" as JSON text; a
// missing port drops it (logged at FINE).
void sendToCallControl(const Json& message);

class Endpoint {
 public:
  // Sends a map to call control ("callControlPort").
  using Sender = std::function<void(const Json& message)>;

  Endpoint(EndpointEvents& events, Sender toCallControl);

  // Starts the engine with our user agent, the jitter-buffer setting and
  // the discard algorithm (0 none, 1 static, 2 progressive). Fails with
  // WrapperLoadError when the library or pj_wrapper_init is missing, or
  // when the engine could not start its stack (its reason, an "onLog"
  // error, is logged first).
  rt::Task<void> init(int jitterBufferInit, JitterBufferDiscardAlgorithm discard);

  // The engine's wake-up callback, called on any thread: posts
  // {"what": "fetch"} to "pjsipPort" (nothing while that name is free), so
  // the drain runs in turn with the port's other messages.
  static void onFetchMessages();

  // Drains the engine's queue: one 8192-byte buffer for the drain; an event
  // that does not fit is fetched again with the size the engine asks for.
  void fetchMessages();
  // Decodes and routes one event.
  void onMessage(std::string_view text);

  // Requests. The map forms take call control's message, or null for none.
  void playTone(const Json& message);
  void stopTone(const Json& message);
  void queryAudioDevices();
  void setSoundDevice(const Json& message);
  void disableSoundDevice();
  void handleConference(ConferenceOp op, std::int64_t firstCall, std::int64_t secondCall);
  void logPjToFile(const std::string& path);
  void destroy();

  static constexpr int kBufferSize = 8192;

 private:
  void onCallMediaState(const Json& event);
  void onCallTsxState(const Json& event);
  void onCallRxReinvite(const Json& event);
  void onTransferStatus(const Json& event);
  void onReplacedCall(Json event);
  void onLog(const Json& event);
  void toCallControl(const Json& message);

  EndpointEvents& events_;
  Sender toCallControl_;
};

}  // namespace pj
