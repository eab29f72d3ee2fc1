#pragma once
// Scripted calls for the call screen: real main-worker calls on a worker of
// the test, call control and the contacts manager's stream blocks stood in
// by a recorder, players that do what the test says, the virtual clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call/call_control_services.h"
#include "helper/observe.h"
#include "main_call_fixture.h"
#include "recording_context.h"
#include "runtime/clock.h"
#include "ui/call_screens/call_screen.h"

namespace call_screen_test {

using call_screens::UiCallPtr;

// A player whose initialisation completes, fails or never ends, as scripted.
class ScriptedPlayer : public media::MediaPlayer {
 public:
  // With ok the player becomes ready, with fail it enters the failed state and throws, and with
  // hang it stays suspended until finishInit.
  enum class Init { ok, fail, hang };
  ScriptedPlayer(std::string source, Init init) : source_(std::move(source)), init_(init) {}

  rt::Task<void> initialize() override {
    if (init_ == Init::fail) {
      // Set before the throw, so whoever catches the error already finds the player failed.
      state_ = media::PlaybackState::failed;
      throw media::MediaError("not an image stream");
    }
    if (init_ == Init::hang) {
      auto never = pending_.task();
      co_await never;
    }
    // The player may have been disposed while it hung. Without this check a late finishInit would
    // turn a disposed player back to ready.
    if (state_ == media::PlaybackState::disposed) throw media::MediaError("player disposed");
    state_ = media::PlaybackState::ready;
  }
  // Lets a hanging initialisation end now.
  void finishInit() { pending_.complete(); }
  rt::Task<void> play() override {
    if (state_ == media::PlaybackState::disposed) throw media::MediaError("player disposed");
    state_ = media::PlaybackState::playing;
    ++plays;
    co_return;
  }
  void pause() override {
    // Only a playing player can pause; an idle, failed or disposed one keeps its state.
    if (state_ == media::PlaybackState::playing) state_ = media::PlaybackState::paused;
  }
  rt::Task<void> seekTo(media::Duration) override { co_return; }
  void setLooping(bool on) override { looping_ = on; }
  void setPlaybackRate(double) override {}
  void setVolume(double v) override { volume_ = v; }
  void dispose() override { state_ = media::PlaybackState::disposed; }
  media::PlaybackState state() const override { return state_; }
  bool isPlaying() const override { return state_ == media::PlaybackState::playing; }
  bool isLooping() const override { return looping_; }
  double playbackRate() const override { return 1; }
  media::Duration position() const override { return media::Duration(0); }
  std::optional<media::Duration> duration() const override { return std::nullopt; }
  std::string errorText() const override { return ""; }
  double volume() const override { return volume_; }
  const std::string& dataSource() const override { return source_; }
  std::optional<media::VideoSize> videoSize() const override { return media::VideoSize{640, 480, 4.0 / 3}; }
  void* videoWidget() override { return nullptr; }

  // Counts the starts that were let through; play on a disposed player throws before it gets here.
  int plays = 0;

 private:
  std::string source_;
  Init init_;
  media::PlaybackState state_ = media::PlaybackState::idle;
  // Starts as true, so a test can notice a call that turns looping off.
  bool looping_ = true;
  double volume_ = 1;
  rt::Completer<void> pending_;
};

// Call control and the contacts manager as the call screen sees them.
class ScriptedCalls : public call_screens::CallScreenCalls {
 public:
  UiCallPtr mainCall() const override { return main; }
  UiCallPtr secondCall() const override { return second; }
  std::vector<UiCallPtr> callsByState() const override { return repo->getByState(); }
  // Logs the ids, for example "setNewMain 1 2", or just "setNewMain 1" without a second call. A
  // null second call clears the old one, but `call` itself must not be null.
  UiCallPtr setNewMain(UiCallPtr call, UiCallPtr secondCall) override {
    ops.push_back("setNewMain " + std::to_string(call->callId) +
                  (secondCall ? " " + std::to_string(secondCall->callId) : std::string()));
    main = call;
    second = secondCall;
    if (announcesLikeCallControl) control.notify({CcChange::newMainCall});
    return call;
  }
  // Registers the listener twice: in the map for announceNewMain, which calls it directly, and
  // with `control` for announcements made by setNewMain. The map takes its copy first, because the
  // next line moves the listener away.
  void listenNewMainCall(CallbackKey key, std::function<void()> listener) override {
    newMainListeners[key.owner] = listener;
    control.registerVoidFor(key, std::move(listener), {static_cast<int>(CcChange::newMainCall)});
  }
  void listenRepository(CallbackKey key, std::function<void()> listener) override {
    repo->registerVoid(key, std::move(listener));
  }
  // Undoes both kinds of registration, the repository's included, so no path can still reach an
  // owner that has gone.
  void stopListening(CallbackKey key) override {
    newMainListeners.erase(key.owner);
    control.deregister(key);
    if (repo) repo->deregister(key);
  }
  void setSpeakerOff() override { ops.push_back("speakerOff"); }
  void answer(UiCallPtr call) override { ops.push_back("answer " + std::to_string(call->callId)); }
  void toggleHold(UiCallPtr call) override { ops.push_back("toggleHold " + std::to_string(call->callId)); }
  std::string streamText(const UiCallPtr& call) const override {
    auto it = streams.find(call->callId);
    return it == streams.end() ? "" : it->second;
  }
  // A block holds while the time is before its stored end. At the end itself it has lapsed, and
  // the entry is removed by this very query.
  bool checkStreamBlocking(const std::string& text) override {
    auto it = blocks.find(text);
    if (it == blocks.end()) return false;
    if (rt::now() < it->second) return true;
    blocks.erase(it);
    return false;
  }
  void addFailedStream(const std::string& text) override {
    // A further failure of the same stream overwrites the end, so the full period starts again
    // from now.
    blocks[text] = rt::now() + call_screens::CallScreenModel::kBlockFor;
  }
  // call control's newMainCall.
  void announceNewMain() {
    // Loops over a copy, since a listener may register or stop listening while it runs, which
    // would change the map under the loop.
    auto listeners = newMainListeners;
    for (auto& [owner, fn] : listeners) fn();
  }

  // Not owned: SetUp points it at the fixture's repository, and callsByState and listenRepository
  // need it set.
  pj::UiCall::Repository* repo = nullptr;
  UiCallPtr main;
  UiCallPtr second;
  std::map<std::int64_t, std::string> streams;
  // Maps a stream's text to the time its block ends.
  std::map<std::string, rt::TimePoint> blocks;
  std::map<const void*, std::function<void()>> newMainListeners;
  std::vector<std::string> ops;
  // setNewMain announces newMainCall as call control does: after the turn,
  // to whoever listens then, and to nobody when nobody listened at once.
  bool announcesLikeCallControl = false;
  Notifier<CcEvent> control{Notifier<CcEvent>::oneCbPerEvtType(4)};
};

class CallScreenTest : public main_call_test::MainCallTest {
 protected:
  void SetUp() override {
    // Comes first, as the lines below use the worker, `control` and the repository.
    start(true);
    control->identity.domain = "pbx.example";
    on([this] {
      calls.repo = repo.get();
      call_screens::installCallScreenCalls(&calls);
    });
  }
  void TearDown() override {
    on([this] {
      // The models go before the calls they use are uninstalled, and both happen on the worker
      // while it still runs.
      models.clear();
      call_screens::installCallScreenCalls(nullptr);
    });
    MainCallTest::TearDown();
  }

  UiCallPtr call(std::int64_t id, pj::PjInvState inv, Direction direction = Direction::incoming) {
    return announce(main_call_test::announcement(id, direction, inv, "sip:" + std::to_string(200 + id) + "@pbx.example"));
  }
  UiCallPtr connected(std::int64_t id) {
    auto made = call(id, pj::PjInvState::incoming);
    // The call is announced as incoming and then confirmed, so it passes through a state change
    // like an answered one.
    state(id, pj::PjInvState::confirmed);
    return made;
  }

  // A connected main call whose contact has the camera stream `text`.
  UiCallPtr mainWithStream(std::int64_t id, const std::string& text) {
    auto made = connected(id);
    on([&] {
      // Set directly, not through setNewMain, so nothing is logged in `ops` and no listener is
      // called.
      calls.main = made;
      calls.streams[id] = text;
    });
    return made;
  }
  void hold(const UiCallPtr& target, bool held = true) {
    on([target, held] { target->hold(held); });
  }

  // The screen, made on the worker; its players come from `script`.
  std::shared_ptr<call_screens::CallScreenModel> open() {
    return on([this] {
      auto model = call_screens::CallScreenModel::create(context, [this](const std::string& uri) {
        auto init = ScriptedPlayer::Init::ok;
        // The script is read when a player is made: an entry changed later affects only the next
        // player, and a source without an entry initialises normally.
        if (auto it = script.find(uri); it != script.end()) init = it->second;
        auto player = std::make_shared<ScriptedPlayer>(uri, init);
        // Kept here so that a test can finish a hanging player or inspect one the model has
        // already disposed.
        players.push_back(player);
        return player;
      });
      // Registered after create has returned, so `redraws` counts only the notifications that
      // follow.
      model->registerVoid({this}, [this] { ++redraws; });
      models.push_back(model);
      return model;
    });
  }

  ScriptedCalls calls;  // touched on the worker only
  RecordingContext context;
  std::map<std::string, ScriptedPlayer::Init> script;
  std::vector<std::shared_ptr<ScriptedPlayer>> players;
  std::vector<std::shared_ptr<call_screens::CallScreenModel>> models;
  int redraws = 0;
};

}  // namespace call_screen_test
