#pragma once
// The voicemail page's model: the PBX's messages in tabs (all boxes, then
// one per box), their download, playback on the page's media player, the
// own box's switch and deletion. Reads VmbManager's lists, downloads through
// VoicemailDownloadManager and marks a message heard through the PBX web
// API once it was played to its end.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feature_handling/vmb_manager.h"
#include "feature_handling/voicemail_download.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "media/media_player.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/elements/helper.h"
#include "ui/view_context.h"

namespace voicemail {

struct VoicemailBox {
  std::string callnumber;
  std::string name;
  std::vector<Json> newMessages;
  std::vector<Json> oldMessages;
};

// The value of a download icon's animation, moved linearly on the clock.
class DownloadAnimation {
 public:
  double value() const;
  bool animating() const;
  // Moves from the current value to `target` in `duration`; `onDone` runs
  // when it gets there (not when stopped or moved again first).
  void animateTo(double target, rt::Duration duration, std::function<void()> onDone = nullptr);
  void stop();
  void set(double value);

 private:
  double from_ = 0;
  double to_ = 0;
  rt::TimePoint start_{};
  rt::Duration duration_{0};
  rt::Timer done_;
};

enum class VoicemailChange { rebuild, personalBox };

class VoicemailWidgetViewState : public Notifier<ChangeEvent<VoicemailChange>> {
 public:
  static constexpr const char* kAll = "all";
  static constexpr double kStartEnd = 0.45;
  static constexpr double kProgressBase = 0.46;
  static constexpr double kProgressSpan = 0.12;
  static constexpr double kFinishFrom = 0.58;
  static constexpr double kFinishTo = 0.7;

  // The records' date, box name and order, and the tabs they fall in.
  static std::vector<VoicemailBox> prepareBoxes(std::vector<Json>& fresh, std::vector<Json>& old,
                                                const std::vector<Json>& boxes);
  static std::string textOf(const Json& record, const char* key);

  VoicemailWidgetViewState(ViewContext& context, std::string preselectedCallNumber);
  ~VoicemailWidgetViewState() override;

  // Registers the listeners, prepares the tabs, asks for the own box.
  void start();
  // The page is going: stops playback and releases everything.
  void close();

  const std::vector<VoicemailBox>& boxes() const { return boxes_; }
  elements::TabController* tabController() { return tabs_.get(); }
  int selectedTab() const { return selectedTab_; }
  void selectTab(int index);
  // The title of each tab.
  std::vector<std::string> titles() const;

  const std::optional<std::string>& personalBoxId() const { return personalBoxId_; }
  const std::optional<bool>& personalBoxActive() const { return personalBoxActive_; }
  bool ownBoxSwitchShown() const { return personalBoxId_ && !personalBoxId_->empty() && personalBoxActive_; }
  rt::Task<void> toggleOwnBox();

  // Takes the toast due after a frame (a list that was not read).
  bool takeUpdateError();

  // What a card's buttons are.
  enum class FirstAction { none, stop, remove, removing };
  enum class SecondAction { download, downloading, play, pause };
  FirstAction firstAction(const Json* record) const;
  SecondAction secondAction(const Json& record) const;

  std::optional<std::int64_t> currentlyPlaying() const { return currentlyPlaying_; }
  media::MediaPlayer* player() const { return player_.get(); }
  const DownloadAnimation* animation(const std::string& key) const;

  void download(const Json& record);
  // Plays (or continues) the message; stops another one first.
  rt::Task<void> play(Json record);
  void pause();
  void stop();
  rt::Task<void> deleteMessage(Json record);

 private:
  void rebuild(bool updateError = false);
  void prepareTabs();
  void readPersonalBox();
  rt::Task<void> askOwnBoxState();
  rt::Task<void> playMessage(Json record);
  rt::Task<void> playback(Json record, std::uint64_t generation);
  void dropPlayer();
  void onPlayerChange();
  void onDownloadEvents(const std::vector<feature_handling::VoicemailDownloadEvent>& events);
  DownloadAnimation& animationOf(const std::string& key);
  bool mounted() const { return *alive_ && context_.mounted(); }

  ViewContext& context_;
  std::string preselected_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<VoicemailBox> boxes_;
  int selectedTab_ = 0;
  std::unique_ptr<elements::TabController> tabs_;
  std::optional<std::string> personalBoxId_;
  std::optional<bool> personalBoxActive_;
  std::optional<std::int64_t> currentlyPlaying_;
  std::unique_ptr<media::MediaPlayer> player_;
  bool lastPlaying_ = false;
  // Counts playbacks and stops, so a finished one leaves a newer one alone.
  std::uint64_t playGeneration_ = 0;
  std::optional<rt::Completer<bool>> playbackEnded_;
  std::optional<std::int64_t> deletingId_;
  bool showUpdateError_ = false;
  std::map<std::string, std::unique_ptr<DownloadAnimation>> downloadAnimations_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace voicemail
