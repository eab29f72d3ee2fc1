#include "udp_guard.h"

#include <bctoolbox/port.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bye_challenges.h"
#include "datagram_filter.h"
#include "redirects/redirected_calls.h"
#include "packet_source.h"
#include "refusal_stand_in.h"
#include "sip_text.h"
#include "stack_framing.h"
#include "sip_fields.h"
#include "via.h"

namespace pjw {
namespace {

std::function<void(const std::string&)> dropReport;

// The top-Via branches of the requests the phone sent in datagrams, the
// newest kSentBranches of them (an INVITE may ring for minutes: no time
// bound). belle-sip matches an answer to its transaction by branch and
// method alone, whatever it came on: a datagram from anyone, its Via
// written "UDP", ended a REGISTER sent on a TCP connection (registered, or
// with the connection closed after it, dozens of REGISTERs a second).
class SentBranches {
 public:
  void note(std::string_view branch) {
    std::lock_guard lock(mutex_);
    if (known_.contains(std::string(branch))) return;  // a retransmission, a CANCEL
    if (order_.size() == kSentBranches) {
      known_.erase(order_.front());
      order_.pop_front();
    }
    order_.emplace_back(branch);
    known_.insert(order_.back());
  }
  bool has(std::string_view branch) const {
    std::lock_guard lock(mutex_);
    return known_.contains(std::string(branch));
  }

 private:
  static constexpr std::size_t kSentBranches = 4096;
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> known_;
};
SentBranches sentBranches;

bool isDatagramSocket(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
}

ssize_t guardedRecvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) {
  // belle-sip peeks only to learn the sender; what it peeks is not parsed.
  if ((flags & MSG_PEEK) != 0 || !isDatagramSocket(fd)) {
    return ::recvfrom(fd, buffer, length, flags, address, addressLength);
  }
  // Read the whole datagram (MSG_TRUNC gives its real size) so that nothing
  // of a dropped one is left for the next read.
  thread_local std::vector<char> datagram(65536);
  sockaddr_storage sender{};
  socklen_t senderLength = sizeof sender;
  const ssize_t size = ::recvfrom(fd, datagram.data(), datagram.size(), flags | MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (size < 0) return size;
  notePacketSource(PacketSource::Kind::datagram, reinterpret_cast<sockaddr*>(&sender), senderLength);
  if (address != nullptr && addressLength != nullptr) {
    std::memcpy(address, &sender, std::min<std::size_t>(*addressLength, senderLength));
    *addressLength = senderLength;
  }
  DatagramVerdict verdict =
      static_cast<std::size_t>(size) > datagram.size()
          ? DatagramVerdict{std::nullopt, "a datagram larger than 64 KiB", false, kBadRequest, {}, {}}
          : admitDatagram(std::string_view(datagram.data(), static_cast<std::size_t>(size)));
  // An answer, passed or refused, ends only a request the phone sent in a
  // datagram (a refused one would end it with its stand-in's 502).
  if (const std::string_view head = verdict.bytes ? std::string_view(*verdict.bytes) : verdict.head; isAnswer(head)) {
    const std::size_t blank = head.find("\r\n\r\n");  // none in a refused one's head
    const std::optional<std::string_view> branch =
        topViaBranch(blank == std::string_view::npos ? head : head.substr(0, blank + 2));
    if (!branch || !sentBranches.has(*branch)) {
      verdict = {std::nullopt, "an answer to no request sent in a datagram", false, kBadRequest, {}, {}};
    } else if (verdict.bytes && isSecondByeChallenge(head)) {
      std::string refused(head.substr(0, blank + 2));  // answered through its stand-in
      verdict = {std::nullopt, "a second challenge to a BYE", true, kBadRequest, std::move(refused), {}};
    }
  }
  if (verdict.bytes && verdict.bytes->find_first_not_of("\r\n") != std::string::npos) {
    // belle-sip drops a message whose start line it cannot parse (a
    // request-URI "{x}") unanswered and reads its body as the next message,
    // joined to the sender's next datagram; and it drops a Via, From, To,
    // Call-ID or CSeq it cannot parse, and the request is never answered.
    // The checks framed the datagram: it is answered through its stand-in.
    std::string head = verdict.bytes->substr(0, verdict.bytes->find("\r\n\r\n") + 2);
    if (!stackKeepsAnswerLines(head)) {
      verdict = {std::nullopt, "a start line or a Via, From, To, Call-ID or CSeq the stack cannot parse", true,
                 kBadRequest, std::move(head), {}};
    } else if (std::string problem = stackFramingProblem(*verdict.bytes); !problem.empty()) {
      verdict = {std::nullopt, std::move(problem), false, kBadRequest, {}, {}};
    }
  }
  if (!verdict.bytes && verdict.framed) {
    // A request refused while framed soundly is answered 400 through its
    // stand-in; a refused answer ends our request at once.
    verdict.bytes = stackReadStandIn(verdict.head, verdict.why, DatagramLimits{}, verdict.status);
  }
  if (verdict.bytes && verdict.bytes->size() > length) {
    // Written anew, a message may grow a little (full header names, a
    // Content-Length): one the stack's buffer cannot hold whole is none.
    verdict = {std::nullopt, "a message longer than the stack reads at once", false, kBadRequest, {}, {}};
  }
  if (verdict.bytes && !verdict.leftOut.empty() && dropReport) {
    dropReport("took a datagram without " + verdict.leftOut);
  }
  if (!verdict.bytes) {
    if (dropReport) dropReport("dropped a datagram: " + verdict.why);
    // belle-sip closes a channel on any read error (with the transactions
    // that use it) and reads 0 as a closed peer: a keep-alive is what it
    // takes in its stride.
    verdict.bytes = "\r\n\r\n";
  }
  const std::size_t copied = std::min(length, verdict.bytes->size());
  std::memcpy(buffer, verdict.bytes->data(), copied);
  return static_cast<ssize_t>(copied);
}

// belle-sip sends on its shared UDP socket with bctbx_sendto (bctbx_send
// only where it has no listening socket, which the engine always opens).
ssize_t notedSendto(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLength) {
  const std::string_view sent(static_cast<const char*>(data), length);
  noteSentRequest(sent);
  if (!isAnswer(sent)) {
    if (const std::optional<std::string_view> branch = topViaBranch(sent.substr(0, sent.find("\r\n\r\n")))) {
      sentBranches.note(*branch);
    }
  }
  return bctbx_sendto(fd, data, length, flags, to, toLength);
}

}  // namespace

bool installUdpGuard(std::function<void(const std::string& line)> onDrop, std::string* missing) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  dropReport = std::move(onDrop);
  if (!installed) {
    // Only the SIP channels read through bctbx_recvfrom; belle-sip's DNS
    // resolver calls recvfrom itself and is left alone.
    installed = redirectGroup(RedirectGroup::datagramGuard,
                              {{"bctbx_recvfrom", reinterpret_cast<void*>(&guardedRecvfrom)},
                               {"bctbx_sendto", reinterpret_cast<void*>(&notedSendto)}},
                              missing);
  }
  return installed;
}

}  // namespace pjw
