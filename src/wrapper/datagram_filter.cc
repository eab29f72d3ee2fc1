#include "datagram_filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "received_body.h"
#include "sip_text.h"
#include "stack_numbers.h"
#include "uri_cost.h"

namespace pjw {
namespace {

// How many times the longest body taken a refused body may be.
constexpr std::size_t kSkippedBodies = 16;

DatagramVerdict dropped(std::string why) { return {std::nullopt, std::move(why), false, kBadRequest, {}}; }

// What passes, as the stack is to read it.
DatagramVerdict passed(std::string bytes) { return {std::move(bytes), {}, false, kBadRequest, {}}; }

// "SIP/2.0 <code> ..." or "<method> <uri> SIP/2.0" with a method of at most
// 16 token characters: the forms belle-sip takes for a message start where
// they stand. Anything else it looks for further on, also in the body, and
// takes what it finds there for a message of its own.
bool isStartLine(std::string_view line) {
  constexpr std::string_view kVersion = "SIP/2.0";
  if (line.substr(0, kVersion.size() + 1) == "SIP/2.0 ") {
    return line.size() > kVersion.size() + 1 && std::isdigit(static_cast<unsigned char>(line[kVersion.size() + 1]));
  }
  const std::size_t methodEnd = line.find(' ');
  if (methodEnd == 0 || methodEnd == std::string_view::npos || methodEnd > 16) return false;
  if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(methodEnd), isSipTokenChar)) return false;
  const std::size_t uriEnd = line.find(' ', methodEnd + 1);
  if (uriEnd == methodEnd + 1 || uriEnd == std::string_view::npos) return false;
  const std::string_view uri = line.substr(methodEnd + 1, uriEnd - methodEnd - 1);
  return std::none_of(uri.begin(), uri.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); }) &&
         line.substr(uriEnd + 1) == kVersion;
}

// belle-sip reads these counts with atoi into an int: one beyond its range
// came out as another number. (The times it computes with are read and
// written anew, stack_numbers.h.)
constexpr std::size_t kMaxStackNumber = 2147483647;
constexpr std::array<std::string_view, 4> kNumberHeaders = {"max-forwards", "rseq", "rack", "cseq"};

// Every run of digits in `text` fits the stack's int.
bool digitRunsFit(std::string_view text) {
  for (std::size_t at = text.find_first_of("0123456789"); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_not_of("0123456789", at), text.size());
    if (!decimalNumber(text.substr(at, end - at), kMaxStackNumber)) return false;
    at = text.find_first_of("0123456789", end);
  }
  return true;
}

}  // namespace

std::string unfoldedHead(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  const std::size_t startEnd = head.find("\r\n");
  if (startEnd == std::string_view::npos) return std::string(head);
  // The start line and the first line after it stay apart.
  std::size_t copied = startEnd + 2;
  out.append(head.substr(0, copied));
  for (std::size_t at = head.find("\r\n", copied); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) {
      out.append(head.substr(copied, at - copied));  // the line break goes; its blanks stay (one space to SIP)
      copied = at + 2;
    }
  }
  out.append(head.substr(copied));
  return out;
}

namespace {

struct AnswerHeader {
  std::string_view full;
  std::string_view compact;
};
constexpr std::array<AnswerHeader, 5> kAnswerHeaders{
    {{"via", "v"}, {"from", "f"}, {"to", "t"}, {"call-id", "i"}, {"cseq", "cseq"}}};

}  // namespace

HeadVerdict checkHead(std::string_view head, const DatagramLimits& limits) {
  HeadVerdict verdict;
  // Faults that hide where the message ends unless a sound Content-Length
  // says it: belle-sip looks for the end of the head with strstr (behind a
  // NUL it never finds it and joins what follows to it), looks for a
  // message start further on when the first line is none, and waits for the
  // chunks of a Transfer-Encoding. No head may hold a NUL anyway; a body may.
  std::string unframed;
  if (head.find('\0') != std::string_view::npos) unframed = "a NUL byte in the head";
  const std::string_view startLine = head.substr(0, head.find("\r\n"));
  const bool started = isStartLine(startLine);
  if (!started && unframed.empty()) unframed = "no SIP start line";
  // The Content-Length itself unsound: nothing frames the message.
  std::string lengthFault;
  // A limit passed is noted and the scan goes on: a fault of the framing
  // further on still makes the message one whose end is not known.
  std::string refusal;
  int status = kBadRequest;
  auto beyond = [&refusal, &status](std::string why, int answer = kBadRequest) {
    if (refusal.empty()) {
      refusal = std::move(why);
      status = answer;
    }
  };
  if (head.size() > limits.head) beyond("a head longer than " + std::to_string(limits.head));
  std::size_t lines = 0;
  bool cseqSeen = false;
  // The lines the stack is to read otherwise (stack_numbers.h): what of
  // the head is copied so far.
  std::string written;
  std::size_t copied = 0;
  auto write = [&](std::size_t lineStart, std::size_t lineEnd, std::string_view line) {
    written.append(head.substr(copied, lineStart - copied));
    written.append(line);
    copied = lineEnd;
  };
  const bool answer = started && startLine.rfind("SIP/2.0 ", 0) == 0;
  // A request's top Via says where its answers go.
  bool topViaSeen = !started || answer;
  bool expiresSeen = false;
  // The headers every answer carries (RFC 3261, 8.2.6.2), full or compact;
  // belle-sip crashed on an answer to a REGISTER without them.
  std::array<bool, 5> answerHeaders{};
  UriCost cost(limits, [&beyond](std::string why) { beyond(std::move(why)); });
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    const bool first = pos == 0;
    const std::size_t lineStart = pos;
    pos = eol == std::string_view::npos ? head.size() : eol + 2;
    if (++lines == limits.headerLines + 2) beyond("more than " + std::to_string(limits.headerLines) + " header lines");
    if (first) {
      if (started) {
        cost.startHeader("");
        cost.read(line);
      }
      continue;
    }
    // belle-sip cannot parse a line that is no header line (a name that is
    // no token stops its parse at the start), and a TCP connection that
    // carried one (with folded lines) crashed it when it was closed.
    const std::optional<HeaderLine> header = headerLine(line);
    if (!header) {
      beyond("a header line without a name and colon");
      continue;
    }
    const std::string_view name = header->name;
    const std::string_view value = header->value();
    expiresSeen = expiresSeen || equalsLower(name, "expires");
    if (answer && !trimmedBlanks(value).empty()) {
      for (std::size_t k = 0; k < kAnswerHeaders.size(); ++k) {
        if (equalsLower(name, kAnswerHeaders[k].full) || equalsLower(name, kAnswerHeaders[k].compact)) {
          answerHeaders[k] = true;
        }
      }
    }
    if (UriCost::carriesUris(name)) {
      cost.startHeader(name);
      cost.read(header->text);
    }
    // belle-sip would wait for the chunks of a chunked body.
    if (equalsLower(name, "transfer-encoding") && unframed.empty()) unframed = "a Transfer-Encoding";
    // The phone takes bodies as they are (RFC 3261, 8.2.3): belle-sip would
    // unpack a deflated one after every bound was measured on the packed
    // size, and a cut one held the engine thread for good.
    if (equalsLower(name, "content-encoding") || equalsLower(name, "e")) {
      forEachListItem(value, [&beyond](std::string_view coding) {
        if (!equalsLower(coding, "identity")) beyond("a Content-Encoding other than identity", kUnsupportedMediaType);
      });
    }
    const bool numbers = std::any_of(kNumberHeaders.begin(), kNumberHeaders.end(),
                                     [name](std::string_view numeric) { return equalsLower(name, numeric); });
    if (numbers && !digitRunsFit(value)) beyond("a number beyond " + std::to_string(kMaxStackNumber));
    if (std::optional<WrittenLine> timed = stackTimeLine(name, value)) {
      if (!timed->why.empty()) beyond(std::move(timed->why));
      else if (timed->line != line) write(lineStart, lineStart + line.size(), timed->line);
    }
    if (!topViaSeen && (equalsLower(name, "via") || equalsLower(name, "v"))) {
      topViaSeen = true;
      if (std::optional<std::string> via = topViaToSource(value)) write(lineStart, lineStart + line.size(), "Via: " + *via);
    }
    // The method of the first CSeq: whether an answer ends a REGISTER.
    if (equalsLower(name, "cseq") && !cseqSeen) {
      cseqSeen = true;
      verdict.cseqMethod = trimmedBlanks(value.substr(std::min(value.find(' '), value.size())));
    }
    // A body is read as of one type (received_body.h).
    if (equalsLower(name, "content-type") || equalsLower(name, "c")) {
      if (!verdict.contentType) verdict.contentType = value;
      else beyond("two Content-Types");
    }
    if ((equalsLower(name, "content-length") || equalsLower(name, "l")) && lengthFault.empty()) {
      const std::optional<std::size_t> length = decimalNumber(value, limits.body * kSkippedBodies);
      if (!length) {
        // Not a number, or one that no registrar would have gathered a
        // body of to relay: no framing to wait for.
        lengthFault = allDigits(value) ? "a Content-Length beyond any body taken" : "Content-Length is not a number";
      } else if (verdict.contentLength && *verdict.contentLength != *length) {
        lengthFault = "two different Content-Lengths";
      } else {
        verdict.contentLength = length;
        // A body beyond the limit is left out as it comes.
        if (*length > limits.body) beyond("a body longer than " + std::to_string(limits.body));
      }
    }
  }
  cost.endHeader();
  // No request lacks header lines, and belle-sip's parser leaked half a
  // kilobyte on each such head (it fails to return the request it made).
  if (lines == 1 && started && !answer) beyond("a request without header lines");
  for (std::size_t k = 0; answer && k < kAnswerHeaders.size(); ++k) {
    if (!answerHeaders[k]) beyond("an answer without " + std::string(kAnswerHeaders[k].full));
  }
  // A SUBSCRIBE may leave its Expires out (its package's default applies);
  // the stack gets the default written (stack_numbers.h).
  if (started && !answer && !expiresSeen && startLine.rfind("SUBSCRIBE ", 0) == 0) {
    written.append(head.substr(copied));
    if (!written.empty() && !written.ends_with("\r\n")) written.append("\r\n");
    written.append("Expires: " + std::to_string(kDefaultSubscribeSeconds) + "\r\n");
    copied = head.size();
  }
  if (copied > 0) verdict.written = written.append(head.substr(copied));
  if (!lengthFault.empty()) {
    verdict.why = std::move(lengthFault);
    verdict.framed = false;
  } else if (!unframed.empty()) {
    // A registrar frames what it relays by its one Content-Length: where it
    // says, the message ends.
    verdict.why = std::move(unframed);
    verdict.framed = verdict.contentLength.has_value();
  } else if (!refusal.empty()) {
    verdict.why = std::move(refusal);
    verdict.framed = true;
    verdict.status = status;
  }
  return verdict;
}

std::optional<std::size_t> decimalNumber(std::string_view text, std::size_t most) {
  if (!allDigits(text)) return std::nullopt;
  std::size_t value = 0;
  for (const char ch : text) {
    const std::size_t digit = static_cast<std::size_t>(ch - '0');
    if (value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

DatagramVerdict admitDatagram(std::string_view datagram, const DatagramLimits& limits) {
  const std::size_t start = datagram.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return passed(std::string(datagram));  // keep-alive
  const std::string_view message = datagram.substr(start);
  const std::size_t headEnd = message.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return dropped("no end of the head");
  const std::string unfolded = unfoldedHead(message.substr(0, headEnd + 2));  // each line ends in CRLF
  std::string_view body = message.substr(headEnd + 4);
  HeadVerdict checked = checkHead(unfolded, limits);
  // The stack reads the head with its numbers written anew (the verdict's
  // views are of the head as it came).
  const std::string& head = checked.written ? *checked.written : unfolded;
  if (!checked.why.empty()) return {std::nullopt, std::move(checked.why), checked.framed, checked.status, head};
  const std::optional<std::size_t> contentLength = checked.contentLength;
  if (contentLength && *contentLength > body.size()) return dropped("Content-Length larger than the body");
  // Over UDP, bytes past the Content-Length are not part of the message.
  if (contentLength) body = body.substr(0, *contentLength);
  // The stack reads only the bodies the phone takes, as the engine writes them.
  BodyReading read = readBody(head, body, limits);
  if (!read.why.empty()) return {std::nullopt, std::move(read.why), true, read.status, head};
  if (read.contentType) return passed(withBodyRead(head, read));
  if (!contentLength) return passed(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  return passed(head + "\r\n" + std::string(body));
}

}  // namespace pjw
