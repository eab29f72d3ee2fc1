#pragma once
// Requests a sender gets the registrar (kamailio) to relay to the engine,
// written by the test: the account registered over the transport the test
// is instantiated with ("TCP" or "UDP"), a UDP socket that sends to the
// registrar, and the answers that come back to it.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "raw_sip.h"

namespace wrapper_test {

// A request from `socket` (UDP) to the registrar for `user`, with the From
// value given.
inline std::string relayedRequest(const RawSipSocket& socket, int registrarPort, const std::string& method,
                                  const std::string& user, const std::string& callId, const std::string& from,
                                  const std::vector<std::string>& extra, const std::string& body) {
  const std::string local = "127.0.0.1:" + std::to_string(socket.localPort());
  std::string text = method + " sip:" + user + "@127.0.0.1:" + std::to_string(registrarPort) + " SIP/2.0\r\n" +
                     "Via: SIP/2.0/UDP " + local + ";rport;branch=z9hG4bK-" + callId + "\r\nFrom: " + from +
                     ";tag=f-" + callId + "\r\nTo: <sip:" + user + "@127.0.0.1>\r\nCall-ID: " + callId +
                     "@127.0.0.1\r\nCSeq: 1 " + method + "\r\nContact: <sip:100@" + local +
                     ">\r\nMax-Forwards: 70\r\n";
  for (const std::string& line : extra) text += line + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answers `socket` receives, by Call-ID: the first final status (or
// 180) of each, so that an answer read while waiting for another is kept.
class Answers {
 public:
  explicit Answers(RawSipSocket& socket) : socket_(socket) {}
  // The status answered to the Call-ID, 0 when none came within the wait.
  int to(const std::string& callId, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!seen_.count(callId) && std::chrono::steady_clock::now() < until) {
      auto message = socket_.receive(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!message || message->rfind("SIP/2.0 ", 0) != 0) continue;
      const std::string id = sipHeader(*message, "Call-ID");
      const std::string key = id.substr(0, id.find('@'));
      const int code = std::atoi(message->c_str() + 8);
      if (code >= 180 && !seen_.count(key)) {
        seen_[key] = code;
        texts_[key] = *message;
      }
    }
    return seen_.count(callId) ? seen_[callId] : 0;
  }
  // The answer whose status to() gave, "" while none came.
  std::string text(const std::string& callId) const {
    const auto it = texts_.find(callId);
    return it == texts_.end() ? std::string() : it->second;
  }
  // Reads what came within the wait; answers how many Call-IDs got `code`.
  std::size_t count(int code, std::chrono::milliseconds wait) {
    to("\n", wait);  // a Call-ID no answer has
    std::size_t n = 0;
    for (const auto& [id, status] : seen_) n += status == code;
    return n;
  }

 private:
  RawSipSocket& socket_;
  std::map<std::string, int> seen_;
  std::map<std::string, std::string> texts_;
};

inline std::string manyMedia(int rtpPort, int count) {
  std::string body = sdp(rtpPort, "sendrecv");
  for (int i = 1; i < count; ++i) body += "m=audio " + std::to_string(rtpPort + 2 * i) + " RTP/AVP 0\r\n";
  return body;
}

class RelayTest : public WrapperEngineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Registers `user` with the registrar over the test's transport and opens
  // the socket that sends to the registrar.
  void registerOver(const std::string& user) {
    Json request = registerRequest(user, Kamailio::kPassword);
    request["regUri"] = "sip:" + user + "@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=" + GetParam();
    driver_->send(request);
    ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));
    socket_ = std::make_unique<RawSipSocket>(RawSipSocket::Transport::Udp, kamailio_->port());
    ASSERT_TRUE(socket_->connected());
    answers_ = std::make_unique<Answers>(*socket_);
    user_ = user;
  }

  bool send(const std::string& method, const std::string& callId, const std::string& from,
            const std::vector<std::string>& extra, const std::string& body) {
    return socket_->send(relayedRequest(*socket_, kamailio_->port(), method, user_, callId, from, extra, body));
  }

  // A plain text relayed now is delivered: the engine is up.
  void expectDelivered(const std::string& callId) {
    const std::string text = "still there " + callId;
    ASSERT_TRUE(send("MESSAGE", callId, "\"Desk\" <sip:100@127.0.0.1>", {"Content-Type: text/plain"}, text));
    EXPECT_EQ(answers_->to(callId, 10s), 200) << "a plain MESSAGE after it";
    EXPECT_TRUE(driver_->waitFor("onMessage", [&](const Json& e) { return e["body"] == text; }))
        << "the engine no longer takes messages";
  }

  std::unique_ptr<RawSipSocket> socket_;
  std::unique_ptr<Answers> answers_;
  std::string user_;
};

}  // namespace wrapper_test
