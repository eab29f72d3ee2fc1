// Subscriptions with the real engine library against kamailio and sipp on
// 127.0.0.1. The account's timers run on a virtual clock, so a retry of 30 s
// is checked without waiting for it; the engine keeps real time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine_fixture.h"
#include "maker_domain_peers.h"
#include "pj/isolated/account.h"
#include "pj/isolated/endpoint.h"
#include "pj/messages/port_message.h"
#include "raw_sip.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "sipp_scenarios.h"
#include "test_front.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

constexpr const char* kDomain = MakerDomainPeers::kDomain;

// A notifier on a raw UDP socket that answers every SUBSCRIBE with 200 and
// sends its NOTIFY only when told to: a PBX that is slow with the first one.
class LateNotifier {
 public:
  explicit LateNotifier(int proxyPort) : proxyPort_(proxyPort) {}
  // The socket is bound to port 0, so the system picks a free port and tests have to ask for it
  // here.
  int port() const { return socket_.localPort(); }
  // SUBSCRIBEs that asked for a subscription (not Expires 0) so far.
  int subscribes() const { return subscribes_; }

  // Answers what arrives within the wait.
  void serve(std::chrono::milliseconds wait) {
    // The end is fixed before the loop, so a steady flow of messages cannot stretch the wait. Each
    // receive gets the time that is left, but at least 2 ms, which keeps the timeout from becoming
    // zero or negative. A receive that brings nothing ends the loop.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (auto message = socket_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(2ms))))) {
      // Other messages, such as the engine's answer to the NOTIFY, are read and dropped.
      if (message->rfind("SUBSCRIBE ", 0) == 0) answer(*message);
      if (std::chrono::steady_clock::now() >= until) break;
    }
  }

  // The first NOTIFY in the dialog of the last SUBSCRIBE.
  void notify(const std::string& body) {
    // serve has to have taken a SUBSCRIBE before, as the dialog's headers are copied from it.
    const std::string& subscribe = last_;
    // Requests within a dialog need rising numbers; the branch below uses the same number, so each
    // NOTIFY is a transaction of its own.
    const int cseq = ++cseq_;
    std::ostringstream out;
    // The notifier is now the sender, so From and To swap places: From carries the SUBSCRIBE's To
    // with the tag given in the 200, and To carries the subscriber's From with its tag. With a
    // different tag or Call-ID the engine could not match the NOTIFY to its subscription. The
    // request goes to the proxy's port, though its URI names the subscriber's Contact.
    out << "NOTIFY " << uriOf(sipHeader(subscribe, "Contact")) << " SIP/2.0\r\n"
        << "Via: SIP/2.0/UDP 127.0.0.1:" << port() << ";branch=z9hG4bK-late" << cseq << ";rport\r\n"
        << "Max-Forwards: 70\r\n"
        << "From: " << sipHeader(subscribe, "To") << ";tag=" << kTag << "\r\n"
        << "To: " << sipHeader(subscribe, "From") << "\r\n"
        << "Call-ID: " << sipHeader(subscribe, "Call-ID") << "\r\n"
        << "CSeq: " << cseq << " NOTIFY\r\n"
        << "Contact: <sip:late@127.0.0.1:" << port() << ">\r\n"
        << "Event: dialog\r\nSubscription-State: active;expires=600\r\n"
        << "Content-Type: application/dialog-info+xml\r\nContent-Length: " << body.size() << "\r\n\r\n"
        << body;
    socket_.sendTo(proxyPort_, out.str());
  }

 private:
  static constexpr const char* kTag = "late7";

  // Gives the part between the brackets, so <sip:a@b>;x=1 becomes sip:a@b. Without brackets the
  // text is cut at the first semicolon, or kept whole if there is none.
  static std::string uriOf(const std::string& value) {
    const auto open = value.find('<');
    const auto close = value.find('>', open);
    if (open != std::string::npos && close != std::string::npos) return value.substr(open + 1, close - open - 1);
    return value.substr(0, value.find(';'));
  }

  void answer(const std::string& subscribe) {
    // Expires 0 ends a subscription. It is answered, but it is neither counted nor remembered, so
    // notify keeps using the dialog that was really asked for.
    const bool ending = sipHeader(subscribe, "Expires") == "0";
    if (!ending) {
      ++subscribes_;
      last_ = subscribe;
    }
    std::ostringstream out;
    out << "SIP/2.0 200 OK\r\n";
    // A response finds its way back along the Via lines, so they are copied complete and in their
    // order.
    for (const auto& via : sipHeaders(subscribe, "Via")) out << "Via: " << via << "\r\n";
    out << "From: " << sipHeader(subscribe, "From") << "\r\n"
        << "To: " << sipHeader(subscribe, "To") << ";tag=" << kTag << "\r\n"
        << "Call-ID: " << sipHeader(subscribe, "Call-ID") << "\r\n"
        << "CSeq: " << sipHeader(subscribe, "CSeq") << "\r\n";
    for (const auto& route : sipHeaders(subscribe, "Record-Route")) out << "Record-Route: " << route << "\r\n";
    out << "Contact: <sip:late@127.0.0.1:" << port() << ">\r\n"
        << "Expires: " << (ending ? "0" : "600") << "\r\nContent-Length: 0\r\n\r\n";
    // Back the way the request came: the port of its top Via.
    const std::string via = sipHeaders(subscribe, "Via").front();
    const auto colon = via.find(':', via.find(' '));
    socket_.sendTo(std::atoi(via.c_str() + colon + 1), out.str());
  }

  int proxyPort_;
  RawSipSocket socket_{RawSipSocket::Transport::Udp, 0};
  std::string last_;
  int subscribes_ = 0;
  int cseq_ = 0;
};

// A front whose messages for call control go to the real "callControlPort".
class PortFront : public TestFront {
 public:
  void sendToCC(const Json& message) override {
    // The base class still sees each message, so its own handling stays in effect beside the real
    // port.
    TestFront::sendToCC(message);
    pj::sendToCallControl(message);
  }
};

// Builds an account and an endpoint on a worker named pj and plays call control on a worker named
// main. Messages travel between them through ports registered by name, as JSON text. The peers are
// started once for the suite and shared, so each test registers with a user of its own.
class SubscriptionEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new MakerDomainPeers(); }
  static void TearDownTestSuite() { delete peers_; }

  void SetUp() override {
    ASSERT_TRUE(peers_->kamailio.ready());
    // The virtual clock has to be in place before the worker and the account exist, so that no
    // timer starts on the real one.
    rt::Clock::setInstance(clock);
    worker = std::make_unique<ScopedWorker>("pj");
    front.alive = true;
    front.enabled = true;
    front.lastAppState = AppLifecycleState::resumed;
    runOn(*main, [this] {
      ccPort = std::make_unique<rt::ReceivePort>([this](Json m) {
        // The port delivers a JSON string whose content is JSON again, hence the get and the
        // second parse before decoding.
        auto decoded = pj::decodeMessage(pj::MessageFlow::toCallControl, Json::parse(m.get<std::string>()));
        // The port's callback fills the list on the main worker while the test thread reads it.
        std::lock_guard lock(mutex);
        atCallControl.push_back(decoded.map);
      });
      rt::registerPortWithName(ccPort->sendPort(), "callControlPort");
    });
    runOn(**worker, [this] {
      // The endpoint keeps working with the account, so the account comes first here and goes last
      // in TearDown. The port is registered at the end, when the intake it feeds is ready.
      account = std::make_unique<pj::Account>(front);
      endpoint = std::make_unique<pj::Endpoint>(*account, pj::sendToCallControl);
      intake = std::make_unique<pj::MessageIntake>(
          pj::MessageFlow::toSipWorker, "pj", [this](pj::What what, const std::optional<pj::PortMessage>&) {
            // A fetch message only says that something is waiting; the endpoint then collects it
            // on its own worker.
            if (what == pj::What::fetch) endpoint->fetchMessages();
          });
      port = std::make_unique<rt::ReceivePort>([this](Json m) { intake->receive(m); });
      rt::registerPortWithName(port->sendPort(), "pjsipPort");
    });
    awaitOn(**worker, [this] { return endpoint->init(40, JitterBufferDiscardAlgorithm::static_); });
  }

  void TearDown() override {
    // The endpoint is shut down while both ports are still registered, so messages sent on the way
    // out find their receiver. The pause below is real time, because the engine does not follow
    // the virtual clock.
    runOn(**worker, [this] { endpoint->destroy(); });
    std::this_thread::sleep_for(200ms);
    // The names go first, so no new message is directed to a port that is about to be destroyed.
    rt::removePortNameMapping("pjsipPort");
    rt::removePortNameMapping("callControlPort");
    runOn(**worker, [this] {
      // The objects are released on the worker that created them, in reverse order, because the
      // port's callback uses the intake and the intake's callback uses the endpoint.
      port.reset();
      intake.reset();
      endpoint.reset();
      account.reset();
    });
    runOn(*main, [this] { ccPort.reset(); });
    worker.reset();
    // The clock is shared by the whole process; left in place, the virtual one would stand still
    // for whatever runs next.
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  bool registerAs(const std::string& user) {
    front.identity.username = user;
    front.identity.password = Kamailio::kPassword;
    front.identity.domain = kDomain;
    front.identity.port = peers_->kamailio.port();
    front.identity.secure = false;
    front.identity.useSystemDns = true;
    bool started = awaitOn(**worker, [this] { return account->onNewIdSettings(true, front.identity); });
    // If the settings were not taken, the wait is skipped. The mode is read on the worker that
    // owns the account, and the 15 s are real time, as the registration goes over the network.
    bool done = started && waitUntil([this] { return runOn(**worker, [this] { return account->mode(); }) == pj::Mode::registered; }, 15s);
    advance(1s);  // the follow-up after the registration, out of the way
    return done;
  }
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    // runOn returns after its task has run, so the timers that fired get their turn before the
    // caller checks anything. The second round gives work queued by the first a turn too.
    runOn(**worker, [] {});
    runOn(**worker, [] {});
  }
  void add(const std::string& uri, const std::string& type = "dialog") {
    runOn(**worker, [this, uri, type] {
      account->subscriptions().addSubscription(
          std::make_shared<pj::Subscription>("peer", *pj::NamedUri::parse1(uri), type));
    });
  }
  std::vector<Json> atCC(const std::string& what) {
    // The matches are copied under the lock, so callers can look at them while new messages
    // arrive.
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& m : atCallControl) {
      if (m["what"] == what) out.push_back(m);
    }
    return out;
  }

  static inline MakerDomainPeers* peers_ = nullptr;
  TempHome home;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  ScopedWorker main{"main"};
  // A pointer, so that SetUp can start this worker after the clock has been exchanged.
  std::unique_ptr<ScopedWorker> worker;
  PortFront front;
  std::unique_ptr<pj::Account> account;
  std::unique_ptr<pj::Endpoint> endpoint;
  std::unique_ptr<pj::MessageIntake> intake;
  std::unique_ptr<rt::ReceivePort> port;
  std::unique_ptr<rt::ReceivePort> ccPort;
  std::mutex mutex;
  std::vector<Json> atCallControl;
};

}  // namespace

TEST_F(SubscriptionEngineTest, DialogSubscriptionBecomesActiveAndItsNotifyReachesCallControl) {
  ASSERT_TRUE(registerAs("alice41"));
  const std::string body = "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                           "version=\"1\" state=\"full\" entity=\"sip:peer@127.0.0.1\"/>";
  const int sippPort = freePort();
  // The sipp scenario takes a SUBSCRIBE with the right Event, accepts it, sends the NOTIFY and
  // waits for its 200. The Reference line is needed because sipp refuses a variable that is set
  // but used nowhere else.
  const std::string scenario =
      kHead + recvOpening("SUBSCRIBE", check("event", "Event: dialog")) + okWithTag("Expires: 600\n") +
      inDialog("NOTIFY", 1, "Event: dialog\nSubscription-State: active;expires=600\n", "application/dialog-info+xml",
               body) +
      "<recv response=\"200\"/>\n<Reference variables=\"event\"/></scenario>\n";
  // The notifier has to be running before the subscription is added, or the first SUBSCRIBE could
  // meet a closed port.
  auto sipp = startSipp(peers_->dir.path(), "notifier", scenario, sippPort);

  add("sip:peer@127.0.0.1:" + std::to_string(sippPort) + ";transport=UDP");
  const std::string id = "peer@127.0.0.1#dialog";
  ASSERT_TRUE(waitUntil([this] { return !atCC("notify").empty(); }, 15s));
  auto notify = atCC("notify")[0];
  EXPECT_EQ(notify["identifier"], id);
  EXPECT_EQ(notify["version"], 1);
  EXPECT_EQ(notify["lastVersion"], 1);
  // Call control gets the body twice: untouched in originalBody and parsed in body.
  EXPECT_EQ(notify["originalBody"], body);
  EXPECT_EQ(notify["body"]["subtype"], "dialog-info+xml");
  EXPECT_TRUE(notify["body"]["xml"].is_object());
  EXPECT_TRUE(waitUntil([this, id] {
    return runOn(**worker, [this, id] {
      auto s = account->subscriptions().getSubscription(id);
      return s && s->subscribed();
    });
  }, 10s)) << "ACTIVE with its ten minutes";
  // Exit code 0 means that the scenario ran to its end, including the Event check and the engine's
  // answer to the NOTIFY.
  EXPECT_EQ(sipp->wait(10s), 0);
}

TEST_F(SubscriptionEngineTest, UnavailableIsRetriedAfterItsRetryAfter) {
  ASSERT_TRUE(registerAs("alice42"));
  add(std::string("sip:unavailable@") + kDomain + ":" + std::to_string(peers_->kamailio.port()));
  const std::string id = std::string("unavailable@") + kDomain + "#dialog";
  // Each failed attempt sends one subscriptionState message, so their number tells how often the
  // SUBSCRIBE has been tried.
  auto ends = [this] { return atCC("subscriptionState").size(); };
  ASSERT_TRUE(waitUntil([&] { return ends() == 1; }, 15s));
  auto first = atCC("subscriptionState")[0];
  EXPECT_EQ(first["identifier"], id);
  EXPECT_EQ(first["stateName"], "TERMINATED");
  EXPECT_EQ(first["message"]["code"], 503);
  EXPECT_TRUE(runOn(**worker, [this] { return account->subscriptions().waiting() != nullptr; }))
      << "the queue waits for it";
  advance(29s);
  // A retry sent too early would need real time to travel to the proxy and back; checking at once
  // would miss it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ends(), 1u) << "no retry before 30 s";
  // 29 s and 1 s add up to the 30 s after which the retry is due.
  advance(1s);
  EXPECT_TRUE(waitUntil([&] { return ends() == 2; }, 15s)) << "retried at 30 s";
}

TEST_F(SubscriptionEngineTest, AcceptedWithoutNotifyIsRetriedAtItsPaceAndTakesTheLateNotify) {
  ASSERT_TRUE(registerAs("alice43"));
  LateNotifier peer(peers_->kamailio.port());
  add("sip:late@127.0.0.1:" + std::to_string(peer.port()) + ";transport=UDP");
  const std::string id = "late@127.0.0.1#dialog";
  // About 3.5 s with answers but no NOTIFY: the queue goes on after a
  // second, the peer keeps the subscription it took, and a new SUBSCRIBE
  // waits a NOTIFY's time (32 s).
  for (int step = 0; step < 35; ++step) {
    // Serving takes 100 ms of real time and advance adds the same to the virtual clock, so both
    // move together and reach 3.5 s after 35 steps. Answering first gives the 200 a chance to
    // arrive before the timers move on.
    peer.serve(100ms);
    advance(100ms);
  }
  peer.serve(300ms);
  EXPECT_EQ(peer.subscribes(), 1) << "one SUBSCRIBE within a NOTIFY's time";
  // The late NOTIFY still counts.
  const std::string body = "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                           "version=\"1\" state=\"full\" entity=\"sip:late@127.0.0.1\"/>";
  peer.notify(body);
  EXPECT_TRUE(waitUntil([&] {
    // The peer keeps answering during the wait, so a SUBSCRIBE arriving now does not go
    // unanswered.
    peer.serve(20ms);
    return !atCC("notify").empty();
  }, 10s));
  // The expectation above does not stop the test, so the list is checked again before its first
  // entry is read.
  if (!atCC("notify").empty()) {
    EXPECT_EQ(atCC("notify")[0]["identifier"], id);
    EXPECT_EQ(atCC("notify")[0]["originalBody"], body);
  }
  // The late NOTIFY has to belong to the subscription that is still known under this id, not
  // merely be passed on.
  EXPECT_TRUE(runOn(**worker, [this, id] {
    auto s = account->subscriptions().getSubscription(id);
    return s && s->subscribed();
  }));
}
