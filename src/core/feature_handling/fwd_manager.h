#pragma once
// Call forwarding: the PBX forwards calls when the extension is busy, at
// once, or when a call is not answered in time. FwdStdManager (one in the
// main worker) keeps a target and a state for each case: read from the web
// API's subscriber properties when monitoring starts, followed through one
// feature-code subscription per case, switched through the web API, or by
// dialling the case's code when the web API has failed.
//
//   auto& fwd = FwdStdManager::instance();
//   fwd.requestChange(FwdType::immediate, {"0301234", FeatureState::on});
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "feature_handling/feature_handler.h"
#include "feature_handling/feature_state.h"
#include "feature_handling/fwd_type.h"
#include "feature_handling/pbx_web_api.h"
#include "helper/data_types.h"
#include "runtime/clock.h"

namespace feature_handling {

struct FwdSetting {
  std::optional<std::string> target;
  FeatureState state = FeatureState::unknown;
};

// One case as the web API reports it.
struct FwdRead {
  FeatureState state = FeatureState::off;
  std::optional<std::string> number;
  bool operator==(const FwdRead&) const = default;
};
using FwdReadMap = std::map<FwdType, FwdRead>;

// The codes as held (URL-encoded): "*21*" target "%23" ext, "%2321%23" ext.
std::string fwdOnCode(FwdType type, const std::string& target, const std::string& ext);
std::string fwdOffCode(FwdType type, const std::string& ext);
// A target as codes can carry it: blanks and separators removed as from a
// dialled number, then digits with an optional leading "+"; else none.
std::optional<std::string> cleanForwardingTarget(const std::string& text);

class FwdStdManager;

// One case: its setting, its feature-code subscription and the timers that
// resolve a turning state (web API read) and tell the listeners, each 3 s
// after the last change.
class FwdHandler {
 public:
  FwdHandler(FwdStdManager& manager, FwdType type, FwdSetting setting);
  ~FwdHandler();
  FwdHandler(const FwdHandler&) = delete;
  FwdHandler& operator=(const FwdHandler&) = delete;

  FwdType type() const { return type_; }
  FwdSetting& setting() { return setting_; }
  FeatureState state() const { return setting_.state; }
  // The case's code handler, or null before the first subscribe.
  FeatureHandler* featureHandler() const { return handler_.get(); }

  // Follows the on code of `target`; hideTarget keeps the setting's target.
  void subscribe(const std::string& target, bool hideTarget = false);
  void unsubscribe();
  void onNewState(FeatureState state);
  void getStateFromWebApi();

 private:
  FwdStdManager& manager_;
  FwdType type_;
  FwdSetting setting_;
  std::unique_ptr<FeatureHandler> handler_;
  rt::Timer resolveTimer_;
  rt::Timer informTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class FwdStdManager : public ApiAndRegStateMixin, public MonitoringMixin {
 public:
  static FwdStdManager& instance();
  ~FwdStdManager() override;

  // The live setting of the case.
  FwdSetting& get(FwdType type) { return handler(type).setting(); }
  FwdHandler& handler(FwdType type) { return *handlers_[static_cast<std::size_t>(type)]; }
  // A case exactly on with a target.
  bool isEnabled() const;
  // All three unknown.
  bool isUnknown() const;
  bool webApiAnswered() const { return webApiAnswered_; }
  bool monitoring() const { return monitoring_; }

  // Asks the PBX to bring `type` to the wanted state and target; nrChanged:
  // a new number for a case that stays off.
  void requestChange(FwdType type, const FwdSetting& wanted, bool nrChanged = false);
  // True when started; the settings follow when the PBX has answered.
  bool startMonitoring();
  void stopMonitoring();

  // The cases present in a subscriber-properties answer.
  static FwdReadMap processJson(const PbxAnswer& answer);
  void onHttpFwdUpdate(const FwdReadMap& read);
  void requestToTurnOn(FwdType type, const std::string& target);
  void requestToTurnOff(FwdType type, const std::optional<std::string>& number);

 private:
  FwdStdManager();
  void applyInitialRead(const FwdReadMap& read);

  std::array<std::unique_ptr<FwdHandler>, 3> handlers_;
  bool webApiAnswered_ = false;
  bool monitoring_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace feature_handling
