#pragma once
// The telephony settings page's model (screen telSettings): four collapsible
// sections, at most one open. Local preferences live in the Telephony and
// PuiSettings sections; the PBX features are read and switched only through
// their managers (DndManager, CwManager, FwdStdManager, GroupInfoManager and
// GroupManager, VmbManager). Made anew for every requested section. Logger
// "TelephonyPui".
//
// Nothing is stored before both sections have loaded: a row stores its whole
// section, and defaults stored over values never read would lose them. A row
// changes its field in the section as last stored, not in the cached copy:
// the cache is reloaded only after the store's event, and a second row
// stored from it in between would put the first row's field back.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_listening.h"
#include "feature_handling/feature_handler.h"
#include "feature_handling/fwd_type.h"
#include "helper/data_types.h"
#include "helper/observe.h"
#include "runtime/task.h"
#include "ui/main_page/home_types.h"
#include "ui/view_context.h"

namespace telsettings {

enum class TelSettingsChange { state };
using TelSettingsEvent = ChangeEvent<TelSettingsChange>;

// What a switch shows.
struct SwitchLook {
  bool on = false;
  bool enabled = false;
  bool operator==(const SwitchLook&) const = default;
};

// Do-not-disturb and call waiting: on while on or turning on; input only
// while exactly on or off (the manager's own request runs otherwise).
SwitchLook featureSwitch(FeatureState state);
// Signalling of call waiting: the stored value, enabled only while call
// waiting is on.
SwitchLook signallingSwitch(bool stored, FeatureState callWaiting);

// A forwarding tile by its state.
struct FwdTileLook {
  bool fieldEnabled = false;
  SwitchLook toggle;
  bool operator==(const FwdTileLook&) const = default;
};
FwdTileLook fwdTileLook(FeatureState state);

// The end of a group line.
enum class GroupLineEnd { greenLock, toggle, secondaryLock };
struct GroupLineLook {
  bool locked = false;
  GroupLineEnd end = GroupLineEnd::toggle;
  SwitchLook toggle;
  bool operator==(const GroupLineLook&) const = default;
};
// `anyOutgoingFixed`: some listed group is fixed on for outgoing calls.
GroupLineLook groupLineLook(FeatureState state, bool incoming, bool anyOutgoingFixed);

// "F1" to "F12", then the stored key upper-cased when it is none of them.
struct CallStartKeys {
  std::vector<std::string> keys;
  std::string current;  // "" for no key
};
CallStartKeys callStartKeys(const std::string& stored);

// A block of the groups section.
struct GroupBlock {
  std::size_t index = 0;
  std::string grpId;
  std::string title;  // "name: nr", or nr
  // Only the first 20 groups have a quick-access entry.
  bool hasShowIcon = false;
  bool showIcon = false;
  GroupLineLook incoming;
  GroupLineLook outgoing;
};

class TelSettingsModel : public Notifier<TelSettingsEvent>, public ConfigListeningMixin {
 public:
  TelSettingsModel(ViewContext& context, OpenTelSection section);
  ~TelSettingsModel() override;

  rt::Task<void> ready() const { return ready_; }
  bool loaded() const { return loaded_; }

  // ---- sections ----
  OpenTelSection openSection() const { return open_; }
  void switchExpansion(bool expanded, OpenTelSection section);
  std::optional<std::size_t> expandedGroup() const { return expandedGroup_; }
  void switchGroupExpansion(bool expanded, std::size_t index);
  // Each rebuild of the content (never each paint): forgets the expanded
  // group outside the groups section, reads call waiting again while the
  // reachability section is open.
  void beginDraw();

  // ---- reachability ----
  SwitchLook dnd() const;
  void toggleDnd();
  bool dndShowIconShown() const { return dndShowIconShown_; }
  void toggleDndShowIcon();
  bool showQuickAccessDnd();
  void setShowQuickAccessDnd(bool on);
  SwitchLook callWaiting() const;
  void toggleCallWaiting();
  SwitchLook signalCallWaiting();
  void setSignalCallWaiting(bool on);
  // The own box: shown only with a known personal box.
  bool ownVmbShown() const { return vmbId_ && !vmbId_->empty(); }
  bool ownVmbActive() const { return vmbActive_; }
  bool ownVmbBusy() const { return vmbBusy_; }
  void toggleOwnVmb();

  // ---- outgoing calls ----
  bool dialWithoutCheck();
  void setDialWithoutCheck(bool on);
  bool callAnonymous();
  void setCallAnonymous(bool on);
  // A tap on the line stores the inverse.
  void tapAnonymousLine();
  bool anonymousShowIconShown() const { return anonymousShowIconShown_; }
  void toggleAnonymousShowIcon();
  bool showQuickAccessAnonymous();
  void setShowQuickAccessAnonymous(bool on);
  CallStartKeys callStartKeys();
  // "" (the "---" entry) for no key.
  void chooseCallStartKey(const std::string& key);

  // ---- forwarding ----
  bool showQuickAccessFwd();
  void setShowQuickAccessFwd(bool on);
  std::string fwdTarget(feature_handling::FwdType type) const;
  FwdTileLook fwdTile(feature_handling::FwdType type) const;
  // Enter or focus loss in the field: a target that differs from the
  // manager's (and from the one just sent) goes to the PBX once.
  void commitFwdTarget(feature_handling::FwdType type, const std::string& text);
  void switchFwd(feature_handling::FwdType type, bool on, const std::string& text);

  // ---- groups ----
  std::vector<GroupBlock> groupBlocks();
  // The groups of the PBX's list beyond those taken: the section says how
  // many (none when 0).
  std::size_t groupsLeftOut() const;
  void setGroupShowIcon(std::size_t index, bool on);
  void switchGroup(const std::string& grpId, bool incoming, bool on);
  void tapGroupLine(const std::string& grpId, bool incoming);

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return context_.mounted(); }

 private:
  void changed() { notify({TelSettingsChange::state}); }
  void onGroupListChanged(const std::vector<feature_handling::NnidJson>& list);
  rt::Task<void> readOwnVmb();
  rt::Task<void> setOwnVmb(bool wanted);
  // `change` made in the section as stored, once both sections have loaded;
  // it answers whether it changed anything (nothing is stored otherwise).
  template <typename Section>
  void storeChanged(CfgCat cat, std::function<bool(Section&)> change);
  void storePui(std::function<bool(PuiSettings&)> change);
  void storeTelephony(std::function<bool(Telephony&)> change);

  ViewContext& context_;
  OpenTelSection open_;
  bool dndShowIconShown_ = false;
  bool anonymousShowIconShown_ = false;
  std::optional<std::size_t> expandedGroup_;
  std::optional<std::string> vmbId_;
  bool vmbActive_ = false;
  bool vmbBusy_ = false;
  std::vector<feature_handling::NnidJson> groups_;
  // The last target each field sent: Enter and then focus loss send once.
  std::map<feature_handling::FwdType, std::string> sentTargets_;
  bool loaded_ = false;
  rt::Task<void> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace telsettings
