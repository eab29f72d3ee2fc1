#include "stream_gate.h"

#include <bctoolbox/crypto.h>
#include <bctoolbox/port.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bye_challenges.h"
#include "datagram_filter.h"
#include "redirects/redirected_calls.h"
#include "received_body.h"
#include "packet_source.h"
#include "refusal_stand_in.h"
#include "sip_text.h"
#include "stack_framing.h"
#include "sip_fields.h"
#include "via.h"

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

// What one read takes from a socket at most.
constexpr std::size_t kReadChunk = 64 * 1024;

std::function<void(const std::string&)> dropReport;
void (*pollObserver)(int ready) = nullptr;

void report(const std::string& why) {
  if (dropReport) dropReport("left out a stream message: " + why);
}

// "GET /x HTTP/1.1": what belle-sip's HTTP client writes first.
bool startsHttpRequest(const void* data, std::size_t size) {
  const std::string_view text(static_cast<const char*>(data), std::min<std::size_t>(size, 2048));
  const std::size_t lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos) return false;
  const std::string_view line = text.substr(0, lineEnd);
  const std::size_t method = line.find(' ');
  const std::size_t version = line.rfind(' ');
  return method != std::string_view::npos && method > 0 && version > method &&
         std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(method), isSipTokenChar) &&
         line.substr(version + 1).rfind("HTTP/1.", 0) == 0;
}

// What a connection, or a TLS session on one, lets the stack read.
struct Gated {
  bool http = false;   // the phone's first bytes on it were an HTTP request: not SIP
  bool wrote = false;  // the phone wrote on it
  bool endNoted = false;  // the gate's end was noted as the peer's close
  StreamGate gate;
  std::string output;  // what the gate let through, not yet read by the stack

  bool readable() const { return !output.empty() || gate.ended(); }
  // The phone writes on it: its first bytes tell whether it is the HTTP
  // client's, never what arrives on it.
  void noteWrite(const void* data, std::size_t size) {
    if (!wrote) http = startsHttpRequest(data, size);
    wrote = true;
    if (!http) {
      gate.noteOwnWrite(std::string_view(static_cast<const char*>(data), size));
      noteSentRequest(std::string_view(static_cast<const char*>(data), size));
    }
  }
};

// One TCP connection, known by its socket and both ends (a socket number is
// used again for a later connection).
struct Connection {
  std::string ends;
  sockaddr_storage peer{};  // the far end, as the source of what is read on it
  socklen_t peerLength = 0;  // 0 when it is not known
  bool tls = false;  // the TLS layer's: its records are gated once decrypted
  Gated gated;

  // What is read now came from the connection's far end (packet_source.h).
  void noteSource() const {
    notePacketSource(PacketSource::Kind::stream, reinterpret_cast<const sockaddr*>(&peer), peerLength, tls);
  }
};

// One TLS session and the socket its records go over, once seen.
struct TlsSession {
  int fd = -1;
  Gated gated;
};

// The TLS layer's own reads and writes of a session, as belle-sip set them.
struct TlsIo {
  void* data = nullptr;
  int (*send)(void*, const unsigned char*, size_t) = nullptr;
  int (*recv)(void*, unsigned char*, size_t) = nullptr;
};

struct Close {
  std::chrono::steady_clock::time_point at;
  bool afterRegistration = false;
};

// Engine thread only (belle-sip reads on it); they go with the thread.
thread_local std::map<int, Connection> connections;
thread_local std::map<bctbx_ssl_context_t*, TlsSession> tlsSessions;
thread_local std::map<bctbx_ssl_context_t*, std::unique_ptr<TlsIo>> tlsIos;
thread_local std::deque<Close> closes;
constexpr std::size_t kClosesKept = 8;
// Above 0 while the TLS layer reads or writes its records.
thread_local int inTlsLayer = 0;
// The socket of the last read of TLS records.
thread_local int lastRawFd = -1;

// Both ends of `fd`, as a key of the connection; its peer in `peer`.
std::string endsOf(int fd, sockaddr_storage& peer, socklen_t& peerLength) {
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    peerLength = 0;
    return {};
  }
  return std::string(reinterpret_cast<const char*>(&local), localLength) + "|" +
         std::string(reinterpret_cast<const char*>(&peer), peerLength);
}

// The connection `fd` is now. Its ends are asked for each time: nothing
// tells the gate of a close, and a socket number is used again.
Connection& connectionOf(int fd) {
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  std::string ends = endsOf(fd, peer, peerLength);
  Connection& connection = connections[fd];
  if (connection.ends != ends) {
    connection = Connection{};
    connection.ends = std::move(ends);
    connection.peer = peer;
    connection.peerLength = peerLength;
  }
  return connection;
}

// A close by the peer, for takeCloseAfterRegistration.
void noteClose(const Gated& gated) {
  if (closes.size() == kClosesKept) closes.pop_front();
  closes.push_back({std::chrono::steady_clock::now(), gated.gate.lastAnswerWasRegistration()});
}

// The peer closed the connection (or reset it), and its gate is forgotten.
template <typename Gates>
void closedByPeer(Gates& gates, const typename Gates::key_type& key) {
  const int error = errno;
  noteClose(gates.at(key).gated);
  gates.erase(key);
  errno = error;
}

// The gate ended the stream for what the peer sent: the stack reads the
// end as a close, and so does the guard of registrars that close right
// after registering (a 200 with bytes behind it that end the stream made
// the stack register again at once, thousands of times in 5 s). Once.
void noteEnd(Gated& gated) {
  if (gated.endNoted) return;
  gated.endNoted = true;
  noteClose(gated);
}

// Reads one chunk with `read` (a recv or a read of the TLS layer) into the
// gate; what the read returned.
template <typename Read>
auto feed(Gated& gated, Read&& read) {
  thread_local std::string in;
  in.resize(kReadChunk);
  const auto size = read(in.data(), in.size());
  if (size > 0) gated.gate.take(std::string_view(in.data(), static_cast<std::size_t>(size)), gated.output, report);
  return size;
}

// Hands the stack what the gate let through (belle-sip dispatches a message
// within the read that completes it, with the source noted before).
// `length` bytes fit; the rest stays for the next read.
std::size_t handOut(Gated& gated, void* buffer, std::size_t length) {
  const std::size_t size = std::min(length, gated.output.size());
  std::memcpy(buffer, gated.output.data(), size);
  gated.output.erase(0, size);
  return size;
}

ssize_t gatedRecv(int fd, void* buffer, size_t length, int flags) {
  if ((flags & MSG_PEEK) != 0) return recvNotingSource(fd, buffer, length, flags);
  Connection& connection = connectionOf(fd);
  if (inTlsLayer > 0) connection.tls = true;
  if (connection.tls || connection.gated.http) {
    if (connection.tls) lastRawFd = fd;
    const ssize_t size = ::recv(fd, buffer, length, flags);
    if (size > 0) connection.noteSource();
    return size;
  }
  Gated& gated = connection.gated;
  if (gated.output.empty() && !gated.gate.ended()) {
    // The gate writes the source into the requests it hands on.
    connection.noteSource();
    const ssize_t size = feed(gated, [fd, flags](char* into, size_t room) { return ::recv(fd, into, room, flags); });
    if (size <= 0) {
      if (size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closedByPeer(connections, fd);
      return size;
    }
  }
  if (!gated.output.empty()) {
    connection.noteSource();
    return static_cast<ssize_t>(handOut(gated, buffer, length));
  }
  // The end stays until the stack closes the socket.
  if (gated.gate.ended()) {
    noteEnd(gated);
    return 0;
  }
  // Bytes that make no output yet read as "try again" (belle-sip waits for
  // the socket).
  errno = EAGAIN;
  return -1;
}

ssize_t gatedSend(int fd, const void* data, size_t length, int flags) {
  Connection& connection = connectionOf(fd);
  if (inTlsLayer > 0) connection.tls = true;
  connection.gated.noteWrite(data, length);
  return bctbx_send(fd, data, length, flags);
}

int gatedSslRead(bctbx_ssl_context_t* ssl, unsigned char* data, size_t length) {
  TlsSession& session = tlsSessions[ssl];
  Gated& gated = session.gated;
  if (gated.http) return bctbx_ssl_read(ssl, data, length);
  // The TLS layer may hold decrypted bytes the socket no longer signals:
  // read on until something comes out or it wants the socket.
  while (gated.output.empty() && !gated.gate.ended()) {
    lastRawFd = -1;
    const int size = feed(gated, [ssl](char* into, size_t room) {
      return bctbx_ssl_read(ssl, reinterpret_cast<unsigned char*>(into), room);
    });
    if (lastRawFd >= 0) session.fd = lastRawFd;
    if (size <= 0) {
      if (size != BCTBX_ERROR_NET_WANT_READ && size != BCTBX_ERROR_NET_WANT_WRITE) closedByPeer(tlsSessions, ssl);
      return size;
    }
  }
  if (gated.output.empty()) {  // ended
    noteEnd(gated);
    return 0;
  }
  // The records came over the session's socket, from its peer.
  if (const auto raw = connections.find(session.fd); raw != connections.end()) raw->second.noteSource();
  return static_cast<int>(handOut(gated, data, length));
}

int gatedSslWrite(bctbx_ssl_context_t* ssl, const unsigned char* data, size_t length) {
  tlsSessions[ssl].gated.noteWrite(data, length);
  return bctbx_ssl_write(ssl, data, length);
}

int tlsLayerSend(void* data, const unsigned char* buffer, size_t length) {
  const TlsIo* io = static_cast<const TlsIo*>(data);
  ++inTlsLayer;
  const int sent = io->send(io->data, buffer, length);
  --inTlsLayer;
  return sent;
}

int tlsLayerRecv(void* data, unsigned char* buffer, size_t length) {
  const TlsIo* io = static_cast<const TlsIo*>(data);
  ++inTlsLayer;
  const int read = io->recv(io->data, buffer, length);
  --inTlsLayer;
  return read;
}

// The TLS layer's reads and writes of the socket are marked as its own:
// that socket carries TLS records, whatever they hold.
void markedTlsIo(bctbx_ssl_context_t* ssl, void* data, int (*send)(void*, const unsigned char*, size_t),
                 int (*recv)(void*, unsigned char*, size_t)) {
  std::unique_ptr<TlsIo>& io = tlsIos[ssl];
  if (!io) io = std::make_unique<TlsIo>();
  *io = TlsIo{data, send, recv};
  bctbx_ssl_set_io_callbacks(ssl, io.get(), send ? &tlsLayerSend : nullptr, recv ? &tlsLayerRecv : nullptr);
}

void forgetSslContext(bctbx_ssl_context_t* ssl) {
  tlsSessions.erase(ssl);
  bctbx_ssl_context_free(ssl);
  tlsIos.erase(ssl);
}

// Whether the stack may read the socket though it holds nothing new. A
// message that did not come whole in its time ends the stream here, also
// on a connection that brings nothing more (belle-sip polls each turn).
bool gateReadable(int fd) {
  const auto now = std::chrono::steady_clock::now();
  if (auto it = connections.find(fd); it != connections.end()) {
    Connection& connection = it->second;
    if (connection.gated.readable() || connection.gated.gate.overdue(now)) {
      // A socket number is used again for a later connection.
      sockaddr_storage peer{};
      socklen_t peerLength = 0;
      if (connection.ends == endsOf(fd, peer, peerLength)) {
        connection.gated.gate.endIfOverdue(now, report);
        return true;
      }
    }
  }
  for (auto& [ssl, session] : tlsSessions) {
    if (session.fd != fd) continue;
    session.gated.gate.endIfOverdue(now, report);
    if (session.gated.readable()) return true;
  }
  return false;
}

int gatedPoll(pollfd* fds, nfds_t count, int timeout) {
  std::vector<nfds_t> held;
  for (nfds_t i = 0; i < count; ++i) {
    if ((fds[i].events & POLLIN) != 0 && fds[i].fd >= 0 && gateReadable(fds[i].fd)) held.push_back(i);
  }
  int ready = ::poll(fds, count, held.empty() ? timeout : 0);
  if (!held.empty()) {
    if (ready < 0) {
      ready = 0;
      for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    }
    for (const nfds_t i : held) {
      if (fds[i].revents == 0) ++ready;
      fds[i].revents |= POLLIN;
    }
  }
  if (pollObserver != nullptr) pollObserver(ready);
  return ready;
}

}  // namespace

void StreamGate::take(std::string_view in, std::string& out, const std::function<void(const std::string&)>& dropped) {
  while (!in.empty() && !ended_) {
    if (bodyLeft_ > 0) {
      // The body of a message that passed is gathered; a refused one's is
      // left out (its head is not kept).
      const bool gathered = !lines_.empty();
      const std::size_t n = std::min(bodyLeft_, in.size());
      if (gathered) body_.append(in.substr(0, n));
      bodyLeft_ -= n;
      in.remove_prefix(n);
      if (bodyLeft_ == 0) {
        messageSince_.reset();
        if (gathered) finishMessage(out, dropped);
      }
      continue;
    }
    if (head_.empty()) {
      // CR and LF between messages are keep-alives; the stack answers them.
      const std::size_t start = in.find_first_not_of("\r\n");
      out.append(in.substr(0, std::min(start, in.size())));
      if (start == std::string_view::npos) return;
      in.remove_prefix(start);
      messageSince_ = std::chrono::steady_clock::now();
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
    if (bodyLeft_ == 0) messageSince_.reset();
  }
}

void StreamGate::endIfOverdue(std::chrono::steady_clock::time_point now,
                              const std::function<void(const std::string&)>& dropped) {
  if (overdue(now)) {
    endStream("a message not whole within " + std::to_string(kMessageTime.count()) + " s", dropped);
  }
}

bool StreamGate::parsesAsFramed(std::string_view start) const {
  // belle-sip takes any status line of three digits and a space, and a
  // request line it parsed before. A header line it cannot parse it drops
  // and goes on (the head still parses): those a request is answered by
  // are parsed for every message (stackKeepsAnswerLines).
  if (const std::optional<StartLine> line = readStartLine(start); line && line->status != 0) return true;
  return std::find(parsedStarts_.begin(), parsedStarts_.end(), start) != parsedStarts_.end();
}

void StreamGate::endStream(const std::string& why, const std::function<void(const std::string&)>& dropped) {
  if (ended_) return;
  ended_ = true;
  messageSince_.reset();
  head_.clear();
  lines_.clear();
  body_.clear();
  bodyLeft_ = 0;
  // lastAnswerWasRegistration_ stays: the stack reads the end as the
  // registrar's close.
  dropped(why + ": the connection is closed");
}

void StreamGate::finishHead(std::string& out, const std::function<void(const std::string&)>& dropped) {
  std::string head;
  head.swap(head_);
  std::string lines = unfoldedHead(std::string_view(head).substr(0, head.size() - 2));
  HeadVerdict verdict = checkHead(lines, kStreamLimits);
  if (!verdict.why.empty() && !verdict.framed) return endStream(verdict.why, dropped);
  const std::size_t length = verdict.contentLength.value_or(0);
  const std::optional<StartLine> startLine = startLineOf(lines);
  const bool registrationAnswer =
      startLine && startLine->answer && startLine->status / 100 == 2 && equalsLower(verdict.cseqMethod, "register");
  std::string why = verdict.why;
  if (why.empty() && !verdict.leftOut.empty() && dropReport) {
    dropReport("took a stream message without " + verdict.leftOut);
  }
  // The stack reads the head with its numbers written anew (stack_numbers.h).
  if (verdict.written) lines = std::move(*verdict.written);
  if (why.empty() && isSecondByeChallenge(lines)) why = "a second challenge to a BYE";
  if (why.empty()) {
    // The stack must read it as framed here: what it could not parse, it
    // would look for a message behind, in the body.
    const std::string_view start = std::string_view(lines).substr(0, lines.find("\r\n"));
    const StackReading reading = parsesAsFramed(start) ? StackReading::whole : stackReadsHead(lines + "\r\n", length);
    switch (reading) {
      case StackReading::whole:
        // belle-sip drops a Via, From, To, Call-ID or CSeq it cannot parse,
        // and such a request is never answered.
        if (!stackKeepsAnswerLines(lines)) {
          why = "a Via, From, To, Call-ID or CSeq the stack cannot parse";
          break;
        }
        if (!parsesAsFramed(start)) {
          if (parsedStarts_.size() == kParsedStarts) parsedStarts_.erase(parsedStarts_.begin());
          parsedStarts_.emplace_back(start);
        }
        if (length == 0) {
          // No body: read as none (received_body.h).
          const BodyReading read = readBody(lines, {}, kStreamLimits);
          if (read.contentType) {
            const std::string message = withBodyRead(lines, read);
            lines = message.substr(0, message.find("\r\n\r\n") + 2);
          }
          return handOn(lines, {}, registrationAnswer, out);
        }
        // The body is checked whole before the stack reads any of it.
        registrationAnswer_ = registrationAnswer;
        lines_ = std::move(lines);
        body_.clear();
        body_.reserve(length);
        bodyLeft_ = length;
        return;
      case StackReading::otherLength: return endStream("a Content-Length the stack reads otherwise", dropped);
      case StackReading::unparsed: why = "a head the stack cannot parse"; break;
    }
  }
  // Framed soundly: the body is left out, exactly.
  bodyLeft_ = length;
  refuse(lines, why, verdict.status, out, dropped);
}

void StreamGate::finishMessage(std::string& out, const std::function<void(const std::string&)>& dropped) {
  std::string lines, body;
  lines.swap(lines_);
  body.swap(body_);
  // The stack reads only the bodies the phone takes, as the engine writes them.
  const BodyReading read = readBody(lines, body, kStreamLimits);
  if (!read.why.empty()) return refuse(lines, read.why, read.status, out, dropped);
  if (read.contentType) {
    const std::string message = withBodyRead(lines, read);
    const std::size_t blank = message.find("\r\n\r\n");
    lines = message.substr(0, blank + 2);
    body = message.substr(blank + 4);
  }
  handOn(lines, body, registrationAnswer_, out);
}

namespace {

// A request's top Via (as checkHead wrote it: "Via: SIP/2.0/TRANSPORT
// sent-by;params") naming the transport and source of the connection it
// came on, as "received" and "rport" (RFC 3261, 18.2.2; RFC 3581):
// belle-sip answers some requests itself before the request screen
// corrects the Via (a CANCEL of no transaction), and its 481 went to the
// Via's sent-by on a new connection. As given when the source is unknown.
std::string withTopViaToStreamSource(const std::string& lines) {
  const PacketSource& source = lastPacketSource();
  if (source.kind != PacketSource::Kind::stream || isAnswer(lines)) return lines;
  const std::optional<TopVia> top = topViaOf(lines);
  if (!top) return lines;
  ViaParm parm = top->parm;
  parm.transport = lastPacketCameOverTls() ? "TLS" : "TCP";
  std::erase_if(parm.parameters, [](const ViaParm::Parameter& p) {
    return equalsLower(p.name, "received") || equalsLower(p.name, "rport");
  });
  const std::string port = std::to_string(source.port);
  parm.parameters.push_back({"received", source.address});
  parm.parameters.push_back({"rport", port});
  return withTopVia(lines, *top, parm);
}

}  // namespace

void StreamGate::noteOwnWrite(std::string_view written) {
  // The phone's own head: its request line, then "Via: " as belle-sip
  // writes it. Looked at within the head only.
  written = written.substr(0, std::min(written.find("\r\n\r\n"), written.size()));
  const std::optional<StartLine> start = startLineOf(written);
  if (!start || start->answer || start->method == "REGISTER") return;
  if (const std::optional<std::string_view> branch = topViaBranch(written)) {
    if (ownBranches_.size() == kOwnBranches) ownBranches_.erase(ownBranches_.begin());
    ownBranches_.emplace_back(*branch);
  }
}

void StreamGate::handOn(const std::string& lines, const std::string& body, bool registrationAnswer, std::string& out) {
  out += withTopViaToStreamSource(lines);
  out += "\r\n";
  out += body;
  // Only an answer to a request the phone wrote here ends "right after a
  // registration" (lastAnswerWasRegistration).
  if (!isAnswer(lines)) return;
  if (registrationAnswer) {
    lastAnswerWasRegistration_ = true;
    // Only a request written after the 200: belle-sip writes the REGISTER
    // and a re-SUBSCRIBE together on a new connection, and a registrar
    // that answered both, then closed, went round the guard (REGISTERs
    // and connections without pause).
    ownBranches_.clear();
  } else if (const std::optional<std::string_view> branch = topViaBranch(lines)) {
    if (std::find(ownBranches_.begin(), ownBranches_.end(), *branch) != ownBranches_.end()) {
      lastAnswerWasRegistration_ = false;
    }
  }
}

void StreamGate::refuse(const std::string& lines, const std::string& why, int status, std::string& out,
                        const std::function<void(const std::string&)>& dropped) {
  const bool answer = isAnswer(lines);
  if (std::optional<std::string> standIn = stackReadStandIn(lines, why, kStreamLimits, status)) {
    out += *standIn;
    // The request screen reports a request's refusal; an answer's is ours to tell.
    if (answer) dropped(why + ": the answer ends its request with " + std::to_string(kRefusedAnswerStatus));
    return;
  }
  dropped(why);
}

bool installStreamGate(std::function<void(const std::string& line)> onDrop, std::string* missing) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  dropReport = std::move(onDrop);
  if (!installed) {
    // belle-sip's TCP channels read with bctbx_recv and write with
    // bctbx_send, its TLS channels through bctbx_ssl_read and
    // bctbx_ssl_write over the TLS layer's own reads and writes (set with
    // bctbx_ssl_set_io_callbacks), which use bctbx_recv and bctbx_send
    // beneath; its DNS resolver reads by itself. A TLS session's gate goes
    // with the session. Its main loop waits in poll.
    installed = redirectGroup(RedirectGroup::streamGate,
                              {{"bctbx_recv", reinterpret_cast<void*>(&gatedRecv)},
                               {"bctbx_send", reinterpret_cast<void*>(&gatedSend)},
                               {"bctbx_ssl_read", reinterpret_cast<void*>(&gatedSslRead)},
                               {"bctbx_ssl_write", reinterpret_cast<void*>(&gatedSslWrite)},
                               {"bctbx_ssl_set_io_callbacks", reinterpret_cast<void*>(&markedTlsIo)},
                               {"bctbx_ssl_context_free", reinterpret_cast<void*>(&forgetSslContext)},
                               {"poll", reinterpret_cast<void*>(&gatedPoll)}},
                              missing);
  }
  return installed;
}

void setStackPollObserver(void (*observer)(int ready)) { pollObserver = observer; }

bool takeCloseAfterRegistration(std::chrono::steady_clock::duration within) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = closes.rbegin(); it != closes.rend(); ++it) {
    if (now - it->at > within) break;
    if (it->afterRegistration) {
      closes.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

}  // namespace pjw
