#include "stream_gate.h"

#include <bctoolbox/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "datagram_filter.h"
#include "got_patch.h"
#include "packet_source.h"
#include "refusal_stand_in.h"
#include "stack_framing.h"

namespace pjw {
namespace {

// A stream's messages may have longer heads with more header lines than a
// datagram holds (150 headers of 150 characters parse in 20 ms, 256 lines
// of 32 KiB in 12 ms); the limits on URIs are the same. A body is held
// whole by the stack: a resource list's NOTIFY of a few hundred entries
// fits, an offer of a megabyte does not.
constexpr DatagramLimits kStreamLimits = [] {
  DatagramLimits limits;
  limits.head = 32 * 1024;
  limits.headerLines = 256;
  limits.body = 512 * 1024;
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
// socket number is used again for a later connection), or of one TLS
// session.
struct Connection {
  std::string ends;
  bool started = false;  // its first bytes were read
  bool raw = false;      // TLS records: gated once decrypted
  int fd = -1;           // a TLS session's socket, once seen
  StreamGate gate;
};

// Engine thread only (belle-sip reads on it); they go with the thread.
thread_local std::map<int, Connection> connections;
thread_local std::map<bctbx_ssl_context_t*, Connection> tlsSessions;
// The socket of the last read of TLS records.
thread_local int lastRawFd = -1;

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

// What the gate let through, for a reader whose buffer takes `length`
// bytes: its size, or 0 (the peer closed) once the stream has ended and
// nothing before the end is left to hand on. Nothing is ever cut: should
// more come out than fits, the stream ends.
std::size_t handOut(StreamGate& gate, int fd, std::string& out, std::size_t length) {
  if (out.size() > length) {
    gate.endStream("a read longer than the stack's buffer", report);
    out.clear();
  }
  // What came before the end is handed on first; the socket then reads as
  // closed, so the stack comes back for the end and closes the connection.
  if (gate.ended() && !out.empty() && fd >= 0) shutdown(fd, SHUT_RD);
  return out.size();
}

ssize_t gatedRecv(int fd, void* buffer, size_t length, int flags) {
  if ((flags & MSG_PEEK) != 0) return recvNotingSource(fd, buffer, length, flags);
  const std::string ends = endsOf(fd);
  Connection& connection = connections[fd];
  if (connection.ends != ends) connection = Connection{ends, false, false, -1, {}};
  if (connection.raw) {
    lastRawFd = fd;
    return recvNotingSource(fd, buffer, length, flags);
  }
  // The end stays until the stack closes the socket.
  if (connection.gate.ended()) return 0;
  std::string in(connection.gate.readable(length), '\0');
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
    lastRawFd = fd;
    const std::size_t copied = std::min(in.size(), length);
    std::memcpy(buffer, in.data(), copied);
    return static_cast<ssize_t>(copied);
  }
  std::string out;
  connection.gate.take(in, out, report);
  const std::size_t handed = handOut(connection.gate, fd, out, length);
  if (handed == 0) {
    if (connection.gate.ended()) return 0;
    // Bytes that make no output yet read as "try again" (belle-sip waits
    // for the socket).
    errno = EAGAIN;
    return -1;
  }
  std::memcpy(buffer, out.data(), handed);
  return static_cast<ssize_t>(handed);
}

int gatedSslRead(bctbx_ssl_context_t* ssl, unsigned char* data, size_t length) {
  Connection& session = tlsSessions[ssl];
  if (session.raw) return bctbx_ssl_read(ssl, data, length);
  if (session.gate.ended()) return 0;
  std::string out;
  // The TLS layer may hold decrypted bytes the socket no longer signals:
  // read on until something comes out or it wants the socket.
  while (out.empty() && !session.gate.ended()) {
    std::string in(session.gate.readable(length), '\0');
    lastRawFd = -1;
    const int size = bctbx_ssl_read(ssl, reinterpret_cast<unsigned char*>(in.data()), in.size());
    if (lastRawFd >= 0) session.fd = lastRawFd;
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
      const std::size_t copied = std::min(in.size(), length);
      std::memcpy(data, in.data(), copied);
      return static_cast<int>(copied);
    }
    session.gate.take(in, out, report);
  }
  const std::size_t size = handOut(session.gate, session.fd, out, length);
  std::memcpy(data, out.data(), size);
  return static_cast<int>(size);
}

void forgetSslContext(bctbx_ssl_context_t* ssl) {
  tlsSessions.erase(ssl);
  bctbx_ssl_context_free(ssl);
}

}  // namespace

std::size_t StreamGate::readable(std::size_t room) const {
  // Body bytes come out as they go in.
  if (bodyLeft_ >= room) return std::max<std::size_t>(room, 1);
  // Behind them, a head may come out as a stand-in: up to kStandInGrowth
  // longer than what it replaces and kStandInRatio times as long, the
  // pending head's included.
  const std::size_t held = std::min(head_.size(), kMaxPassingHead) + kStandInGrowth;
  const std::size_t free = room - bodyLeft_;
  return bodyLeft_ + (free > held + kStandInRatio ? (free - held) / kStandInRatio : bodyLeft_ > 0 ? 0 : 1);
}

void StreamGate::take(std::string_view in, std::string& out, const std::function<void(const std::string&)>& dropped) {
  while (!in.empty() && !ended_) {
    if (bodyLeft_ > 0) {
      const std::size_t n = std::min(bodyLeft_, in.size());
      if (!skipBody_) out.append(in.substr(0, n));
      bodyLeft_ -= n;
      in.remove_prefix(n);
      continue;
    }
    if (head_.empty()) {
      // CR and LF between messages are keep-alives; the stack answers them.
      const std::size_t start = in.find_first_not_of("\r\n");
      out.append(in.substr(0, std::min(start, in.size())));
      if (start == std::string_view::npos) return;
      in.remove_prefix(start);
    }
    // Looks for the end of the head from where the last look stopped.
    const std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    const std::size_t kept = head_.size();
    head_.append(in.substr(0, std::min(in.size(), kMaxPendingHead + 4 - kept)));
    const std::size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      in.remove_prefix(head_.size() - kept);
      // Its Content-Length, if any, is among what cannot be kept.
      if (head_.size() > kMaxPendingHead) endStream("a head longer than " + std::to_string(kMaxPendingHead), dropped);
      continue;
    }
    in.remove_prefix(end + 4 - kept);
    head_.resize(end + 4);
    finishHead(out, dropped);
  }
}

bool StreamGate::parsesAsFramed(std::string_view start) const {
  // belle-sip takes any status line of three digits and a space; of the
  // heads checkHead passes, it parses every header line (tried on 200,000
  // random ones), so what is left is the request line.
  if (start.size() >= 12 && start.substr(0, 8) == "SIP/2.0 " && start[11] == ' ' &&
      std::all_of(start.begin() + 8, start.begin() + 11, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return true;
  }
  return std::find(parsedStarts_.begin(), parsedStarts_.end(), start) != parsedStarts_.end();
}

void StreamGate::endStream(const std::string& why, const std::function<void(const std::string&)>& dropped) {
  if (ended_) return;
  ended_ = true;
  head_.clear();
  bodyLeft_ = 0;
  dropped(why + ": the connection is closed");
}

void StreamGate::finishHead(std::string& out, const std::function<void(const std::string&)>& dropped) {
  std::string head;
  head.swap(head_);
  const std::string lines = unfoldedHead(std::string_view(head).substr(0, head.size() - 2));
  const HeadVerdict verdict = checkHead(lines, kStreamLimits);
  if (!verdict.why.empty() && !verdict.framed) return endStream(verdict.why, dropped);
  const std::size_t length = verdict.contentLength.value_or(0);
  std::string why = verdict.why;
  if (why.empty()) {
    // The stack must read it as framed here: what it could not parse, it
    // would look for a message behind, in the body.
    const std::string_view start = std::string_view(lines).substr(0, lines.find("\r\n"));
    const StackReading reading = parsesAsFramed(start) ? StackReading::whole : stackReadsHead(lines + "\r\n", length);
    switch (reading) {
      case StackReading::whole:
        if (!parsesAsFramed(start)) {
          if (parsedStarts_.size() == kParsedStarts) parsedStarts_.erase(parsedStarts_.begin());
          parsedStarts_.emplace_back(start);
        }
        bodyLeft_ = length;
        skipBody_ = false;
        out += lines;
        out += "\r\n";
        return;
      case StackReading::otherLength: return endStream("a Content-Length the stack reads otherwise", dropped);
      case StackReading::unparsed: why = "a head the stack cannot parse"; break;
    }
  }
  // Framed soundly: the body is left out, exactly.
  bodyLeft_ = length;
  skipBody_ = true;
  const bool answer = lines.rfind("SIP/2.0 ", 0) == 0;
  if (std::optional<std::string> standIn = refusalStandIn(lines, why, kStreamLimits)) {
    if (stackReadsHead(*standIn, 0) == StackReading::whole) {
      out += *standIn;
      // The request screen reports a request's refusal; an answer's is ours to tell.
      if (answer) dropped(why + ": the answer ends its request with " + std::to_string(kRefusedAnswerStatus));
      return;
    }
  }
  dropped(why);
}

bool installStreamGate(std::function<void(const std::string& why)> onDrop, std::string* missing) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  dropReport = std::move(onDrop);
  if (!installed) {
    // belle-sip's TCP channels read with bctbx_recv, its TLS channels with
    // bctbx_ssl_read (and bctbx_recv beneath); its DNS resolver reads by
    // itself. A TLS session's gate goes with the session.
    installed = redirectAll("libbellesip.so", {{"bctbx_recv", reinterpret_cast<void*>(&gatedRecv)},
                                               {"bctbx_ssl_read", reinterpret_cast<void*>(&gatedSslRead)},
                                               {"bctbx_ssl_context_free", reinterpret_cast<void*>(&forgetSslContext)}}, missing);
  }
  return installed;
}

}  // namespace pjw
