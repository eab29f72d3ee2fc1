#pragma once
// The per-message check of datagrams (datagram_filter.h) for the stream
// transports: TCP, and TLS once decrypted.
//
// Over a stream, belle-sip parsed whatever the registrar relayed: a 10,000
// character URI held the engine thread for seconds. The gate frames the
// stream itself (head, then as many body bytes as its Content-Length says)
// and hands the stack each head that passes the limits, with its body as it
// comes (a head may be 32 KiB of 256 lines here; a datagram's 8 KiB of
// 128). A request beyond the limits reaches the stack as its refusal
// stand-in (refusal_stand_in.h) and is answered 400; anything else that
// fails (an answer beyond the limits, a head that is no SIP head) is left
// out with its body. Every drop is reported.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pjw {

// One direction of one connection: bytes in, the bytes the stack may read
// out.
class StreamGate {
 public:
  // The longest head kept while it is incomplete; beyond it, bytes are left
  // out up to the next end of a head.
  static constexpr std::size_t kMaxPendingHead = 64 * 1024;

  // Takes received bytes; appends what the stack may read to `out`.
  void take(std::string_view in, std::string& out, const std::function<void(const std::string&)>& dropped);
  // Bytes of a head not yet complete.
  std::size_t pending() const { return head_.size(); }

 private:
  void finishHead(std::string& out, const std::function<void(const std::string&)>& dropped);

  std::string head_;
  std::size_t bodyLeft_ = 0;
  bool skipBody_ = false;
  bool overlong_ = false;  // leaving out a head that grew past kMaxPendingHead
};

// Redirects belle-sip's stream reads (TCP, and the plain text of TLS)
// through the gate; the peer of each read is recorded (packet_source.h).
// `onDrop` says why something was left out. True once redirected.
bool installStreamGate(std::function<void(const std::string& why)> onDrop);

}  // namespace pjw
