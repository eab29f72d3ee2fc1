/*
 * Decides what the top bar shows and what its controls do: the bar's colour, the row of
 * quick-access controls, and the overlays for forwarding and group login. The constructor takes
 * the current state and registers with calls, configuration, voicemail, forwarding, groups,
 * registration and the overlay helper; their events refresh the cached fields and ask for a
 * redraw, after which a view calls row() and the colour and tooltip methods again. Changes the
 * user makes go to a manager or to the stored section, and show once the matching event returns.
 * At most one overlay is open, kept in overlay_ and mirrored in OverlayHelper.
 */
#include "ui/top_bar/top_bar_model.h"

#include <algorithm>

#include "call/call_control_services.h"
#include "feature_handling/group_managers.h"
#include "l10n/s.h"
#include "ui/overlay_helper.h"

namespace topbar {

using feature_handling::FwdSetting;
using feature_handling::FwdStdManager;
using feature_handling::FwdType;
using feature_handling::GroupInfoManager;
using feature_handling::GroupManager;
using feature_handling::NnidJson;
using feature_handling::VmbChange;
using feature_handling::VmbManager;

namespace {
// The tag tells apart the registrations one model makes for different purposes; each must be
// removed with the same tag it was made with.
constexpr CallbackKey keyOf(const void* owner, int tag) { return CallbackKey{owner, tag}; }
enum Tag { kMain = 0, kGroupState = 1, kRegState = 2 };
}  // namespace

std::string RowControl::name() const {
  switch (kind) {
    case ControlKind::group: return "topbar.group_" + grpId;
    case ControlKind::anonymous: return "topbar.anonymous";
    case ControlKind::forwarding: return "topbar.fwd";
    case ControlKind::dnd: return "topbar.dnd";
    case ControlKind::vmb: return "topbar.vmb";
    case ControlKind::registerCircle: return "topbar.register";
  }
  return "";
}

// The key changes with the switch's position, so a row that goes on gets a different key from the
// same row off. States in between, such as turningOn, count as "false".
std::string SwitchRow::key() const {
  return title + (state == FeatureState::on || state == FeatureState::fixedOn ? "true" : "false");
}

OverlayPlacement placeOverlay(int windowWidth, int buttonRight, int buttonBottom) {
  OverlayPlacement place;
  // The overlay's right edge lines up with the button's, kept 8 from both window edges. In a
  // window 1000 wide a button ending at 900 gives left 650; one ending at 1000 gives 750, cut back
  // to 742. A window 200 wide shrinks the overlay to 184 at left 8.
  place.width = std::min(250, windowWidth - 16);
  const int maxLeft = windowWidth - place.width - 8;
  place.left = std::max(8, std::min(buttonRight - place.width, maxLeft));
  place.top = buttonBottom + 8;
  return place;
}

double clampScroll(double offset, double delta, double maxExtent) {
  // The inner max keeps the upper bound from going below 0, since std::clamp is undefined when its
  // bounds are reversed. From offset 30 a delta of -50 stops at 0.
  return std::clamp(offset + delta, 0.0, std::max(0.0, maxExtent));
}

// ---- lifecycle ----

TopBarModel::TopBarModel(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls)
    : link_(link), calls_(std::move(calls)) {
  if (calls_) callsSubscription_ = calls_->listen([this] { onCallCountChanged(); });
  ready_ = startCfgListening({CfgCat::telephony, CfgCat::userInterface});
  // Must be set before the colour below, which is chosen by this count.
  if (calls_) callCount_ = static_cast<int>(calls_->visibleCallCount());
  barColor_ = prepareBarColor();
  showVmbIcon_ = shouldShowVmbIcon();
  VmbManager::instance().registerCallback(keyOf(this, kMain), [this](const auto& events) { onVmbEvent(events); });
  // Brings the shared animation to the present voicemail state without waiting for an event.
  setIndicator();
  FwdStdManager::instance().registerStatusChangeListener(keyOf(this, kMain), [this] { triggerRebuild(); });
  GroupInfoManager::instance().registerListChangeListener(
      keyOf(this, kMain), [this](const std::vector<NnidJson>& list) { onGroupListChanged(list); });
  // Slot views are not rebuilt with the main page: the row follows the
  // registration itself.
  callControl().registerFor(keyOf(this, kRegState), [this](const auto&) { triggerRebuild(); },
                            {static_cast<int>(CcChange::regStateChanged)});
  // An overlay closed elsewhere (a click below the bar, another view).
  OverlayHelper::instance().visibility().registerVoid(keyOf(this, kMain), [this] {
    // Acts only when the helper reports nothing visible while this model still believes its
    // overlay is open.
    if (!OverlayHelper::instance().visibility().value() && overlay_) {
      overlay_.reset();
      redraw();
    }
  });
  // The cached telephony section, once loaded.
  auto loaded = ready_;
  // Wraps the first task, so that waiting for ready() also covers the anonymous flag. State is
  // passed as parameters because the coroutine outlives the temporary lambda.
  ready_ = [](TopBarModel* self, std::weak_ptr<bool> alive, rt::Task<void> loading) -> rt::Task<void> {
    co_await loading;
    // The model may have gone while the sections loaded, so `self` is used only after the lock
    // succeeds.
    if (alive.lock()) self->anonymous_ = self->getTelephony().callAnonymous.value_or(false);
  }(this, alive_, loaded);
}

TopBarModel::~TopBarModel() {
  // From here on the handlers that check mounted_ do nothing, and the waiting coroutine finds
  // alive_ gone.
  mounted_ = false;
  alive_.reset();
  callControl().deregister(keyOf(this, kRegState));
  OverlayHelper::instance().visibility().deregister(keyOf(this, kMain));
  callsSubscription_.reset();
  (void)stopCfgListening();  // completes at once
  // The group listeners sit with one manager per group, so groups_ must still hold the list they
  // were registered for. Groups without an existing manager have nothing to remove.
  for (const auto& group : groups_) {
    if (auto* manager = GroupManager::existing(group.grpId)) manager->unregisterStatusChangeListener(keyOf(this, kGroupState));
  }
  GroupInfoManager::instance().unregisterStatusChangeListener(keyOf(this, kMain));
  VmbManager::instance().deregister(keyOf(this, kMain));
  FwdStdManager::instance().unregisterStatusChangeListener(keyOf(this, kMain));
}

void TopBarModel::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat == CfgCat::telephony) {
    // An unset flag means calls are not anonymous; a value of another type leaves the flag
    // unchanged.
    if (auto* telephony = std::any_cast<Telephony>(&section)) anonymous_ = telephony->callAnonymous.value_or(false);
  } else if (cat == CfgCat::userInterface) {
    // The voicemail button follows its switch at once.
    showVmbIcon_ = shouldShowVmbIcon();
  }
  redraw();
}

void TopBarModel::triggerRebuild() {
  if (mounted_) redraw();
}

// ---- colour and calls ----

Color TopBarModel::prepareBarColor() const {
  return callCount_ != 0 ? Calors::current().topAppBarWithCalls() : Calors::current().topAppBarIdle();
}

void TopBarModel::onCallCountChanged() {
  callCount_ = calls_ ? static_cast<int>(calls_->visibleCallCount()) : 0;
  Color color = prepareBarColor();
  // Only the step between no call and some call matters for the colour: going from 0 to 1 redraws,
  // going from 1 to 2 does not.
  if (color == barColor_) return;
  barColor_ = color;
  redraw();
}

Badge TopBarModel::drawerBadge() const {
  // A call waiting at the box outranks the red dot, as in the voicemail button.
  if (VmbManager::instance().pickable()) return Badge::animated;
  return link_.shouldShowRedDot(std::nullopt) ? Badge::red : Badge::none;
}

// Only the narrow layout has the drawer button, so only there is its width taken off.
int TopBarModel::actionsWidth() const { return link_.windowWidth() - (narrow() ? kDrawerButtonWidth : 0); }

std::optional<std::string> TopBarModel::searchHeader() const {
  const auto& pending = contacts::NrSearch::instance().pending();
  // Nothing here means no search is running, which differs from a search whose header is empty.
  if (!pending) return std::nullopt;
  return pending->header;
}

void TopBarModel::closeSearch() {
  contacts::NrSearch::instance().abort();
  redraw();
}

// ---- voicemail ----

void TopBarModel::onVmbEvent(const std::vector<feature_handling::VmbEvent>& events) {
  bool status = false;
  bool list = false;
  // The conditional picks which flag to set, so a batch with many events runs each handler at most
  // once.
  for (const auto& event : events) (event.change == VmbChange::list ? list : status) = true;
  if (status) onVmbChanged();
  if (list) onVmbMessagesChanged();
}

void TopBarModel::onVmbChanged() {
  if (!mounted_) return;
  // Runs before the early return because the animation has to follow pick-ups even when the icon
  // itself stays shown or hidden.
  setIndicator();
  bool show = shouldShowVmbIcon();
  if (show == showVmbIcon_) return;
  showVmbIcon_ = show;
  redraw();
}

void TopBarModel::onVmbMessagesChanged() {
  if (!mounted_) return;
  auto ids = VmbManager::instance().newMsgIds();
  // Nothing known before and nothing known now is no change. In all other cases the row is drawn
  // again, even for the same ids.
  if (!newMsgIds_ && !ids) return;
  setIndicator();
  newMsgIds_ = std::move(ids);
  redraw();
}

void TopBarModel::setIndicator() {
  if (!mounted_) return;
  auto& vmb = VmbManager::instance();
  auto& animation = link_.animation();
  // A pick-up keeps the animation swinging back and forth; otherwise it settles at 1.0 with new
  // messages and at 0.0 without.
  if (vmb.pickable()) {
    animation.repeatReverse();
  } else {
    animation.animateTo(vmb.newVoicemailCount() >= 1 ? 1.0 : 0.0);
  }
}

bool TopBarModel::modePending() const {
  auto mode = callControl().mode();
  // An empty mode counts as not pending.
  return mode && pj::isPending(*mode);
}

bool TopBarModel::shouldShowVmbIcon() {
  // The icon needs three things: no pending registration mode, its quick-access switch on, and a
  // voicemail manager that is monitoring. The callers cache the answer in showVmbIcon_, which
  // row() reads.
  if (modePending()) return false;
  return getPui().showQuickAccessVmb.value_or(false) && VmbManager::instance().isMonitoring();
}

void TopBarModel::openVoicemail() {
  link_.switchToScreen({Screen::voicemail, OpenTelSection::none, "all", true});
}

// ---- the row ----

bool TopBarModel::interactiveRegisterIndicator() { return getPui().interactiveRegisterIndicator.value_or(true); }

std::vector<GroupMenu> TopBarModel::groupMenus() const {
  // The cast is needed because getPui() is not const; the settings are only read here.
  auto& self = const_cast<TopBarModel&>(*this);
  const auto& shown = self.getPui().showQuickAccessGroupList;
  std::vector<GroupMenu> menus;
  // Flags and groups are paired by position, and the shorter list sets the limit: with five groups
  // and three flags, only the first three groups can appear.
  const std::size_t count = std::min(groups_.size(), shown.size());
  for (std::size_t i = 0; i < count; i++) {
    if (!shown[i]) continue;
    const auto& grpId = groups_[i].grpId;
    // A group also drops out when the info manager does not know it or no manager can be had for
    // it.
    if (!GroupInfoManager::instance().exists(grpId)) continue;
    GroupManager* manager = GroupManager::fetch(grpId);
    if (!manager) continue;
    GroupMenu menu;
    menu.grpId = grpId;
    menu.nr = manager->nr();
    auto info = GroupInfoManager::instance().getById(grpId);
    menu.tooltip = info ? info->getPuiName() : "";
    menu.unknown = manager->isUnknown();
    menu.loggedInIncoming = manager->isLoggedIn(true);
    menu.loggedInOutgoing = manager->isLoggedIn(false);
    const auto& colors = Calors::current();
    // An unknown state outranks the login. The colour follows the incoming login alone, so a group
    // logged in only for outgoing calls shows as off.
    menu.iconColor = menu.unknown ? colors.ornamentDisabled() : menu.loggedInIncoming ? shade::green : colors.ornamentOff();
    menus.push_back(std::move(menu));
  }
  return menus;
}

bool TopBarModel::outgoingLocked() const {
  // Goes by the groups shown in the row; a single one fixed on for outgoing calls is enough.
  for (const auto& menu : groupMenus()) {
    if (auto* manager = GroupManager::existing(menu.grpId); manager && manager->get(false) == FeatureState::fixedOn) {
      return true;
    }
  }
  return false;
}

std::vector<RowControl> TopBarModel::row() const {
  auto& pui = const_cast<TopBarModel&>(*this).getPui();
  // Built right to left, as the reversed list shows it.
  std::vector<RowControl> items{{ControlKind::registerCircle, ""}};
  if (showVmbIcon_) items.push_back({ControlKind::vmb, ""});
  // While the registration mode is pending these three controls are left out; groups and the
  // register circle stay.
  if (!modePending()) {
    if (pui.showQuickAccessDnd) items.push_back({ControlKind::dnd, ""});
    if (pui.showQuickAccessFwd) items.push_back({ControlKind::forwarding, ""});
    if (pui.showQuickAccessAnonymous.value_or(false)) items.push_back({ControlKind::anonymous, ""});
  }
  auto menus = groupMenus();
  // Groups are added last to first so that the final reversal restores their order. With groups A
  // and B, voicemail and do-not-disturb, the list is built as register, vmb, dnd, B, A and
  // returned as A, B, dnd, vmb, register.
  for (auto it = menus.rbegin(); it != menus.rend(); ++it) items.push_back({ControlKind::group, it->grpId});
  std::reverse(items.begin(), items.end());
  return items;
}

Color TopBarModel::anonymousColor() const {
  auto mode = callControl().mode();
  // The anonymous flag is shown in colour only while registered; an empty mode counts as not
  // registered.
  if (!mode || *mode != pj::Mode::registered) return Calors::current().ornamentDisabled();
  return anonymous_ ? shade::red500 : Calors::current().ornamentOff();
}

std::string TopBarModel::anonymousTooltip() const { return S::current().tooltipShortcutAnonym(anonymous_); }

void TopBarModel::tapAnonymous() {
  // The whole section is stored, so the change is made in a copy of the current one to keep its
  // other fields.
  Telephony telephony = getTelephony();
  telephony.callAnonymous = !anonymous_;
  // The bar follows when the stored section comes back.
  stores_.push_back(storeObject(telephony));
  // Running stores are held until done; pruning after the push also drops one that finished at
  // once.
  std::erase_if(stores_, [](const rt::Task<bool>& task) { return task.isDone(); });
}

bool TopBarModel::forwardingUnknown() const { return FwdStdManager::instance().isUnknown(); }

Color TopBarModel::forwardingColor() const {
  auto& fwd = FwdStdManager::instance();
  // Asked before isUnknown(), so an enabled forwarding shows red whatever the other check says.
  if (fwd.isEnabled()) return shade::red500;
  return fwd.isUnknown() ? Calors::current().ornamentDisabled() : Calors::current().ornamentOff();
}

void TopBarModel::tapForwarding(int anchorRight, int anchorBottom) {
  // Comes before the check, so a tap closes an open overlay even when the forwarding state is
  // unknown. tapGroup() checks first and leaves an open overlay alone if the group cannot be used.
  removeOverlay();
  if (forwardingUnknown()) return;
  openOverlay(OverlayKind::forwarding, "", anchorRight, anchorBottom);
}

void TopBarModel::tapGroup(const std::string& grpId, int anchorRight, int anchorBottom) {
  auto* manager = GroupManager::existing(grpId);
  if (!manager || manager->isUnknown()) return;
  removeOverlay();
  openOverlay(OverlayKind::group, grpId, anchorRight, anchorBottom);
}

void TopBarModel::longPress(ControlKind kind) {
  switch (kind) {
    case ControlKind::registerCircle: link_.switchToScreen({Screen::regSettings, OpenTelSection::none, "", true}); break;
    case ControlKind::vmb: openVoicemail(); break;
    // Each control leads to the settings section that holds its full switch; a group opens the
    // group login section as a whole, not the group pressed.
    case ControlKind::dnd: link_.switchToScreen({Screen::telSettings, OpenTelSection::incomingCalls, "", true}); break;
    case ControlKind::forwarding: link_.switchToScreen({Screen::telSettings, OpenTelSection::forwarding, "", true}); break;
    case ControlKind::anonymous: link_.switchToScreen({Screen::telSettings, OpenTelSection::outgoingCalls, "", true}); break;
    case ControlKind::group: link_.switchToScreen({Screen::telSettings, OpenTelSection::groupLogin, "", true}); break;
  }
}

// ---- overlays ----

void TopBarModel::openOverlay(OverlayKind kind, const std::string& grpId, int anchorRight, int anchorBottom) {
  // The position is worked out once, from the window width at this moment. overlay_ is filled
  // before the redraw so that the view finds it.
  overlay_ = OpenOverlay{kind, grpId, placeOverlay(link_.windowWidth(), anchorRight, anchorBottom)};
  OverlayHelper::instance().setOverlayEntry(overlayName(kind));
  redraw();
}

void TopBarModel::removeOverlay() {
  OverlayHelper::instance().removeOverlay();
  // Also covers the case where the visibility listener has already cleared overlay_, which saves a
  // second redraw.
  if (!overlay_) return;
  overlay_.reset();
  redraw();
}

std::string overlayName(OverlayKind kind) {
  return kind == OverlayKind::forwarding ? "topbar.fwdOverlay" : "topbar.groupOverlay";
}

std::vector<FwdEntry> TopBarModel::forwardingEntries() const {
  auto& fwd = FwdStdManager::instance();
  std::vector<FwdEntry> entries;
  for (FwdType type : {FwdType::immediate, FwdType::busy, FwdType::timeout}) {
    const FwdSetting& setting = fwd.get(type);
    FwdEntry entry;
    entry.type = type;
    entry.target = setting.target.value_or("");
    // The target cannot be edited while the forwarding is on or its state is unsure.
    entry.editable = setting.state != FeatureState::on && !isUnsure(setting.state);
    entry.readOnlyStyle = setting.state == FeatureState::on;
    // Turning on already shows as on, so the switch does not jump back while the request runs.
    entry.switchOn = setting.state == FeatureState::on || setting.state == FeatureState::fixedOn ||
                     setting.state == FeatureState::turningOn;
    entry.switchEnabled = !isUnsure(setting.state);
    entries.push_back(entry);
  }
  return entries;
}

void TopBarModel::switchForwarding(FwdType type, bool on, const std::string& fieldText) {
  // Checked again here, as the state may have changed since the entries were drawn.
  if (isUnsure(FwdStdManager::instance().get(type).state)) return;
  // The field's text goes along when switching off too, so an edited target is sent either way.
  FwdStdManager::instance().requestChange(type, FwdSetting{fieldText, on ? FeatureState::on : FeatureState::off},
                                          false);
  removeOverlay();
}

std::pair<std::string, std::string> TopBarModel::groupHeader(const std::string& grpId) const {
  auto info = GroupInfoManager::instance().getById(grpId);
  // The group may have left the list while its overlay is open; the header is then blank.
  if (!info) return {"", ""};
  return {info->name, info->nr};
}

std::vector<SwitchRow> TopBarModel::groupSwitches(const std::string& grpId) const {
  auto* manager = GroupManager::existing(grpId);
  const bool locked = outgoingLocked();
  std::vector<SwitchRow> rows;
  // The order is fixed: chooseGroupSwitch() relies on incoming at index 0 and outgoing at index 1.
  for (bool incoming : {true, false}) {
    SwitchRow row;
    row.title = incoming ? S::current().groupIncomingTitle() : S::current().groupOutgoingTitle();
    row.state = manager ? manager->get(incoming) : FeatureState::unknown;
    // The lock concerns outgoing calls only. If group A is fixed on for them, A's outgoing row
    // gets the green lock, while B's, being off, gets the plain lock; B's incoming row keeps its
    // toggle.
    const bool rowLocked = !incoming && locked;
    // The order of the checks matters: the fixed group itself must get the green lock before the
    // general lock is considered, and an unsure state outranks that lock.
    if (row.state == FeatureState::fixedOn) {
      row.trailing = Trailing::greenLock;
    } else if (isUnsure(row.state)) {
      row.trailing = Trailing::disabledSwitch;
    } else if (rowLocked) {
      row.trailing = Trailing::lock;
    } else {
      row.trailing = Trailing::toggle;
    }
    row.on = row.state == FeatureState::on;
    rows.push_back(row);
  }
  return rows;
}

void TopBarModel::chooseGroupSwitch(const std::string& grpId, bool incoming) {
  // Worked out afresh instead of trusting the drawn rows, so a row locked in the meantime refuses
  // the tap.
  auto rows = groupSwitches(grpId);
  const SwitchRow& row = rows[incoming ? 0 : 1];
  if (!row.enabled()) return;
  if (auto* manager = GroupManager::existing(grpId)) manager->requestToTurn(incoming, !row.on);
  removeOverlay();
}

// ---- groups ----

void TopBarModel::onGroupListChanged(const std::vector<NnidJson>& list) {
  // Must run before groups_ is replaced, because it compares the new list with the old one to move
  // the listeners. The key matches the one the destructor uses.
  GroupInfoManager::doDiffRegistration(list, groups_, keyOf(this, kGroupState), [this] { triggerRebuild(); });
  groups_ = list;
  redraw();
}

}  // namespace topbar
