/*
 * Runs the model behind the call screen: it tracks a main and an optional second call, keeps a
 * video player for each, and redraws when they report events. start() registers for main-call
 * changes, picks the calls and subscribes; later changes reach callsChanged(), which keeps, moves
 * or disposes players and restarts a timer. When the timer fires, setupVideoControllers() collects
 * calls without a player, and startFeeds() opens their streams one after another. Callbacks hold
 * weak references and check for disposal, since the model can be disposed while a timer or stream
 * is pending. The layout helpers work on plain numbers alone.
 */
#include "ui/call_screens/call_screen.h"

#include <algorithm>
#include <cctype>

#include "l10n/s.h"
#include "logging/logger.h"
#include "logging/secret_mask.h"
#include "runtime/async.h"
#include "ui/elements/toast.h"

namespace call_screens {
namespace {

const logging::Logger kLog("CallScreen");

// Not owned, and separate for each thread: a pointer installed on one thread reads as null on
// another.
thread_local CallScreenCalls* tInstalled = nullptr;

// Calls match by id, so two objects for one call are equal. Two nulls match; a null and a call do
// not.
bool sameCall(const UiCallPtr& a, const UiCallPtr& b) {
  if (!a || !b) return a == b;
  return a->callId == b->callId;
}

// scheme "://" authority, the authority without spaces or controls.
bool wellFormed(const std::string& uri) {
  auto sep = uri.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  // The cast matters: passing a negative char to the ctype functions is undefined.
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  auto hostStart = sep + 3;
  auto hostEnd = uri.find_first_of("/?#", hostStart);
  std::string authority = uri.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  auto at = authority.rfind('@');
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host[0] == ':') return false;
  // This scans the whole URI, so a space in the path or query is refused as well.
  return std::none_of(uri.begin(), uri.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) || c == ' '; });
}

}  // namespace

void installCallScreenCalls(CallScreenCalls* calls) { tInstalled = calls; }

CallScreenCalls* installedCallScreenCalls() { return tInstalled; }

PlayerFactory defaultStreamPlayerFactory() {
  return [](const std::string& uri) -> PlayerPtr {
    media::PlayerOptions options;
    options.audio = media::AudioOutput::none();
    options.video = true;
    options.networkOnly = true;
    return media::MediaPlayer::create(uri, options);
  };
}

std::string loggedStream(const std::string& text) { return logging::maskSecrets(text); }

// With width 1000, height 600 and actionLine 60 the budget is 480. Two calls get slots of 450 at x
// 35 and 515, with a gap of 30 and equal margins of 35.
CentreLayout centreLayout(double width, double height, bool withSecond, double actionLine) {
  CentreLayout layout;
  layout.budget = height - 2 * actionLine;
  // Height 200 with actionLine 60 would leave only 80, so half the height, 100, is used instead.
  if (layout.budget < 100) layout.budget = height / 2;
  if (!withSecond) {
    layout.slots.push_back({0, width});
  } else {
    double slot = 0.45 * width;
    double x = (width - 2 * slot - 30) / 2;
    layout.slots.push_back({x, slot});
    layout.slots.push_back({x + slot + 30, slot});
  }
  return layout;
}

// The smaller of the width and height limits wins, each at least 50. Slot 450 and budget 480 give
// min(90, 165) = 90.
double avatarRadius(double slotWidth, double budget) {
  return std::min(std::max(slotWidth / 5, 50.0), std::max((budget - 150) / 2, 50.0));
}

// Shrinks but never enlarges. A 1280x720 video in slot 450 with budget 480 gives min(1, 0.316,
// 0.458) = 0.316. Sizes not yet known as positive return 1, which also avoids dividing by zero.
double videoScale(double slotWidth, double budget, int videoWidth, int videoHeight) {
  if (videoWidth <= 0 || videoHeight <= 0) return 1;
  return std::min({1.0, 0.9 * slotWidth / videoWidth, std::max(budget - 150, 50.0) / videoHeight});
}

// start() cannot run in the constructor: weak_from_this() yields nothing until the shared_ptr owns
// the object.
std::shared_ptr<CallScreenModel> CallScreenModel::create(ViewContext& context, PlayerFactory factory) {
  auto model = std::make_shared<CallScreenModel>(context, std::move(factory));
  model->start();
  return model;
}

CallScreenModel::CallScreenModel(ViewContext& context, PlayerFactory factory)
    : context_(context), factory_(factory ? std::move(factory) : defaultStreamPlayerFactory()) {}

CallScreenModel::~CallScreenModel() { dispose(); }

void CallScreenModel::start() {
  // Listen before choosing a main call: call control's announcement of
  // that choice is kept only for those already listening, and it is what
  // starts the stream of a ringing door call.
  std::weak_ptr<CallScreenModel> weak = weak_from_this();
  callScreenCalls().listenNewMainCall({this}, [weak] {
    if (auto self = weak.lock()) self->callsChanged();
  });
  updateCalls();
  subscribe(main_, second_);
  auto streams = [](const UiCallPtr& call) {
    return call && (call->state() == pj::CallState::connected || call->state() == pj::CallState::held);
  };
  // Covers a screen opened on a call already connected or held; for other states, setup waits for
  // callsChanged().
  if (streams(main_) || streams(second_)) scheduleVideoSetup();
}

// Safe to repeat, as the destructor calls it again. The flag goes up first so that later callbacks
// return early.
void CallScreenModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  setupTimer_.cancel();
  unsubscribe();
  callScreenCalls().stopListening({this});
  auto mainPlayer = std::move(mainPlayer_);
  auto secondPlayer = std::move(secondPlayer_);
  mainPlayer_ = nullptr;
  secondPlayer_ = nullptr;
  if (mainPlayer) mainPlayer->dispose();
  if (secondPlayer) secondPlayer->dispose();
}

const PlayerPtr& CallScreenModel::playerFor(const UiCallPtr& call) const {
  // Static because the function returns a reference, which must outlive the call.
  static const PlayerPtr none;
  if (call && sameCall(call, main_)) return mainPlayer_;
  if (call && sameCall(call, second_)) return secondPlayer_;
  return none;
}

bool CallScreenModel::infoBarStartsExpanded() const {
  return main_ && main_->state() == pj::CallState::incoming && !(mainPlayer_ && mainPlayer_->isInitialized());
}

bool CallScreenModel::showsStream(const UiCallPtr& call) const {
  if (!call || callScreenCalls().streamText(call).empty()) return false;
  const PlayerPtr& player = playerFor(call);
  return player && player->isInitialized();
}

std::string CallScreenModel::title(const UiCallPtr& call) const {
  if (!call) return "";
  if (call->remoteInfo.anonymous) return context_.texts().anonymousCall();
  return call->remoteInfo.getPuiName();
}

void CallScreenModel::redraw() {
  if (!disposed_) notify({CallScreenChange::redraw});
}

// Call control's main call wins; failing that, the first call not hidden is proposed, and whatever
// setNewMain returns is kept. The second call is read last, so it reflects that choice.
void CallScreenModel::updateCalls() {
  CallScreenCalls& calls = callScreenCalls();
  main_ = calls.mainCall();
  if (!main_) {
    auto byState = calls.callsByState();
    auto first = std::find_if(byState.begin(), byState.end(), [](const UiCallPtr& c) { return !c->hidden; });
    if (first != byState.end()) main_ = calls.setNewMain(*first, nullptr);
  }
  second_ = calls.secondCall();
}

void CallScreenModel::subscribe(UiCallPtr mainCall, UiCallPtr secondCall) {
  std::weak_ptr<CallScreenModel> weak = weak_from_this();
  for (const auto& call : {mainCall, secondCall}) {
    if (!call) continue;
    // The call stores this callback, so a strong reference here would let the call keep the model
    // alive.
    call->registerCallback({this}, [weak](const std::vector<CallEvent>& events) {
      auto self = weak.lock();
      if (!self || self->disposed_) return;
      std::string text;
      for (const auto& e : events) text += std::string(text.empty() ? "" : ", ") + std::string(enumName(e.change));
      kLog.fine("got events [" + text + "]");
      self->redraw();
    });
    subscribed_.push_back(call);
  }
}

void CallScreenModel::unsubscribe() {
  for (const auto& weak : subscribed_) {
    if (auto call = weak.lock()) call->deregister({this});
  }
  subscribed_.clear();
}

void CallScreenModel::deflateBubbles() {
  if (disposed_) return;
  ++bubblesKey_;
  ++buttonsKey_;
  redraw();
}

void CallScreenModel::disposeVideoController(PlayerPtr player) {
  kLog.finer("disposeVideoController");
  if (!player) return;
  if (player->isInitialized()) player->pause();
  player->dispose();
}

void CallScreenModel::callsChanged() {
  if (disposed_) return;
  CallScreenCalls& calls = callScreenCalls();
  UiCallPtr newMain = calls.mainCall();
  UiCallPtr newSecond = calls.secondCall();
  // With both calls gone, the old calls, subscriptions and players stay in place.
  if (!newMain && !newSecond) return;

  unsubscribe();
  UiCallPtr oldMain = main_;
  UiCallPtr oldSecond = second_;
  main_ = newMain;
  second_ = newSecond;
  subscribe(main_, second_);

  if (!sameCall(oldMain, newMain)) {
    // If A is main and B second, and B takes over, A's player is disposed and B's running one
    // moves across without reopening its stream.
    bool secondBecomesMain = oldSecond && sameCall(oldSecond, newMain);
    auto uri = feedUriFor(newMain);
    if (mainPlayer_ && !secondBecomesMain && uri && *uri == mainPlayer_->dataSource()) {
      // The same stream: the running player stays.
    } else {
      auto old = std::move(mainPlayer_);
      mainPlayer_ = nullptr;
      disposeVideoController(old);
      if (secondBecomesMain) {
        mainPlayer_ = std::move(secondPlayer_);
        secondPlayer_ = nullptr;
      }
    }
  }
  // After a move secondPlayer_ is already null, so this is skipped. Without a new second call
  // there is no URI, and the player is disposed.
  if (!sameCall(oldSecond, newSecond) && secondPlayer_) {
    auto uri = feedUriFor(newSecond);
    if (!uri || *uri != secondPlayer_->dataSource()) {
      auto old = std::move(secondPlayer_);
      secondPlayer_ = nullptr;
      disposeVideoController(old);
    }
  }
  scheduleVideoSetup();
}

// Each call replaces the pending timer, so a burst of changes leads to one setup.
void CallScreenModel::scheduleVideoSetup() {
  setupTimer_.cancel();
  std::weak_ptr<CallScreenModel> weak = weak_from_this();
  setupTimer_ = rt::startTimer(kSetupDelay, [weak] {
    auto self = weak.lock();
    if (!self || self->disposed_) return;
    // False means no feed was started, so nothing else would trigger the redraw.
    if (!self->setupVideoControllers()) self->redraw();
  });
}

bool CallScreenModel::setupVideoControllers() {
  // Only one batch runs at a time; a second could open the same stream twice, as players are
  // stored only once playing.
  if (running_) return false;
  if (!main_ && !second_) return false;
  if (mainPlayer_ && secondPlayer_) return false;
  std::vector<ControllerPair> pairs;
  if (main_ && !mainPlayer_) {
    if (auto uri = feedUriFor(main_)) pairs.push_back({main_, *uri});
  }
  if (second_ && !secondPlayer_) {
    if (auto uri = feedUriFor(second_)) pairs.push_back({second_, *uri});
  }
  if (pairs.empty()) return false;
  running_ = true;
  auto self = shared_from_this();
  setup_ = startFeeds(std::move(pairs));
  // The strong reference keeps the model alive until the batch ends, when running_ is cleared.
  setup_->onDone([self] {
    self->running_ = false;
    self->setup_->ignoreError();
  });
  return true;
}

std::optional<std::string> CallScreenModel::feedUriFor(const UiCallPtr& call) {
  if (!call) return std::nullopt;
  std::string text = callScreenCalls().streamText(call);
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) {
    kLog.fine("feed does not have a http(s) scheme, adding http://");
    text = "http://" + text;
  }
  if (!wellFormed(text) || !media::isNetworkStreamUri(text)) {
    kLog.log(logging::Level::INFO, "exception parsing " + loggedStream(text), std::string("not a network stream URI"));
    return std::nullopt;
  }
  if (callScreenCalls().checkStreamBlocking(text)) return std::nullopt;
  return text;
}

// Takes the pairs by value because they must survive the suspensions. One feed's failure does not
// stop the next.
rt::Task<void> CallScreenModel::startFeeds(std::vector<ControllerPair> pairs) {
  auto self = shared_from_this();
  bool changed = false;
  bool failed = false;
  for (const auto& pair : pairs) {
    kLog.finer("showing video feed from " + loggedStream(pair.uri));
    PlayerPtr player;
    std::optional<std::string> failure;
    try {
      player = factory_(pair.uri);
      player->setLooping(false);
      player->setVolume(0);
      kLog.finest("_startFeeds initialize start");
      bool timedOut = false;
      auto init = player->initialize();
      auto limited = rt::withTimeout(std::move(init), kInitializeLimit);
      try {
        co_await limited;
      } catch (const rt::TimeoutError&) {
        timedOut = true;
      }
      if (timedOut) {
        kLog.severe("timeout initialize()");
        // Only a timeout records the stream as failed; other errors just lead to the toast.
        callScreenCalls().addFailedStream(pair.uri);
        disposeVideoController(player);
        player = nullptr;
      }
      kLog.finest("_startFeeds initialize end");
      if (timedOut) {
        failed = true;
      } else {
        auto playing = player->play();
        co_await playing;
        kLog.finer("video play started successfully");
      }
      if (disposed_) {
        disposeVideoController(player);
        continue;
      }
      // The calls may have changed during the awaits, so the slot is chosen now: a call promoted
      // from second to main gets its player in the main slot. After a timeout the player is null
      // and the slot is left empty.
      if (sameCall(pair.call, main_)) {
        auto old = std::move(mainPlayer_);
        mainPlayer_ = player;
        disposeVideoController(old);
        changed = true;
      } else if (sameCall(pair.call, second_)) {
        auto old = std::move(secondPlayer_);
        secondPlayer_ = player;
        disposeVideoController(old);
        changed = true;
      } else {
        kLog.finer("but the call is not used anymore");
        disposeVideoController(player);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      kLog.log(logging::Level::FINE, "video failed " + loggedStream(pair.uri), *failure);
      // The player is still null if the factory threw, which disposeVideoController accepts.
      disposeVideoController(player);
      failed = true;
    }
  }
  if (disposed_) co_return;
  if (changed) redraw();
  // One toast covers the whole batch, however many feeds failed.
  if (failed) elements::makeToast(&context_, context_.texts().videoStreamFailed());
}

}  // namespace call_screens
