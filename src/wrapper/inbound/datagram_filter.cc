#include "datagram_filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "header_names.h"
#include "received_body.h"
#include "sip_text.h"
#include "stack_numbers.h"
#include "uri_cost.h"

namespace pjw {
namespace {

// How many times the longest body taken a refused body may be.
constexpr std::size_t kSkippedBodies = 16;

DatagramVerdict dropped(std::string why) { return {std::nullopt, std::move(why), false, kBadRequest, {}, {}}; }

// What passes, as the stack is to read it.
DatagramVerdict passed(std::string bytes) { return {std::move(bytes), {}, false, kBadRequest, {}, {}}; }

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

// A Replaces header (RFC 3891): callid *( ";" replaces-param ), with
// exactly one to-tag and one from-tag, each a token, and perhaps
// "early-only"; written anew with those alone. liblinphone looks the
// dialog up by both tags without asking whether they are there: an INVITE
// whose Replaces had no to-tag ended the process (SIGSEGV, found by
// fuzzing). Nothing when it is none.
std::optional<std::string> writtenReplaces(std::string_view value) {
  const std::size_t idEnd = std::min(value.find(';'), value.size());
  const std::string_view callId = trimmedBlanks(value.substr(0, idEnd));
  const bool idFine = !callId.empty() && std::all_of(callId.begin(), callId.end(), [](char ch) {
    return ch > ' ' && ch < 0x7F && ch != ';' && ch != ',';
  });
  if (!idFine) return std::nullopt;
  std::optional<std::string_view> toTag, fromTag;
  bool earlyOnly = false;
  for (std::size_t at = idEnd; at < value.size();) {
    const std::size_t end = std::min(value.find(';', at + 1), value.size());
    const std::string_view parameter = value.substr(at + 1, end - at - 1);
    at = end;
    const std::size_t equals = parameter.find('=');
    const std::string_view name = trimmedBlanks(parameter.substr(0, equals));
    const std::string_view text =
        equals == std::string_view::npos ? std::string_view() : trimmedBlanks(parameter.substr(equals + 1));
    const bool token = !text.empty() && std::all_of(text.begin(), text.end(), isSipTokenChar);
    if (equalsLower(name, "to-tag") || equalsLower(name, "from-tag")) {
      std::optional<std::string_view>& tag = equalsLower(name, "to-tag") ? toTag : fromTag;
      if (tag || !token) return std::nullopt;
      tag = text;
    } else if (equalsLower(name, "early-only") && equals == std::string_view::npos) {
      earlyOnly = true;
    } else if (name.empty() || !std::all_of(name.begin(), name.end(), isSipTokenChar) ||
               (equals != std::string_view::npos && !token)) {
      return std::nullopt;
    }
  }
  if (!toTag || !fromTag) return std::nullopt;
  return std::string(callId) + ";to-tag=" + std::string(*toTag) + ";from-tag=" + std::string(*fromTag) +
         (earlyOnly ? ";early-only" : "");
}

// The head of a request that came as a datagram with its top Via naming
// UDP. belle-sip answers by the Via's transport: an OPTIONS over UDP whose
// Via said TCP had its answer sent on a new TCP connection to the sender's
// address and that port, kept open (3,000 such datagrams from one host
// used up the engine's files, and it ended with SIGABRT).
std::string withTopViaOverUdp(std::string head) {
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
    const std::size_t start = pos + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::optional<HeaderLine> header = headerLine(std::string_view(head).substr(start, end - start));
    pos = end;
    if (!header || !isStackHeader(header->name, "via")) continue;
    // sent-protocol: "SIP" / "2.0" / transport, blanks allowed around the slashes.
    const std::string_view value = header->value();
    std::size_t at = 0;
    int slashes = 0;
    for (; at < value.size() && slashes < 2; ++at) slashes += value[at] == '/';
    if (slashes < 2) return head;  // no Via the stack parses
    at = skipBlanks(value, at);
    std::size_t transportEnd = at;
    while (transportEnd < value.size() && isSipTokenChar(value[transportEnd])) ++transportEnd;
    if (equalsLower(value.substr(at, transportEnd - at), "udp")) return head;
    const std::string line = "Via: " + std::string(value.substr(0, at)) + "UDP" + std::string(value.substr(transportEnd));
    return head.replace(start, end - start, line);
  }
  return head;
}

// A word of a Call-ID (RFC 3261, 25.1), not empty.
bool isCallIdWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
    return isSipTokenChar(ch) || std::string_view("()<>:\\\"/[]?{}").find(ch) != std::string_view::npos;
  });
}

// callid = word [ "@" word ]
bool isCallId(std::string_view value) {
  const std::size_t at = value.find('@');
  if (at == std::string_view::npos) return isCallIdWord(value);
  return isCallIdWord(value.substr(0, at)) && isCallIdWord(value.substr(at + 1));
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
    if (at + 2 < head.size() && isBlank(head[at + 2])) {
      out.append(head.substr(copied, at - copied));  // the line break goes; its blanks stay (one space to SIP)
      copied = at + 2;
    }
  }
  out.append(head.substr(copied));
  return out;
}

namespace {

constexpr std::array<std::string_view, 5> kAnswerHeaders{"via", "from", "to", "call-id", "cseq"};

// What a WWW-Authenticate or Proxy-Authenticate value is to the stack.
enum class Challenge {
  unsound,       // no Digest challenge with one realm as SIP writes it
  answerable,    // Digest of an algorithm belle-sip computes (MD5, SHA-256)
  unanswerable,  // another algorithm: belle-sip sends no credentials for it
};

// A challenge as RFC 3261 (22.4, 25.1) writes it: "Digest", blanks, and
// auth-params "name=token" or "name=quoted-string" apart by commas, with
// one realm, quoted. belle-sip crashed on less: a scheme without realm
// (liblinphone made a text of the null) and a realm it could not parse
// ("realm=x\"", a strcmp of its null). Its algorithm as belle-sip reads
// it: the last one written as a token (a quoted one it takes as another
// parameter), MD5 when none. Linear in the value.
Challenge readChallenge(std::string_view value) {
  value = trimmedBlanks(value);
  if (value.size() < 7 || !equalsLower(value.substr(0, 6), "digest") || !isBlank(value[6])) {
    return Challenge::unsound;
  }
  std::size_t at = 6;
  int realms = 0;
  std::string_view algorithm;
  while (true) {
    at = skipBlanks(value, at);
    const std::size_t nameStart = at;
    while (at < value.size() && isSipTokenChar(value[at])) ++at;
    if (at == nameStart) return Challenge::unsound;
    const std::string_view name = value.substr(nameStart, at - nameStart);
    at = skipBlanks(value, at);
    if (at == value.size() || value[at] != '=') return Challenge::unsound;
    at = skipBlanks(value, at + 1);
    const std::size_t valueStart = at;
    bool quoted = false;
    if (at < value.size() && value[at] == '"') {
      quoted = true;
      for (++at;; ++at) {
        if (at == value.size()) return Challenge::unsound;
        const unsigned char ch = static_cast<unsigned char>(value[at]);
        if (ch == '"') break;
        if (ch == '\\') {
          if (++at == value.size() || value[at] == '\r' || value[at] == '\n') return Challenge::unsound;
        } else if (ch < 0x20 && ch != '\t') {
          return Challenge::unsound;
        }
      }
      ++at;
    } else {
      while (at < value.size() && isSipTokenChar(value[at])) ++at;
      if (at == valueStart) return Challenge::unsound;
      if (equalsLower(name, "algorithm")) algorithm = value.substr(valueStart, at - valueStart);
    }
    if (equalsLower(name, "realm")) {
      if (!quoted) return Challenge::unsound;
      ++realms;
    }
    at = skipBlanks(value, at);
    if (at == value.size()) break;
    if (value[at] != ',') return Challenge::unsound;
    ++at;
  }
  if (realms != 1) return Challenge::unsound;
  return algorithm.empty() || equalsLower(algorithm, "md5") || equalsLower(algorithm, "sha-256")
             ? Challenge::answerable
             : Challenge::unanswerable;
}

// `head` (lines ended by CRLF) without its lines of the header `lowerName`
// (as the stack names headers: compact names too).
std::string withoutHeader(std::string_view head, std::string_view lowerName) {
  std::string kept;
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t eol = std::min(head.find("\r\n", pos), head.size());
    const std::size_t next = std::min(eol + 2, head.size());
    const std::optional<HeaderLine> header = pos == 0 ? std::nullopt : headerLine(head.substr(pos, eol - pos));
    if (!header || !isStackHeader(header->name, lowerName)) kept.append(head.substr(pos, next - pos));
    pos = next;
  }
  return kept;
}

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
  // The message's top Via, read; what of the Vias below it is left out.
  bool viaSeen = false;
  bool lowerViasLeftOut = false;
  bool expiresSeen = false;
  bool replacesSeen = false;
  int answerableChallenges = 0;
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
        if (isStackHeader(name, kAnswerHeaders[k])) {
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
    // "e" is its compact name (RFC 3261), which belle-sip does not know: a
    // peer that writes it means the body packed all the same.
    if (isStackHeader(name, "content-encoding") || equalsLower(name, "e")) {
      forEachListItem(value, [&beyond](std::string_view coding) {
        if (!equalsLower(coding, "identity")) beyond("a Content-Encoding other than identity", kUnsupportedMediaType);
      });
    }
    // The times and counts the stack computes with, read once and written
    // anew (stack_numbers.h).
    std::optional<WrittenLine> numbered = stackTimeLine(name, value);
    if (!numbered) numbered = stackCountLine(name, value);
    if (numbered) {
      if (!numbered->why.empty()) beyond(std::move(numbered->why));
      else if (numbered->line != line) write(lineStart, lineStart + line.size(), numbered->line);
    }
    // Only an INVITE replaces a dialog, with one Replaces (RFC 3891, 3).
    if (started && !answer && equalsLower(name, "replaces")) {
      const std::optional<std::string> replaces = writtenReplaces(value);
      if (startLine.rfind("INVITE ", 0) != 0) beyond("a Replaces outside an INVITE");
      else if (replacesSeen) beyond("two Replaces");
      else if (!replaces) beyond("a Replaces without its to-tag and from-tag");
      else if ("Replaces: " + *replaces != line) write(lineStart, lineStart + line.size(), "Replaces: " + *replaces);
      replacesSeen = true;
    }
    // Every Via as the engine writes one (stack_numbers.h): belle-sip drops
    // one it cannot parse. The top one says where the answer goes: a
    // message without it is refused (a request left without a Via was
    // never answered). The ones below it are only copied into the answer:
    // from the first one that cannot be read on they are left out, and the
    // answer goes back no further than the hop above them (a proxy relays
    // what a caller's odd Via holds; leaving out only that one would make
    // the answer skip a hop).
    if (isStackHeader(name, "via")) {
      std::string via;
      for (std::optional<std::string>& parm : writtenViaParms(value, !viaSeen)) {
        if (lowerViasLeftOut) break;
        if (!parm && !viaSeen) {
          beyond("a top Via the stack cannot read");
          break;
        }
        if (!parm) {
          lowerViasLeftOut = true;
          verdict.leftOut = "the Vias below the top one from one the stack cannot read";
          break;
        }
        if (!viaSeen && !topViaSeen) {
          if (std::optional<std::string> toSource = topViaToSource(*parm)) parm = std::move(toSource);
        }
        viaSeen = true;
        via += (via.empty() ? "" : ", ") + *parm;
      }
      topViaSeen = true;
      if (via.empty() && viaSeen) {
        write(lineStart, pos, "");  // the line goes, with its line end
        continue;
      }
      if (!via.empty() && "Via: " + via != line) write(lineStart, lineStart + line.size(), "Via: " + via);
    }
    // A Call-ID is word ["@" word] (RFC 3261, 25.1): belle-sip read "a b"
    // as "a" and dropped "x@" or one of other characters, and a request
    // without its Call-ID is never answered.
    if (isStackHeader(name, "call-id") && !value.empty() && !isCallId(value)) {
      beyond("a Call-ID that is no word");
    }
    // A challenge is Digest with a realm (RFC 3261, 22.4): liblinphone made
    // a text of the null realm of another ("WWW-Authenticate: Digthorized"
    // in a 401) and the program ended. belle-sip answers the first
    // challenge of a realm only, and sends no credentials for one of an
    // algorithm it lacks: such a challenge is left out, so that one it can
    // answer further on is taken (RFC 8760 has the strongest come first).
    if (answer && (isStackHeader(name, "www-authenticate") || isStackHeader(name, "proxy-authenticate"))) {
      const Challenge challenge = readChallenge(value);
      if (challenge == Challenge::unsound) beyond("a challenge that is no Digest with a realm");
      if (challenge == Challenge::answerable) ++answerableChallenges;
      if (challenge == Challenge::unanswerable) {
        if (verdict.leftOut.empty()) verdict.leftOut = "a challenge of an algorithm the stack cannot answer";
        write(lineStart, pos, "");  // the line goes, with its line end
        continue;
      }
    }
    // The method of the first CSeq: whether an answer ends a REGISTER. As
    // the stack reads the line (written anew: the blanks between number
    // and method may be tabs, which a look for a space missed).
    if (equalsLower(name, "cseq") && !cseqSeen) {
      cseqSeen = true;
      if (numbered && numbered->why.empty()) verdict.cseqMethod = numbered->line.substr(numbered->line.rfind(' ') + 1);
    }
    // A body is read as of one type (received_body.h).
    if (isStackHeader(name, "content-type")) {
      if (!verdict.contentType) verdict.contentType = value;
      else beyond("two Content-Types");
    }
    if (isStackHeader(name, "content-length") && lengthFault.empty()) {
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
    // Every other line as the engine writes one: its name, a colon, one
    // space and the value read. belle-sip's own parsers of some headers
    // take no tab after the colon (legal SIP): a text whose
    // "Content-Type:<tab>text/plain" passed the check lost its
    // Content-Type in the stack and was answered 500.
    if (copied != lineStart + line.size()) {
      std::string canonical = std::string(name) + ":";
      if (!value.empty()) canonical.append(" ").append(value);
      if (canonical != line) write(lineStart, lineStart + line.size(), canonical);
    }
  }
  cost.endHeader();
  // No request lacks header lines, and belle-sip's parser leaked half a
  // kilobyte on each such head (it fails to return the request it made).
  if (lines == 1 && started && !answer) beyond("a request without header lines");
  for (std::size_t k = 0; answer && k < kAnswerHeaders.size(); ++k) {
    if (!answerHeaders[k]) beyond("an answer without " + std::string(kAnswerHeaders[k]));
  }
  // belle-sip's refresher follows a 3xx answer to a request it refreshes
  // at once, to whatever its Contact names: a registrar that redirected to
  // itself had 12,000-16,000 REGISTERs in 15 s (a SUBSCRIBE: 11,000 in
  // 5 s), and one that redirected elsewhere would move the account's
  // registration, and its next credentials, to another host. The account
  // registers and subscribes only where it is set to.
  if (answer && startLine.size() > 8 && startLine[8] == '3' &&
      (equalsLower(verdict.cseqMethod, "register") || equalsLower(verdict.cseqMethod, "subscribe"))) {
    beyond("a redirect of a refreshed request");
  }
  // A 401 or 407 without a challenge the stack answers left the request
  // waiting for credentials for good, told to no one: a REGISTER "in
  // progress", a call never ended, a subscription never answered.
  const std::string_view answerStatus = answer ? startLine.substr(8, 4) : std::string_view();
  if ((answerStatus == "401 " || answerStatus == "407 ") && answerableChallenges == 0) {
    beyond("a challenge the phone cannot answer");
  }
  // A 491 (a request pending within a dialog, which a REGISTER never is)
  // has belle-sip's refresher register again within 10 s and tell no one:
  // a registrar that answered only that left the account "in progress"
  // for good. Refused, it is a failure the account hears of.
  if (answerStatus == "491 " && equalsLower(verdict.cseqMethod, "register")) {
    beyond("a 491 to a REGISTER");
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
  // belle-sip's refresher retries a REGISTER answered 404, 480 or 500 with
  // a Retry-After by that time, telling no one: the account stayed "in
  // progress" as long (an hour for "Retry-After: 3600"). Without it the
  // failure is told, and the account retries by its own pace.
  if ((answerStatus == "404 " || answerStatus == "480 " || answerStatus == "500 ") &&
      equalsLower(verdict.cseqMethod, "register")) {
    std::string kept = withoutHeader(verdict.written ? std::string_view(*verdict.written) : head, "retry-after");
    if (kept.size() != (verdict.written ? verdict.written->size() : head.size())) verdict.written = std::move(kept);
  }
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
  // views are of the head as it came), a request's top Via naming the
  // transport it came on.
  std::string head = checked.written ? *checked.written : unfolded;
  if (message.rfind("SIP/2.0 ", 0) != 0) head = withTopViaOverUdp(std::move(head));
  if (!checked.why.empty()) return {std::nullopt, std::move(checked.why), checked.framed, checked.status, head, {}};
  const std::optional<std::size_t> contentLength = checked.contentLength;
  if (contentLength && *contentLength > body.size()) return dropped("Content-Length larger than the body");
  // Over UDP, bytes past the Content-Length are not part of the message.
  if (contentLength) body = body.substr(0, *contentLength);
  // The stack reads only the bodies the phone takes, as the engine writes them.
  BodyReading read = readBody(head, body, limits);
  if (!read.why.empty()) return {std::nullopt, std::move(read.why), true, read.status, head, {}};
  DatagramVerdict verdict = read.contentType ? passed(withBodyRead(head, read))
                            : !contentLength ? passed(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body))
                                             : passed(head + "\r\n" + std::string(body));
  verdict.leftOut = std::move(checked.leftOut);
  return verdict;
}

}  // namespace pjw
