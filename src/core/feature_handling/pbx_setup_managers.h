#pragma once
// Relays the user may switch and the PBX's system configurations, one
// singleton each in the main worker. Both read the PBX when the account is
// registered (again on every registration report) and drop their lists
// when the registration ends.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/data_types.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "helper/reg_state_mixin.h"
#include "runtime/task.h"

namespace feature_handling {

struct Relais {
  int id = 0;
  std::string name;
  std::string identnummer;
  int modus = 0;  // 1 door, 2 light, 5 computer
  FeatureState state = FeatureState::unknown;
  bool operator==(const Relais& other) const { return id == other.id; }
};

// Positions are the notifier's event kinds: never reorder.
enum class RelaisEventType { listChanged, relaisChanged };
// relaisChanged carries the relay.
using RelaisEvent = ChangeEvent<RelaisEventType, std::optional<Relais>>;

class RelaisManager : public Notifier<RelaisEvent>, public RegStateMixin {
 public:
  // Relays taken from one answer: a PBX switches a few doors and lights, a
  // few dozen with all its extension cards; each is a line of the PBX page.
  // The rest of a longer list is left out with one warning.
  static constexpr std::size_t kMaxRelais = 500;

  static RelaisManager& instance();
  ~RelaisManager() override;

  bool hasRelais() const { return !relais_.empty(); }
  std::vector<Relais> currentRelaisList() const { return relais_; }

  // Reads and filters the PBX's list, merges it into the current one.
  rt::Task<std::vector<Relais>> updateRelaisList();
  // The PBX's list, unfiltered (read at most twice), its first kMaxRelais
  // relays.
  rt::Task<std::vector<Relais>> getRelaisList();
  static std::vector<Relais> getFilteredRelaisList(std::vector<Relais> list);
  // Switches a listed relay on; it reads off again 5 s later.
  rt::Task<bool> setRelaisStatus(Relais relais);
  void clearList();
  static std::optional<Relais> relaisFromMap(const Json& map);

 private:
  RelaisManager();
  Relais* find(int id);

  std::vector<Relais> relais_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct PbxConfig {
  int id = 0;
  std::string bezeich;
  bool current = false;
  bool operator==(const PbxConfig&) const = default;
};

// Positions are the notifier's event kinds: never reorder.
enum class PbxConfigsEventTypes { configListChange, configChange, autoSwitchChange };
struct PbxConfigsEvents {
  PbxConfigsEventTypes change;
  std::optional<PbxConfig> config;  // configChange
  bool autoSwitch = false;          // autoSwitchChange
  int uniqueType() const { return static_cast<int>(change); }
};

class ConfigManager : public Notifier<PbxConfigsEvents>, public RegStateMixin {
 public:
  // Configurations taken from one answer: a PBX has a few (day, night,
  // holidays), each an entry of the page's drop-down. The rest of a longer
  // list is left out with one warning.
  static constexpr std::size_t kMaxConfigs = 100;

  static ConfigManager& instance();
  ~ConfigManager() override;

  std::vector<PbxConfig> currentConfigList() const { return configs_; }
  bool autoSwitch() const { return autoSwitch_; }

  // Reads the PBX's list, its first kMaxConfigs configurations.
  rt::Task<std::vector<PbxConfig>> getConfigList();
  rt::Task<std::optional<bool>> getAutoConfig();
  rt::Task<bool> setConfig(PbxConfig config);
  rt::Task<bool> setAutoConfig(bool value);
  void clearConfigList();
  static std::optional<PbxConfig> pbxConfigFromMap(const Json& map);

 private:
  ConfigManager();

  std::vector<PbxConfig> configs_;
  bool autoSwitch_ = false;
};

}  // namespace feature_handling
