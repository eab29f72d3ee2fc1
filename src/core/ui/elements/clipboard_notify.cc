/*
 * Calls registered listeners in the order they were added, from an instance that each thread has
 * for itself.
 */
#include "ui/elements/clipboard_notify.h"

#include <vector>

ClipboardNotifySingleton& ClipboardNotifySingleton::instance() {
  static thread_local ClipboardNotifySingleton singleton;
  return singleton;
}

ClipboardNotifySingleton::ListenerId ClipboardNotifySingleton::addListener(Listener listener) {
  ListenerId id = nextId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void ClipboardNotifySingleton::removeListener(ListenerId id) { listeners_.erase(id); }

void ClipboardNotifySingleton::notifyClipboardChanged() {
  // A listener may remove itself (or others) while being told.
  std::vector<Listener> now;
  // Because of the copies, a listener removed during the round is still called in it, and one
  // added waits for the next.
  for (const auto& [id, listener] : listeners_) now.push_back(listener);
  for (const auto& listener : now) listener();
}
