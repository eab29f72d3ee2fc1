/*
 * Holds the routes, dialogs, toasts, banners and overlay name of the frame, and notifies with the
 * kind of layer that changed. A dialog closes through answerDialog(), whether by a button, a
 * dismissal or its closer. Banners are shown as toasts: dismissToast() recognises the banner's id,
 * runs its closing callback and shows the next one waiting.
 */
#include "ui/navigator.h"

#include <algorithm>

#include "l10n/s.h"

Navigator::~Navigator() {
  for (auto& [id, timer] : toastTimers_) timer.cancel();
}

void Navigator::push(std::string route) {
  routes_.push_back(std::move(route));
  notify(NavEvent{NavChange::routes});
}

bool Navigator::pop() {
  if (routes_.size() <= 1) return false;
  routes_.pop_back();
  notify(NavEvent{NavChange::routes});
  return true;
}

int Navigator::showDialog(DialogRequest request) {
  // Dialogs and toasts draw from the same counter, so their ids never coincide.
  int id = nextId_++;
  if (request.closer) *request.closer = [this, id] { answerDialog(id, std::nullopt); };
  dialogs_.push_back(DialogEntry{id, std::move(request)});
  notify(NavEvent{NavChange::dialogs});
  return id;
}

void Navigator::answerDialog(int id, std::optional<int> answer) {
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [id](const DialogEntry& d) { return d.id == id; });
  if (it == dialogs_.end()) return;
  // closesOn may refuse an answer: the dialog then stays open and onAnswer doesn't run. An empty
  // answer skips this test, so a dismissal can't be refused.
  if (answer && it->request.closesOn && !it->request.closesOn(*answer)) return;
  // Taken out before the erase destroys the entry. The callback runs last, when the dialog is
  // already gone, so it may open another one.
  auto onAnswer = std::move(it->request.onAnswer);
  dialogs_.erase(it);
  notify(NavEvent{NavChange::dialogs});
  if (onAnswer) onAnswer(answer);
}

bool Navigator::dismissDialog() {
  if (dialogs_.empty() || !dialogs_.back().request.dismissible) return false;
  answerDialog(dialogs_.back().id, std::nullopt);
  return true;
}

bool Navigator::escapeDialog() {
  if (dialogs_.empty()) return false;
  const DialogEntry& last = dialogs_.back();
  if (last.request.dismissible) return dismissDialog();
  if (!last.request.escapeButton) return false;
  // Copied because answerDialog() may erase the entry that last refers to.
  const int id = last.id;
  answerDialog(id, *last.request.escapeButton);
  // Looks for the id, not an empty list: closesOn may have kept the dialog, or onAnswer may have
  // opened a new one.
  return std::none_of(dialogs_.begin(), dialogs_.end(), [id](const DialogEntry& d) { return d.id == id; });
}

int Navigator::showToast(std::string text, rt::Duration duration) {
  int id = nextId_++;
  toasts_.push_back(ToastEntry{id, std::move(text)});
  // The navigator outlives its timers: the destructor cancels them.
  toastTimers_[id] = rt::startTimer(duration, [this, id] { dismissToast(id); });
  notify(NavEvent{NavChange::toasts});
  return id;
}

// Reached from the toast's timer as well as from callers, so the timer entry is dropped first and
// an id that is already gone is harmless.
void Navigator::dismissToast(int id) {
  auto timer = toastTimers_.find(id);
  if (timer != toastTimers_.end()) {
    timer->second.cancel();
    toastTimers_.erase(timer);
  }
  auto it = std::find_if(toasts_.begin(), toasts_.end(), [id](const ToastEntry& t) { return t.id == id; });
  if (it == toasts_.end()) return;
  toasts_.erase(it);
  notify(NavEvent{NavChange::toasts});
  if (bannerToast_ == id) {
    // Both banner fields are cleared before the callback. If it queues a banner, the front of the
    // queue is shown at once, and the showNextBanner() below then finds the place taken and
    // returns.
    bannerToast_.reset();
    auto closed = std::move(bannerClosed_);
    bannerClosed_ = nullptr;
    if (closed) closed();
    showNextBanner();
  }
}

void Navigator::queueBanner(std::string text, rt::Duration duration, std::function<void()> onClosed) {
  banners_.push_back(Banner{std::move(text), duration, std::move(onClosed)});
  if (!bannerToast_) showNextBanner();
}

void Navigator::showNextBanner() {
  if (bannerToast_ || banners_.empty()) return;
  Banner next = std::move(banners_.front());
  banners_.pop_front();
  bannerClosed_ = std::move(next.onClosed);
  bannerToast_ = showToast(std::move(next.text), next.duration);
}

void Navigator::setOverlay(std::optional<std::string> name) {
  if (overlay_ == name) return;
  overlay_ = std::move(name);
  notify(NavEvent{NavChange::overlay});
}

Navigator& navigatorKey() {
  thread_local Navigator navigator;
  return navigator;
}

const S& NavigatorContext::texts() const { return S::current(); }
