/*
 * Follows the user's voicemail boxes: it reads the box list from the web API, subscribes to
 * message summaries and dialogs for the numbers found, and keeps message counts, message lists and
 * the current dialog up to date. Each notification ends in setNewState, which stores the counts,
 * announces them and re-reads the messages; checkNewList then decides whether the answer replaces
 * the stored lists. The methods are coroutines sharing the manager's members, so those that go on
 * using them after a wait often check first that the manager still exists. The stored dialog also
 * supplies the target and the header for picking up a call.
 */
#include "feature_handling/vmb_manager.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "call/call_control_services.h"
#include "feature_handling/pbx_web_api.h"
#include "helper/app_state.h"
#include "helper/header_numbers.h"
#include "helper/json_helper.h"
#include "logging/logger.h"
#include "pj/call_services.h"

namespace feature_handling {
namespace {

const logging::Logger kLog("VmbManager");
const logging::Logger kBlfLog("blf_subscription");

constexpr int kPriority = 3;

// A box's "callnumber" as text; none when it has none.
std::optional<std::string> callNumberOf(const Json& box) {
  if (!box.is_object()) return std::nullopt;
  auto it = box.find("callnumber");
  if (it == box.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();  // as written, also beyond 64-bit signed
  return std::nullopt;
}

// An empty string stands for "no own number", both when there is no personal box and when its
// number is missing or was cleared; callers test for empty.
std::string ownNumber(const std::optional<Json>& personalBox) {
  if (!personalBox) return "";
  return callNumberOf(*personalBox).value_or("");
}

// An absent list has no length and equals only an absent count.
bool countMatches(const Count& count, const std::optional<std::vector<Json>>& list) {
  if (!list || !count) return !list && !count;
  return *count == static_cast<std::int64_t>(list->size());
}

// A number of a record as the PBX writes it: 1, 1.0, "1" or true alike
// (its answers carry numbers as text or with a fraction at times).
std::optional<std::int64_t> pbxNumber(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    constexpr double kExact = 9007199254740992.0;  // 2^53: every whole number below is exact
    // The range is checked before the cast because converting a double that does not fit the
    // integer type is undefined. 3.0 gives 3, while 1.5, infinity and 2^53 itself give no number.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) >= kExact) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return helper::jsonInteger<std::int64_t>(value, true);
}

// A value that is no number yields an empty optional, which equals no integer, so such a field
// simply does not match.
bool isInt(const Json& record, const char* key, std::int64_t value) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && pbxNumber(*it) == value;
}

// A message's key among the ids: its "id" as text (7, "7" and 7.0 alike),
// whatever its size or form, so every message is told apart and stays
// noticed; empty without an id.
std::string messageKey(const Json& message) {
  auto it = message.is_object() ? message.find("id") : message.end();
  if (it == message.end() || it->is_null()) return "";
  // Whole floats go through pbxNumber so that 7.0 gets the key "7"; a float it refuses, such as
  // 7.5, falls through to the plain text form.
  if (it->is_number_float()) {
    if (auto whole = pbxNumber(*it)) return std::to_string(*whole);
  }
  return helper::jsonText(message, "id");
}

}  // namespace

// Has three outcomes: both counts, a pair of absent counts when no usable line is found, or no
// pair at all when a count is too large. "Voice-Message: 2/5 (0/0)" gives 2 new and 5 old; what
// follows the second number is ignored.
std::optional<std::pair<Count, Count>> parseMessageSummary(std::string_view body) {
  // The first "Voice-Message: " followed by digits, "/" and digits.
  static constexpr std::string_view kKey = "Voice-Message: ";
  for (auto at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + kKey.size())) {
    std::string_view rest = body.substr(at + kKey.size());
    std::string_view newDigits = helper::leadingDigits(rest);
    // The slash must be confirmed first: it guarantees that skipping one more character below
    // stays within the text, since substr throws when it starts past the end.
    if (newDigits.empty() || !rest.substr(newDigits.size()).starts_with('/')) continue;
    std::string_view oldDigits = helper::leadingDigits(rest.substr(newDigits.size() + 1));
    if (oldDigits.empty()) continue;
    Count newCount = helper::digitsValue(newDigits);
    Count oldCount = helper::digitsValue(oldDigits);
    // Counts beyond 64 bits are no counts: the notification is refused.
    if (!newCount || !oldCount) return std::nullopt;
    return std::pair{newCount, oldCount};
  }
  return std::pair<Count, Count>{};
}

// ---- subscriptions ----

template <typename... Args>
BoxSubscription<Args...>::BoxSubscription(const std::string& number, std::string name, std::string eventType)
    : LoggingSubscription(kLog.name(), number, std::move(name), kPriority, std::move(eventType)) {}

// The constructor template is defined in this source file, so the two variants in use are
// instantiated here for code that sees just the declaration.
template class BoxSubscription<Count, Count>;
template class BoxSubscription<const Json&>;

VmbSubscription::VmbSubscription(const std::string& number)
    : BoxSubscription(number, "vmb " + number, "message-summary") {}

// A summary whose counts are too large is dropped and the old state stays, but one without a
// voice-message line is delivered with absent counts and so clears the known ones.
void VmbSubscription::receivedNotify(const pj::HeaderMap&, const pj::SubscriptionBody& body) {
  auto counts = parseMessageSummary(body.content);
  if (!counts) {
    kLog.warning("message-summary of box " + number() + " with unreadable counts ignored");
    return;
  }
  deliver(counts->first, counts->second);
}

BlfSubscription::BlfSubscription(const std::string& number)
    : BoxSubscription(number, "vmb/dialog " + number, "dialog") {}

void BlfSubscription::receivedNotify(const pj::HeaderMap&, const pj::SubscriptionBody& body) {
  // A body without XML is passed over silently; one without a "dialog-info" map becomes a null
  // value and is logged, not delivered.
  if (!body.xml) return;
  auto it = body.xml->find("dialog-info");
  Json entry = it == body.xml->end() ? Json() : *it;
  if (!entry.is_object()) {
    kBlfLog.fine("expected map got " + entry.dump());
    return;
  }
  deliver(entry);
}

// ---- the manager ----

VmbManager& VmbManager::instance() {
  // As with the other managers, each thread that calls this gets its own instance.
  thread_local VmbManager manager;
  return manager;
}

VmbManager::VmbManager() : Notifier(Notifier::oneCbPerEvtType(3)) {
  started_ = start();
  started_.ignoreError();
}

// The subscriptions go with the manager; their callbacks then reach nobody.
VmbManager::~VmbManager() { *alive_ = false; }

rt::Task<void> VmbManager::start() {
  std::weak_ptr<bool> alive = alive_;
  auto listening = startCfgListening({CfgCat::identity});
  co_await listening;
  // The wait may outlast the manager, so nothing of `this` may be used before this check.
  if (alive.expired()) co_return;
  // The present identity is taken over by hand, before registration is listened to, so that the
  // own number is known when monitoring first starts.
  onNewConfig(CfgCat::identity, ConfigValue(getIdentity()));
  listenForRegState([this] { startMonitoring().ignoreError(); }, [this] { stopMonitoring().ignoreError(); },
                    [this] { return !isMonitoring(); });
}

void VmbManager::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::identity) return;
  const auto* identity = std::any_cast<Identity>(&section);
  if (!identity) return;
  const std::optional<std::string>& vmb = identity->vmb;
  std::optional<std::string> current = personalBox_ ? callNumberOf(*personalBox_) : std::nullopt;
  // An unchanged number returns early and so keeps what the box list added to the personal box,
  // such as its "id" and "active". A changed one starts again with the number alone, until the
  // next box list fills in the rest.
  if (vmb == current) return;
  personalBox_ = Json{{"callnumber", vmb.value_or("")}};
  if (monitoring_) updateVmbList().ignoreError();
}

rt::Task<void> VmbManager::startMonitoring() {
  kLog.finer("start monitoring");
  // Must be set before updateVmbList is called, which does nothing while monitoring is off.
  monitoring_ = true;
  auto& cc = callControl();
  // An unknown version counts as 0.0.0 and so as too old; deleteMessage then re-reads the lists
  // itself instead of relying on a summary.
  pbxNotifiesDeletion_ = cc.isAtBastrion() && cc.pbxVersion().value_or(Version{0, 0, 0, {}, {}}) >= std::string("2.6");
  auto resetting = setNewState(std::nullopt, std::nullopt);
  co_await resetting;
  auto updating = updateVmbList();
  co_await updating;
}

rt::Task<void> VmbManager::stopMonitoring() {
  if (!monitoring_) co_return;
  monitoring_ = false;
  kLog.finer("stop monitoring");
  // vmbSubscriptions() returns a copy of the numbers, so stopSubscription can erase from the map
  // while this loop runs.
  for (const std::string& number : vmbSubscriptions()) stopSubscription(number);
  newMessages_.reset();
  oldMessages_.reset();
  vmbList_.reset();
  currentDialog_.reset();
  auto resetting = setNewState(std::nullopt, std::nullopt);
  co_await resetting;
}

// Brings the subscriptions in line with the PBX's box list. When the list carries numbers, all of
// them are wanted; when it carries none, the identity's own number is the fallback. Numbers no
// longer wanted are stopped first, then missing ones are started.
rt::Task<void> VmbManager::updateVmbList() {
  if (!monitoring_) co_return;
  kLog.fine("update vmbList");
  std::weak_ptr<bool> alive = alive_;
  auto reading = PbxWebApi::instance().getVoicemailBoxList();
  std::vector<Json> boxes = co_await reading;
  // Stopped meanwhile: nothing is subscribed again.
  if (alive.expired() || !monitoring_) co_return;
  // Every number can cost two subscriptions, so the list is cut before any number is taken from
  // it.
  if (boxes.size() > kMaxBoxes) {
    kLog.warning("the box list has more than " + std::to_string(kMaxBoxes) + " boxes, " +
                 std::to_string(boxes.size() - kMaxBoxes) + " left out");
    boxes.resize(kMaxBoxes);
  }
  vmbList_ = boxes;
  const std::string own = ownNumber(personalBox_);

  std::vector<std::string> wanted;
  const bool anyNumber = std::any_of(boxes.begin(), boxes.end(), [](const Json& box) {
    auto number = callNumberOf(box);
    return number && !number->empty();
  });
  if (anyNumber) {
    for (const Json& box : boxes) {
      if (auto number = callNumberOf(box)) wanted.push_back(*number);
    }
    if (!own.empty()) {
      // The full record replaces the bare number taken from the identity, which is how the
      // personal box gets its "id" and "active".
      auto match = std::find_if(boxes.begin(), boxes.end(), [&](const Json& box) { return callNumberOf(box) == own; });
      if (match != boxes.end()) personalBox_ = *match;
    }
  } else if (!own.empty()) {
    wanted.push_back(own);
    // With no numbers to compare, a single box is taken to be the own one and its fields are
    // merged in. The number is written back afterwards because the merge may have overwritten it:
    // own number "50" and a box {"id":3,"callnumber":""} give id 3 and number "50".
    if (boxes.size() == 1 && personalBox_ && boxes.front().is_object()) {
      for (auto& [key, value] : boxes.front().items()) (*personalBox_)[key] = value;
      (*personalBox_)["callnumber"] = own;
    }
  }

  // Looked up, not searched: the lists are as long as the PBX makes them.
  const std::unordered_set<std::string> wantedNumbers(wanted.begin(), wanted.end());
  const std::unordered_set<std::string> subscribed(subscribedNumbers_.begin(), subscribedNumbers_.end());
  for (const std::string& number : subscribedNumbers_) {
    if (!wantedNumbers.contains(number)) stopSubscription(number);
  }
  for (const std::string& number : wanted) {
    // The map is checked as well because subscribedNumbers_ can name subscriptions that no longer
    // run: stopMonitoring leaves it as it is, and a failed start is recorded there too. Such
    // numbers are tried again here.
    if (!subscribed.contains(number) || !vmbSubscriptions_.count(number)) startSubscription(number);
  }
  subscribedNumbers_ = std::move(wanted);
}

void VmbManager::startSubscription(const std::string& number) {
  if (number.empty()) return;
  kLog.finer("start subscription");
  // One of the two kinds; true when it was started now.
  auto startOne = [&](auto& subscriptions, auto onNotify, const std::string& kind, const std::string& existsKind) {
    using Sub = typename std::decay_t<decltype(subscriptions)>::mapped_type::element_type;
    // Also catches a number that occurs twice in the box list: the second call finds the entry
    // made by the first and leaves it alone.
    if (subscriptions.count(number)) {
      kLog.info(existsKind + number + " already exists");
      return false;
    }
    auto sub = std::make_unique<Sub>(number);
    // Stored only once started; after a failed start the object is destroyed on return, and the
    // number stays absent from the map.
    if (!sub->start(std::move(onNotify), [this] { onTerminated().ignoreError(); })) return false;
    subscriptions[number] = std::move(sub);
    kLog.finest(kind + "subscription started: " + number);
    return true;
  };
  // Both results are computed before they are combined. Written as one `||` expression, a started
  // summary subscription would keep the dialog subscription from being tried.
  const bool summaries = startOne(
      vmbSubscriptions_, [this](Count n, Count o) { onMessageSummary(n, o).ignoreError(); }, "", "Subscription of ");
  const bool dialogs = startOne(
      blfSubscriptions_, [this](const Json& info) { onDialogNotify(info).ignoreError(); }, "dialog ",
      "dialog subscription of ");
  const bool startedAny = summaries || dialogs;
  if (startedAny) notify({VmbChange::subscriptions, false});
}

void VmbManager::stopSubscription(const std::string& number) {
  if (number.empty()) return;
  kLog.finer("stop subscription");
  if (auto it = vmbSubscriptions_.find(number); it != vmbSubscriptions_.end()) {
    it->second->stop();
    vmbSubscriptions_.erase(it);
  }
  if (auto it = blfSubscriptions_.find(number); it != blfSubscriptions_.end()) {
    it->second->stop();
    blfSubscriptions_.erase(it);
  }
  notify({VmbChange::subscriptions, false});
}

// The lists are re-read on every call, even when the counts are the same, and listeners hear of
// the new counts before the read begins.
rt::Task<void> VmbManager::setNewState(Count newCount, Count oldCount) {
  // Evaluated before the counts are overwritten, since it compares the new ones with the old. With
  // 2 and 5 stored and lists of those lengths, a repeated 2/5 leaves the lists current, while 3/5
  // marks them outdated until checkNewList accepts an answer.
  listsCurrent_ = newCount == newCount_ && oldCount == oldCount_ && countMatches(newCount, newMessages_) &&
                  countMatches(oldCount, oldMessages_);
  newCount_ = newCount;
  oldCount_ = oldCount;
  notify({VmbChange::status, false});
  auto reading = updateVoicemailLists();
  co_await reading;
}

rt::Task<void> VmbManager::updateVoicemailLists() {
  std::weak_ptr<bool> alive = alive_;
  PbxAnswer answer;
  // An answer that is no list is asked for once more. After a second failure the last answer goes
  // to checkNewList all the same, which reports the failure to the listeners.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto reading = PbxWebApi::instance().getNewVoicemailList();
    answer = co_await reading;
    const Json* json = answerJson(answer);
    if (json && json->is_array()) break;
  }
  if (alive.expired()) co_return;
  checkNewList(answerJson(answer));
}

// Holds from deleteMessage until a message summary has been worked through; checkNewList tolerates
// a short list during that time.
bool VmbManager::deletionPending() const { return pendingDeletion_ && !pendingDeletion_->isCompleted(); }

// Listeners get `true` when the answer was refused and the old lists stay, and `false` when new
// lists were stored. An accepted answer equal to the stored lists is not announced.
void VmbManager::checkNewList(const Json* answer) {
  if (!answer || !answer->is_array()) {
    kLog.finer("data is not an iterable");
    notify({VmbChange::list, true});
    return;
  }
  const auto length = static_cast<std::int64_t>(answer->size());
  if (newCount_ || oldCount_) {
    // The stored counts are the yardstick. With 2 new and 5 old, a list of 9 is accepted, but one
    // of 6 is refused unless a deletion is pending, as the list may then already lack the message
    // while the counts still include it.
    const std::int64_t total = newCount_.value_or(0) + oldCount_.value_or(0);
    if (total < length) {
      kLog.fine("list length greater than messages of own box - more than one box?");
    } else if (length < total) {
      kLog.fine("list length smaller than messages of own box - corrupted data?");
      if (!deletionPending()) {
        notify({VmbChange::list, true});
        return;
      }
    }
  } else {
    kLog.fine("list was null");
  }
  std::vector<Json> fresh, heard;
  // Messages taken per box, looked up: the list is as long as the PBX makes it.
  std::unordered_map<std::string, std::size_t> takenOfBox;
  std::size_t leftOut = 0;
  for (const Json& entry : *answer) {
    // Skipped before the limits are applied, so these entries use up no box's share and do not
    // count as left out.
    if (isInt(entry, "msgtype", 2)) continue;
    std::string boxId = helper::jsonText(entry, "boxid");
    auto box = takenOfBox.find(boxId);
    // A box seen for the first time gets an entry only while there is room. Past the limit the
    // iterator stays at the end, which the next condition tests before reading the box's count.
    if (box == takenOfBox.end() && takenOfBox.size() < kMaxBoxes) box = takenOfBox.emplace(std::move(boxId), 0).first;
    if (box == takenOfBox.end() || box->second >= kMaxMessagesPerBox) {
      leftOut++;
      continue;
    }
    box->second++;
    (isInt(entry, "isnewmsg", 1) ? fresh : heard).push_back(entry);
  }
  if (leftOut > 0) {
    kLog.warning("the message list has more than " + std::to_string(kMaxMessagesPerBox) + " messages of a box or " +
                 "more than " + std::to_string(kMaxBoxes) + " boxes, " + std::to_string(leftOut) + " left out");
  }
  // The order of the messages matters in this comparison, so a list that was merely reordered
  // counts as changed. A first list always does, since nothing is stored yet.
  const bool same = newMessages_ && oldMessages_ && *newMessages_ == fresh && *oldMessages_ == heard;
  listsCurrent_ = true;
  if (same) return;
  newMessages_ = std::move(fresh);
  oldMessages_ = std::move(heard);
  notify({VmbChange::list, false});
}

// The order of the steps matters: the box list comes first so that the subscriptions are up to
// date, then the counts and lists. Only after that is a pending deletion completed, so whoever
// waits for it finds the lists re-read. The notification comes last because it works on the new
// messages just stored.
rt::Task<void> VmbManager::onMessageSummary(Count newCount, Count oldCount) {
  kLog.finer("onMessageSummary");
  std::weak_ptr<bool> alive = alive_;
  auto updating = updateVmbList();
  co_await updating;
  if (alive.expired()) co_return;
  auto setting = setNewState(newCount, oldCount);
  co_await setting;
  if (alive.expired()) co_return;
  if (deletionPending()) pendingDeletion_->complete(true);
  showNotification();
}

rt::Task<void> VmbManager::onDialogNotify(Json dialogInfo) {
  kLog.finer("onDialogNotify");
  std::optional<helper::Dialog> dialog = helper::parseDialog(&dialogInfo);
  // A dialog without a state is dropped like a terminated one, so no call is offered for pickup on
  // its account.
  if (dialog && dialog->state && *dialog->state != "terminated") {
    currentDialog_ = std::move(dialog);
  } else {
    currentDialog_.reset();
  }
  // The counts stay as they are; the call serves to announce the status again now that the dialog
  // has changed, and it re-reads the lists too.
  auto setting = setNewState(newCount_, oldCount_);
  co_await setting;
}

// Runs when a subscription of either kind ends: without it the counts can no longer be relied on,
// so they become absent.
rt::Task<void> VmbManager::onTerminated() {
  currentDialog_.reset();
  auto setting = setNewState(std::nullopt, std::nullopt);
  co_await setting;
}

// No value means the lists are not known, an empty set that no new message has an id. Messages
// without an id are left out.
std::optional<MessageIds> VmbManager::newMsgIds() const {
  if (!newMessages_) return std::nullopt;
  MessageIds ids;
  for (const Json& message : *newMessages_) {
    std::string key = messageKey(message);
    if (!key.empty()) ids.insert(std::move(key));
  }
  return ids;
}

void VmbManager::showNotification() {
  MessageIds ids = newMsgIds().value_or(MessageIds{});
  // Must run before the set is replaced. With 7 already noticed and 7 and 8 new, 8 is unseen and
  // the notification counts both messages.
  bool unseen = std::any_of(ids.begin(), ids.end(), [this](const std::string& id) { return !notifiedMsgIds_.count(id); });
  // Replaced rather than added to, so ids of messages no longer new are forgotten. It also happens
  // when the application is in front, so messages that arrived then raise no notification later.
  notifiedMsgIds_ = std::move(ids);
  if (!unseen || AppState::instance().inFront()) return;
  const int count = newMessages_ ? static_cast<int>(newMessages_->size()) : 0;
  pj::CallServices::instance().notifications->createVoicemailBoxNotification(count, [] {});
}

std::optional<std::string> VmbManager::personalBoxId() const {
  const auto& box = personalBox_;
  if (!box || !box->is_object() || !box->contains("id") || (*box)["id"].is_null()) return std::nullopt;
  return helper::jsonText(*box, "id");
}

rt::Task<bool> VmbManager::setVmbState(std::string boxId, bool activate) {
  std::weak_ptr<bool> alive = alive_;
  auto switching = PbxWebApi::instance().setPersonalVoiceMailBoxState(boxId, activate);
  PbxAnswer answer = co_await switching;
  const bool success = answerSuccessful(answer);
  kLog.info(std::string("switch vmb state to ") + (activate ? "true" : "false") +
            " success: " + (success ? "true" : "false"));
  // The stored box is adjusted directly, so listeners see the new "active" without another read of
  // the box list. The result is returned even if the manager has gone meanwhile.
  if (success && !alive.expired()) {
    if (personalBox_) (*personalBox_)["active"] = activate ? 1 : 0;
    notify({VmbChange::status, false});
  }
  co_return success;
}

rt::Task<bool> VmbManager::deleteMessage(std::string boxId, std::string msgId) {
  std::weak_ptr<bool> alive = alive_;
  // Created before the request is sent, because the message summary may arrive ahead of the web
  // API's answer and must find a deletion to complete.
  pendingDeletion_.emplace();
  auto deleting = PbxWebApi::instance().deleteMessage(boxId, msgId);
  PbxAnswer answer = co_await deleting;
  const bool success = answerSuccessful(answer);
  // The PBX of 2.6 and later announces the deletion by a message summary,
  // which re-reads the lists.
  if (success && !alive.expired() && !pbxNotifiesDeletion_) updateVoicemailLists().ignoreError();
  co_return success;
}

VmbManager::Headers VmbManager::getReplacesHeader() const {
  // This check comes first because the dialog and its call id are read below without further
  // tests.
  if (!pickable()) return {};
  std::string value = *currentDialog_->callId;
  // The tags are named from the side of the phone that reports the dialog: its local tag becomes
  // "to-tag", its remote one "from-tag". Call id "abc" with tags "1" and "2" gives
  // "abc;to-tag=1;from-tag=2"; an empty tag is left out.
  if (currentDialog_->localTag && !currentDialog_->localTag->empty()) value += ";to-tag=" + *currentDialog_->localTag;
  if (currentDialog_->remoteTag && !currentDialog_->remoteTag->empty()) {
    value += ";from-tag=" + *currentDialog_->remoteTag;
  }
  return {{"Replaces", {value}}};
}

rt::Task<std::shared_ptr<pj::UiCall>> VmbManager::pickUp() {
  auto& cc = callControl();
  CallRequest request;
  request.number = ownNumber(personalBox_);
  if (currentDialog_) {
    const bool recipient = currentDialog_->direction == std::optional<std::string>("recipient");
    // Selects the called end of the dialog: for a recipient that is its own side, otherwise the
    // remote side. Without a dialog the request carries just the own number.
    request.uri = recipient ? currentDialog_->local : currentDialog_->remote;
    if (request.uri && request.uri->uri) request.uri->uri->host = cc.identity().domain;
  }
  request.headers = getReplacesHeader();
  request.hidden = false;
  request.holdOtherCalls = true;
  auto placing = cc.placeCall(std::move(request));
  co_return co_await placing;
}

// Returns a copy, which stays valid while subscriptions are started or stopped.
std::vector<std::string> VmbManager::vmbSubscriptions() const {
  std::vector<std::string> numbers;
  for (const auto& [number, sub] : vmbSubscriptions_) numbers.push_back(number);
  return numbers;
}

std::vector<std::string> VmbManager::blfSubscriptions() const {
  std::vector<std::string> numbers;
  for (const auto& [number, sub] : blfSubscriptions_) numbers.push_back(number);
  return numbers;
}

}  // namespace feature_handling
