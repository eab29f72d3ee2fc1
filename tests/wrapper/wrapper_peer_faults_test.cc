// The engine against hostile and broken datagrams: each one is checked on
// its own, costs the engine thread little, and never silences its sender.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "inbound/datagram_filter.h"
#include "engine_fixture.h"
#include "raw_sip.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;
using Transport = RawSipSocket::Transport;

// ---- the check of one datagram, without the engine ----

const SipTarget kTarget{"UDP", "127.0.0.1:5060", "127.0.0.1:40000"};

// One row of the filter table: a datagram and the exact bytes the filter must hand on for it. A
// nullopt means dropped, which is not the same as an empty string, so a row that expects a drop
// must say std::nullopt.
struct FilterCase {
  std::string name;
  std::string datagram;
  std::optional<std::string> handedOn;  // nothing: dropped
};

// Builds the rows from sipRequest messages and hand-written texts, then appends the everyday
// registrar messages with the same bytes as input and expectation. Expectations are whole
// messages, so a changed header, a moved line or a cut body shows up as a difference and not just
// as a wrong verdict.
std::vector<FilterCase> filterCases() {
  const std::string options = sipRequest(kTarget, "OPTIONS", "o");
  // Texts: the body of a kind the phone takes.
  const std::string head = sipRequest(kTarget, "MESSAGE", "m", {"Content-Type: text/plain", "Content-Length: 5"});
  // The explicit Content-Length: 0 is there to be taken out again: "Content-Length: 0\r\n" is 19
  // characters, which is what the erase below removes. The result is a request with a Content-Type
  // and no length line.
  std::string noLength = sipRequest(kTarget, "MESSAGE", "n", {"Content-Type: text/plain", "Content-Length: 0"});
  noLength.erase(noLength.find("Content-Length: 0\r\n"), 19);
  std::string withLength = noLength;
  // The request ends with the CRLF of its last header line and the CRLF of the blank line, so
  // size() - 2 is the place just before the blank line. The filter has to add its own line there,
  // as the last header, for the bytes to match; 4 is the size of "body".
  withLength.insert(withLength.size() - 2, "Content-Length: 4\r\n");
  // The parser's cost grows with the square of a user part (also when
  // dotted or cut by ';') and of a host label: such URIs stay refused
  // however they are spread.
  std::string dottedUser;
  while (dottedUser.size() < 1000) dottedUser += "u.u.u.u;";
  // Five Via lines with a host label of 64 characters make 320 characters of labels in one
  // message. The row that uses them tests the sum over the message, where long_host_in_via tests
  // one label of 100. The last CRLF is cut off because the lines are passed to sipRequest as a
  // single header line.
  std::string longLabels;
  for (int i = 0; i < 5; ++i) longLabels += "Via: SIP/2.0/UDP " + std::string(64, 'h') + ".example;branch=z9hG4bKv" + std::to_string(i) + "\r\n";
  longLabels.resize(longLabels.size() - 2);
  // Four addresses with a user part of 250 characters, joined by commas in one header, add up to
  // 1000 characters, as many as the single user part of dotted_user_1000. Spreading them must not
  // get them through.
  std::string longUsers;
  for (int i = 0; i < 4; ++i) {
    longUsers += std::string(i ? ", " : "") + "<sip:" + dottedUser.substr(0, 250) + "@127.0.0.1;lr>";
  }
  // The order of these lines matters: withoutLine removes by position, so 0 is Via, 1 From, 2 To,
  // 3 Call-ID and 4 CSeq. A line inserted in between would make the answer_without_ rows test
  // something other than their names say.
  const std::string answer =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKa\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:a@h>;tag=2\r\n"
      "Call-ID: c1\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
  // The same answer with compact header names. Next to it stands what the filter must make of it:
  // v becomes Via, while f, t, i and l stay as they were sent.
  const std::string compactAnswer =
      "SIP/2.0 200 OK\r\nv: SIP/2.0/UDP h;branch=z9hG4bKa\r\nf: <sip:a@h>;tag=1\r\nt: <sip:a@h>;tag=2\r\n"
      "i: c1\r\nCSeq: 1 REGISTER\r\nl: 0\r\n\r\n";
  const std::string compactAnswerHandedOn =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKa\r\nf: <sip:a@h>;tag=1\r\nt: <sip:a@h>;tag=2\r\n"
      "i: c1\r\nCSeq: 1 REGISTER\r\nl: 0\r\n\r\n";
  // `answer` without its header line number `n` (0: the first after the status line).
  auto withoutLine = [](std::string text, int n) {
    // Starts behind the status line and steps over n line ends. With n = 1 it passes the Via line
    // and stands on From; the erase then takes that line with its CRLF. The text is a copy, so
    // `answer` stays whole for the next row.
    std::size_t start = text.find("\r\n") + 2;
    for (int i = 0; i < n; ++i) start = text.find("\r\n", start) + 2;
    return text.erase(start, text.find("\r\n", start) + 2 - start);
  };
  // The length rows share a head that promises 5 bytes: "hello" fits, "hi" is short and dropped,
  // "hello world" is cut to "hello". The head limit lies between the Subject of 6000 characters
  // that passes and the one of 9000 that does not. Strings with a NUL are built with their size
  // (12 and 5), since a plain literal would end at the NUL. long_request_uri takes entry 0 of
  // costlyUriMessages, so it depends on that list's order.
  std::vector<FilterCase> cases = {
      {"well_formed", options, options},
      {"keep_alive", "\r\n\r\n", "\r\n\r\n"},
      {"leading_line_breaks", "\r\n" + options, options},
      {"length_matches", head + "hello", head + "hello"},
      {"length_too_large", head + "hi", std::nullopt},
      {"length_too_small_cuts_the_rest", head + "hello world", head + "hello"},
      {"length_missing_is_added", noLength + "body", withLength + "body"},
      {"length_not_a_number", sipRequest(kTarget, "MESSAGE", "x", {"Content-Length: five"}, "five"), std::nullopt},
      {"two_lengths", sipRequest(kTarget, "MESSAGE", "x", {"Content-Length: 1", "l: 2"}, "ab"), std::nullopt},
      {"no_end_of_head", options.substr(0, options.size() - 2), std::nullopt},
      {"long_free_text_header", sipRequest(kTarget, "OPTIONS", "s", {"Subject: " + std::string(6000, 's')}),
       sipRequest(kTarget, "OPTIONS", "s", {"Subject: " + std::string(6000, 's')})},
      {"head_too_long", sipRequest(kTarget, "OPTIONS", "h", {"Subject: " + std::string(9000, 's')}), std::nullopt},
      {"long_request_uri", costlyUriMessages(kTarget)[0].second, std::nullopt},
      {"long_host_in_via", sipRequest(kTarget, "OPTIONS", "v", {"Via: SIP/2.0/UDP " + std::string(100, 'h') + ";branch=z9hG4bKx"}),
       std::nullopt},
      {"long_compact_from", sipRequest(kTarget, "OPTIONS", "f", {"f: <sip:" + std::string(300, 'f') + "@h>;tag=1"}, "", {"From"}),
       std::nullopt},
      {"nul_in_a_header", sipRequest(kTarget, "OPTIONS", "z", {std::string("Subject: a\0b", 12)}), std::nullopt},
      {"nul_in_the_body", head + std::string("a\0\0lo", 5), head + std::string("a\0\0lo", 5)},
      {"status_line", answer, answer},
      // Compact names pass; the Via is handed on in its one written form.
      {"compact_answer_heads", compactAnswer, compactAnswerHandedOn},
      // Every answer carries Via, From, To, Call-ID and CSeq: belle-sip
      // crashed on an answer to a REGISTER without them.
      {"answer_without_header_lines", "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"answer_without_via", withoutLine(answer, 0), std::nullopt},
      {"answer_without_from", withoutLine(answer, 1), std::nullopt},
      {"answer_without_to", withoutLine(answer, 2), std::nullopt},
      {"answer_without_call_id", withoutLine(answer, 3), std::nullopt},
      {"answer_without_cseq", withoutLine(answer, 4), std::nullopt},
      {"answer_with_an_empty_call_id", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKa\r\nFrom: <sip:a@h>;tag=1\r\n"
                                       "To: <sip:a@h>\r\nCall-ID: \r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n",
       std::nullopt},
      {"no_start_line", "hello\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"method_of_17_characters", "ABCDEFGHIJKLMNOPQ sip:a@b SIP/2.0\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"other_version", "OPTIONS sip:a@b HTTP/1.1\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"transfer_encoding", sipRequest(kTarget, "MESSAGE", "c", {"Transfer-Encoding: chunked"}, "0\r\n\r\n"), std::nullopt},
      {"dotted_user_1000", sipRequest(kTarget, "OPTIONS", "d", {"Contact: <sip:" + dottedUser + "@h>"}), std::nullopt},
      {"quoted_user_after_a_fold", sipRequest(kTarget, "OPTIONS", "q",
                                              {"From: \"a\r\n b\" <sip:" + dottedUser.substr(0, 900) + "@h>;tag=1"},
                                              "", {"From"}),
       std::nullopt},
      {"display_name_1100", sipRequest(kTarget, "OPTIONS", "n", {"From: \"" + std::string(1100, 'N') + "\" <sip:a@h>;tag=1"}, "", {"From"}),
       std::nullopt},
      {"host_labels_of_64_in_sum", sipRequest(kTarget, "OPTIONS", "l", {longLabels}), std::nullopt},
      {"user_parts_of_250_in_sum", sipRequest(kTarget, "OPTIONS", "w", {"Record-Route: " + longUsers}), std::nullopt},
  };
  // What registrars and PBXs send every day passes as it is.
  for (const auto& [name, bytes] : registrarTrafficMessages()) cases.push_back({name, bytes, bytes});
  return cases;
}

// Runs each row through pjw::admitDatagram alone, with no engine or socket, so a failure here
// points at the filter itself. The row's name goes into the trace, as the compared messages can
// run to thousands of characters.
TEST(DatagramFilterTest, HandsOnWholeMessagesAndDropsTheRest) {
  for (const FilterCase& c : filterCases()) {
    SCOPED_TRACE(c.name);
    const pjw::DatagramVerdict verdict = pjw::admitDatagram(c.datagram);
    EXPECT_EQ(verdict.bytes, c.handedOn);
    // The reason and the bytes exclude each other: a message handed on has an empty reason, a
    // dropped one must say why. A drop without a reason fails here even though its bytes are
    // right.
    EXPECT_EQ(verdict.why.empty(), c.handedOn.has_value()) << verdict.why;
  }
}

// Guards against a check whose cost grows faster than the size of the datagram. 64,000 body bytes
// leave room for the head within the 65,507 bytes an IPv4 UDP datagram can carry. The bound is for
// 100 checks together, so 5 ms for one.
TEST(DatagramFilterTest, ChecksSixtyFourKilobytesQuickly) {
  const std::string datagram = sipRequest(kTarget, "MESSAGE", "big", {"Content-Type: text/plain"}, std::string(64000, 'b'));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pjw::admitDatagram(datagram).bytes);
  // A stall bound (18 ms on two cores running six tests); the figures by
  // size are bench/wrapper/gate_bench.cc's.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "100 checks of 64 KB";
}

// ---- the engine ----

class WrapperPeerFaultsTest : public WrapperEngineTest {
 protected:
  // Registers the user and opens a UDP socket to the engine's SIP port.
  void openSocket(const std::string& user) {
    registerUser(user);
    const int enginePort = engineSipPort(Transport::Udp);
    // An ASSERT leaves just the function it stands in. Callers therefore wrap openSocket in
    // ASSERT_NO_FATAL_FAILURE; without it a test would go on and dereference a socket_ that was
    // never made.
    ASSERT_NE(enginePort, 0);
    socket_ = std::make_unique<RawSipSocket>(Transport::Udp, enginePort);
    // Built last because it needs both ports: the engine's as the destination and the new socket's
    // own, known once the socket exists, as the local address.
    target_ = {"UDP", "127.0.0.1:" + std::to_string(enginePort), "127.0.0.1:" + std::to_string(socket_->localPort())};
  }

  // Null until openSocket has succeeded; the tests bind references to both members right after it.
  std::unique_ptr<RawSipSocket> socket_;
  SipTarget target_;
};

// The body "short" has 5 bytes, and the three lengths are wrong in different ways: 5000 promises
// more than came, -1 is no length at all, 2 cuts the body to "sh". What becomes of the MESSAGE
// itself is left open here; what counts is that an OPTIONS from the same socket is answered within
// 3 s each time.
TEST_F(WrapperPeerFaultsTest, AWrongContentLengthDoesNotSilenceItsSender) {
  ASSERT_NO_FATAL_FAILURE(openSocket("alice30"));
  RawSipSocket& socket = *socket_;
  const SipTarget& t = target_;
  for (const char* length : {"5000", "-1", "2"}) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(socket.send(sipRequest(t, "MESSAGE", std::string("bad") + length,
                                       {"Content-Length: " + std::string(length), "Content-Type: text/plain"},
                                       "short")));
    EXPECT_TRUE(optionsAnswered(socket, t, std::string("after") + length, 3s))
        << "the OPTIONS after a wrong Content-Length was not answered";
  }
}

TEST_F(WrapperPeerFaultsTest, CostlyUrisAreRefusedWithoutStallingTheEngine) {
  ASSERT_NO_FATAL_FAILURE(openSocket("alice31"));
  RawSipSocket& socket = *socket_;
  const SipTarget& t = target_;
  for (const auto& [name, bytes] : costlyUriMessages(t)) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(socket.send(bytes));
    // The wait of 5 s is longer than the 1000 ms allowed below on purpose: a slow engine is then
    // reported with the time it took, and a missing answer stays a separate failure. The ASSERT
    // that follows also protects the dereferences of `answered`.
    const auto answered = optionsAnswered(socket, t, "after_" + name, 5s);
    ASSERT_TRUE(answered) << "the engine did not answer after " << name;
    std::cout << "[figures] " << name << " (" << bytes.size() << " bytes): next OPTIONS answered in "
              << answered->count() << " ms\n";
    // A stall, not the figure: unchecked, the parser took seconds for these.
    EXPECT_LT(*answered, 1000ms);
  }

  // A registration started right after a 20,000-character URI completes
  // within a second.
  driver_->skipPending();
  // Index 2 picks the message with the long URI out of the helper's list, so this line depends on
  // the list's order. The registration follows at once, without waiting for an answer, so that it
  // meets an engine still busy with the message if there is a stall.
  ASSERT_TRUE(socket.send(costlyUriMessages(t)[2].second));
  const auto start = std::chrono::steady_clock::now();
  driver_->send(registerRequest("alice32", Kamailio::kPassword));
  // The condition looks at the code alone, so a 200 for another account would satisfy it too. The
  // pending events are skipped before the send for that reason.
  ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// ---- text messages ----

TEST_F(WrapperPeerFaultsTest, AMessageGoesToItsTargetAsGivenWithItsContentType) {
  const int accId = registerUser("alice33");
  const int port = freePort();
  // The scenario does the checking on the receiving side: the two checks look at the type and the
  // text of the MESSAGE as it arrived. The Reference element names their variables once more,
  // because sipp rejects a scenario with a variable that is set and not used.
  const std::string uas = "<?xml version=\"1.0\"?><scenario name=\"msgtcp\">\n<recv request=\"MESSAGE\">"
                          "<action>" + check("type", "Content-Type: text/plain;charset=utf-8") +
                          check("text", "hello over tcp") + "</action></recv>\n" +
                          answer("200 OK") + "<Reference variables=\"type,text\"/></scenario>\n";
  // The receiver is started before the message is sent, as a TCP connection needs a listener. "-t
  // t1" makes sipp use TCP; with its default of UDP the transport parameter of the target would
  // lead nowhere.
  auto receiver = startSipp(peersDir_->path(), "uas_message_tcp", uas, port, "", {"-t", "t1"});
  const std::string target = "sip:carol@127.0.0.1:" + std::to_string(port) + ";transport=TCP";
  driver_->send({{"what", "sendMessage"}, {"accId", accId}, {"target", target},
                 {"mimeType", "text/plain;charset=utf-8"}, {"text", "hello over tcp"}, {"msgId", "m-tcp"}});
  auto status = driver_->waitFor("onMessageStatus", {}, 15s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], 200);
  // The status must name the target exactly as it was given, with the port and the upper-case TCP;
  // an application comparing the two strings would otherwise not recognise its own message.
  EXPECT_EQ((*status)["to"], target);
  EXPECT_EQ(receiver->wait(10s), 0) << "sipp got the MESSAGE on its own port over TCP with its type";
}

TEST_F(WrapperPeerFaultsTest, AReceivedMessageCarriesItsBodyOnce) {
  registerUser("alice34");
  const std::string body(4000, 'b');
  // sipp fills in the bracketed words when it sends; [len] becomes the size of the body. The body
  // is closed by the CDATA end without a line break, so that the 4000 characters compared below
  // are all there is. The request goes to the registrar's port, which passes it on to the engine.
  const std::string uac =
      "<?xml version=\"1.0\"?><scenario name=\"msgin\">\n<send retrans=\"500\"><![CDATA[\n"
      "MESSAGE sip:alice34@127.0.0.1:" + std::to_string(kamailio_->port()) +
      " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@127.0.0.1>;tag=[pid]m\nTo: <sip:alice34@127.0.0.1>\nCall-ID: [call_id]\n"
      "CSeq: 1 MESSAGE\nMax-Forwards: 70\nContent-Type: text/plain\nContent-Length: [len]\n\n" +
      body + "]]></send>\n<recv response=\"200\"/>\n</scenario>\n";
  auto sender = startSipp(peersDir_->path(), "uac_message_big", uac, freePort(),
                          "127.0.0.1:" + std::to_string(kamailio_->port()));
  auto received = driver_->waitFor("onMessage");
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["body"], body);
  EXPECT_EQ((*received)["contentType"], "text/plain");
  const std::string text = received->dump();
  // The first and the last place of the body are the same when it occurs once. Both would also
  // agree if it were missing, but the comparison of the body field above has ruled that out. The
  // size bound is a second net: 4000 + 2000 leaves no room for another copy, even one written
  // differently.
  EXPECT_EQ(text.find(body), text.rfind(body)) << "the body appears twice";
  EXPECT_LT(text.size(), body.size() + 2000);
  EXPECT_EQ(sender->wait(10s), 0);
}

// ---- calls ----

TEST_F(WrapperPeerFaultsTest, AnIncomingCallRingsUntilItIsAnswered) {
  const int accId = registerUser("alice35");
  RtpSink rtp;
  // sipp's own timeout must outlast the ringing.
  auto sipp = startSipp(peersDir_->path(), "uac_long_ring", caller("alice35", kamailio_->port(), rtp.port()),
                        freePort(), "127.0.0.1:" + std::to_string(kamailio_->port()), {"-timeout", "60s"});
  auto incoming = driver_->waitFor("onIncomingCall");
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["accId"], accId);
  const int callId = (*incoming)["callId"];
  // A 180 reports ringing and leaves the call open; the 200 that answers it follows after the long
  // pause.
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 180}});
  // liblinphone's own timeout used to decline after 30 s.
  std::this_thread::sleep_for(40s);
  driver_->drain();
  // Goes through the events collected since the test's start, after drain has taken in what came
  // during the pause. State 6 is the state a call ends in, so one such event means the call did
  // not survive the ringing. The state is looked at just for onCallState events, as others need
  // not have one.
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    EXPECT_FALSE(e["what"] == "onCallState" && e["state"] == 6) << e.dump();
    EXPECT_NE(e["what"], "onCallTsxState") << e.dump();
  }
  driver_->send({{"what", "answer"}, {"callId", callId}, {"code", 200}});
  EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) {
    return e["callId"] == callId && e["state"] == 5;
  }));
  EXPECT_EQ(sipp->wait(10s), 0) << "the caller got 180, then 200 after 40 s";
}

// Follows one refused outgoing call straight to a sipp peer, without the registrar. Three events
// are checked for the message they carry: the INVITE when the call is added, the 180 at state 3
// and the 486 at state 6.
TEST_F(WrapperPeerFaultsTest, CallEventsCarryTheSipMessageBehindTheChange) {
  const int accId = registerUser("alice36");
  const int port = freePort();
  // A moment between the two answers: the engine may take two answers read
  // in one go as one change, and each change's message is what is checked.
  const std::string busy = kHead + "<recv request=\"INVITE\"/>\n" + answer("180 Ringing") +
                           "<pause milliseconds=\"300\"/>\n" + answer("486 Busy Here") +
                           "<recv request=\"ACK\"/>\n</scenario>\n";
  auto sipp = startSipp(peersDir_->path(), "uas_busy", busy, port);
  driver_->send({{"what", "newCall"}, {"target", "sip:busy@127.0.0.1:" + std::to_string(port)},
                 {"hidden", false}, {"accId", accId}, {"headers", {{"X-Trace", "t-486"}}}});
  auto added = driver_->waitFor("callAdded");
  ASSERT_TRUE(added);
  const int callId = (*added)["callId"];
  // A reference into `added`, which has to stay alive while `invite` is used. The same holds for
  // `refusal` and `ended` below. The check for an object comes first so that an event without a
  // message fails with its full text.
  const Json& invite = (*added)["message"];
  ASSERT_TRUE(invite.is_object()) << added->dump();
  EXPECT_EQ(invite["method"], "INVITE");
  EXPECT_EQ(headerValue(invite, "X-Trace"), "t-486");

  auto ringing = driver_->waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 3; });
  ASSERT_TRUE(ringing);
  EXPECT_EQ((*ringing)["message"]["code"], 180);
  auto ended = driver_->waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; });
  ASSERT_TRUE(ended);
  const Json& refusal = (*ended)["message"];
  ASSERT_TRUE(refusal.is_object()) << ended->dump();
  // An answer names the method of the request it belongs to, so the refusal carries INVITE
  // together with its code. The same 486 must also stand in lastStatus.
  EXPECT_EQ(refusal["method"], "INVITE");
  EXPECT_EQ(refusal["code"], 486);
  EXPECT_EQ(refusal["reason"], "Busy Here");
  EXPECT_EQ((*ended)["lastStatus"]["code"], 486);
  // The scenario ends with the ACK, so exit code 0 also shows that the engine acknowledged the
  // 486.
  EXPECT_EQ(sipp->wait(10s), 0);
}

// ---- start and registration ----

TEST_F(WrapperPeerFaultsTest, InitReturnsOnceTheStackListens) {
  // The fixture's init has returned: the SIP socket is there without a wait.
  EXPECT_NE(engineSipPort(Transport::Udp), 0);
}

TEST_F(WrapperPeerFaultsTest, TheRegistrationFollowsTheApplicationsIpChange) {
  const int accId = registerUser("alice37");
  driver_->send({{"what", "ipChange"}, {"restartListener", false}});
  ASSERT_TRUE(driver_->waitFor("onIpChangeProgress", [](const Json& e) { return e["op"] == 7; }));
  // Takes the account's next registration event whatever its code, and checks the code afterwards.
  // Waiting for a 200 directly would pass over a failed attempt before it.
  auto again = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId; });
  ASSERT_TRUE(again) << "no registration after the IP change";
  EXPECT_EQ((*again)["code"], 200);
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    EXPECT_NE(driver_->events()[i]["what"], "onAccountDisconnected");
  }
}

TEST_F(WrapperPeerFaultsTest, ACallOnTheNullDeviceSendsSilence) {
  const int accId = registerUser("alice38");
  RtpSink rtp;
  const int port = freePort();
  auto sipp = startSipp(peersDir_->path(), "uas_silence", callee(rtp.port()), port);
  const int callId = dial(accId, port);
  ASSERT_GE(callId, 0);
  // Counting starts once the call is up, and the difference is taken after the pause, so packets
  // from the call's setup do not help to reach the bound. 80 of the 100 expected packets leaves a
  // fifth for a busy machine.
  const int before = rtp.packets();
  std::this_thread::sleep_for(2s);
  const int sent = rtp.packets() - before;
  // 20 ms packets: 100 in two seconds.
  EXPECT_GE(sent, 80) << "audio RTP packets in 2 s";
  hangup(callId);
  EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; }));
  EXPECT_EQ(sipp->wait(10s), 0);
}

// ---- files ----

std::vector<std::string> openFiles(pid_t pid) {
  // Each entry under /proc/<pid>/fd is a link to what the descriptor has open; a memory file shows
  // up as "/memfd:<name> (deleted)". With the error code passed in, a folder that cannot be opened
  // gives an empty list, and a descriptor closed in the meantime an empty string.
  std::vector<std::string> targets;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return targets;
}

// Uses a process of its own, because the engine is killed in the middle of its work. The folders
// are declared before the child and so are destroyed after it. The steps have an order: wait for
// "ready", read the open files while the process lives, kill it, wait for its end, then look for
// leftovers.
TEST(WrapperStrayFilesTest, AKilledEngineLeavesNoFile) {
  TempDir dir;    // the child's output
  TempHome home;  // also the child's temporary folder
  // The value is copied because the pointer from getenv may no longer hold after setenv. Later on,
  // the pointer serves just to tell whether the variable was set at all. TMPDIR is changed before
  // the child starts, as a running process would not see the change.
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string keptTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", home.root().c_str(), 1);
  const std::filesystem::path log = dir.path() / "child.log";
  // SOFTPHONE_BINARY_DIR must be set when this test runs: a std::string cannot be made from a null
  // pointer.
  PeerProcess child({std::string(std::getenv("SOFTPHONE_BINARY_DIR")) + "/bin/wrapper_engine_child", libraryPath()},
                    log);
  const auto until = std::chrono::steady_clock::now() + 15s;
  // Reads the whole log anew at each call, as the child writes it while the test waits. The loop
  // below also stops when the child has ended, so a failed start is reported without waiting out
  // the 15 s.
  auto ready = [&log] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {}).find("ready") != std::string::npos;
  };
  while (!ready() && child.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ready()) << "the engine process did not start";
  const pid_t pid = child.pid();
  // The null device's silence and the tone are held in memory files.
  const std::vector<std::string> files = openFiles(pid);
  // Looks for a part of the link's text, since the kernel puts a slash before the name and a note
  // behind it.
  auto held = [&files](const std::string& name) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.find(name) != std::string::npos; });
  };
  EXPECT_TRUE(held("memfd:pjw-silence")) << "the null device's silence is not in a memory file";
  EXPECT_TRUE(held("memfd:pjw-tone")) << "the tone is not in a memory file";
  // SIGKILL cannot be caught, so no cleanup code of the engine runs; what disappears does so
  // because the kernel releases it. The wait afterwards keeps the search from starting while the
  // process is still going away.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  child.wait(5s);
  // /dev/shm is shared by the whole machine, so a name counts as the child's when it contains the
  // child's process id. The home folder below belongs to this test alone; there any regular file
  // is a leftover, while folders may stay.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    EXPECT_EQ(entry.path().filename().string().find(std::to_string(pid)), std::string::npos)
        << "left behind: " << entry.path();
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
    EXPECT_FALSE(entry.is_regular_file()) << "left behind: " << entry.path();
  }
  // The environment belongs to the whole test process, so later tests would otherwise inherit a
  // temporary folder that no longer exists. A variable that was not set before is removed, not set
  // to an empty text.
  if (oldTmp) setenv("TMPDIR", keptTmp.c_str(), 1);
  else unsetenv("TMPDIR");
}

}  // namespace
