/*
 * Decides whether a URI is short enough to be dialled and returns the reason as text when it is
 * not. The SipUri overload prints the URI and checks the user part, then the host, then the
 * longest run of letters, digits and '-', so the first bound passed is the one reported. The
 * NamedUri overload passes a SIP URI to the first and measures another URI as one piece.
 */
#include "pj/types/sip_target_bounds.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace pj {
namespace {

// The longest run of letters, digits and '-' outside parameters (from a
// ';' or '?' on).
std::size_t longestRun(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char ch : text) {
    if (ch == ';' || ch == '?') break;
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') {
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  return longest;
}

std::string tooLong(const char* what, std::size_t size, std::size_t bound) {
  return std::string(what) + " of " + std::to_string(size) + " characters (at most " + std::to_string(bound) + ")";
}

}  // namespace

std::optional<std::string> sipTargetBeyondBounds(const SipUri& uri) {
  // As printed: percent-encoding makes a user part longer, never shorter.
  const std::string printed = uri.toString();
  std::string_view rest(printed);
  rest.remove_prefix(rest.find(':') + 1);
  const bool hasHost = uri.host && !uri.host->empty();
  // A user part is encoded without '@', so the first one ends it.
  const std::size_t at = rest.find('@');
  // With a host but no '@' the printed text starts at the host, so the user part is empty. Without
  // a host everything after the scheme counts.
  std::string_view userPart = hasHost ? (at == std::string_view::npos ? std::string_view() : rest.substr(0, at)) : rest;
  if (userPart.size() > SipTargetBounds::kUserPart) return tooLong("a user part", userPart.size(), SipTargetBounds::kUserPart);
  if (hasHost && uri.host->size() > SipTargetBounds::kHost) return tooLong("a host", uri.host->size(), SipTargetBounds::kHost);
  const std::size_t run = std::max(longestRun(userPart), hasHost ? longestRun(*uri.host) : 0);
  if (run > SipTargetBounds::kRun) {
    return std::to_string(run) + " letters or digits in a row (at most " + std::to_string(SipTargetBounds::kRun) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> sipTargetBeyondBounds(const NamedUri& target) {
  if (target.uri) return sipTargetBeyondBounds(*target.uri);
  if (target.genericUri && target.genericUri->toString().size() > SipTargetBounds::kUserPart) {
    return tooLong("a URI", target.genericUri->toString().size(), SipTargetBounds::kUserPart);
  }
  return std::nullopt;
}

}  // namespace pj
