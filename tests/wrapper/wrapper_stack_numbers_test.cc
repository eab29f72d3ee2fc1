// The numbers of a head the stack computes with, read as SIP writes them and
// written anew (stack_numbers.h), on both ways in (datagrams and streams);
// and the time a message may take to come whole on a stream.
#include <belle-sip/belle-sip.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "inbound/datagram_filter.h"
#include "inbound/stack_framing.h"
#include "inbound/stack_numbers.h"
#include "inbound/stream_gate.h"

namespace {

using namespace std::chrono_literals;

const std::string kAnswer = "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
                            "From: <sip:a@example.org>;tag=1\r\nTo: <sip:a@example.org>;tag=2\r\nCall-ID: x\r\n"
                            "CSeq: 1 REGISTER\r\n";
const std::string kRequest = "MESSAGE sip:a@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
                             "From: <sip:b@example.org>;tag=1\r\nTo: <sip:a@example.org>\r\nCall-ID: x\r\n"
                             "CSeq: 1 MESSAGE\r\n";

// The head of `start` with one more line, as checkHead takes it.
std::string headWith(const std::string& start, const std::string& line) { return start + line + "\r\n"; }

// The line of `head` that starts with `prefix`, "" when none does.
std::string lineOf(const std::string& head, const std::string& prefix) {
  const std::size_t at = head.find("\r\n" + prefix);
  if (at == std::string::npos) return {};
  return head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
}

// A time the stack computes with is delta-seconds: a sign, a quote or any
// other character makes it none (belle-sip read "+2147483648" as
// -2147483648, "5x" as 5, a quoted "66" as 0, "EXPIRES" as no expiry at
// all). One that is longer than the stack computes with is shortened, a
// floor beyond it refused; every such line is written with the header's
// full name and plain digits, so the stack parses only the engine's text.
TEST(StackNumbersTest, TimesAreReadAsSipWritesThemAndWrittenAnew) {
  const struct {
    const char* name;
    std::string line;
    std::string written;  // the line the stack reads; empty when refused
  } cases[] = {
      {"expires", "Expires: 3600", "Expires: 3600"},
      {"expires_of_2_30", "Expires: 1073741824", "Expires: 2147483"},
      {"expires_of_4772186", "Expires: 4772186", "Expires: 2147483"},
      {"expires_of_the_largest_int", "Expires: 2147483647", "Expires: 2147483"},
      {"expires_of_30_digits", "Expires: " + std::string(30, '9'), "Expires: 2147483"},
      {"expires_at_the_bound", "Expires: 2147483", "Expires: 2147483"},
      {"expires_with_leading_zeros", "Expires: " + std::string(5000, '0') + "3600", "Expires: 3600"},
      {"expires_in_capitals_without_a_blank", "EXPIRES:60", "Expires: 60"},
      {"expires_with_a_sign", "Expires: +5", ""},
      {"expires_negative", "Expires: -5", ""},
      {"expires_then_a_letter", "Expires: 5x", ""},
      {"expires_empty", "Expires: ", ""},
      {"expires_as_a_date", "Expires: Thu, 01 Dec 1994 16:00:00 GMT", ""},
      {"min_expires", "Min-Expires: 60", "Min-Expires: 60"},
      {"min_expires_beyond", "Min-Expires: 3000000", ""},
      {"min_expires_with_a_sign", "Min-Expires: +60", ""},
      {"retry_after_wrapping_in_milliseconds", "Retry-After: 4294968", "Retry-After: 2147483"},
      {"retry_after_with_comment_and_duration", "Retry-After: 120 (in a (long) meeting) ;duration=3600",
       "Retry-After: 120;duration=3600"},
      {"retry_after_with_an_open_comment", "Retry-After: 120 (in a meeting", ""},
      {"retry_after_negative", "Retry-After: -5", ""},
      // A retry at once, without end, is no retry: the shortest wait is 10 s.
      {"retry_after_zero", "Retry-After: 0", "Retry-After: 10"},
      {"retry_after_short_with_comment_and_duration", "Retry-After: 3 (soon);duration=60",
       "Retry-After: 10;duration=60"},
      {"retry_after_at_the_floor", "Retry-After: 10", "Retry-After: 10"},
      // "r" is Retry-After to belle-sip (not Refer-To): read as such.
      {"retry_after_compact_zero", "r: 0", "Retry-After: 10"},
      {"retry_after_compact_in_capitals", "R: 3 (soon)", "Retry-After: 10"},
      {"session_expires", "Session-Expires: 1800;refresher=uac", "Session-Expires: 1800;refresher=uac"},
      {"session_expires_compact_and_long", "x: 4294968;refresher=uas", "Session-Expires: 2147483;refresher=uas"},
      {"session_expires_then_a_letter", "Session-Expires: 1800x", ""},
      {"min_se", "Min-SE: 90", "Min-SE: 90"},
      {"min_se_beyond", "Min-SE: 4294968", ""},
      {"min_se_negative", "Min-SE: -5", ""},
      {"subscription_state_long", "Subscription-State: active;expires=4294967297",
       "Subscription-State: active;expires=2147483"},
      {"subscription_state_in_capitals", "Subscription-State: active;EXPIRES = 60;reason=x",
       "Subscription-State: active;expires=60;reason=x"},
      {"subscription_state_with_a_sign", "Subscription-State: active;expires=+5", ""},
      {"subscription_state_retry_quoted", "Subscription-State: terminated;retry-after=\"5\"", ""},
      {"subscription_state_retry", "Subscription-State: terminated;reason=timeout;retry-after=3600",
       "Subscription-State: terminated;reason=timeout;retry-after=3600"},
      {"contact_expires_with_a_sign", "Contact: <sip:a@10.0.0.2>;expires=+2147483648", ""},
      {"contact_expires_quoted", "Contact: <sip:a@10.0.0.2>;expires=\"66\"", ""},
      {"contact_expires_without_value", "Contact: <sip:a@10.0.0.2>;expires", ""},
      {"contact_expires_of_2_32_and_1", "Contact: <sip:a@10.0.0.2>;expires=4294967297",
       "Contact: <sip:a@10.0.0.2>;expires=2147483"},
      // A URI's own parameters are not the contact's; a quoted name hides
      // nothing; an addr-spec's parameters are the header's.
      {"compact_contact_with_uri_parameter", "m: <sip:a@10.0.0.2;expires=+5>;expires=1073741824",
       "Contact: <sip:a@10.0.0.2;expires=+5>;expires=2147483"},
      {"contacts_of_two_devices",
       "Contact: \"expires=+5, <sip:x@y>\" <sip:a@10.0.0.2>;q=0.5;Expires = 70, sip:b@10.0.0.3;expires=4294967297",
       "Contact: \"expires=+5, <sip:x@y>\" <sip:a@10.0.0.2>;q=0.5;expires=70, sip:b@10.0.0.3;expires=2147483"},
      {"contact_of_an_addr_spec_with_a_sign", "Contact: sip:b@10.0.0.3;expires=-1", ""},
      {"contact_of_a_long_number", "m: <sip:004912345678901234567@b:5060>;expires=600",
       "Contact: <sip:004912345678901234567@b:5060>;expires=600"},
      {"contact_star", "Contact: *", "Contact: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = headWith(kAnswer, c.line);
    const pjw::HeadVerdict verdict = pjw::checkHead(head);
    if (c.written.empty()) {
      EXPECT_FALSE(verdict.why.empty()) << "taken";
      EXPECT_TRUE(verdict.framed);
      continue;
    }
    EXPECT_EQ(verdict.why, "");
    const std::string& read = verdict.written ? *verdict.written : head;
    EXPECT_EQ(read, headWith(kAnswer, c.written));
  }
}

// What the stack reads of the written lines is what the engine wrote.
// The counts the stack reads into an int are read by their grammar too:
// 1*DIGIT, Max-Forwards at most 255, CSeq and RAck numbers below 2^31,
// RSeq and RAck's response number from 1, the method a token; written anew
// in plain digits with single blanks. Before, only each run of digits was
// measured ("+70", "-1", "256" and "1 MESSAGE x" passed).
TEST(StackNumbersTest, CountsAreReadAsSipWritesThemAndWrittenAnew) {
  const struct {
    const char* name;
    std::string line;
    std::string written;  // the line the stack reads; empty when refused
  } cases[] = {
      {"max_forwards", "Max-Forwards: 70", "Max-Forwards: 70"},
      {"max_forwards_zero_in_capitals", "MAX-FORWARDS:0", "Max-Forwards: 0"},
      {"max_forwards_255_with_leading_zeros", "Max-Forwards: 000255", "Max-Forwards: 255"},
      {"max_forwards_256", "Max-Forwards: 256", ""},
      {"max_forwards_with_a_sign", "Max-Forwards: +70", ""},
      {"max_forwards_negative", "Max-Forwards: -1", ""},
      {"max_forwards_empty", "Max-Forwards: ", ""},
      {"max_forwards_then_a_word", "Max-Forwards: 70 x", ""},
      {"cseq_with_blanks", "cseq:\t7   MESSAGE ", "CSeq: 7 MESSAGE"},
      {"cseq_largest", "CSeq: 2147483647 MESSAGE", "CSeq: 2147483647 MESSAGE"},
      {"cseq_of_2_31", "CSeq: 2147483648 MESSAGE", ""},
      {"cseq_of_many_digits", "CSeq: " + std::string(40, '9') + " MESSAGE", ""},
      {"cseq_with_a_sign", "CSeq: +1 MESSAGE", ""},
      {"cseq_without_method", "CSeq: 1", ""},
      {"cseq_then_a_word", "CSeq: 1 MESSAGE x", ""},
      {"cseq_method_no_token", "CSeq: 1 MES<SAGE", ""},
      {"rseq", "RSeq: 0001", "RSeq: 1"},
      {"rseq_zero", "RSeq: 0", ""},
      {"rseq_of_2_31", "RSeq: 2147483648", ""},
      {"rack", "RAck: 5  1 INVITE", "RAck: 5 1 INVITE"},
      {"rack_with_a_sign", "RAck: 1 +1 INVITE", ""},
      {"rack_response_zero", "RAck: 0 1 INVITE", ""},
      {"rack_without_method", "RAck: 1 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = c.line.rfind("cseq", 0) == 0 || c.line.rfind("CSeq", 0) == 0
                                    ? kRequest.substr(0, kRequest.find("CSeq:"))
                                    : kRequest;
    const std::string head = headWith(request, c.line);
    const pjw::HeadVerdict verdict = pjw::checkHead(head);
    if (c.written.empty()) {
      EXPECT_FALSE(verdict.why.empty()) << "taken";
      EXPECT_TRUE(verdict.framed);
      continue;
    }
    EXPECT_EQ(verdict.why, "");
    const std::string& read = verdict.written ? *verdict.written : head;
    EXPECT_EQ(read, headWith(request, c.written));
  }
}

TEST(StackNumbersTest, TheStackReadsTheWrittenTimes) {
  const struct {
    const char* name;
    std::string line;
    int contactExpires;  // -1: not looked at
    int expires;
    int subscriptionExpires;
    int retryAfter;
    int sessionExpires;
  } cases[] = {
      {"contact", "Contact: <sip:a@10.0.0.2>;EXPIRES=4294967297", 2147483, -1, -1, -1, -1},
      {"expires", "Expires: 1073741824", -1, 2147483, -1, -1, -1},
      {"subscription_state", "Subscription-State: active;expires=99999999999", -1, -1, 2147483, -1, -1},
      {"retry_after", "Retry-After: 4294968 (later)", -1, -1, -1, 2147483, -1},
      {"compact_session_expires", "x: 4294968", -1, -1, -1, -1, 2147483},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pjw::HeadVerdict verdict = pjw::checkHead(headWith(kAnswer, c.line));
    ASSERT_EQ(verdict.why, "");
    ASSERT_TRUE(verdict.written);
    const std::string message = *verdict.written + "Content-Length: 0\r\n\r\n";
    belle_sip_message_t* parsed = belle_sip_message_parse(message.c_str());
    ASSERT_NE(parsed, nullptr);
    belle_sip_object_ref(parsed);
    if (c.contactExpires >= 0) {
      auto* contact = belle_sip_message_get_header_by_type(parsed, belle_sip_header_contact_t);
      ASSERT_NE(contact, nullptr);
      EXPECT_EQ(belle_sip_header_contact_get_expires(contact), c.contactExpires);
    }
    if (c.expires >= 0) {
      auto* expires = belle_sip_message_get_header_by_type(parsed, belle_sip_header_expires_t);
      ASSERT_NE(expires, nullptr);
      EXPECT_EQ(belle_sip_header_expires_get_expires(expires), c.expires);
    }
    if (c.subscriptionExpires >= 0) {
      auto* state = belle_sip_message_get_header_by_type(parsed, belle_sip_header_subscription_state_t);
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(belle_sip_header_subscription_state_get_expires(state), c.subscriptionExpires);
    }
    if (c.retryAfter >= 0) {
      auto* retry = belle_sip_message_get_header_by_type(parsed, belle_sip_header_retry_after_t);
      ASSERT_NE(retry, nullptr);
      EXPECT_EQ(belle_sip_header_retry_after_get_retry_after(retry), c.retryAfter);
    }
    if (c.sessionExpires >= 0) {
      auto* session = belle_sip_message_get_header_by_type(parsed, belle_sip_header_session_expires_t);
      ASSERT_NE(session, nullptr) << "belle-sip drops the compact form";
      EXPECT_EQ(belle_sip_header_session_expires_get_delta(session), c.sessionExpires);
    }
    belle_sip_object_unref(parsed);
  }
}

// A SUBSCRIBE may leave its Expires out (its package's default applies);
// liblinphone copies the SUBSCRIBE's Expires into its 200 unchecked. The
// stack reads the default written; a SUBSCRIBE with one keeps its own, and
// other requests get none.
TEST(StackNumbersTest, ASubscribeWithoutExpiresIsHandedOnWithTheDefault) {
  const std::string subscribe = "SUBSCRIBE sip:a@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
                                "From: <sip:b@example.org>;tag=1\r\nTo: <sip:a@example.org>\r\nCall-ID: x\r\n"
                                "CSeq: 1 SUBSCRIBE\r\nEvent: presence\r\n";
  pjw::HeadVerdict verdict = pjw::checkHead(subscribe);
  EXPECT_EQ(verdict.why, "");
  ASSERT_TRUE(verdict.written);
  EXPECT_EQ(*verdict.written, subscribe + "Expires: 3600\r\n");
  const std::string message = *verdict.written + "Content-Length: 0\r\n\r\n";
  belle_sip_message_t* parsed = belle_sip_message_parse(message.c_str());
  ASSERT_NE(parsed, nullptr);
  belle_sip_object_ref(parsed);
  auto* expires = belle_sip_message_get_header_by_type(parsed, belle_sip_header_expires_t);
  ASSERT_NE(expires, nullptr);
  EXPECT_EQ(belle_sip_header_expires_get_expires(expires), 3600);
  belle_sip_object_unref(parsed);

  verdict = pjw::checkHead(headWith(subscribe, "EXPIRES: 60"));
  EXPECT_EQ(verdict.why, "");
  ASSERT_TRUE(verdict.written);
  EXPECT_EQ(*verdict.written, headWith(subscribe, "Expires: 60"));
  verdict = pjw::checkHead(kRequest);
  EXPECT_EQ(verdict.why, "");
  EXPECT_FALSE(verdict.written);
}

// belle-sip reads a Via's port into an int and puts 5060 for one it cannot
// use: a request's answer went to port 5060 of its source. Such a top Via
// asks for rport, so the answer goes to the real source; a usable port,
// none, a later Via or an answer's Via keeps its port. Every Via is
// written as the engine writes one (no blanks around ':'). A later Via is
// only copied into the answer, as belle-sip read it: one whose port it
// cannot read (99999 it copied as no port) is left out, with those below it.
TEST(StackNumbersTest, ARequestsTopViaWithAPortItCannotUseAsksForItsSource) {
  const struct {
    const char* name;
    std::string via;
    std::string written;  // the top Via line the stack reads
    std::string answered = "";  // the top Via line of an answer, when written anew
  } cases[] = {
      {"port_of_11_digits", "Via: SIP/2.0/UDP 10.0.0.1:99999999999;branch=z9hG4bK1",
       "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport"},
      {"port_wrapping_to_5070", "Via: SIP/2.0/UDP 10.0.0.1:4294972366;branch=z9hG4bK1",
       "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport"},
      {"port_0", "Via: SIP/2.0/UDP 10.0.0.1:0;branch=z9hG4bK1", "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport"},
      {"port_65536_rport_asked", "v: SIP/2.0/UDP [::1]:65536;rport;branch=z9hG4bK1",
       "Via: SIP/2.0/UDP [::1];rport;branch=z9hG4bK1", "Via: SIP/2.0/UDP [::1]:65536;rport;branch=z9hG4bK1"},
      {"port_with_blanks_and_a_second_hop", "Via: SIP/2.0/UDP 10.0.0.1 : 70000 ;branch=z9hG4bK1, SIP/2.0/UDP h:5;branch=z9hG4bK2",
       "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport, SIP/2.0/UDP h:5;branch=z9hG4bK2",
       "Via: SIP/2.0/UDP 10.0.0.1:70000;branch=z9hG4bK1, SIP/2.0/UDP h:5;branch=z9hG4bK2"},
      {"port_not_a_number", "Via: SIP/2.0/UDP 10.0.0.1:50x;branch=z9hG4bK1",
       "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;rport"},
      {"port_usable", "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK1", "Via: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK1"},
      {"port_usable_with_zeros", "Via: SIP/2.0/UDP 10.0.0.1:0005070;branch=z9hG4bK1",
       "Via: SIP/2.0/UDP 10.0.0.1:0005070;branch=z9hG4bK1"},
      {"no_port", "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1", "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1"},
  };
  const std::string rest = "From: <sip:b@example.org>;tag=1\r\nTo: <sip:a@example.org>\r\nCall-ID: x\r\n"
                           "CSeq: 1 MESSAGE\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "MESSAGE sip:a@10.0.0.2 SIP/2.0\r\n" + c.via +
                                "\r\nVia: SIP/2.0/UDP h.example:5061;branch=z9hG4bK3\r\n"
                                "Via: SIP/2.0/UDP h.example:99999;branch=z9hG4bK4\r\n"
                                "Via: SIP/2.0/UDP h.example:5062;branch=z9hG4bK5\r\n" + rest;
    const pjw::HeadVerdict verdict = pjw::checkHead(request);
    EXPECT_EQ(verdict.why, "");
    const std::string& read = verdict.written ? *verdict.written : request;
    EXPECT_EQ(read.substr(read.find("\r\n") + 2, read.find("\r\n", read.find("\r\n") + 2) - read.find("\r\n") - 2), c.written);
    EXPECT_NE(read.find("\r\nVia: SIP/2.0/UDP h.example:5061;branch=z9hG4bK3\r\n"), std::string::npos) << "a later Via changed";
    EXPECT_EQ(read.find("z9hG4bK4"), std::string::npos) << "a later Via with a port the stack cannot read handed on";
    EXPECT_EQ(read.find("z9hG4bK5"), std::string::npos) << "a Via below one left out handed on";
    EXPECT_NE(verdict.leftOut, "");
    const std::string answer = "SIP/2.0 200 OK\r\n" + c.via + "\r\n" + rest;
    const pjw::HeadVerdict answered = pjw::checkHead(answer);
    if (c.answered.empty()) {
      EXPECT_FALSE(answered.written) << "an answer's Via changed";
    } else {
      ASSERT_TRUE(answered.written);
      EXPECT_EQ(answered.written->substr(answered.written->find("\r\n") + 2, c.answered.size() + 2), c.answered + "\r\n");
    }
  }
  // The stack reads the written Via as asking for rport, without a port.
  const pjw::HeadVerdict verdict = pjw::checkHead(kRequest.substr(0, kRequest.find("\r\n") + 2) +
                                                  "Via: SIP/2.0/UDP 10.0.0.1:99999999999;branch=z9hG4bK1\r\n" + rest);
  ASSERT_TRUE(verdict.written);
  belle_sip_message_t* parsed = belle_sip_message_parse((*verdict.written + "Content-Length: 0\r\n\r\n").c_str());
  ASSERT_NE(parsed, nullptr);
  belle_sip_object_ref(parsed);
  auto* via = belle_sip_message_get_header_by_type(parsed, belle_sip_header_via_t);
  ASSERT_NE(via, nullptr);
  EXPECT_NE(belle_sip_parameters_has_parameter(BELLE_SIP_PARAMETERS(via), "rport"), 0);
  EXPECT_EQ(belle_sip_header_via_get_port(via), 0);
  belle_sip_object_unref(parsed);
}

// Both ways in hand the stack the written head: a datagram, and a stream
// whatever its reads; a refused time makes a stand-in on both.
// Every Via is handed on in the one form the engine writes, which belle-sip
// reads as we do. The top one says where the answer goes: one the stack
// cannot read (a '/' or '[' in a branch, two branches, of which it kept
// the last, a quoted value) is refused, and the request answered 400 at its
// source (a request left without a Via was never answered). The ones below
// it are only copied into the answer: a proxy relays whatever a caller's
// Via holds (the check-sync NOTIFY through kamailio whose sender's branch
// held a '/' was refused, and the settings never fetched), so from the
// first one the stack cannot read they are left out, and the request is
// taken.
TEST(StackNumbersTest, TheTopViaIsReadStrictlyTheOnesBelowAsFarAsTheStackReadsThem) {
  const std::string top = "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1";
  const std::string rest = "From: <sip:b@example.org>;tag=1\r\nTo: <sip:a@example.org>\r\nCall-ID: x\r\n"
                           "CSeq: 1 MESSAGE\r\n";
  const struct {
    const char* name;
    std::string vias;     // the Via lines, each ended by CRLF
    std::string handedOn;  // the Via lines handed on; "" when refused
    bool answer = false;
  } cases[] = {
      {"top_slash_in_branch", "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-a/b\r\n", ""},
      {"top_bracket_in_branch", "v: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-[x]\r\n", ""},
      {"top_two_branches", "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;branch=z9hG4bK2\r\n", ""},
      {"top_quoted_branch", "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=\"z9hG4bK1\"\r\n", ""},
      {"top_bad_with_a_good_one_below", "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK-{x}, SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK2\r\n", ""},
      {"lower_slash_in_branch_of_a_relayed_sender",
       top + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-check-sync-refused/entity\r\n", top + "\r\n"},
      {"lower_in_the_same_line", top + ", SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-{x}\r\n", top + "\r\n"},
      {"lower_and_every_one_below_it",
       top + "\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK2\r\nVia: SIP/2.0/UDP 10.0.0.3;branch=z9hG4bK-[3]\r\n"
             "Via: SIP/2.0/UDP 10.0.0.4;branch=z9hG4bK4\r\n",
       top + "\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK2\r\n"},
      {"lower_port_the_stack_reads_as_none", top + "\r\nVia: SIP/2.0/UDP h.example:99999;branch=z9hG4bK2\r\n", top + "\r\n"},
      {"lower_two_branches", top + "\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK2;branch=z9hG4bK3\r\n", top + "\r\n"},
      {"lower_written_anew",
       top + "\r\nv: SIP / 2.0 / udp 10.0.0.3 : 5070 ; branch = z9hG4bK3 ; received=10.0.0.9;rport=5070\r\n",
       top + "\r\nVia: SIP/2.0/UDP 10.0.0.3:5070;branch=z9hG4bK3;received=10.0.0.9;rport=5070\r\n"},
      {"answer_lower_left_out", top + "\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK-a/b\r\n", top + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = c.answer ? "SIP/2.0 200 OK\r\n" : "MESSAGE sip:a@10.0.0.2 SIP/2.0\r\n";
    const pjw::HeadVerdict verdict = pjw::checkHead(start + c.vias + rest);
    if (c.handedOn.empty()) {
      EXPECT_EQ(verdict.why, "a top Via the stack cannot read");
      EXPECT_TRUE(verdict.framed);
      continue;
    }
    EXPECT_EQ(verdict.why, "");
    ASSERT_TRUE(verdict.written);
    EXPECT_EQ(*verdict.written, start + c.handedOn + rest);
    EXPECT_EQ(verdict.leftOut.empty(), c.name == std::string("lower_written_anew"));
    // belle-sip keeps every via-parm handed on, and reads each as written.
    EXPECT_TRUE(pjw::stackKeepsAnswerLines(*verdict.written));
    belle_sip_message_t* parsed = belle_sip_message_parse((*verdict.written + "Content-Length: 0\r\n\r\n").c_str());
    ASSERT_NE(parsed, nullptr);
    belle_sip_object_ref(parsed);
    std::string read;
    for (const belle_sip_list_t* h = belle_sip_message_get_headers(parsed, "Via"); h != nullptr; h = h->next) {
      auto* via = static_cast<belle_sip_header_via_t*>(h->data);
      read += std::string(read.empty() ? "" : "|") + belle_sip_header_via_get_transport(via) + " " +
              belle_sip_header_via_get_host(via) + ":" + std::to_string(belle_sip_header_via_get_port(via)) + ";" +
              belle_sip_header_via_get_branch(via);
    }
    belle_sip_object_unref(parsed);
    std::string expected;
    for (std::size_t at = c.handedOn.find("branch="); at != std::string::npos; at = c.handedOn.find("branch=", at + 1)) {
      const std::size_t sentBy = c.handedOn.rfind("/UDP ", at) + 5;
      const std::string hostPort = c.handedOn.substr(sentBy, c.handedOn.find(';', sentBy) - sentBy);
      const std::size_t colon = hostPort.find(':');
      expected += std::string(expected.empty() ? "" : "|") + "UDP " + hostPort.substr(0, colon) + ":" +
                  (colon == std::string::npos ? "0" : hostPort.substr(colon + 1)) + ";" +
                  c.handedOn.substr(at + 7, c.handedOn.find_first_of(";,\r", at) - at - 7);
    }
    EXPECT_EQ(read, expected);
  }
}

TEST(StackNumbersTest, DatagramsAndStreamsHandTheWrittenHeadOn) {
  const std::string longExpires =
      headWith(kAnswer, "Contact: <sip:a@10.0.0.2>;expires=1073741824") + "Content-Length: 0\r\n\r\n";
  const std::string signed_ = headWith(kAnswer, "Contact: <sip:a@10.0.0.2>;expires=+2147483648") +
                              "Content-Length: 0\r\n\r\n";
  // In a datagram, an answer to a request sent over UDP.
  auto overUdp = [](std::string answer) { return answer.replace(answer.find("/TCP "), 5, "/UDP "); };
  const pjw::DatagramVerdict datagram = pjw::admitDatagram(overUdp(longExpires));
  ASSERT_TRUE(datagram.bytes);
  EXPECT_EQ(lineOf(*datagram.bytes, "Contact"), "Contact: <sip:a@10.0.0.2>;expires=2147483");
  const pjw::DatagramVerdict refused = pjw::admitDatagram(overUdp(signed_));
  EXPECT_FALSE(refused.bytes);
  EXPECT_TRUE(refused.framed);
  EXPECT_EQ(refused.why, "not a number of seconds in Contact expires");
  for (const std::size_t read : {1u, 7u, 1000u}) {
    SCOPED_TRACE(read);
    pjw::StreamGate gate;
    std::string out;
    std::vector<std::string> drops;
    const auto dropped = [&drops](const std::string& why) { drops.push_back(why); };
    const std::string stream = longExpires + signed_ + longExpires;
    for (std::size_t at = 0; at < stream.size(); at += read) gate.take(std::string_view(stream).substr(at, read), out, dropped);
    EXPECT_FALSE(gate.ended());
    // The first and last as written anew, the second's stand-in (a 502).
    std::size_t contacts = 0;
    for (std::size_t at = out.find("Contact: "); at != std::string::npos; at = out.find("Contact: ", at + 1)) {
      EXPECT_EQ(out.substr(at, out.find("\r\n", at) - at), "Contact: <sip:a@10.0.0.2>;expires=2147483");
      ++contacts;
    }
    EXPECT_EQ(contacts, 2u);
    EXPECT_NE(out.find("SIP/2.0 502 "), std::string::npos) << out;
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].find("not a number of seconds in Contact expires"), std::string::npos) << drops[0];
  }
}

// A head that announced a body and then dripped it held every later message
// on the connection without end. A message whose last byte has not come
// within kMessageTime of its first ends the stream; one that came whole in
// time, keep-alives and the quiet between messages do not.
TEST(StreamGateTest, AMessageNotWholeInItsTimeEndsTheStream) {
  std::vector<std::string> drops;
  const auto dropped = [&drops](const std::string& why) { drops.push_back(why); };
  const std::string head = kRequest + "Content-Type: text/plain\r\nContent-Length: 524288\r\n\r\n";
  const std::string whole = kRequest + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nab";
  const auto limit = pjw::StreamGate::kMessageTime;

  pjw::StreamGate dripped;
  std::string out;
  auto start = std::chrono::steady_clock::now();
  dripped.take(head + "abc", out, dropped);
  dripped.take("d", out, dropped);
  EXPECT_FALSE(dripped.overdue(start + limit - 1s));
  dripped.endIfOverdue(start + limit - 1s, dropped);
  EXPECT_FALSE(dripped.ended());
  const auto late = std::chrono::steady_clock::now() + limit + 1ms;
  EXPECT_TRUE(dripped.overdue(late));
  dripped.endIfOverdue(late, dropped);
  EXPECT_TRUE(dripped.ended());
  EXPECT_EQ(out, "");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], "a message not whole within 10 s: the connection is closed");

  // A head cut before its end counts alike; a refused message's body too.
  for (const std::string& partial : {kRequest.substr(0, 20), kRequest + "Expires: +5\r\nContent-Length: 9\r\n\r\nab"}) {
    pjw::StreamGate gate;
    std::string ignored;
    gate.take(partial, ignored, [](const std::string&) {});
    EXPECT_TRUE(gate.overdue(std::chrono::steady_clock::now() + limit + 1ms)) << partial;
  }

  pjw::StreamGate quiet;
  out.clear();
  quiet.take("\r\n\r\n" + whole + "\r\n", out, dropped);
  EXPECT_EQ(out, "\r\n\r\n" + whole + "\r\n");
  EXPECT_FALSE(quiet.overdue(std::chrono::steady_clock::now() + 1h)) << "nothing under way";
  // The next message's time starts with its own first byte.
  start = std::chrono::steady_clock::now();
  quiet.take(head.substr(0, 10), out, dropped);
  EXPECT_FALSE(quiet.overdue(start + limit - 1s));
  EXPECT_TRUE(quiet.overdue(std::chrono::steady_clock::now() + limit + 1ms));
}

// The resident memory of this process in KiB.
long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A request without any header line: belle-sip's parser, which the gate
// asked whether it reads a new request line as framed, failed on it and
// leaked the request it had made, half a kilobyte each (10 MB for 20,000;
// found by fuzz_stream_gate). No request lacks header lines: it is left
// out before any parse, and what follows is read.
TEST(StreamGateTest, ARequestWithoutHeaderLinesIsLeftOutBeforeTheStackParsesIt) {
  pjw::StreamGate gate;
  std::string out;
  std::size_t drops = 0;
  std::string firstDrop;
  const auto dropped = [&](const std::string& why) {
    if (drops++ == 0) firstDrop = why;
  };
  constexpr int kRequests = 20000;
  const long before = residentKb();
  for (int i = 0; i < kRequests; ++i) {
    gate.take("NOTIFY sip:a" + std::to_string(i) + "@10.0.0.2 SIP/2.0\r\n\r\n", out, dropped);
  }
  const long grown = residentKb() - before;
  EXPECT_EQ(out, "");
  EXPECT_EQ(drops, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(firstDrop, "a request without header lines");
  EXPECT_LT(grown, 2048) << "KiB more after " << kRequests << " heads";
  const std::string plain = kRequest + "Content-Length: 0\r\n\r\n";
  gate.take(plain, out, dropped);
  EXPECT_EQ(out, plain);
}

}  // namespace
