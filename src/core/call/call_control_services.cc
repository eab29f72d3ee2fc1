#include "call/call_control_services.h"

#include "logging/logger.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

const logging::Logger kLog("CallControlServices");

// Answers as call control does before the SIP worker has reported anything.
class NoCallControl : public CallControlServices {
 public:
  std::optional<pj::Mode> mode() const override { return std::nullopt; }
  bool bootCompleted() const override { return false; }
  const Identity& identity() const override { return identity_; }
  void addSubscription(const std::shared_ptr<pj::Subscription>&) override {
    kLog.fine("no call control: subscription not filed");
  }
  void removeSubscription(const std::shared_ptr<pj::Subscription>&) override {}
  pj::SubscriptionContainer* getSubscription(const std::string&) override { return nullptr; }
  void doCall(const std::string&, bool, bool) override { kLog.info("cannot make a call, not registered"); }
  rt::Task<std::shared_ptr<pj::UiCall>> placeCall(CallRequest) override {
    kLog.info("cannot make a call, not registered");
    return rt::Task<std::shared_ptr<pj::UiCall>>::fromValue(nullptr);
  }

 private:
  Identity identity_;
};

thread_local CallControlServices* installed = nullptr;
using InstallWishes = std::vector<std::pair<const void*, std::function<void()>>>;
// Made on demand and gone once empty: a plain pointer, so that listeners
// ending at thread exit never meet a list already destroyed.
thread_local InstallWishes* waitingForInstall = nullptr;

}  // namespace

CallControlServices& callControl() {
  // Never destroyed: listeners that are themselves thread-local (the PBX
  // feature managers) leave it at thread exit, which may come after a
  // thread-local stand-in would have gone. One small object per thread.
  thread_local NoCallControl* standIn = new NoCallControl();
  return installed ? *installed : *standIn;
}

void installCallControl(CallControlServices* services) {
  installed = services;
  if (!services || !waitingForInstall) return;
  std::unique_ptr<InstallWishes> waiting(waitingForInstall);
  waitingForInstall = nullptr;
  for (auto& [owner, action] : *waiting) action();
}

bool callControlInstalled() { return installed != nullptr; }

void whenCallControlInstalled(const void* owner, std::function<void()> action) {
  cancelWhenCallControlInstalled(owner);
  if (!waitingForInstall) waitingForInstall = new InstallWishes();
  waitingForInstall->emplace_back(owner, std::move(action));
}

void cancelWhenCallControlInstalled(const void* owner) {
  if (!waitingForInstall) return;
  std::erase_if(*waitingForInstall, [owner](const auto& entry) { return entry.first == owner; });
  if (waitingForInstall->empty()) {
    delete waitingForInstall;
    waitingForInstall = nullptr;
  }
}
