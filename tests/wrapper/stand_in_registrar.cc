/*
 * Runs a small SIP server on loopback in a thread of its own: serve() polls the listener and the
 * open connections, readFrom() cuts the incoming bytes into whole messages, records each one and
 * sends back what rule_ returns for it. The test's calls and that thread share connections_,
 * received_ and rule_ under mutex_. Entries in connections_ are never removed before the
 * destructor, so an index found earlier still fits after the lock was released. The rule runs with
 * mutex_ held: it may use the static answer builders, but must not call a method that takes the
 * lock.
 */
#include "stand_in_registrar.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "free_port.h"
#include "listening_sockets.h"
#include "raw_sip.h"

namespace {

// The length of the first whole message in `bytes` (keep-alive line breaks
// before it included), or 0 while it is incomplete.
std::size_t wholeMessage(const std::string& bytes) {
  const std::size_t start = bytes.find_first_not_of("\r\n");
  if (start == std::string::npos) return 0;
  const std::size_t headEnd = bytes.find("\r\n\r\n", start);
  if (headEnd == std::string::npos) return 0;
  const std::string head = bytes.substr(start, headEnd + 4 - start);
  std::string length = sipHeader(head, "Content-Length");
  if (length.empty()) length = sipHeader(head, "l");
  // The size counts from the start of `bytes`, skipped line breaks included, so the caller can
  // erase exactly that much. With the blank line at 300 and a length of 120 it is 300 + 4 + 120 =
  // 424. Without a length header the message ends at the blank line.
  const std::size_t size = headEnd + 4 + static_cast<std::size_t>(std::atol(length.c_str()));
  return bytes.size() >= size ? size : 0;
}

}  // namespace

StandInRegistrar::StandInRegistrar() : port_(testsupport::pickFreePort()), rule_(&StandInRegistrar::usualAnswer) {
  listener_ = testsupport::listenOnLoopback(port_);
  ready_ = listener_ >= 0;
  // Started last, when the listener is set. If listening failed, poll() passes over the negative
  // descriptor and ready() stays false.
  thread_ = std::thread([this] { serve(); });
}

StandInRegistrar::StandInRegistrar(const std::string& tlsCertificate, const std::string& tlsKey)
    : StandInRegistrar() {
  // The delegated constructor has already started serve(), which reads tlsContext_ under this same
  // lock.
  std::lock_guard lock(mutex_);
  tlsContext_ = SSL_CTX_new(TLS_server_method());
  ready_ = ready_ && tlsContext_ != nullptr &&
           SSL_CTX_use_certificate_chain_file(tlsContext_, tlsCertificate.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(tlsContext_, tlsKey.c_str(), SSL_FILETYPE_PEM) == 1;
}

StandInRegistrar::~StandInRegistrar() {
  stop_ = true;
  // After the join nothing else touches the connections, so they are freed without the lock. An
  // idle serve() sees stop_ within its 20 ms poll.
  thread_.join();
  for (const Connection& connection : connections_) {
    if (connection.tls != nullptr) SSL_free(connection.tls);
    close(connection.fd);
  }
  close(listener_);
  if (tlsContext_ != nullptr) SSL_CTX_free(tlsContext_);
}

bool StandInRegistrar::sendAll(const Connection& connection, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const int n = connection.tls != nullptr
                      ? SSL_write(connection.tls, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                      : static_cast<int>(send(connection.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
    // A short write only advances `sent` and the loop goes on. On plain TCP, MSG_NOSIGNAL turns a
    // connection closed by the peer into this failure instead of a SIGPIPE that would end the
    // process.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void StandInRegistrar::setRule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

std::string StandInRegistrar::answerTo(const std::string& request, const std::string& status,
                                       const std::vector<std::string>& extra) {
  std::string answer = "SIP/2.0 " + status + "\r\n";
  for (const std::string& via : sipHeaders(request, "Via")) answer += "Via: " + via + "\r\n";
  std::string to = sipHeader(request, "To");
  // A To that already carries a tag belongs to an existing dialog and is returned unchanged.
  if (to.find(";tag=") == std::string::npos) to += ";tag=stand-in";
  answer += "From: " + sipHeader(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + sipHeader(request, "Call-ID") +
            "\r\nCSeq: " + sipHeader(request, "CSeq") + "\r\n";
  for (const std::string& line : extra) answer += line + "\r\n";
  return answer + "Content-Length: 0\r\n\r\n";
}

std::string StandInRegistrar::answerWithOffer(const std::string& invite, const std::string& contact,
                                              const std::string& tag) {
  const std::string sdp = "v=0\r\no=" + tag + " 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  std::string ok = answerTo(invite, "200 OK", {"Contact: " + contact, "Content-Type: application/sdp"});
  ok.replace(ok.find(";tag=stand-in"), 13, ";tag=" + tag);
  ok.replace(ok.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(sdp.size()));
  return ok + sdp;
}

std::string StandInRegistrar::challengeWithLongNonce(const std::string& request) {
  return answerTo(request, "401 Unauthorized",
                  {"WWW-Authenticate: Digest realm=\"stand-in\", nonce=\"" + std::string(10000, 'n') +
                   "\", algorithm=MD5"});
}

std::string StandInRegistrar::okListing500Bindings(const std::string& request) {
  std::vector<std::string> contacts{"Contact: " + sipHeader(request, "Contact") + ";expires=3600"};
  for (int i = 0; i < 500; ++i) {
    contacts.push_back("Contact: <sip:device" + std::to_string(i) + "@10.0." + std::to_string(i / 250) + "." +
                       std::to_string(i % 250) + ":5060;transport=tcp>;expires=3600");
  }
  return answerTo(request, "200 OK", contacts);
}

std::optional<std::string> StandInRegistrar::usualAnswer(const std::string& request) {
  if (request.rfind("SIP/2.0 ", 0) == 0) return std::nullopt;
  if (request.rfind("REGISTER ", 0) == 0) {
    return answerTo(request, "200 OK", {"Contact: " + sipHeader(request, "Contact") + ";expires=3600", "Expires: 3600"});
  }
  return answerTo(request, "404 Not Found");
}

bool StandInRegistrar::write(const std::string& bytes) {
  Connection connection;
  {
    std::lock_guard lock(mutex_);
    if (connections_.empty() || !connections_.back().open) return false;
    // Copied because serve() may grow connections_ once the lock is released. A plain send that
    // blocks then does not keep serve() from reading.
    connection = connections_.back();
    // A TLS session is written while no read runs on it.
    if (connection.tls != nullptr) return sendAll(connection, bytes);
  }
  // Sockets are closed only at the end: a connection the phone closed
  // meanwhile fails the send.
  return sendAll(connection, bytes);
}

void StandInRegistrar::closeNewest() {
  std::lock_guard lock(mutex_);
  if (connections_.empty() || !connections_.back().open) return;
  // shutdown() rather than close(): the descriptor may be in the list serve() is polling, and its
  // number must not be reused meanwhile.
  shutdown(connections_.back().fd, SHUT_RDWR);
  connections_.back().open = false;
}

void StandInRegistrar::closeAll() {
  std::lock_guard lock(mutex_);
  for (Connection& connection : connections_) {
    if (!connection.open) continue;
    shutdown(connection.fd, SHUT_RDWR);
    connection.open = false;
  }
}

std::vector<StandInRegistrar::Received> StandInRegistrar::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void StandInRegistrar::forgetReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

int StandInRegistrar::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool StandInRegistrar::isOpen(int connection) const {
  std::lock_guard lock(mutex_);
  // Numbers start at 1, and one that was never taken gives false. A close by the phone shows only
  // after serve() has read it.
  return connection >= 1 && connection <= static_cast<int>(connections_.size()) && connections_[connection - 1].open;
}

void StandInRegistrar::serve() {
  while (!stop_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<std::size_t> which;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (!connections_[i].open) continue;
        fds.push_back({connections_[i].fd, POLLIN, 0});
        // Maps a poll entry back to its connection. With the first of three closed, `which` is {1,
        // 2}, so fds[1] is index 1, reported as connection 2.
        which.push_back(i);
      }
    }
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // What is written goes out at once, as the test cut it.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        Connection connection{fd, nullptr, true, {}};
        if (tlsContext_ != nullptr) {
          connection.tls = SSL_new(tlsContext_);
          SSL_set_fd(connection.tls, fd);
          // A phone that refuses the certificate ends the handshake.
          connection.open = SSL_accept(connection.tls) == 1;
        }
        // Kept even after a failed handshake, so connections() counts the attempt while isOpen()
        // gives false.
        connections_.push_back(connection);
      }
    }
    for (std::size_t k = 1; k < fds.size(); ++k) {
      // Any event counts, not just POLLIN: a hang-up or error must reach readFrom() to mark the
      // connection closed.
      if (fds[k].revents == 0) continue;
      std::lock_guard lock(mutex_);
      readFrom(connections_[which[k - 1]], static_cast<int>(which[k - 1]) + 1);
    }
  }
}

void StandInRegistrar::readFrom(Connection& connection, int number) {
  char buffer[65536];
  if (connection.tls != nullptr) {
    // Whole records are read; what they hold comes out at once.
    do {
      // Decrypted bytes left inside the session would not wake poll(), hence the loop until none
      // are pending.
      const int n = SSL_read(connection.tls, buffer, sizeof buffer);
      if (n <= 0) {
        connection.open = false;
        return;
      }
      connection.pending.append(buffer, static_cast<std::size_t>(n));
    } while (SSL_pending(connection.tls) > 0);
  } else {
    const ssize_t n = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      connection.open = false;
      return;
    }
    if (n < 0) return;
    connection.pending.append(buffer, static_cast<std::size_t>(n));
  }
  // One read may bring several messages or part of one; an incomplete rest stays in `pending` for
  // the next read.
  while (const std::size_t size = wholeMessage(connection.pending)) {
    std::string message = connection.pending.substr(0, size);
    connection.pending.erase(0, size);
    // Rules compare from position 0, as usualAnswer() does, so the start line must come first.
    message.erase(0, message.find_first_not_of("\r\n"));
    received_.push_back({number, message});
    // Uses sendAll() because serve() already holds mutex_, which write() would lock again.
    if (const std::optional<std::string> answer = rule_(message)) (void)sendAll(connection, *answer);
  }
}
