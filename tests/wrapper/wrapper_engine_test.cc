// Drives libpjsua-wrapper.so through its four C functions against kamailio
// and sipp on 127.0.0.1.
#include <sys/stat.h>

#include <cctype>

#include "engine_fixture.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// The log file is requested before the account, so the register request's own JSON and the SIP
// exchange both end up in it. The checks at the end depend on that order: looking for an absent
// password means something only if the request that carried it was logged.
TEST_F(WrapperEngineTest, RegistersWithDigestAuthReportsServerAndUnregisters) {
  TempDir logs;
  const auto logFile = logs.path() / "sip.log";
  driver_->send({{"what", "logToFile"}, {"filePath", logFile.string()}});
  driver_->send(registerRequest("alice1", Kamailio::kPassword));
  auto added = driver_->waitFor("accountAdded");
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["status"], 0);
  // The library picks the account id. The later events are compared with it, and the unregister
  // and delete requests name the account by it.
  const int accId = (*added)["accId"];
  auto started = driver_->waitFor("onRegStarted");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["accId"], accId);
  // Registration states with another code are passed over here, so the wait ends at the
  // registrar's acceptance or runs into its time limit.
  auto ok = driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; });
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["accId"], accId);
  // "renew" is what tells a registration from its removal. Both are answered with 200, so the code
  // alone could not separate this event from the one awaited after "unregister".
  EXPECT_EQ((*ok)["renew"], true);
  const Json& message = (*ok)["message"];
  EXPECT_EQ(message["method"], "REGISTER");
  EXPECT_EQ(message["code"], 200);
  EXPECT_EQ(headerValue(message, "Server"), Kamailio::kServer);

  driver_->send({{"what", "unregister"}, {"accId", accId}});
  auto cleared = driver_->waitFor("onRegState", [](const Json& e) { return e["renew"] == false; });
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["code"], 200);
  // The binding at the registrar is already gone, hence "deregister" false. The two lists are
  // empty because this account has neither calls nor subscriptions to take down with it.
  driver_->send({{"what", "deleteAccount"}, {"accId", accId}, {"deregister", false},
                 {"callIds", Json::array()}, {"subscriptions", Json::array()}});
  auto deleted = driver_->waitFor("accountDeleted");
  ASSERT_TRUE(deleted);

  // The stack's log went to the file, without the password.
  std::ifstream in(logFile);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named text instead of reading the file.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("REGISTER sip:"), std::string::npos);
  // Shows that the register request was logged at all. Without this line the password check below
  // would also pass on a log that left the request out.
  EXPECT_NE(text.find("\"what\":\"register\""), std::string::npos);
  // The password is looked for with its quotes, the form it has as a JSON value, so the same
  // letters inside another word of the log do not fail the test.
  EXPECT_EQ(text.find(std::string("\"") + Kamailio::kPassword + "\""), std::string::npos);
}

// One way to be refused: the credentials to register with and the code expected back. With
// {"alice2", "wrong", 401} the test wants 401 both in the event and in the SIP message it carries.
struct RegFailure {
  const char* user;
  const char* password;
  int code;
};

class RegisterFailureTest : public WrapperEngineTest,
                            public ::testing::WithParamInterface<RegFailure> {};

// Adding the account and registering it are two steps with an event each. The refusal arrives with
// the registrar's answer, so it is read from onRegState and not from accountAdded.
TEST_P(RegisterFailureTest, ReportsTheRegistrarsRefusal) {
  const RegFailure& c = GetParam();
  driver_->send(registerRequest(c.user, c.password));
  auto added = driver_->waitFor("accountAdded");
  ASSERT_TRUE(added);
  // The predicate takes whatever code is not 200 instead of c.code. An unexpected refusal then
  // fails the comparison below with its real number, not as a wait that timed out.
  auto state = driver_->waitFor("onRegState", [](const Json& e) { return e["code"] != 200; });
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["code"], c.code);
  EXPECT_EQ((*state)["message"]["code"], c.code);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RegisterFailureTest,
                         ::testing::Values(RegFailure{"alice2", "wrong", 401},
                                           RegFailure{"blocked", "secret", 403}));

// The requests must go out in the order of the sipp scenario: call, hold, resume, INFO digit,
// hang-up. Digits sent as RTP events are not part of that script; RtpSink sees those.
TEST_F(WrapperEngineTest, OutgoingCallHoldResumeDtmfAndHangup) {
  const int accId = registerUser("alice3");
  RtpSink rtp;
  const int sippPort = freePort();
  // sipp walks through these steps in order. The second INVITE must offer a=sendonly. The third
  // must hold none of sendonly, recvonly or inactive, which check_it_inverse expresses, because
  // SDP without a direction line means sendrecv. The Reference element mentions the variables a
  // second time, since sipp rejects a scenario that assigns a variable and does not use it.
  const std::string scenario =
      "<?xml version=\"1.0\"?><scenario name=\"uas\">\n"
      "<recv request=\"INVITE\"/>\n" + answer("180 Ringing") + answer("200 OK", sdp(rtp.port(), "sendrecv")) +
      "<recv request=\"ACK\"/>\n"
      "<recv request=\"INVITE\">" + ereg("held", "a=sendonly") + "</recv>\n" +
      answer("200 OK", sdp(rtp.port(), "recvonly")) + "<recv request=\"ACK\"/>\n"
      "<recv request=\"INVITE\"><action><ereg regexp=\"a=(sendonly|recvonly|inactive)\" "
      "search_in=\"msg\" check_it_inverse=\"true\" assign_to=\"resumed\"/></action></recv>\n" +
      answer("200 OK", sdp(rtp.port(), "sendrecv")) + "<recv request=\"ACK\"/>\n"
      "<recv request=\"INFO\">" + ereg("digit", "Signal=5") + "</recv>\n" + answer("200 OK") +
      "<recv request=\"BYE\"/>\n" + answer("200 OK") +
      "<Reference variables=\"held,resumed,digit\"/></scenario>\n";
  auto sipp = startSipp(peersDir_->path(), "uas_call", scenario, sippPort);

  // Taken before dialling, so that the printed figures compare the same process without and with a
  // call.
  const long idleKb = residentKb();
  const auto dialed = std::chrono::steady_clock::now();
  driver_->send({{"what", "newCall"}, {"target", "sip:uas@127.0.0.1:" + std::to_string(sippPort)},
                 {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
  auto added = driver_->waitFor("callAdded");
  ASSERT_TRUE(added);
  // The test stops here on a failed call, because the steps below need a call id that stands for a
  // real call.
  ASSERT_EQ((*added)["status"], 0);
  const int callId = (*added)["callId"];
  auto confirmed = driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 5; });
  ASSERT_TRUE(confirmed);
  const auto setup = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - dialed);
  // The time and memory figures are printed and not checked, so a slow or busy machine does not
  // fail the test.
  std::cout << "[figures] newCall to confirmed: " << setup.count() << " ms; resident idle "
            << idleKb << " kB, in call " << residentKb() << " kB\n";
  EXPECT_EQ((*confirmed)["callId"], callId);

  // Builds a predicate for the status of the call's first media stream: 1 while it runs, 2 while
  // it is held from this side. The inner lambda copies callId and status because it is used after
  // mediaIs has returned.
  auto mediaIs = [callId](int status) {
    return [callId, status](const Json& e) {
      return e["callId"] == callId && e["mediaList"][0]["status"] == status;
    };
  };
  // This wait uses up the first running status. The wait for status 1 after the resume can then be
  // met only by a newer event, not by the one from the call's start.
  ASSERT_TRUE(driver_->waitFor("onCallMediaState", mediaIs(1)));
  driver_->send({{"what", "holdCall"}, {"callId", callId}});
  ASSERT_TRUE(driver_->waitFor("onCallMediaState", mediaIs(2)));
  driver_->send({{"what", "resumeCall"}, {"callId", callId}});
  ASSERT_TRUE(driver_->waitFor("onCallMediaState", mediaIs(1)));

  driver_->send({{"what", "callOutbandDtmf"}, {"callId", callId}, {"useSipInfo", false},
                 {"digits", "12"}, {"duration", 160}});
  // No event tells when the far end has heard the digits, so the sink is polled every 20 ms for up
  // to 5 s. On a timeout the check below prints what did arrive.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (rtp.digits() != "12" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rtp.digits(), "12") << "RFC 4733 events seen on the RTP side; packets " << rtp.packets();
  driver_->send({{"what", "callOutbandDtmf"}, {"callId", callId}, {"useSipInfo", true},
                 {"digits", "5"}, {"duration", 160}});
  // The test awaits no event for the INFO. The pause lets it be sent and answered before the
  // hang-up, since the scenario takes the INFO first and then the BYE.
  std::this_thread::sleep_for(500ms);
  // Muting has no check of its own. The normal end of the call behind it shows that the request
  // did no harm.
  driver_->send({{"what", "muteCall"}, {"callId", callId}, {"muted", true}});

  driver_->send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
  auto ended = driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 6; });
  ASSERT_TRUE(ended);
  // sipp exits with 0 only after walking through the whole scenario with its expressions matched,
  // so this one status covers hold, resume and the INFO digit on the wire.
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp saw hold, resume, INFO and BYE";
}

// The application's requests for a call may cross its end: the user hangs
// up while a periodic audio check, a mute or a tone is on its way, or the
// far end's BYE arrives first. The engine must ignore them, not crash.
TEST_F(WrapperEngineTest, CallRequestsThatCrossTheCallsEndAreIgnored) {
  const int accId = registerUser("alice6");
  RtpSink rtp;
  const int sippPort = freePort();
  const std::string scenario =
      "<?xml version=\"1.0\"?><scenario name=\"uas\">\n"
      "<recv request=\"INVITE\"/>\n" + answer("200 OK", sdp(rtp.port(), "sendrecv")) +
      "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + answer("200 OK") + "</scenario>\n";
  auto sipp = startSipp(peersDir_->path(), "uas_quick_end", scenario, sippPort);
  driver_->send({{"what", "newCall"}, {"target", "sip:uas@127.0.0.1:" + std::to_string(sippPort)},
                 {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
  auto added = driver_->waitFor("callAdded");
  ASSERT_TRUE(added);
  const int callId = (*added)["callId"];
  ASSERT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 5; }));
  // The same list is sent twice, so each request meets both an ending and an ended call. One DTMF
  // request leaves "useSipInfo" out to cover the missing field. connectSound names an audio port
  // instead of a call: with callId 0 it asks for port 1. The last entry hangs up a second time.
  const std::vector<Json> requests = {
      {{"what", "checkCallAudio"}, {"callId", callId}},
      {{"what", "connectSound"}, {"audioPort", callId + 1}, {"muted", false}, {"loopback", false}},
      {{"what", "muteCall"}, {"callId", callId}, {"muted", true}},
      {{"what", "callOutbandDtmf"}, {"callId", callId}, {"digits", "5"}, {"duration", 160}},
      {{"what", "callOutbandDtmf"}, {"callId", callId}, {"useSipInfo", true}, {"digits", "5"}, {"duration", 160}},
      {{"what", "holdCall"}, {"callId", callId}},
      {{"what", "resumeCall"}, {"callId", callId}},
      {{"what", "answer"}, {"callId", callId}, {"code", 200}},
      {{"what", "transferCall"}, {"callId", callId}, {"target", "sip:carol@127.0.0.1"}},
      {{"what", "connectConference"}, {"firstCall", callId}, {"secondCall", callId}},
      {{"what", "destroyConference"}, {"firstCall", callId}, {"secondCall", callId}},
      {{"what", "hangupCall"}, {"callId", callId}, {"code", 0}},
  };
  // Each right behind the hang-up, while the call is ending, and again
  // once it has ended.
  driver_->send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
  // Nothing is awaited between the hang-up and these requests, so they follow it while the BYE is
  // still being exchanged.
  for (const auto& request : requests) driver_->send(request);
  ASSERT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 6; }));
  // The end of the call has been reported by now, so the id in these requests belongs to a call
  // that is over.
  for (const auto& request : requests) driver_->send(request);
  EXPECT_EQ(sipp->wait(10s), 0);
  // The engine still serves requests afterwards.
  driver_->send({{"what", "queryOptions"}, {"accId", accId}, {"target", "sip:rls@127.0.0.1"}});
  // The library runs inside the test process, so a crash would end the whole test program. This
  // answer shows in addition that the engine did not stop serving requests.
  EXPECT_TRUE(driver_->waitFor("onOptionsResponse", [](const Json& e) { return e["status"] == 200; }));
}

// The call reaches the engine through kamailio, so the user must be registered before sipp starts:
// the registrar has to know where to send the INVITE.
TEST_F(WrapperEngineTest, IncomingCallIsAnsweredWith180Then200) {
  const int accId = registerUser("alice4");
  RtpSink rtp;
  const std::string scenario = caller("alice4", kamailio_->port(), rtp.port());
  auto sipp = startSipp(peersDir_->path(), "uac_call", scenario, freePort(),
                        "127.0.0.1:" + std::to_string(kamailio_->port()));

  auto incoming = driver_->waitFor("onIncomingCall");
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["accId"], accId);
  EXPECT_EQ((*incoming)["state"], 2);
  // Searched as a part of the text, because a contact may come with brackets, a port or parameters
  // around the address.
  EXPECT_NE((*incoming)["contact"].get<std::string>().find("sip:bob@127.0.0.1"), std::string::npos);
  EXPECT_EQ(headerValue((*incoming)["message"], "Subject"), "incoming test");
  const int callId = (*incoming)["callId"];
  // The 180 is answered first and its state 3 awaited before the 200 goes out, which keeps the two
  // answers in the order sipp is to see them.
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 180}});
  ASSERT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 3; }));
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 200}});
  ASSERT_TRUE(driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 5; }));
  // The test sends no hang-up here. The call ends because the caller's scenario ends it, so this
  // covers the far end's BYE.
  auto ended = driver_->waitFor("onCallState", [](const Json& e) { return e["state"] == 6; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp saw 180 then 200";
}

TEST_F(WrapperEngineTest, SendsAndReceivesMessages) {
  const int accId = registerUser("alice5");
  // The target below names no port, so sipp listens on the port kamailio gives for messages and
  // not on one picked with freePort.
  const int sippPort = kamailio_->messagePort();
  const std::string uas = "<?xml version=\"1.0\"?><scenario name=\"msg\">\n<recv request=\"MESSAGE\">" +
                          ereg("text", "hello sipp") + "</recv>\n" + answer("200 OK") +
                          "<Reference variables=\"text\"/></scenario>\n";
  auto receiver = startSipp(peersDir_->path(), "uas_message", uas, sippPort);
  const std::string target = "sip:msg@127.0.0.1";
  driver_->send({{"what", "sendMessage"}, {"accId", accId}, {"target", target},
                 {"mimeType", "text/plain;charset=utf-8"}, {"text", "hello sipp"}, {"msgId", "m-1"}});
  auto status = driver_->waitFor("onMessageStatus");
  ASSERT_TRUE(status);
  // The msgId comes back unchanged. It is how a sender matches the result to its message, since
  // the send request itself returns nothing.
  EXPECT_EQ((*status)["msgId"], "m-1");
  EXPECT_EQ((*status)["accId"], accId);
  EXPECT_EQ((*status)["status"], 200);
  EXPECT_EQ((*status)["to"], target);
  EXPECT_EQ(receiver->wait(10s), 0);

  // The text follows the blank line directly and ends at the closing bracket without a line break,
  // so the body equals "hi from carol" exactly. sipp fills in [len], and resends the request from
  // 500 ms on if no answer comes.
  const std::string uac =
      "<?xml version=\"1.0\"?><scenario name=\"msgin\">\n<send retrans=\"500\"><![CDATA[\n"
      "MESSAGE sip:alice5@127.0.0.1:" + std::to_string(kamailio_->port()) +
      " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@127.0.0.1>;tag=[pid]m\nTo: <sip:alice5@127.0.0.1>\nCall-ID: [call_id]\n"
      "CSeq: 1 MESSAGE\nMax-Forwards: 70\nContent-Type: text/plain\nContent-Length: [len]\n\n"
      "hi from carol]]></send>\n<recv response=\"200\"/>\n</scenario>\n";
  auto sender = startSipp(peersDir_->path(), "uac_message", uac, freePort(),
                          "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto received = driver_->waitFor("onMessage");
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["body"], "hi from carol");
  EXPECT_NE((*received)["from"].get<std::string>().find("sip:carol@127.0.0.1"), std::string::npos);
  EXPECT_EQ((*received)["message"]["method"], "MESSAGE");
  EXPECT_EQ((*received)["message"]["body"], "") << "the body travels once, as \"body\"";
  EXPECT_EQ(sender->wait(10s), 0);
}

// Whether the text holds the header `name` at the start of a line with
// the value "***" (the stack writes one or two blanks after the colon).
bool hasMaskedHeader(const std::string& text, const std::string& name) {
  // The line break in front ties the name to the start of a line. Without it a search for
  // "Authorization" would also be met by "Proxy-Authorization". A header on the very first line of
  // the text is not found.
  const std::string head = "\n" + name + ":";
  // An unmasked header does not end the search. True therefore means that at least one such header
  // is masked, not that each one is; digestResponseAt looks for answers left readable.
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::size_t value = at + head.size();
    while (value < text.size() && text[value] == ' ') value++;
    // The position is never past the end of the text, because the loop above stops there; compare
    // would throw beyond it. With less than three characters left the comparison simply fails.
    if (text.compare(value, 3, "***") == 0) return true;
  }
  return false;
}

// Where a Digest answer ("response=" and 32 hex digits) stands in the text.
std::size_t digestResponseAt(const std::string& text) {
  for (std::size_t at = text.find("response="); at != std::string::npos; at = text.find("response=", at + 1)) {
    // 9 is the length of "response=", so i stands on the first character of the value.
    std::size_t i = at + 9;
    // The value may open with a plain quote, one character, or with \", two characters, as in a
    // SIP message logged inside a JSON string. Both are stepped over so that counting starts at
    // the digits.
    if (i < text.size() && (text[i] == '"' || text[i] == '\\')) i += text[i] == '\\' ? 2 : 1;
    std::size_t hex = 0;
    while (i + hex < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + hex]))) hex++;
    // An MD5 digest has 32 hex digits. A masked value such as "***" counts 0 and the search goes
    // on, while a longer digest is caught as well.
    if (hex >= 32) return at;
  }
  return std::string::npos;
}

// The stack prints every SIP message into the log file: the Digest answers
// of the REGISTER and of a MESSAGE the next hop challenged reach it masked,
// the message's text not at all, and the file is its owner's alone.
TEST_F(WrapperEngineTest, TheLogFileHoldsNoCredentialsAndIsTheUsersAlone) {
  TempDir logs;
  const auto logFile = logs.path() / "pj_log.log";
  // Requested before the registration, so that the REGISTER with its Digest answer is written to
  // this file.
  driver_->send({{"what", "logToFile"}, {"filePath", logFile.string()}});
  const int accId = registerUser("alice9");
  // sipp refuses the first MESSAGE with a 407 and accepts the second if it carries a Digest answer
  // of 32 hex digits. A fixed nonce is enough because sipp checks the answer's form and not its
  // value.
  const std::string uas =
      "<?xml version=\"1.0\"?><scenario name=\"msg\">\n<recv request=\"MESSAGE\"/>\n"
      "<send><![CDATA[\nSIP/2.0 407 Proxy Authentication Required\n[last_Via:]\n[last_From:]\n"
      "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
      "Proxy-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"4f9e0c7d11\", algorithm=MD5\n"
      "Content-Length: 0\n\n]]></send>\n"
      "<recv request=\"MESSAGE\">" + ereg("digest", "Proxy-Authorization: +Digest .*response=.[0-9a-f]{32}") +
      "</recv>\n" + answer("200 OK") + "<Reference variables=\"digest\"/></scenario>\n";
  auto receiver = startSipp(peersDir_->path(), "uas_challenging_message", uas, kamailio_->messagePort());
  driver_->send({{"what", "sendMessage"}, {"accId", accId}, {"target", "sip:msg@127.0.0.1"},
                 {"mimeType", "text/plain;charset=utf-8"}, {"text", "see you at ten"}, {"msgId", "m-auth"}});
  auto status = driver_->waitFor("onMessageStatus");
  ASSERT_TRUE(status);
  // This is the first status reported for the message, so the 407 in between was handled by the
  // engine and not passed on as the result.
  EXPECT_EQ((*status)["status"], 200);
  EXPECT_EQ(receiver->wait(10s), 0) << "the MESSAGE came again with a Digest answer";

  std::ifstream in(logFile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("REGISTER sip:"), std::string::npos);
  // The masked headers must be present. Otherwise a log without any SIP headers would meet the
  // checks for missing answers below.
  EXPECT_TRUE(hasMaskedHeader(text, "Authorization")) << "the REGISTER's answer is logged masked";
  EXPECT_TRUE(hasMaskedHeader(text, "Proxy-Authorization")) << "the MESSAGE's answer is logged masked";
  const std::size_t digest = digestResponseAt(text);
  EXPECT_EQ(digest, std::string::npos) << text.substr(digest == std::string::npos ? 0 : digest, 60);
  // Looked for without quotes here, so the password may not appear in the log in whatever form.
  EXPECT_EQ(text.find(Kamailio::kPassword), std::string::npos);
  // The text of the message stays out too, its length in its place.
  EXPECT_EQ(text.find("see you at ten"), std::string::npos);
  // 14 is the length of "see you at ten". The two line breaks in front are the blank line that
  // ends the SIP headers, so the note stands exactly where the body would.
  EXPECT_NE(text.find("\r\n\r\n[message text of 14 bytes not logged]"), std::string::npos);
  if (HasFailure()) std::cout << text;
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, read and write
  // for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that others could read is narrowed when the engine opens it.
  const auto older = logs.path() / "older.log";
  // The temporary stream is closed at the end of this statement, so the file exists with its text
  // before its mode is changed.
  std::ofstream(older) << "earlier lines\n";
  ::chmod(older.c_str(), 0644);
  driver_->send({{"what", "logToFile"}, {"filePath", older.string()}});
  // logToFile has no answer to wait for. Requests are served in order, so the reply to this later
  // one shows that the file has been opened and its mode can be read.
  driver_->send({{"what", "queryOptions"}, {"accId", accId}, {"target", "sip:rls@127.0.0.1"}});
  ASSERT_TRUE(driver_->waitFor("onOptionsResponse"));
  ASSERT_EQ(::stat(older.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// No account 42 exists. A request that fails at once must still produce its usual event, because
// the worker waits for that event and would otherwise wait for good.
TEST_F(WrapperEngineTest, RequestsThatCannotBeCarriedOutReportErrors) {
  driver_->send({{"what", "newCall"}, {"target", "sip:x@127.0.0.1"}, {"hidden", true}, {"accId", 42}});
  auto call = driver_->waitFor("callAdded");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["status"], 70004);
  // The event carries the request's own "hidden" back, also when no call came about.
  EXPECT_EQ((*call)["hidden"], true);

  driver_->send({{"what", "sendMessage"}, {"accId", 42}, {"target", "sip:x@127.0.0.1"},
                 {"text", "t"}, {"msgId", "m-9"}});
  auto message = driver_->waitFor("onMessageStatus");
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["status"], 503);
  EXPECT_EQ((*message)["msgId"], "m-9");

  driver_->send({{"what", "register"}, {"regUri", "not a uri <"}, {"id", ""}});
  auto added = driver_->waitFor("accountAdded");
  ASSERT_TRUE(added);
  EXPECT_NE((*added)["status"], 0);
  // A failed registration names no account id at all, so a reader must look at "status" before
  // using "accId".
  EXPECT_FALSE(added->contains("accId"));

  // Text that is not JSON is dropped with a warning; the engine goes on.
  driver_->send(Json("{not json"));
  ASSERT_TRUE(driver_->waitFor("onLog", [](const Json& e) { return e["level"] == 2; }));
  // Account 42 does not exist, so the status of this reply is not checked. That a reply comes at
  // all shows the engine went on after the unreadable text.
  driver_->send({{"what", "queryOptions"}, {"accId", 42}, {"target", "sip:rls@127.0.0.1"}});
  ASSERT_TRUE(driver_->waitFor("onOptionsResponse"));
}

// Reads the queue with getMessage itself, because the driver's own waits would fetch a large event
// by its size and hide the steps tested here. The unknown account gives a quick result event
// without a far end.
TEST_F(WrapperEngineTest, AnEventLargerThanTheBufferStaysQueued) {
  driver_->send({{"what", "sendMessage"}, {"accId", 7}, {"target", "sip:x@127.0.0.1"},
                 {"text", "t"}, {"msgId", "m-small"}});
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // An empty queue is normal while the engine works on the request, so the loop sleeps 10 ms and
    // looks again until the 5 s are over.
    if (driver_->hasMore() == 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Eight bytes are too few for an event, whose "what" key with quotes and braces alone is as
    // long, so this call has to report a size.
    char tiny[8];
    const int needed = driver_->getMessage(tiny, sizeof tiny);
    ASSERT_LT(needed, 0) << "a too small buffer gets the size needed";
    EXPECT_NE(driver_->hasMore(), 0) << "the event is kept";
    // The size comes back negated: -120 asks for 120 bytes. The second call gets a buffer of just
    // that size and must return the same number as a positive value.
    std::vector<char> buffer(static_cast<std::size_t>(-needed));
    ASSERT_EQ(driver_->getMessage(buffer.data(), static_cast<int>(buffer.size())), -needed);
    const Json event = Json::parse(std::string(buffer.begin(), buffer.end()));
    // Log events pass through the same two-step fetch before being skipped, so the size rule is
    // checked on them as well.
    if (event.value("what", "") == "onLog") continue;  // start-up log lines come first
    EXPECT_EQ(event["msgId"], "m-small");
    return;
  }
  FAIL() << "no result event";
}

}  // namespace
