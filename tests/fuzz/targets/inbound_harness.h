#pragma once
// The engine as the phone runs it, for the fuzz target of its way in: the
// engine library (built with the sanitizers, loaded as the SIP worker loads
// it) registered at a stand-in registrar on 127.0.0.1 over TCP, with a call
// up (a blind transfer of it under way) and a subscription to each package
// the phone subscribes to. It hands the engine bytes as the registrar writes
// them on its connection, or as any host sends datagrams to its port, and
// judges what followed: the engine must answer a ping from another host
// within a second of its own time (else it was held), a ping on the same way (else the
// sender was silenced, for datagrams), and must not keep sending requests
// by itself (a flood).
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "raw_sip.h"
#include "stand_in_registrar.h"
#include "wrapper_driver.h"

namespace fuzz_inbound {

enum class Way {
  datagrams,       // each message a UDP datagram to the engine's port
  stream,          // the registrar writes the messages on its connection
  streamInReads,   // the same, cut into pieces that arrive one by one
  registerAnswer,  // the registrar answers the engine's next REGISTERs so
};

struct Verdict {
  // Empty when the engine handled the bytes; else what went wrong
  // ("held for 1.4 s", "the sender was silenced", "a flood of REGISTERs").
  std::string finding;
  // A hold is measured again after a replay: a machine under load can
  // delay one ping.
  bool worthReplay = false;
};

class InboundHarness {
 public:
  // The one harness of the process, started on first use; aborts with a
  // message when the engine does not start or register.
  static InboundHarness& instance();

  // The messages (inbound_template.h) delivered the way given; `pieces`
  // cuts a stream into that many reads.
  Verdict deliver(std::string_view text, Way way, int pieces);

  // Waits (bounded) until the engine answers a ping again after a hold.
  void waitForEngine();

 private:
  InboundHarness();
  struct Dialog {
    std::string uri;    // where the registrar sends its requests in it
    std::string lines;  // From, To and Call-ID as the registrar writes them
  };

  // Registered, its call up, its subscriptions active: set up again what an
  // input ended.
  void prepare();
  // closeFirst: the last REGISTER is known to be still waiting for an answer.
  void ensureRegistered(bool closeFirst = false);
  void ensureSubscriptions();
  void ensureCall();
  // Takes the engine's events: declines calls not ours, notes ended ones.
  void handleEvents();
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // What the registrar writes back to each message of the phone.
  std::optional<std::string> answerPhone(const std::string& message);
  // A placeholder's value (the state lock held).
  bool valueOf(std::string_view name, std::string& value, Way way, const std::string* registerRequest);

  // An OPTIONS on the registrar's connection / from the socket: its
  // Call-ID, empty when it could not be sent. The pings of an input go out
  // together, and their answers are awaited until the time given.
  using Clock = std::chrono::steady_clock;
  std::string pingOnStream();
  std::string pingFrom(RawSipSocket& socket);
  bool answeredOnStream(const std::string& callId, Clock::time_point until);
  bool answeredTo(RawSipSocket& socket, const std::string& callId, Clock::time_point until);
  // The registrar closes its connection; the engine registers again on a new one.
  void reconnect();
  // The requests the phone sent by itself since `since`, over a second.
  bool floodSince(int since);

  std::unique_ptr<WrapperDriver> driver_;
  std::unique_ptr<StandInRegistrar> registrar_;
  std::unique_ptr<RawSipSocket> datagrams_;  // the fuzz input's host
  std::unique_ptr<RawSipSocket> control_;    // another host, for the hold check
  std::unique_ptr<RawSipSocket> media_;      // where the call's RTP goes
  int accId_ = -1;
  int enginePort_ = 0;
  long inputs_ = 0;
  long pings_ = 0;

  // Shared with the registrar's thread.
  std::mutex mutex_;
  std::condition_variable answered_;
  std::set<std::string> answeredCallIds_;
  std::map<std::string, Dialog> dialogs_;  // "call", and each subscription by its package
  std::string contact_;                    // the phone's, from its REGISTER
  std::optional<std::string> registerAnswer_;
  int registerAnswers_ = 0;  // REGISTERs answered with it
  int registers_ = 0;
  int requestsFromPhone_ = 0;
  long cseq_ = 1000;
  long branches_ = 0;

  // The phone's final answer to the INVITE of the call kept up; 0 while none.
  int callAnswer_ = 0;

  // The engine's side, from its events.
  bool registered_ = false;
  int registrationOutcomes_ = 0;  // registrations it reported done or failed
  std::set<std::string> subscriptionsEnded_;  // by identifier, since subscribed
  int call_ = -1;  // the call kept up
  bool callUp_ = false;
  std::string callCallId_;
  std::map<std::string, bool> subscriptionsActive_;
};

}  // namespace fuzz_inbound
