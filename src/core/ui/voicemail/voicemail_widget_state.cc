/*
 * Holds the state behind the voicemail page: messages sorted into tabs by box, the own box's
 * on/off state, the playback, the deletion under way and the download animations. start()
 * registers with the managers; their events mostly end in rebuild(), which reads the lists again
 * before it notifies the views, and close() undoes the registrations. Coroutines copy alive_ and
 * test it after a wait before they touch members again. A playback runs through playMessage(),
 * which opens the player, and playback(), which waits for playbackEnded_: onPlayerChange()
 * completes it with true at the end of the message, stop() and close() with false. playGeneration_
 * tells a resumed coroutine whether its playback is still the current one.
 */
#include "ui/voicemail/voicemail_widget_state.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "contacts/contacts_manager.h"
#include "feature_handling/pbx_web_api.h"
#include "helper/json_helper.h"
#include "helper/time.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "runtime/worker.h"
#include "ui/elements/toast.h"

namespace voicemail {
namespace {

using feature_handling::DownloadState;
using feature_handling::VmbManager;
using feature_handling::VoicemailDownloadChange;
using feature_handling::VoicemailDownloadManager;

const logging::Logger kLog("VoicemailWidget");

std::int64_t sortKey(const Json& record) {
  auto it = record.find("DateTimeObj");
  // An unreadable date sorts as the oldest.
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : LLONG_MIN;
}

// None when the record has no id. Callers test the result before comparing it, since two empty
// optionals compare equal and a record without id would otherwise match an empty currentlyPlaying_
// or deletingId_.
std::optional<std::int64_t> idOf(const Json& record) {
  auto it = record.find("id");
  if (it == record.end()) return std::nullopt;
  return helper::jsonInteger<std::int64_t>(*it, true);
}

bool downloadable(const Json& record) {
  return !VoicemailWidgetViewState::textOf(record, "id").empty() &&
         !VoicemailWidgetViewState::textOf(record, "boxid").empty();
}

// The download manager's key for a message; its events carry the same key, and downloadAnimations_
// is indexed by it.
std::string keyOf(const Json& record) { return VoicemailDownloadManager::msgIdentifier(record); }

}  // namespace

// --- DownloadAnimation ---

double DownloadAnimation::value() const {
  // set() leaves a zero duration, so a fixed value is answered here, before the division below.
  if (duration_.count() <= 0) return to_;
  const auto elapsed = std::chrono::duration_cast<rt::Duration>(rt::now() - start_);
  if (elapsed >= duration_) return to_;
  if (elapsed.count() <= 0) return from_;
  // Linear between the two ends: from 0.2 to 1.0 over 500 ms, 250 ms after the start gives 0.2 +
  // 0.8 * 0.5 = 0.6.
  return from_ + (to_ - from_) * static_cast<double>(elapsed.count()) / static_cast<double>(duration_.count());
}

bool DownloadAnimation::animating() const { return done_.isActive(); }

void DownloadAnimation::animateTo(double target, rt::Duration duration, std::function<void()> onDone) {
  // Read before the other fields change, because value() computes from them; a new animation thus
  // continues from where the running one stands.
  from_ = value();
  to_ = target;
  start_ = rt::now();
  duration_ = duration;
  // The earlier animation's onDone must not run once its target has been replaced.
  done_.cancel();
  done_ = rt::startTimer(duration, [onDone] {
    if (onDone) onDone();
  });
}

// Freezes the animation at the value it has now; the pending onDone is dropped with the timer.
void DownloadAnimation::stop() { set(value()); }

void DownloadAnimation::set(double value) {
  done_.cancel();
  from_ = to_ = value;
  duration_ = rt::Duration(0);
}

// --- the page ---

std::string VoicemailWidgetViewState::textOf(const Json& record, const char* key) {
  return helper::jsonText(record, key);
}

// Changes both lists in place: each record gets its sort date and box name, and the lists are
// sorted before they are copied into the tabs. A message whose box id matches no box appears only
// in the tab of all messages, so with exactly one box it appears nowhere.
std::vector<VoicemailBox> VoicemailWidgetViewState::prepareBoxes(std::vector<Json>& fresh, std::vector<Json>& old,
                                                                  const std::vector<Json>& boxes) {
  // Each box's tabs found by its id once: a PBX chooses how many boxes and
  // messages there are, and boxes × messages held the main worker for
  // seconds. A box id named twice keeps the first box's name, and each of
  // its tabs gets the messages.
  std::unordered_map<std::string, std::vector<std::size_t>> tabsOfBox;
  std::unordered_map<std::string, std::string> nameOfBox;
  // The tab of all messages comes first unless there is exactly one box. Three boxes take tabs 1
  // to 3 behind it; a single box takes tab 0; with no boxes only the tab of all messages exists.
  const std::size_t firstBoxTab = boxes.size() != 1 ? 1 : 0;
  for (std::size_t i = 0; i < boxes.size(); i++) {
    const std::string id = textOf(boxes[i], "id");
    tabsOfBox[id].push_back(firstBoxTab + i);
    nameOfBox.emplace(id, textOf(boxes[i], "name"));
  }
  for (auto* list : {&fresh, &old}) {
    for (auto& record : *list) {
      // Storing by key in a JSON value such as a number or a string throws, so such a record
      // becomes an empty object first.
      if (!record.is_object()) record = Json::object();
      auto stamp = getDateTime(textOf(record, "msgdate"), textOf(record, "msgtime"));
      // Milliseconds since the epoch, or null for a date that could not be read, which sortKey()
      // puts first.
      record["DateTimeObj"] =
          stamp ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(stamp->time_since_epoch()).count())
                : Json(nullptr);
      auto named = nameOfBox.find(textOf(record, "boxid"));
      record["vmbBoxName"] = named == nameOfBox.end() ? std::string() : named->second;
    }
    // Oldest first; messages with the same date keep the order they came in. The box tabs are
    // filled from these lists and inherit the order.
    std::stable_sort(list->begin(), list->end(),
                     [](const Json& a, const Json& b) { return sortKey(a) < sortKey(b); });
  }
  std::vector<VoicemailBox> tabs;
  // Must follow the loop above, since the tab takes copies of the finished lists.
  if (boxes.size() != 1) tabs.push_back({kAll, kAll, fresh, old});
  for (const auto& box : boxes) {
    VoicemailBox tab;
    tab.callnumber = textOf(box, "callnumber");
    tab.name = textOf(box, "name");
    // A box without a name is shown by its number; the name stays empty only when both are
    // missing, a case titles() handles.
    if (tab.name.empty()) tab.name = tab.callnumber;
    tabs.push_back(std::move(tab));
  }
  for (const auto& record : fresh) {
    auto found = tabsOfBox.find(textOf(record, "boxid"));
    if (found == tabsOfBox.end()) continue;
    for (std::size_t tab : found->second) tabs[tab].newMessages.push_back(record);
  }
  for (const auto& record : old) {
    auto found = tabsOfBox.find(textOf(record, "boxid"));
    if (found == tabsOfBox.end()) continue;
    for (std::size_t tab : found->second) tabs[tab].oldMessages.push_back(record);
  }
  return tabs;
}

VoicemailWidgetViewState::VoicemailWidgetViewState(ViewContext& context, std::string preselectedCallNumber)
    : context_(context), preselected_(std::move(preselectedCallNumber)) {}

VoicemailWidgetViewState::~VoicemailWidgetViewState() { close(); }

// Registers the listeners, then fills the page. A second call does nothing, so no listener is
// added twice.
void VoicemailWidgetViewState::start() {
  if (started_) return;
  started_ = true;
  VmbManager::instance().registerFor(
      {this},
      [this](const std::vector<feature_handling::VmbEvent>& events) {
        if (events.empty()) return;
        // Kept to notice a change of the own box, for which the known on/off state no longer
        // holds.
        const auto before = personalBoxId_;
        readPersonalBox();
        // The own box known only now (the page opened before the boxes were
        // read), or another one: its state is asked again.
        if (personalBoxId_ != before) {
          personalBoxActive_.reset();
          if (personalBoxId_ && !personalBoxId_->empty()) {
            auto asking = askOwnBoxState();
            asking.ignoreError();
          }
        }
        if (!mounted()) {
          kLog.warning("_triggerRebuild not mounted");
          return;
        }
        const auto& last = events.back();
        // Only the last event of the batch decides whether the update error is shown.
        rebuild(last.change == feature_handling::VmbChange::list && feature_handling::hasError(last));
      },
      // A new box list comes as a change of the subscriptions: the tabs follow it.
      {static_cast<int>(feature_handling::VmbChange::list), static_cast<int>(feature_handling::VmbChange::subscriptions)});
  VoicemailDownloadManager::instance().registerCallback(
      {this}, [this](const std::vector<feature_handling::VoicemailDownloadEvent>& events) { onDownloadEvents(events); });
  if (auto* manager = contacts::ContactsManager::instance()) {
    manager->registerVoidFor({this}, [this] { notify({VoicemailChange::rebuild}); },
                             {static_cast<int>(contacts::ContactsEventType::contactsCacheUpChanged)});
  }
  // The tabs must exist before the preselected number is looked up, and the controller is made
  // last because it needs their count and the selected index.
  readPersonalBox();
  prepareTabs();
  // Tab 0 stays selected when no box has the preselected number; when several have it, the first
  // wins.
  selectedTab_ = 0;
  for (std::size_t i = 0; i < boxes_.size(); i++) {
    if (boxes_[i].callnumber == preselected_) {
      selectedTab_ = static_cast<int>(i);
      break;
    }
  }
  tabs_ = std::make_unique<elements::TabController>(static_cast<int>(boxes_.size()), selectedTab_);
  if (personalBoxId_ && !personalBoxId_->empty()) {
    auto asking = askOwnBoxState();
    asking.ignoreError();
  }
}

// Runs once, from the destructor at the latest. closed_ is set first so that dropPlayer() below no
// longer notifies the views.
void VoicemailWidgetViewState::close() {
  if (closed_) return;
  closed_ = true;
  // Ends the wait in playback() with false, so a message cut off by closing is not marked as read.
  if (playbackEnded_ && !playbackEnded_->isCompleted()) playbackEnded_->complete(false);
  dropPlayer();
  tabs_.reset();
  downloadAnimations_.clear();
  if (started_) {
    VmbManager::instance().deregister({this});
    VoicemailDownloadManager::instance().deregister({this});
    if (auto* manager = contacts::ContactsManager::instance()) manager->deregister({this});
  }
  *alive_ = false;
}

void VoicemailWidgetViewState::readPersonalBox() {
  personalBoxId_ = VmbManager::instance().personalBoxId();
}

// The caller must have checked that personalBoxId_ is set, as it is dereferenced at once. The id
// is copied so that the answer can be compared with the own box known after the wait. Without an
// answer the state stays as it was.
rt::Task<void> VoicemailWidgetViewState::askOwnBoxState() {
  auto alive = alive_;
  const std::string boxId = *personalBoxId_;
  auto asking = feature_handling::PbxWebApi::instance().getPersonalVoiceMailBoxState(boxId);
  std::optional<bool> active = co_await asking;
  // An answer about a box that is no longer the own one is left alone.
  if (!*alive || !context_.mounted() || !active || personalBoxId_ != boxId) co_return;
  personalBoxActive_ = active;
  notify({VoicemailChange::personalBox});
}

// Asks the PBX for the opposite state and changes personalBoxActive_ only once that has succeeded,
// so a refused switch keeps its old position. The dereferences rely on ownBoxSwitchShown() having
// said yes.
rt::Task<void> VoicemailWidgetViewState::toggleOwnBox() {
  auto alive = alive_;
  if (!ownBoxSwitchShown()) co_return;
  const bool wanted = !*personalBoxActive_;
  auto setting = VmbManager::instance().setVmbState(*personalBoxId_, wanted);
  const bool done = co_await setting;
  if (!*alive || !done) co_return;
  personalBoxActive_ = wanted;
  notify({VoicemailChange::personalBox});
}

// Builds the tabs anew from the manager's lists; a list not yet there counts as empty. The
// messages are taken as own vectors because prepareBoxes() writes into them.
void VoicemailWidgetViewState::prepareTabs() {
  auto& manager = VmbManager::instance();
  std::vector<Json> fresh = manager.newMessages().value_or(std::vector<Json>{});
  std::vector<Json> old = manager.oldMessages().value_or(std::vector<Json>{});
  const std::vector<Json> boxes = manager.vmbList().value_or(std::vector<Json>{});
  // Read before boxes_ is replaced, as the old index means nothing in a list of another length.
  const std::string selectedNumber =
      selectedTab_ >= 0 && selectedTab_ < static_cast<int>(boxes_.size()) ? boxes_[selectedTab_].callnumber : "";
  boxes_ = prepareBoxes(fresh, old, boxes);
  // With an unchanged count the controller and the selected index stay. During start() there is no
  // controller yet, so this is skipped.
  if (tabs_ && tabs_->length() != static_cast<int>(boxes_.size())) {
    // The boxes changed in number while shown: new tabs, the same box kept
    // when it is still there.
    selectedTab_ = 0;
    for (std::size_t i = 0; i < boxes_.size(); i++) {
      if (boxes_[i].callnumber == selectedNumber) {
        selectedTab_ = static_cast<int>(i);
        break;
      }
    }
    tabs_ = std::make_unique<elements::TabController>(static_cast<int>(boxes_.size()), selectedTab_);
  }
}

// An index out of range selects the first tab. A controller already at the index is not animated
// again.
void VoicemailWidgetViewState::selectTab(int index) {
  if (index < 0 || index >= static_cast<int>(boxes_.size())) index = 0;
  selectedTab_ = index;
  if (tabs_ && tabs_->index() != index) tabs_->animateTo(index);
  rebuild();
}

std::vector<std::string> VoicemailWidgetViewState::titles() const {
  std::vector<std::string> titles;
  const S& s = context_.texts();
  for (const auto& box : boxes_) {
    // A single box with neither name nor number also gets the general title, since its tab would
    // otherwise have no label.
    const bool all = box.name == kAll || (box.name.empty() && boxes_.size() == 1);
    titles.push_back(all ? s.allVoicemailsTitle() : box.name);
  }
  return titles;
}

// Prepares the tabs before notifying, so that views read the new lists. Each call overwrites
// showUpdateError_: a later rebuild without error withdraws one not yet taken.
void VoicemailWidgetViewState::rebuild(bool updateError) {
  if (closed_) return;
  prepareTabs();
  showUpdateError_ = updateError;
  notify({VoicemailChange::rebuild});
}

// Shows the error once: the flag is cleared when the toast is made. While the view is not mounted
// the flag is kept for a later call.
bool VoicemailWidgetViewState::takeUpdateError() {
  if (!showUpdateError_ || !mounted()) return false;
  showUpdateError_ = false;
  elements::makeToast(&context_, context_.texts().voicemailUpdateError());
  return true;
}

// Playing is tested before deleting, so a message that is both offers stop. A record without id
// can be neither and offers remove.
VoicemailWidgetViewState::FirstAction VoicemailWidgetViewState::firstAction(const Json* record) const {
  if (!record) return FirstAction::none;
  const auto id = idOf(*record);
  if (id && id == currentlyPlaying_) return FirstAction::stop;
  if (id && id == deletingId_) return FirstAction::removing;
  return FirstAction::remove;
}

VoicemailWidgetViewState::SecondAction VoicemailWidgetViewState::secondAction(const Json& record) const {
  switch (VoicemailDownloadManager::instance().getState(keyOf(record))) {
    case DownloadState::prepared:
    case DownloadState::started:
      return SecondAction::downloading;
    case DownloadState::successful:
      // Pause needs this very message to be current and its player to be running. A paused message
      // offers play again, which playMessage() turns into a resume.
      return idOf(record) == currentlyPlaying_ && currentlyPlaying_ && player_ && player_->isPlaying()
                 ? SecondAction::pause
                 : SecondAction::play;
    // Any other state, a failed download among them, offers the download again.
    default:
      return SecondAction::download;
  }
}

const DownloadAnimation* VoicemailWidgetViewState::animation(const std::string& key) const {
  auto it = downloadAnimations_.find(key);
  return it == downloadAnimations_.end() ? nullptr : it->second.get();
}

// Creates the animation on first use, unlike animation(), which answers null. It lives on the
// heap, so the reference holds while other keys are added.
DownloadAnimation& VoicemailWidgetViewState::animationOf(const std::string& key) {
  auto& slot = downloadAnimations_[key];
  if (!slot) slot = std::make_unique<DownloadAnimation>();
  return *slot;
}

void VoicemailWidgetViewState::download(const Json& record) {
  // Without its box and id the PBX cannot name the message.
  if (!downloadable(record)) return;
  auto downloading = VoicemailDownloadManager::instance().download(textOf(record, "boxid"), textOf(record, "id"));
  downloading.ignoreError();
}

rt::Task<void> VoicemailWidgetViewState::play(Json record) {
  const auto id = idOf(record);
  // Another message's playback is stopped first, or playMessage() would refuse to start. The same
  // message is left alone so that it can resume.
  if (currentlyPlaying_ && id != currentlyPlaying_) stop();
  auto playing = playMessage(std::move(record));
  co_await playing;
}

// Resumes the current message or starts a new one, which must already be downloaded. The early
// exits clear currentlyPlaying_ and notify again, because the views have by then been told that
// the message plays.
rt::Task<void> VoicemailWidgetViewState::playMessage(Json record) {
  auto alive = alive_;
  const auto id = idOf(record);
  if (player_ && id && id == currentlyPlaying_) {
    // Paused: the playback that started it still waits for its end.
    try {
      auto resuming = player_->play();
      co_await resuming;
      kLog.fine("started playing");
    } catch (const std::exception& e) {
      kLog.fine(std::string("player play current failed ") + e.what());
    }
    co_return;
  }
  if (currentlyPlaying_) {
    kLog.fine("Playing failed: _currentlyPlaying != null");
    co_return;
  }
  if (!mounted()) {
    kLog.fine("Playing failed: mounted == false");
    co_return;
  }
  // Every start and every stop() raises the number. If this start gets 5 and stop() makes it 6
  // during a wait, the comparison with 5 fails afterwards and the coroutine leaves the player and
  // currentlyPlaying_ alone.
  const std::uint64_t generation = ++playGeneration_;
  // A fresh completion for each playback, made before the player so that its first events and
  // stop() find one to complete.
  playbackEnded_.emplace();
  currentlyPlaying_ = id;
  notify({VoicemailChange::rebuild});
  std::string file;
  try {
    const std::string key = keyOf(record);
    auto& downloads = VoicemailDownloadManager::instance();
    if (downloads.getState(key) != DownloadState::successful) {
      kLog.warning("needs download");
      currentlyPlaying_.reset();
      notify({VoicemailChange::rebuild});
      co_return;
    }
    auto found = downloads.getFile(key);
    if (!found) {
      kLog.warning("file not found");
      currentlyPlaying_.reset();
      notify({VoicemailChange::rebuild});
      co_return;
    }
    file = *found;
  } catch (const std::exception& e) {
    kLog.severe(std::string("An error occurred in preparing: ") + e.what());
    currentlyPlaying_.reset();
    notify({VoicemailChange::rebuild});
    co_return;
  }
  try {
    player_ = media::MediaPlayer::create(file);
    player_->registerVoid({this}, [this] { onPlayerChange(); });
    // The first event that reports playing then counts as a change and makes onPlayerChange()
    // rebuild.
    lastPlaying_ = false;
    auto initialising = player_->initialize();
    co_await initialising;
    // A stop during the opening has already dropped the player, so nothing is left to clean up
    // here.
    if (!*alive || generation != playGeneration_) co_return;
    kLog.fine("player opened");
    auto playing = playback(record, generation);
    co_await playing;
  } catch (const std::exception& e) {
    kLog.fine(std::string("player init failed ") + e.what());
    if (*alive && generation == playGeneration_) dropPlayer();
  }
  // A stop and a newer playback may have come meanwhile: that one is left alone.
  if (*alive && context_.mounted() && !closed_ && generation == playGeneration_) {
    currentlyPlaying_.reset();
    notify({VoicemailChange::rebuild});
  }
}

// Starts the opened player and waits until the message ends or is stopped. It works on its own
// copy of the record, which stays valid when the lists are rebuilt meanwhile.
rt::Task<void> VoicemailWidgetViewState::playback(Json record, std::uint64_t generation) {
  auto alive = alive_;
  try {
    if (!player_ || !playbackEnded_) co_return;
    // Taken before the first wait: a newer playback replaces playbackEnded_, and this one must go
    // on waiting for its own end.
    auto ended = playbackEnded_->task();
    auto starting = player_->play();
    co_await starting;
    kLog.fine("started playing");
    const bool result = co_await ended;
    if (!*alive) co_return;
    kLog.fine(std::string("stopped playing, ") + (result ? "true" : "false"));
    if (generation == playGeneration_) dropPlayer();
    // Only a message heard to its end is marked as read; the lists are then fetched again so that
    // it can move to the old ones. No member is used from here on, as the page may close during
    // the wait.
    if (result) {
      auto marking =
          feature_handling::PbxWebApi::instance().markMessageAsRead(textOf(record, "boxid"), textOf(record, "id"));
      co_await marking;
      auto updating = VmbManager::instance().updateVoicemailLists();
      updating.ignoreError();
    }
  } catch (const std::exception& e) {
    kLog.fine(std::string("player play current failed ") + e.what());
    if (*alive && generation == playGeneration_) dropPlayer();
  }
}

// Releases the player and tells the views. It leaves currentlyPlaying_ to the caller, and does
// nothing when there is no player.
void VoicemailWidgetViewState::dropPlayer() {
  if (!player_) return;
  // Deregistered before disposing, so that events from the disposal do not come back into
  // onPlayerChange().
  player_->deregister({this});
  player_->dispose();
  // Released on a later turn: this may run inside the player's own event,
  // and the views, told below, let go of it before that turn.
  if (auto* worker = rt::Worker::current()) {
    worker->post([gone = std::shared_ptr<media::MediaPlayer>(std::move(player_))] {});
  }
  // Already empty when the worker took the player over; without a worker this releases it at once.
  player_.reset();
  lastPlaying_ = false;
  if (!closed_) notify({VoicemailChange::rebuild});
}

void VoicemailWidgetViewState::onPlayerChange() {
  if (!player_) return;
  const bool playing = player_->isPlaying();
  const bool completed = player_->state() == media::PlaybackState::completed;
  kLog.fine(std::string("playing: ") + (playing ? "true" : "false") + ", completed: " + (completed ? "true" : "false"));
  // The player may report its completed state more than once, but the completion takes a single
  // result.
  if (completed && playbackEnded_ && !playbackEnded_->isCompleted()) playbackEnded_->complete(true);
  // Rebuilds only when playing starts or stops, as other player events change nothing in the tabs.
  if (playing != lastPlaying_) {
    lastPlaying_ = playing;
    rebuild();
  }
}

// currentlyPlaying_ and the wait in playback() are kept, which is what lets playMessage() resume.
void VoicemailWidgetViewState::pause() {
  if (player_) player_->pause();
}

void VoicemailWidgetViewState::stop() {
  // Raised before the completion below, so that the playback it wakes finds itself outdated and
  // does not drop a newer player.
  ++playGeneration_;
  if (playbackEnded_ && !playbackEnded_->isCompleted()) playbackEnded_->complete(false);
  currentlyPlaying_.reset();
  dropPlayer();
  // Needed even after dropPlayer(), which returns without notifying when no player was open.
  notify({VoicemailChange::rebuild});
}

// Deletes a message after asking where needed. A second request for the message being deleted is
// ignored, and its playback is stopped even if the question is then answered with no.
rt::Task<void> VoicemailWidgetViewState::deleteMessage(Json record) {
  auto alive = alive_;
  const auto id = idOf(record);
  if (id && id == deletingId_) co_return;
  if (id && id == currentlyPlaying_) stop();
  const std::string key = keyOf(record);
  const auto state = VoicemailDownloadManager::instance().getState(key);
  const std::string length = textOf(record, "msglength");
  // A message of "00:00:12" is asked about; one of "00:00:00" goes without a question unless its
  // download is under way. A length that is present but empty also leads to the question.
  const bool hasLength = record.contains("msglength") && length != "00:00:00";
  if (hasLength || state == DownloadState::prepared || state == DownloadState::started) {
    const S& s = context_.texts();
    const std::string title = s.deleteLabel();
    const std::string body = s.deleteSingleVoicemail();
    auto asking = elements::showConfirmationDialog(context_, title, body);
    const bool confirmed = co_await asking;
    if (!confirmed || !*alive) co_return;
  }
  deletingId_ = id;
  notify({VoicemailChange::rebuild});
  // The local download is dropped without waiting, whatever the PBX answers about the message
  // itself.
  auto dropping = VoicemailDownloadManager::instance().deleteDownload(key);
  dropping.ignoreError();
  const std::string boxId = textOf(record, "boxid");
  const std::string msgId = textOf(record, "id");
  auto deleting = VmbManager::instance().deleteMessage(boxId, msgId);
  const bool result = co_await deleting;
  if (!*alive) co_return;
  kLog.finer("delete of " + boxId + " " + msgId + " " + (result ? "true" : "false"));
  // Cleared on success and failure alike, and before the mounted check, so that the message does
  // not stay marked as being removed.
  deletingId_.reset();
  if (!context_.mounted()) {
    kLog.finest("not mounted after delete");
    co_return;
  }
  // Only a redraw: the record leaves the tabs when a later rebuild reads the changed lists.
  notify({VoicemailChange::rebuild});
}

void VoicemailWidgetViewState::onDownloadEvents(const std::vector<feature_handling::VoicemailDownloadEvent>& events) {
  auto& downloads = VoicemailDownloadManager::instance();
  for (const auto& event : events) {
    const std::string& key = event.value;
    kLog.fine(key + ": " + std::to_string(static_cast<int>(event.change)));
    switch (event.change) {
      case VoicemailDownloadChange::added:
        // Moves the indicator during the first second, before any progress is known.
        animationOf(key).animateTo(kStartEnd, std::chrono::seconds(1));
        rebuild();
        break;
      case VoicemailDownloadChange::downloadProgress: {
        // Progress reported late must not pull back the finishing animation.
        if (downloads.getState(key) == DownloadState::successful) break;
        const DownloadAnimation* existing = animation(key);
        // The opening animation runs to its end first, since set() would cut it off. Progress
        // reported until then is skipped.
        if (existing && existing->value() < kStartEnd) break;
        DownloadAnimation& controller = animationOf(key);
        if (!mounted()) break;
        const auto state = downloads.fileState(key);
        const double progress = state && state->progress ? *state->progress : 0.0;
        // Maps progress onto the middle part of the indicator: 0 gives kProgressBase, 1 gives
        // kProgressBase + kProgressSpan. Unknown progress counts as 0.
        controller.set(progress * kProgressSpan + kProgressBase);
        notify({VoicemailChange::rebuild});
        break;
      }
      default: {
        if (!mounted()) break;
        const auto state = downloads.getState(key);
        if (state == DownloadState::successful) {
          // Must be asked before animationOf(), which creates the missing entry. A download that
          // had no animation finishes from kFinishFrom, the others from their present value.
          const bool had = animation(key) != nullptr;
          DownloadAnimation& controller = animationOf(key);
          if (!had) controller.set(kFinishFrom);
          kLog.finer("animating to the end");
          // The timer may fire after the page has gone; the weak pointer lets the callback find
          // that out without touching the page.
          std::weak_ptr<bool> alive = alive_;
          controller.animateTo(kFinishTo, std::chrono::milliseconds(500), [this, alive] {
            auto living = alive.lock();
            if (living && *living) rebuild();
          });
        } else if (state == DownloadState::failed) {
          elements::makeToast(&context_, context_.texts().downloadVmbMsgFailed());
        } else {
          rebuild();
        }
        break;
      }
    }
  }
}

}  // namespace voicemail
