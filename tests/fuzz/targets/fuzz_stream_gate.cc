// The engine's readers of framing and numbers on any bytes: the stream gate
// on the input cut into reads (the first byte says how), the datagram check
// on it whole, and the times and top Via of each of its lines. What they
// hand the stack is checked against the stack's own parser: no time or
// count it reads beyond what it computes with, nothing the engine wrote that it
// would write otherwise again, and a message under way ends the stream once
// its time is over.
#include <belle-sip/belle-sip.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inbound/datagram_filter.h"
#include "inbound/sip_text.h"
#include "inbound/stack_numbers.h"
#include "stack_turn.h"
#include "inbound/stream_gate.h"
#include "inbound/via.h"

namespace {

constexpr int kLongest = static_cast<int>(pjw::kLongestStackSeconds);
// belle-sip's URI parser takes time growing with the square of a URI: the
// stack's reading of a written line is looked at for short lines only.
constexpr std::size_t kParsedLine = 512;

void require(bool condition) {
  if (!condition) std::abort();
}

// The times belle-sip reads from a header line the engine wrote are within
// what the stack computes with (-1 where it reads none).
void checkStackReading(const std::string& line) {
  if (line.size() > kParsedLine) return;
  belle_sip_header_t* header = belle_sip_header_parse(line.c_str());
  if (header == nullptr) return;  // the stack drops a header it cannot parse
  belle_sip_object_ref(header);
  for (belle_sip_header_t* it = header; it != nullptr; it = belle_sip_header_get_next(it)) {
    if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(it, belle_sip_header_contact_t)) {
      const int expires = belle_sip_header_contact_get_expires(BELLE_SIP_HEADER_CONTACT(it));
      require(expires >= -1 && expires <= kLongest);
    } else if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(it, belle_sip_header_expires_t)) {
      const int expires = belle_sip_header_expires_get_expires(BELLE_SIP_HEADER_EXPIRES(it));
      require(expires >= 0 && expires <= kLongest);
    } else if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(it, belle_sip_header_subscription_state_t)) {
      auto* state = BELLE_SIP_HEADER_SUBSCRIPTION_STATE(it);
      const int expires = belle_sip_header_subscription_state_get_expires(state);
      const int retry = belle_sip_header_subscription_state_get_retry_after(state);
      require(expires >= -1 && expires <= kLongest && retry >= -1 && retry <= kLongest);
    } else if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(it, belle_sip_header_retry_after_t)) {
      const int retry = belle_sip_header_retry_after_get_retry_after(BELLE_SIP_HEADER_RETRY_AFTER(it));
      require(retry >= 0 && retry <= kLongest);
    } else if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(it, belle_sip_header_session_expires_t)) {
      const int delta = belle_sip_header_session_expires_get_delta(BELLE_SIP_HEADER_SESSION_EXPIRES(it));
      require(delta >= 0 && delta <= kLongest);
    } else if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(it, belle_sip_header_max_forwards_t)) {
      const int hops = belle_sip_header_max_forwards_get_max_forwards(BELLE_SIP_HEADER_MAX_FORWARDS(it));
      require(hops >= 0 && hops <= 255);
    } else if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(it, belle_sip_header_cseq_t)) {
      require(belle_sip_header_cseq_get_seq_number(BELLE_SIP_HEADER_CSEQ(it)) <= 2147483647u);
    }
  }
  belle_sip_object_unref(header);
}

// Each line of the input read as a header line: what the engine writes of
// it is read by its own readers as written (nothing to write again), and by
// the stack within its times.
void checkLines(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::optional<pjw::HeaderLine> header = pjw::headerLine(text.substr(pos, eol - pos));
    pos = eol + 2;
    if (!header) continue;
    for (auto reader : {pjw::stackTimeLine, pjw::stackCountLine}) {
      const std::optional<pjw::WrittenLine> timed = reader(header->name, header->value());
      if (!timed || !timed->why.empty()) continue;
      const std::optional<pjw::HeaderLine> written = pjw::headerLine(timed->line);
      require(written.has_value());
      const std::optional<pjw::WrittenLine> again = reader(written->name, written->value());
      require(again && again->why.empty() && again->line == timed->line);
      checkStackReading(timed->line);
    }
    if (pjw::equalsLower(header->name, "via") || pjw::equalsLower(header->name, "v")) {
      if (std::optional<std::string> via = pjw::topViaToSource(header->value())) {
        require(!pjw::topViaToSource(*via));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const StackTurn turn;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkLines(text);

  // A datagram hands on a head the engine would not write otherwise.
  const pjw::DatagramVerdict datagram = pjw::admitDatagram(text);
  if (datagram.bytes) {
    const std::size_t start = datagram.bytes->find_first_not_of("\r\n");
    const std::size_t headEnd = datagram.bytes->find("\r\n\r\n");
    if (start != std::string::npos && headEnd != std::string::npos) {
      require(!pjw::checkHead(std::string_view(*datagram.bytes).substr(start, headEnd + 2 - start)).written);
    }
  }

  // The stream in reads of 1 to 64 bytes, the sizes following the first byte.
  pjw::StreamGate gate;
  std::string out;
  const auto ignore = [](const std::string&) {};
  std::size_t read = static_cast<std::size_t>(data[0] % 64) + 1;
  for (std::size_t at = 0; at < text.size(); at += read, read = read % 64 + 1) {
    gate.take(text.substr(at, read), out, ignore);
  }
  const auto start = std::chrono::steady_clock::now();
  gate.endIfOverdue(start, ignore);
  const bool underWay = gate.pending() > 0 || gate.overdue(start + pjw::StreamGate::kMessageTime + std::chrono::seconds(1));
  gate.endIfOverdue(start + pjw::StreamGate::kMessageTime + std::chrono::seconds(1), ignore);
  require(!underWay || gate.ended());
  return 0;
}
