// The endpoint with the real engine library on the loader's path, against
// kamailio and a sipp UAS: start, one registration, one call to confirmed,
// hang-up through a "callOp" request.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "pj/isolated/endpoint.h"
#include "pj/isolated/pj_call.h"
#include "pj/isolated/pjsua_helper.h"
#include "pj/messages/port_message.h"
#include "recording_events.h"
#include "runtime/ports.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using wrapper_test::answer;
using wrapper_test::sdp;

}  // namespace

// The ids come from the engine's own events: accId from onAccountAdded feeds newCall, and callId
// from onCallAdded feeds the hang-up. The waits also order the steps, so no request leaves before
// what it builds on has been reported.
TEST(EndpointWithEngine, RegistersCallsAndHangsUp) {
  TempHome home;
  TempDir peers;
  Kamailio kamailio(peers.path());
  ASSERT_TRUE(kamailio.ready());
  ScopedWorker pjWorker("pj");
  RecordingEvents events;
  std::unique_ptr<pj::Endpoint> endpoint;
  std::unique_ptr<CallRepository<pj::PjCall>> calls;
  std::unique_ptr<pj::MessageIntake> intake;
  std::unique_ptr<rt::ReceivePort> port;
  runOn(*pjWorker, [&] {
    calls = std::make_unique<CallRepository<pj::PjCall>>();
    endpoint = std::make_unique<pj::Endpoint>(events, [](const Json&) {});
    intake = std::make_unique<pj::MessageIntake>(
        pj::MessageFlow::toSipWorker, "pj", [&](pj::What what, const std::optional<pj::PortMessage>& m) {
          if (what == pj::What::fetch) endpoint->fetchMessages();
          // The map is optional, so a callOp that carries none is skipped rather than
          // dereferenced. The result is dropped because the test judges the hang-up by the
          // engine's events and by sipp.
          if (what == pj::What::callOp && m) (void)pj::handleCallOp(*calls, m->map);
        });
    port = std::make_unique<rt::ReceivePort>([&](Json m) { intake->receive(m); });
    // The name is registered before init starts the engine, so a fetch sent during start-up finds
    // the port.
    ASSERT_TRUE(rt::registerPortWithName(port->sendPort(), "pjsipPort"));
  });
  awaitOn(*pjWorker, [&] { return endpoint->init(40, JitterBufferDiscardAlgorithm::static_); });

  Identity identity;
  identity.username = "endpoint1";
  identity.domain = "127.0.0.1";
  identity.port = kamailio.port();
  identity.secure = false;
  runOn(*pjWorker, [&] {
    pj::send({{"what", "register"}, {"regUri", pj::buildRegUri(identity)}, {"secure", false},
              {"id", "sip:endpoint1@127.0.0.1"}, {"username", "endpoint1"}, {"password", Kamailio::kPassword},
              {"certificatePath", ""}, {"useIce", false}, {"ipv6", "noPreference"}, {"hasKeepAlive", true},
              {"additionalDnsServer", ""}, {"useSystemDns", true}, {"useStun", false}, {"useTurn", false},
              {"codecs", {{"PCMU", 150}, {"PCMA", 150}}}});
  });
  auto added = events.waitFor("onAccountAdded");
  ASSERT_TRUE(added);
  const int accId = (*added)["accId"];
  // waitFor looks through the recorded events for one that matches, so an earlier onRegState with
  // another code does not end the wait.
  ASSERT_TRUE(events.waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));

  RtpSink rtp;
  const int sippPort = freePort();
  // The peer rings, answers with the RTP sink's port in its SDP, then expects ACK and BYE. It ends
  // after answering the BYE, so a call that is not hung up keeps sipp from finishing.
  const std::string scenario = "<?xml version=\"1.0\"?><scenario name=\"uas\">\n<recv request=\"INVITE\"/>\n" +
                               answer("180 Ringing") + answer("200 OK", sdp(rtp.port(), "sendrecv")) +
                               "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + answer("200 OK") +
                               "</scenario>\n";
  auto sipp = startSipp(peers.path(), "uas", scenario, sippPort);
  runOn(*pjWorker, [&] {
    pj::send({{"what", "newCall"}, {"target", "sip:uas@127.0.0.1:" + std::to_string(sippPort)}, {"hidden", false},
              {"accId", accId}, {"headers", Json::object()}});
  });
  auto callAdded = events.waitFor("onCallAdded");
  ASSERT_TRUE(callAdded);
  ASSERT_EQ((*callAdded)["status"], 0);
  const int callId = (*callAdded)["callId"];
  ASSERT_TRUE(events.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 5; }));

  runOn(*pjWorker, [&] {
    // No account runs here to add the call to the repository, so it is put there by hand with the
    // engine's callId. handleCallOp looks the call up by that id and would leave the hang-up
    // unhandled without it.
    calls->add(std::make_shared<pj::PjCall>(callId, CallData("sip:uas@127.0.0.1", Direction::outgoing), identity,
                                            pj::PjInvState::confirmed, false, std::nullopt, "", "u-1"));
  });
  rt::sendToPortName("pjsipPort",
                     Json(pj::encodeMessageText(pj::MessageFlow::toSipWorker, pj::What::callOp,
                                                {{"op", "hangup"}, {"callId", callId}, {"code", 0}, {"reason", nullptr}})));
  ASSERT_TRUE(events.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; }));
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp saw the call and its BYE";

  // destroy goes first, while the port can still take events. The port is reset before the intake
  // it calls, and the intake before the calls and endpoint its callback uses.
  runOn(*pjWorker, [&] { endpoint->destroy(); });
  rt::removePortNameMapping("pjsipPort");
  runOn(*pjWorker, [&] {
    port.reset();
    intake.reset();
    calls.reset();
    endpoint.reset();
  });
}
