// Tortuous and malformed SIP messages sent straight to the engine's ports
// over UDP and TCP: the engine answers what is well formed, survives the
// rest, and registers and calls afterwards.
#include <random>

#include "engine_fixture.h"
#include "raw_sip.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;
using Transport = RawSipSocket::Transport;

using Target = SipTarget;

struct Torture {
  std::string name;
  std::string bytes;
  bool answered;  // well formed, however odd: the engine must answer it
};

std::vector<Torture> tortures(const Target& t) {
  const std::string nul(1, '\0');
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 40000 RTP/AVP 0\r\n";
  std::mt19937 random(4475);
  std::string garbage(3000, ' ');
  for (char& ch : garbage) ch = static_cast<char>(random() & 0xff);
  // UDP carries at most one datagram of 64 KiB.
  const std::size_t huge = t.transport == "UDP" ? 60000 : 100 * 1024;
  std::string manyVias;
  for (int i = 0; i < 300; ++i) manyVias += "Via: SIP/2.0/UDP 10.0.0." + std::to_string(i % 250) + ":5060;branch=z9hG4bK" + std::to_string(i) + "\r\n";
  std::string manyParams = "X-Params: v";
  for (int i = 0; i < 2000; ++i) manyParams += ";p" + std::to_string(i) + "=" + std::to_string(i);

  std::vector<Torture> cases = {
      // Well formed, if unusual.
      // Legal; belle-sip parses no folded line, so they are unfolded before it.
      {"folded_headers",
       sipRequest(t, "OPTIONS", "folded_headers", {"Subject: a subject\r\n   folded over\r\n\tthree lines"}),
       true},
      {"space_before_colon", sipRequest(t, "OPTIONS", "space_before_colon", {"X-Spaces   :    value   "}), true},
      {"compact_and_odd_case",
       "OPTIONS sip:alice20@" + t.engine + " SIP/2.0\r\nv: SIP/2.0/" + t.transport + " " + t.local +
           ";rport;branch=z9hG4bK-compact\r\nf: <sip:torture@127.0.0.1>;tag=c\r\nt: <sip:alice20@127.0.0.1>\r\n"
           "i: compact_and_odd_case@127.0.0.1\r\ncSeQ: 1 OPTIONS\r\nmAX-fORWARDS: 70\r\nl: 0\r\n\r\n",
       true},
      {"long_header", sipRequest(t, "OPTIONS", "long_header", {"Subject: " + std::string(6000, 'x')}), true},
      {"escaped_and_unusual_characters",
       "OPTIONS sip:%61lice20@" + t.engine + ";lr;x=%20y SIP/2.0\r\nVia: SIP/2.0/" + t.transport + " " + t.local +
           ";rport;branch=z9hG4bK-escaped\r\nFrom: \"J\\\"o\\\\e \xc3\xa9\xe2\x82\xac\" <sip:t%40x@127.0.0.1>;tag=e\r\n"
           "To: \"\" <sip:alice20@127.0.0.1;user=phone?h=%3cv%3e>\r\nCall-ID: escaped_and_unusual_characters!'~*_-.+`%@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nX-Odd: !#$%&'*+-.^_`|~ \xf0\x9f\x93\x9e\r\nContent-Length: 0\r\n\r\n",
       true},
      {"unknown_method", sipRequest(t, "FROBNICATE", "unknown_method"), true},
      {"many_vias", sipRequest(t, "OPTIONS", "vias", {manyVias.substr(0, manyVias.size() - 2)}), false},
      {"many_parameters", sipRequest(t, "OPTIONS", "params", {manyParams}), false},
      {"huge_header", sipRequest(t, "OPTIONS", "huge", {"Subject: " + std::string(huge, 'h')}), false},
      // Wrong lengths.
      {"content_length_too_large", sipRequest(t, "MESSAGE", "toolarge", {"Content-Length: 5000"}, "short"), false},
      {"content_length_too_small", sipRequest(t, "MESSAGE", "toosmall", {"Content-Length: 2"}, "a longer body"), false},
      {"content_length_negative", sipRequest(t, "MESSAGE", "negative", {"Content-Length: -5"}, "body"), false},
      {"content_length_not_a_number", sipRequest(t, "MESSAGE", "nan", {"Content-Length: five"}, "body"), false},
      {"content_length_overflow", sipRequest(t, "MESSAGE", "overflow", {"Content-Length: 99999999999999999999"}, "b"), false},
      // Mandatory headers missing.
      {"no_call_id", sipRequest(t, "OPTIONS", "nocallid", {}, "", {"Call-ID"}), false},
      {"no_cseq", sipRequest(t, "OPTIONS", "nocseq", {}, "", {"CSeq"}), false},
      {"no_from", sipRequest(t, "OPTIONS", "nofrom", {}, "", {"From"}), false},
      {"no_to", sipRequest(t, "OPTIONS", "noto", {}, "", {"To"}), false},
      {"no_via", sipRequest(t, "OPTIONS", "novia", {}, "", {"Via"}), false},
      // Broken values.
      {"cseq_method_mismatch", sipRequest(t, "OPTIONS", "mismatch", {"CSeq: 1 INVITE"}, "", {"CSeq"}), false},
      {"cseq_overflow", sipRequest(t, "OPTIONS", "cseqbig", {"CSeq: 99999999999999 OPTIONS"}, "", {"CSeq"}), false},
      {"max_forwards_zero", sipRequest(t, "OPTIONS", "maxfw", {"Max-Forwards: 0"}, "", {"Max-Forwards"}), false},
      {"bad_version", "OPTIONS sip:alice20@" + t.engine + " SIP/7.0\r\nVia: SIP/7.0/" + t.transport + " " + t.local +
                          "\r\nCall-ID: v@x\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n", false},
      {"bad_request_uri", "OPTIONS sip:@:::;;; SIP/2.0\r\nVia: SIP/2.0/" + t.transport + " [::1\r\nFrom: <>\r\nTo: x\r\n"
                              "Call-ID: uri@x\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n", false},
      {"header_without_colon", sipRequest(t, "OPTIONS", "nocolon", {"This line has no colon"}), false},
      {"header_without_name", sipRequest(t, "OPTIONS", "noname", {": no name"}), false},
      {"stray_response", "SIP/2.0 200 OK\r\nVia: SIP/2.0/" + t.transport + " " + t.engine + ";branch=z9hG4bK-stray\r\n"
                             "From: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\nCall-ID: stray@x\r\nCSeq: 7 INVITE\r\n"
                             "Content-Length: 0\r\n\r\n", false},
      {"bye_outside_a_dialog", sipRequest(t, "BYE", "nobye", {"To: <sip:alice20@127.0.0.1>;tag=none"}, "", {"To"}), false},
      {"notify_without_event", sipRequest(t, "NOTIFY", "noevent", {"Content-Type: text/plain"}, "x"), false},
      {"invite_with_broken_sdp",
       sipRequest(t, "INVITE", "badsdp", {"Contact: <sip:torture@" + t.local + ">", "Content-Type: application/sdp"},
               "v=0\r\nm=audio notaport RTP/AVP\r\nc=IN IP4\r\n" + nul + "a=\xff\xfe\r\n"),
       false},
      {"invite_replacing_an_unknown_dialog",
       sipRequest(t, "INVITE", "noreplace", {"Contact: <sip:torture@" + t.local + ">", "Replaces: nodialog@x;to-tag=a;from-tag=b",
                                          "Content-Type: application/sdp"}, sdp),
       false},
      // Bytes that are no SIP at all, or hide NULs.
      {"nul_in_header", sipRequest(t, "OPTIONS", "nulheader", {"Subject: before" + nul + "after"}), false},
      {"nul_in_start_line", "OPTI" + nul + "ONS sip:alice20@" + t.engine + " SIP/2.0\r\nContent-Length: 0\r\n\r\n", false},
      {"nul_in_body", sipRequest(t, "MESSAGE", "nulbody", {"Content-Type: text/plain"}, "a" + nul + nul + "b"), false},
      // A start line in the body, behind a head that is not SIP or does not
      // parse, with a NUL after it.
      {"start_line_in_body_behind_no_sip",
       "hello\r\nContent-Length: 26\r\n\r\nOPTIONS sip:x SIP/2.0\r\n" + nul + "xy", false},
      {"start_line_in_body_behind_a_broken_head",
       sipRequest(t, "MESSAGE", "bodystart", {": no name", "Content-Type: text/plain"},
                  "OPTIONS sip:x SIP/2.0\r\n" + nul + "xy"),
       false},
      {"chunked_body_never_ended",
       sipRequest(t, "MESSAGE", "chunked", {"Transfer-Encoding: chunked", "Content-Type: text/plain"}, "5\r\nhello\r\n"),
       false},
      {"http_request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", false},
      {"empty_lines", "\r\n\r\n\r\n\r\n", false},
      {"start_line_only", "OPTIONS sip:alice20@" + t.engine + " SIP/2.0\r\n\r\n", false},
      {"garbage", garbage, false},
  };
  // URIs long enough to stall a parser whose cost grows with their square.
  for (auto& [name, bytes] : costlyUriMessages(t)) cases.push_back({name, bytes, false});
  return cases;
}

class WrapperRobustnessTest : public WrapperEngineTest {};

TEST_F(WrapperRobustnessTest, SurvivesTortuousAndMalformedMessagesThenRegistersAndCalls) {
  registerUser("alice20");
  // TCP and TLS are used as a client only: nobody can open a connection to
  // the engine (belle-sip crashes when a connection that carried a message
  // it could not parse is closed).
  EXPECT_EQ(engineSipPort(Transport::Tcp), 0) << "the engine listens on TCP";
  const int enginePort = engineSipPort(Transport::Udp);
  ASSERT_NE(enginePort, 0);
  RawSipSocket socket(Transport::Udp, enginePort);
  const auto cases = tortures({"UDP", "127.0.0.1:" + std::to_string(enginePort),
                               "127.0.0.1:" + std::to_string(socket.localPort())});
  for (const Torture& c : cases) EXPECT_TRUE(socket.send(c.bytes)) << c.name;
  // Each well-formed message is answered (found by the Call-ID it carries).
  std::vector<std::string> answers;
  while (auto answer = socket.receive(1500ms)) answers.push_back(*answer);
  for (const Torture& c : cases) {
    if (!c.answered) continue;
    bool found = false;
    for (const std::string& a : answers) {
      const std::string callId = sipHeader(a, "Call-ID") + sipHeader(a, "i");
      found = found || callId.rfind(c.name + (c.name.rfind("escaped", 0) == 0 ? "!" : "@"), 0) == 0;
    }
    EXPECT_TRUE(found) << c.name << " was not answered";
  }
  EXPECT_EQ(engineSipPort(Transport::Udp), enginePort) << "the engine still answers";
  // An INVITE of the kit may ring; it is declined so that a call can be placed.
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    if (e["what"] == "onIncomingCall") {
      driver_->send({{"what", "hangupCall"}, {"callId", e["callId"]}, {"code", 486}});
    }
  }

  // Still a working engine: it registers another account and places a call.
  driver_->skipPending();
  const int accId = registerUser("alice21");
  ASSERT_GE(accId, 0);
  RtpSink rtp;
  const int port = freePort();
  auto sipp = startSipp(peersDir_->path(), "after_torture", callee(rtp.port()), port);
  const int callId = dial(accId, port);
  ASSERT_GE(callId, 0);
  hangup(callId);
  EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) {
    return e["callId"] == callId && e["state"] == 6;
  }));
  EXPECT_EQ(sipp->wait(10s), 0);
}

// No datagram changes how the engine takes the next one from the same
// address and port: every case, sent from a socket of its own and from one
// socket shared by all, is followed by an OPTIONS that is answered.
TEST_F(WrapperRobustnessTest, NoDatagramSilencesItsSender) {
  registerUser("alice22");
  const int enginePort = engineSipPort(Transport::Udp);
  ASSERT_NE(enginePort, 0);
  const std::string engine = "127.0.0.1:" + std::to_string(enginePort);
  RawSipSocket shared(Transport::Udp, enginePort);
  const Target sharedTarget{"UDP", engine, "127.0.0.1:" + std::to_string(shared.localPort())};
  const std::size_t count = tortures(sharedTarget).size();
  for (std::size_t i = 0; i < count; ++i) {
    RawSipSocket own(Transport::Udp, enginePort);
    const Target ownTarget{"UDP", engine, "127.0.0.1:" + std::to_string(own.localPort())};
    const Torture c = tortures(ownTarget)[i];
    ASSERT_TRUE(own.send(c.bytes)) << c.name;
    EXPECT_TRUE(optionsAnswered(own, ownTarget, "own-after-" + c.name, 2s))
        << "the sender of " << c.name << " was silenced";
  }
  for (const Torture& c : tortures(sharedTarget)) {
    ASSERT_TRUE(shared.send(c.bytes)) << c.name;
    EXPECT_TRUE(optionsAnswered(shared, sharedTarget, "shared-after-" + c.name, 2s))
        << "the shared sender was silenced by " << c.name;
  }
}

// A datagram with a NUL in a header line that claims the registrar's own
// address and port (sent from it: kamailio shares its UDP port with
// SO_REUSEADDR) leaves the registration and calls through the registrar
// working.
TEST_F(WrapperRobustnessTest, ANulDatagramFromTheRegistrarsAddressLeavesItWorking) {
  Json request = registerRequest("alice23", Kamailio::kPassword);
  request["regUri"] = "sip:alice23@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=UDP";
  driver_->send(request);
  auto added = driver_->waitFor("accountAdded");
  ASSERT_TRUE(added);
  const int accId = (*added)["accId"];
  ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));
  const int enginePort = engineSipPort(Transport::Udp);
  ASSERT_NE(enginePort, 0);
  {
    RawSipSocket forged(Transport::Udp, enginePort, kamailio_->port());
    ASSERT_TRUE(forged.connected()) << "cannot send from the registrar's port";
    ASSERT_EQ(forged.localPort(), kamailio_->port());
    const std::string nul(1, '\0');
    const Target t{"UDP", "127.0.0.1:" + std::to_string(enginePort), "127.0.0.1:" + std::to_string(kamailio_->port())};
    ASSERT_TRUE(forged.send(sipRequest(t, "OPTIONS", "forged-nul", {"Subject: before" + nul + "after"})));
    std::this_thread::sleep_for(200ms);
  }

  driver_->skipPending();
  driver_->send({{"what", "reregister"}, {"accId", accId}});
  EXPECT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }, 5s))
      << "the registration hangs";
  RtpSink rtp;
  const int port = freePort();
  auto sipp = startSipp(peersDir_->path(), "after_forged_nul", callee(rtp.port()), port);
  driver_->send({{"what", "newCall"},
                 {"target", "sip:7" + std::to_string(port) + "@127.0.0.1:" + std::to_string(kamailio_->port())},
                 {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
  auto call = driver_->waitFor("callAdded");
  ASSERT_TRUE(call);
  const int callId = (*call)["callId"];
  EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) {
    return e["callId"] == callId && e["state"] == 5;
  }, 5s)) << "the call through the registrar hangs";
  // kamailio relays the ACK and the BYE in separate processes: the BYE
  // could overtake it.
  std::this_thread::sleep_for(300ms);
  hangup(callId);
  EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) {
    return e["callId"] == callId && e["state"] == 6;
  }));
  EXPECT_EQ(sipp->wait(10s), 0);
}

}  // namespace
