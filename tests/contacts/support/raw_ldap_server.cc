/*
 * Builds LDAP answers byte by byte in BER and plays them to one client after the other over a
 * loopback socket. The constructor listens before it starts the thread, so the port is known as
 * soon as the object exists. The thread takes a connection, answers its first message as a bind,
 * takes the second as the search and passes that one's id to the play, which sends through a
 * callback. A stop flag set by the destructor is read in the waiting loops, so that the thread can
 * be joined.
 */
#include "raw_ldap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace ldaptest {
namespace {

// Below 128 the length is its own single byte. Otherwise the first byte is 0x80 plus the number of
// length bytes, which follow with the highest first: 300 (0x12c) gives 82 01 2c.
std::string berLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// For values from zero up. The loop runs at least once, so that zero still gets its one byte.
std::string berInteger(int value) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  } while (value > 0);
  // BER integers are signed, so a set top bit would read as negative. 128 is therefore written as
  // 00 80.
  if (static_cast<unsigned char>(bytes.front()) & 0x80) bytes.insert(bytes.begin(), '\0');
  return berTlv(0x02, bytes);
}

// BindResponse (0x61) or SearchResultDone (0x65) with a result code.
std::string result(unsigned char tag, unsigned char code) {
  return berTlv(tag, berTlv(0x0a, std::string(1, static_cast<char>(code))) + berTlv(0x04, "") + berTlv(0x04, ""));
}

}  // namespace

// Needs only the size of the content, which lets hugeEntryStart announce a photo that is never
// held in memory.
std::string berHeader(unsigned char tag, std::size_t contentSize) { return static_cast<char>(tag) + berLength(contentSize); }
std::string berTlv(unsigned char tag, const std::string& content) { return berHeader(tag, content.size()) + content; }
std::string ldapMessage(int id, const std::string& operation) { return berTlv(0x30, berInteger(id) + operation); }
std::string searchDone(unsigned char code) { return result(0x65, code); }

// Each attribute is a sequence of its name and a set holding one value. An empty photo leaves the
// attribute out.
std::string searchEntry(const std::string& cn, const std::string& photo, const std::string& dn) {
  std::string attributes = berTlv(0x30, berTlv(0x04, "cn") + berTlv(0x31, berTlv(0x04, cn)));
  if (!photo.empty()) attributes += berTlv(0x30, berTlv(0x04, "jpegPhoto") + berTlv(0x31, berTlv(0x04, photo)));
  return berTlv(0x64, berTlv(0x04, dn.empty() ? "cn=" + cn + ",dc=example,dc=org" : dn) + berTlv(0x30, attributes));
}

std::string searchReference(int n) {
  return berTlv(0x73, berTlv(0x04, "ldap://elsewhere.example/dc=" + std::to_string(n)));
}

// The sizes are worked out from the inside, since each header states the length of all it
// encloses. For a photo of 1,000,000 bytes its header takes 5, so `value` is 1,000,005, `set`
// 1,000,010 and, with the 11 bytes of the name, `attribute` 1,000,021.
std::string hugeEntryStart(int id, std::size_t photoBytes) {
  const std::string dn = berTlv(0x04, "cn=Huge,dc=example,dc=org");
  const std::string type = berTlv(0x04, "jpegPhoto");
  const std::size_t value = berHeader(0x04, photoBytes).size() + photoBytes;
  const std::size_t set = berHeader(0x31, value).size() + value;
  const std::size_t attribute = type.size() + set;
  const std::size_t attributes = berHeader(0x30, attribute).size() + attribute;
  const std::size_t entry = dn.size() + berHeader(0x30, attributes).size() + attributes;
  const std::size_t message = berInteger(id).size() + berHeader(0x64, entry).size() + entry;
  // The headers then go out from the outermost. The message is complete only after `photoBytes`
  // more bytes.
  return berHeader(0x30, message) + berInteger(id) + berHeader(0x64, entry) + dn + berHeader(0x30, attributes) +
         berHeader(0x30, attribute) + type + berHeader(0x31, value) + berHeader(0x04, photoBytes);
}

RawLdapServer::RawLdapServer(Play play, bool closeAfterPlay) : closeAfterPlay_(closeAfterPlay) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one; getsockname reads it back below.
  // The destructor does not run when a constructor throws, hence the close here.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0) {
    close(listener_);
    throw std::runtime_error("raw LDAP server: no listener");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, as the thread uses the listener at once.
  thread_ = std::thread([this, play = std::move(play)] { serve(play); });
}

RawLdapServer::~RawLdapServer() {
  // The thread polls the listener, so it has to be joined before that is closed.
  stop_ = true;
  thread_.join();
  close(listener_);
}

RawLdapServer::Play RawLdapServer::trickle(std::function<std::string(int)> make, std::chrono::milliseconds pace) {
  return [make, pace](int id, const Send& send, const std::atomic<bool>& stop) {
    for (int n = 0; !stop; n++) {
      if (!send(ldapMessage(id, make(n)))) return;
      // The pause is slept in steps of 10 ms, so a long pace does not hold up the server's end.
      const auto until = std::chrono::steady_clock::now() + pace;
      while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

// One whole message; its id, or -1 when the client is gone.
int RawLdapServer::readMessage(int fd) {
  // Reads exactly `n` bytes. The short poll lets it notice the stop flag; being stopped early or
  // losing the client gives false.
  auto readBytes = [&](std::size_t n, std::string& into) {
    while (n > 0 && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t got = recv(fd, buffer, std::min(n, sizeof buffer), 0);
      if (got <= 0) return false;
      into.append(buffer, static_cast<std::size_t>(got));
      n -= static_cast<std::size_t>(got);
    }
    return n == 0;
  };
  std::string head;
  if (!readBytes(2, head)) return -1;
  // The second byte is the length, or with its top bit set the number of length bytes that follow:
  // 82 01 2c reads as 300.
  std::size_t length = static_cast<unsigned char>(head[1]);
  if (length & 0x80) {
    std::string more;
    if (!readBytes(length & 0x7f, more)) return -1;
    length = 0;
    for (unsigned char c : more) length = (length << 8) | c;
  }
  std::string content;
  // The content has to open with the message id, an integer of at least tag, length and one byte.
  if (!readBytes(length, content) || content.size() < 3 || content[0] != 0x02) return -1;
  int id = 0;
  const std::size_t idBytes = static_cast<unsigned char>(content[1]);
  for (std::size_t i = 0; i < idBytes && 2 + i < content.size(); i++) id = (id << 8) | static_cast<unsigned char>(content[2 + i]);
  return id;
}

void RawLdapServer::serve(const Play& play) {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    connections_++;
    serveOne(fd, play);
  }
}

void RawLdapServer::serveOne(int fd, const Play& play) {
  Send send = [this, fd](const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && !stop_) {
      // One send may take only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL
      // turns a closed connection into an error instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return at == bytes.size();
  };
  const int bindId = readMessage(fd);
  if (bindId >= 0 && send(ldapMessage(bindId, result(0x61, 0)))) {
    const int searchId = readMessage(fd);
    if (searchId >= 0) play(searchId, send, stop_);
  }
  // Until the client goes (it abandons, unbinds and closes) or the server ends.
  while (!closeAfterPlay_ && readMessage(fd) >= 0) {
  }
  close(fd);
}

}  // namespace ldaptest
