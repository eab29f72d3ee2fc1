#pragma once
// The main window as the application controls it: show, hide, minimise,
// restore, focus, size, minimum size, always on top, prevent close and
// destroy, and its events. GTK-free, so view-models can use it. The
// runner's window is attached at start (desktop_window.h); until then, and
// in headless tests, a HeadlessWindow stands in that keeps the same state
// and sends the same events.
//
// Events, by name: "show", "hide", "minimize", "restore", "focus", "blur",
// "resize", "move", "maximize", "unmaximize", "destroy", "seen" and
// "unseen" when isSeen() changes, and "frame" when the window manager's
// frame around the window changes (frameSize()). A close request (the close button)
// reaches onClose only while prevent close is on; otherwise the window
// closes as usual.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace desktop {

struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};
std::string describe(const WindowSize& size);

struct WindowCallbacks {
  std::function<void(const std::string& event)> onEvent;
  // A new size (also sent as the event "resize").
  std::function<void()> onResize;
  std::function<void()> onClose;
};

class WindowFacility {
 public:
  virtual ~WindowFacility() = default;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  // Undoes a minimisation.
  virtual void restore() = 0;
  virtual void focus() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  // Sizes in logical pixels.
  virtual void setSize(WindowSize size) = 0;
  virtual void setMinimumSize(WindowSize size) = 0;
  virtual void setPreventClose(bool on) = 0;
  virtual void destroy() = 0;

  // Shown (a minimised window still counts as visible).
  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  // On the screen for the user to see: shown and mapped, neither minimised
  // nor withdrawn. The keyboard focus says nothing of it: a window manager
  // may leave the focus on a window it minimised.
  virtual bool isSeen() const = 0;
  virtual bool isFocused() const = 0;
  virtual bool isAlwaysOnTop() const = 0;
  virtual bool preventClose() const = 0;
  virtual WindowSize size() const = 0;
  // The work area of the monitor the window is on; none when unknown.
  virtual std::optional<WindowSize> workArea() const = 0;
  // What the window manager's frame (title bar, borders) adds to the
  // window's size; nothing while unknown.
  virtual WindowSize frameSize() const = 0;

  // One set of callbacks per owner; adding again replaces it.
  void addListener(const void* owner, WindowCallbacks callbacks);
  void removeListener(const void* owner);

 protected:
  void emitEvent(const std::string& name);
  void emitResize();
  void emitClose();
  // Sends "seen" or "unseen" when isSeen() changed since the last time.
  void emitSeenChange();

 private:
  bool seen_ = false;
  struct Entry {
    const void* owner;
    std::shared_ptr<WindowCallbacks> callbacks;
  };
  std::vector<Entry> listeners_;
};

// A window without a display: keeps the state the operations set and sends
// the events a window manager would.
class HeadlessWindow : public WindowFacility {
 public:
  void show() override;
  void hide() override;
  void minimize() override;
  void restore() override;
  void focus() override;
  void setAlwaysOnTop(bool on) override;
  void setSize(WindowSize size) override;
  void setMinimumSize(WindowSize size) override { minimum_ = size; }
  void setPreventClose(bool on) override { preventClose_ = on; }
  void destroy() override;

  bool isVisible() const override { return visible_; }
  bool isMinimized() const override { return minimized_; }
  bool isSeen() const override { return visible_ && !minimized_ && !destroyed_; }
  bool isFocused() const override { return focused_; }
  bool isAlwaysOnTop() const override { return alwaysOnTop_; }
  bool preventClose() const override { return preventClose_; }
  WindowSize size() const override { return size_; }
  std::optional<WindowSize> workArea() const override { return workArea_; }
  WindowSize frameSize() const override { return frame_; }

  // What a user or the window manager does.
  void requestClose();
  void blur();
  void setWorkArea(std::optional<WindowSize> area) { workArea_ = area; }
  // The window manager frames the window (the event "frame").
  void setFrameSize(WindowSize frame);
  // A size the window manager or the user gives the window.
  void configure(WindowSize size);
  // While on, setSize only asks (see requestedSize()): the size comes
  // later, through configure(), as from a busy window manager.
  void setAnswerLater(bool on) { answerLater_ = on; }
  std::optional<WindowSize> requestedSize() const { return requested_; }
  WindowSize minimumSize() const { return minimum_; }
  bool destroyed() const { return destroyed_; }
  // Every change of always on top, in order.
  std::vector<bool> aboveHistory;

 private:
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool alwaysOnTop_ = false;
  bool preventClose_ = false;
  bool destroyed_ = false;
  bool answerLater_ = false;
  std::optional<WindowSize> requested_;
  WindowSize size_{1280, 720};
  WindowSize minimum_;
  std::optional<WindowSize> workArea_;
  WindowSize frame_;
};

// The main worker's window: the attached one, else a HeadlessWindow.
WindowFacility& windowFacility();
// Attaches a window (null goes back to a new HeadlessWindow). Listeners
// of the old window are not carried over.
void setWindowFacility(std::shared_ptr<WindowFacility> window);

// Brings the window to the front: show, restore, and unless it is always on
// top already, on top for 100 ms so it comes up even while another
// application has the focus. Logs FINER lines on "DesktopWindow".
rt::Task<void> showAndFocusWindow();
// The click-to-dial key's way up from hidden: showAndFocusWindow.
rt::Task<void> popupFromHidden();

}  // namespace desktop
