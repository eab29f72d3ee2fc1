/*
 * Keeps, for each thread, the sender of the bytes last read there and whether they came over TLS,
 * and turns such a source into text and back. A reader notes the source right after its read;
 * whoever handles the message must ask on the same thread, before another read replaces it.
 */
#include "packet_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <charconv>
#include <cstring>

namespace pjw {
namespace {

thread_local PacketSource last;
thread_local bool lastOverTls = false;

const char* kindName(PacketSource::Kind kind) {
  return kind == PacketSource::Kind::datagram ? "udp" : "stream";
}

}  // namespace

ssize_t recvNotingSource(int fd, void* buffer, size_t length, int flags) {
  const ssize_t size = ::recv(fd, buffer, length, flags);
  // Nothing read (0 at the end of the stream, -1 on error) leaves the earlier record as it was,
  // and errno as recv() set it.
  if (size <= 0) return size;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  // Length 0 fails both size checks in notePacketSource, so a peer that cannot be told is recorded
  // as unknown.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) peerLength = 0;
  notePacketSource(PacketSource::Kind::stream, reinterpret_cast<sockaddr*>(&peer), peerLength);
  return size;
}

std::string PacketSource::hostPort() const {
  if (!known()) return {};
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string PacketSource::text() const {
  if (!known()) return {};
  return std::string(kindName(kind)) + " " + hostPort();
}

std::optional<PacketSource> parsePacketSource(const std::string& text) {
  PacketSource source;
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::string kind = text.substr(0, space);
  if (kind == "udp") source.kind = PacketSource::Kind::datagram;
  else if (kind == "stream") source.kind = PacketSource::Kind::stream;
  else return std::nullopt;
  const std::string hostPort = text.substr(space + 1);
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:5061" gives
  // "[::1]" and 5061.
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = hostPort.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  const char* begin = hostPort.data() + colon + 1;
  const char* end = hostPort.data() + hostPort.size();
  const auto [stop, error] = std::from_chars(begin, end, source.port);
  // The number must reach the end of the text, or "5060x" would pass as 5060.
  if (error != std::errc() || stop != end || source.port <= 0 || source.port > 65535) return std::nullopt;
  source.address = host;
  return source;
}

const PacketSource& lastPacketSource() { return last; }

bool lastPacketCameOverTls() { return lastOverTls; }

void notePacketSource(PacketSource::Kind kind, const sockaddr* address, socklen_t length, bool tls) {
  lastOverTls = kind == PacketSource::Kind::stream && tls;
  PacketSource source;
  char text[INET6_ADDRSTRLEN] = {};
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    source.port = ntohs(v4->sin_port);
  } else if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    source.port = ntohs(v6->sin6_port);
  } else {
    // Forgets the previous sender, so that its address is not taken for this one's; the TLS flag
    // set above stays.
    last = {};
    return;
  }
  source.kind = kind;
  source.address = text;
  last = std::move(source);
}

}  // namespace pjw
