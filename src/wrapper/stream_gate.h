#pragma once
// The per-message check of datagrams (datagram_filter.h) for the stream
// transports: TCP, and TLS once decrypted.
//
// Over a stream, belle-sip parsed whatever the registrar relayed: a 10,000
// character URI held the engine thread for seconds. The gate frames the
// stream itself (head, then as many body bytes as its Content-Length says)
// and hands the stack each head, unfolded, that passes the limits (a head
// may be 32 KiB of 256 lines here, a datagram's 8 KiB of 128; a body 512
// KiB) and that the stack parses as the gate framed it (stack_framing.h; a
// request line not seen to parse on the stream before is tried), with its
// body as it comes. A message that is framed soundly but refused (a limit,
// a header line without a colon, a head the stack cannot parse) reaches the
// stack as its stand-in (refusal_stand_in.h) or is left out, its body with
// it. A message whose end cannot be known (no SIP start line, a NUL in its
// head, a Content-Length that is no number, two of them or one beyond 8
// MiB, a Transfer-Encoding, a head beyond 64 KiB) ends the stream: whatever
// its body holds would otherwise be read as the next message, as the
// sender's own (RFC 3261, 18.3). The connection is closed, and the account
// connects again. Every refusal is reported.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pjw {

// One direction of one connection: bytes in, the bytes the stack may read
// out.
class StreamGate {
 public:
  // The longest head kept while it is incomplete; a longer one ends the
  // stream.
  static constexpr std::size_t kMaxPendingHead = 64 * 1024;

  // Takes received bytes; appends what the stack may read to `out`. Once
  // the stream has ended, nothing more is taken.
  void take(std::string_view in, std::string& out, const std::function<void(const std::string&)>& dropped);
  // Bytes of a head not yet complete.
  std::size_t pending() const { return head_.size(); }
  // A message's framing could not be trusted: nothing after it may reach
  // the stack, and the connection is to be closed.
  bool ended() const { return ended_; }
  // How many bytes to take at most so that what comes out fits `room`
  // bytes of the stack's buffer (at least one).
  std::size_t readable(std::size_t room) const;
  // Ends the stream for `why` (reported once).
  void endStream(const std::string& why, const std::function<void(const std::string&)>& dropped);

 private:
  // Request lines the stack parsed before on this stream: the registrar's
  // requests name the phone's contact in a few ways (a parse costs the
  // stack's own, about half a millisecond).
  static constexpr std::size_t kParsedStarts = 8;

  void finishHead(std::string& out, const std::function<void(const std::string&)>& dropped);
  // The stack is known to parse a head with this start line, as checkHead
  // passed it, as framed here.
  bool parsesAsFramed(std::string_view start) const;

  std::string head_;
  std::size_t bodyLeft_ = 0;
  bool skipBody_ = false;
  bool ended_ = false;
  std::vector<std::string> parsedStarts_;
};

// Redirects belle-sip's stream reads (TCP, and the plain text of TLS)
// through the gate, and its freeing of TLS sessions; the peer of each read
// is recorded (packet_source.h). `onDrop` says why something was left out
// or a connection closed. True once every redirect is in place; else
// `missing` names the functions that could not be redirected, and the gate
// must not be relied on.
bool installStreamGate(std::function<void(const std::string& why)> onDrop, std::string* missing = nullptr);

}  // namespace pjw
