// The whole road of a call, headless: call control on a main worker, the
// SIP worker started by initPjIsolate with the real engine library, the
// store in a private folder (private keyring: with_keyring.sh), kamailio
// and sipp on 127.0.0.1. The user "7" + a port reaches a sipp callee.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/init_helper.h"
#include "call_control/call_control.h"
#include "call_control/desktop_shell.h"
#include "calllog/calllog_monitor.h"
#include "config/cfg_tools.h"
#include "config/config_listening.h"
#include "config/pui_settings.h"
#include "config/stored_adapters.h"
#include "call_control_engine_fixture.h"
#include "engine_fixture.h"
#include "feature_handling/feature_handler.h"
#include "feature_handling/fwd_manager.h"
#include "helper/worker_config_init.h"
#include "helper/zelvat_helper.h"
#include "l10n/s.h"
#include "maker_domain_peers.h"
#include "pj/call_services.h"
#include "pj/subscription/subscription.h"
#include "runtime/ports.h"
#include "sipp_scenarios.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "ui/messages/thread_model.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using call_control::CallControl;
using call_control_engine_test::CallControlEngineTest;
using wrapper_test::answer;
using wrapper_test::ereg;
using wrapper_test::sdp;

// Threads of this process with one of the names.
int threadsNamed(const std::vector<std::string>& names) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = store_test::fileText(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += std::count(names.begin(), names.end(), comm) > 0;
  }
  return n;
}

bool DesktopShellRinging() {
  return std::static_pointer_cast<call_control::RecordingRingtone>(call_control::DesktopShell::instance().ringtone)
      ->playing;
}

// A callee that checks the hold (sendonly) and takes the resume.
std::string holdingCallee(int rtpPort) {
  auto reinviteOk = [rtpPort](const std::string& direction) {
    return "<send retrans=\"500\"><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
           "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:peer@[local_ip]:[local_port]>\n"
           "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
           sdp(rtpPort, direction) + "]]></send>\n";
  };
  return wrapper_test::kHead + wrapper_test::recvOpening("INVITE") + answer("180 Ringing") +
         answer("200 OK", sdp(rtpPort, "sendrecv")) + "<recv request=\"ACK\"/>\n" +
         "<recv request=\"INVITE\">" + ereg("hold", "a=sendonly") + "</recv>\n" + reinviteOk("recvonly") +
         "<recv request=\"ACK\"/>\n" + "<recv request=\"INVITE\"/>\n" +
         reinviteOk("sendrecv") + "<recv request=\"ACK\"/>\n" + "<recv request=\"BYE\"/>\n" +
         wrapper_test::okInDialog() + "<Reference variables=\"hold,from\"/>\n</scenario>\n";
}

TEST_F(CallControlEngineTest, DialHoldResumeDtmfHangupThenExit) {
  bootAndRegister();
  EXPECT_TRUE(on([] { return cc().isAtBastrion(); }));
  EXPECT_EQ(on([] { return cc().pbxVersion()->toString(); }), Version::parse("2.6.1").toString());

  RtpSink rtp;
  const int calleePort = freePort();
  auto sipp = startSipp(peers_->dir.path(), "callee", holdingCallee(rtp.port()), calleePort);
  std::string target = "sip:7" + std::to_string(calleePort) + "@elsewhere.example:5099;transport=tls";
  auto call = awaitOn(*main, [target] {
    call_control::DialOptions options;
    options.uri = pj::NamedUri::parse1(target);
    return cc().doCall(std::nullopt, options);
  });
  ASSERT_TRUE(call);
  on([call] { cc().setNewMain(call); });
  ASSERT_TRUE(callIs(call, pj::CallState::connected))
      << store_test::fileText(peers_->dir.path() / "callee.log") << store_test::fileText(peers_->dir.path() / "callee.err");

  // Each re-INVITE is given time to complete: the callee checks both.
  on([] { cc().toggleHold(); });
  ASSERT_TRUE(callIs(call, pj::CallState::held));
  std::this_thread::sleep_for(700ms);
  on([] { cc().toggleHold(); });
  ASSERT_TRUE(callIs(call, pj::CallState::connected));
  std::this_thread::sleep_for(700ms);
  on([call] { call->sendDtmf("5"); });
  EXPECT_TRUE(waitUntil([&] { return rtp.digits().find('5') != std::string::npos; }, 5s));

  on([] { cc().doHangup(); });
  EXPECT_EQ(sipp->wait(10s), 0) << "the callee saw hold, resume and the BYE"
                                << store_test::fileText(peers_->dir.path() / "callee.err");
  ASSERT_TRUE(callIs(call, pj::CallState::disconnected));
  awaitOn(*main, [call] { return call->whenRecordStored(); });
  auto key = on([call] { return call->callLogKey(); });
  ASSERT_GE(key, 0);

  auto started = std::chrono::steady_clock::now();
  awaitOn(*main, [] { return cc().exitRequested(); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(on([] { return CallControl::existing(); }), nullptr);

  // Another process reads the record from the box files.
  runOn(pj, [] { stopPjIsolate(); });
  pj->stop();
  pj->join();
  pj.reset();
  store_test::stopStorageWorker();
  EXPECT_EQ(threadsNamed({"pj", "pjw-engine"}), 0) << "no SIP worker or engine thread is left";
  std::string command = std::string("SOFTPHONE_READ_RECORD=") + std::to_string(key) + " SOFTPHONE_READ_BOXES=" +
                        boxes.path().string() + " /proc/" + std::to_string(getpid()) +
                        "/exe --gtest_filter=ReadBack.* > " + (boxes.path() / "readback.log").string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << store_test::fileText(boxes.path() / "readback.log");
  EXPECT_NE(store_test::fileText(boxes.path() / "readback.log").find("[       OK ] ReadBack.EstablishedRecordWithDuration"),
            std::string::npos);
}

TEST_F(CallControlEngineTest, IncomingCallRingsAndIsAnswered) {
  bootAndRegister();
  RtpSink rtp;
  auto sipp = startSipp(peers_->dir.path(), "caller", wrapper_test::caller("alice", peers_->kamailio.port(), rtp.port()),
                        freePort(), "127.0.0.1:" + std::to_string(peers_->kamailio.port()));
  auto notices = [this] {
    return on([] {
      return std::static_pointer_cast<pj::RecordingNotifications>(pj::CallServices::instance().notifications)
          ->callNotifications.size();
    });
  };
  ASSERT_TRUE(waitUntil([&] { return notices() > 0; }, 10s)) << "no ringing notice";
  auto call = on([] {
    auto ringing = cc().callRepository().getByState({pj::CallState::incoming});
    return ringing.empty() ? nullptr : ringing.front();
  });
  ASSERT_TRUE(call);
  on([] { cc().answer(); });
  ASSERT_TRUE(callIs(call, pj::CallState::connected));
  EXPECT_EQ(on([] { return cc().mainCall(); }), call);
  EXPECT_EQ(sipp->wait(10s), 0);
  ASSERT_TRUE(callIs(call, pj::CallState::disconnected));
}

TEST_F(CallControlEngineTest, CancelledCallIsMissed) {
  bootAndRegister();
  auto seen = std::make_shared<std::shared_ptr<pj::UiCall>>();
  on([seen] {
    cc().callRepository().registerCallback({seen.get()}, [seen](const auto& events) {
      if (!*seen) *seen = events.front().call;
    });
  });
  RtpSink rtp;
  auto sipp = startSipp(peers_->dir.path(), "canceller", wrapper_test::cancellingCaller("alice", peers_->kamailio.port(), rtp.port(), "Bob", "bob", 500),
                        freePort(), "127.0.0.1:" + std::to_string(peers_->kamailio.port()));
  EXPECT_EQ(sipp->wait(10s), 0) << store_test::fileText(peers_->dir.path() / "canceller.err");
  ASSERT_TRUE(waitUntil([&] { return on([seen] { return *seen != nullptr; }); }));
  auto call = on([seen] { return *seen; });
  ASSERT_TRUE(callIs(call, pj::CallState::disconnected));
  awaitOn(*main, [call] { return call->whenRecordStored(); });
  EXPECT_EQ(on([call] { return call->callData.state; }), CallRecordState::missed);
  EXPECT_TRUE(waitUntil([this] {
    return on([] {
      return std::static_pointer_cast<pj::RecordingNotifications>(pj::CallServices::instance().notifications)
                 ->missedCalls.size() == 1;
    });
  }));
  EXPECT_EQ(on([] { return DesktopShellRinging(); }), false);
}

// Switching immediate forwarding on by code when the web API has failed:
// the code is built and decoded as the forwarding manager does, dialled as
// a hidden call, and the engine escapes its "#" exactly once on the wire.
TEST_F(CallControlEngineTest, ForwardingCodeReachesThePbxEscapedOnce) {
  using namespace feature_handling;
  bootAndRegister();
  const std::string code = decodeFeatureCode(fwdOnCode(FwdType::immediate, "0301234", "20"));
  ASSERT_EQ(code, "*21*0301234#20");
  const std::string scenario = wrapper_test::kHead + "<recv request=\"INVITE\">" +
                               ereg("code", "^INVITE sip:[*]21[*]0301234%2320@") + "</recv>\n" +
                               answer("486 Busy Here") + "<recv request=\"ACK\"/>\n" +
                               "<Reference variables=\"code\"/>\n</scenario>\n";
  auto sipp = startSipp(peers_->dir.path(), "pbx", scenario, peers_->kamailio.messagePort());
  on([code] { cc().doCall(code, true, false); });
  EXPECT_EQ(sipp->wait(10s), 0) << "the INVITE carries the code escaped once\n"
                                << store_test::fileText(peers_->dir.path() / "pbx.log")
                                << store_test::fileText(peers_->dir.path() / "pbx.err");
}

// Numbers from outside may be of any length: one beyond the engine's bounds
// (20,000 digits, a 20,000-character host, 65 digits in a row) is refused
// before the SIP worker with a toast, at once; one at the bound (64 digits
// in a row) reaches the PBX, and its answer comes back through the engine.
TEST_F(CallControlEngineTest, TargetsBeyondTheEngineBoundsNeverReachTheSipWorker) {
  bootAndRegister();
  static pj::ViewContext page;
  on([] {
    cc().setViewContext(&page);
    pj::CallServices::instance().toasts = std::make_shared<pj::RecordingToasts>();
  });
  auto toasts = [this] {
    return on([] {
      std::vector<std::string> texts;
      for (const auto& t : std::static_pointer_cast<pj::RecordingToasts>(pj::CallServices::instance().toasts)->shown) {
        texts.push_back(t.text);
      }
      return texts;
    });
  };
  const std::string tooLong = on([] { return S::current().numberTooLongToCall(); });
  struct Case {
    const char* what;
    std::string number;
  } cases[] = {
      {"20,000 digits", std::string(20'000, '5')},
      {"a 20,000 character host", "sip:1234@" + std::string(20'000, 'h') + ".example"},
      {"65 digits in a row", "*" + std::string(65, '7')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    auto call = awaitOn(*main, [number = c.number] { return cc().doCall(number, call_control::DialOptions{}); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(call, nullptr);
    // The wait for the engine's answer is 6 s; a refusal needs none.
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto shown = toasts();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), tooLong);
  }
  EXPECT_EQ(toasts().size(), std::size(cases));
  // A subscription to such a number (a busy lamp, a PBX group's code) is
  // not filed, so never sent.
  auto subscription = on([] {
    const auto params = cc().identity().params();
    return pj::Subscription::fromNr("long", std::string(20'000, '5'), &params, {}, {}, 9, "dialog");
  });
  on([subscription] { cc().addSubscription(subscription); });
  EXPECT_EQ(on([subscription] { return cc().getSubscription(subscription->identifier()); }), nullptr);

  // 64 digits in a row: the PBX sees them and its 486 ends the call.
  const std::string number = "*" + std::string(64, '7');
  const std::string scenario = wrapper_test::kHead + "<recv request=\"INVITE\">" +
                               ereg("number", "^INVITE sip:[*]7{64}@") + "</recv>\n" + answer("486 Busy Here") +
                               "<recv request=\"ACK\"/>\n" + "<Reference variables=\"number\"/>\n</scenario>\n";
  auto sipp = startSipp(peers_->dir.path(), "pbx", scenario, peers_->kamailio.messagePort());
  auto call = awaitOn(*main, [number] { return cc().doCall(number, call_control::DialOptions{}); });
  ASSERT_TRUE(call) << "the engine announced the call";
  EXPECT_EQ(sipp->wait(10s), 0) << store_test::fileText(peers_->dir.path() / "pbx.log")
                                << store_test::fileText(peers_->dir.path() / "pbx.err");
  EXPECT_TRUE(callIs(call, pj::CallState::disconnected)) << "the 486 came back through the engine";
  // The one toast more tells of the busy callee (posted on the main worker
  // after the call's end).
  EXPECT_TRUE(waitUntil([&] { return toasts().size() == std::size(cases) + 1; }, 10s)) << toasts().size();
  EXPECT_TRUE(toasts().back().ends_with(" is busy")) << toasts().back();
}

// A conversation with such a number (opened from a directory's contact)
// sends neither the text nor typing notices to the SIP worker: sending says
// the target is too long. A text to a plain peer after them reaches it
// through call control, the SIP worker and the engine, and is the first
// MESSAGE the PBX sees (users beginning with '*' reach it too).
TEST_F(CallControlEngineTest, TextsToTargetsBeyondTheEngineBoundsNeverReachTheSipWorker) {
  bootAndRegister();
  const std::string scenario = wrapper_test::kHead + "<recv request=\"MESSAGE\">" +
                               "<action>" + wrapper_test::check("text", "^MESSAGE sip:msg@.*after") +
                               "</action></recv>\n" + answer("200 OK") +
                               "<Reference variables=\"text\"/>\n</scenario>\n";
  auto pbx = startSipp(peers_->dir.path(), "pbx", scenario, peers_->kamailio.messagePort());
  // What the threads hand to call control, which sends it on to the SIP worker.
  auto handed = std::make_shared<std::vector<Json>>();
  const messages::SendToPj send = [handed](const Json& message) {
    handed->push_back(message);
    messages::callControlSender()(message);
  };
  const std::string domain = call_control_engine_test::kDomain;
  const struct {
    const char* what;
    std::string key;
  } cases[] = {
      {"20,000 digits", std::string(20'000, '5') + "@" + domain},
      {"a 20,000 character host", "1234@" + std::string(20'000, 'h') + ".example"},
      {"65 digits in a row", "*" + std::string(65, '7') + "@" + domain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = on([key = c.key, send] {
      auto thread = std::make_shared<messages::ThreadModel>(key, nullptr, nullptr, send);
      thread->start();
      thread->userEdited("hello");
      return thread->sendMessage(" hello ");
    });
    EXPECT_EQ(result, messages::SendResult::targetTooLong);
  }
  EXPECT_EQ(on([handed] { return handed->size(); }), 0u) << on([handed] { return handed->front().dump().substr(0, 200); });

  const auto result = on([domain, send] {
    auto thread = std::make_shared<messages::ThreadModel>("msg@" + domain, nullptr, nullptr, send);
    thread->start();
    return thread->sendMessage("after");
  });
  EXPECT_EQ(result, messages::SendResult::sent);
  EXPECT_EQ(pbx->wait(10s), 0) << "the plain text was not the PBX's first MESSAGE\n"
                               << store_test::fileText(peers_->dir.path() / "pbx.log")
                               << store_test::fileText(peers_->dir.path() / "pbx.err");
}

// Run by the test above as a process of its own: reads one record.
TEST(ReadBack, EstablishedRecordWithDuration) {
  const char* key = std::getenv("SOFTPHONE_READ_RECORD");
  const char* folder = std::getenv("SOFTPHONE_READ_BOXES");
  if (!key || !folder) GTEST_SKIP() << "run by the call test";
  ScopedWorker main("main");
  std::string path = folder;
  runOn(*main, [path] { initWorkerConfig(IsolateId::pj, path); });
  std::int64_t id = std::atoll(key);
  auto record = awaitOn(*main, [id]() -> rt::Task<std::optional<CallData>> {
    auto opening = ZelvatHelper::instance().callLog();
    auto box = co_await opening;
    auto reading = box->get(zelvat::Key(id));
    auto value = co_await reading;
    co_return fromStoredValue<CallData>(value);
  });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, CallRecordState::established);
  EXPECT_GT(record->duration, 0);
  EXPECT_EQ(record->direction, Direction::outgoing);
  store_test::stopStorageWorker();
}

}  // namespace
