#include "datagram_filter.h"

#include "received_body.h"
#include "sip_fields.h"
#include "via.h"

namespace pjw {
namespace {

DatagramVerdict dropped(std::string why) { return {std::nullopt, std::move(why), false, kBadRequest, {}, {}}; }

// What passes, as the stack is to read it.
DatagramVerdict passed(std::string bytes) { return {std::move(bytes), {}, false, kBadRequest, {}, {}}; }

// The head of a request that came as a datagram with its top Via naming
// UDP. belle-sip answers by the Via's transport: an OPTIONS over UDP whose
// Via said TCP had its answer sent on a new TCP connection to the sender's
// address and that port, kept open (3,000 such datagrams from one host
// used up the engine's files, and it ended with SIGABRT).
std::string withTopViaOverUdp(std::string head) {
  std::optional<TopVia> top = topViaOf(head);
  if (!top || top->parm.transport == "UDP") return head;
  ViaParm parm = top->parm;
  parm.transport = "UDP";
  return withTopVia(head, *top, parm);
}

}  // namespace

DatagramVerdict admitDatagram(std::string_view datagram, const DatagramLimits& limits) {
  const std::size_t start = datagram.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return passed(std::string(datagram));  // keep-alive
  const std::string_view message = datagram.substr(start);
  const std::size_t headEnd = message.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return dropped("no end of the head");
  const std::string unfolded = unfoldedHead(message.substr(0, headEnd + 2));  // each line ends in CRLF
  std::string_view body = message.substr(headEnd + 4);
  HeadVerdict checked = checkHead(unfolded, limits);
  // The stack reads the head with its numbers written anew (the verdict's
  // views are of the head as it came), a request's top Via naming the
  // transport it came on.
  std::string head = checked.written ? *checked.written : unfolded;
  if (const std::optional<StartLine> line = startLineOf(message); !line || !line->answer) {
    head = withTopViaOverUdp(std::move(head));
  }
  if (!checked.why.empty()) return {std::nullopt, std::move(checked.why), checked.framed, checked.status, head, {}};
  const std::optional<std::size_t> contentLength = checked.contentLength;
  if (contentLength && *contentLength > body.size()) return dropped("Content-Length larger than the body");
  // Over UDP, bytes past the Content-Length are not part of the message.
  if (contentLength) body = body.substr(0, *contentLength);
  // The stack reads only the bodies the phone takes, as the engine writes them.
  BodyReading read = readBody(head, body, limits);
  if (!read.why.empty()) return {std::nullopt, std::move(read.why), true, read.status, head, {}};
  DatagramVerdict verdict = read.contentType ? passed(withBodyRead(head, read))
                            : !contentLength ? passed(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body))
                                             : passed(head + "\r\n" + std::string(body));
  verdict.leftOut = std::move(checked.leftOut);
  return verdict;
}

}  // namespace pjw
