#include "stream_gate.h"

#include <bctoolbox/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "datagram_filter.h"
#include "got_patch.h"
#include "packet_source.h"
#include "refusal_stand_in.h"

namespace pjw {
namespace {

// A stream's messages may have longer heads with more header lines than a
// datagram holds (150 headers of 150 characters parse in 20 ms, 256 lines
// of 32 KiB in 12 ms); the limits on URIs are the same.
constexpr DatagramLimits kStreamLimits = [] {
  DatagramLimits limits;
  limits.head = 32 * 1024;
  limits.headerLines = 256;
  return limits;
}();

// The longest head handed on as it is, with its blank line (and room for
// a stand-in's own lines); a longer one is refused.
constexpr std::size_t kMaxPassingHead = kStreamLimits.head + 64;

std::function<void(const std::string&)> dropReport;

void report(const std::string& why) {
  if (dropReport) dropReport(why);
}

// The gate of one TCP connection, known by its socket and both ends (a
// socket number is used again for a later connection).
struct Connection {
  std::string ends;
  bool started = false;  // its first bytes were read
  bool raw = false;      // TLS records: gated once decrypted
  StreamGate gate;
};

// Engine thread only (belle-sip reads on it); they go with the thread.
thread_local std::map<int, Connection> connections;
thread_local std::map<bctbx_ssl_context_t*, Connection> tlsSessions;

std::string endsOf(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(&local), localLength) + "|" +
         std::string(reinterpret_cast<const char*>(&peer), peerLength);
}

// How much to read so that what comes out fits the reader's buffer: a
// pending head comes out whole once complete.
std::size_t readable(std::size_t length, const StreamGate& gate) {
  const std::size_t held = std::min(gate.pending(), kMaxPassingHead);
  return length > held ? length - held : 1;
}

// Hands out what the gate let through; bytes that make no output yet read
// as "try again" (belle-sip waits for the socket).
ssize_t handOut(const std::string& out, void* buffer, std::size_t length) {
  if (out.empty()) {
    errno = EAGAIN;
    return -1;
  }
  // readable() keeps `out` within `length`; should it not, the rest would
  // be lost with the framing, so nothing is cut silently.
  const std::size_t size = std::min(out.size(), length);
  std::memcpy(buffer, out.data(), size);
  if (size < out.size()) report("a read longer than the stack's buffer");
  return static_cast<ssize_t>(size);
}

ssize_t gatedRecv(int fd, void* buffer, size_t length, int flags) {
  if ((flags & MSG_PEEK) != 0) return recvNotingSource(fd, buffer, length, flags);
  const std::string ends = endsOf(fd);
  Connection& connection = connections[fd];
  if (connection.ends != ends) connection = Connection{ends, false, false, {}};
  if (connection.raw) return recvNotingSource(fd, buffer, length, flags);
  std::string in(readable(length, connection.gate), '\0');
  const ssize_t size = recvNotingSource(fd, in.data(), in.size(), flags);
  if (size <= 0) {
    if (size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) connections.erase(fd);
    return size;
  }
  in.resize(static_cast<std::size_t>(size));
  // A TLS record (handshake, alert, data) starts with its type, 20 to 23;
  // a SIP message or keep-alive with a letter, CR or LF. The server speaks
  // first after our TLS hello. belle-sip's HTTP client reads through here
  // too; an HTTP answer is no SIP message.
  const bool first = !connection.started;
  connection.started = true;
  if (first && ((in[0] >= 20 && in[0] <= 23) || in.rfind("HTTP/", 0) == 0)) {
    connection.raw = true;
    const std::size_t copied = std::min(in.size(), length);
    std::memcpy(buffer, in.data(), copied);
    return static_cast<ssize_t>(copied);
  }
  std::string out;
  connection.gate.take(in, out, report);
  return handOut(out, buffer, length);
}

int gatedSslRead(bctbx_ssl_context_t* ssl, unsigned char* data, size_t length) {
  Connection& session = tlsSessions[ssl];
  if (session.raw) return bctbx_ssl_read(ssl, data, length);
  std::string out;
  // The TLS layer may hold decrypted bytes the socket no longer signals:
  // read on until something comes out or it wants the socket.
  while (out.empty()) {
    std::string in(readable(length, session.gate), '\0');
    const int size = bctbx_ssl_read(ssl, reinterpret_cast<unsigned char*>(in.data()), in.size());
    if (size <= 0) {
      if (size != BCTBX_ERROR_NET_WANT_READ) tlsSessions.erase(ssl);
      return size;
    }
    in.resize(static_cast<std::size_t>(size));
    // belle-sip's HTTPS client reads through here too.
    const bool first = !session.started;
    session.started = true;
    if (first && in.rfind("HTTP/", 0) == 0) {
      session.raw = true;
      out = std::move(in);
      break;
    }
    session.gate.take(in, out, report);
  }
  const std::size_t copied = std::min(out.size(), length);
  std::memcpy(data, out.data(), copied);
  if (copied < out.size()) report("a read longer than the stack's buffer");
  return static_cast<int>(copied);
}

void forgetSslContext(bctbx_ssl_context_t* ssl) {
  tlsSessions.erase(ssl);
  bctbx_ssl_context_free(ssl);
}

}  // namespace

void StreamGate::take(std::string_view in, std::string& out, const std::function<void(const std::string&)>& dropped) {
  while (!in.empty()) {
    if (bodyLeft_ > 0) {
      const std::size_t n = std::min(bodyLeft_, in.size());
      if (!skipBody_) out.append(in.substr(0, n));
      bodyLeft_ -= n;
      in.remove_prefix(n);
      continue;
    }
    if (head_.empty() && !overlong_) {
      // CR and LF between messages are keep-alives; the stack answers them.
      const std::size_t start = in.find_first_not_of("\r\n");
      out.append(in.substr(0, std::min(start, in.size())));
      if (start == std::string_view::npos) return;
      in.remove_prefix(start);
    }
    // Looks for the end of the head from where the last look stopped.
    const std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    const std::size_t kept = head_.size();
    head_.append(in.substr(0, std::min(in.size(), kMaxPendingHead + 4)));
    const std::size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      in.remove_prefix(head_.size() - kept);
      if (head_.size() > kMaxPendingHead) {
        if (!overlong_) dropped("a head longer than " + std::to_string(kMaxPendingHead));
        overlong_ = true;
        head_.erase(0, head_.size() - 3);  // an end may straddle the next read
      }
      continue;
    }
    in.remove_prefix(end + 4 - kept);
    head_.resize(end + 4);
    finishHead(out, dropped);
  }
}

void StreamGate::finishHead(std::string& out, const std::function<void(const std::string&)>& dropped) {
  std::string head;
  head.swap(head_);
  if (overlong_) {
    // Its Content-Length went with the bytes left out: what follows is
    // read as the next head.
    overlong_ = false;
    return;
  }
  const std::string_view lines = std::string_view(head).substr(0, head.size() - 2);
  const HeadVerdict verdict = checkHead(lines, kStreamLimits);
  bodyLeft_ = verdict.contentLength.value_or(0);
  skipBody_ = !verdict.why.empty();
  if (verdict.why.empty()) {
    out += head;
    return;
  }
  if (verdict.overBounds) {
    if (std::optional<std::string> standIn = refusalStandIn(lines, verdict.why)) {
      out += *standIn;
      return;
    }
  }
  dropped(verdict.why);
}

bool installStreamGate(std::function<void(const std::string& why)> onDrop) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  dropReport = std::move(onDrop);
  if (!installed) {
    // belle-sip's TCP channels read with bctbx_recv, its TLS channels with
    // bctbx_ssl_read (and bctbx_recv beneath); its DNS resolver reads by
    // itself.
    installed = redirectImports("libbellesip.so", {{"bctbx_recv", reinterpret_cast<void*>(&gatedRecv)},
                                                    {"bctbx_ssl_read", reinterpret_cast<void*>(&gatedSslRead)},
                                                    {"bctbx_ssl_context_free",
                                                     reinterpret_cast<void*>(&forgetSslContext)}}) >= 3;
  }
  return installed;
}

}  // namespace pjw
