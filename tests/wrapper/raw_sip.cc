/*
 * Exchanges literal SIP text with an engine over loopback sockets and builds the texts to send. A
 * socket is opened by its constructor and keeps fd_ at -1 when that fails, which the later calls
 * check. Received TCP bytes collect in pending_ until the header helpers find a whole message
 * there; a UDP datagram is passed on as it is. The engine's port is found by matching this
 * process's socket inodes against the kernel's tables and probing the matches. The remaining
 * functions only assemble strings, and most requests go through sipRequest and withLinesAndBody.
 */
#include "raw_sip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Port 0 leaves the choice of a free port to the kernel when the address is used for bind.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Asks the kernel, since after a bind to port 0 only it knows the number that was picked.
int boundPortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Length of the first complete message in the bytes, 0 while incomplete.
std::size_t messageLength(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // Keeps the CRLF of the last header line but not the blank line, so the header search sees only
  // the head.
  const std::string head = bytes.substr(0, end + 2);
  std::string length = sipHeader(head, "Content-Length");
  // "l" is SIP's compact name for the same header. With neither present, atol of the empty string
  // gives 0 and the message ends at its blank line.
  if (length.empty()) length = sipHeader(head, "l");
  // With the blank line's CRLFCRLF found at 100 and a length of 5, the message is 100 + 4 + 5 =
  // 109 bytes; until 109 have arrived the answer is 0.
  const std::size_t total = end + 4 + static_cast<std::size_t>(std::atol(length.c_str()));
  return bytes.size() >= total ? total : 0;
}

}  // namespace

RawSipSocket::RawSipSocket(Transport transport, int port, int localPort) : transport_(transport), port_(port) {
  const bool udp = transport == Transport::Udp;
  fd_ = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  // Has to be set before bind: a UDP port that is already taken can be bound a second time only
  // when both sockets carry this option.
  if (localPort != 0) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in any = loopback(localPort);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Only TCP connects. The UDP socket stays unconnected, so sendTo can address any port and
  // receive takes datagrams from any sender.
  if (!udp) {
    sockaddr_in to = loopback(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  localPort_ = boundPortOf(fd_);
}

RawSipSocket::~RawSipSocket() {
  if (fd_ >= 0) close(fd_);
}

bool RawSipSocket::sendTo(int port, const std::string& bytes) {
  if (fd_ < 0 || transport_ != Transport::Udp) return false;
  sockaddr_in to = loopback(port);
  // A datagram leaves whole or not at all, so one call is enough here, unlike the loop that a
  // stream needs.
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

bool RawSipSocket::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  if (transport_ == Transport::Udp) return sendTo(port_, bytes);
  std::size_t sent = 0;
  // A stream socket may accept only part of the bytes, so the rest is offered again. MSG_NOSIGNAL
  // turns a write to a closed peer into an error return; without it SIGPIPE would end the whole
  // test process.
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> RawSipSocket::receive(std::chrono::milliseconds wait) {
  if (fd_ < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Buffered bytes are looked at before any waiting: one read can bring two messages, and the
    // second would otherwise sit in pending_ while poll waits for data that may not come.
    if (transport_ == Transport::Tcp) {
      if (const std::size_t length = messageLength(pending_)) {
        std::string message = pending_.substr(0, length);
        pending_.erase(0, length);
        return message;
      }
    }
    // The cast drops fractions, so less than 1 ms left counts as none and the call ends instead of
    // spinning with a zero timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline alone decides
    // whether to stop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // Zero bytes mean the end of a TCP stream, but on UDP just an empty datagram, so there the
    // wait goes on.
    if (n <= 0) {
      if (transport_ == Transport::Tcp) return std::nullopt;  // closed by the peer
      continue;
    }
    if (transport_ == Transport::Udp) return std::string(buffer, static_cast<std::size_t>(n));
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> RawSipSocket::receiveStarting(const std::string& prefix,
                                                         std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // One deadline covers all the receives: each gets only what is left, so a run of other
    // messages cannot stretch the wait. Messages that do not match are dropped, not kept for a
    // later call.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = receive(left);
    if (!message) return std::nullopt;
    if (message->rfind(prefix, 0) == 0) return message;
  }
}

std::vector<std::string> sipHeaders(const std::string& message, const std::string& name) {
  std::vector<std::string> values;
  // Starting at the first CRLF skips the start line, so a request or status line is never taken
  // for a header even though it contains a colon.
  std::size_t pos = message.find("\r\n");
  while (pos != std::string::npos && pos + 2 < message.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = message.find("\r\n", start);
    const std::string line = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.empty()) break;  // end of the head
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      // Blanks before the colon are cut and case is ignored, so "via : x" is found under "Via".
      // Compact names are not translated: "v" has to be asked for as such.
      std::string field = line.substr(0, colon);
      while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
      if (strcasecmp(field.c_str(), name.c_str()) == 0) {
        const auto value = line.find_first_not_of(" \t", colon + 1);
        // A header with nothing after its colon still counts, as an empty string, which keeps the
        // number and order of the values right. Blanks at the end of a value are kept.
        values.push_back(value == std::string::npos ? std::string() : line.substr(value));
      }
    }
    pos = end;
  }
  return values;
}

std::string sipHeader(const std::string& message, const std::string& name) {
  // An absent header and an empty one look the same here; sipHeaders tells them apart.
  auto values = sipHeaders(message, name);
  return values.empty() ? std::string() : values.front();
}

namespace {

// Inodes of the sockets this process holds open.
std::set<std::string> ownSocketInodes() {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // The link reads like "socket:[12345]": 8 characters go in front and 1 at the end, so 14 - 9 =
    // 5 are kept, "12345", the form in which the tables print the inode.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Local ports of this process's sockets in a /proc/net table, in the given
// state ("0A" listening TCP, "07" unconnected UDP), bound to any address.
std::vector<int> ownWildcardPorts(const std::string& table, const std::string& state,
                                  const std::set<std::string>& inodes) {
  std::vector<int> ports;
  std::ifstream in("/proc/self/net/" + table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    // The two queue sizes are joined by a colon and so are the timer's two values, so each pair is
    // read as one word and the inode is the tenth.
    fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (st != state || !inodes.count(inode) || colon == std::string::npos) continue;
    // The test's own helper sockets are bound to 127.0.0.1, the engine's to any address.
    if (local.substr(0, colon).find_first_not_of('0') != std::string::npos) continue;
    // The port is in hexadecimal: "00000000:13C4" gives 5060. An any address is all zeros in the
    // IPv4 and the IPv6 table alike, whatever its length.
    ports.push_back(static_cast<int>(std::stol(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

// Whether the socket on `port` answers an OPTIONS within `wait`.
bool probeAnswers(RawSipSocket::Transport transport, int port, std::chrono::milliseconds wait) {
  const bool udp = transport == RawSipSocket::Transport::Udp;
  RawSipSocket probe(transport, port);
  // For TCP this means that the port took the connection; for UDP it says only that the probe's
  // own bind worked, and the answer has to prove the rest.
  if (!probe.connected()) return false;
  const std::string local = "127.0.0.1:" + std::to_string(probe.localPort());
  probe.send("OPTIONS sip:probe@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\n"
             "Via: SIP/2.0/" + (udp ? "UDP " : "TCP ") + local + ";rport;branch=z9hG4bK-probe" +
             std::to_string(port) + "\r\nFrom: <sip:probe@127.0.0.1>;tag=probe\r\n"
             "To: <sip:probe@127.0.0.1>\r\nCall-ID: probe-" + std::to_string(port) + "@127.0.0.1\r\n"
             "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
  // The prefix fits any status line, so an error response proves a SIP listener as well as a 200
  // does. A request would start with its method and is passed over.
  return probe.receiveStarting("SIP/2.0 ", wait).has_value();
}

}  // namespace

int engineSipPort(RawSipSocket::Transport transport) {
  const bool udp = transport == RawSipSocket::Transport::Udp;
  const auto inodes = ownSocketInodes();
  std::vector<int> candidates;
  // A socket that serves IPv4 and IPv6 together is listed only in the "6" table, so both are read.
  for (const char* table : {udp ? "udp" : "tcp", udp ? "udp6" : "tcp6"}) {
    for (int port : ownWildcardPorts(table, udp ? "07" : "0A", inodes)) candidates.push_back(port);
  }
  // Only the SIP listener answers an OPTIONS in plain text (not the TLS one,
  // not an RTP socket). A loaded machine may answer late: the probes are
  // tried again with longer waits before the listener counts as missing.
  for (const auto wait : {std::chrono::milliseconds(500), std::chrono::milliseconds(2000),
                          std::chrono::milliseconds(5000)}) {
    // All candidates get the short wait before any gets a longer one, so a silent port does not
    // hold up the right one for long. With three silent UDP candidates the search ends after about
    // 1.5 + 6 + 15 = 22.5 s.
    for (int port : candidates) {
      if (probeAnswers(transport, port, wait)) return port;
    }
  }
  return 0;
}

std::string sipRequest(const SipTarget& t, const std::string& method, const std::string& callId,
                       const std::vector<std::string>& extra, const std::string& body,
                       const std::vector<std::string>& drop) {
  // The name stands beside each line so that `drop` can be compared with it, exactly and with
  // case. Dropping a header and passing another version in `extra` replaces it, as the
  // "from_user_10k" message does with From. Content-Length is not in this list, so `drop` has no
  // effect on it.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Via", "Via: SIP/2.0/" + t.transport + " " + t.local + ";rport;branch=z9hG4bK-" + callId},
      {"From", "From: <sip:torture@127.0.0.1>;tag=t-" + callId},
      {"To", "To: <sip:alice20@127.0.0.1>"},
      {"Call-ID", "Call-ID: " + callId + "@127.0.0.1"},
      {"CSeq", "CSeq: 1 " + method},
      {"Max-Forwards", "Max-Forwards: 70"}};
  std::string text = method + " sip:alice20@" + t.engine + " SIP/2.0\r\n";
  for (const auto& [name, line] : headers) {
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) text += line + "\r\n";
  }
  return withLinesAndBody(std::move(text), extra, body);
}

std::string withLinesAndBody(std::string head, const std::vector<std::string>& extra, const std::string& body) {
  bool hasLength = false;
  for (const std::string& line : extra) {
    head += line + "\r\n";
    // Looks only at the start of the line, in this spelling. A line such as "Content-Length: 999"
    // is therefore sent as given, even when the body has another size, which lets a test announce
    // a false length.
    hasLength = hasLength || line.rfind("Content-Length", 0) == 0;
  }
  if (!hasLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

std::string okFromUas(const std::string& request, const std::string& toTag, int port, const std::string& body) {
  std::string text = "SIP/2.0 200 OK\r\n";
  // Repeats every Via in its order, because the response finds its way back hop by hop along them.
  for (const std::string& via : sipHeaders(request, "Via")) text += "Via: " + via + "\r\n";
  // `toTag` is joined on as it stands, so the caller brings the ";tag=" with it, or an empty
  // string when the request's To already has a tag.
  text += "From: " + sipHeader(request, "From") + "\r\nTo: " + sipHeader(request, "To") + toTag +
          "\r\nCall-ID: " + sipHeader(request, "Call-ID") + "\r\nCSeq: " + sipHeader(request, "CSeq") +
          "\r\nContact: <sip:peer@127.0.0.1:" + std::to_string(port) + ">\r\n";
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::optional<std::chrono::milliseconds> optionsAnswered(RawSipSocket& socket, const SipTarget& t,
                                                         const std::string& callId, std::chrono::milliseconds wait) {
  // The clock starts before the send, so the result includes the time that writing took.
  const auto start = std::chrono::steady_clock::now();
  if (!socket.send(sipRequest(t, "OPTIONS", callId))) return std::nullopt;
  const auto until = start + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto answer = socket.receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    // The "@" closes the comparison: without it a wait for "ping-1" would accept the answer to
    // "ping-10". Late answers to earlier requests are skipped, and any status counts.
    if (answer && sipHeader(*answer, "Call-ID").rfind(callId + "@", 0) == 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }
  return std::nullopt;
}

std::string requestFromSocket(const RawSipSocket& socket, const std::string& method, const std::string& user,
                              int port, const std::string& callId, const std::vector<std::string>& extra,
                              const std::string& body, const std::string& via) {
  const std::string local = "127.0.0.1:" + std::to_string(socket.localPort());
  // ";branch=" follows whichever Via is used, so a `via` passed in has to come without a branch of
  // its own. The branch, the From tag and the Call-ID all derive from `callId`; a fresh one makes
  // a new transaction.
  std::string text = method + " sip:" + user + "@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\n" +
                     "Via: " + (via.empty() ? "SIP/2.0/UDP " + local + ";rport" : via) + ";branch=z9hG4bK-" +
                     callId + "\r\nFrom: \"Service Desk\" <sip:100@127.0.0.1>;tag=f-" + callId + "\r\n" +
                     "To: <sip:" + user + "@127.0.0.1>\r\nCall-ID: " + callId + "@127.0.0.1\r\n" +
                     "CSeq: 1 " + method + "\r\nContact: <sip:100@" + local + ">\r\nMax-Forwards: 70\r\n";
  for (const std::string& line : extra) text += line + "\r\n";
  // Unlike sipRequest, this writes a Content-Length even if `extra` holds one.
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::pair<std::string, std::string>> costlyUriMessages(const SipTarget& t) {
  auto longUri = [&t](const std::string& name, std::size_t length) {
    std::string text = sipRequest(t, "OPTIONS", name);
    const std::string uri = "sip:alice20@";
    // Replaces the first match only, which is in the request line; the To header names the same
    // user and keeps its short URI.
    text.replace(text.find(uri), uri.size(), "sip:" + std::string(length, 'u') + "@");
    return text;
  };
  // The routes travel as a single entry of `extra`. Each line is 928 bytes, so the loop stops
  // after 44 of them, at 40832 bytes.
  std::string routes;
  while (routes.size() < 40000) routes += "Route: <sip:" + std::string(900, 'r') + "@127.0.0.1;lr>\r\n";
  // Cuts the last CRLF, since withLinesAndBody adds one after each entry; two in a row would end
  // the head there and push Content-Length into the body.
  routes.resize(routes.rfind("\r\n"));
  // At 293 bytes a line this stops after 205 lines, 60065 bytes, which with the other headers
  // stays below the 65507 that a UDP datagram can carry over IPv4.
  std::string hosts;
  while (hosts.size() < 60000) hosts += "Via: SIP/2.0/UDP " + std::string(250, 'h') + ".example;branch=z9hG4bKv\r\n";
  hosts.resize(hosts.rfind("\r\n"));
  return {
      {"uri_5000", longUri("uri_5000", 5000)},
      {"uri_10000", longUri("uri_10000", 10000)},
      {"uri_20000", longUri("uri_20000", 20000)},
      {"routes_40k", sipRequest(t, "OPTIONS", "routes_40k", {routes})},
      {"vias_60k", sipRequest(t, "OPTIONS", "vias_60k", {hosts})},
      {"from_user_10k", sipRequest(t, "OPTIONS", "from_user_10k",
                                   {"From: <sip:" + std::string(10000, 'f') + "@127.0.0.1>;tag=x"}, "", {"From"})},
  };
}

std::vector<std::pair<std::string, std::string>> registrarTrafficMessages() {
  const std::string callHead =
      "INVITE sip:alice@192.168.20.31:5060;transport=udp SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.20.0.2:5060;branch=z9hG4bK4a3e9c1d0f5b27e8a6c4d2b0e8f6a4c2d0b8e6f4;rport=5060\r\n"
      "Via: SIP/2.0/UDP 10.10.0.5:5060;received=10.10.0.5;branch=z9hG4bKPj8d2c1b4a-3e5f-4a6b-9c8d-7e6f5a4b3c2d\r\n"
      "Via: SIP/2.0/TCP 172.16.4.17:55012;received=172.16.4.17;rport=55012;branch=z9hG4bK.Xq3v9mT0pLr8sK2wY6zN4bD1\r\n";
  const std::string sdpBody =
      "v=0\r\no=- 3801936045 3801936045 IN IP4 10.20.0.2\r\ns=call\r\nc=IN IP4 10.20.0.2\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 9 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
  // `head` has to end with CRLF. The length is counted in bytes, as SIP wants it.
  auto withBody = [](const std::string& head, const std::string& body) {
    return head + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string callerName = "Jürgen Müller-Lüdenscheidt (Vertrieb Süd, Büro Göttingen) über Zentrale";
  const std::string pbxInvite = withBody(
      callHead +
          "Record-Route: <sip:10.20.0.2;lr;ftag=8f3a9c2e71;did=1a2.b3c4d5e1;nat=yes>\r\n"
          "Record-Route: <sip:pbx.example-company.de;transport=tcp;lr;r2=on;ftag=8f3a9c2e71>\r\n"
          "Record-Route: <sip:10.10.0.5;lr;r2=on;ftag=8f3a9c2e71>\r\n"
          "Max-Forwards: 67\r\n"
          "From: \"" + callerName + "\" <sip:+4955112345678@pbx.example-company.de;user=phone>;tag=8f3a9c2e71\r\n"
          "To: <sip:alice@pbx.example-company.de>\r\n"
          "Call-ID: 4d7f0a2c-61b8-4e3a-9f1d-2c5b7e9a0d34@172.16.4.17\r\nCSeq: 20871 INVITE\r\n"
          "Contact: <sip:+4955112345678@172.16.4.17:55012;transport=tcp;ob>;+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\"\r\n"
          "P-Asserted-Identity: \"" + callerName + "\" <sip:+4955112345678@pbx.example-company.de;user=phone>\r\n"
          "P-Asserted-Identity: <tel:+4955112345678>\r\n"
          "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, MESSAGE, UPDATE, PRACK\r\n"
          "Supported: replaces, timer, 100rel\r\nUser-Agent: Example PBX 18.4.2\r\n",
      sdpBody);
  std::string hops;
  for (int i = 0; i < 8; ++i) {
    hops += "Via: SIP/2.0/UDP proxy" + std::to_string(i) + ".region-" + std::to_string(i) +
            ".example-carrier.net:5060;received=198.51.100." + std::to_string(10 + i) +
            ";rport=5060;branch=z9hG4bK" + std::string(33, static_cast<char>('a' + i)) + "\r\n";
  }
  for (int i = 0; i < 10; ++i) {
    hops += "Record-Route: <sip:proxy" + std::to_string(i) + ".region-" + std::to_string(i) +
            ".example-carrier.net;transport=udp;lr;r2=on;ftag=8f3a9c2e71;did=4c1.9a0" + std::to_string(i) + ">\r\n";
  }
  std::string longName;
  while (longName.size() < 256) longName += "Büro Göttingen Vertrieb ";
  // Counts bytes, not characters. In UTF-8 one copy takes 26 bytes, so ten make 260 and the cut
  // removes "ieb " from the last; other text or another size could split a two-byte letter.
  longName.resize(256);
  const std::string longRoute = withBody(
      "INVITE sip:alice@192.168.20.31:5060 SIP/2.0\r\n" + hops + "Max-Forwards: 60\r\n"
          "From: \"" + longName + "\" <sip:+4955112345678@carrier.example-carrier.net;user=phone>;tag=77a1\r\n"
          "To: <sip:alice@pbx.example-company.de>\r\nCall-ID: 9e1f3b5d7a@198.51.100.10\r\nCSeq: 1 INVITE\r\n"
          "Contact: <sip:gw@198.51.100.10:5060>\r\n",
      sdpBody);
  std::string bindings;
  for (int i = 0; i < 20; ++i) {
    char instance[64];
    std::snprintf(instance, sizeof instance, "f81d4fae-7dec-11d0-a765-00a0c91e%04x", 0x6b00 + i);
    bindings += std::string(i ? ", " : "") + "<sip:alice@192.168.20." + std::to_string(30 + i) + ":" +
                std::to_string(5060 + i) + ";transport=" + (i % 2 ? "tcp" : "udp") +
                ";ob>;expires=" + std::to_string(3600 - i) + ";+sip.instance=\"<urn:uuid:" + instance +
                ">\";reg-id=1;q=0.5";
  }
  const std::string registered =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 192.168.20.31:5060;rport=5060;received=203.0.113.7;branch=z9hG4bK.Vr7a3Ew0c\r\n"
      "From: <sip:alice@pbx.example-company.de>;tag=qk3bfQnVo\r\n"
      "To: <sip:alice@pbx.example-company.de>;tag=a6a1c5f60faecf035a1ae5b6e96e979a-2f1d\r\n"
      "Call-ID: mFe7oO1WZG\r\nCSeq: 21 REGISTER\r\n"
      "Contact: " + bindings + "\r\n"
      "Server: kamailio (5.6.3 (x86_64/linux))\r\nContent-Length: 0\r\n\r\n";
  std::string nonce;
  while (nonce.size() < 128) nonce += "Y2FmZWJhYmUxMjM0NTY3ODkwYWJjZGVm";
  nonce.resize(128);
  // The two challenges share realm, nonce and opaque and differ only in the algorithm. The Call-ID
  // is that of the 200 above and the CSeq is one lower, so the pair reads as a refused REGISTER
  // and its accepted repeat.
  const std::string challenged =
      "SIP/2.0 401 Unauthorized\r\n"
      "Via: SIP/2.0/UDP 192.168.20.31:5060;rport=5060;received=203.0.113.7;branch=z9hG4bK.Vr7a3Ew0d\r\n"
      "From: <sip:alice@pbx.example-company.de>;tag=qk3bfQnVo\r\n"
      "To: <sip:alice@pbx.example-company.de>;tag=a6a1c5f60faecf035a1ae5b6e96e979a-2f1e\r\n"
      "Call-ID: mFe7oO1WZG\r\nCSeq: 20 REGISTER\r\n"
      "WWW-Authenticate: Digest realm=\"pbx.example-company.de\", nonce=\"" + nonce +
      "\", opaque=\"" + nonce.substr(0, 64) + "\", algorithm=SHA-256, qop=\"auth\"\r\n"
      "WWW-Authenticate: Digest realm=\"pbx.example-company.de\", nonce=\"" + nonce +
      "\", opaque=\"" + nonce.substr(0, 64) + "\", algorithm=MD5, qop=\"auth\"\r\n"
      "Server: kamailio (5.6.3 (x86_64/linux))\r\nContent-Length: 0\r\n\r\n";
  return {{"pbx_invite_two_proxies", pbxInvite},
          {"invite_8_vias_10_routes_256_name", longRoute},
          {"register_ok_20_bindings", registered},
          {"unauthorized_128_nonce", challenged}};
}
