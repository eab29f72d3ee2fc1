/*
 * Turns SIP name-addr text into a display name, a URI and header parameters, and writes these back
 * as text. A header value enters through parseString, which cuts it at commas and hands each piece
 * to parse1. That picks a branch by how the text begins, takes off the name, lets parseUri read
 * the URI and passes what follows to parseParameters. parseName and parseUri keep no state: each
 * returns its result with the text still unread. toStringBuffer does the writing, and JSON, clone,
 * equality and hash all build on its output.
 */
#include "pj/types/named_uri.h"

#include <stdexcept>

#include "helper/string_utils.h"
#include "logging/logger.h"

namespace pj {
namespace {
const logging::Logger kLog("SipHelpers");
using helper::StringUtils;

bool isSpace(char c) { return StringUtils::CS_WS.find(c) != std::string_view::npos; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Characters that may stand before the scheme (besides the final blank or "<").
bool isPrefixChar(char c) {
  return isAlpha(c) || isDigit(c) || isSpace(c) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '.' || c == '-' || c == '+'; }

// Length of the scheme with its colon at position k, or 0.
size_t schemeAt(std::string_view s, size_t k) {
  // k can equal s.size() when the prefix takes up the whole text, so the bound is tested before
  // s[k] is read.
  if (k >= s.size() || !isAlpha(s[k])) return 0;
  size_t i = k + 1;
  while (i < s.size() && isSchemeChar(s[i])) ++i;
  // The colon counts: "sip:bob" at k = 0 gives 4, while "bob@host" gives 0 because "@" ends the
  // run before a colon.
  return (i < s.size() && s[i] == ':') ? i - k + 1 : 0;
}
}  // namespace

// Fills uri only; displayName, genericUri and params stay empty.
NamedUri::NamedUri(std::string_view text, const helper::IdentityParams* identity, bool skipCheck)
    : uri(SipUri::fromUserInput(text, identity, skipCheck)) {}

NamedUri NamedUri::fromSipUri(SipUri uri) {
  NamedUri value;
  value.uri = std::move(uri);
  return value;
}

// Finds where "[prefix][blank or <]scheme:" puts the scheme: the longest
// prefix wins, as a greedy pattern match would pick it; the result is the
// first occurrence of the scheme text in s.
long NamedUri::getSchemeStart(std::string_view s) {
  if (s.empty()) return -1;
  // For "Bob <sip:bob@host>" run is 4, so the search starts at k = 5, just behind the "<", and
  // finds the scheme there. "<" is not a prefix character, so only one directly after the run can
  // count, hence run + 1.
  size_t run = 0;
  while (run < s.size() && isPrefixChar(s[run])) ++run;
  size_t schemeLength = 0;
  size_t schemePos = 0;
  // Prefix candidates end (exclusively) at k, with s[k-1] a blank or "<".
  for (size_t k = std::min(run + 1, s.size()); k >= 1 && schemeLength == 0; --k) {
    char last = s[k - 1];
    if ((isSpace(last) || last == '<') && (schemeLength = schemeAt(s, k)) != 0) schemePos = k;
  }
  // No scheme follows a blank or "<", but the text may itself begin with one: "sip:bob@host" gives
  // 0.
  if (schemeLength == 0 && (schemeLength = schemeAt(s, 0)) != 0) schemePos = 0;
  if (schemeLength == 0) return -1;
  return static_cast<long>(s.find(s.substr(schemePos, schemeLength)));
}

long NamedUri::findEndOfQuotedName(std::string_view s) {
  if (s.empty() || s[0] != '"') return -1;
  for (size_t i = 1; i < s.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the name: for
    // "a\"b" the result is 5.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return static_cast<long>(i);
    }
  }
  return -1;
}

std::pair<std::optional<std::string>, std::string> NamedUri::parseName(std::string_view s) {
  // On failure the second part is the whole input, so the caller can try another reading; on
  // success it is the text behind the closing quote.
  if (s.empty() || s[0] != '"') return {std::nullopt, std::string(s)};
  std::string name;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // A backslash as the last character escapes nothing, so the name counts as unterminated.
      if (i + 1 >= s.size()) break;
      name += s[++i];
    } else if (c == '"') {
      return {name, StringUtils::trimLeft(s.substr(i + 1))};
    } else {
      name += c;
    }
  }
  return {std::nullopt, std::string(s)};
}

std::pair<std::optional<NamedUri>, std::string> NamedUri::parseUri(std::string_view s) {
  if (s.empty()) return {std::nullopt, std::string(s)};
  std::string t = StringUtils::trim(s);
  std::string uriText;
  std::string rest;
  // In brackets the URI ends at the first ">", and rest is whatever follows, such as ";tag=1".
  if (StringUtils::startsWith(t, "<")) {
    auto close = t.find('>');
    if (close == std::string::npos) return {std::nullopt, t};
    rest = t.substr(close + 1);
    uriText = t.substr(1, close - 1);
    // "<bob@host>" has no scheme and is read as "sip:bob@host".
    if (getSchemeStart(uriText) < 0) {
      kLog.warning("missing scheme while analyzing NamedUri, assuming 'sip:' for: " + uriText);
      uriText = "sip:" + uriText;
    }
  } else {
    // Without brackets a comma ends the URI and stays at the head of rest. A comma at position 0
    // is not taken as the end, as it would leave an empty URI.
    auto comma = t.find(',');
    if (comma != std::string::npos && comma >= 1) {
      uriText = t.substr(0, comma);
      rest = t.substr(comma);
    } else {
      uriText = t;
    }
  }
  NamedUri value;
  // The "sip" test covers sips too. A value returned from here has exactly one of uri and
  // genericUri set.
  if (StringUtils::startsWith(uriText, "sip") || StringUtils::startsWith(uriText, "tel")) {
    value.uri = SipUri(uriText);
  } else {
    value.genericUri = GenericUri::parse(uriText);
    if (!value.genericUri) return {std::nullopt, rest};
  }
  return {std::move(value), rest};
}

std::string NamedUri::parseParameters(std::string_view s, ParamMap& map) {
  std::string paramText;
  std::string rest;
  // Parameters stop at the first comma: for ";tag=1, <sip:c@d>" only ";tag=1" is read and ",
  // <sip:c@d>" is returned.
  auto comma = s.find(',');
  if (comma != std::string_view::npos) {
    paramText = StringUtils::trim(s.substr(0, comma));
    rest = std::string(s.substr(comma));
  } else {
    paramText = std::string(s);
  }
  readParams(StringUtils::split(paramText, ";"), map);
  return rest;
}

std::optional<NamedUri> NamedUri::parse1(std::string_view text, bool mayFail) {
  if (text.empty()) return std::nullopt;
  std::string s = StringUtils::trim(text);
  std::optional<std::string> name;
  std::optional<NamedUri> value;
  std::string rest;

  if (StringUtils::startsWith(s, "\"")) {
    auto [quoted, after] = parseName(s);
    if (quoted) {
      name = quoted;
      std::tie(value, rest) = parseUri(after);
    } else {
      // The opening quote is never closed. If a bracketed part follows, the text before "<" is
      // given the missing quote and parsed again, so "Bob <sip:bob@host> still yields a name and a
      // URI.
      auto a = s.find('<');
      auto b = s.find('>');
      if (a != std::string::npos && a > 0 && b != std::string::npos && a < b) {
        name = parseName(s.substr(0, a) + "\"").first;
        std::tie(value, rest) = parseUri(std::string_view(s).substr(a));
      }
    }
  } else if (StringUtils::startsWith(s, "<")) {
    std::tie(value, rest) = parseUri(s);
  } else {
    // Unquoted text must contain a scheme; without one value stays empty and the parse fails. Both
    // "Bob <sip:bob@host>" and "Bob sip:bob@host" give the name "Bob", which is percent-decoded
    // here, unlike a quoted name.
    long a = getSchemeStart(s);
    if (a >= 0) {
      auto b = s.find('<');
      if (b != std::string::npos && b > 0 && static_cast<long>(b) < a) {
        name = EncodeDecode::percentDecode(StringUtils::trim(std::string_view(s).substr(0, b), StringUtils::CS_LWS));
        std::tie(value, rest) = parseUri(std::string_view(s).substr(b));
      } else {
        std::string before = StringUtils::trim(std::string_view(s).substr(0, a), StringUtils::CS_LWS);
        if (!before.empty()) name = EncodeDecode::percentDecode(before);
        std::tie(value, rest) = parseUri(std::string_view(s).substr(a));
      }
    }
  }

  if (!value) {
    if (!mayFail) kLog.severe("couldn't parse named-uri: " + s);
    return std::nullopt;
  }
  // A blank name is dropped, which keeps the rule that displayName is never blank. The trimming is
  // only for this test; the name is stored untrimmed.
  if (name && !StringUtils::trim(*name).empty()) value->displayName = std::move(name);
  // The returned remainder is ignored: parse1 yields one value, and lists are split beforehand by
  // parseString.
  if (!rest.empty()) parseParameters(rest, value->params);
  return value;
}

std::vector<NamedUri> NamedUri::parseString(std::string_view text) {
  std::string s = StringUtils::trim(text);
  std::vector<std::string> pieces;
  // A leading quoted name and a bracketed URI are copied whole before the comma search, so their
  // commas do not split: "Doe, John" <sip:j@h>;tag=1, <sip:b@h> gives two pieces. Each round
  // consumes text up to a comma or empties s, so the loop ends.
  while (!s.empty()) {
    std::string piece;
    long n = findEndOfQuotedName(s);
    if (n > 0) {
      piece += s.substr(0, n + 1) + " ";
      s = StringUtils::trimLeft(std::string_view(s).substr(n + 1));
    }
    auto e = s.find('>');
    if (StringUtils::startsWith(s, "<") && e != std::string::npos && e > 0) {
      piece += s.substr(0, e + 1);
      s = StringUtils::trimLeft(std::string_view(s).substr(e + 1));
    }
    auto comma = s.find(',');
    if (comma != std::string::npos) {
      piece += s.substr(0, comma);
      s = StringUtils::trimLeft(std::string_view(s).substr(comma + 1));
    } else {
      piece += s;
      s.clear();
    }
    pieces.push_back(std::move(piece));
  }
  std::vector<NamedUri> result;
  // A piece that yields no value is logged and left out, so the remaining entries still reach the
  // caller.
  for (const auto& piece : pieces) {
    if (auto value = parse1(piece)) {
      result.push_back(std::move(*value));
    } else {
      kLog.severe("unable to parse NamedUri from this: " + piece);
    }
  }
  return result;
}

std::vector<NamedUri> NamedUri::parseList(const std::vector<std::string>& texts) {
  std::vector<NamedUri> result;
  for (const auto& text : texts) {
    auto values = parseString(text);
    for (auto& value : values) result.push_back(std::move(value));
  }
  return result;
}

NamedUri NamedUri::fromJson(const Json& map) {
  if (!map.is_object() || !map.contains("uriString") || !map["uriString"].is_string()) {
    throw std::invalid_argument("NamedUri: no uriString");
  }
  auto value = parse1(map["uriString"].get<std::string>());
  if (!value) throw std::invalid_argument("NamedUri: unparsable uriString");
  return std::move(*value);
}

// Brackets are forced because parseUri ends a bare URI at a comma but a bracketed one at ">";
// clone depends on reading this text back.
Json NamedUri::toJson() const { return Json{{"uriString", toStringBuffer(true)}}; }

std::string NamedUri::uriText() const {
  if (uri) return uri->toString();
  if (genericUri) return genericUri->toString();
  return "";
}

std::optional<std::string> NamedUri::escapedDisplayName() const {
  if (!displayName) return std::nullopt;
  std::string out;
  for (char ch : *displayName) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test; the
    // cast keeps UTF-8 names intact.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

// A display name or parameters bring brackets even when not forced, so that parameters stay
// outside the URI. A bare URI comes out only when both are absent. Changing this text also changes
// which values compare equal.
std::string NamedUri::toStringBuffer(bool forceBrackets) const {
  std::string text = uriText();
  std::string out;
  if (displayName && !displayName->empty()) {
    out += "\"" + *escapedDisplayName() + "\" ";
  } else if (params.empty() && !forceBrackets) {
    return text;
  }
  out += "<" + text + ">";
  if (!params.empty()) out += ";" + SipUri::writeParams(params);
  return out;
}

std::string NamedUri::puiName() const {
  if (displayName && !displayName->empty()) return *displayName;
  if (uri) {
    auto name = uri->puiName();
    if (!name.empty()) return name;
  }
  return genericUri ? genericUri->toString() : "";
}

// The user part alone, without host; the host stands in only when no user is set.
std::string NamedUri::simplePuiNr() const {
  if (!uri) return genericUri ? genericUri->toString() : "";
  if (uri->user) return *uri->user;
  return uri->host.value_or("");
}

// One or two elements, with the number last in both cases.
std::vector<std::string> NamedUri::puiNameAndNr() const {
  if (displayName && !displayName->empty()) return {*displayName, simplePuiNr()};
  return {simplePuiNr()};
}

// Display name and user must equal "anonymous", ignoring case, but the host need only contain it,
// as in "anonymous.invalid". Without a SIP URI the display name alone decides.
bool NamedUri::presentationAllowed() const {
  if (displayName && StringUtils::toLower(*displayName) == "anonymous") return false;
  if (!uri) return true;
  if (uri->user && StringUtils::toLower(*uri->user) == "anonymous") return false;
  if (uri->host && StringUtils::toLower(*uri->host).find("anonymous") != std::string::npos) return false;
  return true;
}

}  // namespace pj
