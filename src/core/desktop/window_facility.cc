/*
 * Keeps the registry of window listeners, a window simulated purely in memory, and one attached
 * window per thread. The simulated operations change their state before they emit the matching
 * event, so a listener that queries the window sees the new state; destroy() is the exception and
 * sends its event first. "seen" and "unseen" come from comparing isSeen() with the last value
 * sent. The coroutines at the end drive the attached window through the same interface.
 */
#include "desktop/window_facility.h"

#include <algorithm>
#include <cmath>

#include "helper/number_text.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace desktop {

namespace {
const logging::Logger kLog("DesktopWindow");

std::shared_ptr<WindowFacility>& current() {
  // One slot per thread: a window attached on one thread is not seen from another.
  thread_local std::shared_ptr<WindowFacility> window;
  return window;
}

std::string number(double value) {
  if (value == std::floor(value)) return std::to_string(static_cast<long long>(value)) + ".0";
  return helper::fixedText(value, 6);
}
}  // namespace

std::string describe(const WindowSize& size) {
  return "Size(" + number(size.width) + ", " + number(size.height) + ")";
}

void WindowFacility::addListener(const void* owner, WindowCallbacks callbacks) {
  // Keeps one entry per owner; an owner that registers again moves to the end of the call order.
  removeListener(owner);
  listeners_.push_back({owner, std::make_shared<WindowCallbacks>(std::move(callbacks))});
}

void WindowFacility::removeListener(const void* owner) {
  std::erase_if(listeners_, [owner](const Entry& e) { return e.owner == owner; });
}

// Listeners may add or remove listeners while they run: work on a copy.
void WindowFacility::emitEvent(const std::string& name) {
  // The copy shares ownership of the callbacks, so a set removed during the round stays alive and
  // is still called, while one added waits for the next event.
  auto listeners = listeners_;
  for (auto& e : listeners) {
    if (e.callbacks->onEvent) e.callbacks->onEvent(name);
  }
}

void WindowFacility::emitResize() {
  emitEvent("resize");
  auto listeners = listeners_;
  for (auto& e : listeners) {
    if (e.callbacks->onResize) e.callbacks->onResize();
  }
}

void WindowFacility::emitClose() {
  auto listeners = listeners_;
  for (auto& e : listeners) {
    if (e.callbacks->onClose) e.callbacks->onClose();
  }
}

void WindowFacility::emitSeenChange() {
  const bool seen = isSeen();
  if (seen == seen_) return;
  // Stored before emitting, so a listener that changes the window again compares with the new
  // value.
  seen_ = seen;
  emitEvent(seen ? "seen" : "unseen");
}

void HeadlessWindow::show() {
  if (destroyed_ || visible_) return;
  visible_ = true;
  emitEvent("show");
  emitSeenChange();
}

void HeadlessWindow::hide() {
  if (destroyed_ || !visible_) return;
  // Focus goes first, so listeners get "blur" before "hide" and while the window still counts as
  // visible.
  blur();
  visible_ = false;
  emitEvent("hide");
  emitSeenChange();
}

void HeadlessWindow::minimize() {
  if (destroyed_ || minimized_) return;
  blur();
  minimized_ = true;
  emitEvent("minimize");
  emitSeenChange();
}

void HeadlessWindow::restore() {
  if (destroyed_ || !minimized_) return;
  minimized_ = false;
  emitEvent("restore");
  emitSeenChange();
}

void HeadlessWindow::focus() {
  if (destroyed_ || focused_ || !visible_ || minimized_) return;
  focused_ = true;
  emitEvent("focus");
}

void HeadlessWindow::blur() {
  if (!focused_) return;
  focused_ = false;
  emitEvent("blur");
}

void HeadlessWindow::setAlwaysOnTop(bool on) {
  if (alwaysOnTop_ != on) aboveHistory.push_back(on);
  alwaysOnTop_ = on;
}

void HeadlessWindow::setSize(WindowSize size) {
  // Each side is raised on its own: with a minimum of 400x300, a request for 200x500 becomes
  // 400x500.
  size.width = std::max(size.width, minimum_.width);
  size.height = std::max(size.height, minimum_.height);
  requested_ = size;
  if (!answerLater_) configure(size);
}

// Applies the size as given, without the minimum; an unchanged size sends nothing.
void HeadlessWindow::configure(WindowSize size) {
  if (size == size_) return;
  size_ = size;
  emitResize();
}

void HeadlessWindow::setFrameSize(WindowSize frame) {
  if (frame == frame_) return;
  frame_ = frame;
  emitEvent("frame");
}

void HeadlessWindow::destroy() {
  if (destroyed_) return;
  emitEvent("destroy");
  destroyed_ = true;
  visible_ = false;
  emitSeenChange();
}

void HeadlessWindow::requestClose() {
  if (destroyed_) return;
  if (preventClose_) {
    emitClose();
  } else {
    destroy();
  }
}

WindowFacility& windowFacility() {
  auto& window = current();
  if (!window) window = std::make_shared<HeadlessWindow>();
  return *window;
}

void setWindowFacility(std::shared_ptr<WindowFacility> window) { current() = std::move(window); }

rt::Task<void> showAndFocusWindow() {
  kLog.finer("showAndFocusWindow");
  // Hold the window for the whole run, even if another is attached meanwhile.
  windowFacility();
  // The call above has filled an empty slot, so this copy is not null.
  std::shared_ptr<WindowFacility> keep = current();
  WindowFacility& window = *keep;
  window.show();
  window.restore();
  // A window already on top must stay so; the path below ends by switching it off.
  if (window.isAlwaysOnTop()) {
    kLog.finer("showAndFocusWindow: isAlwaysOnTop");
    window.focus();
    co_return;
  }
  kLog.finer("showAndFocusWindow: push app to front");
  window.setAlwaysOnTop(true);
  window.focus();
  auto wait = rt::delay(std::chrono::milliseconds(100));
  co_await wait;
  window.setAlwaysOnTop(false);
}

rt::Task<void> popupFromHidden() {
  auto front = showAndFocusWindow();
  co_await front;
}

}  // namespace desktop
