// The reader of received bodies alone (src/wrapper/received_body.h): which
// kinds each message takes, what the stack gets of each, and that
// belle-sip reads what the engine wrote as the engine read it.
#include <belle-sip/belle-sip.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "inbound/received_body.h"
#include "raw_sip.h"
#include "utf16_text.h"

namespace {

using namespace std::chrono_literals;

// Goes into the text of the requests and nothing more: no test below opens a connection to these
// addresses.
const SipTarget kTarget{"TCP", "127.0.0.1:5060", "127.0.0.1:40000"};

// The head of a request (start line and header lines, each ended by CRLF).
std::string requestHead(const std::string& method, const std::vector<std::string>& lines) {
  // The last argument names the header lines sipRequest is to leave out. Without a Content-Length
  // in the head, the body handed to readBody next to it is the one statement of its size, and no
  // row can contradict itself.
  std::string request = sipRequest(kTarget, method, "b", lines, "", {"Content-Length"});
  // The search finds the CRLF of the last header line together with that of the blank line. Adding
  // 2 keeps the first and drops the second, so the head ends with a complete line and without the
  // blank one. The main test cuts its written messages in the same way.
  return request.substr(0, request.find("\r\n\r\n") + 2);
}

// An answer's start line does not name a method; the one place that does is CSeq, which is why the
// method is a parameter here. It decides what the body may be: in a 200 with CSeq INVITE an SDP
// body is kept, while in a 200 with CSeq MESSAGE a text is left out.
std::string answerHead(const std::string& status, const std::string& method, const std::vector<std::string>& lines) {
  std::string head = "SIP/2.0 " + status + "\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKa\r\n"
                     "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>;tag=2\r\nCall-ID: a\r\nCSeq: 1 " + method + "\r\n";
  for (const std::string& line : lines) head += line + "\r\n";
  return head;
}

// Joins whole parts, each with its own head, blank line and content. parts({"A"}) gives
// "--XbX\r\nA\r\n--XbX--\r\n". The CRLF before a delimiter belongs to the delimiter and not to the
// part, so a part's content ends exactly where its string ends. The boundary has to match the one
// in the Content-Type of the row.
std::string parts(const std::vector<std::string>& each, const std::string& boundary = "XbX") {
  std::string body;
  for (const std::string& part : each) body += "--" + boundary + "\r\n" + part + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

// Already in the form the engine writes: the XML declaration, a CRLF, then the element with its
// state. The typing row can therefore expect the body back as it came, and typing_in_cpim can use
// the same constant as its expected result. A change to the spacing here would turn the first of
// these into a rewritten body.
const std::string kComposing = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<isComposing "
                               "xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>active</state></isComposing>";
// A small presence document with an upper-case UTF-8 declaration. It is used inside multipart
// bodies that must pass unchanged, so it must not contain anything the reader would write anew,
// such as a standalone attribute.
const std::string kPresence = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><presence "
                              "xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob@h\"/>";
// The list document that goes first in a resource list; it belongs with kPresence, which stands
// for one entry of the list.
const std::string kRlmi = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
                          "uri=\"sip:list@h\" version=\"1\" fullState=\"true\"/>";
// Every line ends with CRLF and there is no empty line at the end, so this offer passes as it is.
// The row offer_with_line_feeds shows the opposite: bare line feeds become CRLF and the empty last
// line goes.
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// A row has one of three outcomes. With status 0 and no `written`, the body is taken as it came.
// With status 0 and `written`, the engine makes a new body and Content-Type from it, and the test
// also reads that result again. With any other status the body is refused, and `written` is not
// looked at.
struct BodyCase {
  const char* name;
  std::string head;
  std::string body;
  // What the stack gets: nothing for the body as it came; else the
  // Content-Type ("" for none) and the body.
  std::optional<std::pair<std::string, std::string>> written;
  // The defaults let rows for accepted bodies end after `written`, and rows for refusals leave out
  // the reason. An empty reason is the start of every text, so such a row still demands some
  // reason but does not say which.
  int status = 0;           // the refusal's status; 0 when taken
  std::string why = "";     // the start of the refusal's reason
};

// Rows are grouped by what carries the body: texts, typing notices, part heads, NOTIFY bodies by
// event, offers, and messages whose body is dropped or not wanted. The status tells two refusals
// apart: 415 for a kind or charset that is not taken, such as HTML or ISO-8859-1, and 400 for one
// that is taken but broken, such as garbage sent as a typing notice.
std::vector<BodyCase> cases() {
  const std::string message = "MESSAGE";
  // Puts the Content-Type behind the extra lines, so a NOTIFY row has its Event line first. The
  // type is passed as raw text with its parameters, as the rows test its spelling too: "Text/Plain
  // ; charset=UTF-8" is taken, but written anew without the blanks and in lower case.
  auto typed = [](const std::string& method, const std::string& type, const std::vector<std::string>& more = {}) {
    std::vector<std::string> lines = more;
    lines.push_back("Content-Type: " + type);
    return requestHead(method, lines);
  };
  // The message headers of a CPIM body, closed by their blank line. What a row appends must begin
  // with the headers of the content, then a blank line and the content itself.
  // cpim_without_content_headers appends "hello" directly and is refused with 400, while
  // text_in_cpim comes out as a plain text with the wrapping gone.
  const std::string cpim = "From: <sip:100@h>\r\nTo: <sip:a@h>\r\nDateTime: 2024-01-01T00:00:00Z\r\n\r\n";
  // The event package decides which NOTIFY bodies are taken. The same dialog-info document is
  // accepted with Event: dialog and refused with 415 next to this line, even as one part of a
  // resource list. Two rows write the header as "o: dialog", so the short name has to count as
  // well.
  const std::string presence = "Event: presence";
  // The boundary RLS must be the one given to parts() in the rows that use this type. It differs
  // from SUB, the boundary of the inner list, so that a delimiter of one level cannot be taken for
  // one of the other.
  const std::string related =
      "multipart/related;type=\"application/rlmi+xml\";start=\"<list@h>\";boundary=RLS";
  // This head passes unchanged, so it holds just lines the engine keeps, in the way it writes
  // them: a binary transfer encoding, the Content-ID and the Content-Type. A Content-Disposition
  // added here would be removed, as in part_head_of_other_lines, and the resource list rows would
  // no longer come back as they were. A base64 encoding would have the body refused.
  const std::string rlmiPart = "Content-Transfer-Encoding: binary\r\nContent-ID: <list@h>\r\n"
                               "Content-Type: application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n" + kRlmi;
  const std::string presencePart = "Content-ID: <bob@h>\r\nContent-Type: application/pidf+xml\r\n\r\n" + kPresence;
  // The declaration's start is 19 characters long, and 300 blanks follow, so the encoding named by
  // the rows comes after 319 bytes. A reader that looked at the first 256 bytes alone would miss
  // it and take the document for UTF-8. Both rows expect 415.
  const std::string declaredPast256 = "<?xml version=\"1.0\"" + std::string(300, ' ');
  // A list in the list: its parts end at their closing delimiter.
  std::string subList = parts({rlmiPart, presencePart}, "SUB");
  // parts() ends its text with a CRLF, and the outer parts() puts one behind each part. Cutting
  // the inner one leaves "--SUB--" directly before the "\r\n--RLS--" of the outer list. With both,
  // the inner part would end in an extra line break, and the row could no longer expect the body
  // back unchanged.
  subList.resize(subList.size() - 2);
  // For the refresh row: 4,294,968 seconds are 4,294,968,000 ms, just above the 4,294,967,295 that
  // 32 bits hold. The expected 2,147,483 seconds are 2,147,483,000 ms, which also fits a signed
  // 32-bit number. In the offer with a control character, the literal is split after \x01, because
  // the b behind it would otherwise be read as another hex digit. The pair of two empty strings
  // stands for a message that goes on with neither body nor Content-Type.
  return {
      // Texts.
      {"text", typed(message, "text/plain"), "hello", std::nullopt},
      {"text_utf8_charset", typed(message, "text/plain;charset=utf-8"), "gr\xC3\xBC\xC3\x9F", std::nullopt},
      {"text_charset_spaced", typed(message, "Text/Plain ; charset=UTF-8"), "hi",
       std::pair{"text/plain;charset=UTF-8", "hi"}},
      {"text_other_parameters", typed(message, "text/plain;format=flowed"), "hi", std::pair{"text/plain", "hi"}},
      {"text_with_a_nul", typed(message, "text/plain"), std::string("a\0b", 3), std::nullopt},
      {"text_latin1_charset", typed(message, "text/plain;charset=ISO-8859-1"), "gr\xFC\xDF", std::nullopt, 415},
      {"text_not_utf8", typed(message, "text/plain"), "gr\xFC\xDF", std::nullopt, 415},
      {"text_overlong_utf8", typed(message, "text/plain"), "\xC0\xBC", std::nullopt, 415},
      {"text_surrogate", typed(message, "text/plain"), "\xED\xA0\x80", std::nullopt, 415},
      {"no_content_type", requestHead(message, {}), "hello", std::nullopt, 415},
      {"html", typed(message, "text/html"), "<b>x</b>", std::nullopt, 415},
      {"delivery_notice", typed(message, "message/imdn+xml"), "<imdn/>", std::nullopt, 415},
      {"content_type_with_an_escape", typed(message, "text/plain;charset=\"ut\\f-8\""), "hi", std::nullopt, 415},
      // Typing notices, at the top, in CPIM, in parts.
      {"typing", typed(message, "application/im-iscomposing+xml"), kComposing, std::nullopt},
      {"typing_with_more", typed(message, "application/im-iscomposing+xml"),
       "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><stray/><state>active</state>"
       "<contenttype>text/plain</contenttype><refresh>60</refresh></isComposing>",
       std::pair{"application/im-iscomposing+xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                 "<state>active</state><refresh>60</refresh></isComposing>"}},
      // liblinphone counts the refresh in milliseconds in 32 bits.
      {"typing_refresh_beyond_the_stack", typed(message, "application/im-iscomposing+xml"),
       "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>active</state>"
       "<refresh>004294968</refresh></isComposing>",
       std::pair{"application/im-iscomposing+xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                 "<state>active</state><refresh>2147483</refresh></isComposing>"}},
      {"typing_garbage", typed(message, "application/im-iscomposing+xml"), "garbage", std::nullopt, 400,
       "a typing notice that is not well-formed"},
      {"typing_other_root", typed(message, "application/im-iscomposing+xml"), "<foo/>", std::nullopt, 400},
      {"typing_in_cpim", typed(message, "message/cpim"),
       cpim + "Content-Type: application/im-iscomposing+xml\r\n\r\n" + kComposing,
       std::pair{"application/im-iscomposing+xml", kComposing}},
      {"text_in_cpim", typed(message, "message/cpim"), cpim + "Content-Type: text/plain\r\n\r\nhello",
       std::pair{"text/plain", "hello"}},
      {"garbage_typing_in_cpim", typed(message, "message/cpim"),
       cpim + "Content-Type: application/im-iscomposing+xml\r\n\r\ngarbage", std::nullopt, 400},
      {"notice_in_cpim", typed(message, "message/cpim"), cpim + "Content-Type: message/imdn+xml\r\n\r\n<imdn/>",
       std::nullopt, 415},
      {"cpim_in_cpim", typed(message, "message/cpim"), cpim + "Content-Type: message/cpim\r\n\r\n" + cpim,
       std::nullopt, 415},
      {"cpim_without_content_headers", typed(message, "message/cpim"), cpim + "hello", std::nullopt, 400},
      {"typing_in_a_part", typed(message, "multipart/mixed;boundary=XbX"),
       parts({"Content-Type: application/im-iscomposing+xml\r\n\r\n" + kComposing}), std::nullopt},
      {"garbage_typing_in_a_part", typed(message, "multipart/mixed;boundary=XbX"),
       parts({"Content-Type: application/im-iscomposing+xml\r\n\r\ngarbage"}), std::nullopt, 400},
      // Part heads: full names, only what the stack needs.
      {"compact_part_head", typed(message, "multipart/mixed;boundary=XbX"), "--XbX\r\nc:text/plain\r\n\r\nx\r\n--XbX--\r\n",
       std::pair{"multipart/mixed;boundary=XbX", parts({"Content-Type: text/plain\r\n\r\nx"})}},
      {"part_head_of_other_lines", typed(message, "multipart/mixed;boundary=XbX"),
       parts({"content-type: text/plain\r\nContent-Disposition: render\r\nContent-Length: 1\r\n\r\nx"}),
       std::pair{"multipart/mixed;boundary=XbX", parts({"Content-Type: text/plain\r\n\r\nx"})}},
      {"part_in_base64", typed(message, "multipart/mixed;boundary=XbX"),
       parts({"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\neA=="}), std::nullopt, 415},
      {"html_part", typed(message, "multipart/mixed;boundary=XbX"), parts({"Content-Type: text/html\r\n\r\nx"}),
       std::nullopt, 415},
      {"part_without_a_type", typed(message, "multipart/mixed;boundary=XbX"), parts({"Content-ID: <a@h>\r\n\r\nx"}),
       std::nullopt, 415},
      {"nested_parts_in_a_text", typed(message, "multipart/mixed;boundary=XbX"),
       parts({"Content-Type: multipart/mixed;boundary=Y\r\n\r\n" + parts({"Content-Type: text/plain\r\n\r\nx"}, "Y")}),
       std::nullopt, 415},
      {"unclosed_parts", typed(message, "multipart/mixed;boundary=XbX"), "--XbX\r\nContent-Type: text/plain\r\n\r\nx",
       std::nullopt, 400, "a body part that is never closed"},
      // NOTIFY bodies by their event package.
      {"resource_list", typed("NOTIFY", related, {presence}), parts({rlmiPart, presencePart}, "RLS"), std::nullopt},
      {"resource_list_in_a_resource_list", typed("NOTIFY", related, {presence}),
       parts({rlmiPart, "Content-ID: <sub@h>\r\nContent-Type: multipart/related;type=\"application/rlmi+xml\";"
                        "boundary=SUB\r\n\r\n" + subList},
             "RLS"),
       std::nullopt},
      {"resource_list_of_dialogs_in_presence", typed("NOTIFY", related, {presence}),
       parts({rlmiPart, "Content-Type: application/dialog-info+xml\r\n\r\n<dialog-info/>"}, "RLS"), std::nullopt, 415},
      {"dialogs", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "<?xml version=\"1.0\"?><dialog-info/>", std::nullopt},
      {"dialogs_standalone", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "<?xml version='1.0' encoding='utf-8' standalone='yes'?><dialog-info/>",
       std::pair{"application/dialog-info+xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><dialog-info/>"}},
      {"dialogs_with_a_utf8_byte_order_mark", typed("NOTIFY", "application/dialog-info+xml", {"o: dialog"}),
       "\xEF\xBB\xBF<dialog-info/>", std::pair{"application/dialog-info+xml", "<dialog-info/>"}},
      // The second mark would have been handed on, and taken away by the next
      // read of what the engine wrote (found by fuzzing).
      {"dialogs_with_two_byte_order_marks", typed("NOTIFY", "application/dialog-info+xml", {"o: dialog"}),
       "\xEF\xBB\xBF\xEF\xBB\xBF<dialog-info/>", std::nullopt, 400, "an XML body that starts with two byte order marks"},
      {"dialogs_utf16", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       utf16("<?xml version=\"1.0\"?><dialog-info/>"), std::nullopt, 415},
      {"dialogs_declared_utf16_past_256", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       declaredPast256 + " encoding=\"UTF-16\"?><dialog-info/>", std::nullopt, 415},
      {"dialogs_declared_utf7_past_256", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       declaredPast256 + " encoding=\"UTF-7\"?>+ADw-dialog-info/+AD4-", std::nullopt, 415},
      {"dialogs_ebcdic", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "\x4C\x6F\xA7\x94\x93\x40", std::nullopt, 415},
      {"dialogs_xml_1_1", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "<?xml version=\"1.1\"?><dialog-info/>", std::nullopt, 415},
      {"dialogs_declaration_unclosed", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "<?xml version=\"1.0\" <dialog-info/>", std::nullopt, 400},
      {"dialogs_second_declaration", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "<dialog-info/><?xml version=\"1.0\" encoding=\"UTF-16\"?>", std::nullopt, 400},
      {"dialogs_declaration_after_blanks", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "\r\n<?xml version=\"1.0\" encoding=\"UTF-16\"?><dialog-info/>", std::nullopt, 400},
      {"dialogs_document_type", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "<!DOCTYPE d [<!ENTITY e \"x\">]><dialog-info>&e;</dialog-info>", std::nullopt, 400},
      {"dialogs_comment_and_cdata", typed("NOTIFY", "application/dialog-info+xml", {"Event: dialog"}),
       "<!-- c --><dialog-info><![CDATA[x]]></dialog-info>", std::nullopt},
      {"dialogs_in_presence", typed("NOTIFY", "application/dialog-info+xml", {presence}), "<dialog-info/>", std::nullopt,
       415},
      {"message_summary", typed("NOTIFY", "application/simple-message-summary", {"Event: message-summary"}),
       "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n", std::nullopt},
      {"check_sync", typed("NOTIFY", "application/xml", {"Event: check-sync"}),
       "<notifySync><checkSync><dataAvailable>true</dataAvailable></checkSync></notifySync>", std::nullopt},
      {"check_sync_text", typed("NOTIFY", "text/plain", {"Event: check-sync"}), "reboot=false", std::nullopt},
      {"unknown_event_text", typed("NOTIFY", "text/plain", {"Event: x-resume"}), "reboot=false", std::nullopt},
      {"unknown_event_xml", typed("NOTIFY", "application/xml", {"Event: x-resume"}), "<x/>", std::nullopt, 415},
      {"sipfrag", typed("NOTIFY", "message/sipfrag", {"Event: refer"}), "SIP/2.0 200 OK",
       std::pair{"message/sipfrag", "SIP/2.0 200 OK\r\n"}},
      {"sipfrag_with_headers", typed("NOTIFY", "message/sipfrag;version=2.0", {"Event: refer"}),
       "SIP/2.0 180 Ringing\r\nContact: <sip:" + std::string(500, 'u') + "@h>\r\n",
       std::pair{"message/sipfrag", "SIP/2.0 180 Ringing\r\n"}},
      {"sipfrag_request_line", typed("NOTIFY", "message/sipfrag", {"Event: refer"}), "INVITE sip:a@b SIP/2.0\r\n",
       std::nullopt, 400},
      {"sipfrag_of_2000_bytes", typed("NOTIFY", "message/sipfrag", {"Event: refer"}),
       "SIP/2.0 200 OK\r\nSubject: " + std::string(2000, 's') + "\r\n", std::nullopt, 400},
      // Offers and answers.
      {"offer", typed("INVITE", "application/sdp"), kSdp, std::nullopt},
      {"offer_with_line_feeds", typed("INVITE", "application/sdp"), "v=0\nm=audio 4000 RTP/AVP 0\n\n",
       std::pair{"application/sdp", "v=0\r\nm=audio 4000 RTP/AVP 0\r\n"}},
      {"offer_with_a_control_character", typed("INVITE", "application/sdp"), "v=0\r\ns=a\x01" "b\r\n", std::nullopt,
       400},
      {"offer_of_another_line", typed("UPDATE", "application/sdp"), "v=0\r\nhello\r\n", std::nullopt, 400},
      {"offer_in_parts", typed("INVITE", "multipart/mixed;boundary=XbX"),
       parts({"Content-Type: application/sdp\r\n\r\n" + kSdp}), std::nullopt, 415},
      {"answer_in_an_ack", typed("ACK", "application/sdp"), kSdp, std::nullopt},
      {"answer", answerHead("200 OK", "INVITE", {"Content-Type: application/sdp"}), kSdp, std::nullopt},
      // Bodies that nothing may refuse are left out.
      {"html_in_an_ack", typed("ACK", "text/html"), "<b>x</b>", std::pair{"", ""}},
      {"utf16_typing_in_an_ack", typed("ACK", "application/im-iscomposing+xml"), utf16(kComposing), std::pair{"", ""}},
      {"html_in_a_bye", typed("BYE", "text/html"), "<b>x</b>", std::pair{"", ""}},
      {"html_in_a_busy_answer", answerHead("486 Busy Here", "INVITE", {"Content-Type: text/html"}), "<b>x</b>",
       std::pair{"", ""}},
      {"text_in_a_message_answer", answerHead("200 OK", "MESSAGE", {"c: text/plain"}), "ok", std::pair{"", ""}},
      {"broken_offer_in_an_answer", answerHead("200 OK", "INVITE", {"Content-Type: application/sdp"}), "hello",
       std::pair{"", ""}},
      // Requests that take no body.
      {"options_with_a_body", typed("OPTIONS", "application/sdp"), kSdp, std::nullopt, 415},
      // No body of a kind the stack would read as a part list: handed on
      // without its Content-Type.
      {"empty_body", typed("OPTIONS", "text/html"), "", std::pair{"", ""}},
  };
}

// Reads every row's body and compares the outcome. For bodies written anew it goes one step
// further: the message is put together with withBodyRead, taken apart again and read a second
// time, which must change nothing.
TEST(ReceivedBodyTest, TakesOnlyTheKindsThePhoneReadsInTheFormItWrites) {
  for (const BodyCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const pjw::BodyReading read = pjw::readBody(c.head, c.body, {});
    // A refusal has no body to compare, so the row ends here. Besides the status there must be a
    // reason in any case; where the row gives the start of one, rfind with position 0 checks that
    // the reason begins with it.
    if (c.status != 0) {
      EXPECT_EQ(read.status, c.status) << read.why;
      EXPECT_FALSE(read.why.empty());
      EXPECT_EQ(read.why.rfind(c.why, 0), 0u) << read.why;
      continue;
    }
    ASSERT_EQ(read.why, "");
    // No Content-Type in the reading means that head and body go on as they came. This is
    // different from a Content-Type that is present and empty, which means that the header is to
    // be left out.
    if (!c.written) {
      EXPECT_FALSE(read.contentType) << *read.contentType << "\n" << read.body;
      continue;
    }
    // Has to hold before the comparisons, which dereference it. An empty text passes here and is
    // compared with the row's "" below.
    ASSERT_TRUE(read.contentType);
    EXPECT_EQ(*read.contentType, c.written->first);
    EXPECT_EQ(read.body, c.written->second);
    // What the engine wrote reads as it is: nothing is written anew twice.
    const std::string message = pjw::withBodyRead(c.head, read);
    // The first blank line ends the head. Later ones can belong to the body, as in a multipart
    // body, where every part has a blank line of its own.
    const std::size_t blank = message.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string head = message.substr(0, blank + 2);
    // The length must be that of the new body. In typing_with_more, for example, elements were
    // removed and a declaration was added, so the size of the body that came would cut the message
    // or leave it short.
    EXPECT_EQ(sipHeader(message, "Content-Length"), std::to_string(read.body.size()));
    EXPECT_EQ(sipHeader(message, "Content-Type"), c.written->first);
    // The body starts behind the 4 bytes of the blank line's two line ends. A second reading that
    // found something to rewrite would mean that the written form is not final, and that another
    // reader could understand the message differently from the engine. The absence of a
    // Content-Type in the second result is the proof that nothing changed.
    const pjw::BodyReading again = pjw::readBody(head, message.substr(blank + 4), {});
    EXPECT_EQ(again.why, "");
    EXPECT_FALSE(again.contentType) << *again.contentType;
  }
}

// belle-sip splits a multipart body as the engine split it, and finds the
// Content-Type of every part the engine wrote (it crashed on the compact
// name in the one written by a sender).
TEST(ReceivedBodyTest, TheStackSplitsTheWrittenPartsAsTheyWereRead) {
  // The level holds for the whole process, so belle-sip stays quiet in the tests that run after
  // this one as well.
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  std::string compactParts;
  // The 64 parts carry the compact name c and no blank after the colon, so each head has to be
  // rewritten. The content is x and the part's number, x0 to x63, so that the parts can be told
  // apart by size further down.
  for (int i = 0; i < 64; ++i) compactParts += "--XbX\r\nc:text/plain\r\n\r\nx" + std::to_string(i) + "\r\n";
  compactParts += "--XbX--\r\n";
  const pjw::BodyReading read = pjw::readBody(
      requestHead("MESSAGE", {"Content-Type: multipart/mixed;boundary=XbX"}), compactParts, {});
  ASSERT_EQ(read.why, "");
  // Makes sure the engine really wrote the body anew. If it had handed the parts on as they came,
  // the rest of the test would give belle-sip the compact names.
  ASSERT_TRUE(read.contentType);
  belle_sip_multipart_body_handler_t* split =
      belle_sip_multipart_body_handler_new_from_buffer(read.body.data(), read.body.size(), "XbX");
  ASSERT_NE(split, nullptr);
  // Holds the handler for as long as its parts are looked at; the list and the parts in the loop
  // belong to it. The unref at the end gives this reference back, so the loop must stay between
  // the two.
  belle_sip_object_ref(split);
  int count = 0;
  for (const belle_sip_list_t* it = belle_sip_multipart_body_handler_get_parts(split); it != nullptr; it = it->next) {
    auto* part = static_cast<belle_sip_body_handler_t*>(it->data);
    bool typed = false;
    for (const belle_sip_list_t* h = belle_sip_body_handler_get_headers(part); h != nullptr; h = h->next) {
      // Compares the exact name, so a part whose head still says c does not count as typed. The
      // result is kept once it is true, since other headers may follow.
      typed = typed || std::string(belle_sip_header_get_name(static_cast<belle_sip_header_t*>(h->data))) == "Content-Type";
    }
    EXPECT_TRUE(typed) << "part " << count;
    // The content is one x and the digits of the number: x7 has 2 bytes, x42 has 3. A line break
    // counted into the part, or parts in another order across the step from 9 to 10, would give a
    // different size.
    EXPECT_EQ(belle_sip_body_handler_get_size(part), std::to_string(count).size() + 1);
    ++count;
  }
  // Without this, a list that is empty or ends early would pass, as the checks in the loop would
  // simply not run.
  EXPECT_EQ(count, 64);
  belle_sip_object_unref(split);
}

// Each check reads a body once: a body of what a check looks for, repeated,
// is read in about the time of any other body of its size (a look for the
// XML declaration from each "<?xml" on took 32 s at 512 KiB).
TEST(ReceivedBodyTest, ABodyOfWhatTheChecksLookForIsReadWithoutAStall) {
  // Two kinds of body with different checks behind them: a typing notice is taken apart for its
  // elements, a dialog document is looked over and handed on. "<?xml" is tried with both for that
  // reason.
  const std::string typing = requestHead("MESSAGE", {"Content-Type: application/im-iscomposing+xml"});
  const std::string dialogs = requestHead("NOTIFY", {"Event: dialog", "Content-Type: application/dialog-info+xml"});
  auto repeated = [](const std::string& piece) {
    // Repeats the piece as long as it fits whole into 512 KiB, which is 524,288 bytes. "<?xml" has
    // 5 characters, so it goes in 104,857 times and gives 524,285 bytes. The piece must not be
    // empty, or the loop would not end. The two bodies with a "<dialog-info" in front get slightly
    // longer than the limit.
    std::string out;
    while (out.size() + piece.size() <= 512 * 1024) out += piece;
    return out;
  };
  // The pieces are beginnings of things a check searches for: declarations, attributes, elements,
  // and comments or document types. A check that searched the rest of the body again from each of
  // them would need time that grows with the square of the size.
  for (const auto& [head, body] : std::vector<std::pair<std::string, std::string>>{
           {typing, repeated("<?xml")},
           {dialogs, repeated("<?xml")},
           {dialogs, "<dialog-info " + repeated("=")},
           {dialogs, "<dialog-info>" + repeated("<a/>")},
           {dialogs, repeated("<!")},
       }) {
    // Only the time counts here, so the reading's result is thrown away; whether such a body is
    // taken or refused is not this test's concern. One second is far more than a single pass over
    // half a megabyte needs, and far less than a search repeated from each piece. The failure text
    // shows the first 20 characters, not the whole body.
    const auto start = std::chrono::steady_clock::now();
    (void)pjw::readBody(head, body, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << body.substr(0, 20);
  }
}

}  // namespace
