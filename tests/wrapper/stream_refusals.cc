/*
 * Builds SIP messages as raw bytes, sound ones and deliberately malformed ones, for tests to write
 * on a phone's connection. streamRefusals collects its cases in one vector, through the add lambda
 * or by hand where the start line itself must be off. Either way the head comes from requestHead,
 * and withLinesAndBody completes it with the extra lines, Content-Length and body. Order matters:
 * the cases without a length lose it in a loop that runs halfway, and a caller may pair the names
 * of one call with the bytes of another by index.
 */
#include "stream_refusals.h"

#include "raw_sip.h"

namespace {

std::string domainOf(const std::string& uri) { return uri.substr(uri.find('@') + 1); }

// The request line and headers up to the extra lines.
std::string requestHead(const std::string& start, const std::string& method, const std::string& userUri,
                        const std::string& callId, const std::string& transport) {
  const std::string branch = callId.substr(0, callId.find('@'));
  // belle-sip answers a request to where its Via says, corrected by
  // rport: over TCP the connection it came on.
  return start + "\r\nVia: SIP/2.0/" + transport + " 127.0.0.1:5060;rport;branch=z9hG4bK-" + branch +
         "\r\nFrom: <sip:caller@example.org>;tag=f-" + branch + "\r\nTo: <" + userUri + ">\r\nCall-ID: " + callId +
         "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n";
}

}  // namespace

// The method goes in twice, in the start line and for CSeq, which must agree in a valid request.
// requestHead takes the two apart so that streamRefusals can spoil the start line alone.
std::string relayedRequest(const std::string& method, const std::string& userUri, const std::string& callId,
                           const std::vector<std::string>& extra, const std::string& body,
                           const std::string& transport) {
  return withLinesAndBody(requestHead(method + " " + userUri + " SIP/2.0", method, userUri, callId, transport), extra,
                          body);
}

// `url` goes into the XML unescaped, so it must hold no '&' or '<'.
std::string hiddenCheckSync(const std::string& userUri, const std::string& tag, const std::string& url,
                            const std::string& transport) {
  return relayedRequest("NOTIFY", userUri, "hidden-notify-" + tag,
                        {"Event: check-sync", "Subscription-State: terminated", "Content-Type: application/xml"},
                        "<notifySync><checkSync><dataAvailable>true</dataAvailable><url>" + url +
                            "</url></checkSync></notifySync>",
                        transport);
}

std::string hiddenText(const std::string& userUri, const std::string& tag, const std::string& transport) {
  std::string text = relayedRequest("MESSAGE", userUri, "hidden-message-" + tag, {"Content-Type: text/plain"},
                                    "a text no registrar relayed", transport);
  // Must match the From of requestHead to the letter: if it is not found, replace throws
  // std::out_of_range. The tag parameter behind it stays. Each hidden text thus gets a sender of
  // its own, by which a test can look for it on the screen.
  const std::string from = "From: <sip:caller@example.org>";
  text.replace(text.find(from), from.size(), "From: <sip:hidden-" + tag + "@" + domainOf(userUri) + ">");
  return text;
}

// The number, order and names of the cases do not depend on `hidden`; callers that index across
// two calls rely on this.
std::vector<StreamRefusal> streamRefusals(const std::string& userUri, const std::string& hidden,
                                          const std::string& transport) {
  using Outcome = StreamRefusal::Outcome;
  std::vector<StreamRefusal> cases;
  // An empty `body` stands for `hidden` itself; cases that wrap it pass their own. Names must be
  // unique, since the Call-ID made from them is how an answer is matched to its case.
  auto add = [&](const std::string& name, const std::string& reason, Outcome outcome,
                 const std::vector<std::string>& extra, const std::string& method = "MESSAGE",
                 const std::string& body = "") {
    const std::string callId = "outer-" + name + "@stand-in";
    cases.push_back({name, reason, outcome, callId,
                     relayedRequest(method, userUri, callId, extra, body.empty() ? hidden : body, transport)});
  };
  const std::string text = "Content-Type: text/plain";
  // Ends at 300 characters, past the 256 allowed for a word, while the dots leave no run of
  // letters longer than one.
  std::string dotted;  // read ahead over for its '@': a word of the URI parser
  while (dotted.size() < 300) dotted += "u.";
  std::string manyLines, longLabels, manyShortVias;
  for (int i = 0; i < 300; ++i) manyLines += "X-Line-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  // Extras are given without their last line end. Left in, it would make an empty line and end the
  // head early.
  manyLines.resize(manyLines.size() - 2);
  // Each label is 63 letters and a digit, exactly the 64 a single part may have, so that only the
  // sum of the parts is too long.
  for (int i = 0; i < 6; ++i) {
    longLabels += "Record-Route: <sip:" + std::string(63, 'h') + std::to_string(i) + ".example;lr>\r\n";
  }
  longLabels.resize(longLabels.size() - 2);
  // Vias of a request relayed through 2,000 hops: first as short as they
  // come, then as a proxy writes them.
  for (int i = 0; i < 2000; ++i) manyShortVias += "v:SIP/2.0/TCP h\r\n";
  // 2,000 lines of 17 bytes make 33,998: over 32768, where a message is refused, yet under 65536,
  // where the connection is closed.
  manyShortVias.resize(manyShortVias.size() - 2);
  std::string manyVias;
  // Dividing by 250 keeps the address bytes in range: the last hop, 1999, is 10.0.7.249. At 52
  // bytes or more a line, the head is well past 65536.
  for (int i = 0; i < 2000; ++i) {
    manyVias += "Via: SIP/2.0/TCP 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                ":5060;branch=z9hG4bK-hop" + std::to_string(i) + "\r\n";
  }
  manyVias.resize(manyVias.size() - 2);

  // Its end cannot be known.
  add("length_not_a_number", "Content-Length is not a number", Outcome::closed,
      {text, "Content-Length: " + std::to_string(hidden.size()) + "x"});
  // "l" is the compact form of Content-Length, so the contradiction shows only to a reader that
  // knows both names.
  add("two_lengths", "two different Content-Lengths", Outcome::closed,
      {text, "Content-Length: " + std::to_string(hidden.size()), "l: 3"});
  add("length_beyond_any_body", "a Content-Length beyond any body taken", Outcome::closed,
      {text, "Content-Length: 99999999"});
  // 70,000 is past the bound that closes the connection; head_beyond_32k below, with 40,000, falls
  // between the two bounds and is refused.
  add("head_beyond_64k", "a head longer than 65536", Outcome::closed, {text, "Subject: " + std::string(70000, 's')});
  add("many_long_vias", "a head longer than 65536", Outcome::closed, {text, manyVias});
  // What only a Content-Length would frame, without one.
  add("nul_in_head_without_length", "a NUL byte in the head", Outcome::closed,
      {text, std::string("Subject: a\0b", 12)});
  add("transfer_encoding_without_length", "a Transfer-Encoding", Outcome::closed,
      {text, "Transfer-Encoding: chunked"});
  {
    // Made by hand because relayedRequest always writes SIP/2.0; here the version alone is wrong.
    const std::string callId = "outer-no_start_line_without_length@stand-in";
    cases.push_back({"no_start_line_without_length", "no SIP start line", Outcome::closed, callId,
                     withLinesAndBody(requestHead("MESSAGE " + userUri + " SIP/3.0", "MESSAGE", userUri, callId,
                                                  transport),
                                      {text}, hidden)});
  }
  // Has to run before the refused cases are added, though the suffix selects too: these messages
  // are closed precisely because no length is left to frame them.
  for (StreamRefusal& c : cases) {
    if (c.name.ends_with("_without_length")) {
      const std::size_t length = c.bytes.find("\r\nContent-Length: ");
      // Erases from the header's name through its line end. With `length` at 100 and
      // "Content-Length: 5", the name starts at 102 and the next CRLF is at 119: 19 characters, 17
      // of text and 2 of line end. The first match is the outer header, so lengths inside the body
      // stay.
      c.bytes.erase(length + 2, c.bytes.find("\r\n", length + 2) - length);
    }
  }
  // Framed by its one Content-Length, however wrong otherwise: the registrar
  // that relayed it framed it so.
  add("nul_in_head", "a NUL byte in the head", Outcome::refused, {text, std::string("Subject: a\0b", 12)});
  add("transfer_encoding", "a Transfer-Encoding", Outcome::refused, {text, "Transfer-Encoding: chunked"});
  {
    const std::string callId = "outer-no_start_line@stand-in";
    cases.push_back({"no_start_line", "no SIP start line", Outcome::refused, callId,
                     withLinesAndBody(
                         requestHead("MESSAGE " + userUri + " SIP/3.0", "MESSAGE", userUri, callId, transport), {text},
                         hidden)});
  }
  // Bodies the stack would unpack or split wrongly.
  add("content_encoding", "a Content-Encoding other than identity", Outcome::refused,
      {text, "Content-Encoding: deflate"});
  // "c" is the compact form of Content-Type.
  add("two_content_types", "two Content-Types", Outcome::refused, {text, "c: multipart/mixed;boundary=XbX"});
  add("multipart_never_closed", "a body part that is never closed", Outcome::refused,
      {"Content-Type: multipart/mixed;boundary=XbX"}, "MESSAGE",
      "--XbX\r\nContent-Type: text/plain\r\n\r\nhello" + hidden);
  // The body is delimited properly, but the header does not say by what.
  add("multipart_without_boundary", "a multipart body without a boundary", Outcome::refused,
      {"Content-Type: multipart/mixed"}, "MESSAGE", "--XbX\r\nContent-Type: text/plain\r\n\r\n" + hidden + "\r\n--XbX--");
  add("multipart_quoted_boundary", "a multipart boundary that is no token", Outcome::refused,
      {"Content-Type: multipart/mixed;boundary=\"XbX\""}, "MESSAGE",
      "--XbX\r\nContent-Type: text/plain\r\n\r\n" + hidden + "\r\n--XbX--");
  // Framed soundly, refused for a bound or a line the stack cannot take.
  add("head_beyond_32k", "a head longer than 32768", Outcome::refused, {text, "Subject: " + std::string(40000, 's')});
  // The 300 lines come to 4,878 bytes, so it is their number and not the head's size that is
  // refused.
  add("many_lines", "more than 256 header lines", Outcome::refused, {text, manyLines});
  add("many_short_vias", "a head longer than 32768", Outcome::refused, {text, manyShortVias});
  add("uri_element", "a URI element longer than 1024", Outcome::refused,
      {text, "Contact: \"" + std::string(1100, 'N') + "\" <sip:caller@example.org>"});
  add("uri_word", "a URI word longer than 256", Outcome::refused, {text, "Contact: <sip:" + dotted + "@h>"});
  {
    std::string routes = "Record-Route: ";
    // Each word has 240 characters, under the 256 for one; the four add up to 960.
    for (int i = 0; i < 4; ++i) routes += std::string(i ? ", " : "") + "<sip:" + dotted.substr(0, 240) + "@h;lr>";
    add("uri_words_in_all", "URI words too long in all", Outcome::refused, {text, routes});
  }
  // 100 is over the bound for a part but under the 256 for a word.
  add("uri_part", "a URI part longer than 64", Outcome::refused,
      {text, "Contact: <sip:" + std::string(100, 'u') + "@h>"});
  add("uri_parts_in_all", "URI parts too long in all", Outcome::refused, {text, longLabels});
  add("line_without_colon", "a header line without a name and colon", Outcome::refused,
      {text, "This line has no colon"});
  // The folded lines lack a colon too, but their leading blank makes them part of Subject. The
  // last line starts with a letter and stands alone.
  add("folded_and_no_colon", "a header line without a name and colon", Outcome::refused,
      {text, "Subject: a subject\r\n   folded over\r\n\tthree lines", "This line has no colon"});
  {
    // The stray '>' spoils the request URI, while the line still ends in a proper SIP/2.0.
    const std::string callId = "outer-unparsed_head@stand-in";
    cases.push_back({"unparsed_head", "a head the stack cannot parse", Outcome::refused, callId,
                     withLinesAndBody(
                         requestHead("MESSAGE " + userUri + "> SIP/2.0", "MESSAGE", userUri, callId, transport), {text},
                         hidden)});
  }
  // An offer of a megabyte, the hidden requests at its end.
  std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio 40000 RTP/AVP 0\r\n";
  while (offer.size() < 1000000) offer += "a=x-filler:" + std::string(100, 'f') + "\r\n";
  // The hidden requests start past the first million bytes, so a gate that skipped the body only
  // up to its bound would go on to read them as messages.
  add("body_of_a_megabyte", "a body longer than 524288", Outcome::refused,
      {"Contact: <sip:caller@127.0.0.1:5060;transport=tcp>", "Content-Type: application/sdp"}, "INVITE",
      offer + hidden);
  // An answer: nothing to answer, and no transaction of ours.
  {
    const std::string callId = "outer-answer_beyond_bounds@stand-in";
    std::string answer = requestHead("SIP/2.0 200 OK", "MESSAGE", userUri, callId, transport);
    // The overlong display name goes before the '<'; the address and tag stay.
    answer.replace(answer.find("From: <"), 7, "From: \"" + std::string(1100, 'N') + "\" <");
    cases.push_back({"answer_beyond_bounds", "a URI element longer than 1024", Outcome::leftOut, callId,
                     withLinesAndBody(answer, {}, hidden)});
  }
  return cases;
}
