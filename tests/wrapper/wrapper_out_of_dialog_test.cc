// Requests outside a dialog through the registrar: text messages to a
// target with its own port and transport and their answers, replies to a
// sender with a port, OPTIONS and NOTIFY and their answers, and every
// header of a received message in its event, within bounds.
#include "engine_fixture.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

int headerCount(const Json& message, const std::string& name) {
  int count = 0;
  for (const Json& h : message.value("headers", Json::array())) count += h.value("name", "") == name;
  return count;
}

// sipp on `port` takes one MESSAGE whose Request-URI names that port (and
// the transport, when given) and answers it with `code`.
std::string messageTaker(int port, const std::string& transportParam, const std::string& text,
                         const std::string& code) {
  return kHead + "<recv request=\"MESSAGE\"><action>" +
         check("uri", "MESSAGE sip:carol@127.0.0.1:" + std::to_string(port) + transportParam + " SIP/2.0") +
         check("text", text) + "</action></recv>\n" + answer(code) + "<Reference variables=\"uri,text\"/></scenario>\n";
}

// A MESSAGE from carol at her own port, sent to the registrar for `user`.
std::string messageFromCarol(const std::string& user, int proxyPort, int carolPort, const std::string& extraHeaders,
                             const std::string& text) {
  return kHead + "<send retrans=\"500\"><![CDATA[\nMESSAGE sip:" + user + "@127.0.0.1:" + std::to_string(proxyPort) +
         " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:carol@127.0.0.1:" + std::to_string(carolPort) + ">;tag=[pid]m\nTo: <sip:" + user +
         "@127.0.0.1>\nCall-ID: [call_id]\nCSeq: 1 MESSAGE\nMax-Forwards: 70\n" + extraHeaders +
         "Content-Type: text/plain\nContent-Length: [len]\n\n" + text + "]]></send>\n<recv response=\"200\"/>\n</scenario>\n";
}

struct MessageCase {
  const char* name;
  bool udpRegistrar;  // the account registered over UDP, else TCP
  bool tcp;           // the target's transport
  const char* answer;  // what the target answers
  int status;
  const char* reason;
};

class OutOfDialogMessageTest : public WrapperEngineTest, public ::testing::WithParamInterface<MessageCase> {};

// The proxy takes the MESSAGE where its Request-URI points: port and
// transport must be there, and the target's answer comes back as it was.
TEST_P(OutOfDialogMessageTest, AMessageReachesItsTargetsPortAndReportsItsAnswer) {
  const MessageCase& c = GetParam();
  Json registration = registerRequest(std::string("alice7") + (c.tcp ? "1" : "2") + std::to_string(c.status),
                                      Kamailio::kPassword);
  if (c.udpRegistrar) registration["regUri"] = "sip:127.0.0.1:" + std::to_string(kamailio_->port());
  driver_->send(registration);
  auto added = driver_->waitFor("accountAdded");
  ASSERT_TRUE(added);
  const int accId = (*added)["accId"];
  ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));
  const int port = freePort();
  const std::string transport = c.tcp ? ";transport=tcp" : "";
  auto target = startSipp(peersDir_->path(), std::string("uas_") + c.name,
                          messageTaker(port, transport, "hello carol", c.answer), port, "",
                          c.tcp ? std::vector<std::string>{"-t", "t1"} : std::vector<std::string>{});
  const std::string to = "sip:carol@127.0.0.1:" + std::to_string(port) + transport;
  driver_->send({{"what", "sendMessage"}, {"accId", accId}, {"target", to},
                 {"mimeType", "text/plain;charset=utf-8"}, {"text", "hello carol"}, {"msgId", c.name}});
  auto status = driver_->waitFor("onMessageStatus", {}, 15s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["msgId"], c.name);
  EXPECT_EQ((*status)["to"], to);
  EXPECT_EQ((*status)["status"], c.status);
  EXPECT_EQ((*status)["reason"], c.reason);
  EXPECT_EQ((*status)["message"]["code"], c.status) << status->dump();
  EXPECT_EQ(target->wait(10s), 0) << "the MESSAGE reached the target's port with its Request-URI";
}

INSTANTIATE_TEST_SUITE_P(Answers, OutOfDialogMessageTest,
                         ::testing::Values(MessageCase{"udp_taken", false, false, "200 OK", 200, "OK"},
                                           MessageCase{"udp_unknown", true, false, "404 Not Here", 404, "Not Here"},
                                           MessageCase{"tcp_busy", false, true, "486 Busy Here", 486, "Busy Here"}),
                         [](const auto& info) { return std::string(info.param.name); });

class OutOfDialogTest : public WrapperEngineTest {};

// Carol writes from her own port; the answer goes back there. Her custom
// header reaches the event; the source header she forged does not.
TEST_F(OutOfDialogTest, AReplyReachesASenderWithAPortAndEveryHeaderReachesTheEvent) {
  const int accId = registerUser("alice73");
  const int carolPort = freePort();
  auto carol = startSipp(peersDir_->path(), "uas_carol", messageTaker(carolPort, "", "see you at ten", "200 OK"),
                         carolPort);
  auto sender = startSipp(peersDir_->path(), "uac_carol",
                          messageFromCarol("alice73", kamailio_->port(), carolPort,
                                           "X-Desk-Note: ask for Bert\nX-Pjw-Received-From: udp 10.9.9.9:5060\n",
                                           "meet at ten?"),
                          freePort(), "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto received = driver_->waitFor("onMessage");
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["body"], "meet at ten?");
  const Json& message = (*received)["message"];
  EXPECT_EQ(headerValue(message, "X-Desk-Note"), "ask for Bert") << message.dump();
  EXPECT_EQ(headerCount(message, "X-Pjw-Received-From"), 1) << message.dump();
  EXPECT_EQ(headerValue(message, "X-Pjw-Received-From").rfind("stream ", 0), 0u)
      << "the registrar's connection, not what the sender wrote: " << message.dump();
  EXPECT_EQ(sender->wait(10s), 0);

  const std::string from = (*received)["from"];
  EXPECT_NE(from.find(":" + std::to_string(carolPort)), std::string::npos) << from;
  driver_->send({{"what", "sendMessage"}, {"accId", accId}, {"target", from},
                 {"mimeType", "text/plain;charset=utf-8"}, {"text", "see you at ten"}, {"msgId", "reply"}});
  auto status = driver_->waitFor("onMessageStatus", {}, 15s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], 200);
  EXPECT_EQ(carol->wait(10s), 0) << "the reply reached carol's port";
}

// The phone takes bodies only as they are: an answer to its own request in
// a Content-Encoding (which belle-sip unpacked) fails that request with 502,
// over the registrar's connection and over UDP alike.
TEST_F(OutOfDialogTest, AnAnswerInAContentEncodingFailsItsRequest) {
  for (const bool udpRegistrar : {false, true}) {
    SCOPED_TRACE(udpRegistrar ? "udp" : "tcp");
    const std::string user = std::string("alice-encoded-") + (udpRegistrar ? "udp" : "tcp");
    Json registration = registerRequest(user, Kamailio::kPassword);
    if (udpRegistrar) registration["regUri"] = "sip:127.0.0.1:" + std::to_string(kamailio_->port());
    driver_->send(registration);
    auto added = driver_->waitFor("accountAdded");
    ASSERT_TRUE(added);
    const int accId = (*added)["accId"];
    ASSERT_TRUE(driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId && e["code"] == 200; }));
    const int port = freePort();
    auto target = startSipp(peersDir_->path(), std::string("encoded_") + (udpRegistrar ? "udp" : "tcp"),
                            kHead + "<recv request=\"MESSAGE\"/>\n<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n"
                                    "[last_From:]\n[last_To:];tag=[pid]e\n[last_Call-ID:]\n[last_CSeq:]\n"
                                    "Content-Encoding: deflate\nContent-Type: text/plain\nContent-Length: [len]\n\n"
                                    "packed]]></send>\n</scenario>\n",
                            port);
    driver_->send({{"what", "sendMessage"}, {"accId", accId}, {"target", "sip:carol@127.0.0.1:" + std::to_string(port)},
                   {"mimeType", "text/plain"}, {"text", "hello"}, {"msgId", user}});
    auto status = driver_->waitFor("onMessageStatus", [&](const Json& e) { return e["msgId"] == user; }, 15s);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], 502) << status->dump();
    EXPECT_EQ(target->wait(10s), 0);
    driver_->send({{"what", "deleteAccount"}, {"accId", accId}});
    ASSERT_TRUE(driver_->waitFor("accountDeleted"));
  }
}

// A sender may pile up headers: the event keeps a bounded number of them,
// and the engine's own source header first.
TEST_F(OutOfDialogTest, TheHeadersOfAReceivedMessageAreBounded) {
  registerUser("alice74");
  std::string many;
  for (int i = 0; i < 150; i++) many += "X-Many-" + std::to_string(i) + ": " + std::string(150, 'v') + "\n";
  auto sender = startSipp(peersDir_->path(), "uac_many", messageFromCarol("alice74", kamailio_->port(), 5999, many, "hi"),
                          freePort(), "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto received = driver_->waitFor("onMessage");
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["body"], "hi");
  const Json& headers = (*received)["message"]["headers"];
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers[0]["name"], "X-Pjw-Received-From");
  EXPECT_LE(headers.size(), 128u);
  std::size_t bytes = 0;
  for (const Json& h : headers) bytes += h["printed"].get<std::string>().size();
  EXPECT_LE(bytes, 16u * 1024 + 200);
  EXPECT_EQ(headerValue((*received)["message"], "X-Many-0"), std::string(150, 'v'));
  EXPECT_TRUE(headerValue((*received)["message"], "X-Many-149").empty()) << "the headers past the bound are left out";
  EXPECT_EQ(sender->wait(10s), 0);
}

// The INVITE of an incoming call carries every header too (a door
// intercom's own header, say).
TEST_F(OutOfDialogTest, AnIncomingCallsInviteCarriesEveryHeader) {
  registerUser("alice76");
  RtpSink rtp;
  std::string scenario = caller("alice76", kamailio_->port(), rtp.port());
  scenario.insert(scenario.find("Subject: incoming test\n"), "X-Door-Id: gate-3\n");
  auto sipp = startSipp(peersDir_->path(), "uac_door", scenario, freePort(),
                        "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto incoming = driver_->waitFor("onIncomingCall");
  ASSERT_TRUE(incoming);
  EXPECT_EQ(headerValue((*incoming)["message"], "X-Door-Id"), "gate-3") << incoming->dump();
  EXPECT_EQ(headerValue((*incoming)["message"], "Subject"), "incoming test");
  const int callId = (*incoming)["callId"];
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 180}});
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 200}});
  EXPECT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 6; }, 15s));
  EXPECT_EQ(sipp->wait(10s), 0);
}

// A target that is no SIP address is refused at once, without a request.
TEST_F(OutOfDialogTest, AnUnreadableTargetIsRefusedAtOnce) {
  const int accId = registerUser("alice77");
  driver_->send({{"what", "sendMessage"}, {"accId", accId}, {"target", "carol at the desk <"},
                 {"mimeType", "text/plain;charset=utf-8"}, {"text", "hello"}, {"msgId", "bad"}});
  auto status = driver_->waitFor("onMessageStatus", {}, 2s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], 400);
  EXPECT_EQ((*status)["reason"], "invalid target");
  driver_->send({{"what", "queryOptions"}, {"accId", accId}, {"target", ""}});
  auto options = driver_->waitFor("onOptionsResponse", {}, 2s);
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)["status"], 400);
  EXPECT_TRUE((*options)["message"].is_null());
}

// OPTIONS go out for real; the answer comes back with every header, a
// refusal with its code.
TEST_F(OutOfDialogTest, OptionsAreAnsweredWithTheirHeaders) {
  const int accId = registerUser("rls75");
  const std::string rls = "sip:rls@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=tcp";
  driver_->send({{"what", "queryOptions"}, {"accId", accId}, {"target", rls}});
  auto answered = driver_->waitFor("onOptionsResponse", {}, 10s);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["status"], 200);
  const Json& message = (*answered)["message"];
  EXPECT_EQ(message["code"], 200) << answered->dump();
  EXPECT_EQ(message["method"], "OPTIONS");
  EXPECT_NE(headerValue(message, "Supported").find("recipient-list-subscribe"), std::string::npos) << message.dump();
  EXPECT_EQ(headerValue(message, "X-Rls-Server"), "test");

  const int port = freePort();
  std::string refusal = answer("404 Not Here");
  refusal.insert(refusal.find("Content-Length"), "X-Why: nobody\n");
  auto peer = startSipp(peersDir_->path(), "uas_options",
                        kHead + "<recv request=\"OPTIONS\"><action>" +
                            check("uri", "OPTIONS sip:opt@127.0.0.1:" + std::to_string(port) + " SIP/2.0") +
                            "</action></recv>\n" + refusal + "<Reference variables=\"uri\"/></scenario>\n",
                        port);
  driver_->send({{"what", "queryOptions"}, {"accId", accId}, {"target", "sip:opt@127.0.0.1:" + std::to_string(port)}});
  auto refused = driver_->waitFor("onOptionsResponse", {}, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 404);
  EXPECT_EQ((*refused)["message"]["code"], 404);
  EXPECT_EQ((*refused)["message"]["reason"], "Not Here");
  EXPECT_EQ(headerValue((*refused)["message"], "X-Why"), "nobody") << refused->dump();
  EXPECT_EQ(peer->wait(10s), 0);
}

struct NotifyCase {
  const char* name;
  const char* resumeCode;
  int status;
  const char* reason;
};

class UnsolicitedNotifyTest : public WrapperEngineTest, public ::testing::WithParamInterface<NotifyCase> {};

// The resume NOTIFY of a push wake-up goes to the registrar's "notify"
// user, which challenges it and decides by its X-Resume: the header is on
// the wire, the challenge is answered with the account's credentials and
// the final answer comes back with the NOTIFY that was sent.
TEST_P(UnsolicitedNotifyTest, AResumeNotifyCarriesItsCodeAndReportsTheAnswer) {
  const NotifyCase& c = GetParam();
  const int accId = registerUser(std::string("alice78") + c.name);
  driver_->send({{"what", "unsolicitedNotify"}, {"accId", accId},
                 {"target", "sip:notify@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=tcp"},
                 {"headers", {{"X-Resume", c.resumeCode}}}});
  auto answered = driver_->waitFor("onUnsolicitedNotifyResponse", {}, 10s);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["statusCode"], c.status) << answered->dump();
  EXPECT_EQ((*answered)["statusText"], c.reason);
  const Json& answer = (*answered)["message"];
  EXPECT_EQ(answer["code"], c.status);
  EXPECT_EQ(answer["method"], "NOTIFY");
  EXPECT_EQ(headerValue(answer, "X-Resume-Seen"), c.resumeCode) << "the registrar saw the code: " << answer.dump();
  const Json& sent = (*answered)["originalNotify"];
  EXPECT_EQ(sent["method"], "NOTIFY");
  EXPECT_EQ(headerValue(sent, "X-Resume"), c.resumeCode) << sent.dump();
  EXPECT_EQ(headerValue(sent, "Event"), "resume");
  EXPECT_EQ(headerValue(sent, "Subscription-State"), "terminated");
  EXPECT_TRUE(headerValue(sent, "Proxy-Authorization").empty()) << "no credentials in the event: " << sent.dump();
}

INSTANTIATE_TEST_SUITE_P(Answers, UnsolicitedNotifyTest,
                         ::testing::Values(NotifyCase{"taken", "4711::abc", 200, "OK"},
                                           NotifyCase{"gone", "4711::gone", 404, "Resume Code Unknown"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A NOTIFY to a peer on its own port reaches that port with the headers
// given (an Event of its own in place of "resume"); its refusal comes back
// with the peer's own header.
TEST_F(OutOfDialogTest, ANotifyReachesAPeersPortAndReportsItsRefusal) {
  const int accId = registerUser("alice79");
  const int port = freePort();
  std::string refusal = answer("486 Busy Here");
  refusal.insert(refusal.find("Content-Length"), "X-Why: on the phone\n");
  auto peer = startSipp(peersDir_->path(), "uas_notify",
                        kHead + "<recv request=\"NOTIFY\"><action>" +
                            check("uri", "NOTIFY sip:notify@127.0.0.1:" + std::to_string(port) + " SIP/2.0") +
                            check("resume", "X-Resume: 4711::desk") + check("event", "Event: check-sync") +
                            check("state", "Subscription-State: terminated") + check("contact", "Contact: .sip:alice79@") +
                            "</action></recv>\n" + refusal +
                            "<Reference variables=\"uri,resume,event,state,contact\"/></scenario>\n",
                        port);
  driver_->send({{"what", "unsolicitedNotify"}, {"accId", accId},
                 {"target", "sip:notify@127.0.0.1:" + std::to_string(port)},
                 {"headers", {{"X-Resume", "4711::desk"}, {"Event", "check-sync"}}}});
  auto answered = driver_->waitFor("onUnsolicitedNotifyResponse", {}, 10s);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["statusCode"], 486);
  EXPECT_EQ((*answered)["statusText"], "Busy Here");
  EXPECT_EQ(headerValue((*answered)["message"], "X-Why"), "on the phone") << answered->dump();
  EXPECT_EQ(headerValue((*answered)["originalNotify"], "Event"), "check-sync");
  EXPECT_EQ(peer->wait(10s), 0) << "the peer saw the NOTIFY with its headers";
}

// A header value with a line break would end the header there and start
// one the sender chose: the NOTIFY is refused before anything goes out.
TEST_F(OutOfDialogTest, ANotifyWithALineBreakInAHeaderIsRefusedAtOnce) {
  const int accId = registerUser("alice80");
  const std::string target = "sip:notify@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=tcp";
  for (const char* value : {"4711::abc\r\nX-Injected: 1", "4711::abc\nX-Injected: 1"}) {
    driver_->send({{"what", "unsolicitedNotify"}, {"accId", accId}, {"target", target},
                   {"headers", {{"X-Resume", value}}}});
    auto refused = driver_->waitFor("onUnsolicitedNotifyResponse", {}, 2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["statusCode"], 400);
    EXPECT_EQ((*refused)["statusText"], "invalid header");
    EXPECT_TRUE((*refused)["originalNotify"].is_null());
  }
  driver_->send({{"what", "unsolicitedNotify"}, {"accId", accId}, {"target", "not an address <"},
                 {"headers", {{"X-Resume", "4711::abc"}}}});
  auto unreadable = driver_->waitFor("onUnsolicitedNotifyResponse", {}, 2s);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ((*unreadable)["statusCode"], 400);
  EXPECT_EQ((*unreadable)["statusText"], "invalid target");
}

}  // namespace

namespace {

class TypingIndicationTest : public WrapperEngineTest {};

// Typing indications go out like text messages: to the target's own port
// (the proxy takes it from the Request-URI), "active" while typing and
// "idle" once typing stops.
TEST_F(TypingIndicationTest, TypingReachesTheTargetsPort) {
  const int accId = registerUser("alice78");
  // Each indication is a MESSAGE of its own (a new Call-ID): one sipp each.
  for (const auto& [typing, state] : {std::pair(true, "active"), std::pair(false, "idle")}) {
    SCOPED_TRACE(state);
    const int port = freePort();
    auto target = startSipp(peersDir_->path(), std::string("uas_typing_") + state,
                            kHead + "<recv request=\"MESSAGE\"><action>" +
                                check("uri", "MESSAGE sip:carol@127.0.0.1:" + std::to_string(port) + " SIP/2.0") +
                                check("type", "Content-Type: application/im-iscomposing\\+xml") +
                                check("state", std::string("<state>") + state + "</state>") + "</action></recv>\n" +
                                answer("200 OK") + "<Reference variables=\"uri,type,state\"/></scenario>\n",
                            port);
    driver_->send({{"what", "sendMessageTypingIndication"}, {"accId", accId},
                   {"target", "sip:carol@127.0.0.1:" + std::to_string(port)}, {"typing", typing}});
    EXPECT_EQ(target->wait(15s), 0) << "the typing state did not reach the target's port";
  }
}

}  // namespace
