// A user with several devices: the registrar lists every binding of the
// user, comma-separated in one Contact header, in its answer to the
// engine's REGISTER (kamailio does so). Over UDP and TCP the engine takes
// that answer, is registered, and a call to the user still reaches it.
#include "engine_fixture.h"
#include "raw_sip.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// The user's other devices (desk phone, mobile app, ...), registered by
// sipp with digest authentication, each with its own instance and a port
// where nothing listens.
std::string otherDevices(const std::string& user, int registrarPort, int devices) {
  std::string scenario = "<?xml version=\"1.0\"?><scenario name=\"devices\">\n";
  int cseq = 1;
  for (int i = 0; i < devices; ++i) {
    const std::string contact = "Contact: <sip:" + user + "@127.0.0.1:" + std::to_string(freePort()) +
                                ";transport=udp;ob>;+sip.instance=\"<urn:uuid:5b3c2e71-0d4a-4f6e-9a8b-00000000000" +
                                std::to_string(i) + ">\";reg-id=1\n";
    auto registerRequest = [&](const std::string& credentials) {
      return "<send retrans=\"500\"><![CDATA[\nREGISTER sip:127.0.0.1:" + std::to_string(registrarPort) +
             " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
             "From: <sip:" + user + "@127.0.0.1>;tag=[pid]dev" + std::to_string(i) + "\n"
             "To: <sip:" + user + "@127.0.0.1>\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq++) +
             " REGISTER\n" + contact + credentials + "Expires: 600\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
    };
    scenario += registerRequest("") + "<recv response=\"401\" auth=\"true\"/>\n" +
                registerRequest("[authentication username=" + user + " password=" + Kamailio::kPassword + "]\n") +
                "<recv response=\"200\"/>\n";
  }
  return scenario + "</scenario>\n";
}

class RegistrarBindingsTest : public WrapperEngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RegistrarBindingsTest, RegistersBesideTheUsersOtherDevicesAndTakesCalls) {
  const std::string user = std::string("alice-devices-") + GetParam();
  auto devices = startSipp(peersDir_->path(), std::string("devices_") + GetParam(),
                           otherDevices(user, kamailio_->port(), 4), freePort(),
                           "127.0.0.1:" + std::to_string(kamailio_->port()));
  ASSERT_EQ(devices->wait(20s), 0) << "the other devices were not registered";

  Json request = registerRequest(user, Kamailio::kPassword);
  request["regUri"] = "sip:" + user + "@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=" + GetParam();
  driver_->send(request);
  auto state = driver_->waitFor("onRegState", [](const Json& e) { return e["code"] != 100; }, 15s);
  ASSERT_TRUE(state) << "no answer to the registration reached the engine";
  ASSERT_EQ((*state)["code"], 200) << state->dump();

  // kamailio forks the call to all five bindings; the engine's rings.
  RtpSink rtp;
  auto call = startSipp(peersDir_->path(), std::string("caller_") + GetParam(),
                        caller(user, kamailio_->port(), rtp.port()), freePort(),
                        "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto incoming = driver_->waitFor("onIncomingCall", [](const Json&) { return true; }, 15s);
  ASSERT_TRUE(incoming) << "the call to the user did not reach the engine";
  const int callId = (*incoming)["callId"];
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 180}});
  ASSERT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 3; }));
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 200}});
  ASSERT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 5; }));
  EXPECT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 6; }, 15s));
  EXPECT_EQ(call->wait(20s), 0) << "the caller did not see 180, 200 and the end of its call";
}

INSTANTIATE_TEST_SUITE_P(Transports, RegistrarBindingsTest, ::testing::Values("UDP", "TCP"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
