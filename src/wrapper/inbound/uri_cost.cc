#include "uri_cost.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "header_names.h"
#include "sip_text.h"

namespace pjw {
namespace {

// Headers whose values belle-sip parses as URIs, name-addrs, hosts or
// credentials, with their compact forms.
// By the names belle-sip files them under (stackHeaderName); "b" is no
// compact name of belle-sip's, but one of RFC 3892's for Referred-By.
constexpr std::array<std::string_view, 29> kUriHeaders = {
    "from", "to", "contact", "via", "route", "record-route", "refer-to",
    "referred-by", "b", "p-asserted-identity", "p-preferred-identity", "diversion",
    "service-route", "path", "remote-party-id", "reply-to", "call-info", "alert-info",
    "error-info", "history-info", "replaces", "p-called-party-id", "p-associated-uri",
    "authorization", "proxy-authorization", "www-authenticate", "proxy-authenticate",
    "authentication-info"};

}  // namespace

bool UriCost::carriesUris(std::string_view name) {
  const std::string_view filed = stackHeaderName(name);
  return std::any_of(kUriHeaders.begin(), kUriHeaders.end(),
                     [filed](std::string_view uri) { return equalsLower(filed, uri); });
}

void UriCost::startHeader(std::string_view name) {
  endElement();
  credentials_ = equalsLower(name, "authorization") || equalsLower(name, "proxy-authorization");
  via_ = equalsLower(stackHeaderName(name), "via");
  quoted_ = escaped_ = angle_ = false;
}

void UriCost::read(std::string_view text) {
  for (const char ch : text) {
    if (over_) return;
    ++element_;
    if (element_ == limits_.uriElement + 1) beyond("a URI element longer than " + std::to_string(limits_.uriElement));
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

void UriCost::endRun() {
  if (run_ > limits_.uriRun) beyond("a URI part longer than " + std::to_string(limits_.uriRun));
  runSquares_ += run_ * run_;
  if (runSquares_ > limits_.uriRunSquares) beyond("URI parts too long in all");
  run_ = 0;
}

void UriCost::endWord() {
  endRun();
  if (word_ > limits_.uriWord) beyond("a URI word longer than " + std::to_string(limits_.uriWord));
  wordSquares_ += word_ * word_;
  if (wordSquares_ > limits_.uriWordSquares) beyond("URI words too long in all");
  word_ = 0;
  inParameters_ = false;
}

void UriCost::endElement() {
  endWord();
  element_ = 0;
  linearTail_ = false;
}

void UriCost::beyond(std::string why) {
  if (!over_) noteBeyond_(std::move(why));
  over_ = true;
}

}  // namespace pjw
