#pragma once
// The clipboard as the pads see it, and the one place that tells every pad
// watching it that its content changed (the runner reports the change on
// the native channel; the main page forwards it here). Main worker only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "helper/observe.h"
#include "runtime/task.h"

// Reading the clipboard; both operations may fail (throw).
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual rt::Task<bool> hasText() = 0;
  virtual rt::Task<std::optional<std::string>> readText() = 0;

  // The worker's clipboard: the desktop's once the views installed it; none before.
  static std::shared_ptr<ClipboardAccess> current();
  static void install(std::shared_ptr<ClipboardAccess> access);
};

// Whether the clipboard holds text, undetermined until first read; listeners
// hear every change notice.
class ClipboardStatusNotifier {
 public:
  std::optional<bool> status() const { return status_; }
  void addListener(CallbackKey key, std::function<void()> listener) { listeners_[key] = std::move(listener); }
  void removeListener(CallbackKey key) { listeners_.erase(key); }
  bool hasListeners() const { return !listeners_.empty(); }
  // Reads the status again; listeners hear it once more when it changed.
  void refresh();
  void notifyListeners();

 private:
  std::optional<bool> status_;
  std::map<CallbackKey, std::function<void()>> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ClipboardNotifySingleton {
 public:
  static ClipboardNotifySingleton& instance();

  // The held notifier, made when there is none.
  ClipboardStatusNotifier& notifier();
  bool holdsNotifier() const { return notifier_ != nullptr; }
  void addListener(CallbackKey key, std::function<void()> listener);
  // The last listener gone drops the notifier.
  void removeListener(CallbackKey key);
  // Re-reads the status and tells every listener at once; nothing without a notifier.
  void notifyClipboardChanged();

 private:
  std::unique_ptr<ClipboardStatusNotifier> notifier_;
};
