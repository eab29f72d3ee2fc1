#include "refusal_stand_in.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "header_names.h"
#include "sip_text.h"
#include "stack_framing.h"
#include "sip_fields.h"
#include "via.h"

namespace pjw {
namespace {

constexpr std::size_t kMaxCallId = 256;
constexpr std::size_t kMaxCSeq = 32;
constexpr std::size_t kMaxTag = 64;
constexpr std::string_view kPlaceholder = "<sip:refused.invalid>";
// The top Via of a request whose own could not be read, less its branch.
constexpr std::string_view kUnreadViaPlaceholder = "SIP/2.0/UDP refused.invalid;rport;branch=z9hG4bK-pjw-unread-";

// The tag parameter of a From or To value: behind the name-addr's '>' (a
// display name may hold anything), else anywhere. Empty when none; nothing
// when it is no short token.
std::optional<std::string> tagOf(std::string_view value) {
  const std::size_t close = value.rfind('>');
  const std::string_view params = close == std::string_view::npos ? value : value.substr(close + 1);
  const std::size_t at = findLower(params, ";tag=");
  if (at == std::string_view::npos) return std::string();
  const std::string_view tag = params.substr(at + 5, params.find_first_of(";, \t", at + 5) - (at + 5));
  if (tag.empty() || tag.size() > kMaxTag || !std::all_of(tag.begin(), tag.end(), isSipTokenChar)) return std::nullopt;
  return std::string(tag);
}

// The first value of a Via header: the hop the message came from.
std::string_view firstVia(std::string_view value) { return trimmedBlanks(value.substr(0, value.find(','))); }

}  // namespace

std::optional<std::string> refusalStandIn(std::string_view head, const std::string& why,
                                          const DatagramLimits& limits, int status) {
  const std::size_t startEnd = head.find("\r\n");
  if (startEnd == std::string_view::npos) return std::nullopt;
  const std::string_view start = head.substr(0, startEnd);
  const std::string_view method = start.substr(0, start.find(' '));
  const bool answer = method == "SIP/2.0";
  if (answer) {
    // A provisional answer ends nothing; the final one still comes.
    const std::optional<StartLine> line = readStartLine(start);
    if (!line || !line->isFinal()) return std::nullopt;
  } else if (method.empty() || method == "ACK" || method == "CANCEL" ||
             !std::all_of(method.begin(), method.end(), isSipTokenChar)) {
    // Nothing answers an ACK or a CANCEL.
    return std::nullopt;
  }
  std::vector<std::string_view> vias;
  std::optional<std::string_view> callId, cseq, from, to;
  for (std::size_t pos = startEnd + 2; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) continue;
    if (isBlank(line.front())) return std::nullopt;  // folded
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmedBlanks(line.substr(0, colon));
    const std::string_view value = trimmedBlanks(line.substr(colon + 1));
    if (isStackHeader(name, "via")) vias.push_back(value);
    else if (isStackHeader(name, "call-id") && !callId) callId = value;
    else if (equalsLower(name, "cseq") && !cseq) cseq = value;
    else if (isStackHeader(name, "from") && !from) from = value;
    else if (isStackHeader(name, "to") && !to) to = value;
  }
  // The Vias as the stack is to read them (via.h), up to the
  // first it cannot read (as checkHead hands them on). A request without a
  // top Via that can be read gets one that the request screen points at
  // its real source (rport asks for its port): a datagram's sender and a
  // connection still get the answer.
  std::vector<std::string> readVias;
  for (std::size_t k = 0; k < vias.size(); ++k) {
    std::string via;
    bool whole = true;
    for (std::optional<std::string>& parm : writtenViaParms(vias[k], k == 0)) {
      whole = parm.has_value();
      if (!whole) break;
      via += (via.empty() ? "" : ", ") + *parm;
    }
    if (!via.empty()) readVias.push_back(std::move(via));
    if (!whole) break;
  }
  if (readVias.empty()) {
    if (answer) return std::nullopt;
    const std::string key = std::string(callId.value_or("")) + "|" + std::string(cseq.value_or(""));
    char branch[32];
    std::snprintf(branch, sizeof branch, "%016zx", std::hash<std::string>{}(key));
    readVias.insert(readVias.begin(), std::string(kUnreadViaPlaceholder) + branch);
  }
  vias.assign(readVias.begin(), readVias.end());
  if (vias.empty() || !callId || !cseq || !from || !to || callId->empty() || callId->size() > kMaxCallId ||
      cseq->size() > kMaxCSeq) {
    return std::nullopt;
  }
  // An answer belongs to the transaction its first Via names; it goes
  // nowhere else.
  if (answer) vias = {firstVia(vias.front())};
  const std::optional<std::string> fromTag = tagOf(*from);
  const std::optional<std::string> toTag = tagOf(*to);
  if (!fromTag || !toTag) return std::nullopt;
  auto build = [&](const std::vector<std::string_view>& keptVias) {
    std::string standIn = answer ? "SIP/2.0 " + std::to_string(kRefusedAnswerStatus) + " Answer Refused\r\n"
                                 : std::string(method) + " sip:refused.invalid SIP/2.0\r\n";
    for (std::string_view via : keptVias) standIn += "Via: " + std::string(via) + "\r\n";
    standIn += "From: " + std::string(kPlaceholder) + (fromTag->empty() ? "" : ";tag=" + *fromTag) + "\r\n";
    standIn += "To: " + std::string(kPlaceholder) + (toTag->empty() ? "" : ";tag=" + *toTag) + "\r\n";
    standIn += "Call-ID: " + std::string(*callId) + "\r\nCSeq: " + std::string(*cseq) + "\r\n";
    if (!answer) standIn += "Max-Forwards: 70\r\n";
    standIn += std::string(kRefusedHeader) + ": " + why + "\r\n";
    if (!answer && status != kBadRequest) {
      standIn += std::string(kRefusedStatusHeader) + ": " + std::to_string(status) + "\r\n";
    }
    return standIn;
  };
  // The Vias the stand-in keeps pass the same limits as any head.
  std::string standIn = build(vias);
  if (!checkHead(standIn, limits).why.empty() && vias.size() > 1) standIn = build({firstVia(vias.front())});
  if (!checkHead(standIn, limits).why.empty()) return std::nullopt;
  standIn += "Content-Length: 0\r\n\r\n";
  const std::size_t message = head.size() + 2;  // with its blank line
  if (standIn.size() > message + kStandInGrowth || standIn.size() > kStandInRatio * message) return std::nullopt;
  return standIn;
}

}  // namespace pjw

namespace pjw {

std::optional<std::string> stackReadStandIn(std::string_view head, const std::string& why,
                                            const DatagramLimits& limits, int status) {
  // Its other lines are the engine's own (Max-Forwards, the reason,
  // Content-Length: 0).
  auto read = [](const std::optional<std::string>& standIn) { return standIn && stackKeepsAnswerLines(*standIn); };
  std::optional<std::string> standIn = refusalStandIn(head, why, limits, status);
  if (read(standIn) || !standIn || standIn->rfind("SIP/2.0 ", 0) == 0) return read(standIn) ? standIn : std::nullopt;
  // A Via the stack still cannot parse (belle-sip's own quirks): the
  // request's without its Vias, so with the one that points at its source.
  std::string withoutVias;
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::optional<HeaderLine> header = headerLine(line);
    if (header && isStackHeader(header->name, "via")) continue;
    withoutVias.append(line).append("\r\n");
  }
  standIn = refusalStandIn(withoutVias, why, limits, status);
  return read(standIn) ? standIn : std::nullopt;
}

}  // namespace pjw
