#include "stack_numbers.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "header_names.h"
#include "sip_fields.h"
#include "sip_text.h"

namespace pjw {
namespace {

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
  // The CSeq by its one reader (sip_fields.h).
  if (equalsLower(name, "cseq")) {
    const std::optional<CSeq> cseq = readCSeq(value);
    if (!cseq) return WrittenLine{"CSeq: " + std::string(trimmedBlanks(value)), "a CSeq that is not as SIP writes it"};
    return WrittenLine{"CSeq: " + std::to_string(cseq->number) + " " + std::string(cseq->method), {}};
  }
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

}  // namespace pjw
