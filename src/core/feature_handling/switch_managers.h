#pragma once
// The on/off features of the user's extension, one singleton each in the
// main worker: do-not-disturb (state by feature-code subscription, switched
// through the web API or by code), call waiting and the PBX's automatic
// configuration switch (both read and switched through the web API).
#include <memory>

#include "feature_handling/feature_handler.h"
#include "feature_handling/feature_state.h"

namespace feature_handling {

class DndManager : public FeatureStateManager {
 public:
  static DndManager& instance();
  ~DndManager() override;

  // To the opposite state: through the web API, or by code when it failed.
  void toggle();
  bool holdsHandler() const { return handler_ != nullptr; }

  // "%23%238*211%23" / "%23%238*210%23" followed by the extension user.
  static std::string onCode(const std::string& ext) { return "%23%238*211%23" + ext; }
  static std::string offCode(const std::string& ext) { return "%23%238*210%23" + ext; }

 private:
  DndManager();
  void startMonitoring();
  void stopMonitoring();

  std::unique_ptr<FeatureHandler> handler_;
};

// A feature whose state is read from the PBX's web API: read when started
// (registered and ready, state unknown) and when a listener is added;
// unknown when stopped.
class PbxReadFeature : public FeatureStateManager {
 public:
  virtual void getPbxState() = 0;

 protected:
  // Run by the subclass's constructor, once getPbxState can be called.
  void listenForPbxState();
  void onListenerAdded() override { getPbxState(); }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class CwManager : public PbxReadFeature {
 public:
  static CwManager& instance();

  void getPbxState() override;
  // Switches off from every state but off and turningOff; reads the PBX
  // again 500 ms later.
  void toggle();

 private:
  CwManager() { listenForPbxState(); }
};

class AutoCfgSwitchManager : public PbxReadFeature {
 public:
  static AutoCfgSwitchManager& instance();

  void getPbxState() override;

 private:
  AutoCfgSwitchManager() { listenForPbxState(); }
};

}  // namespace feature_handling
