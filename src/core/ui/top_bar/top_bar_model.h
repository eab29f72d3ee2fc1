#pragma once
// The top bar's model: the bar colour (calls or idle), the quick-access row
// (group menus, anonymous toggle, forwarding, do-not-disturb, voicemail,
// registration indicator, left to right), the number-search header that
// replaces the row, and the forwarding and group overlays below it.
//
// Made when the bar is shown; the destructor removes every listener it
// added, in the reverse of the order they were added.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config_listening.h"
#include "contacts/nr_search.h"
#include "feature_handling/feature_handler.h"
#include "feature_handling/fwd_manager.h"
#include "feature_handling/vmb_manager.h"
#include "ui/main_page_link.h"
#include "ui/top_bar/status_buttons.h"

namespace topbar {

enum class ControlKind { group, anonymous, forwarding, dnd, vmb, registerCircle };

struct RowControl {
  ControlKind kind;
  std::string grpId;  // group menus
  // "topbar.register", "topbar.group_<grpId>" ...
  std::string name() const;
  bool operator==(const RowControl&) const = default;
};

struct GroupMenu {
  std::string grpId;
  std::string nr;
  std::string tooltip;
  bool unknown = true;
  bool loggedInIncoming = false;
  bool loggedInOutgoing = false;  // the number on a green label
  Color iconColor;
};

// Where an overlay panel goes, in window coordinates.
struct OverlayPlacement {
  int left = 0;
  int top = 0;
  int width = 0;
  bool operator==(const OverlayPlacement&) const = default;
};
// Below the button whose right edge and bottom edge are given.
OverlayPlacement placeOverlay(int windowWidth, int buttonRight, int buttonBottom);
// The row's scroll offset after a wheel step, kept within 0 .. maxExtent.
double clampScroll(double offset, double delta, double maxExtent);

enum class OverlayKind { forwarding, group };
// The name the overlay helper shows it under.
std::string overlayName(OverlayKind kind);
struct OpenOverlay {
  OverlayKind kind;
  std::string grpId;
  OverlayPlacement place;
};

struct FwdEntry {
  feature_handling::FwdType type;
  std::string target;
  bool editable = false;    // accepts input: neither on nor unsure
  bool readOnlyStyle = false;  // drawn disabled: on
  bool switchOn = false;
  bool switchEnabled = false;
};

enum class Trailing { greenLock, disabledSwitch, lock, toggle };
struct SwitchRow {
  std::string title;
  FeatureState state = FeatureState::unknown;
  Trailing trailing = Trailing::disabledSwitch;
  bool on = false;  // the switch's value
  bool enabled() const { return trailing == Trailing::toggle; }
  // The title followed by "true" (on or fixedOn) or "false".
  std::string key() const;
};

class TopBarModel : public RedrawModel, public ConfigListeningMixin {
 public:
  static constexpr int kBarHeight = 56;
  static constexpr int kDrawerButtonWidth = 60;
  static constexpr std::size_t kMaxGroups = 20;

  // `calls`: the current calls without hidden ones; may be null (no calls).
  TopBarModel(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls);
  ~TopBarModel() override;

  // Loaded configuration (tests await it).
  rt::Task<void> ready() const { return ready_; }
  // Redraws: the main page's state (search, drawer badge) changed.
  void refresh() { redraw(); }

  // ---- the bar ----
  Color barColor() const { return barColor_; }
  int callCount() const { return callCount_; }
  bool narrow() const { return link_.narrow(); }
  // Drawer button badge (narrow layout).
  Badge drawerBadge() const;
  // Width of the actions box; nothing is drawn in it when not above 0.
  int actionsWidth() const;
  // The pending search's header, or none while the row shows.
  std::optional<std::string> searchHeader() const;
  void closeSearch();
  void openDrawer() { link_.openDrawer(); }

  // ---- the row, left to right ----
  std::vector<RowControl> row() const;
  std::vector<GroupMenu> groupMenus() const;
  bool outgoingLocked() const;
  bool showVmbIcon() const { return showVmbIcon_; }
  bool interactiveRegisterIndicator();
  bool anonymous() const { return anonymous_; }
  Color anonymousColor() const;
  std::string anonymousTooltip() const;
  Color forwardingColor() const;
  bool forwardingUnknown() const;

  // Taps and long presses; a long press never also counts as a tap.
  void tapAnonymous();
  // `anchorRight`/`anchorBottom`: the button's edges in window coordinates.
  void tapForwarding(int anchorRight, int anchorBottom);
  void tapGroup(const std::string& grpId, int anchorRight, int anchorBottom);
  void longPress(ControlKind kind);
  void openVoicemail();
  // The row was scrolled (by the wheel or otherwise).
  void onRowScrolled() { removeOverlay(); }

  // ---- overlays ----
  const std::optional<OpenOverlay>& overlay() const { return overlay_; }
  void removeOverlay();
  std::vector<FwdEntry> forwardingEntries() const;
  // The switch of a forwarding entry, with the field's text.
  void switchForwarding(feature_handling::FwdType type, bool on, const std::string& fieldText);
  // Header of the group overlay: name and number.
  std::pair<std::string, std::string> groupHeader(const std::string& grpId) const;
  // Incoming, then outgoing.
  std::vector<SwitchRow> groupSwitches(const std::string& grpId) const;
  // Tap on a switch row (incoming or outgoing); ignored unless enabled.
  void chooseGroupSwitch(const std::string& grpId, bool incoming);

  // Reactions (public for the managers' callbacks and tests).
  void onCallCountChanged();
  void onVmbEvent(const std::vector<feature_handling::VmbEvent>& events);
  void onGroupListChanged(const std::vector<feature_handling::NnidJson>& list);

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return mounted_; }

 private:
  Color prepareBarColor() const;
  void onVmbChanged();
  void onVmbMessagesChanged();
  void setIndicator();
  bool shouldShowVmbIcon();
  bool modePending() const;
  void triggerRebuild();
  void openOverlay(OverlayKind kind, const std::string& grpId, int anchorRight, int anchorBottom);

  MainPageLink& link_;
  std::shared_ptr<contacts::CallsView> calls_;
  std::shared_ptr<void> callsSubscription_;
  bool mounted_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int callCount_ = 0;
  bool anonymous_ = false;
  std::vector<feature_handling::NnidJson> groups_;
  bool showVmbIcon_ = false;
  std::optional<feature_handling::MessageIds> newMsgIds_;
  Color barColor_;
  std::optional<OpenOverlay> overlay_;
  rt::Task<void> ready_;
  std::vector<rt::Task<bool>> stores_;
};

}  // namespace topbar
