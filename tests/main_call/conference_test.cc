// The conference of two main-worker calls: when it tells the SIP worker to
// mix their audio, and hold, mute, split and loudspeaker for both.
#include "pj/conference.h"

#include "main_call_fixture.h"

using main_call_test::announcement;
using main_call_test::MainCallTest;
using pj::CallOp;
using pj::PjInvState;
using Names = std::vector<std::string>;

namespace {

class ConferenceTest : public MainCallTest {
 protected:
  void SetUp() override { start(false); }
  void TearDown() override {
    // The conference lives on the worker and must be released there, before the base class ends
    // that worker.
    if (worker) on([this] { conference.reset(); });
    MainCallTest::TearDown();
  }

  std::shared_ptr<pj::UiCall> call(std::int64_t id, PjInvState inv, bool held = false) {
    auto made =
        announce(announcement(id, inv == PjInvState::incoming ? Direction::incoming : Direction::outgoing, inv));
    if (held) {
      // A held call takes both halves: the request from this side and the SIP worker's event that
      // confirms it. The request is among the sent messages until make() drops them.
      on([made] { made->hold(true); });
      event(id, CallOp::hold, {{"isHeld", true}});
    }
    return made;
  }
  void make(const std::shared_ptr<pj::UiCall>& first, const std::shared_ptr<pj::UiCall>& second) {
    on([this, first, second] { conference = std::make_unique<pj::Conference>(first, second); });
    // Forgets what the calls sent while being set up, so the tests see only what the conference
    // causes.
    forgetSent();
  }
  void media(std::int64_t id, int port = 5) {
    event(id, CallOp::mediaState, {{"mediaList", {{{"type", 1}, {"status", 1}, {"audioPort", port}}}}});
  }
  // The requests, with the conference's op.
  Names requests() {
    // connectSound requests are left out. A result reads like "conference connect 1+2" or "hold
    // 2", in the order of sending.
    Names out;
    for (const auto& m : sentMessages()) {
      if (m["what"] == "conference") {
        out.push_back("conference " + m["op"].get<std::string>() + " " + m["firstCall"].dump() + "+" +
                      m["secondCall"].dump());
      } else if (m["op"] != "connectSound") {
        out.push_back(m["op"].get<std::string>() + " " + m["callId"].dump());
      }
    }
    return out;
  }

  std::unique_ptr<pj::Conference> conference;  // touched on the worker only
};

TEST_F(ConferenceTest, OneIncomingCallIsAnsweredAndAudioConnectsOnceBothAreConfirmed) {
  auto a = call(1, PjInvState::incoming);
  auto b = call(2, PjInvState::confirmed, true);
  make(a, b);
  // Each call gets what it lacks: the ringing one is answered, the held one resumed. Nothing is
  // connected yet.
  on([this] { conference->initialize(); });
  EXPECT_EQ(requests(), (Names{"answer 1", "resume 2"}));
  event(2, CallOp::hold, {{"isHeld", false}});
  media(2);  // the first call still rings
  EXPECT_EQ(requests(), (Names{"answer 1", "resume 2"}));
  state(1, PjInvState::confirmed);
  // Now both calls are confirmed and neither is held, so this media event triggers the connect
  // that the earlier one could not.
  media(1);
  media(2);  // listeners are gone after the connect
  EXPECT_EQ(requests(), (Names{"answer 1", "resume 2", "conference connect 1+2"}));
}

TEST_F(ConferenceTest, BothConfirmedConnectAtOnceAndAgainAfterTheNextMedia) {
  auto a = call(1, PjInvState::confirmed);
  auto b = call(2, PjInvState::confirmed);
  make(a, b);
  on([this] { conference->initialize(); });
  EXPECT_EQ(requests(), (Names{"conference connect 1+2"}));
  // The first media event repeats the connect and uses up the waiting; the second adds nothing, so
  // the total stays at two.
  media(1);
  media(1);
  EXPECT_EQ(requests(), (Names{"conference connect 1+2", "conference connect 1+2"}));
}

TEST_F(ConferenceTest, ToggleHoldResumesTheHeldFirstCallAndReconnectsAfterMedia) {
  auto a = call(1, PjInvState::confirmed, true);
  auto b = call(2, PjInvState::confirmed);
  make(a, b);
  // One held call is enough for the conference to count as held.
  EXPECT_TRUE(on([this] { return conference->isHeld(); }));
  on([this] { conference->toggleHold(); });
  EXPECT_EQ(requests(), (Names{"resume 1"}));
  // The media event may come from either call; here it is the one that was never held.
  media(2);
  EXPECT_EQ(requests(), (Names{"resume 1", "conference connect 1+2"}));
  forgetSent();
  // No event has reported the resume, yet the toggle now holds both calls, so it goes by what was
  // last requested.
  on([this] { conference->toggleHold(); });
  EXPECT_EQ(requests(), (Names{"hold 1", "hold 2"}));
}

TEST_F(ConferenceTest, ToggleMicMuteWithOnlyTheSecondMutedUnmutesIt) {
  auto a = call(1, PjInvState::confirmed);
  auto b = call(2, PjInvState::confirmed);
  // Muted before make(), so that this request is not counted below.
  on([b] { b->mute(true); });
  make(a, b);
  on([this] { conference->toggleMicMute(); });
  auto messages = sentMessages();
  // A single message: the first call was not muted and is not asked again.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["callId"], 2);
  EXPECT_EQ(messages[0]["muted"], false);
  // The flags change with the request, without waiting for an answer, so a second toggle in the
  // same job already sees both unmuted and mutes both.
  on([this, a, b] {
    EXPECT_FALSE(a->isMuted);
    EXPECT_FALSE(b->isMuted);
    conference->toggleMicMute();
    EXPECT_TRUE(a->isMuted);
    EXPECT_TRUE(b->isMuted);
  });
}

TEST_F(ConferenceTest, SplitHoldsTheSecondCallAndDestroysWithoutTouchingTheFirst) {
  auto a = call(1, PjInvState::confirmed);
  auto b = call(2, PjInvState::confirmed);
  make(a, b);
  // The hold goes out before the destroy, and call 1 gets no request, so its talk goes on.
  on([this] { conference->split(); });
  EXPECT_EQ(requests(), (Names{"hold 2", "conference destroy 1+2"}));
}

TEST_F(ConferenceTest, DestroyStopsWaitingForMediaAndSpeakerGoesToBothCalls) {
  auto a = call(1, PjInvState::incoming);
  auto b = call(2, PjInvState::confirmed);
  make(a, b);
  // All three steps run in one job, so no call event can come between them.
  on([this] {
    conference->initialize();
    conference->destroy();
    conference->activateSpeaker(true);
  });
  // Call 1 now meets the conditions that would have led to a connect, but destroy() ended the
  // waiting and none is sent.
  state(1, PjInvState::confirmed);
  media(1);
  EXPECT_EQ(requests(), (Names{"answer 1", "conference destroy 1+2"}));
  // The loudspeaker goes through the control link by uuid, not through "pjsipPort", and still
  // works after destroy().
  EXPECT_EQ(control->speaker, (std::vector<std::pair<std::string, bool>>{{"uuid-1", true}, {"uuid-2", true}}));
}

}  // namespace
