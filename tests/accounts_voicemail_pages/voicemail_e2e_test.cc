// The voicemail page end to end: the application registered at kamailio,
// the PBX web API a mock over HTTPS with two boxes, a sipp notifier per box
// behind kamailio ("Voice-Message: 1/0" for the user's own), the message a
// WAV of the test's, played into a recording sink.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_e2e.h"
#include "https_test_server.h"
#include "media/media_player.h"
#include "provisioning/service_settings.h"
#include "sipp_scenarios.h"
#include "views/voicemail/voicemail_widget_view.h"
#include "wav_files.h"

namespace {

using namespace std::chrono_literals;

// Drives the application's voicemail page against local peers and checks both what the page shows
// and what it asks of the PBX. options() first builds the peers, points the API settings and the
// audio output at them, and leaves the start of the notifiers to a hook. The test then clicks from
// the sidebar to the page, downloads and plays one message, and switches a box off. The static
// peers_ links these steps: the options, the hook, the request counter and the test body all read
// it, and TearDown releases it.
Json answer(const Json& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

std::vector<std::string> idsOf(const std::vector<Json>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(voicemail::VoicemailWidgetViewState::textOf(m, "id"));
  return ids;
}

class VoicemailE2e : public ::testing::Test {
 protected:
  // Member order matters: sink is built from dir, so dir must be declared before it. Destruction
  // runs backwards, so the sipp processes and the HTTPS server end before the directory and the
  // certificates they were started with.
  struct Peers {
    nettest::TestPki pki;
    TempDir dir;
    std::filesystem::path sink = dir.path() / "sink";
    int ownPort = freePort();
    int otherPort = freePort();
    std::unique_ptr<nettest::HttpsTestServer> pbx;
    std::unique_ptr<PeerProcess> own;
    std::unique_ptr<PeerProcess> other;
    std::string number(int port) const { return "7" + std::to_string(port); }
  };
  // The peers go with the test; the application ends with the program.
  static inline std::unique_ptr<Peers> peers_;
  // The audio output goes back to the standard one before the peers go, because the recording sink
  // lies inside their temporary directory.
  void TearDown() override {
    media::defaultAudioOutput() = media::AudioOutput::standard();
    peers_.reset();
  }

  // Has side effects beyond the returned value: it fills peers_, the environment and the default
  // audio output. The hook below dereferences peers_, so the peers must exist before the
  // application is started with these options.
  static AppE2eOptions options() {
    peers_ = std::make_unique<Peers>();
    Peers& p = *peers_;
    // The message: a second of a tone.
    const auto wav = p.dir.path() / "message.wav";
    wavtest::writeTone(wav, 1000);
    // The tone is read back whole so that the mock can serve the very bytes of the file as the
    // download's body.
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto box = [](int id, const std::string& name, const std::string& number) {
      return Json{{"id", id}, {"name", name}, {"active", 1}, {"type", 0}, {"callnumber", number}};
    };
    // Both versions are message 17 of box 3 and differ only in isnewmsg, so the second reads as
    // the same message changed and not as another one.
    auto message = [](int isNew) {
      return Json{{"id", 17},          {"boxid", 3},           {"msgtype", 0},         {"isnewmsg", isNew},
                  {"msgdate", "01.02.26"}, {"msgtime", "10:00:00"}, {"msglength", "00:00:01"}, {"extrufnr", "0301234"}};
    };
    // Heard once the application has said so.
    Json list = answer(Json::array({message(1)}));
    // The list shows the message as new until a request to /app_set_msg_state has come in, and as
    // heard from then on. A reread of the list can therefore show the change only if the
    // application really reported it.
    list["once"] = "/app_set_msg_state";
    list["then"] = answer(Json::array({message(0)}));
    // Box 3 carries the number of the own notifier and box 4 that of the other. The WAV travels as
    // Latin-1 text because a JSON string cannot hold arbitrary bytes.
    p.pbx = std::make_unique<nettest::HttpsTestServer>(
        p.pki.good,
        Json{{"/app_vmf_box_list", answer(Json::array({box(3, "Office", p.number(p.ownPort)),
                                                       box(4, "Home", p.number(p.otherPort))}))},
             {"/app_vmf_msg_list", list},
             {"/app_get_msg",
              {{"status", 200},
               {"headers", {{"Content-Type", "audio/wav"}}},
               {"latin1", true},
               {"body", nettest::asLatin1Text(bytes)}}},
             {"/app_set_msg_state", answer({{"successful", true}})},
             {"/app_vmf_box_state", answer({{"successful", true}})}},
        p.dir.path());
    // The certificate's root, the host and the port are all set here, ahead of the application's
    // start, so its API calls reach the mock on whatever port it got.
    nettest::trustAsMakerRoot(p.pki.maker.certPath());
    setenv(provisioning::kPbxApiHostEnv, "localhost", 1);
    setenv(provisioning::kPbxApiPortEnv, std::to_string(p.pbx->port()).c_str(), 1);
    // The application's players on this thread play into the sink.
    media::defaultAudioOutput() = media::AudioOutput::recordTo(p.sink);

    AppE2eOptions o;
    // vmb equals the callnumber of box 3, which makes "Office" the user's own box.
    o.identity = {{"extension", "20"}, {"apiPassword", "api-secret"}, {"vmb", p.number(p.ownPort)}};
    // Captures nothing and reaches the peers through the static pointer, so the hook does not
    // depend on locals of options() that are gone when it runs.
    o.beforeStart = [](AppE2e&) {
      using namespace wrapper_test;
      Peers& p = *peers_;
      auto boxNotifier = [&](int port, const std::string& counts) {
        const std::string entity = "sip:" + p.number(port) + "@" + AppE2e::domain();
        return notifier({{"Event: *message-summary", "application/simple-message-summary",
                          {{0, "Messages-Waiting: yes\r\nVoice-Message: " + counts + "\r\n"}}},
                         {".", "application/dialog-info+xml", {{0, dialogInfo(entity, "")}}}});
      };
      // sipp ends after the number of calls given with -m, so each notifier can serve up to twenty
      // before it exits.
      const std::vector<std::string> longLived = {"-m", "20"};
      // The counts are new/old: one new message for the own box, none for the other. The tooltip
      // awaited in the test comes from the first.
      p.own = startSipp(p.dir.path(), "own", boxNotifier(p.ownPort, "1/0"), p.ownPort, "", longLived);
      p.other = startSipp(p.dir.path(), "other", boxNotifier(p.otherPort, "0/0"), p.otherPort, "", longLived);
    };
    return o;
  }

  // Compares the whole query text, so the order of the parameters counts too. Each matching
  // request adds one, which lets the test tell a single request from a repeated one.
  static int requests(const std::string& path, const std::string& query) {
    int n = 0;
    for (const auto& r : peers_->pbx->requests()) n += r["path"] == path && r["query"] == query;
    return n;
  }
};

TEST_F(VoicemailE2e, ListedDownloadedPlayedToTheEndHeardAndTheOwnBoxSwitched) {
  APP_E2E_WITH(app, options());
  auto& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  // The own box's "Voice-Message: 1/0" has arrived.
  ASSERT_TRUE(ui.waitFor([&] {
    auto* vmb = ui.find("topbar.vmb");
    return vmb && vmb->get_tooltip_text() == "1 new voicemail";
  }, 15s));

  // The menu button is clicked only if it is mapped; otherwise the sidebar entry is expected to be
  // reachable without it.
  if (auto* menu = ui.find("topbar.menu"); menu && menu->get_mapped()) ui.click("topbar.menu");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("sidebar.voicemail") && ui.find("sidebar.voicemail")->get_mapped(); }, 5s));
  ui.click("sidebar.voicemail");
  VoicemailWidgetView* page = nullptr;
  ASSERT_TRUE(ui.waitFor([&] {
    // The page has no id used here, so the walk climbs from a widget inside it through the parents
    // until one casts to the view. Until the page is built the find gives null, the loop does not
    // run and the wait goes on.
    for (Gtk::Widget* w = ui.find("voicemail.tab0.scroll"); w && !page; w = w->get_parent()) {
      page = dynamic_cast<VoicemailWidgetView*>(w);
    }
    return page != nullptr;
  }, 10s)) << "the voicemail page shows";
  auto& model = page->model();
  // Three tabs for two boxes: index 0 gathers all messages, and the boxes follow in the PBX's
  // order.
  ASSERT_TRUE(ui.waitFor([&] { return model.boxes().size() == 3 && idsOf(model.boxes()[0].newMessages).size() == 1; }, 10s));
  EXPECT_EQ(model.titles(), (std::vector<std::string>{"All voicemails", "Office", "Home"}));
  EXPECT_EQ(idsOf(model.boxes()[0].newMessages), std::vector<std::string>{"17"});

  // Downloaded, then played to its end into the sink.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.download_0") != nullptr; }, 5s));
  ui.click("cards.download_0");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.play_0") != nullptr; }, 10s)) << "the download ends";
  ui.click("cards.play_0");
  // The request is the sign that playback has ended, so the recordings are read only after it;
  // msgStatus=0 is the heard state.
  ASSERT_TRUE(ui.waitFor([&] { return requests("/app_set_msg_state", "boxId=3&msgId=17&msgStatus=0") == 1; }, 10s))
      << "played to the end, marked heard";
  // The loudest of the players' recordings is the message's.
  double played = 0;
  // The sink may hold files of other players as well, so the longest audible time is taken. The
  // one-second tone must give between 0.85 and 1.15 seconds.
  for (const auto& entry : std::filesystem::directory_iterator(peers_->sink)) {
    played = std::max(played, wavtest::readWav(entry.path()).audibleSeconds());
  }
  EXPECT_NEAR(played, 1.0, 0.15) << "the whole message reached the sink";

  // Read again: the card moves under the heard ones.
  ASSERT_TRUE(ui.waitFor([&] { return idsOf(model.boxes()[0].oldMessages) == std::vector<std::string>{"17"}; }, 10s));
  EXPECT_TRUE(model.boxes()[0].newMessages.empty());
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("cards.divider_heard") != nullptr; }, 5s));

  // The own box ("Office", the user's number) switched off.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("voicemail.own_box") && ui.find("voicemail.own_box")->get_visible(); }, 10s));
  ui.click("voicemail.own_box");
  // The mock lists the box with active 1, so one click must ask for activate=0, and for box 3
  // rather than box 4.
  EXPECT_TRUE(ui.waitFor([&] { return requests("/app_vmf_box_state", "boxId=3&activate=0&permanent=1") == 1; }, 10s));
}

}  // namespace
