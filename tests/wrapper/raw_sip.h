#pragma once
// A bare socket on 127.0.0.1 that sends hand-written SIP bytes, well formed
// or not, and reads what comes back; and where the engine loaded into this
// process listens.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

class RawSipSocket {
 public:
  enum class Transport { Udp, Tcp };
  // UDP: bound to a free port, or to `localPort` shared with whoever holds
  // it with SO_REUSEADDR (a datagram from another program's address);
  // TCP: connected to the port (see connected()).
  RawSipSocket(Transport transport, int port, int localPort = 0);
  ~RawSipSocket();
  RawSipSocket(const RawSipSocket&) = delete;
  RawSipSocket& operator=(const RawSipSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  int localPort() const { return localPort_; }
  // False when the bytes could not all be written (e.g. the peer closed).
  bool send(const std::string& bytes);
  // UDP: the bytes to another port on 127.0.0.1 than the socket's peer.
  bool sendTo(int port, const std::string& bytes);
  // The next SIP message that arrives within the wait (head and body by its
  // Content-Length), or nothing.
  std::optional<std::string> receive(std::chrono::milliseconds wait);
  // Receives until a message whose first line starts with the prefix comes.
  std::optional<std::string> receiveStarting(const std::string& prefix, std::chrono::milliseconds wait);

 private:
  Transport transport_;
  int fd_ = -1;
  int port_ = 0;
  int localPort_ = 0;
  std::string pending_;  // TCP bytes read past the last message
};

// The value of a header in a SIP message text ("" when absent).
std::string sipHeader(const std::string& message, const std::string& name);
// Every value of a header, in the message's order (a Via per hop).
std::vector<std::string> sipHeaders(const std::string& message, const std::string& name);

// The port on which the engine of this process takes SIP requests over the
// transport: the one of its listening sockets that answers an OPTIONS.
// 0 when none does.
int engineSipPort(RawSipSocket::Transport transport);

// Where a hand-written request goes and comes from.
struct SipTarget {
  std::string transport;  // "UDP" or "TCP"
  std::string engine;     // 127.0.0.1:port of the engine
  std::string local;      // 127.0.0.1:port of the sending socket
};

// A request from the target's local end to the engine, as lines; the
// headers named in `drop` are left out, `extra` lines are added and
// Content-Length is added unless a line names one.
std::string sipRequest(const SipTarget& t, const std::string& method, const std::string& callId,
                       const std::vector<std::string>& extra = {}, const std::string& body = "",
                       const std::vector<std::string>& drop = {});

// `head` (a start line and header lines, each ended by CRLF) with the
// `extra` lines, a Content-Length unless one of them names one, the blank
// line and the body.
std::string withLinesAndBody(std::string head, const std::vector<std::string>& extra, const std::string& body);

// The 200 that a raw UAS on 127.0.0.1:`port` writes to a request of ours
// (an INVITE, with the SDP `body`; a BYE, without one): the request's Vias,
// From, To with `toTag` appended, Call-ID and CSeq, and its own Contact.
std::string okFromUas(const std::string& request, const std::string& toTag, int port, const std::string& body);

// Sends a valid OPTIONS with the Call-ID and waits for its answer: how long
// that took, or nothing when no answer came within the wait.
std::optional<std::chrono::milliseconds> optionsAnswered(RawSipSocket& socket, const SipTarget& t,
                                                         const std::string& callId, std::chrono::milliseconds wait);

// A request outside any dialog that `socket` (UDP) sends for `user`,
// addressed to 127.0.0.1:`port` (the engine, or the registrar that relays
// it), from "Service Desk" <sip:100@127.0.0.1>. `via` replaces the socket's
// own top Via (a branch is added); `extra` lines come before Content-Length.
std::string requestFromSocket(const RawSipSocket& socket, const std::string& method, const std::string& user,
                              int port, const std::string& callId, const std::vector<std::string>& extra = {},
                              const std::string& body = "", const std::string& via = "");

// Messages whose parsing cost grows with the square of a URI's length, each
// at most one datagram: {name, bytes}.
std::vector<std::pair<std::string, std::string>> costlyUriMessages(const SipTarget& t);

// What real registrars and PBXs send in ordinary traffic, each at most one
// datagram: an INVITE through two proxies with a long caller name, one
// through 8 hops with 10 Record-Routes and a 256-character name, a
// REGISTER 200 whose one Contact header lists 20 bindings, a 401 with a
// 128-character nonce: {name, bytes}.
std::vector<std::pair<std::string, std::string>> registrarTrafficMessages();
