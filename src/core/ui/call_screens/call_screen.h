#pragma once
// The call screen: the main call large in the centre (its picture or the
// door camera's stream), the conference's second call beside it, and what
// the screen decides about the camera streams: which it starts, keeps,
// moves and releases. Every action on the calls goes through call control.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/observe.h"
#include "media/media_player.h"
#include "pj/ui_call.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/view_context.h"

namespace call_screens {

using UiCallPtr = std::shared_ptr<pj::UiCall>;
using PlayerPtr = std::shared_ptr<media::MediaPlayer>;

// What the call screen and its bubbles use of call control and the
// contacts manager. The default (callScreenCalls()) forwards to the
// worker's; tests install their own over real calls.
class CallScreenCalls {
 public:
  virtual ~CallScreenCalls() = default;
  // The conference's first call when there is a conference, else the main call.
  virtual UiCallPtr mainCall() const = 0;
  // The conference's second call; none without a conference.
  virtual UiCallPtr secondCall() const = 0;
  // Calling, incoming, connected, held; within a state in the order they came.
  virtual std::vector<UiCallPtr> callsByState() const = 0;
  virtual UiCallPtr setNewMain(UiCallPtr call, UiCallPtr second) = 0;
  // `newMainCall` of call control, and the repository's callAdded/callObsoleted.
  virtual void listenNewMainCall(CallbackKey key, std::function<void()> listener) = 0;
  virtual void listenRepository(CallbackKey key, std::function<void()> listener) = 0;
  virtual void stopListening(CallbackKey key) = 0;
  virtual void setSpeakerOff() = 0;
  virtual void answer(UiCallPtr call) = 0;
  virtual void toggleHold(UiCallPtr call) = 0;
  // The camera stream text of the call's matched contact, empty when none.
  virtual std::string streamText(const UiCallPtr& call) const = 0;
  virtual bool checkStreamBlocking(const std::string& text) = 0;
  virtual void addFailedStream(const std::string& text) = 0;
};

// The installed one, else the one over the worker's call control (defined
// with the views, which see call control).
CallScreenCalls& callScreenCalls();
// Null: back to the worker's call control.
void installCallScreenCalls(CallScreenCalls* calls);
CallScreenCalls* installedCallScreenCalls();

// Makes the camera stream players: silent network streams shown in a widget.
using PlayerFactory = std::function<PlayerPtr(const std::string& uri)>;
PlayerFactory defaultStreamPlayerFactory();

// One stream to start.
struct ControllerPair {
  UiCallPtr call;
  std::string uri;
};

// Sizes of the centre, from the space it gets.
struct CentreSlot {
  double x = 0;
  double width = 0;
};
struct CentreLayout {
  double budget = 0;
  std::vector<CentreSlot> slots;  // main first
};
inline constexpr double kActionLineUnmeasured = 93;
CentreLayout centreLayout(double width, double height, bool withSecond, double actionLine = kActionLineUnmeasured);
double avatarRadius(double slotWidth, double budget);
// The factor the video is drawn at; never above 1.
double videoScale(double slotWidth, double budget, int videoWidth, int videoHeight);

// The stream URI's text as logged: a password in it is masked.
std::string loggedStream(const std::string& text);

enum class CallScreenChange { redraw };

class CallScreenModel : public Notifier<ChangeEvent<CallScreenChange>>,
                        public std::enable_shared_from_this<CallScreenModel> {
 public:
  static constexpr rt::Duration kSetupDelay{100};
  static constexpr rt::Duration kInitializeLimit{15000};
  static constexpr rt::Duration kBlockFor{86400000};

  // initState: takes the calls, follows them and call control's newMainCall,
  // and schedules the streams of connected or held calls.
  static std::shared_ptr<CallScreenModel> create(ViewContext& context, PlayerFactory factory = nullptr);
  ~CallScreenModel() override;
  // dispose: stops following, releases both players (a running setup ends
  // by itself, releasing what it makes, without toast).
  void dispose();
  bool disposed() const { return disposed_; }

  const UiCallPtr& mainCall() const { return main_; }
  const UiCallPtr& secondCall() const { return second_; }
  const PlayerPtr& mainPlayer() const { return mainPlayer_; }
  const PlayerPtr& secondPlayer() const { return secondPlayer_; }
  const PlayerPtr& playerFor(const UiCallPtr& call) const;
  bool setupRunning() const { return running_; }
  // Replaced to collapse the bubbles and reset the action buttons.
  int bubblesKey() const { return bubblesKey_; }
  int buttonsKey() const { return buttonsKey_; }

  // The information bar opens expanded for a ringing main call without an
  // initialised stream.
  bool infoBarStartsExpanded() const;
  // The slot shows the stream (else the avatar).
  bool showsStream(const UiCallPtr& call) const;
  std::string title(const UiCallPtr& call) const;

  // didChangeDependencies: the calls again (subscriptions stay).
  void updateCalls();
  // The collapse callback of the information bar and the bubbles.
  void deflateBubbles();
  // Listener of newMainCall.
  void callsChanged();

  // The stream URI of a call, none when it has no usable one.
  std::optional<std::string> feedUriFor(const UiCallPtr& call);
  // For the view after the first frame: closes the main page's drawer.
  std::function<void()> closeDrawer;

  explicit CallScreenModel(ViewContext& context, PlayerFactory factory);  // use create()

 private:
  void start();
  void redraw();
  void subscribe(UiCallPtr mainCall, UiCallPtr secondCall);
  void unsubscribe();
  void scheduleVideoSetup();
  bool setupVideoControllers();
  rt::Task<void> startFeeds(std::vector<ControllerPair> pairs);
  void disposeVideoController(PlayerPtr player);

  ViewContext& context_;
  PlayerFactory factory_;
  UiCallPtr main_;
  UiCallPtr second_;
  std::vector<std::weak_ptr<pj::UiCall>> subscribed_;
  PlayerPtr mainPlayer_;
  PlayerPtr secondPlayer_;
  rt::Timer setupTimer_;
  bool running_ = false;
  bool disposed_ = false;
  int bubblesKey_ = 0;
  int buttonsKey_ = 0;
  std::optional<rt::Task<void>> setup_;
};

}  // namespace call_screens
