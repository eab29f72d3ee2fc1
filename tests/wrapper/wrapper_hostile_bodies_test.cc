// Bodies the stack would unpack, split or parse after the gates measured
// them, and requests that ask for more than the phone does, relayed by the
// registrar over the connection the engine opened (TCP) and over UDP. Each
// is answered with its refusal at once, and the engine takes the next text.
#include <zlib.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "relay_harness.h"
#include "utf16_text.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// `size` zero bytes deflated (zlib): a few KB on the wire.
std::string deflatedZeros(std::size_t size) {
  const std::string zeros(size, '\0');
  uLongf packed = compressBound(static_cast<uLong>(zeros.size()));
  std::string out(packed, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &packed, reinterpret_cast<const Bytef*>(zeros.data()),
            static_cast<uLong>(zeros.size()), Z_BEST_COMPRESSION);
  out.resize(packed);
  return out;
}

// An ASCII text in EBCDIC (code page 037).
std::string ebcdic(const std::string& ascii) {
  std::string out;
  for (const char ch : ascii) {
    unsigned char code = 0x6F;  // '?'
    if (ch >= 'a' && ch <= 'i') code = static_cast<unsigned char>(0x81 + (ch - 'a'));
    else if (ch >= 'j' && ch <= 'r') code = static_cast<unsigned char>(0x91 + (ch - 'j'));
    else if (ch >= 's' && ch <= 'z') code = static_cast<unsigned char>(0xA2 + (ch - 's'));
    else if (ch >= 'A' && ch <= 'I') code = static_cast<unsigned char>(0xC1 + (ch - 'A'));
    else if (ch >= 'J' && ch <= 'R') code = static_cast<unsigned char>(0xD1 + (ch - 'J'));
    else if (ch >= 'S' && ch <= 'Z') code = static_cast<unsigned char>(0xE2 + (ch - 'S'));
    else if (ch >= '0' && ch <= '9') code = static_cast<unsigned char>(0xF0 + (ch - '0'));
    else if (const char* at = std::strchr(" <>/\"=:.-", ch); at != nullptr && ch != '\0') {
      code = static_cast<unsigned char>("\x40\x4C\x6E\x61\x7F\x7E\x7A\x4B\x60"[at - " <>/\"=:.-"]);
    }
    out += static_cast<char>(code);
  }
  return out;
}

struct BodyCase {
  const char* name;
  std::vector<std::string> lines;  // Content-Type and the like
  std::string body;
  int status;
  const char* header = "";  // a header line the answer must carry
};

class BodiesTest : public RelayTest {
 protected:
  // Sends each case as a MESSAGE, checks its answer, then that a plain text
  // is taken right after it.
  void expectCases(const std::vector<BodyCase>& cases) {
    for (const BodyCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string callId = std::string(c.name) + "-" + GetParam();
      ASSERT_TRUE(send("MESSAGE", callId, "<sip:100@127.0.0.1>", c.lines, c.body));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(answers_->to(callId, 10s), c.status);
      if (*c.header != '\0') {
        EXPECT_NE(answers_->text(callId).find(std::string("\r\n") + c.header + "\r\n"), std::string::npos)
            << answers_->text(callId);
      }
      ASSERT_NO_FATAL_FAILURE(expectDelivered("after-" + callId));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::cout << "[figures] " << GetParam() << ": " << c.name << " (" << c.body.size() << " bytes) answered "
                << answers_->to(callId, 0ms) << ", the next text delivered, in " << took.count() << " ms\n";
      EXPECT_LT(took, 5s);  // a stall (the engine held or spinning), not the figure
    }
  }
};

// belle-sip splits a multipart body as it reads it; a text of 40 bytes whose
// one part was never closed left liblinphone no part, and ended the process.
TEST_P(BodiesTest, MultipartBodiesAreCheckedBeforeTheStackSplitsThem) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-multipart-") + GetParam()));
  const std::string part = "Content-Type: text/plain\r\n\r\nhello";
  expectCases({
      {"unclosed", {"Content-Type: multipart/mixed;boundary=XbX"}, "--XbX\r\n" + part, 400},
      {"no_boundary", {"Content-Type: multipart/mixed"}, "--XbX\r\n" + part + "\r\n--XbX--\r\n", 400},
      {"quoted_boundary", {"Content-Type: multipart/mixed;boundary=\"XbX\""}, "--XbX\r\n" + part + "\r\n--XbX--\r\n",
       400},
      {"nul_in_a_part", {"Content-Type: multipart/mixed;boundary=XbX"},
       "--XbX\r\n" + part + std::string("\0", 1) + "\r\n--XbX--\r\n", 400},
      {"preamble", {"Content-Type: multipart/mixed;boundary=XbX"}, "hi\r\n--XbX\r\n" + part + "\r\n--XbX--\r\n", 400},
      {"utf16_typing_notice_in_a_part", {"Content-Type: multipart/mixed;boundary=XbX"},
       "--XbX\r\nContent-Type: application/im-iscomposing+xml\r\n\r\n" +
           utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><isComposing/>") + "\r\n--XbX--\r\n",
       400},
  });
}

// belle-sip's split of a multipart body went wrong on a part head with the
// compact name of Content-Type ("c:"): it logged "hint buffer was too short"
// a hundred thousand times and ended the process (SIGSEGV). The stack gets
// the parts as the engine writes them, with full header names.
TEST_P(BodiesTest, PartHeadsWithCompactNamesReachTheStackWithFullNames) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-compact-") + GetParam()));
  std::string manyParts;
  for (int i = 0; i < 1024; ++i) manyParts += "--XbX\r\nc: text/plain\r\n\r\nx\r\n";
  const std::string type = "Content-Type: multipart/mixed;boundary=XbX";
  expectCases({
      {"compact_part_head", {type}, "--XbX\r\nc:text/plain\r\n\r\nx\r\n--XbX--\r\n", 200},
      {"compact_part_head_with_a_blank", {type}, "--XbX\r\nc: text/plain\r\n\r\nx\r\n--XbX--\r\n", 200},
      {"compact_part_head_in_capitals", {type}, "--XbX\r\nC: text/plain\r\n\r\nx\r\n--XbX--\r\n", 200},
      {"1024_compact_part_heads", {type}, manyParts + "--XbX--\r\n", 200},
  });
}

// The phone reads a few kinds of body (texts and typing notices in a
// MESSAGE); any other is refused with 415 and the kinds it takes in Accept
// (RFC 3261, 21.4.16), never handed to the stack to parse.
TEST_P(BodiesTest, BodiesOfKindsThePhoneDoesNotReadAreRefused) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-kinds-") + GetParam()));
  const std::string accept = "Accept: text/plain";
  expectCases({
      {"html", {"Content-Type: text/html"}, "<b>hello</b>", 415, accept.c_str()},
      {"delivery_notice", {"Content-Type: message/imdn+xml"}, "<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"/>", 415,
       accept.c_str()},
      {"latin1_text", {"Content-Type: text/plain;charset=ISO-8859-1"}, "gr\xFC\xDF", 415, accept.c_str()},
      {"html_in_a_part", {"Content-Type: multipart/mixed;boundary=XbX"},
       "--XbX\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n--XbX--\r\n", 415, accept.c_str()},
      {"no_type", {}, "hello", 415, accept.c_str()},
      {"utf8_text", {"Content-Type: text/plain;charset=UTF-8"}, "gr\xC3\xBC\xC3\x9F", 200},
  });
  const std::vector<std::string> kinds = {"text/plain", "application/im-iscomposing+xml", "message/cpim",
                                          "multipart/mixed"};
  EXPECT_EQ(sipHeaders(answers_->text(std::string("html-") + GetParam()), "Accept"), kinds);
}

// The phone takes bodies as they are (RFC 3261, 8.2.3): a compressed body
// is refused with 415 and "Accept-Encoding: identity", never unpacked (10 MB
// from 10 KB filled the message store; a cut deflate stream held the engine
// thread at 100 % for minutes).
TEST_P(BodiesTest, CompressedBodiesAreRefusedAndNeverUnpacked) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-deflate-") + GetParam()));
  const std::string packed = deflatedZeros(10 * 1000 * 1000);
  std::string cut = packed.substr(0, 50);
  cut.resize(436, 'x');
  const std::string text = "Content-Type: text/plain";
  expectCases({
      {"deflate_10_mb", {text, "Content-Encoding: deflate"}, packed, 415, "Accept-Encoding: identity"},
      {"deflate_cut", {text, "Content-Encoding: deflate"}, cut, 415, "Accept-Encoding: identity"},
      {"gzip_compact", {text, "e: gzip"}, "not really gzip", 415, "Accept-Encoding: identity"},
      {"identity", {text, "Content-Encoding: identity"}, "plain", 200},
  });
  std::cout << "[figures] " << GetParam() << ": 10 MB of zeros deflated to " << packed.size() << " bytes\n";
}

// The XML checks read a body as UTF-8: one libxml2 would read in another
// encoding passed them whatever it held, so it is refused with 415.
TEST_P(BodiesTest, XmlBodiesInAnotherEncodingAreRefused) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-encodings-") + GetParam()));
  const std::string composing = "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>active</state>"
                                "</isComposing>";
  const std::string type = "Content-Type: application/im-iscomposing+xml";
  const std::string cpim = "From: <sip:100@127.0.0.1>\r\nTo: <sip:a@127.0.0.1>\r\n\r\n"
                           "Content-Type: message/imdn+xml\r\n\r\n";
  const std::string typingCpim = "From: <sip:100@127.0.0.1>\r\nTo: <sip:" + user_ + "@127.0.0.1>\r\n\r\n"
                                 "Content-Type: application/im-iscomposing+xml\r\n\r\n";
  const std::string pastTheWindow = "<?xml version=\"1.0\"" + std::string(300, ' ');
  expectCases({
      {"utf16_with_byte_order_mark", {type}, utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + composing), 415},
      {"utf16_without_byte_order_mark", {type}, utf16("<?xml version=\"1.0\"?>" + composing).substr(2), 415},
      {"declared_utf16", {type}, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + composing, 415},
      {"declared_latin1", {type}, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + composing, 415},
      {"utf16_in_cpim", {"Content-Type: message/cpim"},
       cpim + utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"/>"), 415},
      // libxml2 reads a declaration however far its encoding stands; the
      // look for one stopped after 256 characters.
      {"declared_utf16_past_256", {type}, pastTheWindow + " encoding=\"UTF-16\"?>" + composing, 415},
      {"declared_utf16_past_256_in_cpim", {"Content-Type: message/cpim"},
       typingCpim + pastTheWindow + " encoding=\"UTF-16\"?>" + composing, 415},
      {"ebcdic_declared_past_256", {type}, pastTheWindow + " encoding=\"IBM037\"?>" + ebcdic(composing), 415},
      {"utf7_declared_past_256", {type},
       pastTheWindow + " encoding=\"UTF-7\"?>+ADw-isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'+AD4-"
                       "+ADw-state+AD4-active+ADw-/state+AD4-+ADw-/isComposing+AD4-",
       415},
      {"declared_utf8", {type}, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + composing, 200},
      {"declared_utf8_past_256", {type}, pastTheWindow + " encoding=\"UTF-8\"?>" + composing, 200},
  });
}

// An extension the request requires that the phone does not take is
// refused with 420 and named in Unsupported (RFC 3261, 8.2.2.3): such a
// call rang as if it took it.
TEST_P(BodiesTest, RequestsThatRequireUnknownExtensionsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-require-") + GetParam()));
  RtpSink rtp;
  std::string manyTags = "Require: ";
  for (int i = 0; i < 500; ++i) manyTags += (i ? ", x-tag" : "x-tag") + std::to_string(i);
  const std::string offer = sdp(rtp.port(), "sendrecv");
  const struct {
    const char* name;
    const char* method;
    std::vector<std::string> lines;
    int status;
    std::string unsupported;  // the Unsupported header's value
  } cases[] = {
      {"one_unknown", "INVITE", {"Require: x-foo", "Content-Type: application/sdp"}, 420, "x-foo"},
      {"known_and_unknown", "INVITE", {"Require: replaces", "Require: 100rel, x-bar", "Content-Type: application/sdp"},
       420, "100rel, x-bar"},
      {"500_unknown", "INVITE", {manyTags, "Content-Type: application/sdp"}, 420, ""},
      {"known", "MESSAGE", {"Require: replaces", "Content-Type: text/plain"}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = std::string("require-") + c.name + "-" + GetParam();
    const bool call = std::strcmp(c.method, "INVITE") == 0;
    ASSERT_TRUE(send(c.method, callId, "<sip:100@127.0.0.1>", c.lines, call ? offer : "hello"));
    EXPECT_EQ(answers_->to(callId, 10s), c.status);
    const std::string answer = answers_->text(callId);
    if (c.status == 420) {
      const std::string unsupported = sipHeader(answer, "Unsupported");
      if (!c.unsupported.empty()) {
        EXPECT_EQ(unsupported, c.unsupported) << answer;
      }
      EXPECT_FALSE(unsupported.empty()) << answer;
      EXPECT_LT(answer.size(), 2000u) << "the answer echoes the request's tags without bound";
    }
    ASSERT_NO_FATAL_FAILURE(expectDelivered("after-" + callId));
  }
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    EXPECT_NE(driver_->events()[i]["what"], "onIncomingCall") << "a call that requires an unknown extension rang";
  }
}

// A message whose one sound Content-Length frames it is refused where it
// ends, whatever else is wrong with it: answered 400, its body left out,
// and the registrar's connection kept (closing it made the phone register
// again, and anyone who could send through the registrar took it offline).
TEST_P(BodiesTest, MessagesFramedByTheirLengthAreRefusedAndTheConnectionKept) {
  ASSERT_NO_FATAL_FAILURE(registerOver(std::string("alice-framed-") + GetParam()));
  driver_->skipPending();
  const std::size_t registered = driver_->events().size();
  const std::string text = "Content-Type: text/plain";
  expectCases({
      {"transfer_encoding", {text, "Transfer-Encoding: chunked"}, "5\r\nhello\r\n0\r\n\r\n", 400},
      {"nul_in_the_head", {text, std::string("Subject: a\0b", 12)}, "hello", 400},
      {"two_content_types", {text, "c: text/html"}, "hello", 400},
  });
  driver_->drain();
  for (std::size_t i = registered; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    EXPECT_FALSE(e["what"] == "onRegStarted" || e["what"] == "onRegState") << "registered again: " << e.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, BodiesTest, ::testing::Values("TCP", "UDP"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
