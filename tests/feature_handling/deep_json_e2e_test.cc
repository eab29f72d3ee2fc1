// A PBX whose voicemail message list is JSON nested 100,000 deep, end to
// end: the application registered at kamailio, the PBX web API a mock over
// HTTPS with one box. The list is fetched at every start; the phone refuses
// the answer while reading it, keeps running, still reads the box list and
// opens the voicemail screen (which asks for the list again).
#include <gtest/gtest.h>

#include "app_e2e.h"
#include "pbx_web_api_mock.h"

namespace {

using namespace std::chrono_literals;

class DeepJsonE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<PbxWebApiMock> pbx_;

  static AppE2eOptions options() {
    const std::size_t depth = 100000;
    pbx_ = std::make_unique<PbxWebApiMock>(
        Json{{"/app_vmf_box_list", PbxWebApiMock::answer(Json::array({PbxWebApiMock::box("70")}))},
             {"/app_vmf_msg_list", PbxWebApiMock::answerText(std::string(depth, '[') + std::string(depth, ']'))}});
    AppE2eOptions o;
    o.identity = {{"extension", "20"}, {"apiPassword", "api-secret"}, {"vmb", "70"}};
    return o;
  }
};

TEST_F(DeepJsonE2e, AMessageListNested100000DeepLeavesThePhoneRunning) {
  APP_E2E_WITH(app, options());
  auto& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto asked = [](const std::string& path) { return pbx_->asked(path); };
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
