// A PBX whose voicemail message list is JSON nested 100,000 deep, end to
// end: the application registered at kamailio, the PBX web API a mock over
// HTTPS with one box. The list is fetched at every start; the phone refuses
// the answer while reading it, keeps running, still reads the box list and
// opens the voicemail screen (which asks for the list again).
#include <gtest/gtest.h>

#include "app_e2e.h"
#include "https_test_server.h"
#include "provisioning/service_settings.h"

namespace {

using namespace std::chrono_literals;

Json answer(std::string body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", std::move(body)}};
}

class DeepJsonE2e : public ::testing::Test {
 protected:
  struct Peers {
    nettest::TestPki pki;
    TempDir dir;
    std::unique_ptr<nettest::HttpsTestServer> pbx;
  };
  static inline std::unique_ptr<Peers> peers_;

  static AppE2eOptions options() {
    peers_ = std::make_unique<Peers>();
    Peers& p = *peers_;
    const std::size_t depth = 100000;
    const Json box = {{"id", 5}, {"name", "Box"}, {"active", 1}, {"type", 0}, {"callnumber", "70"}};
    p.pbx = std::make_unique<nettest::HttpsTestServer>(
        p.pki.good,
        Json{{"/app_vmf_box_list", answer(Json::array({box}).dump())},
             {"/app_vmf_msg_list", answer(std::string(depth, '[') + std::string(depth, ']'))}},
        p.dir.path());
    nettest::trustAsMakerRoot(p.pki.maker.certPath());
    setenv(provisioning::kPbxApiHostEnv, "localhost", 1);
    setenv(provisioning::kPbxApiPortEnv, std::to_string(p.pbx->port()).c_str(), 1);
    AppE2eOptions o;
    o.identity = {{"extension", "20"}, {"apiPassword", "api-secret"}, {"vmb", "70"}};
    return o;
  }
};

TEST_F(DeepJsonE2e, AMessageListNested100000DeepLeavesThePhoneRunning) {
  APP_E2E_WITH(app, options());
  auto& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto asked = [](const std::string& path) {
    for (const auto& request : peers_->pbx->requests()) {
      if (request["path"] == path) return true;
    }
    return false;
  };
  ASSERT_TRUE(ui.waitFor([&] { return asked("/app_vmf_msg_list"); }, 30s)) << "the message list was never fetched";
  // The answer is read, refused and dropped while the phone goes on, and the
  // box list is still read after it.
  EXPECT_TRUE(ui.waitFor([&] { return asked("/app_vmf_box_list"); }, 15s)) << "the box list was never fetched";
  app.settle(3s);
  auto* vmb = ui.find("topbar.vmb");
  ASSERT_NE(vmb, nullptr) << "the top bar is gone";
  EXPECT_TRUE(app.showScreen(Screen::voicemail)) << "the voicemail screen did not open";
  app.settle(2s);
  EXPECT_NE(ui.find("topbar.vmb"), nullptr);
}

}  // namespace
