#pragma once
// A registrar over TCP on 127.0.0.1 written by the test, for what kamailio
// never sends: it takes the phone's connections, answers the phone's
// requests by the test's rule (REGISTER 200 by default), keeps every message
// the phone wrote, and writes raw bytes on the phone's newest connection,
// as a registrar relays whatever a sender framed. Over TCP, or over TLS with
// a certificate the test made.
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class StandInRegistrar {
 public:
  // The bytes that answer a request the phone wrote (its text), or nothing.
  using Rule = std::function<std::optional<std::string>(const std::string& request)>;

  // Plain TCP; over TLS when given a certificate and its key (PEM files).
  StandInRegistrar();
  StandInRegistrar(const std::string& tlsCertificate, const std::string& tlsKey);
  ~StandInRegistrar();
  StandInRegistrar(const StandInRegistrar&) = delete;
  StandInRegistrar& operator=(const StandInRegistrar&) = delete;

  int port() const { return port_; }
  bool ready() const { return ready_; }
  void setRule(Rule rule);

  // REGISTER: 200 with the phone's Contact for an hour; any other request
  // 404; the phone's answers get none.
  static std::optional<std::string> usualAnswer(const std::string& request);
  // An answer to `request` with the status line's rest (e.g. "200 OK"): its
  // Vias, From, To (with a tag), Call-ID and CSeq, then `extra` lines.
  static std::string answerTo(const std::string& request, const std::string& status,
                              const std::vector<std::string>& extra = {});
  // A callee's 200 to an INVITE with an answer to its offer (PCMU), its
  // Contact and its To tag.
  static std::string answerWithOffer(const std::string& invite, const std::string& contact,
                                     const std::string& tag = "stand-in");
  // Answers to a REGISTER beyond the limits: a 401 whose nonce has 10,000
  // characters; a 200 that lists the phone's binding and those of the
  // user's 500 other devices, each in a Contact header of its own.
  static std::string challengeWithLongNonce(const std::string& request);
  static std::string okListing500Bindings(const std::string& request);

  // Writes the bytes on the newest connection; false when it is closed.
  bool write(const std::string& bytes);
  // Closes the newest connection after what was written.
  void closeNewest();
  // Closes every connection: the phone's next request opens a new one.
  void closeAll();

  struct Received {
    int connection;  // 1 for the first connection taken, ...
    std::string text;
  };
  // Every message the phone wrote, oldest first.
  std::vector<Received> received() const;
  // Forgets them: a registrar that runs for hours keeps no history.
  void forgetReceived();
  // Connections taken so far; the newest is the last of them.
  int connections() const;
  // Whether a connection (1 for the first) is open: neither side closed it.
  bool isOpen(int connection) const;

 private:
  struct Connection {
    int fd = -1;
    SSL* tls = nullptr;
    bool open = true;
    std::string pending;  // bytes read past the last whole message
  };
  void serve();
  void readFrom(Connection& connection, int number);
  // Writes all bytes on the connection (its TLS session, when it has one).
  static bool sendAll(const Connection& connection, const std::string& bytes);

  int port_ = 0;
  int listener_ = -1;
  bool ready_ = false;
  mutable std::mutex mutex_;
  Rule rule_;
  SSL_CTX* tlsContext_ = nullptr;
  std::vector<Connection> connections_;  // their sockets are closed at the end
  std::vector<Received> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
