// The whole application registered at kamailio, whose answer to the
// phone's OPTIONS to the resource-list server is 478 (as from a PBX that
// cannot resolve "rls"), with the PBX web API a mock over HTTPS. A refused
// OPTIONS only means that no resource lists are offered: the phone
// registers once, asks once, fetches nothing of the web API again and
// subscribes to each target on its own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app_e2e.h"
#include "pbx_web_api_mock.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "optno478alice";

// The targets of the SUBSCRIBEs the registrar saw from the user.
std::vector<std::string> subscribedAtRegistrar(const Kamailio& kamailio) {
  std::ifstream log(kamailio.logPath());
  const std::string wanted = std::string("seen SUBSCRIBE from ") + kUser + " to ";
  std::vector<std::string> targets;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(wanted);
    if (at != std::string::npos) targets.push_back(line.substr(at + wanted.size()));
  }
  return targets;
}

int seenAtRegistrar(const Kamailio& kamailio, const std::string& method) {
  std::ifstream log(kamailio.logPath());
  const std::string wanted = std::string("seen ") + method + " from " + kUser;
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(wanted);
    if (at != std::string::npos && at + wanted.size() == line.size()) ++count;
  }
  return count;
}

class RefusedOptionsE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<PbxWebApiMock> pbx_;

  static AppE2eOptions options() {
    pbx_ = std::make_unique<PbxWebApiMock>(
        Json{{"/app_vmf_box_list", PbxWebApiMock::answer(Json::array({PbxWebApiMock::box("70")}))},
             {"/app_vmf_msg_list", PbxWebApiMock::answer(Json::array())}});
    AppE2eOptions o;
    o.username = kUser;
    o.identity = {{"extension", "20"}, {"apiPassword", "api-secret"}, {"vmb", "70"}};
    return o;
  }
};

TEST_F(RefusedOptionsE2e, ARefusedOptionsLeavesTheRegistrationAndTheWebApiAlone) {
  APP_E2E_WITH(app, options());
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return seenAtRegistrar(app.kamailio(), "OPTIONS") >= 1; }, 15s))
      << "no OPTIONS reached the registrar";
  // What the start asked of the web API, once nothing more came for 3 s
  // (at most 30 s).
  std::size_t asked = pbx_->requests().size();
  for (int quiet = 0, waited = 0; quiet < 3 && waited < 30; ++waited) {
    app.settle(1s);
    const std::size_t now = pbx_->requests().size();
    quiet = now == asked ? quiet + 1 : 0;
    asked = now;
  }
  // A storm repeated the REGISTER within milliseconds of each refusal.
  app.settle(10s);
  EXPECT_EQ(seenAtRegistrar(app.kamailio(), "REGISTER"), 1);
  EXPECT_EQ(seenAtRegistrar(app.kamailio(), "OPTIONS"), 1);
  EXPECT_EQ(pbx_->requests().size(), asked) << "the web API was asked again";
  // No resource lists: every subscription goes to its own target.
  const auto targets = subscribedAtRegistrar(app.kamailio());
  EXPECT_FALSE(targets.empty()) << "no subscription was made";
  for (const auto& target : targets) EXPECT_NE(target, "rls");
}

}  // namespace
