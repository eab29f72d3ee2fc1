// The stream gate alone: how a TCP or TLS byte stream is framed into
// messages, whatever the reads cut it into, and what of each reaches the
// stack; the refusal stand-in; which names may be resolved.
#include <belle-sip/belle-sip.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "bounded_time.h"
#include "inbound/datagram_filter.h"
#include "inbound/multipart_body.h"
#include "parse_cost.h"
#include "raw_sip.h"
#include "inbound/refusal_stand_in.h"
#include "resolver_names.h"
#include "inbound/stack_framing.h"
#include "inbound/stream_gate.h"
#include "stream_refusals.h"

namespace {

const SipTarget kTarget{"TCP", "127.0.0.1:5060", "127.0.0.1:40000"};

struct Piece {
  std::string bytes;
  enum class Out { same, standIn, answerStandIn, unfolded, nothing } out;
};

// A well-formed text whose body holds two messages of its own.
std::string plainText() {
  return sipRequest(kTarget, "MESSAGE", "plain", {"Content-Type: text/plain"},
                    "SIP/2.0 200 OK\r\n\r\nINVITE sip:x@y SIP/2.0\r\n");
}

std::vector<Piece> pieces() {
  const std::string longFrom = "f: \"" + std::string(1100, 'N') + "\" <sip:100@127.0.0.1>;tag=lf";
  std::string answer = "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKa\r\nFrom: <sip:" +
                       std::string(9000, 'u') + "@h>;tag=1\r\nTo: <sip:b@h>;tag=2\r\nCall-ID: a\r\nCSeq: 1 MESSAGE\r\n"
                       "Content-Length: 3\r\n\r\nabc";
  const std::string hidden = sipRequest(kTarget, "MESSAGE", "hidden", {"Content-Type: text/plain"}, "hi");
  return {
      {"\r\n\r\n", Piece::Out::same},
      {plainText(), Piece::Out::same},
      {sipRequest(kTarget, "MESSAGE", "long_from", {longFrom, "Content-Type: text/plain"}, "hi"), Piece::Out::standIn},
      {sipRequest(kTarget, "INVITE", "long_uri", {}, std::string(3000, 's')), Piece::Out::same},
      {answer, Piece::Out::answerStandIn},
      {sipRequest(kTarget, "OPTIONS", "folded", {"Subject: a subject\r\n   folded over\r\n\tthree lines"}),
       Piece::Out::unfolded},
      {sipRequest(kTarget, "MESSAGE", "no_colon", {"This line has no colon"}, hidden), Piece::Out::standIn},
      {sipRequest(kTarget, "OPTIONS", "head_20k", {"Subject: " + std::string(20000, 's')}), Piece::Out::same},
      {sipRequest(kTarget, "OPTIONS", "head_60k", {"Subject: " + std::string(60000, 's')}), Piece::Out::standIn},
      {sipRequest(kTarget, "MESSAGE", "body_600k", {"Content-Type: text/plain"}, std::string(600000, 'b') + hidden),
       Piece::Out::standIn},
      {"\r\n", Piece::Out::same},
      {sipRequest(kTarget, "OPTIONS", "last"), Piece::Out::same},
  };
}

// Feeds the stream to a gate in reads of `chunk` bytes.
std::string throughGate(pjw::StreamGate& gate, const std::string& stream, std::size_t chunk,
                        std::vector<std::string>& dropped) {
  std::string out;
  for (std::size_t at = 0; at < stream.size() && !gate.ended(); at += chunk) {
    gate.take(std::string_view(stream).substr(at, chunk), out, [&](const std::string& why) { dropped.push_back(why); });
  }
  return out;
}

TEST(StreamGateTest, FramesMessagesWhateverTheReadsAndPassesOnlyWhatIsWithinBounds) {
  std::vector<Piece> all = pieces();
  // A Request-URI of 10,000 characters.
  std::string& longUri = all[3].bytes;
  longUri.replace(longUri.find("sip:alice20@"), 12, "sip:" + std::string(10000, 'u') + "@");
  all[3].out = Piece::Out::standIn;
  std::string stream;
  for (const Piece& p : all) stream += p.bytes;
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, stream.size()}) {
    SCOPED_TRACE(chunk);
    pjw::StreamGate gate;
    std::vector<std::string> dropped;
    const std::string out = throughGate(gate, stream, chunk, dropped);
    EXPECT_FALSE(gate.ended());
    EXPECT_EQ(gate.pending(), 0u);
    std::size_t at = 0;
    for (const Piece& p : all) {
      if (p.out == Piece::Out::same) {
        EXPECT_EQ(out.substr(at, p.bytes.size()), p.bytes);
        at += p.bytes.size();
      } else if (p.out == Piece::Out::unfolded) {
        std::string unfolded = p.bytes;
        for (std::size_t fold = unfolded.find("\r\n "); fold != std::string::npos; fold = unfolded.find("\r\n ")) {
          unfolded.erase(fold, 2);
        }
        unfolded.erase(unfolded.find("\r\n\t"), 2);
        EXPECT_NE(unfolded.find("Subject: a subject   folded over\tthree lines\r\n"), std::string::npos);
        EXPECT_EQ(out.substr(at, unfolded.size()), unfolded);
        at += unfolded.size();
      } else if (p.out != Piece::Out::nothing) {
        const std::size_t end = out.find("\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string standIn = out.substr(at, end + 4 - at);
        const bool answer = p.out == Piece::Out::answerStandIn;
        EXPECT_EQ(standIn.rfind(answer ? "SIP/2.0 502 " : "", 0), 0u) << standIn;
        if (!answer) {
          EXPECT_NE(standIn.find(" sip:refused.invalid SIP/2.0\r\n"), std::string::npos) << standIn;
        }
        EXPECT_NE(standIn.find("\r\nCall-ID: " + sipHeader(p.bytes, "Call-ID") + "\r\n"), std::string::npos) << standIn;
        EXPECT_NE(standIn.find(std::string(pjw::kRefusedHeader) + ": "), std::string::npos) << standIn;
        EXPECT_NE(standIn.find("\r\nContent-Length: 0\r\n"), std::string::npos) << standIn;
        EXPECT_LT(standIn.size(), 1024u);
        at = end + 4;
      }
    }
    EXPECT_EQ(at, out.size()) << out.substr(at, 200);
    // The request screen reports the refused requests; the gate the answer.
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find("ends its request with 502"), std::string::npos) << dropped[0];
  }
}

// A message whose end cannot be known ends the stream: nothing behind it
// comes out, its body least of all. A message refused while framed soundly
// keeps the stream: its body is left out exactly, and what follows passes.
TEST(StreamGateTest, EachRefusalEitherEndsTheStreamOrLeavesOutExactlyItsBody) {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  const std::string user = "sip:alice@example.org";
  const std::string hidden = hiddenCheckSync(user, "h", "https://127.0.0.1/settings") + hiddenText(user, "h");
  const std::string before = sipRequest(kTarget, "OPTIONS", "before");
  const std::string after = sipRequest(kTarget, "OPTIONS", "after");
  for (const StreamRefusal& c : streamRefusals(user, hidden)) {
    SCOPED_TRACE(c.name);
    const std::string stream = before + c.bytes + after;
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{1400}, stream.size()}) {
      SCOPED_TRACE(chunk);
      pjw::StreamGate gate;
      std::vector<std::string> dropped;
      const std::string out = throughGate(gate, stream, chunk, dropped);
      ASSERT_EQ(out.rfind(before, 0), 0u);
      const std::string rest = out.substr(before.size());
      EXPECT_EQ(rest.find("hidden-"), std::string::npos) << "a hidden request came out";
      const bool closed = gate.ended();
      if (c.outcome == StreamRefusal::Outcome::closed) {
        EXPECT_TRUE(closed);
      }
      if (c.outcome == StreamRefusal::Outcome::refused || c.outcome == StreamRefusal::Outcome::leftOut) {
        EXPECT_FALSE(closed);
      }
      if (closed) {
        EXPECT_EQ(rest, "");
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_NE(dropped[0].find(": the connection is closed"), std::string::npos) << dropped[0];
      } else {
        // Its stand-in (a 400 to come, or a 502 that finds no request of
        // ours), then what follows.
        const std::size_t end = rest.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(rest.substr(end + 4), after);
        const std::string standIn = rest.substr(0, end + 4);
        EXPECT_EQ(sipHeader(standIn, "Call-ID"), c.callId) << standIn;
        EXPECT_EQ(standIn.rfind(c.outcome == StreamRefusal::Outcome::leftOut ? "SIP/2.0 502 " : c.bytes.substr(0, 7), 0),
                  0u)
            << standIn;
        if (c.name == "many_short_vias") {
          EXPECT_EQ(sipHeaders(standIn, "Via").size(), 1u) << "only the hop that sent it";
        }
        EXPECT_EQ(sipHeader(standIn, pjw::kRefusedHeader).rfind(c.reason, 0), 0u) << standIn;
      }
      if (!dropped.empty()) {
        EXPECT_EQ(dropped[0].rfind(c.reason, 0), 0u) << dropped[0];
      }
    }
  }
}

// belle-sip splits a multipart body as it reads it: nothing of a body may
// reach it before the gate has seen all of it. A body comes out whole, with
// its head, once its last byte came, whatever the reads.
TEST(StreamGateTest, AMessageWithABodyComesOutOnlyOnceAllOfItCame) {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  const std::string before = sipRequest(kTarget, "OPTIONS", "before");
  const std::string message = sipRequest(kTarget, "MESSAGE", "long_body", {"Content-Type: text/plain"},
                                         std::string(100000, 'b'));
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
    SCOPED_TRACE(chunk);
    pjw::StreamGate gate;
    std::string out;
    const std::string stream = before + message;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      gate.take(std::string_view(stream).substr(at, chunk), out, [](const std::string&) {});
      if (at + chunk < stream.size()) {
        ASSERT_LE(out.size(), before.size()) << "part of the message came out at " << at + chunk;
      }
    }
    EXPECT_EQ(out, stream);
    EXPECT_EQ(gate.pending(), 0u);
  }
}

// What belle-sip splits of a multipart body, as it would split it, within
// bounds; anything else is refused before it sees it.
TEST(MultipartBodyTest, OnlyBodiesSplitAsMeantAndWithinBoundsPass) {
  const std::string part = "Content-Type: text/plain\r\n\r\nhello";
  auto body = [](const std::vector<std::string>& parts, const std::string& boundary = "XbX") {
    std::string text;
    for (const std::string& p : parts) text += "--" + boundary + "\r\n" + p + "\r\n";
    return text + "--" + boundary + "--\r\n";
  };
  std::string manyParts, nested = body({part}, "L4");
  for (int i = 0; i < 1025; ++i) manyParts += "--XbX\r\n" + part + "\r\n";
  manyParts += "--XbX--";
  for (const int level : {3, 2, 1}) {
    nested = body({"Content-Type: multipart/mixed;boundary=L" + std::to_string(level + 1) + "\r\n\r\n" + nested},
                  "L" + std::to_string(level));
  }
  std::string deeper = body({part}, "L5");
  deeper = body({"Content-Type: multipart/mixed;boundary=L5\r\n\r\n" + deeper}, "L4");
  for (const int level : {3, 2, 1}) {
    deeper = body({"Content-Type: multipart/mixed;boundary=L" + std::to_string(level + 1) + "\r\n\r\n" + deeper},
                  "L" + std::to_string(level));
  }
  const std::string rlmi =
      "Content-Transfer-Encoding: binary\r\nContent-ID: <nXYxAE@pres.example.com>\r\n"
      "Content-Type: application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n<?xml version=\"1.0\"?><list "
      "xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:list@example.com\" version=\"1\" fullState=\"true\"/>";
  const std::string pidf = "Content-Transfer-Encoding: binary\r\nContent-ID: <bUZBsM@pres.example.com>\r\n"
                           "Content-Type: application/pidf+xml;charset=\"UTF-8\"\r\n\r\n<?xml version=\"1.0\"?>"
                           "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob@example.com\"/>";
  const std::string related =
      "multipart/related;type=\"application/rlmi+xml\";start=\"<nXYxAE@pres.example.com>\";boundary=50UBfW7LSCVLtggUPe5z";
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
    std::string why;  // the start of the reason, empty when it passes
  } cases[] = {
      {"two_parts", "multipart/mixed;boundary=XbX", body({part, "Content-Type: text/html\r\n\r\n<b>x</b>"}), ""},
      {"resource_list", related, body({rlmi, pidf, pidf}, "50UBfW7LSCVLtggUPe5z"), ""},
      {"empty_part", "multipart/mixed;boundary=XbX", body({"Content-Type: text/plain\r\n\r\n"}), ""},
      {"nested_four_levels", "multipart/mixed;boundary=L1", nested, ""},
      {"never_closed", "multipart/mixed;boundary=XbX", "--XbX\r\n" + part, "a body part that is never closed"},
      {"no_closing_dashes_at_all", "multipart/mixed;boundary=XbX", "--XbX\r\n" + part + "\r\n--XbX",
       "a multipart boundary not followed"},
      {"empty", "multipart/mixed;boundary=XbX", "", "a multipart body that does not start"},
      {"preamble", "multipart/mixed;boundary=XbX", "preamble\r\n" + body({part}), "a multipart body that does not start"},
      {"no_boundary", "multipart/mixed", body({part}), "a multipart body without a boundary"},
      {"boundary_in_capitals", "multipart/mixed;BOUNDARY=XbX", body({part}), "a multipart boundary given otherwise"},
      {"two_boundaries", "multipart/mixed;boundary=XbX;boundary=XbX", body({part}), "a multipart boundary given otherwise"},
      {"quoted_boundary", "multipart/mixed;boundary=\"XbX\"", body({part}), "a multipart boundary that is no token"},
      {"boundary_of_71", "multipart/mixed;boundary=" + std::string(71, 'b'), body({part}, std::string(71, 'b')),
       "a multipart boundary that is no token"},
      {"nul", "multipart/mixed;boundary=XbX", body({std::string("Content-Type: text/plain\r\n\r\nhe\0lo", 33)}),
       "a NUL byte in a multipart body"},
      {"boundary_inside_a_part", "multipart/mixed;boundary=XbX", body({"Content-Type: text/plain\r\n\r\nhel--XbXlo"}),
       "a multipart boundary inside a body part"},
      {"part_without_head", "multipart/mixed;boundary=XbX", body({"\r\nhello"}), "a body part without a head"},
      {"part_head_never_ends", "multipart/mixed;boundary=XbX", body({"Content-Type: text/plain\r\nhello"}),
       "a body part without a head"},
      {"folded_part_header", "multipart/mixed;boundary=XbX",
       body({"Content-Type: text/plain;\r\n charset=utf-8\r\n\r\nhello"}), "a body part's header line without"},
      {"part_header_without_colon", "multipart/mixed;boundary=XbX", body({"Content-Type text/plain\r\n\r\nhello"}),
       "a body part's header line without"},
      {"part_with_two_types", "multipart/mixed;boundary=XbX",
       body({"Content-Type: text/plain\r\nc: multipart/mixed;boundary=Y\r\n\r\nhello"}),
       "a body part with two Content-Types"},
      {"long_part_head", "multipart/mixed;boundary=XbX",
       body({"Content-Type: text/plain\r\nSubject: " + std::string(5000, 's') + "\r\n\r\nhello"}),
       "a body part's head longer than"},
      {"many_part_head_lines", "multipart/mixed;boundary=XbX",
       body({"Content-Type: text/plain\r\n" + [] {
               std::string lines;
               for (int i = 0; i < 20; ++i) lines += "X-" + std::to_string(i) + ": x\r\n";
               return lines;
             }() + "\r\nhello"}),
       "a body part's head of more than"},
      {"long_uri_in_a_part", "multipart/mixed;boundary=XbX",
       body({"Content-Type: text/plain\r\nFrom: <sip:" + std::string(300, 'u') + "@h>\r\n\r\nhello"}),
       "a URI part longer than"},
      {"1025_parts", "multipart/mixed;boundary=XbX", manyParts, "more than 1024 body parts"},
      {"nested_five_levels", "multipart/mixed;boundary=L1", deeper, "multipart bodies nested deeper than 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pjw::BodyPart> parts;
    const std::string why = pjw::multipartRefusal(c.contentType, c.body, pjw::DatagramLimits{}, &parts);
    if (c.why.empty()) {
      EXPECT_EQ(why, "");
      EXPECT_FALSE(parts.empty());
    } else {
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
  }
  // The parts, every level's, with their heads and contents as written.
  std::vector<pjw::BodyPart> parts;
  ASSERT_EQ(pjw::multipartRefusal(related, body({rlmi, pidf}, "50UBfW7LSCVLtggUPe5z"), {}, &parts), "");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::string(parts[1].content), pidf.substr(pidf.find("\r\n\r\n") + 4));
  EXPECT_EQ(pjw::headerValues(parts[0].head, {"content-type", "c"}).front(), "application/rlmi+xml;charset=\"UTF-8\"");
  parts.clear();
  ASSERT_EQ(pjw::multipartRefusal("multipart/mixed;boundary=L1", nested, {}, &parts), "");
  EXPECT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts.back().level, 4);
  EXPECT_EQ(std::string(parts.back().content), "hello");
}

// Where a message ends is known from its one sound Content-Length, however
// wrong it is otherwise; without one, only when nothing else hides its end.
// A Content-Encoding other than identity is refused with 415.
TEST(StreamGateTest, OneSoundContentLengthFramesAMessage) {
  const std::string start = "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
                            "To: <sip:a@b>\r\nCall-ID: x\r\nCSeq: 1 MESSAGE\r\n";
  const struct {
    const char* name;
    std::string head;
    std::string why;  // empty when it passes
    bool framed;
    int status;
  } cases[] = {
      {"plain", start + "Content-Length: 5\r\n", "", false, 400},
      {"transfer_encoding", start + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "a Transfer-Encoding", true,
       400},
      {"transfer_encoding_alone", start + "Transfer-Encoding: chunked\r\n", "a Transfer-Encoding", false, 400},
      {"nul", start + std::string("Subject: a\0b\r\nContent-Length: 5\r\n", 33), "a NUL byte in the head", true, 400},
      {"nul_alone", start + std::string("Subject: a\0b\r\n", 14), "a NUL byte in the head", false, 400},
      {"no_start_line", "MESSAGE sip:a@b SIP/3.0\r\n" + start.substr(start.find("\r\n") + 2) + "Content-Length: 5\r\n",
       "no SIP start line", true, 400},
      {"two_equal_lengths", start + "Content-Length: 5\r\nl: 5\r\n", "", false, 400},
      {"two_lengths_and_transfer_encoding", start + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\nl: 6\r\n",
       "two different Content-Lengths", false, 400},
      {"length_with_leading_zeros", start + "Content-Length: 0000000000000000000000005\r\n", "", false, 400},
      {"length_of_20_digits", start + "Content-Length: 99999999999999999999\r\n",
       "a Content-Length beyond any body taken", false, 400},
      {"length_not_a_number", start + "Content-Length: 5x\r\n", "Content-Length is not a number", false, 400},
      {"identity", start + "Content-Encoding: identity\r\nContent-Length: 5\r\n", "", false, 400},
      {"deflate", start + "Content-Encoding: deflate\r\nContent-Length: 5\r\n", "a Content-Encoding other than identity",
       true, 415},
      {"compact_gzip", start + "e: gzip\r\nContent-Length: 5\r\n", "a Content-Encoding other than identity", true, 415},
      {"identity_then_gzip", start + "Content-Encoding: identity, gzip\r\nContent-Length: 5\r\n",
       "a Content-Encoding other than identity", true, 415},
      {"two_content_types", start + "Content-Type: text/plain\r\nc: text/html\r\nContent-Length: 5\r\n",
       "two Content-Types", true, 400},
      // Counts belle-sip reads into an int, within its range or not; times
      // are shortened to what the stack computes with (stack_numbers.h),
      // a time that is no number is refused.
      {"expires_of_2_31", start + "Expires: 2147483648\r\nContent-Length: 5\r\n", "", false, 400},
      {"expires_of_2_31_less_1", start + "Expires: 2147483647\r\nContent-Length: 5\r\n", "", false, 400},
      {"expires_with_a_sign", start + "Expires: +5\r\nContent-Length: 5\r\n", "not a number of seconds in Expires",
       true, 400},
      {"cseq_of_2_32", "OPTIONS sip:a@b SIP/2.0\r\nv: SIP/2.0/TCP h;branch=z9hG4bKa\r\nf: <sip:a@b>;tag=1\r\n"
       "t: <sip:a@b>\r\ni: x\r\nCSeq: 4294967297 OPTIONS\r\nContent-Length: 0\r\n", "a CSeq that is not as SIP writes it",
       true, 400},
      {"subscription_state_expires", start + "Subscription-State: active;expires=99999999999\r\nContent-Length: 5\r\n",
       "", false, 400},
      {"contact_expires", start + "Contact: <sip:a@b>;expires=4294967297\r\nContent-Length: 5\r\n", "", false, 400},
      {"contact_of_a_long_number", start + "m: <sip:004912345678901234567@b:5060>;expires=600\r\nContent-Length: 5\r\n",
       "", false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pjw::HeadVerdict verdict = pjw::checkHead(c.head, {});
    EXPECT_EQ(verdict.why, c.why);
    if (!c.why.empty()) {
      EXPECT_EQ(verdict.framed, c.framed);
      EXPECT_EQ(verdict.status, c.status);
    }
  }
  // A datagram frames itself: a multipart body the stack would split
  // wrongly is refused while framed (it gets a stand-in, answered 400).
  const pjw::DatagramVerdict unclosed = pjw::admitDatagram(
      start + "Content-Type: multipart/mixed;boundary=XbX\r\nContent-Length: 40\r\n\r\n"
              "--XbX\r\nContent-Type: text/plain\r\n\r\nhello");
  EXPECT_FALSE(unclosed.bytes);
  EXPECT_TRUE(unclosed.framed);
  EXPECT_EQ(unclosed.why, "a body part that is never closed");
  // The numbers read from outside text: none throws, none overflows.
  EXPECT_EQ(pjw::decimalNumber("18446744073709551615", SIZE_MAX), std::optional<std::size_t>(SIZE_MAX));
  EXPECT_EQ(pjw::decimalNumber("18446744073709551616", SIZE_MAX), std::nullopt);
  EXPECT_EQ(pjw::decimalNumber("99999999999999999999999999", 1000), std::nullopt);
  EXPECT_EQ(pjw::decimalNumber("1000", 1000), std::optional<std::size_t>(1000));
  EXPECT_EQ(pjw::decimalNumber("1001", 1000), std::nullopt);
  EXPECT_EQ(pjw::decimalNumber("", 1000), std::nullopt);
  EXPECT_EQ(pjw::decimalNumber("-1", 1000), std::nullopt);
}

// Whatever a peer sends, the gate's work grows with its size alone: a
// megabyte of one unending head, of heads with long URIs, of line breaks.
// The bound tells a stall (the engine's thread held for seconds) in the
// thread's processor time, which a busy machine does not stretch: the heads
// with long URIs, the costliest, take about 0.14 s (bench/wrapper/gate_bench.cc
// has the figures by piece size).
TEST(StreamGateTest, TakesAMegabyteOfHostileBytesQuickly) {
  std::string longUris;
  while (longUris.size() < 1000000) {
    longUris += "MESSAGE sip:" + std::string(5000, 'u') + "@h SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa\r\n"
                "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
  }
  const std::string inputs[] = {"MESSAGE sip:a@h SIP/2.0\r\nSubject: " + std::string(1000000, 's'), longUris,
                                std::string(1000000, '\n'), std::string(1000000, '\0')};
  for (const std::string& input : inputs) {
    for (const std::size_t chunk : {std::size_t{1500}, std::size_t{65536}}) {
      SCOPED_TRACE(chunk);
      pjw::StreamGate gate;
      std::string out;
      withinCpuSeconds(2, [&] {
        for (std::size_t at = 0; at < input.size(); at += chunk) {
          gate.take(std::string_view(input).substr(at, chunk), out, [](const std::string&) {});
          out.clear();
        }
      });
      EXPECT_LE(gate.pending(), pjw::StreamGate::kMaxPendingHead + 4);
    }
  }
}

// The gate parses a head with belle-sip only for a request line it has not
// seen parse on the stream (a parse costs about half a millisecond): of
// the heads checkHead passes, belle-sip must parse every header line to its
// end and read the same Content-Length, whatever its name and value.
TEST(StreamGateTest, TheStackParsesEveryHeaderLineTheGatePasses) {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  std::mt19937 random(20261216);
  const std::vector<std::string> names = {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Route", "Record-Route",
                                          "Max-Forwards", "Expires", "Content-Type", "Event", "Subscription-State",
                                          "Authorization", "WWW-Authenticate", "Allow", "Supported", "Refer-To",
                                          "Replaces", "P-Asserted-Identity", "Session-Expires", "Reason", "Date",
                                          "Retry-After", "User-Agent", "v", "f", "t", "i", "m", "c", "k", "e", "r"};
  const std::string characters = std::string("abcXYZ019 ;:,<>@\"\\=/.?-_+*()[]{}'%&!~`#$^|\t\x01\x7f\x80\xff");
  int passed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string name = names[random() % names.size()];
    if (random() % 4 == 0) {
      name.clear();
      for (std::size_t k = 1 + random() % 8; k > 0; --k) name += characters[random() % characters.size()];
    }
    std::string value;
    for (std::size_t k = random() % 40; k > 0; --k) value += characters[random() % characters.size()];
    const std::string lines = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
                              "To: <sip:a@b>\r\nCall-ID: x\r\nCSeq: 1 OPTIONS\r\n" + name + ":" + value +
                              "\r\nContent-Length: 5\r\n";
    const pjw::HeadVerdict verdict = pjw::checkHead(lines, {});
    if (!verdict.why.empty()) continue;
    ++passed;
    EXPECT_EQ(pjw::stackReadsHead(lines + "\r\n", 5), pjw::StackReading::whole) << name << ":" << value;
  }
  EXPECT_GT(passed, 1500);
}

TEST(StreamGateTest, TheStandInKeepsWhatTheAnswerNeeds) {
  const std::string head =
      "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKp\r\n"
      "v: SIP/2.0/UDP 127.0.0.1:5080;rport=5080;branch=z9hG4bKq\r\n"
      "From: \"" + std::string(5000, '%') + "\" <sip:100@127.0.0.1>;TAG=abc-1\r\nTo: <sip:alice@127.0.0.1>\r\n"
      "Call-ID: c1@127.0.0.1\r\nCSeq: 7 INVITE\r\nContent-Type: application/sdp\r\n";
  const auto standIn = pjw::refusalStandIn(head, "a URI line longer than 256");
  ASSERT_TRUE(standIn);
  EXPECT_EQ(*standIn,
            "INVITE sip:refused.invalid SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKp\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5080;rport=5080;branch=z9hG4bKq\r\n"
            "From: <sip:refused.invalid>;tag=abc-1\r\nTo: <sip:refused.invalid>\r\nCall-ID: c1@127.0.0.1\r\n"
            "CSeq: 7 INVITE\r\nMax-Forwards: 70\r\nX-Pjw-Refused: a URI line longer than 256\r\n"
            "Content-Length: 0\r\n\r\n");
  // A final answer's stand-in ends the request its first Via names, with a failure.
  const std::string answer = "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa, SIP/2.0/UDP g\r\n"
                             "Via: SIP/2.0/UDP f\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>;tag=2\r\nCall-ID: x\r\n"
                             "CSeq: 1 REGISTER\r\nWWW-Authenticate: Digest nonce=\"" + std::string(10000, 'n') + "\"\r\n";
  EXPECT_EQ(pjw::refusalStandIn(answer, "a URI element longer than 1024"),
            "SIP/2.0 502 Answer Refused\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa\r\n"
            "From: <sip:refused.invalid>;tag=1\r\nTo: <sip:refused.invalid>;tag=2\r\nCall-ID: x\r\n"
            "CSeq: 1 REGISTER\r\nX-Pjw-Refused: a URI element longer than 1024\r\nContent-Length: 0\r\n\r\n");
  // Nothing stands in for what gets no answer and ends nothing, or when
  // what it would keep is itself too long.
  EXPECT_FALSE(pjw::refusalStandIn("ACK sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
                                   "To: <sip:a@b>;tag=2\r\nCall-ID: x\r\nCSeq: 1 ACK\r\n", "x"));
  EXPECT_FALSE(pjw::refusalStandIn("SIP/2.0 180 Ringing\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa\r\nFrom: <sip:a@b>;tag=1\r\n"
                                   "To: <sip:a@b>;tag=2\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n", "x"));
  // Vias beyond the limits: the hop that sent it still gets its answer.
  std::string longVia = head;
  longVia.replace(longVia.find("127.0.0.1:5080"), 9, std::string(300, 'h'));
  const auto firstHop = pjw::refusalStandIn(longVia, "x");
  ASSERT_TRUE(firstHop);
  EXPECT_EQ(sipHeaders(*firstHop, "Via"), std::vector<std::string>{"SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKp"});
  std::string longFirstVia = head;
  longFirstVia.replace(longFirstVia.find("127.0.0.1:5060"), 9, std::string(300, 'h'));
  EXPECT_FALSE(pjw::refusalStandIn(longFirstVia, "x"));
  std::string longTag = head;
  longTag.replace(longTag.find("abc-1"), 5, std::string(100, 't'));
  EXPECT_FALSE(pjw::refusalStandIn(longTag, "x"));
}

// ---- what the limits let through, parsed by belle-sip itself ----

TEST(DatagramLimitsTest, WhatPassesParsesWithoutAStall) {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  std::vector<std::pair<std::string, std::string>> messages = registrarTrafficMessages();
  for (const auto& [name, bytes] : messages) ASSERT_TRUE(pjw::admitDatagram(bytes).bytes) << name;
  for (auto& message : mostAdmittedMessages()) messages.push_back(std::move(message));
  const std::size_t bare = sipRequest(kTarget, "OPTIONS", "most").size();
  for (const auto& [name, bytes] : messages) {
    SCOPED_TRACE(name);
    ASSERT_GT(bytes.size(), bare + 250) << "hardly any of the lines passed";
    const auto took = leastParseTime(bytes, 3);
    ASSERT_TRUE(took) << "belle-sip did not parse it";
    std::cout << "[figures] " << name << " (" << bytes.size() << " bytes): parsed in "
              << std::chrono::duration_cast<std::chrono::microseconds>(*took).count() << " us\n";
    // A stall (unlimited, such lines took seconds); the figures are
    // bench/wrapper/parse_bench.cc's.
    EXPECT_LT(*took, std::chrono::milliseconds(500));
  }
}

TEST(ResolverNamesTest, OnlyHostNamesAndAddressesAreResolved) {
  const std::string label63(63, 'a');
  const struct {
    std::string name;
    bool resolvable;
  } cases[] = {
      {"registrar.example.com", true},
      {"registrar.example.com.", true},
      {"_sip._tcp.example.com", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"[2001:db8::1]", true},
      {"fe80::1%eth0", true},
      {label63 + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a'), true},   // 253
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a'), false},  // 254
      {std::string(1063, 'u'), false},
      {"user@host", false},
      {"a..b", false},
      {".a", false},
      {"", false},
      {"bad name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pjw::isResolvableName(c.name), c.resolvable) << c.name;
}

}  // namespace
