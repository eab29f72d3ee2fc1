// A hostile message-summary end to end: the application registered at
// kamailio, the PBX web API a mock over HTTPS with one box, and a sipp
// notifier for the box behind kamailio that sends "1/0", then a NOTIFY of
// about 45 KB whose new count is 45,000 digits, then "2/0". The phone keeps
// running, the count stays at one after the hostile NOTIFY, and the next
// summary still counts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_e2e.h"
#include "pbx_web_api_mock.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HostileNotifyE2e : public ::testing::Test {
 protected:
  struct Peers {
    TempDir dir;
    int boxPort = freePort();
    std::unique_ptr<PbxWebApiMock> pbx;
    std::unique_ptr<PeerProcess> box;
    std::filesystem::path boxMessages = dir.path() / "box-messages.log";
    std::string boxNumber() const { return "7" + std::to_string(boxPort); }
  };
  // The peers go with the test; the application ends with the program.
  static inline std::unique_ptr<Peers> peers_;
  void TearDown() override { peers_.reset(); }

  static std::string hostileSummary() {
    return "Messages-Waiting: yes\r\nVoice-Message: " + std::string(45000, '9') + "/0\r\n";
  }

  static AppE2eOptions options() {
    peers_ = std::make_unique<Peers>();
    Peers& p = *peers_;
    p.pbx = std::make_unique<PbxWebApiMock>(
        Json{{"/app_vmf_box_list", PbxWebApiMock::answer(Json::array({PbxWebApiMock::box(p.boxNumber())}))},
             {"/app_vmf_msg_list", PbxWebApiMock::answer(Json::array())}});

    AppE2eOptions o;
    o.identity = {{"extension", "20"}, {"apiPassword", "api-secret"}, {"vmb", p.boxNumber()}};
    o.beforeStart = [](AppE2e&) {
      using namespace wrapper_test;
      Peers& p = *peers_;
      const std::string entity = "sip:" + p.boxNumber() + "@" + AppE2e::domain();
      p.box = startSipp(p.dir.path(), "box",
                        notifier({{"Event: *message-summary", "application/simple-message-summary",
                                   {{0, "Messages-Waiting: yes\r\nVoice-Message: 1/0\r\n"},
                                    {4000, hostileSummary()},
                                    {8000, "Messages-Waiting: yes\r\nVoice-Message: 2/0\r\n"}}},
                                  {".", "application/dialog-info+xml", {{0, dialogInfo(entity, "")}}}}),
                        p.boxPort, "",
                        {"-m", "20", "-trace_msg", "-message_file", p.boxMessages.string()});
    };
    return o;
  }
};

TEST_F(HostileNotifyE2e, AHugeCountLeavesThePhoneRunningAndTheCountUnchanged) {
  APP_E2E_WITH(app, options());
  auto& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto tooltip = [&] {
    auto* vmb = ui.find("topbar.vmb");
    return vmb ? std::string(vmb->get_tooltip_text()) : std::string();
  };
  ASSERT_TRUE(ui.waitFor([&] { return tooltip() == "1 new voicemail"; }, 15s)) << "tooltip \"" << tooltip() << "\"";

  // The hostile NOTIFY went out and the phone took it (its 200 is in sipp's log).
  auto answeredHostile = [&] {
    const std::string log = fileText(peers_->boxMessages);
    const auto sent = log.find(std::string(45000, '9'));
    if (sent == std::string::npos) return false;
    for (auto at = log.find("SIP/2.0 200", sent); at != std::string::npos; at = log.find("SIP/2.0 200", at + 1)) {
      const std::string answer = log.substr(at, log.find("-----", at) - at);
      if (answer.find("CSeq: 2 NOTIFY") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(ui.waitFor(answeredHostile, 20s)) << "the 45 KB NOTIFY was not answered";
  app.settle(2s);
  EXPECT_EQ(tooltip(), "1 new voicemail");

  // The next summary is read as before.
  EXPECT_TRUE(ui.waitFor([&] { return tooltip() == "2 new voicemails"; }, 20s)) << "tooltip \"" << tooltip() << "\"";
}

}  // namespace
