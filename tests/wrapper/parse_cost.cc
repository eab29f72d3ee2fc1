#include "parse_cost.h"

#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <cstddef>

#include "inbound/datagram_filter.h"
#include "raw_sip.h"

namespace {

const SipTarget kTarget{"TCP", "127.0.0.1:5060", "127.0.0.1:40000"};

// An OPTIONS with as many of the lines (taken in turn, each kind until one
// more would be refused) as the limits let through.
std::string mostAdmitted(std::vector<std::string> kinds) {
  std::vector<std::string> lines;
  std::string admitted = sipRequest(kTarget, "OPTIONS", "most");
  for (std::size_t i = 0; !kinds.empty() && i < 200; ++i) {
    const std::size_t kind = i % kinds.size();
    lines.push_back(kinds[kind]);
    const std::string next = sipRequest(kTarget, "OPTIONS", "most", lines);
    if (pjw::admitDatagram(next).bytes) {
      admitted = next;
      continue;
    }
    lines.pop_back();
    kinds.erase(kinds.begin() + static_cast<std::ptrdiff_t>(kind));
  }
  return admitted;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> mostAdmittedMessages() {
  std::string dottedUser;  // the parser reads ahead over it for its '@'
  while (dottedUser.size() < 252) dottedUser += "uuuuuuu.";
  dottedUser.resize(252);  // with "sip:" the longest word let through
  std::string params;  // without a user part, read ahead for an '@' as well
  for (int i = 0; params.size() < 230; ++i) params += ";p" + std::to_string(i) + "=vvvvvv";
  const std::string longLabel = "Via: SIP/2.0/UDP " + std::string(64, 'h') + ".example:5060;branch=z9hG4bKa";
  const std::string longUser = "Contact: <sip:" + dottedUser + "@127.0.0.1>";
  const std::string longRoute = "Record-Route: <sip:proxy.example" + params + ">";
  return {
      {"host_labels_of_64", mostAdmitted({longLabel})},
      {"user_parts_of_252", mostAdmitted({longUser})},
      {"routes_without_user", mostAdmitted({longRoute})},
      {"all_mixed", mostAdmitted({longLabel, longUser, longRoute})},
  };
}

std::optional<std::chrono::duration<double, std::milli>> leastParseTime(const std::string& message, int runs) {
  std::optional<std::chrono::duration<double, std::milli>> least;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    belle_sip_message_t* parsed = belle_sip_message_parse(message.c_str());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (parsed == nullptr) return std::nullopt;
    belle_sip_object_unref(parsed);
    least = std::min(least.value_or(took), took);
  }
  return least;
}
