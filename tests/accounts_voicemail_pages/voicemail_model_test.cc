// The voicemail page's model: tabs, order and names from the PBX's lists,
// and the download icon's animation on the virtual clock and drawn from its
// vector file.
#include "ui/voicemail/voicemail_widget_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "views/elements/lottie_frames.h"
#include "worker_test_util.h"

namespace {

using voicemail::DownloadAnimation;
using voicemail::VoicemailBox;
using voicemail::VoicemailWidgetViewState;

// Checks the voicemail page's model without a PBX or a window: how box and message lists become
// tabs, how the download icon's position moves, and what the icon looks like at those positions.
// The helpers build the JSON a PBX would send, and prepareBoxes turns it into tabs that are
// compared by name, number and message ids. The animation runs on a worker under a virtual clock,
// so its positions are exact. The drawing test paints the same positions and counts coloured
// pixels.
Json msg(int id, int box, const std::string& date, const std::string& time = "10:00:00") {
  return {{"id", id}, {"boxid", box}, {"msgdate", date}, {"msgtime", time}, {"msglength", "00:00:05"}};
}
// Without a number the key is left out altogether, which is a different input from an empty
// callnumber.
Json box(int id, const std::string& name, std::optional<std::string> number) {
  Json b{{"id", id}, {"name", name}};
  if (number) b["callnumber"] = *number;
  return b;
}
std::vector<int> ids(const std::vector<Json>& list) {
  std::vector<int> out;
  for (const auto& m : list) out.push_back(m["id"].get<int>());
  return out;
}

TEST(VoicemailTabs, TabsNamesAndOrderFromTheLists) {
  struct Case {
    std::vector<Json> boxes;
    std::vector<std::string> names;
    std::vector<std::string> numbers;
  };
  // No boxes still give the "all" tab, while a single box stands alone without it; two boxes get
  // it in front. An empty name falls back to the number, and to empty text if there is none. In
  // the last row 31 is one box's number and the other's id, so mixing up the two would show.
  const std::vector<Case> cases{
      {{}, {"all"}, {"all"}},
      {{box(3, "Office", "31")}, {"Office"}, {"31"}},
      {{box(3, "", "31")}, {"31"}, {"31"}},
      {{box(3, "", std::nullopt)}, {""}, {""}},
      {{box(3, "Office", "31"), box(31, "", "317")}, {"all", "Office", "317"}, {"all", "31", "317"}},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    std::vector<Json> fresh, old;
    auto tabs = VoicemailWidgetViewState::prepareBoxes(fresh, old, cases[i].boxes);
    std::vector<std::string> names, numbers;
    for (const auto& t : tabs) {
      names.push_back(t.name);
      numbers.push_back(t.callnumber);
    }
    EXPECT_EQ(names, cases[i].names) << "row " << i;
    EXPECT_EQ(numbers, cases[i].numbers) << "row " << i;
  }
}

TEST(VoicemailTabs, EveryMessageUnderAllAndItsBoxOldestFirstAnUnreadableDateOldest) {
  // Given out of order on purpose: 8 is from 1 March 09:00 and 17 from 2 March, while 7 and 9 have
  // no valid moment and keep their given order, hence 7, 9, 8, 17. The ids also matter to the last
  // check: box 3 with message 17 and box 31 with message 7 both join to the digits 317, so an
  // identifier without a separator would collide.
  std::vector<Json> fresh{msg(17, 3, "02.03.24"), msg(7, 31, "31.02.24"), msg(8, 31, "01.03.24", "09:00:00"),
                          msg(9, 3, "01.03.24", "25:00:00")};
  std::vector<Json> old{msg(5, 3, "01.01.24"), msg(4, 31, "02.01.24")};
  auto tabs = VoicemailWidgetViewState::prepareBoxes(fresh, old, {box(3, "Office", "31"), box(31, "Home", "317")});
  ASSERT_EQ(tabs.size(), 3u);
  // "31.02.24" and "25:00:00" name no real moment: oldest.
  EXPECT_EQ(ids(tabs[0].newMessages), (std::vector<int>{7, 9, 8, 17}));
  EXPECT_EQ(ids(tabs[0].oldMessages), (std::vector<int>{5, 4}));
  EXPECT_EQ(ids(tabs[1].newMessages), (std::vector<int>{9, 17}));
  EXPECT_EQ(ids(tabs[2].newMessages), (std::vector<int>{7, 8}));
  EXPECT_EQ(ids(tabs[2].oldMessages), (std::vector<int>{4}));
  // An unreadable moment is stored as null, not as a made-up number; index 0 is message 7 and
  // index 2 is message 8, which has a real date.
  EXPECT_TRUE(tabs[0].newMessages[0]["DateTimeObj"].is_null());
  EXPECT_TRUE(tabs[0].newMessages[2]["DateTimeObj"].is_number_integer());
  EXPECT_EQ(tabs[1].newMessages[1]["vmbBoxName"], "Office");
  EXPECT_EQ(tabs[2].newMessages[0]["vmbBoxName"], "Home");
  // Box 3 message 17 and box 31 message 7 keep apart.
  EXPECT_NE(feature_handling::VoicemailDownloadManager::msgIdentifier(msg(17, 3, "")),
            feature_handling::VoicemailDownloadManager::msgIdentifier(msg(7, 31, "")));
}

// A PBX chooses how many boxes and messages there are: each message finds
// its tab by a lookup, not by a pass over every box (500 boxes × 20,000
// messages held the main worker 7 s; 2,000 × 5,000 is the same work by
// pairs and a quarter of the messages). A bound on stalls, with room for a
// loaded machine.
TEST(VoicemailTabs, ManyBoxesAndMessagesArePreparedWithoutAStall) {
  std::vector<Json> boxes, fresh, old;
  for (int b = 0; b < 2000; b++) boxes.push_back(box(b, "Box " + std::to_string(b), std::to_string(100 + b)));
  // Odd messages are new and even ones old. As 2000 is even, a box has the parity of its messages,
  // so each box gets only new or only old ones.
  for (int m = 0; m < 5000; m++) (m % 2 ? fresh : old).push_back(msg(m, m % 2000, "01.03.24"));
  const auto start = std::chrono::steady_clock::now();
  auto tabs = VoicemailWidgetViewState::prepareBoxes(fresh, old, boxes);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  ASSERT_EQ(tabs.size(), 2001u);
  EXPECT_EQ(tabs[0].newMessages.size() + tabs[0].oldMessages.size(), 5000u);
  // Tab i is box i - 1. Messages 4000 to 4999 give boxes 0 to 999 a third message, the others have
  // two: 1000 × 3 + 1000 × 2 = 5000.
  for (std::size_t i = 1; i < tabs.size(); i++) {
    ASSERT_EQ(tabs[i].newMessages.size() + tabs[i].oldMessages.size(), i <= 1000 ? 3u : 2u) << "box " << i - 1;
  }
  // Box 1999 holds messages 1999 and 3999, both odd, so its new list is not empty and index 0
  // exists.
  EXPECT_EQ(tabs[2000].newMessages[0]["vmbBoxName"], "Box 1999");
}

TEST(VoicemailDownloadIcon, StartProgressAndFinishPositions) {
  auto clock = std::make_shared<rt::VirtualClock>();
  // The virtual clock is installed before the worker and the animation are made, so that time
  // moves only by the advance calls below.
  rt::Clock::setInstance(clock);
  ScopedWorker main{"main"};
  // Changed and read only on the worker, so the count needs no lock; the shared pointer keeps it
  // alive for the callback.
  auto doneCount = std::make_shared<int>(0);
  auto animation = runOn(*main, [doneCount] {
    auto a = std::make_shared<DownloadAnimation>();
    a->animateTo(VoicemailWidgetViewState::kStartEnd, std::chrono::seconds(1));
    return a;
  });
  clock->advance(std::chrono::milliseconds(500));
  // Half of the second has passed, so a linear run from 0 to 0.45 stands at 0.225.
  EXPECT_NEAR(runOn(*main, [animation] { return animation->value(); }), 0.225, 1e-9);
  // Now 1100 ms in, past the end: the value must stop at 0.45 and not run on.
  clock->advance(std::chrono::milliseconds(600));
  // An empty round trip lets work already queued on the worker finish before the value is read.
  runOn(*main, [] {});
  EXPECT_NEAR(runOn(*main, [animation] { return animation->value(); }), 0.45, 1e-9);
  runOn(*main, [animation, doneCount] {
    // Half the download done gives 0.52, and the finishing run must start from there instead of
    // from the 0.45 where the last one ended.
    animation->set(0.5 * VoicemailWidgetViewState::kProgressSpan + VoicemailWidgetViewState::kProgressBase);
    animation->animateTo(VoicemailWidgetViewState::kFinishTo, std::chrono::milliseconds(500),
                         [doneCount] { ++*doneCount; });
  });
  EXPECT_NEAR(runOn(*main, [animation] { return animation->value(); }), 0.52, 1e-9);
  clock->advance(std::chrono::milliseconds(250));
  // 250 of 500 ms is halfway from 0.52 to 0.7, so 0.61.
  EXPECT_NEAR(runOn(*main, [animation] { return animation->value(); }), 0.61, 1e-9);
  clock->advance(std::chrono::milliseconds(300));
  // Several round trips, since the completion callback may itself be queued behind the last step;
  // it must then have run exactly once.
  for (int i = 0; i < 3; i++) runOn(*main, [] {});
  EXPECT_NEAR(runOn(*main, [animation] { return animation->value(); }), 0.7, 1e-9);
  EXPECT_EQ(runOn(*main, [doneCount] { return *doneCount; }), 1);
  // Captured by reference so that the test's own pointer is cleared on the worker, where the
  // animation was made and used.
  runOn(*main, [&animation] { animation.reset(); });
  // The clock is shared by the whole process, so later tests need the real one back.
  rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
}

// The icon's file drawn at the positions the model moves through: the arrow
// alone at the start, the ring following the download, a tick at the end.
TEST(VoicemailDownloadIcon, TheVectorFileDrawsArrowRingAndTick) {
  elements::LottieFrames frames("animated_icons/68382-download-icon.json", std::nullopt, 60, 60);
  ASSERT_TRUE(frames.loaded());
  EXPECT_EQ(frames.width(), 60);
  struct Drawn {
    int ring = 0;    // coloured pixels on the ring
    int centre = 0;  // coloured pixels inside it
  };
  auto draw = [&frames](double position) {
    // Each position gets a new, fully transparent surface, so nothing of an earlier drawing is
    // counted.
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 60, 60);
    frames.paint(Cairo::Context::create(surface), position, 60, 60);
    // Cairo must finish its pending drawing before the pixels are read directly.
    surface->flush();
    Drawn d;
    const unsigned char* data = surface->get_data();
    for (int y = 0; y < 60; y++) {
      for (int x = 0; x < 60; x++) {
        // The stride counts bytes and may be larger than the row's pixels, so it is added before
        // the cast to 32-bit pixels.
        const auto* px = reinterpret_cast<const std::uint32_t*>(data + y * surface->get_stride()) + x;
        // ARGB32 is a native-endian word with red in bits 16 to 23 and blue in 0 to 7. The colours
        // are premultiplied by alpha, so faint edge pixels have a low blue and drop out below.
        const int red = (*px >> 16) & 0xff, blue = *px & 0xff;
        if (blue < 80 || red > 40) continue;  // not the icon's blue
        // Measured from the pixel's middle to the image's centre at 30, 30. Pixel (30, 5) lies
        // about 24.5 away and counts for the ring; distances from 15 to 21 count for neither area.
        const double r = std::hypot(x + 0.5 - 30, y + 0.5 - 30);
        if (r > 21 && r < 27) d.ring++;
        if (r < 15) d.centre++;
      }
    }
    return d;
  };
  const auto start = draw(VoicemailWidgetViewState::kStartEnd);
  const auto half = draw(VoicemailWidgetViewState::kProgressBase + 0.5 * VoicemailWidgetViewState::kProgressSpan);
  const auto full = draw(VoicemailWidgetViewState::kProgressBase + VoicemailWidgetViewState::kProgressSpan);
  const auto end = draw(VoicemailWidgetViewState::kFinishTo);
  EXPECT_EQ(start.ring, 0);
  EXPECT_GT(start.centre, 40) << "the arrow";
  EXPECT_GT(half.ring, 100);
  // At full progress the ring should have about twice the pixels of the half one, with room for
  // line ends and smoothing. Multiplying first keeps the integer bound close: 101 pixels at half
  // allow 172 to 231 at full.
  EXPECT_GT(full.ring, half.ring * 17 / 10);
  EXPECT_LT(full.ring, half.ring * 23 / 10);
  EXPECT_GT(end.centre, 30) << "the tick";
  EXPECT_NE(frames.lastFrame(), 0u);
}

}  // namespace
