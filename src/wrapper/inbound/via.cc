/*
 * Reads via-parms into ViaParm values and writes them back in one spelling. readViaParm does the
 * parsing with a cursor that moves left to right, and ViaParm::written gives the normal form that
 * writtenVia, topViaToSource and withTopVia put out. Except for its transport, a ViaParm holds
 * views, so the text it was read from must outlive it. For a whole head, topViaOf comes first; its
 * offsets tell withTopVia what to replace and hold for that same head only.
 */
#include "via.h"

#include <algorithm>
#include <set>

#include "header_names.h"
#include "sip_text.h"

namespace pjw {
namespace {

constexpr std::size_t kLargestPort = 65535;

// Compared by range, so no locale matters and a byte above 0x7F is no letter, even where char is
// signed.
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
  // Only one final '.' is taken off; "a.." still ends in an empty label and is refused below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t labels = 0;
  bool numeric = true;
  std::string_view last;
  // The `<=` makes the loop see an empty label after a last '.'; the step to end + 1 then ends it.
  for (std::size_t at = 0; at <= host.size();) {
    const std::size_t end = std::min(host.find('.', at), host.size());
    const std::string_view label = host.substr(at, end - at);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
      if (!isAsciiLetter(ch) && !isAsciiDigit(ch) && ch != '-') return false;
    }
    // The digit and size tests come first, so std::stoi gets at most three digits and cannot
    // throw.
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

// A port as a number from 1 to 65535 (leading zeros are digits like any other).
bool isUsablePort(std::string_view port) {
  if (!allDigits(port)) return false;
  // For "000" the search finds nothing and the size is taken, which leaves no significant digits:
  // port 0 is refused.
  const std::size_t zeros = std::min(port.find_first_not_of('0'), port.size());
  const std::string_view significant = port.substr(zeros);
  // At most five digits remain, so the sum below cannot overflow: "0005060" counts as 5060, while
  // "99999999999" is refused by its length.
  if (significant.empty() || significant.size() > 5) return false;
  std::size_t number = 0;
  for (const char ch : significant) number = number * 10 + static_cast<std::size_t>(ch - '0');
  return number <= kLargestPort;
}

}  // namespace

std::optional<std::string_view> ViaParm::parameter(std::string_view name) const {
  // In a parm from readViaParm the first match is the only one, since a repeated name is refused
  // there.
  for (const Parameter& p : parameters) {
    if (p.name == name) return p.value.value_or(std::string_view());
  }
  return std::nullopt;
}

// Blanks are not kept: "sip / 2.0 / udp h : 5060 ; rport" read and written again is "SIP/2.0/UDP
// h:5060;rport". The port and the parameters keep their own spelling and order.
std::string ViaParm::written() const {
  std::string out = "SIP/2.0/" + transport + " ";
  out += host;
  if (port) out.append(":").append(*port);
  for (const Parameter& p : parameters) {
    out.append(";").append(p.name);
    if (p.value) out.append("=").append(*p.value);
  }
  return out;
}

// Each step moves `at` past what it read or returns nothing, so a caller never gets a half-read
// parm. `top` matters for the port alone.
std::optional<ViaParm> readViaParm(std::string_view parm, bool top) {
  ViaParm read;
  std::size_t at = 0;
  // sent-protocol: three tokens between slashes, blanks around the slashes.
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      at = skipBlanks(parm, at);
      if (at >= parm.size() || parm[at] != '/') return std::nullopt;
      at = skipBlanks(parm, at + 1);
    }
    const std::size_t end = tokenEnd(parm, at);
    if (end == at) return std::nullopt;
    const std::string_view word = parm.substr(at, end - at);
    if (part < 2 && !equalsLower(word, part == 0 ? "sip" : "2.0")) return std::nullopt;
    if (part == 2) {
      // Copied, not viewed, because the upper-case form may not occur in the text.
      read.transport = std::string(word);
      std::transform(read.transport.begin(), read.transport.end(), read.transport.begin(),
                     [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; });
    }
    at = end;
  }
  // One or more blanks, then the sent-by.
  const std::size_t hostStart = skipBlanks(parm, at);
  // "SIP/2.0/UDP[::1]" ends here: the token stops at '[' with no blank before it.
  if (hostStart == at) return std::nullopt;
  std::size_t hostEnd = hostStart;
  if (hostStart < parm.size() && parm[hostStart] == '[') {
    hostEnd = parm.find(']', hostStart);
    if (hostEnd == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so written() puts them out again.
    ++hostEnd;
  } else {
    while (hostEnd < parm.size() && (isAsciiLetter(parm[hostEnd]) || isAsciiDigit(parm[hostEnd]) ||
                                     parm[hostEnd] == '-' || parm[hostEnd] == '.')) {
      ++hostEnd;
    }
  }
  read.host = parm.substr(hostStart, hostEnd - hostStart);
  // The scan stops at the first character no host has. In "a_b" the host read is "a", and the '_'
  // is refused by the parameter loop, which takes nothing but ';'.
  if (!isViaHost(read.host)) return std::nullopt;
  at = skipBlanks(parm, hostEnd);
  if (at < parm.size() && parm[at] == ':') {
    // A port that is no number ("50x") is read as it came: topViaToSource
    // leaves it out of a request's top Via, and belle-sip parses no other
    // (stack_framing.h refuses the message then).
    const std::size_t portStart = skipBlanks(parm, at + 1);
    std::size_t portEnd = portStart;
    while (portEnd < parm.size() && (isAsciiDigit(parm[portEnd]) || isAsciiLetter(parm[portEnd]))) ++portEnd;
    if (portEnd == portStart) return std::nullopt;
    read.port = parm.substr(portStart, portEnd - portStart);
    if (!top && !isUsablePort(*read.port)) return std::nullopt;
    at = skipBlanks(parm, portEnd);
  }
  // The parameters: ";name" or ";name=value", blanks around ';' and '=';
  // each name once (belle-sip keeps the last of two branches).
  std::set<std::string> names;
  // At the top of each round `at` is at the end or on a character that is no blank. A ';' with no
  // name after it is refused.
  while (at < parm.size()) {
    if (parm[at] != ';') return std::nullopt;
    const std::size_t nameStart = skipBlanks(parm, at + 1);
    const std::size_t nameEnd = tokenEnd(parm, nameStart);
    if (nameEnd == nameStart) return std::nullopt;
    ViaParm::Parameter parameter{parm.substr(nameStart, nameEnd - nameStart), std::nullopt};
    // Names are compared in lower case, so ";branch=a;Branch=b" is refused although parameter()
    // would tell the two apart.
    if (!names.insert(lowerAscii(parameter.name)).second) return std::nullopt;
    at = skipBlanks(parm, nameEnd);
    if (at < parm.size() && parm[at] == '=') {
      const std::size_t valueStart = skipBlanks(parm, at + 1);
      std::size_t valueEnd = valueStart;
      // A bracketed value is taken for a parameter of whatever name, but must hold an IPv6 text;
      // the brackets stay in the value.
      if (valueStart < parm.size() && parm[valueStart] == '[') {
        valueEnd = parm.find(']', valueStart);
        if (valueEnd == std::string_view::npos || !isIpv6Text(parm.substr(valueStart + 1, valueEnd - valueStart - 1))) {
          return std::nullopt;
        }
        ++valueEnd;
      } else if (equalsLower(parameter.name, "received")) {
        // A ':' ends a token, so tokenEnd would cut "2001:db8::1" after "2001"; an address is
        // scanned by its own characters instead.
        while (valueEnd < parm.size() && (isHexDigit(parm[valueEnd]) || parm[valueEnd] == ':' || parm[valueEnd] == '.')) {
          ++valueEnd;
        }
        const std::string_view address = parm.substr(valueStart, valueEnd - valueStart);
        if (!isViaHost(address) && !isIpv6Text(address)) return std::nullopt;
      } else {
        valueEnd = tokenEnd(parm, valueStart);
      }
      // ";name=" is refused, unlike ";name", which has no value at all.
      if (valueEnd == valueStart) return std::nullopt;
      parameter.value = parm.substr(valueStart, valueEnd - valueStart);
      at = skipBlanks(parm, valueEnd);
    }
    read.parameters.push_back(parameter);
  }
  return read;
}

std::vector<std::optional<std::string>> writtenViaParms(std::string_view value, bool holdsTop) {
  std::vector<std::optional<std::string>> parms;
  // An empty value gives one unread via-parm, and so does a ',' at the end, so writtenVia refuses
  // both.
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t end = std::min(value.find(',', at), value.size());
    const std::optional<ViaParm> parm = readViaParm(trimmedBlanks(value.substr(at, end - at)), holdsTop && parms.empty());
    parms.push_back(parm ? std::optional<std::string>(parm->written()) : std::nullopt);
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
  // What follows the first via-parm is kept as it came, its ',' included: "SIP/2.0/UDP h:50x,
  // SIP/2.0/UDP b" becomes "SIP/2.0/UDP h;rport, SIP/2.0/UDP b".
  const std::size_t end = std::min(value.find(','), value.size());
  std::optional<ViaParm> parm = readViaParm(trimmedBlanks(value.substr(0, end)), true);
  // Nothing is also the answer for a via-parm that cannot be read, so it does not tell that the
  // Via is well formed.
  if (!parm || !parm->port || isUsablePort(*parm->port)) return std::nullopt;
  parm->port.reset();
  // Written in any case it asks for rport already (and a name is read once).
  const bool rport = std::any_of(parm->parameters.begin(), parm->parameters.end(),
                                 [](const ViaParm::Parameter& p) { return equalsLower(p.name, "rport"); });
  // The name is a view of a string literal, which outlives the parm.
  if (!rport) parm->parameters.push_back({"rport", std::nullopt});
  return parm->written() + std::string(value.substr(end));
}

std::optional<TopVia> topViaOf(std::string_view head) {
  // Starting at the first CRLF skips the start line; `pos` then stays on the CRLF before the next
  // line to read.
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();) {
    const std::size_t start = pos + 2;
    const std::size_t lineEnd = std::min(head.find("\r\n", start), head.size());
    pos = lineEnd == head.size() ? std::string_view::npos : lineEnd;
    const std::optional<HeaderLine> header = headerLine(head.substr(start, lineEnd - start));
    if (!header || !isStackHeader(header->name, "via")) continue;
    // The subtraction needs header->text to be a view into `head`, not a copy.
    const std::size_t valueStart = static_cast<std::size_t>(header->text.data() - head.data());
    const std::size_t end = std::min(head.find(',', valueStart), lineEnd);
    const std::string_view text = head.substr(valueStart, end - valueStart);
    const std::string_view trimmed = trimmedBlanks(text);
    std::optional<ViaParm> parm = readViaParm(trimmed, true);
    // A later Via is not tried: it would not be the top one.
    if (!parm) return std::nullopt;
    // Blanks around the via-parm lie outside the range, so withTopVia leaves them in place.
    const std::size_t parmStart = static_cast<std::size_t>(trimmed.data() - head.data());
    return TopVia{parmStart, parmStart + trimmed.size(), std::move(*parm)};
  }
  return std::nullopt;
}

std::optional<std::string_view> topViaBranch(std::string_view head) {
  const std::optional<TopVia> top = topViaOf(head);
  if (!top) return std::nullopt;
  const std::optional<std::string_view> branch = top->parm.parameter("branch");
  if (!branch || branch->empty()) return std::nullopt;
  // Still valid after `top` is gone, as it views `head`.
  return branch;
}

std::string withTopVia(std::string_view head, const TopVia& top, const ViaParm& parm) {
  return std::string(head.substr(0, top.start)) + parm.written() + std::string(head.substr(top.end));
}

}  // namespace pjw
