// Requests an attacker (or a broken PBX) gets the registrar to relay to the
// engine, over the connection the engine opened (TCP) and over UDP: long
// display names and URIs, a NUL in a text, offers of thousands of media, a
// transfer notice for a REFER never sent. The engine stays up and quick,
// and each request is taken or refused with a 4xx.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "relay_harness.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

using HostileRelayTest = RelayTest;

struct LongName {
  const char* name;
  const char* method;
  std::size_t length;
  const char* pattern;  // repeated to the length
};

TEST_P(HostileRelayTest, LongDisplayNamesAreTakenOrRefusedWithoutCrashing) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-names-") + GetParam()));
  RtpSink rtp;
  const LongName cases[] = {{"message_1100", "MESSAGE", 1100, "N"},
                            {"message_10000", "MESSAGE", 10000, "Name "},
                            {"invite_5000", "INVITE", 5000, "%s%n"}};
  for (const LongName& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->skipPending();
    std::string name;
    while (name.size() < c.length) name += c.pattern;
    name.resize(c.length);
    const bool call = std::strcmp(c.method, "INVITE") == 0;
    const std::string callId = std::string(c.name) + "-" + GetParam();
    ASSERT_TRUE(send(c.method, callId, "\"" + name + "\" <sip:100@127.0.0.1>",
                     {std::string("Content-Type: ") + (call ? "application/sdp" : "text/plain")},
                     call ? sdp(rtp.port(), "sendrecv") : "hello"));
    const int code = answers_->to(callId, 10s);
    if (call) {
      EXPECT_TRUE(code == 180 || (code >= 400 && code < 500)) << "answered " << code;
      if (code == 180) {
        auto incoming = driver_->waitFor("onIncomingCall");
        ASSERT_TRUE(incoming);
        hangup((*incoming)["callId"]);
      }
    } else {
      EXPECT_TRUE(code == 200 || (code >= 400 && code < 500)) << "answered " << code;
      if (code == 200) {
        EXPECT_TRUE(driver_->waitFor("onMessage", [](const Json& e) { return e["body"] == "hello"; }));
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectDelivered(std::string("after-") + callId));
  }
}

TEST_P(HostileRelayTest, ALongUriDoesNotHoldTheEngine) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-uri-") + GetParam()));
  for (const std::size_t length : {10000u, 20000u}) {
    SCOPED_TRACE(length);
    const std::string callId = "long-uri-" + std::to_string(length) + "-" + GetParam();
    ASSERT_TRUE(send("MESSAGE", callId, "<sip:" + std::string(length, 'u') + "@127.0.0.1>",
                     {"Content-Type: text/plain"}, "long"));
    std::this_thread::sleep_for(400ms);
    const std::string next = "next-" + callId;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(send("MESSAGE", next, "<sip:100@127.0.0.1>", {"Content-Type: text/plain"}, "short"));
    EXPECT_EQ(answers_->to(next, 10s), 200);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "[figures] " << GetParam() << ": MESSAGE after a " << length << "-character From URI answered in "
              << took.count() << " ms\n";
    EXPECT_LT(took, 1000ms);  // a stall (the long one held the engine for seconds), not the figure
    // The long one reached the engine and was refused there.
    EXPECT_EQ(answers_->to(callId, 5s), 400);
  }
}

TEST_P(HostileRelayTest, ATextWithANulByteIsDeliveredWhole) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-nul-") + GetParam()));
  const std::string callId = std::string("nul-") + GetParam();
  ASSERT_TRUE(send("MESSAGE", callId, "<sip:100@127.0.0.1>", {"Content-Type: text/plain"},
                   std::string("before\0after", 12)));
  EXPECT_EQ(answers_->to(callId, 10s), 200);
  auto message = driver_->waitFor("onMessage");
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["body"], "before\xEF\xBF\xBD" "after");
}

TEST_P(HostileRelayTest, AnOfferOfTwoThousandMediaIsRefused) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-media-") + GetParam()));
  RtpSink rtp;
  const std::string callId = std::string("media-") + GetParam();
  ASSERT_TRUE(send("INVITE", callId, "<sip:100@127.0.0.1>", {"Content-Type: application/sdp"},
                   manyMedia(rtp.port(), 2000)));
  EXPECT_EQ(answers_->to(callId, 10s), 488);
  ASSERT_NO_FATAL_FAILURE(expectDelivered("after-" + callId));
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    EXPECT_NE(driver_->events()[i]["what"], "onIncomingCall") << "the refused offer rang";
  }
}

// The registrar refuses what the phone sends to these senders (478, as a PBX
// that cannot resolve them) and closes the connection it came on. The phone
// sent a delivery notice for each text before its 200, on that connection:
// the 200 was lost and the phone registered again. It sends none now; each
// text is answered 200 and reported, over one connection and registration.
TEST_P(HostileRelayTest, RefusedDeliveryNoticesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-notices-") + GetParam()));
  driver_->skipPending();
  const std::size_t registered = driver_->events().size();
  constexpr int kTexts = 500;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTexts; ++i) {
    // About 100 a second.
    std::this_thread::sleep_until(start + i * 10ms);
    ASSERT_TRUE(send("MESSAGE", "notice-" + std::to_string(i) + "-" + GetParam(), "<sip:refused-notices@127.0.0.1>",
                     {"Content-Type: text/plain"}, "text " + std::to_string(i)));
    // Read as they come: the socket holds only about a hundred answers.
    answers_->count(200, 3ms);
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::size_t answered = 0;
  while ((answered = answers_->count(200, 200ms)) < kTexts && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kTexts)) << "texts answered 200";
  std::set<std::string> texts;
  std::set<std::string> sources;
  while (texts.size() < kTexts && std::chrono::steady_clock::now() < until) {
    auto message = driver_->waitFor("onMessage", {}, 1s);
    if (!message) continue;
    texts.insert((*message)["body"].get<std::string>());
    sources.insert(headerValue((*message)["message"], "X-Pjw-Received-From"));
  }
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kTexts)) << "texts reported";
  EXPECT_EQ(sources.size(), 1u) << "the texts came over more than one connection";
  driver_->drain();
  for (std::size_t i = registered; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    if (e["what"] == "onRegStarted" || e["what"] == "onRegState") {
      EXPECT_TRUE(false) << "registered again: " << e.dump().substr(0, 300);
      break;
    }
  }
}

// A typing or delivery notice whose XML nests entities (a billion "lol"s
// once expanded) held the engine while liblinphone expanded them; it is
// refused (400) and the next text is taken.
TEST_P(HostileRelayTest, AnXmlNoticeWithEntitiesIsRefused) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-xml-") + GetParam()));
  std::string doctype = "<!DOCTYPE lolz [\n<!ENTITY lol0 \"lollollollollollollollollollol\">\n";
  for (int i = 1; i <= 9; ++i) {
    doctype += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doctype += "&lol" + std::to_string(i - 1) + ";";
    doctype += "\">\n";
  }
  doctype += "]>\n";
  const std::string composing = "<?xml version=\"1.0\"?>\n" + doctype +
                                "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>&lol9;</state>"
                                "<contenttype>text/plain</contenttype></isComposing>";
  const std::string notice = "<?xml version=\"1.0\"?>\n" + doctype +
                             "<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>&lol9;</message-id>"
                             "<delivery-notification><status><delivered/></status></delivery-notification></imdn>";
  const std::string cpim = "From: <sip:100@127.0.0.1>\r\nTo: <sip:" + user_ + "@127.0.0.1>\r\n\r\n"
                           "Content-Type: message/imdn+xml\r\n\r\n" + notice;
  // A delivery notice is no kind of body the phone reads (415), also in CPIM.
  const struct {
    const char* name;
    const char* type;
    const std::string& body;
    int status;
  } cases[] = {{"composing", "application/im-iscomposing+xml", composing, 400},
               {"notice", "message/imdn+xml", notice, 415},
               {"cpim", "message/cpim", cpim, 415}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = std::string("xml-") + c.name + "-" + GetParam();
    ASSERT_TRUE(send("MESSAGE", callId, "<sip:100@127.0.0.1>", {std::string("Content-Type: ") + c.type}, c.body));
    EXPECT_EQ(answers_->to(callId, 5s), c.status);
    ASSERT_NO_FATAL_FAILURE(expectDelivered("after-" + callId));
  }
}

// XML bodies liblinphone would parse itself, beyond the counts the
// application keeps for outside XML (attributes on one tag cost it time
// growing faster than their square), and typing notices it cannot read (they
// threw out of liblinphone and ended the process): each refused 400, the
// engine takes the next text at once. Readable typing notices, a stray
// element before the state among them, are reported.
TEST_P(HostileRelayTest, XmlBodiesBeyondTheCountsOrUnreadableAreRefused) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-counts-") + GetParam()));
  auto attributes = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
    return text;
  };
  auto composing = [](const std::string& rootAttributes, const std::string& content) {
    return "<?xml version=\"1.0\"?>\n<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"" + rootAttributes +
           ">" + content + "</isComposing>";
  };
  const std::string active = "<state>active</state><contenttype>text/plain</contenttype><refresh>60</refresh>";
  std::string deep, declarations;
  for (int i = 0; i < 300; ++i) deep = "<d>" + deep + "</d>";
  for (int i = 0; i < 200; ++i) declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
  const std::string notice = "<?xml version=\"1.0\"?>\n<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id" +
                             attributes(600) + ">m1</message-id><delivery-notification><status><delivered/>"
                             "</status></delivery-notification></imdn>";
  const std::string cpim = "From: <sip:100@127.0.0.1>\r\nTo: <sip:" + user_ + "@127.0.0.1>\r\n\r\n"
                           "Content-Type: message/imdn+xml\r\n\r\n" + notice;
  // A typing notice wrapped in CPIM (its From and To the text's own) or in
  // a part of a multipart body: liblinphone read those without the checks
  // of a notice at the top, and one it could not read ended the process.
  const std::string composingType = "application/im-iscomposing+xml";
  auto inCpim = [this, &composingType](const std::string& content) {
    return "From: <sip:100@127.0.0.1>\r\nTo: <sip:" + user_ + "@127.0.0.1>\r\n\r\nContent-Type: " + composingType +
           "\r\n\r\n" + content;
  };
  auto inPart = [&composingType](const std::string& content) {
    return "--XbX\r\nContent-Type: " + composingType + "\r\n\r\n" + content + "\r\n--XbX--\r\n";
  };
  const char* parts = "multipart/mixed;boundary=XbX";
  const struct {
    const char* name;
    const char* type;
    std::string body;
    int status;
    std::optional<bool> typing;  // the typing state reported, if any
  } cases[] = {
      // As many as a datagram holds (53 KB).
      {"6000_attributes_on_a_tag", "application/im-iscomposing+xml", composing(attributes(6000), active), 400, {}},
      // No kind of body the phone reads, also in CPIM.
      {"600_attributes_in_a_delivery_notice", "message/imdn+xml", notice, 415, {}},
      {"600_attributes_in_cpim", "message/cpim", cpim, 415, {}},
      {"300_levels", "application/im-iscomposing+xml", composing("", active + deep), 400, {}},
      {"200_namespaces_in_scope", "application/im-iscomposing+xml", composing(declarations, active), 400, {}},
      {"not_xml", "application/im-iscomposing+xml", "garbage", 400, {}},
      {"another_root", "application/im-iscomposing+xml", "<?xml version=\"1.0\"?>\n<foo/>", 400, {}},
      {"no_state", "application/im-iscomposing+xml", composing("", "<refresh>60</refresh>"), 400, {}},
      {"active", "application/im-iscomposing+xml", composing(attributes(20), active), 200, true},
      {"idle", "application/im-iscomposing+xml", composing("", "<state>idle</state>"), 200, false},
      {"stray_element_first", "application/im-iscomposing+xml", composing("", "<stray/>" + active), 200, true},
      {"not_xml_in_cpim", "message/cpim", inCpim("garbage"), 400, {}},
      {"another_root_in_cpim", "message/cpim", inCpim("<?xml version=\"1.0\"?>\n<foo/>"), 400, {}},
      {"no_state_in_cpim", "message/cpim", inCpim(composing("", "<refresh>60</refresh>")), 400, {}},
      {"stray_element_first_in_cpim", "message/cpim", inCpim(composing("", "<stray/>" + active)), 200, true},
      {"not_xml_in_a_part", parts, inPart("garbage"), 400, {}},
      {"another_root_in_a_part", parts, inPart("<?xml version=\"1.0\"?>\n<foo/>"), 400, {}},
      {"no_state_in_a_part", parts, inPart(composing("", "<refresh>60</refresh>")), 400, {}},
      {"stray_element_first_in_a_part", parts, inPart(composing("", "<stray/>" + active)), 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->skipPending();
    const std::size_t from = driver_->events().size();
    const std::string callId = std::string("counts-") + c.name + "-" + GetParam();
    ASSERT_TRUE(send("MESSAGE", callId, "<sip:100@127.0.0.1>", {std::string("Content-Type: ") + c.type}, c.body));
    const auto start = std::chrono::steady_clock::now();
    const int status = answers_->to(callId, 10s);
    EXPECT_EQ(status, c.status);
    if (c.typing) {
      const auto typing = driver_->waitFor("onTypingIndication", {}, 5s);
      ASSERT_TRUE(typing) << "the typing notice was not reported";
      EXPECT_EQ((*typing)["isTyping"], *c.typing);
    }
    ASSERT_NO_FATAL_FAILURE(expectDelivered("after-" + callId));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "[figures] " << GetParam() << ": " << c.name << " (" << c.body.size() << " bytes) answered "
              << status << ", the next text delivered, in " << took.count() << " ms\n";
    if (!c.typing) {
      driver_->drain();
      // The text after it ends the peer's typing (false); nothing starts it.
      for (std::size_t i = from; i < driver_->events().size(); ++i) {
        const Json& e = driver_->events()[i];
        EXPECT_FALSE(e["what"] == "onTypingIndication" && e["isTyping"] == true) << "a refused notice was reported";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileRelayTest, ::testing::Values("TCP", "UDP"),
                         [](const auto& info) { return std::string(info.param); });

// ---- in a call ----

class HostileCallTest : public WrapperEngineTest {};

// A caller through the registrar whose call is answered, then offers 2,000
// media in a re-INVITE (refused 488, the call stays) and sends a transfer
// notice "200 OK" for a REFER the phone never sent, in small letters and in
// capitals (refused 481, the call stays); its BYE then ends the call.
TEST_F(HostileCallTest, AHugeReofferAndAForeignTransferNoticeLeaveTheCallUp) {
  registerUser("alice-incall");
  RtpSink rtp;
  const std::string inDialogHead =
      " [next_url] SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "[last_From:]\n[last_To:]\nCall-ID: [call_id]\n[routes]\n";
  const std::string scenario =
      kHead + "<send retrans=\"500\"><![CDATA[\nINVITE sip:alice-incall@127.0.0.1:" +
      std::to_string(kamailio_->port()) +
      " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@127.0.0.1>;tag=[pid]SIPpTag00[call_number]\nTo: <sip:alice-incall@127.0.0.1>\n"
      "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp(rtp.port(), "sendrecv") + "]]></send>\n"
      "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
      "<recv response=\"200\" rrs=\"true\"/>\n"
      "<send><![CDATA[\nACK" + inDialogHead + "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
      "<pause milliseconds=\"500\"/>\n"
      "<send retrans=\"500\"><![CDATA[\nINVITE" + inDialogHead +
      "CSeq: 2 INVITE\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + manyMedia(rtp.port(), 2000) + "]]></send>\n"
      "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"488\"/>\n"
      "<send><![CDATA[\nACK [next_url] SIP/2.0\n[last_Via:]\n[last_From:]\n[last_To:]\nCall-ID: [call_id]\n"
      "[routes]\nCSeq: 2 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
      "<send retrans=\"500\"><![CDATA[\nNOTIFY" + inDialogHead +
      "CSeq: 3 NOTIFY\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: refer\n"
      "Subscription-State: terminated;reason=noresource\nContent-Type: message/sipfrag\nContent-Length: [len]\n\n"
      "SIP/2.0 200 OK\r\n]]></send>\n"
      "<recv response=\"481\"/>\n"
      // The package's name in capitals is the same package to liblinphone.
      "<send retrans=\"500\"><![CDATA[\nNOTIFY" + inDialogHead +
      "CSeq: 4 NOTIFY\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: REFER;id=1\n"
      "Subscription-State: terminated;reason=noresource\nContent-Type: message/sipfrag\nContent-Length: [len]\n\n"
      "SIP/2.0 200 OK\r\n]]></send>\n"
      "<recv response=\"481\"/>\n"
      "<pause milliseconds=\"1500\"/>\n"
      "<send retrans=\"500\"><![CDATA[\nBYE" + inDialogHead +
      "CSeq: 5 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
      "<recv response=\"200\"/>\n</scenario>\n";
  auto caller = startSipp(peersDir_->path(), "hostile_caller", scenario, freePort(),
                          "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto incoming = driver_->waitFor("onIncomingCall", {}, 15s);
  ASSERT_TRUE(incoming);
  const int callId = (*incoming)["callId"];
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 200}});
  // sipp fails on an unexpected BYE from the engine, and on any other answer.
  EXPECT_EQ(caller->wait(30s), 0) << "the call did not outlive the re-INVITE and the NOTIFY";
  auto ended = driver_->waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(headerValue((*ended)["message"], "CSeq"), "5 BYE") << "the call ended otherwise than by the caller's BYE";
}

// A check-sync notice sent straight to the engine is refused like a call or
// a message from anyone but the registrar.
TEST_F(HostileCallTest, ACheckSyncFromAnotherHostIsRefused) {
  registerUser("alice-checksync");
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);
  RawSipSocket sender(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(sender.connected());
  ASSERT_TRUE(sender.send(requestFromSocket(sender, "NOTIFY", "alice-checksync", enginePort, "forged-cs",
                                            {"Event: check-sync", "Subscription-State: terminated",
                                             "Content-Type: text/plain"},
                                            "reboot=false")));
  EXPECT_TRUE(sender.receiveStarting("SIP/2.0 403", 5s)) << "the forged check-sync was not refused";
  std::this_thread::sleep_for(300ms);
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    EXPECT_NE(driver_->events()[i]["what"], "onUnsolicitedNotify") << "the forged check-sync was reported";
  }
}

// A call to a name that is no host name (over 253 characters, or a label
// over 63) fails at once: no resolver is asked for it.
TEST_F(HostileCallTest, NoResolverIsAskedForANameThatIsNoHostName) {
  const int accId = registerUser("alice-resolver");
  const std::string names[] = {std::string(300, 'h') + ".example", std::string(70, 'h') + ".example"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    driver_->skipPending();
    const std::size_t first = driver_->events().size();
    const auto start = std::chrono::steady_clock::now();
    driver_->send({{"what", "newCall"}, {"target", "sip:" + std::string(2000, 'u') + "@" + name}, {"hidden", false},
                   {"accId", accId}, {"headers", Json::object()}});
    auto ended = driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 6; }, 20s);
    ASSERT_TRUE(ended);
    // A stall bound: on two cores running six tests the failed call ended
    // after up to 2.3 s; the log line below tells that no resolver was asked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    driver_->drain();
    const std::string refused = "not resolved: no host name (" + std::to_string(name.size()) + " characters, \"" +
                                std::string(40, 'h') + "...\")";
    EXPECT_TRUE(std::any_of(driver_->events().begin() + static_cast<std::ptrdiff_t>(first), driver_->events().end(),
                            [&](const Json& e) { return e["what"] == "onLog" && e["data"] == refused; }))
        << "the name was not refused before the resolver";
  }
}

}  // namespace

