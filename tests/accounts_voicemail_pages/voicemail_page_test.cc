// The voicemail page's model on the main worker against the PBX mock over
// HTTPS and the call-control stand-in: tabs from two boxes, downloads into
// two files, deletion with and without the question, playback to the end
// marking the message heard, the own box's switch, and a change of the
// number of boxes while the page is shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "feature_handling/vmb_manager.h"
#include "feature_handling/voicemail_download.h"
#include "media/media_player.h"
#include "pbx_features_fixture.h"
#include "recording_context.h"
#include "ui/voicemail/voicemail_widget_state.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using voicemail::VoicemailWidgetViewState;
using Page = VoicemailWidgetViewState;

// Checks the page's model end to end: canned JSON replies go into the mock through serve(),
// startManager() brings the shared VmbManager to known boxes and messages, and open() builds the
// page on the worker. serve() has to come first, because the stored identity carries the mock's
// port. The page is then read through onPage() and run(), while the mock's request log shows what
// reached the PBX. That log is never emptied within a test, so request counts add up from its
// start.
Json answer(const Json& body) { return pbxtest::jsonAnswer(body.dump()); }
Json box(int id, const std::string& name, const std::string& number) {
  return {{"id", id}, {"name", name}, {"callnumber", number}, {"active", 1}, {"type", 0}};
}
// isnewmsg is 1 so that the message lands in newMessages, the list idsOfTab() reads.
Json message(int id, int boxId, const std::string& length, const std::string& date = "01.02.26") {
  return {{"id", id},          {"boxid", boxId},        {"msgtype", 0},         {"isnewmsg", 1},
          {"msgdate", date},   {"msgtime", "10:00:00"}, {"msglength", length}, {"extrufnr", "0301234"}};
}

// A short 8 kHz mono WAV of silence.
std::string wav(int millis) {
  // 8 samples per millisecond at 2 bytes each: wav(300) has 2400 samples, 4800 data bytes and,
  // with the 44 header bytes, a length of 4844.
  const std::uint32_t samples = 8 * static_cast<std::uint32_t>(millis);
  const std::uint32_t dataBytes = samples * 2;
  std::string out = "RIFF";
  // WAV numbers are little-endian, so the lowest byte goes first: 8000 (0x1F40) becomes 40 1F 00
  // 00.
  auto le32 = [&out](std::uint32_t v) { for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
  auto le16 = [&out](std::uint16_t v) { for (int i = 0; i < 2; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
  // The RIFF length leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data chunk's header make 36, plus the samples.
  le32(36 + dataBytes);
  out += "WAVEfmt ";
  // The format chunk's 16 bytes follow in fixed order: PCM, one channel, sample rate, bytes per
  // second (8000 * 2), bytes per frame, bits per sample.
  le32(16);
  le16(1);
  le16(1);
  le32(8000);
  le32(16000);
  le16(2);
  le16(16);
  out += "data";
  le32(dataBytes);
  out.append(dataBytes, '\0');
  return out;
}

// The bytes as text whose characters are those bytes (the mock sends it as Latin-1).
std::string latin1(const std::string& bytes) {
  // JSON strings are UTF-8, so a byte from 0x80 up is written as the two-byte form of the
  // character with that code. In wav(300) the RIFF length 4836 (0x12E4) holds such a byte: E4
  // becomes C3 A4.
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The page is created, used and destroyed on the worker; the test thread gets at it through run().
class VoicemailPageTest : public pbxtest::PbxFeaturesTest {
 protected:
  void SetUp() override {
    PbxFeaturesTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv(), which may invalidate the pointer from getenv(). An
    // unset variable is kept apart from an empty one, so TearDown() can restore either.
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    run([] { media::defaultAudioOutput() = media::AudioOutput::none(); });
  }
  void TearDown() override {
    // The page goes first and on the worker; left to the member's destructor, it would die on the
    // test thread after the base's TearDown().
    run([this] { page_.reset(); });
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    PbxFeaturesTest::TearDown();
  }
  void serve(const Json& routes) {
    servePbx(routes);
    // The port is known once servePbx() has started the server. vmb "31" is a call number, which
    // makes the box with that callnumber the own one.
    Identity id = identity("localhost:" + std::to_string(server_->port()));
    id.vmb = "31";
    store_->put("identity", id);
  }
  void startManager() {
    // The manager is started before the registration is reported, then the wait goes on until the
    // messages have been read, so a page opened afterwards finds its lists filled.
    await([] { return VmbManager::instance().started(); });
    setMode(pj::Mode::registered);
    ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
    ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().newMessages().has_value(); }, 3000ms));
  }
  // The box to select is named by its call number, not its id; an empty string preselects none.
  void open(const std::string& preselected) {
    run([this, preselected] {
      page_ = std::make_unique<Page>(context_, preselected);
      page_->start();
    });
  }
  // The auto return types drop references, so the caller gets a copy and the test thread holds
  // nothing that belongs to the page.
  template <typename F>
  auto onPage(F f) {
    return run([this, f] { return f(*page_); });
  }
  std::vector<std::string> idsOfTab(int tab) {
    return onPage([tab](Page& p) {
      std::vector<std::string> ids;
      for (const auto& m : p.boxes()[static_cast<std::size_t>(tab)].newMessages) ids.push_back(Page::textOf(m, "id"));
      return ids;
    });
  }
  // An empty query counts requests with whatever query; otherwise the whole query string must
  // match, parameter order included.
  int requestsTo(const std::string& path, const std::string& query = "") {
    int n = 0;
    for (const auto& r : server_->requests()) n += r["path"] == path && (query.empty() || r["query"] == query);
    return n;
  }
  // Moves the clock on until the PBX has been quiet for a while.
  void settle() {
    // Advances the clock by 800 ms in all and sleeps 240 ms of real time, which lets the server's
    // answers come in. Used before checking that a request was not sent.
    for (int i = 0; i < 8; i++) {
      clock_->advance(100ms);
      std::this_thread::sleep_for(30ms);
    }
  }
  DownloadState state(const std::string& key) {
    return run([key] { return VoicemailDownloadManager::instance().getState(key); });
  }

  // Members are destroyed in reverse order, so the directory outlives the context and the page.
  TempDir tmp_;
  std::optional<std::string> oldTmp_;
  RecordingContext context_;  // on the worker
  std::unique_ptr<Page> page_;
};

TEST_F(VoicemailPageTest, TwoBoxesTwoFilesDeletionPlaybackAndTheOwnBox) {
  // Ids and numbers overlap on purpose: "31" is the number of box 3 and also the id of the other
  // box, so mixing them up shows. The second box has no name and gets its number as title.
  const Json boxes = Json::array({box(3, "Office", "31"), box(31, "", "317")});
  serve({{"/app_vmf_box_list", answer(boxes)},
         {"/app_vmf_msg_list", answer(Json::array({message(17, 3, "00:00:01"), message(7, 31, "00:00:00"),
                                                    message(8, 31, "00:00:03", "31.02.24")}))},
         {"/app_get_msg", {{"status", 200}, {"headers", {{"Content-Type", "audio/wav"}}}, {"latin1", true}, {"body", latin1(wav(300))}}},
         {"/app_set_msg_state", answer({{"successful", true}})},
         {"/app_vmf_box_state", answer({{"successful", true}})},
         {"/app_delete_msg", answer({{"successful", true}})}});
  startManager();
  open("317");
  EXPECT_EQ(onPage([](Page& p) { return p.titles(); }),
            (std::vector<std::string>{"All voicemails", "Office", "317"}));
  EXPECT_EQ(onPage([](Page& p) { return p.selectedTab(); }), 2);
  // Message 8 comes last in the answer but moves to the front by its date; 17 and 7 share date and
  // time and keep the answer's order.
  EXPECT_EQ(idsOfTab(0), (std::vector<std::string>{"8", "17", "7"})) << "31.02.24 sorts as the oldest";
  EXPECT_EQ(idsOfTab(1), std::vector<std::string>{"17"});
  EXPECT_EQ(idsOfTab(2), (std::vector<std::string>{"8", "7"}));

  // The own box (31 is box 3) is asked for and switched.
  ASSERT_TRUE(advanceUntil([this] { return page_->ownBoxSwitchShown(); }));
  EXPECT_EQ(onPage([](Page& p) { return *p.personalBoxActive(); }), true);
  run([this] { auto t = page_->toggleOwnBox(); t.ignoreError(); });
  // Comparing the optional with false holds only when it contains false; an unknown state keeps
  // the wait going.
  ASSERT_TRUE(advanceUntil([this] { return page_->personalBoxActive() == false; }));
  EXPECT_EQ(requestsTo("/app_vmf_box_state", "boxId=3&activate=0&permanent=1"), 1);

  // Keys 3/17 and 31/7: two downloads, two files.
  const Json m17 = message(17, 3, "00:00:01");
  // Joined without a separator, box 3 with message 17 and box 31 with message 7 would both give
  // "317"; the keys "3_17" and "31_7" stay apart.
  const Json m7 = message(7, 31, "00:00:00");
  EXPECT_EQ(onPage([m17](Page& p) { return p.secondAction(m17); }), Page::SecondAction::download);
  run([this, m17, m7] {
    page_->download(m17);
    page_->download(m7);
  });
  ASSERT_TRUE(advanceUntil([] {
    auto& downloads = VoicemailDownloadManager::instance();
    return downloads.getState("3_17") == DownloadState::successful &&
           downloads.getState("31_7") == DownloadState::successful;
  }, 5000ms));
  auto f17 = run([] { return VoicemailDownloadManager::instance().getFile("3_17"); });
  auto f7 = run([] { return VoicemailDownloadManager::instance().getFile("31_7"); });
  ASSERT_TRUE(f17 && f7);
  EXPECT_NE(*f17, *f7);
  // The size is that of the raw bytes, 4844, not of the longer UTF-8 text given to the mock.
  EXPECT_EQ(std::filesystem::file_size(*f17), wav(300).size());
  EXPECT_EQ(onPage([m17](Page& p) { return p.secondAction(m17); }), Page::SecondAction::play);

  // Played to its end: marked heard and the lists read again.
  const int listsBefore = requestsTo("/app_vmf_msg_list");
  // The count of list requests was taken before playing, so a higher one later means a new read.
  run([this, m17] { auto t = page_->play(m17); t.ignoreError(); });
  ASSERT_TRUE(waitUntil([this] { return onPage([](Page& p) { return p.currentlyPlaying() == 17; }); }));
  EXPECT_EQ(onPage([m17](Page& p) { return p.firstAction(&m17); }), Page::FirstAction::stop);
  ASSERT_TRUE(advanceUntil([this] { return requestsTo("/app_set_msg_state") == 1; }, 5000ms));
  EXPECT_EQ(requestsTo("/app_set_msg_state", "boxId=3&msgId=17&msgStatus=0"), 1);
  ASSERT_TRUE(advanceUntil([&] { return requestsTo("/app_vmf_msg_list") > listsBefore; }));
  EXPECT_FALSE(onPage([](Page& p) { return p.currentlyPlaying().has_value(); }));

  // Stopped: not marked.
  run([this, m7] { auto t = page_->play(m7); t.ignoreError(); });
  ASSERT_TRUE(waitUntil([this] { return onPage([](Page& p) { return p.currentlyPlaying() == 7; }); }));
  run([this] { page_->stop(); });
  settle();
  // Still the one request from message 17; stopping message 7 added none.
  EXPECT_EQ(requestsTo("/app_set_msg_state"), 1);

  // "00:00:00" and not downloading: deleted without a question; a length asks.
  run([this, m7] { auto t = page_->deleteMessage(m7); t.ignoreError(); });
  ASSERT_TRUE(advanceUntil([this] { return requestsTo("/app_delete_msg", "boxId=31&msgId=7") == 1; }));
  EXPECT_TRUE(run([this] { return context_.dialogs.empty(); }));
  EXPECT_EQ(state("31_7"), DownloadState::invalid) << "the download went with it";
  run([this, m17] { auto t = page_->deleteMessage(m17); t.ignoreError(); });
  ASSERT_EQ(run([this] { return context_.dialogs.size(); }), 1u);
  // Answer 0 declines: the dialog closes without a delete request, which settle() gives time to
  // show up.
  run([this] { context_.dialogs.back().onAnswer(0); });
  settle();
  EXPECT_EQ(requestsTo("/app_delete_msg", "boxId=3&msgId=17"), 0);
}

TEST_F(VoicemailPageTest, OpenedBeforeTheBoxesWereReadTheOwnBoxSwitchFollows) {
  serve({{"/app_vmf_box_list", answer(Json::array({box(3, "Office", "31")}))},
         {"/app_vmf_msg_list", answer(Json::array({message(17, 3, "00:00:01")}))}});
  // startManager() is not used here, since it would register and read the boxes before the page
  // opens.
  await([] { return VmbManager::instance().started(); });
  // Not registered yet: no box is known when the page opens.
  open("");
  EXPECT_FALSE(onPage([](Page& p) { return p.personalBoxId().has_value(); }));
  setMode(pj::Mode::registered);
  ASSERT_TRUE(advanceUntil([this] { return page_->ownBoxSwitchShown(); }, 5000ms))
      << "the own box, read after the page opened, is asked for";
  EXPECT_EQ(onPage([](Page& p) { return *p.personalBoxId(); }), "3");
  EXPECT_EQ(onPage([](Page& p) { return *p.personalBoxActive(); }), true);
}

TEST_F(VoicemailPageTest, BoxesOneThenTwoWhileShownKeepTheSelectedBox) {
  // The box list's answers are an array served in turn: the first read gets one box, the next one
  // two.
  serve({{"/app_vmf_box_list", Json::array({answer(Json::array({box(3, "Office", "31")})),
                                            answer(Json::array({box(3, "Office", "31"), box(31, "Home", "317")}))})},
         {"/app_vmf_msg_list", answer(Json::array({message(17, 3, "00:00:01")}))}});
  startManager();
  open("31");
  // A single box gets its own tab and no "All voicemails" tab, so Office is at index 0.
  EXPECT_EQ(onPage([](Page& p) { return p.titles(); }), std::vector<std::string>{"Office"});
  EXPECT_EQ(onPage([](Page& p) { return p.tabController()->length(); }), 1);
  // A summary reads the boxes again: now two.
  run([this] { cc_->deliverText("31@pbx.example#message-summary", "Voice-Message: 1/0\r\n"); });
  // Three entries are the "All voicemails" tab and the two boxes. Office moves from index 0 to 1,
  // and the selection and the new tab controller must both follow it.
  ASSERT_TRUE(advanceUntil([this] { return page_->boxes().size() == 3u; }, 5000ms));
  EXPECT_EQ(onPage([](Page& p) { return p.titles(); }),
            (std::vector<std::string>{"All voicemails", "Office", "Home"}));
  EXPECT_EQ(onPage([](Page& p) { return p.tabController()->length(); }), 3);
  EXPECT_EQ(onPage([](Page& p) { return p.selectedTab(); }), 1) << "Office kept by its number";
  EXPECT_EQ(onPage([](Page& p) { return p.tabController()->index(); }), 1);
}

}  // namespace
