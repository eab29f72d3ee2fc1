// The call screen's and the bubbles' decisions on the virtual clock: which
// calls are shown, when camera streams start, stay, move, fail and are
// blocked, the layout's sizes, and the bubble cards' buttons.
#include <gtest/gtest.h>

#include "call_screen_fixture.h"
#include "ui/call_screens/bubbles_area.h"

namespace call_screen_test {
namespace {

using namespace std::chrono_literals;
using call_screens::CallScreenModel;
using Init = ScriptedPlayer::Init;

// The 200 ms wait is twice the 100 ms setup delay that a later test pins, so a setup asked for at
// opening would have run by the time the lists are checked. The empty ops list also shows that
// opening without calls does not name a new main call.
TEST_F(CallScreenTest, NoCallShowsAnEmptyCentreAndStartsNothing) {
  auto model = open();
  advance(200ms);
  on([&] {
    EXPECT_EQ(model->mainCall(), nullptr);
    EXPECT_EQ(model->secondCall(), nullptr);
    EXPECT_FALSE(model->infoBarStartsExpanded());
  });
  EXPECT_TRUE(players.empty());
  EXPECT_TRUE(calls.ops.empty());
}

// Here calls.main stays unset. The ringing call was added second and still wins over the connected
// one, so the choice goes by state and not by age. The screen reports its choice through
// setNewMain, and the exact comparison of ops fails if it does so twice.
TEST_F(CallScreenTest, WithoutMainCallTheFirstCallByStateBecomesMain) {
  call(1, pj::PjInvState::confirmed);  // connected
  auto ringing = call(2, pj::PjInvState::incoming);
  auto model = open();
  on([&] { EXPECT_EQ(model->mainCall(), ringing); });
  EXPECT_EQ(calls.ops, std::vector<std::string>{"setNewMain 2"});
}

TEST_F(CallScreenTest, StreamUriOfACall) {
  auto a = connected(1);
  struct Case {
    std::string text;
    std::optional<std::string> uri;
  } cases[] = {
      {"", std::nullopt},
      {"door.example/video", "http://door.example/video"},
      {"http://admin:pw@door/video", "http://admin:pw@door/video"},
      {"https://door/mjpeg", "https://door/mjpeg"},
      {"rtsp://door:554/live", "rtsp://door:554/live"},
      {"file:///etc/passwd", std::nullopt},
      {"udp://0.0.0.0:5004", std::nullopt},
      {"fd://3", std::nullopt},
      {"http://", std::nullopt},
      {"http://door /video", std::nullopt},
  };
  auto model = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = on([&] {
      calls.streams[1] = c.text;
      return model->feedUriFor(a);
    });
    EXPECT_EQ(uri, c.uri);
  }
  // A blocked text has none; the block is on the text with the scheme.
  auto blocked = on([&] {
    calls.streams[1] = "door.example/video";
    calls.addFailedStream("http://door.example/video");
    return model->feedUriFor(a);
  });
  EXPECT_EQ(blocked, std::nullopt);
}

// The first check shows that the password is gone, the second that host and path survive, so a log
// line still tells which camera is meant. A text without credentials must come through unchanged.
TEST_F(CallScreenTest, PasswordsAreMaskedInLoggedStreams) {
  EXPECT_EQ(call_screens::loggedStream("http://admin:pw@door/video").find("pw@"), std::string::npos);
  EXPECT_NE(call_screens::loggedStream("http://admin:pw@door/video").find("door/video"), std::string::npos);
  EXPECT_EQ(call_screens::loggedStream("http://door/video"), "http://door/video");
}

// Pins the setup delay from both sides: no player at 99 ms, one at 100 ms. The player gets the
// text completed with its scheme, volume 0, no looping and a single play call.
TEST_F(CallScreenTest, AConnectedCallsStreamStartsSilentAfter100Ms) {
  auto a = mainWithStream(1, "door/video");
  auto model = open();
  advance(99ms);
  EXPECT_TRUE(players.empty());
  advance(1ms);
  // ASSERT and not EXPECT, because the block below indexes players[0], which would be out of range
  // if no player had been made.
  ASSERT_EQ(players.size(), 1u);
  on([&] {
    auto& p = *players[0];
    EXPECT_EQ(p.dataSource(), "http://door/video");
    EXPECT_EQ(p.volume(), 0);
    EXPECT_FALSE(p.isLooping());
    EXPECT_EQ(p.plays, 1);
    EXPECT_EQ(model->mainPlayer(), players[0]);
    EXPECT_TRUE(model->showsStream(a));
    EXPECT_FALSE(model->setupRunning());
  });
  EXPECT_TRUE(context.toasts.empty());
  EXPECT_GE(redraws, 1);
}

// The calls are already main when the screen opens and nobody announces them, so no setup is due
// for them. The tests below show that the same ringing state does get a stream once the main call
// is announced. The information bar starts expanded for the incoming call and collapsed for the
// outgoing one.
TEST_F(CallScreenTest, RingingOrCallingCallsGetNoStreamWhenTheScreenOpens) {
  for (auto inv : {pj::PjInvState::incoming, pj::PjInvState::calling}) {
    auto c = call(inv == pj::PjInvState::incoming ? 1 : 2, inv,
                  inv == pj::PjInvState::incoming ? Direction::incoming : Direction::outgoing);
    on([&] {
      calls.main = c;
      calls.streams[c->callId] = "door/video";
    });
    auto model = open();
    advance(200ms);
    on([&] {
      EXPECT_EQ(model->mainPlayer(), nullptr);
      EXPECT_EQ(model->infoBarStartsExpanded(), inv == pj::PjInvState::incoming);
      // Ends this round's model before the next round changes the main call and opens another one
      // over the same fixture.
      model->dispose();
    });
  }
  EXPECT_TRUE(players.empty());
}

// A door rings and nobody has made it the main call: the screen does, and
// its own announcement of that choice starts the camera, also when no other
// view listens to call control.
TEST_F(CallScreenTest, TheScreensOwnChoiceOfARingingDoorCallStartsItsStream) {
  auto ringing = call(1, pj::PjInvState::incoming);
  // calls.main is left unset, so both the choice and the announcement have to come from open()
  // itself; no announceNewMain() follows in this test.
  on([&] {
    calls.announcesLikeCallControl = true;
    calls.streams[1] = "door/video";
  });
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u) << "the ringing door's camera did not start";
  on([&] {
    EXPECT_EQ(model->mainCall(), ringing);
    EXPECT_EQ(model->mainPlayer(), players[0]);
    EXPECT_EQ(players[0]->dataSource(), "http://door/video");
  });
}

// The counterpart of the ringing case without a stream, where the bar starts expanded: a running
// player turns infoBarStartsExpanded() to false although the call is still ringing.
TEST_F(CallScreenTest, ARingingCallWithARunningStreamKeepsTheInfoBarCollapsed) {
  auto ringing = call(1, pj::PjInvState::incoming);
  on([&] {
    calls.main = ringing;
    calls.streams[1] = "door/video";
  });
  auto model = open();
  // Opening alone starts no stream for a call that is already main and ringing; this announcement
  // asks for the setup that runs 100 ms later.
  on([&] { calls.announceNewMain(); });
  advance(100ms);
  on([&] {
    ASSERT_NE(model->mainPlayer(), nullptr);
    EXPECT_FALSE(model->infoBarStartsExpanded());
  });
}

// The player is made at 100 ms and hangs. At 14999 ms after that nothing has happened, and one
// more millisecond completes the 15 s limit: the player is disposed, setupRunning() turns false
// again, one toast appears and the text is blocked.
TEST_F(CallScreenTest, ATimeOutBlocksTheTextForADayWithOneToast) {
  auto a = mainWithStream(1, "door/video");
  script["http://door/video"] = Init::hang;
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u);
  advance(14999ms);
  EXPECT_TRUE(context.toasts.empty());
  advance(1ms);
  on([&] {
    EXPECT_EQ(players[0]->state(), media::PlaybackState::disposed);
    EXPECT_EQ(model->mainPlayer(), nullptr);
    EXPECT_FALSE(model->showsStream(a));
    EXPECT_FALSE(model->setupRunning());
  });
  EXPECT_EQ(context.toasts, std::vector<std::string>{"Video cannot be loaded"});
  EXPECT_EQ(calls.blocks.count("http://door/video"), 1u);

  // A later call of the same contact is not tried.
  state(1, pj::PjInvState::disconnected);
  // A new call id with the same text: the block hangs on the text and not on the call that ran
  // into the time-out.
  auto b = connected(2);
  on([&] {
    calls.main = b;
    calls.streams[2] = "door/video";
    calls.announceNewMain();
  });
  advance(200ms);
  // A blocked text is passed over silently, with neither a second player nor a second toast.
  EXPECT_EQ(players.size(), 1u);
  EXPECT_EQ(context.toasts.size(), 1u);

  // A day later it is.
  clock->advance(std::chrono::seconds(86400));
  // The block was set about 200 ms before the jump of 86400 s, so slightly more than a day has now
  // passed. Removing the script entry also keeps the new player from hanging like the first.
  script.clear();
  on([&] { calls.announceNewMain(); });
  advance(200ms);
  EXPECT_EQ(players.size(), 2u);
}

// A failure shows the same toast as a time-out and disposes the player too, but leaves
// calls.blocks empty. The next announcement can therefore try the same text at once.
TEST_F(CallScreenTest, AFailureIsNotBlockedAndRetriedAtTheNextSetup) {
  auto a = mainWithStream(1, "door/video");
  script["http://door/video"] = Init::fail;
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(context.toasts, std::vector<std::string>{"Video cannot be loaded"});
  EXPECT_TRUE(calls.blocks.empty());
  on([&] { EXPECT_EQ(players[0]->state(), media::PlaybackState::disposed); });

  // Without the failing entry the second attempt succeeds. It must be a fresh player, players[1],
  // since the first one is already disposed.
  script.clear();
  on([&] { calls.announceNewMain(); });
  advance(100ms);
  ASSERT_EQ(players.size(), 2u);
  on([&] { EXPECT_EQ(model->mainPlayer(), players[1]); });
}

// Each announcement restarts the 100 ms wait. They come at 0, 50, 100, 150 and 200 ms, so at 250
// ms no player exists yet, and the single setup runs at 300 ms. A delay counted from the first
// change would have made a player by 100 ms.
TEST_F(CallScreenTest, ABurstOfChangesGivesOneSetup) {
  auto a = mainWithStream(1, "door/video");
  auto model = open();
  for (int i = 0; i < 5; ++i) {
    on([&] { calls.announceNewMain(); });
    advance(50ms);
  }
  EXPECT_TRUE(players.empty());
  advance(50ms);
  EXPECT_EQ(players.size(), 1u);
}

// The hanging first player keeps the setup running while the second call appears. The new request
// is dropped and not queued, so the second call has no player even after the first one is ready.
TEST_F(CallScreenTest, ASetupAskedWhileOneRunsOnlyRedraws) {
  auto a = mainWithStream(1, "door/video");
  auto b = connected(2);
  on([&] { calls.streams[2] = "gate/video"; });
  script["http://door/video"] = Init::hang;
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u);
  // The first setup may already have redrawn, so the check below compares with this count and not
  // with zero.
  int before = redraws;
  on([&] {
    calls.second = b;  // a conference: b wants a stream too
    calls.announceNewMain();
  });
  advance(100ms);
  EXPECT_EQ(players.size(), 1u);
  EXPECT_GT(redraws, before);
  on([&] { EXPECT_TRUE(model->setupRunning()); });
  // Not repeated when the running one ends.
  on([&] { players[0]->finishInit(); });
  // Long enough for a setup queued behind the first one to have run; the player count shows that
  // there was none.
  advance(100ms);
  EXPECT_EQ(players.size(), 1u);
  on([&] {
    EXPECT_EQ(model->mainPlayer(), players[0]);
    EXPECT_EQ(model->secondPlayer(), nullptr);
  });
}

// Completion of a start has to cope with a model that is gone: the player is released, and neither
// a toast nor a block follows.
TEST_F(CallScreenTest, DisposalDuringASetupReleasesItsPlayerWithoutToast) {
  auto a = mainWithStream(1, "door/video");
  script["http://door/video"] = Init::hang;
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u);
  on([&] {
    model->dispose();
    // The fixture's list and the local pointer below both let go before finishInit(), so the test
    // itself no longer keeps the model alive when the player becomes ready.
    models.clear();
  });
  model.reset();
  on([&] { players[0]->finishInit(); });
  advance(10ms);
  on([&] { EXPECT_EQ(players[0]->state(), media::PlaybackState::disposed); });
  // Goes past the 15 s limit, so a time-out left armed by the disposed model would show up as a
  // toast or a block.
  advance(20s);
  EXPECT_TRUE(context.toasts.empty());
  EXPECT_TRUE(calls.blocks.empty());
}

// The slot follows the call and not the number of streams: with a single player the main slot
// stays empty instead of borrowing the second call's picture.
TEST_F(CallScreenTest, AConferenceShowsTheSecondCallsStreamInTheRightSlot) {
  auto a = connected(1);
  auto b = connected(2);
  on([&] {
    calls.main = a;
    calls.second = b;
    calls.streams[2] = "gate/video";
  });
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u);
  on([&] {
    EXPECT_EQ(model->mainPlayer(), nullptr);
    EXPECT_EQ(model->secondPlayer(), players[0]);
    EXPECT_TRUE(model->showsStream(b));
    EXPECT_FALSE(model->showsStream(a));
  });
}

// The running gate player moves from the second slot to the main one. Disposing and reopening it
// would interrupt the picture, which the unchanged player count and the playing state rule out.
TEST_F(CallScreenTest, TheOldSecondCallBecomingMainKeepsItsPlayer) {
  auto a = connected(1);
  auto b = connected(2);
  on([&] {
    calls.main = a;
    calls.second = b;
    calls.streams[1] = "door/video";
    calls.streams[2] = "gate/video";
  });
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 2u);
  // The main call's player is made first, so index 0 is the door and index 1 the gate. Naming them
  // here keeps the checks below independent of the slots, which change.
  auto doorPlayer = players[0];
  auto gatePlayer = players[1];
  state(1, pj::PjInvState::disconnected);
  on([&] {
    calls.main = b;
    calls.second = nullptr;
    calls.announceNewMain();
  });
  advance(200ms);
  EXPECT_EQ(players.size(), 2u);  // no restart
  on([&] {
    EXPECT_EQ(model->mainPlayer(), gatePlayer);
    EXPECT_EQ(model->secondPlayer(), nullptr);
    EXPECT_EQ(gatePlayer->state(), media::PlaybackState::playing);
    EXPECT_EQ(doorPlayer->state(), media::PlaybackState::disposed);
  });
}

TEST_F(CallScreenTest, ANewMainCallWithTheSameTextKeepsThePlayer) {
  auto a = mainWithStream(1, "door/video");
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u);
  auto b = connected(2);
  on([&] {
    calls.streams[2] = "http://door/video";
    calls.main = b;
    calls.announceNewMain();
  });
  advance(200ms);
  EXPECT_EQ(players.size(), 1u);
  on([&] {
    EXPECT_EQ(model->mainCall(), b);
    EXPECT_EQ(model->mainPlayer(), players[0]);
    EXPECT_EQ(players[0]->state(), media::PlaybackState::playing);
  });
}

// Unlike the conference case, the next call was not shown before, so it has no player to take over
// although its stream text was known. The old player is disposed and a new one opened 100 ms after
// the announcement.
TEST_F(CallScreenTest, WhenTheMainCallEndsTheNextIsShownAndItsStreamStarts) {
  auto a = mainWithStream(1, "door/video");
  auto b = connected(2);
  on([&] { calls.streams[2] = "gate/video"; });
  auto model = open();
  advance(100ms);
  ASSERT_EQ(players.size(), 1u);
  state(1, pj::PjInvState::disconnected);
  on([&] {
    calls.main = b;
    calls.announceNewMain();
  });
  advance(100ms);
  ASSERT_EQ(players.size(), 2u);
  on([&] {
    EXPECT_EQ(model->mainCall(), b);
    EXPECT_EQ(players[0]->state(), media::PlaybackState::disposed);
    EXPECT_EQ(model->mainPlayer(), players[1]);
    EXPECT_EQ(players[1]->dataSource(), "http://gate/video");
  });
}

// The main call changes while its player is still starting. The check comes 10 ms after the player
// is ready, before the new 100 ms delay is over, so the release must come from the end of the
// start itself and not from the next setup.
TEST_F(CallScreenTest, APlayerReadyForACallNoLongerShownIsReleased) {
  auto a = connected(1);
  auto b = connected(2);
  on([&] {
    calls.main = a;
    calls.streams[1] = "door/video";
  });
  script["http://door/video"] = Init::hang;
  auto model = open();
  advance(100ms);
  on([&] {
    calls.main = b;
    calls.announceNewMain();
  });
  on([&] { players[0]->finishInit(); });
  advance(10ms);
  on([&] {
    EXPECT_EQ(model->mainPlayer(), nullptr);
    EXPECT_EQ(players[0]->state(), media::PlaybackState::disposed);
  });
}

// A hold redraws within 10 ms, without the delay of a stream setup. For the keys only the change
// counts, not their values.
TEST_F(CallScreenTest, EventsOfTheShownCallsRedrawAndDeflateReplacesTheKeys) {
  auto a = connected(1);
  on([&] { calls.main = a; });
  auto model = open();
  int before = redraws;
  hold(a);
  advance(10ms);
  EXPECT_GT(redraws, before);
  on([&] {
    int bubbles = model->bubblesKey();
    int buttons = model->buttonsKey();
    model->deflateBubbles();
    EXPECT_NE(model->bubblesKey(), bubbles);
    EXPECT_NE(model->buttonsKey(), buttons);
  });
}

// Layout figures.
TEST(CallScreenLayout, BudgetSlotsAndScale) {
  // The budget is the height less 93 twice: 800 - 186 = 614. For a height of 250 that would leave
  // 64, below the limit of 100, so half the height, 125, is used instead.
  auto one = call_screens::centreLayout(1000, 800, false);
  EXPECT_DOUBLE_EQ(one.budget, 800 - 2 * 93);
  ASSERT_EQ(one.slots.size(), 1u);
  EXPECT_DOUBLE_EQ(one.slots[0].width, 1000);

  // Two slots of 450 with a gap of 30 take 930 of the 1000, which leaves a margin of 35 on either
  // side: the slots start at 35 and 515.
  auto two = call_screens::centreLayout(1000, 800, true);
  ASSERT_EQ(two.slots.size(), 2u);
  EXPECT_DOUBLE_EQ(two.slots[0].width, 450);
  EXPECT_DOUBLE_EQ(two.slots[1].x - (two.slots[0].x + two.slots[0].width), 30);
  EXPECT_DOUBLE_EQ(two.slots[0].x, (1000 - 930) / 2.0);

  // A budget below 100: half the height.
  EXPECT_DOUBLE_EQ(call_screens::centreLayout(400, 250, false).budget, 125);

  // The smallest of three limits wins. In the first row the height allows 150/720, about 0.21, and
  // the width 360/1280, about 0.28, so the height decides. In the second the height allows 850/720
  // and the width decides. In the last, 120 - 150 is negative and the floor of 50 applies.
  struct Case {
    double w, budget;
    int vw, vh;
    double scale;
  } cases[] = {
      {400, 300, 1280, 720, 150.0 / 720},  // scaled to the budget less 150
      {400, 1000, 1280, 720, 0.9 * 400 / 1280},  // to 90 % of the width
      {1000, 1000, 320, 240, 1.0},  // never enlarged
      {400, 120, 320, 240, 50.0 / 240},  // at least 50 high
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(call_screens::videoScale(c.w, c.budget, c.vw, c.vh), c.scale) << c.vw << "x" << c.vh;
  }
  // The figures match the smaller of half the width and a quarter of the second argument: 200
  // against 500, 50 against 200, and 75 against 500.
  EXPECT_DOUBLE_EQ(call_screens::avatarRadius(1000, 800), 200);
  EXPECT_DOUBLE_EQ(call_screens::avatarRadius(100, 800), 50);
  EXPECT_DOUBLE_EQ(call_screens::avatarRadius(1000, 300), 75);
}

// Bubbles.
class BubblesTest : public CallScreenTest {
 protected:
  // The callback captures the fixture and counts in collapses, so the model must not outlive the
  // test. It is built inside on(), like the other accesses to the models.
  std::unique_ptr<call_screens::BubblesAreaModel> area(UiCallPtr mainCall, UiCallPtr secondCall = nullptr) {
    return on([&] {
      auto made = std::make_unique<call_screens::BubblesAreaModel>(context, [this] { ++collapses; }, mainCall,
                                                                   secondCall);
      return made;
    });
  }
  // Returns the ids in the order the bubbles are shown, so comparing them with a list checks the
  // sorting as well as the selection.
  std::vector<std::int64_t> ids(const call_screens::BubblesAreaModel& model) {
    return on([&] {
      std::vector<std::int64_t> out;
      for (const auto& c : model.shownBubbles()) out.push_back(c->callId);
      return out;
    });
  }
  // Ends the model inside on(). Left to the end of the test body, the unique_ptr would destroy it
  // outside.
  void drop(std::unique_ptr<call_screens::BubblesAreaModel>& model) {
    on([&] { model.reset(); });
  }
  int collapses = 0;
};

// The expected 4, 3, 2 is dialling, ringing, held: the order of states, here the reverse of the
// order of creation. Calls 1 and 5 are left out as main and second call, 6 as hidden.
TEST_F(BubblesTest, BubbleCallsByStateWithoutMainSecondAndHidden) {
  auto main = connected(1);
  auto heldOne = connected(2);
  hold(heldOne);
  auto ringing = call(3, pj::PjInvState::incoming);
  auto dialling = call(4, pj::PjInvState::calling, Direction::outgoing);
  auto second = connected(5);
  auto hidden = announce([] {
    auto map = main_call_test::announcement(6, Direction::outgoing, pj::PjInvState::calling, "sip:*21@pbx.example");
    map["hidden"] = true;
    return map;
  }());
  advance(10ms);
  auto model = area(main, second);
  std::vector<std::int64_t> expected{4, 3, 2};
  // Call 6 is dialling just like call 4, which is shown. This makes sure that the flag arrived, so
  // the missing bubble is due to it.
  ASSERT_TRUE(on([&] { return hidden->hidden; }));
  EXPECT_EQ(ids(*model), expected);
  on([&] { EXPECT_TRUE(model->takesInput()); });
  drop(model);
}

TEST_F(BubblesTest, OneCallGivesNoBubblesAndLetsClicksThrough) {
  auto main = connected(1);
  auto model = area(main);
  EXPECT_TRUE(ids(*model).empty());
  on([&] { EXPECT_FALSE(model->takesInput()); });
  drop(model);
}

TEST_F(BubblesTest, ExpansionTogglesAndANewRingingCallExpandsItself) {
  auto main = connected(1);
  auto other = connected(2);
  hold(other);
  auto model = area(main);
  on([&] {
    model->tapBubble(other);
    EXPECT_TRUE(model->isExpanded(other));
    model->tapBubble(other);
    EXPECT_EQ(model->expandedCall(), nullptr);
    // The third tap leaves the held call expanded, so the ringing call below has to take the
    // expansion over and does not merely fill an empty place.
    model->tapBubble(other);
  });
  auto ringing = call(3, pj::PjInvState::incoming);
  advance(10ms);
  on([&] { EXPECT_TRUE(model->isExpanded(ringing)); });
  // Any other call added or removed collapses it.
  call(4, pj::PjInvState::calling, Direction::outgoing);
  advance(10ms);
  on([&] { EXPECT_EQ(model->expandedCall(), nullptr); });
  on([&] { model->tapOutside(); });
  // One call of the callback in the whole test, from tapOutside(). Neither the second tap nor the
  // collapse after the new outgoing call runs it.
  EXPECT_EQ(collapses, 1);
  drop(model);
}

// Both calls are added within one on() block, before the model gets to react, so it sees them as
// one change. The first one is expanded, and two calls of the same state keep their order of
// arrival.
TEST_F(BubblesTest, TwoRingingCallsInOneBatchExpandTheFirst) {
  auto main = connected(1);
  auto model = area(main);
  UiCallPtr first;
  on([&] {
    first = pj::UiCall::fromAnnouncement(control, main_call_test::announcement(2, Direction::incoming,
                                                                              pj::PjInvState::incoming));
    auto second = pj::UiCall::fromAnnouncement(
        control, main_call_test::announcement(3, Direction::incoming, pj::PjInvState::incoming));
    repo->add(first);
    repo->add(second);
  });
  advance(10ms);
  on([&] { EXPECT_TRUE(model->isExpanded(first)); });
  EXPECT_EQ(ids(*model), (std::vector<std::int64_t>{2, 3}));
  drop(model);
}

// The main call goes on; the trigger is the list of bubbles becoming empty. The exact list shows
// that the speaker is reset once.
TEST_F(BubblesTest, TheLastBubbleEndingResetsTheSpeaker) {
  auto main = connected(1);
  auto other = connected(2);
  auto model = area(main);
  state(2, pj::PjInvState::disconnected);
  advance(10ms);
  EXPECT_TRUE(ids(*model).empty());
  EXPECT_EQ(calls.ops, std::vector<std::string>{"speakerOff"});
  drop(model);
}

TEST_F(BubblesTest, ButtonsOfTheCard) {
  auto main = connected(1);
  auto heldOne = connected(2);
  hold(heldOne);
  auto ringing = call(3, pj::PjInvState::incoming);
  advance(10ms);
  // Holds what the checks compare. The actions are left out here and run separately at the end of
  // the test.
  struct Row {
    std::string name;
    bool enabled;
    std::string tooltip;
  };
  auto rows = [&](UiCallPtr c, UiCallPtr second) {
    return on([&] {
      std::vector<Row> out;
      for (auto& b : call_screens::bubbleButtons(context, c, main, second, nullptr)) {
        out.push_back({b.name, b.enabled, b.tooltip});
      }
      return out;
    });
  };
  auto held = rows(heldOne, nullptr);
  // The checks go by position: hang up, transfer, show, conference, and last hold or answer. A
  // button added in front would shift them all.
  ASSERT_EQ(held.size(), 5u);
  EXPECT_EQ(held[0].name, "bubbles.hangup_2");
  EXPECT_FALSE(held[0].enabled);
  EXPECT_EQ(held[0].tooltip, "Terminate");
  EXPECT_EQ(held[1].name, "bubbles.transfer_2");
  EXPECT_TRUE(held[1].enabled);
  EXPECT_EQ(held[2].name, "bubbles.show_2");
  EXPECT_EQ(held[3].name, "bubbles.conference_2");
  EXPECT_TRUE(held[3].enabled);
  EXPECT_EQ(held[4].name, "bubbles.hold_2");
  EXPECT_EQ(held[4].tooltip, "Reconnect");
  EXPECT_TRUE(held[4].enabled);

  auto ring = rows(ringing, nullptr);
  EXPECT_EQ(ring[0].tooltip, "Reject");
  EXPECT_TRUE(ring[0].enabled);
  EXPECT_EQ(ring[1].tooltip, "Start transfer");
  // The last position depends on the state: answer for a ringing call, hold for the held one
  // above.
  EXPECT_EQ(ring[4].name, "bubbles.answer_3");

  // A conference disables conference and attended transfer.
  auto other = connected(4);
  // Passing a second call is what makes it a conference here. The same held call had both buttons
  // enabled when the second call was null.
  auto conf = rows(heldOne, other);
  EXPECT_FALSE(conf[1].enabled);
  EXPECT_FALSE(conf[3].enabled);

  // Actions.
  on([&] {
    auto buttons = call_screens::bubbleButtons(context, ringing, main, nullptr, [&] { calls.ops.push_back("transfer"); });
    buttons[1].action();
    buttons[4].action();
    auto heldButtons = call_screens::bubbleButtons(context, heldOne, main, nullptr, nullptr);
    heldButtons[4].action();
    heldButtons[2].action();
  });
  // Four actions give five entries: the held call's two buttons together cause one toggleHold and
  // two setNewMain, since reconnecting also brings the call to the centre.
  EXPECT_EQ(calls.ops, (std::vector<std::string>{"transfer", "answer 3", "toggleHold 2", "setNewMain 2", "setNewMain 2"}));
}

// The limit is inclusive: 400 still gets the small icon of 18, and 401 gets 25.
TEST(BubbleSizes, SmallUpTo400) {
  EXPECT_EQ(call_screens::bubbleSizes(400).iconSize, 18);
  EXPECT_EQ(call_screens::bubbleSizes(400).gap, 12);
  EXPECT_EQ(call_screens::bubbleSizes(401).iconSize, 25);
  EXPECT_EQ(call_screens::bubbleSizes(401).innerSpace, 5);
}

}  // namespace
}  // namespace call_screen_test
