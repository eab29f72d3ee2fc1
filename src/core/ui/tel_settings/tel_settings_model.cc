/*
 * Backs the telephony settings page: it turns feature states and stored settings into the look of
 * each row, and taps into manager requests or stored edits. Do not disturb, call waiting,
 * forwarding and groups are read from their managers at each call, while the other switches come
 * from the user interface and telephony sections. Listeners on both sources end in changed(),
 * after which the getters give the new state. Edits to a section wait for loaded_ and then pass
 * one at a time through a queue that can outlive the page. Callbacks capture the page itself, so
 * the destructor unregisters them, and coroutines test alive_ before touching a member.
 */
#include "ui/tel_settings/tel_settings_model.h"

#include <algorithm>
#include <cctype>

#include "config/cfg_tools.h"
#include "config/config.h"
#include "config/enum_names.h"
#include "feature_handling/fwd_manager.h"
#include "feature_handling/group_managers.h"
#include "feature_handling/pbx_web_api.h"
#include "feature_handling/switch_managers.h"
#include "feature_handling/vmb_manager.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace telsettings {

using feature_handling::AutoCfgSwitchManager;
using feature_handling::CwManager;
using feature_handling::DndManager;
using feature_handling::FwdSetting;
using feature_handling::FwdStdManager;
using feature_handling::FwdType;
using feature_handling::GroupInfoManager;
using feature_handling::GroupManager;
using feature_handling::NnidJson;
using feature_handling::VmbManager;

namespace {

const logging::Logger kLog("TelephonyPui");

// Two tags give one page two distinct keys: kMain for its listeners at the managers, kGroupState
// for those at the single groups.
enum Tag { kMain = 0, kGroupState = 1 };
CallbackKey keyOf(const void* owner, Tag tag) { return CallbackKey{owner, tag}; }

// Sets `field` to `value`; false when it had it already.
template <typename T, typename V>
bool assign(T& field, const V& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// The page's stores on this worker, one after the other, each reading its
// section afresh: rows changed quickly (on this page or the one made after
// it) each keep the field the one before stored.
std::shared_ptr<rt::SequentialTaskQueue> storeQueue() {
  // One queue per thread; it is shared so that a pending operation can keep it beyond this
  // reference.
  thread_local auto queue = std::make_shared<rt::SequentialTaskQueue>();
  return queue;
}

// Applies `change` to a copy of the freshly read section and stores that copy whole. `change`
// returns false to say that nothing differs, which ends the operation without a store. Section
// must be the type held for `cat`.
template <typename Section>
rt::Task<void> changeStored(CfgCat cat, std::function<bool(Section&)> change) {
  auto reading = Config::getSectionOrDefault(cat);
  std::optional<ConfigValue> value = co_await reading;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
  // type and a failed read both end in the warning below, with the edit dropped.
  const Section* stored = value ? std::any_cast<Section>(&*value) : nullptr;
  if (!stored) {
    kLog.warning("not stored, " + enumLogText(cat) + " could not be read");
    co_return;
  }
  Section section = *stored;
  if (!change(section)) co_return;
  auto storing = CfgTools::store(section);
  co_await storing;
}

}  // namespace

// ---- looks ----

SwitchLook featureSwitch(FeatureState state) {
  // Only the settled states on and off can be switched. turningOn already shows as on but is
  // disabled until the change is through.
  return {state == FeatureState::on || state == FeatureState::turningOn,
          state == FeatureState::on || state == FeatureState::off};
}

// The stored choice stays visible while call waiting is not on; it just can't be changed then.
SwitchLook signallingSwitch(bool stored, FeatureState callWaiting) {
  return {stored, callWaiting == FeatureState::on};
}

// The target can be edited only while the forwarding is off; the toggle works in every state that
// isUnsure does not report.
FwdTileLook fwdTileLook(FeatureState state) {
  return {state == FeatureState::off, {isOnish(state), !isUnsure(state)}};
}

// `locked` depends on this line's own state alone, while `end` also looks at the other groups.
// With group A's outgoing line fixedOn and group B's off, A gets the green lock and B the
// secondary one, yet B's incoming line keeps its toggle.
GroupLineLook groupLineLook(FeatureState state, bool incoming, bool anyOutgoingFixed) {
  GroupLineLook look;
  look.locked = isUnsure(state) || state == FeatureState::fixedOn;
  if (state == FeatureState::fixedOn) {
    look.end = GroupLineEnd::greenLock;
  } else if (incoming || !anyOutgoingFixed) {
    look.end = GroupLineEnd::toggle;
    look.toggle = {isOnish(state), !look.locked};
  } else {
    look.end = GroupLineEnd::secondaryLock;
  }
  return look;
}

// Offers F1 to F12 plus a stored key outside that range. "f5" gives 12 entries with F5 current,
// "pause" gives PAUSE as a 13th, and an empty string leaves no current key.
CallStartKeys callStartKeys(const std::string& stored) {
  CallStartKeys result;
  for (int i = 1; i <= 12; i++) result.keys.push_back("F" + std::to_string(i));
  if (stored.empty()) return result;
  std::string key = stored;
  // The unsigned char parameter matters: toupper is undefined for negative char values other than
  // EOF.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  if (std::find(result.keys.begin(), result.keys.end(), key) == result.keys.end()) result.keys.push_back(key);
  result.current = key;
  return result;
}

// ---- lifecycle ----

TelSettingsModel::TelSettingsModel(ViewContext& context, OpenTelSection section)
    : context_(context), open_(section) {
  // The coroutine takes its values as parameters, which are kept in its frame. Captures would live
  // in the lambda object, which is gone after this statement while the coroutine may still be
  // waiting.
  ready_ = [](TelSettingsModel* self, std::weak_ptr<bool> alive, rt::Task<void> listening) -> rt::Task<void> {
    co_await listening;
    if (!alive.lock()) co_return;
    self->loaded_ = true;
    self->changed();
  }(this, alive_, startCfgListening({CfgCat::userInterface, CfgCat::telephony}));

  auto redraw = [this](FeatureState) { changed(); };
  AutoCfgSwitchManager::instance().registerStatusChangeListener(keyOf(this, kMain), redraw);
  CwManager::instance().registerStatusChangeListener(keyOf(this, kMain), redraw);
  DndManager::instance().registerStatusChangeListener(keyOf(this, kMain), redraw);
  FwdStdManager::instance().registerStatusChangeListener(keyOf(this, kMain), [this] { changed(); });
  GroupInfoManager::instance().registerListChangeListener(
      keyOf(this, kMain), [this](const std::vector<NnidJson>& list) { onGroupListChanged(list); });

  // Must be set before readOwnVmb, which dereferences it.
  vmbId_ = VmbManager::instance().personalBoxId();
  if (ownVmbShown()) readOwnVmb().ignoreError();
}

TelSettingsModel::~TelSettingsModel() {
  *alive_ = false;
  AutoCfgSwitchManager::instance().unregisterStatusChangeListener(keyOf(this, kMain));
  CwManager::instance().unregisterStatusChangeListener(keyOf(this, kMain));
  DndManager::instance().unregisterStatusChangeListener(keyOf(this, kMain));
  FwdStdManager::instance().unregisterStatusChangeListener(keyOf(this, kMain));
  auto& info = GroupInfoManager::instance();
  info.unregisterStatusChangeListener(keyOf(this, kMain));
  for (const auto& group : groups_) {
    // Groups that no longer exist, or have no manager, have nothing to unregister from.
    if (!info.exists(group.grpId)) continue;
    if (auto* manager = GroupManager::existing(group.grpId)) manager->unregisterStatusChangeListener(keyOf(this, kGroupState));
  }
  (void)stopCfgListening();
}

void TelSettingsModel::onNewConfig(CfgCat cat, const ConfigValue&) {
  if (cat == CfgCat::userInterface || cat == CfgCat::telephony) changed();
}

void TelSettingsModel::onGroupListChanged(const std::vector<NnidJson>& list) {
  // Needs the old and the new list side by side, so groups_ may be replaced only afterwards.
  GroupInfoManager::doDiffRegistration(list, groups_, keyOf(this, kGroupState), [this] { changed(); });
  groups_ = list;
  changed();
}

// ---- sections ----

void TelSettingsModel::switchExpansion(bool expanded, OpenTelSection section) {
  const OpenTelSection next = expanded ? section : OpenTelSection::none;
  // A block closing after another opened leaves that one open.
  if (!expanded && open_ != section) return;
  open_ = next;
  // Leaving the group section forgets the expanded group, so it opens collapsed the next time.
  if (open_ != OpenTelSection::groupLogin) expandedGroup_.reset();
  changed();
}

// A collapse counts only for the group that is expanded: if group 2 opens while 0 is expanded, the
// later collapse of 0 leaves 2 open.
void TelSettingsModel::switchGroupExpansion(bool expanded, std::size_t index) {
  if (expanded) {
    expandedGroup_ = index;
  } else if (expandedGroup_ == index) {
    expandedGroup_.reset();
  } else {
    return;
  }
  changed();
}

void TelSettingsModel::beginDraw() {
  if (open_ != OpenTelSection::groupLogin) expandedGroup_.reset();
  if (open_ == OpenTelSection::incomingCalls) CwManager::instance().getPbxState();
}

// ---- stores ----

template <typename Section>
void TelSettingsModel::storeChanged(CfgCat cat, std::function<bool(Section&)> change) {
  // Until the sections have been read an edit is dropped, not kept for later.
  if (!loaded_) {
    kLog.fine("not stored before the settings loaded");
    return;
  }
  // The operation holds the queue, so its lock outlives the page and the
  // worker's own reference.
  auto queue = storeQueue();
  // Captures values and never `this`, so an edit already queued is still stored after the page is
  // gone.
  auto storing = queue->add([queue, cat, change = std::move(change)] { return changeStored<Section>(cat, change); });
  storing.ignoreError();
}

void TelSettingsModel::storePui(std::function<bool(PuiSettings&)> change) {
  storeChanged(CfgCat::userInterface, std::move(change));
}

void TelSettingsModel::storeTelephony(std::function<bool(Telephony&)> change) {
  storeChanged(CfgCat::telephony, std::move(change));
}

// ---- reachability ----

SwitchLook TelSettingsModel::dnd() const { return featureSwitch(DndManager::instance().status()); }

void TelSettingsModel::toggleDnd() { DndManager::instance().toggle(); }

void TelSettingsModel::toggleDndShowIcon() {
  dndShowIconShown_ = !dndShowIconShown_;
  changed();
}

bool TelSettingsModel::showQuickAccessDnd() { return getPui().showQuickAccessDnd; }

// No member changes here: the getter reads the section, so the row follows once the store is
// through.
void TelSettingsModel::setShowQuickAccessDnd(bool on) {
  storePui([on](PuiSettings& pui) { return assign(pui.showQuickAccessDnd, on); });
}

SwitchLook TelSettingsModel::callWaiting() const { return featureSwitch(CwManager::instance().status()); }

void TelSettingsModel::toggleCallWaiting() {
  if (!callWaiting().enabled) return;
  CwManager::instance().toggle();
}

SwitchLook TelSettingsModel::signalCallWaiting() {
  return signallingSwitch(getTelephony().signalCallWaiting, CwManager::instance().status());
}

void TelSettingsModel::setSignalCallWaiting(bool on) {
  if (!signalCallWaiting().enabled) return;
  storeTelephony([on](Telephony& t) { return assign(t.signalCallWaiting, on); });
}

rt::Task<void> TelSettingsModel::readOwnVmb() {
  // Taken before the wait, because `this` may be gone when the answer arrives.
  std::weak_ptr<bool> alive = alive_;
  auto asking = feature_handling::PbxWebApi::instance().getPersonalVoiceMailBoxState(*vmbId_);
  std::optional<bool> active = co_await asking;
  // alive is tested first, since context_ is itself a member. Without an answer vmbActive_ stays
  // as it was.
  if (!alive.lock() || !context_.mounted() || !active) co_return;
  vmbActive_ = *active;
  changed();
}

// vmbBusy_ drops further taps until the running request has ended.
void TelSettingsModel::toggleOwnVmb() {
  if (!ownVmbShown() || vmbBusy_) return;
  vmbBusy_ = true;
  changed();
  setOwnVmb(!vmbActive_).ignoreError();
}

// A failed request only clears vmbBusy_, so the switch falls back to the state before the tap.
rt::Task<void> TelSettingsModel::setOwnVmb(bool wanted) {
  std::weak_ptr<bool> alive = alive_;
  auto setting = VmbManager::instance().setVmbState(*vmbId_, wanted);
  const bool done = co_await setting;
  kLog.finer(std::string("set vmb state - ") + (done ? "true" : "false"));
  if (!alive.lock()) co_return;
  vmbBusy_ = false;
  if (done) vmbActive_ = wanted;
  changed();
}

// ---- outgoing calls ----

bool TelSettingsModel::dialWithoutCheck() { return getTelephony().dialWithoutCheck.value_or(false); }

void TelSettingsModel::setDialWithoutCheck(bool on) {
  // An unset field counts as off. assign alone would see unset and false as different and store a
  // false that changes nothing, hence the test before it.
  storeTelephony([on](Telephony& t) { return on != t.dialWithoutCheck.value_or(false) && assign(t.dialWithoutCheck, on); });
}

bool TelSettingsModel::callAnonymous() { return getTelephony().callAnonymous.value_or(false); }

void TelSettingsModel::setCallAnonymous(bool on) {
  storeTelephony([on](Telephony& t) { return on != t.callAnonymous.value_or(false) && assign(t.callAnonymous, on); });
}

// The inverse of the stored value, so that two quick taps leave it as it was.
void TelSettingsModel::tapAnonymousLine() {
  // The inversion runs inside the queued change, on the section just read: from false, two taps
  // store true and then false.
  storeTelephony([](Telephony& t) { return assign(t.callAnonymous, !t.callAnonymous.value_or(false)); });
}

void TelSettingsModel::toggleAnonymousShowIcon() {
  anonymousShowIconShown_ = !anonymousShowIconShown_;
  changed();
}

bool TelSettingsModel::showQuickAccessAnonymous() { return getPui().showQuickAccessAnonymous.value_or(false); }

void TelSettingsModel::setShowQuickAccessAnonymous(bool on) {
  storePui([on](PuiSettings& pui) {
    return on != pui.showQuickAccessAnonymous.value_or(false) && assign(pui.showQuickAccessAnonymous, on);
  });
}

// Qualified because the member hides the free function of the same name.
CallStartKeys TelSettingsModel::callStartKeys() { return telsettings::callStartKeys(getPui().clickToDialKey.value_or("")); }

void TelSettingsModel::chooseCallStartKey(const std::string& key) {
  storePui([key](PuiSettings& pui) {
    // Compares with the upper-case form: with "f5" stored, choosing F5 stores nothing, while F6 is
    // written.
    return key != telsettings::callStartKeys(pui.clickToDialKey.value_or("")).current && assign(pui.clickToDialKey, key);
  });
}

// ---- forwarding ----

bool TelSettingsModel::showQuickAccessFwd() { return getPui().showQuickAccessFwd; }

void TelSettingsModel::setShowQuickAccessFwd(bool on) {
  storePui([on](PuiSettings& pui) { return assign(pui.showQuickAccessFwd, on); });
}

std::string TelSettingsModel::fwdTarget(FwdType type) const {
  return FwdStdManager::instance().get(type).target.value_or("");
}

FwdTileLook TelSettingsModel::fwdTile(FwdType type) const {
  const FwdSetting& setting = FwdStdManager::instance().get(type);
  kLog.finer("fwd tile: " + std::string(feature_handling::fwdTypeName(type)) + " - " + setting.target.value_or("null") +
             " - " + featureStateName(setting.state));
  return fwdTileLook(setting.state);
}

// Sends an edited target with the forwarding kept off. Text equal to the manager's target or to
// the last one sent for this type is skipped: with "100" set, committing "200" twice sends it
// once, even if the manager still reports "100".
void TelSettingsModel::commitFwdTarget(FwdType type, const std::string& text) {
  if (!fwdTile(type).fieldEnabled) return;
  auto sent = sentTargets_.find(type);
  if (text == fwdTarget(type) || (sent != sentTargets_.end() && sent->second == text)) return;
  sentTargets_[type] = text;
  FwdStdManager::instance().requestChange(type, FwdSetting{text, FeatureState::off}, true);
}

// Takes the text from the caller rather than from the manager, so a target typed but not yet
// committed goes along with the switch.
void TelSettingsModel::switchFwd(FwdType type, bool on, const std::string& text) {
  if (!fwdTile(type).toggle.enabled) return;
  changed();
  FwdStdManager::instance().requestChange(type, FwdSetting{text, on ? FeatureState::on : FeatureState::off});
}

// ---- groups ----

std::vector<GroupBlock> TelSettingsModel::groupBlocks() {
  auto& info = GroupInfoManager::instance();
  // Two passes are needed: whether some outgoing line is fixed must be known across all groups
  // before the first outgoing line gets its look.
  std::vector<std::pair<std::size_t, GroupManager*>> kept;
  bool anyOutgoingFixed = false;
  for (std::size_t i = 0; i < groups_.size(); i++) {
    if (!info.exists(groups_[i].grpId)) continue;
    GroupManager* manager = GroupManager::fetch(groups_[i].grpId);
    if (!manager) continue;
    // Keeps the position in groups_, not in `kept`, as the icon list is indexed by it. If group 0
    // is skipped, the first block has index 1.
    kept.emplace_back(i, manager);
    anyOutgoingFixed |= manager->get(false) == FeatureState::fixedOn;
  }
  const auto& shown = getPui().showQuickAccessGroupList;
  std::vector<GroupBlock> blocks;
  for (const auto& [i, manager] : kept) {
    const NnidJson& group = groups_[i];
    GroupBlock block;
    block.index = i;
    block.grpId = group.grpId;
    // Name "Sales" with number "42" gives "Sales: 42"; without a name just "42".
    block.title = group.name.empty() ? group.nr : group.name + ": " + group.nr;
    // Groups beyond the end of the icon list get no icon choice, and the && below keeps them from
    // being read out of range.
    block.hasShowIcon = i < shown.size();
    block.showIcon = block.hasShowIcon && shown[i];
    block.incoming = groupLineLook(manager->get(true), true, anyOutgoingFixed);
    block.outgoing = groupLineLook(manager->get(false), false, anyOutgoingFixed);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::size_t TelSettingsModel::groupsLeftOut() const { return GroupInfoManager::instance().leftOut(); }

void TelSettingsModel::setGroupShowIcon(std::size_t index, bool on) {
  // Guards the indexing inside the queued change.
  if (index >= PuiSettings::kGroupListLength) return;
  storePui([index, on](PuiSettings& pui) { return assign(pui.showQuickAccessGroupList[index], on); });
}

void TelSettingsModel::switchGroup(const std::string& grpId, bool incoming, bool on) {
  auto* manager = GroupManager::existing(grpId);
  if (!manager) return;
  // Passing false for the outgoing lock is enough here, since it affects only `end` and not
  // `locked`.
  if (groupLineLook(manager->get(incoming), incoming, false).locked) return;
  manager->requestChange(incoming, on);
}

// A tap asks for the opposite of the state shown, where switchGroup is given the wanted one;
// locked lines ignore both.
void TelSettingsModel::tapGroupLine(const std::string& grpId, bool incoming) {
  auto* manager = GroupManager::existing(grpId);
  if (!manager) return;
  const FeatureState state = manager->get(incoming);
  if (groupLineLook(state, incoming, false).locked) return;
  manager->requestChange(incoming, !isOnish(state));
}

}  // namespace telsettings
