#pragma once
// The PBX page's model (screen pbx): the relays the user may switch and the
// PBX's system configurations, all read from and changed through the
// RelaisManager and ConfigManager singletons. Logger "PbxPage".
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feature_handling/pbx_setup_managers.h"
#include "helper/observe.h"
#include "runtime/task.h"
#include "ui/view_context.h"

namespace pbxpage {

enum class PbxPageChange { state };
using PbxPageEvent = ChangeEvent<PbxPageChange>;

// Icon of a relay line, by its modus.
enum class RelayIcon { door, bulb, computer, handle };
RelayIcon relayIcon(int modus);

class PbxPageModel : public Notifier<PbxPageEvent> {
 public:
  // Subscribes to both managers and starts reading relays, the automatic
  // switch and the configurations (not awaited).
  explicit PbxPageModel(ViewContext& context);
  ~PbxPageModel() override;

  // What the body shows.
  bool showsConfigs() const { return configs_.currentConfigList().size() >= 2; }
  bool showsRelays() const { return relais_.hasRelais(); }
  bool showsEmptyText() const { return !showsConfigs() && !showsRelays(); }

  std::vector<feature_handling::Relais> relays() const { return relais_.currentRelaisList(); }
  // A line takes a tap only while its relay is not on.
  static bool relayEnabled(const feature_handling::Relais& relay) {
    return relay.state != FeatureState::on;
  }
  void refreshRelays();
  void tapRelay(int id);

  void refreshConfigs();
  bool autoSwitch() const { return configs_.autoSwitch(); }
  // No input while a change of the switch runs: a double toggle sends once.
  bool autoSwitchBusy() const { return autoSwitchBusy_; }
  void toggleAutoSwitch();
  // The drop-down shows only with a selection.
  const std::optional<feature_handling::PbxConfig>& selection() const { return selection_; }
  std::vector<std::string> configNames() const;
  void chooseConfig(const std::string& name);

 private:
  void onConfigEvent();
  void changed() { notify({PbxPageChange::state}); }
  void toast(const std::string& text);
  // Runs `then` with the request's result while the page lives.
  void whenDone(rt::Task<bool> task, std::function<void(bool)> then);

  ViewContext& context_;
  feature_handling::RelaisManager& relais_;
  feature_handling::ConfigManager& configs_;
  std::optional<feature_handling::PbxConfig> selection_;
  bool autoSwitchBusy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pbxpage
