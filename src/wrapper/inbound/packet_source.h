#pragma once
// Where the bytes of a received SIP message really came from: the sender
// address of the datagram, or the peer of the TCP/TLS connection they were
// read on. Unlike the top Via (written by the sender; belle-sip corrects
// "received" and "rport" only in some cases), nobody can write these.
//
// belle-sip parses and dispatches a message within the read of the bytes
// that completed it, on the thread that reads, so the source of the last
// read on that thread is the source of the message being dispatched.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace pjw {

struct PacketSource {
  enum class Kind { unknown, datagram, stream };
  Kind kind = Kind::unknown;
  std::string address;  // numeric, without brackets
  int port = 0;

  bool known() const { return kind != Kind::unknown; }
  // "127.0.0.1:5060", "[::1]:5060"; empty when unknown.
  std::string hostPort() const;
  // "udp 127.0.0.1:5060", "stream [::1]:5061"; empty when unknown.
  std::string text() const;
  bool operator==(const PacketSource& other) const {
    return kind == other.kind && address == other.address && port == other.port;
  }
};

// Reads back what text() wrote; nothing for any other text.
std::optional<PacketSource> parsePacketSource(const std::string& text);

// The source of the last datagram or stream bytes read on this thread.
const PacketSource& lastPacketSource();
// Called by the readers: records the source of what was just read (`tls`:
// a stream whose connection carries TLS). An IPv4-mapped IPv6 address is
// recorded as the IPv4 address.
void notePacketSource(PacketSource::Kind kind, const sockaddr* address, socklen_t length, bool tls = false);
// Whether what was last read on this thread came over TLS: answers to it go
// back by the transport it came on (request_screen.h), whatever its Via says.
bool lastPacketCameOverTls();

// recv() that records the peer of what it read (the stream gate records
// the peers of the connections it knows itself, stream_gate.h; the UDP
// guard the senders of datagrams, udp_guard.h).
ssize_t recvNotingSource(int fd, void* buffer, size_t length, int flags);

}  // namespace pjw
