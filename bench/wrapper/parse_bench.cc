// belle-sip's parse time of what the engine's datagram and stream checks
// let through (src/wrapper/datagram_filter.h): ordinary registrar traffic
// and, for each kind of costly line, the message with as many of those lines
// as the limits admit (the costliest such message that reaches the parser).
// The least of 21 parses of each, in milliseconds. The suite only checks
// that these parse without a stall (wrapper_stream_gate_test).
//
//   build/bin/wrapper_parse_bench
#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "datagram_filter.h"
#include "raw_sip.h"

namespace {

const SipTarget kTarget{"TCP", "127.0.0.1:5060", "127.0.0.1:40000"};

// The least time of a few parses; negative when it does not parse.
double parseMs(const std::string& message) {
  double least = -1;
  for (int i = 0; i < 21; ++i) {
    const auto start = std::chrono::steady_clock::now();
    belle_sip_message_t* parsed = belle_sip_message_parse(message.c_str());
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (parsed == nullptr) return -1;
    belle_sip_object_unref(parsed);
    least = least < 0 ? took : std::min(least, took);
  }
  return least;
}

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

int main() {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  std::string dottedUser;  // the parser reads ahead over it for its '@'
  while (dottedUser.size() < 252) dottedUser += "uuuuuuu.";
  dottedUser.resize(252);
  std::string params;  // without a user part, read ahead for an '@' as well
  for (int i = 0; params.size() < 230; ++i) params += ";p" + std::to_string(i) + "=vvvvvv";
  const std::string longLabel = "Via: SIP/2.0/UDP " + std::string(64, 'h') + ".example:5060;branch=z9hG4bKa";
  const std::string longUser = "Contact: <sip:" + dottedUser + "@127.0.0.1>";
  const std::string longRoute = "Record-Route: <sip:proxy.example" + params + ">";
  std::vector<std::pair<std::string, std::string>> messages = registrarTrafficMessages();
  messages.push_back({"host_labels_of_64", mostAdmitted({longLabel})});
  messages.push_back({"user_parts_of_252", mostAdmitted({longUser})});
  messages.push_back({"routes_without_user", mostAdmitted({longRoute})});
  messages.push_back({"all_mixed", mostAdmitted({longLabel, longUser, longRoute})});
  int failed = 0;
  for (const auto& [name, bytes] : messages) {
    const bool admitted = pjw::admitDatagram(bytes).bytes.has_value();
    const double ms = parseMs(bytes);
    std::printf("%-34s %6zu bytes  %s  parsed in %7.3f ms\n", name.c_str(), bytes.size(),
                admitted ? "admitted" : "REFUSED ", ms);
    failed += !admitted || ms < 0;
  }
  return failed == 0 ? 0 : 1;
}
