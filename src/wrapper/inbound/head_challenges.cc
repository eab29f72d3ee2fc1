// The challenges of a 401 or 407 (head_check.h): each as RFC 3261 writes
// one, and only those the stack answers handed on.
#include "header_names.h"
#include "head_scan.h"

namespace pjw {
namespace {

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

}  // namespace

void checkChallengesLine(HeadScan& scan, ChallengesState& state, const ScannedLine& at) {
  // A challenge is Digest with a realm (RFC 3261, 22.4): liblinphone made
  // a text of the null realm of another ("WWW-Authenticate: Digthorized"
  // in a 401) and the program ended. belle-sip answers the first
  // challenge of a realm only, and sends no credentials for one of an
  // algorithm it lacks: such a challenge is left out, so that one it can
  // answer further on is taken (RFC 8760 has the strongest come first).
  if (!scan.answer() ||
      (!isStackHeader(at.header.name, "www-authenticate") && !isStackHeader(at.header.name, "proxy-authenticate"))) {
    return;
  }
  const Challenge challenge = readChallenge(at.header.value());
  if (challenge == Challenge::unsound) scan.beyond("a challenge that is no Digest with a realm");
  if (challenge == Challenge::answerable) ++state.answerable;
  if (challenge == Challenge::unanswerable) {
    if (scan.verdict().leftOut.empty()) scan.verdict().leftOut = "a challenge of an algorithm the stack cannot answer";
    scan.remove(at);
  }
}

}  // namespace pjw
