#pragma once
// ClipboardNotifySingleton: the runner's notice of a clipboard change
// ("onClipboardChanged") reaches every dial pad that watches the clipboard
// through it. Main worker only; one instance, made on first use.
#include <functional>
#include <map>
#include <memory>

class ClipboardNotifySingleton {
 public:
  using Listener = std::function<void()>;
  // A listener's handle for removeListener.
  using ListenerId = int;

  static ClipboardNotifySingleton& instance();

  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);
  // Tells every listener (none: nothing happens).
  void notifyClipboardChanged();
  bool hasListeners() const { return !listeners_.empty(); }

 private:
  ClipboardNotifySingleton() = default;
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextId_ = 1;
};
