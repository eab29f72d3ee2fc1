#include "stack_numbers.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>
#include <vector>

#include "header_names.h"
#include "sip_text.h"

namespace pjw {
namespace {

constexpr std::size_t kLargestPort = 65535;

// A time as delta-seconds (1*DIGIT), shortened to the stack's longest.
struct Seconds {
  std::size_t value = 0;
  bool beyond = false;  // written longer than kLongestStackSeconds
};

std::optional<Seconds> deltaSeconds(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  Seconds seconds;
  for (const char ch : text) {
    seconds.value = seconds.value * 10 + static_cast<std::size_t>(ch - '0');
    if (seconds.value > kLongestStackSeconds) {
      seconds.value = kLongestStackSeconds;
      seconds.beyond = true;
      break;
    }
  }
  return seconds;
}

// Where a quoted string that starts at `at` ends (after its closing quote;
// the end of `text` when it is not closed).
std::size_t afterQuoted(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Where the parameter that starts at `at` (after its ';') ends: at the next
// ';' or `stop` outside quotes.
std::size_t parameterEnd(std::string_view text, std::size_t at, char stop) {
  while (at < text.size() && text[at] != ';' && text[at] != stop) {
    at = text[at] == '"' ? afterQuoted(text, at) : at + 1;
  }
  return at;
}

std::string notSeconds(std::string_view where) { return "not a number of seconds in " + std::string(where); }

// One parameter ("name", "name=value", blanks around the '=' allowed) of a
// header whose parameters named in `timed` are times: such a one is written
// ";name=N" with its time read; any other as written.
struct ParameterOutcome {
  std::string text;  // ";..." as the stack is to read it
  std::string why;   // refused
};
ParameterOutcome timedParameter(std::string_view parameter, std::string_view header,
                                std::initializer_list<std::string_view> timed) {
  const std::size_t equals = parameter.find('=');
  const std::string_view name = trimmedBlanks(parameter.substr(0, equals));
  for (const std::string_view lower : timed) {
    if (!equalsLower(name, lower)) continue;
    const std::optional<Seconds> seconds =
        equals == std::string_view::npos ? std::nullopt : deltaSeconds(trimmedBlanks(parameter.substr(equals + 1)));
    if (!seconds) return {{}, notSeconds(std::string(header) + " " + std::string(lower))};
    return {";" + std::string(lower) + "=" + std::to_string(seconds->value), {}};
  }
  return {";" + std::string(parameter), {}};
}

// The parameters of `text` from `at` (a ';' or the end), each through
// timedParameter, appended to `out`; they end at `stop` outside quotes (or
// at the end), where `at` is left. Why the message is refused; empty when
// it is not.
std::string writeTimedParameters(std::string_view text, std::size_t& at, char stop, std::string_view header,
                                 std::initializer_list<std::string_view> timed, std::string& out) {
  while (at < text.size() && text[at] == ';') {
    const std::size_t end = parameterEnd(text, at + 1, stop);
    ParameterOutcome parameter = timedParameter(text.substr(at + 1, end - at - 1), header, timed);
    if (!parameter.why.empty()) return parameter.why;
    out += parameter.text;
    at = end;
  }
  return {};
}

enum class Floor { no, yes };  // a floor the peer asks for: refused beyond the stack's times
enum class Follows { nothing, parameters, commentAndParameters };

// "Name: N" and what may follow the number: nothing (Expires, Min-Expires),
// parameters (Session-Expires, Min-SE), or a comment and parameters
// (Retry-After; the comment is left out, belle-sip reads past it too). A
// time shorter than `shortest` is lengthened to it.
WrittenLine leadingSeconds(std::string_view fullName, std::string_view value, Floor floor, Follows follows,
                           std::size_t shortest = 0) {
  const WrittenLine refused{std::string(fullName) + ": " + std::string(value), notSeconds(fullName)};
  std::size_t at = 0;
  while (at < value.size() && value[at] >= '0' && value[at] <= '9') ++at;
  const std::optional<Seconds> seconds = deltaSeconds(value.substr(0, at));
  if (!seconds) return refused;
  if (seconds->beyond && floor == Floor::yes) {
    return {refused.line, "a " + std::string(fullName) + " beyond " + std::to_string(kLongestStackSeconds) + " seconds"};
  }
  std::string line = std::string(fullName) + ": " + std::to_string(std::max(seconds->value, shortest));
  at = skipBlanks(value, at);
  if (follows == Follows::commentAndParameters && at < value.size() && value[at] == '(') {
    // A comment may nest and hold quoted pairs.
    std::size_t depth = 0;
    for (; at < value.size(); ++at) {
      if (value[at] == '\\') {
        ++at;
      } else if (value[at] == '(') {
        ++depth;
      } else if (value[at] == ')' && --depth == 0) {
        break;
      }
    }
    if (at >= value.size()) return refused;
    at = skipBlanks(value, at + 1);
  }
  if (at == value.size()) return {line, {}};
  if (follows == Follows::nothing || value[at] != ';') return refused;
  line += trimmedBlanks(value.substr(at));
  return {line, {}};
}

// substate-value *( ";" subexp-params ): "expires" and "retry-after" are times.
WrittenLine subscriptionState(std::string_view value) {
  constexpr std::string_view kName = "Subscription-State";
  std::size_t at = parameterEnd(value, 0, ';');
  std::string line = std::string(kName) + ": " + std::string(trimmedBlanks(value.substr(0, at)));
  if (std::string why = writeTimedParameters(value, at, ';', kName, {"expires", "retry-after"}, line); !why.empty()) {
    return {std::string(kName) + ": " + std::string(value), std::move(why)};
  }
  return {line, {}};
}

// Each contact-param of the list: its address as written (a quoted display
// name, a name-addr's URI within '<' '>', or an addr-spec up to its first
// ';', whose parameters are the header's, RFC 3261 20.10), then its
// parameters, "expires" a time.
WrittenLine contact(std::string_view value) {
  constexpr std::string_view kName = "Contact";
  std::string line = std::string(kName) + ": ";
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t start = at;
    while (at < value.size() && value[at] != ';' && value[at] != ',') {
      if (value[at] == '"') {
        at = afterQuoted(value, at);
      } else if (value[at] == '<') {
        const std::size_t close = value.find('>', at);
        at = close == std::string_view::npos ? value.size() : close + 1;
      } else {
        ++at;
      }
    }
    line += value.substr(start, at - start);
    if (std::string why = writeTimedParameters(value, at, ',', kName, {"expires"}, line); !why.empty()) {
      return {std::string(kName) + ": " + std::string(value), std::move(why)};
    }
    if (at < value.size()) line += value[at++];  // the ',' between contacts
  }
  return {line, {}};
}

// The largest sequence number (CSeq, RSeq, RAck): below 2^31.
constexpr std::size_t kLargestSequence = 2147483647;
// Max-Forwards counts hops from 0 to 255 (RFC 3261, 20.22).
constexpr std::size_t kLargestMaxForwards = 255;

// A count as 1*DIGIT (leading zeros allowed) from `least` to `most`.
std::optional<std::size_t> boundedCount(std::string_view text, std::size_t least, std::size_t most) {
  if (!allDigits(text)) return std::nullopt;
  std::size_t value = 0;
  for (const char ch : text) {
    value = value * 10 + static_cast<std::size_t>(ch - '0');
    if (value > most) return std::nullopt;
  }
  if (value < least) return std::nullopt;
  return value;
}

// The words of a value between blanks (one or more spaces or tabs); at most
// `most` + 1 of them are looked for (a value with more is none of ours).
std::vector<std::string_view> blankSeparated(std::string_view value, std::size_t most) {
  std::vector<std::string_view> words;
  for (std::size_t at = skipBlanks(value, 0); at < value.size() && words.size() <= most;) {
    std::size_t end = at;
    while (end < value.size() && !isBlank(value[end])) ++end;
    words.push_back(value.substr(at, end - at));
    at = skipBlanks(value, end);
  }
  return words;
}

bool isMethod(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), isSipTokenChar);
}

}  // namespace

std::optional<WrittenLine> stackCountLine(std::string_view name, std::string_view value) {
  // Which header, its full name, how many words, and the bounds of its
  // numbers (the last word of CSeq and RAck is the method).
  // (Constant data only: the engine thread may read it while the process
  // ends.)
  struct Bounds {
    std::size_t least;
    std::size_t most;
  };
  struct Counted {
    std::string_view lower;
    std::string_view fullName;
    std::size_t numberCount;
    Bounds numbers[2];
    bool method;
  };
  static constexpr Counted kCounted[] = {
      {"max-forwards", "Max-Forwards", 1, {{0, kLargestMaxForwards}, {}}, false},
      {"cseq", "CSeq", 1, {{0, kLargestSequence}, {}}, true},
      {"rseq", "RSeq", 1, {{1, kLargestSequence}, {}}, false},
      {"rack", "RAck", 2, {{1, kLargestSequence}, {0, kLargestSequence}}, true},
  };
  for (const Counted& counted : kCounted) {
    if (!equalsLower(name, counted.lower)) continue;
    const WrittenLine refused{std::string(counted.fullName) + ": " + std::string(trimmedBlanks(value)),
                              "a " + std::string(counted.fullName) + " that is not as SIP writes it"};
    const std::size_t wordCount = counted.numberCount + (counted.method ? 1 : 0);
    const std::vector<std::string_view> words = blankSeparated(value, wordCount);
    if (words.size() != wordCount) return refused;
    std::string line = std::string(counted.fullName) + ":";
    for (std::size_t k = 0; k < counted.numberCount; ++k) {
      const std::optional<std::size_t> number = boundedCount(words[k], counted.numbers[k].least, counted.numbers[k].most);
      if (!number) return refused;
      line += " " + std::to_string(*number);
    }
    if (counted.method) {
      if (!isMethod(words.back())) return refused;
      line += " " + std::string(words.back());
    }
    return WrittenLine{std::move(line), {}};
  }
  return std::nullopt;
}

std::optional<WrittenLine> stackTimeLine(std::string_view name, std::string_view value) {
  value = trimmedBlanks(value);
  name = stackHeaderName(name);  // "r" is Retry-After to the stack
  if (equalsLower(name, "expires")) return leadingSeconds("Expires", value, Floor::no, Follows::nothing);
  if (equalsLower(name, "min-expires")) return leadingSeconds("Min-Expires", value, Floor::yes, Follows::nothing);
  if (equalsLower(name, "retry-after")) {
    return leadingSeconds("Retry-After", value, Floor::no, Follows::commentAndParameters, kShortestRetrySeconds);
  }
  if (equalsLower(name, "session-expires")) {
    return leadingSeconds("Session-Expires", value, Floor::no, Follows::parameters);
  }
  if (equalsLower(name, "min-se")) return leadingSeconds("Min-SE", value, Floor::yes, Follows::parameters);
  if (equalsLower(name, "subscription-state")) return subscriptionState(value);
  if (equalsLower(name, "contact")) return contact(value);
  return std::nullopt;
}

namespace {

bool isAsciiLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isAsciiDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isHexDigit(char ch) { return isAsciiDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// An IPv6 address as written in a Via (hex digits, ':' and '.' of an
// embedded IPv4 address; at least one ':').
bool isIpv6Text(std::string_view text) {
  return text.find(':') != std::string_view::npos &&
         std::all_of(text.begin(), text.end(), [](char ch) { return isHexDigit(ch) || ch == ':' || ch == '.'; });
}

// A host of a Via's sent-by: "[IPv6]", a dotted IPv4 address, or a host
// name whose labels are letters, digits and '-' (not at either end) and
// whose last label begins with a letter; a final '.' is allowed.
bool isViaHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return isIpv6Text(host.substr(1, host.size() - 2));
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t labels = 0;
  bool numeric = true;
  std::string_view last;
  for (std::size_t at = 0; at <= host.size();) {
    const std::size_t end = std::min(host.find('.', at), host.size());
    const std::string_view label = host.substr(at, end - at);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
      if (!isAsciiLetter(ch) && !isAsciiDigit(ch) && ch != '-') return false;
    }
    numeric = numeric && allDigits(label) && label.size() <= 3 && std::stoi(std::string(label)) <= 255;
    last = label;
    ++labels;
    at = end + 1;
  }
  if (numeric) return labels == 4;
  return isAsciiLetter(last.front());
}

// A token that runs from `at`; where it ends.
std::size_t tokenEnd(std::string_view text, std::size_t at) {
  while (at < text.size() && isSipTokenChar(text[at])) ++at;
  return at;
}

// One via-parm (blanks around it trimmed), written; nothing when unread.
// A top one may have a port that is no port (topViaToSource leaves it
// out); one below it is copied into answers as belle-sip read it, so its
// port is a number from 1 to 65535.
std::optional<std::string> writtenViaParm(std::string_view parm, bool top) {
  std::string out;
  std::size_t at = 0;
  // sent-protocol: three tokens between slashes, blanks around the slashes.
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      at = skipBlanks(parm, at);
      if (at >= parm.size() || parm[at] != '/') return std::nullopt;
      at = skipBlanks(parm, at + 1);
      out += '/';
    }
    const std::size_t end = tokenEnd(parm, at);
    if (end == at) return std::nullopt;
    std::string word(parm.substr(at, end - at));
    if (part < 2) {
      if (!equalsLower(word, part == 0 ? "sip" : "2.0")) return std::nullopt;
      word = part == 0 ? "SIP" : "2.0";
    } else {
      std::transform(word.begin(), word.end(), word.begin(), [](char ch) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      });
    }
    out += word;
    at = end;
  }
  // One or more blanks, then the sent-by.
  const std::size_t hostStart = skipBlanks(parm, at);
  if (hostStart == at) return std::nullopt;
  std::size_t hostEnd = hostStart;
  if (hostStart < parm.size() && parm[hostStart] == '[') {
    hostEnd = parm.find(']', hostStart);
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else {
    while (hostEnd < parm.size() && (isAsciiLetter(parm[hostEnd]) || isAsciiDigit(parm[hostEnd]) ||
                                     parm[hostEnd] == '-' || parm[hostEnd] == '.')) {
      ++hostEnd;
    }
  }
  const std::string_view host = parm.substr(hostStart, hostEnd - hostStart);
  if (!isViaHost(host)) return std::nullopt;
  out += ' ';
  out += host;
  at = skipBlanks(parm, hostEnd);
  if (at < parm.size() && parm[at] == ':') {
    // A port that is no number ("50x") is written as it came:
    // topViaToSource leaves it out of a request's top Via, and belle-sip
    // parses no other (stack_framing.h refuses the message then).
    const std::size_t portStart = skipBlanks(parm, at + 1);
    std::size_t portEnd = portStart;
    while (portEnd < parm.size() && (isAsciiDigit(parm[portEnd]) || isAsciiLetter(parm[portEnd]))) ++portEnd;
    if (portEnd == portStart) return std::nullopt;
    const std::string_view port = parm.substr(portStart, portEnd - portStart);
    if (!top && !(allDigits(port) && port.size() <= 5 && std::stoi(std::string(port)) >= 1 &&
                  std::stoi(std::string(port)) <= 65535)) {
      return std::nullopt;
    }
    out += ':';
    out += parm.substr(portStart, portEnd - portStart);
    at = skipBlanks(parm, portEnd);
  }
  // The parameters: ";name" or ";name=value", blanks around ';' and '=';
  // each name once (belle-sip keeps the last of two branches).
  std::set<std::string> names;
  while (at < parm.size()) {
    if (parm[at] != ';') return std::nullopt;
    const std::size_t nameStart = skipBlanks(parm, at + 1);
    const std::size_t nameEnd = tokenEnd(parm, nameStart);
    if (nameEnd == nameStart) return std::nullopt;
    const std::string_view name = parm.substr(nameStart, nameEnd - nameStart);
    if (!names.insert(lowerAscii(name)).second) return std::nullopt;
    out += ';';
    out += name;
    at = skipBlanks(parm, nameEnd);
    if (at < parm.size() && parm[at] == '=') {
      const std::size_t valueStart = skipBlanks(parm, at + 1);
      std::size_t valueEnd = valueStart;
      if (valueStart < parm.size() && parm[valueStart] == '[') {
        valueEnd = parm.find(']', valueStart);
        if (valueEnd == std::string_view::npos || !isIpv6Text(parm.substr(valueStart + 1, valueEnd - valueStart - 1))) {
          return std::nullopt;
        }
        ++valueEnd;
      } else if (equalsLower(name, "received")) {
        while (valueEnd < parm.size() && (isHexDigit(parm[valueEnd]) || parm[valueEnd] == ':' || parm[valueEnd] == '.')) {
          ++valueEnd;
        }
        const std::string_view address = parm.substr(valueStart, valueEnd - valueStart);
        if (!isViaHost(address) && !isIpv6Text(address)) return std::nullopt;
      } else {
        valueEnd = tokenEnd(parm, valueStart);
      }
      if (valueEnd == valueStart) return std::nullopt;
      out += '=';
      out += parm.substr(valueStart, valueEnd - valueStart);
      at = skipBlanks(parm, valueEnd);
    }
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> writtenViaParms(std::string_view value, bool holdsTop) {
  std::vector<std::optional<std::string>> parms;
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t end = std::min(value.find(',', at), value.size());
    parms.push_back(writtenViaParm(trimmedBlanks(value.substr(at, end - at)), holdsTop && parms.empty()));
    at = end + 1;
  }
  return parms;
}

std::optional<std::string> writtenVia(std::string_view value, bool holdsTop) {
  std::string written;
  for (const std::optional<std::string>& parm : writtenViaParms(value, holdsTop)) {
    if (!parm) return std::nullopt;
    if (!written.empty()) written += ", ";
    written += *parm;
  }
  return written;
}

std::optional<std::string> topViaToSource(std::string_view value) {
  // sent-protocol ("SIP/2.0/UDP", blanks allowed around the slashes), then
  // the sent-by: host, and a port after a ':' (blanks allowed around it).
  std::size_t at = skipBlanks(value, 0);
  for (int slashes = 0; at < value.size() && slashes < 2; ++at) slashes += value[at] == '/';
  at = skipBlanks(value, at);
  while (at < value.size() && isSipTokenChar(value[at])) ++at;
  at = skipBlanks(value, at);
  if (at < value.size() && value[at] == '[') {
    const std::size_t close = value.find(']', at);
    if (close == std::string_view::npos) return std::nullopt;
    at = close + 1;
  } else {
    while (at < value.size() && std::string_view(":;, \t").find(value[at]) == std::string_view::npos) ++at;
  }
  const std::size_t hostEnd = at;
  at = skipBlanks(value, at);
  if (at >= value.size() || value[at] != ':') return std::nullopt;
  const std::size_t portStart = skipBlanks(value, at + 1);
  std::size_t portEnd = portStart;
  while (portEnd < value.size() && std::string_view(";, \t").find(value[portEnd]) == std::string_view::npos) ++portEnd;
  const std::string_view port = value.substr(portStart, portEnd - portStart);
  // Leading zeros are digits like any other: the number is what counts.
  std::size_t digits = 0;
  while (digits < port.size() && port[digits] == '0') ++digits;
  const std::string_view significant = port.substr(digits);
  std::size_t number = 0;
  if (allDigits(port) && significant.size() <= 5) {
    for (const char ch : significant) number = number * 10 + static_cast<std::size_t>(ch - '0');
  }
  if (number >= 1 && number <= kLargestPort) return std::nullopt;
  // The first via-parm's parameters: does one ask for rport already?
  std::size_t end = skipBlanks(value, portEnd);
  bool rport = false;
  while (end < value.size() && value[end] == ';') {
    const std::size_t next = parameterEnd(value, end + 1, ',');
    const std::string_view parameter = value.substr(end + 1, next - end - 1);
    rport = rport || equalsLower(trimmedBlanks(parameter.substr(0, parameter.find('='))), "rport");
    end = next;
  }
  std::string written(value.substr(0, hostEnd));
  written += value.substr(portEnd, end - portEnd);
  if (!rport) written += ";rport";
  written += value.substr(end);
  return written;
}

}  // namespace pjw
