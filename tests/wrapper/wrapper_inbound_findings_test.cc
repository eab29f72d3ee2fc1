// What the fuzz target of the engine's way in (tests/fuzz/targets/
// fuzz_engine_inbound.cc) found: requests that ended the engine, each sent
// the way it came, a datagram from any host or the registrar's own
// connection (a stand-in registrar, stand_in_registrar.h). Each runs in a
// process of its own, so that a crash ends only its row: the engine must
// take an OPTIONS from another host right after.
#include "engine_fixture.h"
#include "raw_sip.h"
#include "stand_in_registrar.h"
#include "stream_refusals.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

struct Finding {
  const char* name;
  bool fromRegistrar;  // on the registrar's connection; else a datagram from a host
  const char* method;
  std::vector<std::string> extra;
  std::string callIdLine;  // the request's Call-ID line as sent: none when empty
  std::string body;
};

// Requests without a Call-ID, or with an empty one: liblinphone read the
// Call-ID the stack did not have (SIGSEGV in belle_sip_header_call_id_get_call_id,
// belle_sip_header_get_name), one datagram from any host for a SUBSCRIBE or
// a REFER.
//
// A SUBSCRIBE without an Expires (which it may leave out): liblinphone
// copied the Expires it did not have into its 200 (SIGSEGV in
// belle_sip_header_get_name), one datagram from any host.
//
// An INVITE from the registrar whose Replaces named no to-tag (the fuzzer
// wrote "4o-tag"): liblinphone looked the dialog up by the tag it did not
// have (SIGSEGV in SalCallOp::getReplaces).
//
// A text of no body whose Content-Type is multipart without a boundary
// ("multipart/mixed;boundar-iscomposing+xml"): liblinphone split the body
// it did not have (SIGSEGV in belle_sip_body_handler_get_headers).
//
// Besides crashes, a stall: a datagram whose parse held the engine longer
// than the next request may wait.
const std::string kOffer = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n";
const Finding kFindings[] = {
    {"subscribe_without_call_id", false, "SUBSCRIBE", {"Event: presence", "Expires: 60"}, "", ""},
    {"subscribe_with_an_empty_call_id", false, "SUBSCRIBE", {"Event: presence", "Expires: 60"}, "Call-ID: ", ""},
    {"subscribe_with_an_empty_compact_call_id", false, "SUBSCRIBE", {"Event: presence", "Expires: 60"}, "i:", ""},
    {"refer_without_call_id", false, "REFER", {"Refer-To: <sip:elsewhere@127.0.0.1>"}, "", ""},
    {"message_without_call_id", true, "MESSAGE", {"Content-Type: text/plain"}, "", "hello"},
    {"notify_without_call_id", true, "NOTIFY", {"Event: check-sync", "Subscription-State: terminated"}, "", ""},
    {"refer_without_call_id_from_the_registrar", true, "REFER", {"Refer-To: <sip:elsewhere@127.0.0.1>"}, "", ""},
    {"subscribe_without_expires", false, "SUBSCRIBE", {"Event: presence"}, "Call-ID: subscribe-without-expires", ""},
    {"subscribe_without_expires_from_the_registrar", true, "SUBSCRIBE", {"Event: presence"},
     "Call-ID: subscribe-without-expires-relayed", ""},
    {"invite_replacing_without_to_tag", true, "INVITE",
     {"Contact: <sip:caller@127.0.0.1:5060;transport=tcp>", "Replaces: gone@x;4o-tag=x;from-tag=y",
      "Content-Type: application/sdp"},
     "Call-ID: invite-replacing-without-to-tag", kOffer},
    {"message_of_no_body_as_multipart_from_the_registrar", true, "MESSAGE",
     {"Content-Type: multipart/mixed;boundar-iscomposing+xml"}, "Call-ID: message-of-no-body-as-multipart", ""},
    {"message_of_no_body_as_typing_notice_from_the_registrar", true, "MESSAGE",
     {"Content-Type: application/im-iscomposing+xml"}, "Call-ID: message-of-no-body-as-typing-notice", ""},
    // A Diversion by belle-sip's compact name "d" passed every URI limit,
    // and belle-sip's parse of a host of thousands of letters held the engine (6,000: about 25 s; 7,800: 45 s).
    {"options_with_a_compact_diversion_of_thousands_of_letters", false, "OPTIONS",
     {"d: <sip:x@" + std::string(6000, 'a') + ".org>"}, "Call-ID: options-with-a-compact-diversion", ""},
};

// The request with its Call-ID line replaced by the finding's.
std::string withCallIdLine(std::string request, const std::string& line) {
  const std::size_t at = request.find("\r\nCall-ID: ") + 2;
  const std::size_t end = request.find("\r\n", at);
  request.replace(at, end + 2 - at, line.empty() ? "" : line + "\r\n");
  return request;
}

class WrapperInboundFindingsTest : public WrapperEngineTest, public ::testing::WithParamInterface<Finding> {
 protected:
  // Registered at a stand-in registrar over TCP, the finding's request is
  // sent; the engine then answers an OPTIONS from another host.
  [[noreturn]] void sendAndLeave(const Finding& f) {
    StandInRegistrar registrar;
    if (!registrar.ready()) leaveChild(1, "the registrar did not listen");
    const std::string user = "alice-findings";
    Json request = registerRequest(user, Kamailio::kPassword);
    request["regUri"] = "sip:" + user + "@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=TCP";
    driver_->send(request);
    if (!driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }, 10s)) {
      leaveChild(1, "not registered");
    }
    const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
    RawSipSocket host(RawSipSocket::Transport::Udp, enginePort);
    RawSipSocket other(RawSipSocket::Transport::Udp, enginePort);
    if (enginePort == 0 || !host.connected() || !other.connected()) leaveChild(1, "no datagrams to the engine");
    const bool sent =
        f.fromRegistrar
            ? registrar.write(withCallIdLine(relayedRequest(f.method, "sip:" + user + "@127.0.0.1",
                                                            std::string(f.name) + "@findings", f.extra, f.body),
                                             f.callIdLine))
            : host.send(withCallIdLine(requestFromSocket(host, f.method, user, enginePort, f.name, f.extra, f.body),
                                       f.callIdLine));
    if (!sent) leaveChild(1, "the request could not be sent");
    const SipTarget target{"UDP", "127.0.0.1:" + std::to_string(enginePort),
                           "127.0.0.1:" + std::to_string(other.localPort())};
    if (!optionsAnswered(other, target, std::string("after-") + f.name, 5s)) {
      leaveChild(1, "the engine did not answer the next request");
    }
    leaveChild(0, "the engine took the next request");
  }
};

TEST_P(WrapperInboundFindingsTest, TheEngineTakesTheNextRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sendAndLeave(GetParam()), ::testing::ExitedWithCode(0), "the engine took the next request");
}

INSTANTIATE_TEST_SUITE_P(Findings, WrapperInboundFindingsTest, ::testing::ValuesIn(kFindings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
