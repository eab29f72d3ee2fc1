/*
 * Caches whether the clipboard holds text and tells the registered pads about changes. A change
 * notice starts an asynchronous read and informs the listeners without waiting for its answer;
 * they are called again if the answer differs from a status known before. The notifier lives per
 * thread from first use until its last listener leaves.
 */
#include "ui/dial_screen/clipboard_notify.h"

namespace {
thread_local std::shared_ptr<ClipboardAccess> tCurrent;
}

std::shared_ptr<ClipboardAccess> ClipboardAccess::current() { return tCurrent; }
void ClipboardAccess::install(std::shared_ptr<ClipboardAccess> access) { tCurrent = std::move(access); }

void ClipboardStatusNotifier::notifyListeners() {
  // A copy: a listener may remove itself.
  auto listeners = listeners_;
  for (auto& [key, listener] : listeners) {
    if (listeners_.count(key)) listener();
  }
}

void ClipboardStatusNotifier::refresh() {
  auto access = ClipboardAccess::current();
  if (!access) return;
  auto asking = access->hasText();
  // The answer can arrive after the notifier was dropped; the expired pointer then stops the
  // callback before it touches this.
  std::weak_ptr<bool> alive = alive_;
  asking.onDone([this, alive, asking] {
    if (!alive.lock()) return;
    bool now = false;
    try {
      now = asking.result();
    } catch (...) {
      // The pads log their own read failures.
    }
    if (status_ == now) return;
    // The first answer settles an undetermined status and is stored without a notice.
    bool first = !status_.has_value();
    status_ = now;
    if (!first) notifyListeners();
  });
}

ClipboardNotifySingleton& ClipboardNotifySingleton::instance() {
  static thread_local ClipboardNotifySingleton single;
  return single;
}

ClipboardStatusNotifier& ClipboardNotifySingleton::notifier() {
  if (!notifier_) notifier_ = std::make_unique<ClipboardStatusNotifier>();
  return *notifier_;
}

void ClipboardNotifySingleton::addListener(CallbackKey key, std::function<void()> listener) {
  notifier().addListener(key, std::move(listener));
}

void ClipboardNotifySingleton::removeListener(CallbackKey key) {
  if (!notifier_) return;
  notifier_->removeListener(key);
  if (!notifier_->hasListeners()) notifier_.reset();
}

void ClipboardNotifySingleton::notifyClipboardChanged() {
  if (!notifier_) return;
  notifier_->refresh();
  notifier_->notifyListeners();
}
