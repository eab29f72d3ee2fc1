#pragma once
// A stand-in LDAP server for tests and benchmarks on 127.0.0.1, spoken in
// raw BER, one connection after the other. It answers the bind with success
// and hands each search to a script of the caller's (a huge entry, a slow
// trickle, a flood of references), so the client's bounds can be met on
// purpose.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace ldaptest {

// BER, as much as a search's answers need.
std::string berHeader(unsigned char tag, std::size_t contentSize);
std::string berTlv(unsigned char tag, const std::string& content);
// An LDAPMessage of the given id around an operation.
std::string ldapMessage(int id, const std::string& operation);
// SearchResultDone with a result code: success, or 4 (sizeLimitExceeded).
std::string searchDone(unsigned char code = 0);
// A SearchResultEntry "cn=<cn>,dc=example,dc=org" (or `dn`) with cn and,
// when given, jpegPhoto.
std::string searchEntry(const std::string& cn, const std::string& photo = "", const std::string& dn = "");
// A SearchResultReference to another server.
std::string searchReference(int n);
// The start of an entry message whose photo is `photoBytes` long, up to the
// photo's first byte.
std::string hugeEntryStart(int id, std::size_t photoBytes);

class RawLdapServer {
 public:
  // Sends bytes; false once the client is gone or the server ends.
  using Send = std::function<bool(const std::string&)>;
  // Plays the search's answers; `stop` is set when the server ends.
  using Play = std::function<void(int searchId, const Send& send, const std::atomic<bool>& stop)>;

  // With `closeAfterPlay` the server closes each connection once its play
  // is over (a server lost in the middle of a search); otherwise it waits
  // for the client to go.
  explicit RawLdapServer(Play play, bool closeAfterPlay = false);
  ~RawLdapServer();
  RawLdapServer(const RawLdapServer&) = delete;
  RawLdapServer& operator=(const RawLdapServer&) = delete;
  int port() const { return port_; }
  // The connections taken so far.
  int connections() const { return connections_; }

  // A play that sends `make(n)` every `pace` until the client is gone.
  static Play trickle(std::function<std::string(int)> make, std::chrono::milliseconds pace);

 private:
  int readMessage(int fd);
  void serve(const Play& play);
  void serveOne(int fd, const Play& play);

  int listener_ = -1;
  int port_ = 0;
  bool closeAfterPlay_ = false;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ldaptest
