#include "datagram_filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

namespace pjw {
namespace {

// Headers whose values belle-sip parses as URIs, name-addrs, hosts or
// credentials, with their compact forms.
constexpr std::array<std::string_view, 33> kUriHeaders = {
    "from", "f", "to", "t", "contact", "m", "via", "v", "route", "record-route", "refer-to", "r",
    "referred-by", "b", "p-asserted-identity", "p-preferred-identity", "diversion",
    "service-route", "path", "remote-party-id", "reply-to", "call-info", "alert-info",
    "error-info", "history-info", "replaces", "p-called-party-id", "p-associated-uri",
    "authorization", "proxy-authorization", "www-authenticate", "proxy-authenticate",
    "authentication-info"};

bool equalsLower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the URI-carrying lines of one header (or the start line) and adds
// what the parser's cost depends on to the message's sums.
class UriCost {
 public:
  UriCost(const DatagramLimits& limits, std::function<void(std::string)> beyond)
      : limits_(limits), noteBeyond_(std::move(beyond)) {}

  // A new header; in credentials belle-sip parses the quoted uri= as a URI,
  // so quotes there hide nothing.
  void startHeader(bool credentials, bool via) {
    endElement();
    credentials_ = credentials;
    via_ = via;
    quoted_ = escaped_ = angle_ = false;
  }
  void endHeader() { endElement(); }

  // A line of the header (folded lines continue it).
  void read(std::string_view text) {
    for (const char ch : text) {
      if (over_) return;
      ++element_;
      if (element_ == limits_.uriElement + 1) beyond_("a URI element longer than " + std::to_string(limits_.uriElement));
      if (quoted_) {  // a quoted string costs time in proportion to its length
        if (escaped_) {
          escaped_ = false;
        } else if (ch == '\\') {
          escaped_ = true;
        } else if (ch == '"') {
          quoted_ = false;
        }
        continue;
      }
      if (std::string_view(" \t\"<>,").find(ch) != std::string_view::npos) {
        endWord();
        if (ch == '"' && !credentials_) quoted_ = true;
        if (ch == '<') {  // a URI begins, wherever it stands
          angle_ = true;
          linearTail_ = false;
        } else if (ch == '>' && angle_) {
          angle_ = false;
          linearTail_ = true;  // the header's own parameters follow
        }
        if (ch == ',' && !angle_) endElement();
        continue;
      }
      if (linearTail_) continue;
      if (via_ && ch == ';') {  // a Via's parameters; its host comes before them
        endWord();
        linearTail_ = true;
        continue;
      }
      if (ch == '@') {  // the parser reads ahead for a user part up to here
        endWord();
        continue;
      }
      ++word_;
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') {
        if (!inParameters_) ++run_;
        continue;
      }
      endRun();
      // Parameter values are read in time in proportion to their length.
      if (ch == ';' || ch == '?') inParameters_ = true;
    }
    endWord();  // a line break
  }

 private:
  void endRun() {
    if (run_ > limits_.uriRun) beyond_("a URI part longer than " + std::to_string(limits_.uriRun));
    runSquares_ += run_ * run_;
    if (runSquares_ > limits_.uriRunSquares) beyond_("URI parts too long in all");
    run_ = 0;
  }
  void endWord() {
    endRun();
    if (word_ > limits_.uriWord) beyond_("a URI word longer than " + std::to_string(limits_.uriWord));
    wordSquares_ += word_ * word_;
    if (wordSquares_ > limits_.uriWordSquares) beyond_("URI words too long in all");
    word_ = 0;
    inParameters_ = false;
  }
  void endElement() {
    endWord();
    element_ = 0;
    linearTail_ = false;
  }

  // The first limit passed is the reason; the rest is not looked at.
  void beyond_(std::string why) {
    if (!over_) noteBeyond_(std::move(why));
    over_ = true;
  }

  const DatagramLimits& limits_;
  std::function<void(std::string)> noteBeyond_;
  bool over_ = false;
  bool credentials_ = false;
  bool quoted_ = false;
  bool escaped_ = false;
  bool angle_ = false;
  bool inParameters_ = false;
  bool via_ = false;
  bool linearTail_ = false;
  std::size_t element_ = 0;
  std::size_t word_ = 0;
  std::size_t run_ = 0;
  std::size_t wordSquares_ = 0;
  std::size_t runSquares_ = 0;
};

// How many times the longest body taken a refused body may be.
constexpr std::size_t kSkippedBodies = 16;

DatagramVerdict dropped(std::string why) { return {std::nullopt, std::move(why)}; }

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

HeadVerdict checkHead(std::string_view head, const DatagramLimits& limits) {
  HeadVerdict verdict;
  auto framing = [&verdict](std::string why) {
    verdict.why = std::move(why);
    verdict.framed = false;
    return verdict;
  };
  // belle-sip looks for the end of the head with strstr: behind a NUL it
  // never finds it, keeps the bytes and appends every later datagram of the
  // sender to them, so that sender was never heard again. No head may hold
  // one anyway; a body may.
  if (head.find('\0') != std::string_view::npos) return framing("a NUL byte in the head");
  if (!isStartLine(head.substr(0, head.find("\r\n")))) return framing("no SIP start line");
  // A limit passed is noted and the scan goes on: a fault of the framing
  // further on still makes the message one whose end is not known.
  auto beyond = [&verdict](std::string why) {
    if (verdict.why.empty()) {
      verdict.why = std::move(why);
      verdict.framed = true;
    }
  };
  if (head.size() > limits.head) beyond("a head longer than " + std::to_string(limits.head));
  std::size_t lines = 0;
  UriCost cost(limits, beyond);
  bool first = true;
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol == std::string_view::npos ? head.size() : eol + 2;
    if (++lines == limits.headerLines + 2) beyond("more than " + std::to_string(limits.headerLines) + " header lines");
    std::string_view text = line;
    bool carriesUris = first;
    if (!first) {
      const std::size_t colon = line.find(':');
      const std::string_view name = trimmed(line.substr(0, colon));
      // belle-sip cannot parse such a line (a name that is no token stops
      // its parse at the start), and a TCP connection that carried one
      // (with folded lines) crashed it when it was closed.
      if (colon == std::string_view::npos || name.empty() || line.front() == ' ' || line.front() == '\t' ||
          !std::all_of(name.begin(), name.end(), isSipTokenChar)) {
        beyond("a header line without a name and colon");
        continue;
      }
      carriesUris = std::any_of(kUriHeaders.begin(), kUriHeaders.end(),
                                [name](std::string_view uri) { return equalsLower(name, uri); });
      cost.startHeader(equalsLower(name, "authorization") || equalsLower(name, "proxy-authorization"),
                       equalsLower(name, "via") || equalsLower(name, "v"));
      text = line.substr(colon + 1);
      // belle-sip would wait for the chunks of a chunked body in later datagrams.
      if (equalsLower(name, "transfer-encoding")) return framing("a Transfer-Encoding");
      if (equalsLower(name, "content-length") || equalsLower(name, "l")) {
        const std::string_view value = trimmed(text);
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
          return framing("Content-Length is not a number");
        }
        const std::size_t length = std::stoull(std::string(value));
        if (verdict.contentLength && *verdict.contentLength != length) return framing("two different Content-Lengths");
        verdict.contentLength = length;
        // A body beyond the limit is left out as it comes; one that no
        // registrar would have gathered to relay is no framing to wait for.
        if (length > limits.body * kSkippedBodies) return framing("a Content-Length beyond any body taken");
        if (length > limits.body) beyond("a body longer than " + std::to_string(limits.body));
      }
    }
    first = false;
    if (carriesUris) cost.read(text);
  }
  cost.endHeader();
  return verdict;
}

DatagramVerdict admitDatagram(std::string_view datagram, const DatagramLimits& limits) {
  const std::size_t start = datagram.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return {std::string(datagram), {}};  // keep-alive
  const std::string_view message = datagram.substr(start);
  const std::size_t headEnd = message.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return dropped("no end of the head");
  const std::string head = unfoldedHead(message.substr(0, headEnd + 2));  // each line ends in CRLF
  const std::string_view body = message.substr(headEnd + 4);
  HeadVerdict checked = checkHead(head, limits);
  if (!checked.why.empty()) return {std::nullopt, std::move(checked.why), checked.framed};
  const std::optional<std::size_t> contentLength = checked.contentLength;
  if (!contentLength) {
    std::string out(head);
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return {std::move(out), {}};
  }
  if (*contentLength > body.size()) return dropped("Content-Length larger than the body");
  // Over UDP, bytes past the Content-Length are not part of the message.
  return {head + "\r\n" + std::string(body.substr(0, *contentLength)), {}};
}

}  // namespace pjw
