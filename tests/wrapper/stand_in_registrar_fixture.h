#pragma once
// The engine fixture with an account at a stand-in registrar
// (stand_in_registrar.h), over TCP or TLS.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "raw_sip.h"
#include "stand_in_registrar.h"

namespace wrapper_test {

class StandInRegistrarTest : public WrapperEngineTest {
 protected:
  // Over TLS, the registrar's certificate is of the CA in `trusted`.
  int addAccount(const StandInRegistrar& registrar, const std::string& user, const std::string& trusted = "") {
    Json request = registerRequest(user, Kamailio::kPassword);
    request["regUri"] = "sip:" + user + (trusted.empty() ? "@127.0.0.1:" : "@localhost:") +
                        std::to_string(registrar.port()) + (trusted.empty() ? ";transport=TCP" : ";transport=TLS");
    if (!trusted.empty()) {
      request["id"] = "sip:" + user + "@localhost";
      request["secure"] = true;
      request["certificatePath"] = trusted;
    }
    driver_->send(request);
    auto added = driver_->waitFor("accountAdded");
    return added && (*added)["status"] == 0 ? (*added)["accId"].get<int>() : -1;
  }
  // An account of `user` registered at the registrar; -1 (and a failure)
  // when it was not.
  int registeredAccount(const StandInRegistrar& registrar, const std::string& user) {
    const int accId = addAccount(registrar, user);
    EXPECT_GE(accId, 0) << "no account";
    const bool registered = accId >= 0 && regState(accId, true, std::chrono::seconds(10));
    EXPECT_TRUE(registered) << "not registered";
    return registered ? accId : -1;
  }
  // The status the phone answered the request with, 0 while none came.
  static int answerTo(const StandInRegistrar& registrar, const std::string& callId) {
    for (const auto& m : registrar.received()) {
      if (m.text.rfind("SIP/2.0 ", 0) == 0 && sipHeader(m.text, "Call-ID") == callId) return std::atoi(m.text.c_str() + 8);
    }
    return 0;
  }
  std::optional<Json> regState(int accId, bool success, std::chrono::milliseconds wait) {
    return driver_->waitFor(
        "onRegState",
        [accId, success](const Json& e) { return e["accId"] == accId && (e["code"] == 200) == success && e["code"] >= 200; },
        wait);
  }
  void deleteAccount(int accId) {
    driver_->send({{"what", "deleteAccount"}, {"accId", accId}});
    EXPECT_TRUE(driver_->waitFor("accountDeleted")) << "account " << accId << " not deleted";
  }
  // `lines` with "CONTACT" standing for the phone's own Contact of
  // `request` (a REGISTER).
  static std::vector<std::string> withOwnContact(std::vector<std::string> lines, const std::string& request) {
    for (std::string& line : lines) {
      if (const std::size_t at = line.find("CONTACT"); at != std::string::npos) {
        line.replace(at, 7, sipHeader(request, "Contact"));
      }
    }
    return lines;
  }
};

}  // namespace wrapper_test
