/*
 * Parses SIP, SIPS and tel URIs into fields, prints them back, and cleans typed phone numbers. The
 * text constructor cuts off headers, then parameters, then the scheme, and splits the remaining
 * address at '@'; toString joins the same parts again. User, password and parameters are held
 * decoded, so they are encoded on output, each with its own set of allowed characters.
 * fromUserInput chooses between the constructor and the number cleaning and fills gaps from the
 * identity.
 */
#include "pj/types/sip_uri.h"

#include <functional>

#include "helper/number_helper.h"
#include "helper/string_utils.h"
#include "pj/sip_helper.h"

namespace pj {
namespace {
using helper::StringUtils;

// Accepts an optional sign and decimal digits after trimming. Empty text, a lone sign, another
// character or a number too large gives none instead of a partial value, so "50x" yields no port.
std::optional<int64_t> parseInt(std::string_view text) {
  std::string t = StringUtils::trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i >= t.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    // Tested before the multiplication, because signed overflow would be undefined behaviour.
    if (value > (INT64_MAX - (t[i] - '0')) / 10) return std::nullopt;
    value = value * 10 + (t[i] - '0');
  }
  return negative ? -value : value;
}

constexpr std::pair<Scheme, std::string_view> kSchemes[] = {
    {Scheme::sip, "sip:"}, {Scheme::sips, "sips:"}, {Scheme::tel, "tel:"}};

// Control characters never go out raw in a host: a typed "h\r\nX: y" must
// not become a header line on the wire.
void appendHost(const std::string& host, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      // The high four bits come first, so a carriage return (0x0d) becomes "%0d".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}
}  // namespace

const char* SchemeExtension::name(Scheme scheme) {
  switch (scheme) {
    case Scheme::sip: return "sip";
    case Scheme::sips: return "sips";
    case Scheme::tel: return "tel";
  }
  return "sip";
}

void readParams(const std::vector<std::string>& elements, ParamMap& map) {
  for (const auto& element : elements) {
    std::string e = StringUtils::trimLeft(element);
    // Parameter text cut from a URI starts with ';', so its first piece is empty and is skipped
    // here.
    if (e.empty()) continue;
    auto pieces = StringUtils::split(e, "=");
    // One '=' makes a name and a value. "lr" has none and is stored with a null value, which
    // writeParams prints without '='.
    if (pieces.size() == 2) {
      map.set(EncodeDecode::percentDecode(StringUtils::trim(pieces[0])), EncodeDecode::percentDecode(pieces[1]));
    } else {
      map.set(EncodeDecode::percentDecode(e), std::nullopt);
    }
  }
}

SipUri::SipUri(std::string_view text) {
  // Build into a local value so a decoding error leaves nothing half-made.
  SipUri uri;
  auto questionPieces = StringUtils::split(text, "?");
  const std::string& proper = questionPieces[0];
  if (questionPieces.size() >= 2 && !questionPieces[1].empty()) {
    readParams(StringUtils::split(questionPieces[1], "&"), uri.headers);
  }

  auto at = proper.find('@');
  size_t end;
  // With a user part the search for ';' starts at the '@', so in "sip:12;a=b@host;c=d" the
  // parameter a=b stays in the address and c=d goes to the URI's parameters. An '@' at the very
  // start does not count as ending a user part.
  if (at == 0 || at == std::string::npos) {
    end = proper.find(';');
  } else {
    end = proper.find(';', at);
  }
  if (end == std::string::npos) end = proper.size();
  std::string address = proper.substr(0, end);
  auto paramList = StringUtils::split(std::string_view(proper).substr(end), ";");

  // Five characters cover the longest prefix, "sips:". The lowered copy serves the comparison
  // alone; the address keeps its case.
  std::string lowered = StringUtils::toLower(address.substr(0, 5));
  for (const auto& [scheme, prefix] : kSchemes) {
    if (StringUtils::startsWith(lowered, prefix)) {
      uri.scheme = scheme;
      address.erase(0, prefix.size());
      break;
    }
  }

  std::optional<std::string> userInfo;
  std::optional<std::string> hostText;
  auto atPieces = StringUtils::split(address, "@");
  if (atPieces.size() >= 2) {
    userInfo = atPieces[0];
    hostText = atPieces[1];
  } else if (uri.scheme == Scheme::tel) {
    // A tel URI without '@' has no host, so its parameters belong to the number. The list is
    // cleared because the last step would otherwise add them to uriParams as well.
    userInfo = atPieces[0];
    readParams(paramList, uri.userParams);
    paramList.clear();
  } else {
    hostText = atPieces[0];
  }

  if (userInfo && !userInfo->empty()) {
    std::string rest = *userInfo;
    // The password is cut off before the parameters are split, matching toString, which prints it
    // after them: "u;a=b:pw" gives user "u", parameter a=b and password "pw".
    auto colon = rest.rfind(':');
    if (colon != std::string::npos) {
      uri.password = EncodeDecode::percentDecode(std::string_view(rest).substr(colon + 1));
      rest.erase(colon);
    }
    auto semiPieces = StringUtils::split(rest, ";");
    uri.user = EncodeDecode::percentDecode(semiPieces[0]);
    semiPieces.erase(semiPieces.begin());
    readParams(semiPieces, uri.userParams);
  }

  if (hostText) {
    // An IPv6 address has colons of its own, so the closing bracket ends the host. "[::1]:5070"
    // leaves ":5070", from which the colon is dropped; the size check asks for at least one
    // character after it.
    if (StringUtils::startsWith(*hostText, "[")) {
      auto pieces = StringUtils::split(*hostText, "]");
      uri.host = pieces[0] + "]";
      if (pieces.size() >= 2 && pieces[1].size() >= 2) uri.port = parseInt(std::string_view(pieces[1]).substr(1));
    } else {
      auto pieces = StringUtils::split(*hostText, ":");
      uri.host = pieces[0];
      if (pieces.size() >= 2) uri.port = parseInt(pieces[1]);
    }
  }

  readParams(paramList, uri.uriParams);
  *this = std::move(uri);
}

SipUri SipUri::fromUserInput(std::string_view input, const helper::IdentityParams* identity, bool skipCheck) {
  SipUri uri;
  // Text with none of these characters is taken as a plain number or user name and gets the
  // identity's host and port. Anything else goes to the parser, which may throw UriDecodeError.
  if (input.find_first_of(":@[.") == std::string_view::npos) {
    uri.user = cleanPhoneNr(std::string(input), identity, skipCheck);
    if (identity) {
      uri.host = identity->domain;
      uri.port = identity->port;
    }
  } else {
    uri = SipUri(input);
  }
  // A transport named in the input wins over the identity's.
  if (identity && !uri.uriParams.contains("transport")) {
    uri.uriParams.set("transport", identity->secure ? "TLS" : "TCP");
  }
  return uri;
}

std::optional<SipUri> SipUri::fromJson(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find("uriString");
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return SipUri(it->get<std::string>());
}

Json SipUri::toJson() const { return Json{{"uriString", toString()}}; }

std::string SipUri::writeParams(const ParamMap& map, std::string_view delimiter) {
  return writeParams(map, delimiter, EncodeDecode::kParamChars);
}

std::string SipUri::writeParams(const ParamMap& map, std::string_view delimiter, std::string_view allowed) {
  std::string out;
  const auto& set = EncodeDecode::canonicalTable(allowed);
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += delimiter;
    first = false;
    EncodeDecode::uriEncodeBytes(set, name, out);
    if (value) {
      out += '=';
      EncodeDecode::uriEncodeBytes(set, *value, out);
    }
  }
  return out;
}

std::string SipUri::toString() const {
  std::string out = SchemeExtension::name(scheme);
  out += ':';
  std::string userPart;
  if (user) userPart = EncodeDecode::percentEnc(*user, EncodeDecode::kUserChars);
  if (!userParams.empty()) userPart += ";" + writeParams(userParams);
  if (password) userPart += ":" + EncodeDecode::percentEnc(*password, EncodeDecode::kPasswordChars);
  out += userPart;
  if (host) {
    // The '@' depends on the whole user part, so a URI with user parameters or a password but no
    // user still gets one.
    if (!userPart.empty()) out += '@';
    appendHost(*host, out);
  }
  if (port && *port != 5060) out += ":" + std::to_string(*port);
  if (!uriParams.empty()) out += ";" + writeParams(uriParams);
  if (!headers.empty()) out += "?" + writeParams(headers, "&", EncodeDecode::kHeaderChars);
  return out;
}

// Leaves out scheme, port and parameters, so URIs that differ in these alone give the same text,
// and toLog the same hash.
std::string SipUri::userAtHost() const {
  std::string out;
  bool hasHost = host && !host->empty();
  if (user && !user->empty()) {
    out = EncodeDecode::percentEnc(*user, EncodeDecode::kUserChars);
    if (hasHost) out += '@';
  }
  if (hasHost) out += *host;
  return out;
}

std::string SipUri::puiName() const {
  if (user) return *user;
  if (host) return *host;
  return toString();
}

std::string SipUri::toLog() const {
  std::string out;
  if (user && !user->empty()) {
    // Keep the whole first UTF-8 character.
    size_t len = 1;
    while (len < user->size() && (static_cast<unsigned char>((*user)[len]) & 0xC0) == 0x80) ++len;
    out = user->substr(0, len) + "*";
  }
  // std::hash promises equal results only within one run of the program, so hashes from different
  // runs need not match.
  out += "(" + std::to_string(std::hash<std::string>{}(userAtHost())) + ")";
  return out;
}

std::pair<std::optional<std::string>, bool> SipUri::cleanPhoneNumber(const std::optional<std::string>& text,
                                                                    const helper::IdentityParams* identity,
                                                                    bool skipCheck) {
  if (!text) return {std::nullopt, false};
  // Text that is no phone number, such as a name, comes back unchanged with false.
  if (!isPhoneNumberValid(*text)) return {text, false};
  std::string cleaned;
  for (char c : *text) {
    if (c == '.' || c == '_' || c == '|' || c == '[' || c == ']' || c == '\t' || c == '\\' || c == '/') continue;
    cleaned += c;
  }
  // The number parser is asked just for a leading 0 or +, with the region taken from the identity.
  // If it finds nothing, or with skipCheck, the digits and '+' below are the result.
  if (!skipCheck && (StringUtils::startsWith(cleaned, "0") || StringUtils::startsWith(cleaned, "+"))) {
    if (auto parsed = helper::parsePhoneNumber(cleaned, helper::regionOf(identity))) {
      return {parsed->international, true};
    }
  }
  // Drops the separators still left: "030 12-34" becomes "0301234".
  std::string digits;
  for (char c : cleaned) {
    if ((c >= '0' && c <= '9') || c == '+') digits += c;
  }
  return {digits, true};
}

std::optional<std::string> SipUri::cleanPhoneNr(const std::optional<std::string>& text,
                                                const helper::IdentityParams* identity, bool skipCheck) {
  return cleanPhoneNumber(text, identity, skipCheck).first;
}

}  // namespace pj
