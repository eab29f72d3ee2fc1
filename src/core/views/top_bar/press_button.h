#pragma once
// The small controls of the top bar and the sidebar: a flat button that
// tells a tap from a long press (held 500 ms, or the context key Menu or
// Shift+F10; a long press is never also a tap), and an icon drawn from a
// glyph with the badges of the status controls (red dot, pulsing dot,
// warning sign).
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>

#include <chrono>
#include <functional>
#include <string>

#include "ui/app_colors.h"
#include "ui/top_bar/status_buttons.h"

namespace topbar {

class PressButton : public Gtk::Button {
 public:
  static constexpr std::chrono::milliseconds kLongPress{500};

  PressButton();
  ~PressButton() override;
  void onTap(std::function<void()> tap) { tap_ = std::move(tap); }
  void onLongPress(std::function<void()> longPress) { longPress_ = std::move(longPress); }
  // Whether some press button (or a button given to countPresses) is held:
  // an owner rebuilding its content waits, or the press would end with the
  // button and the click be lost.
  static bool anyHeld() { return heldCount_ > 0; }
  // Counts the presses of a plain button in anyHeld, from press to release
  // (or to the button's end), and a key's activation until it clicks.
  static void countPresses(Gtk::Button& button);

 private:
  bool pressed(GdkEventButton* event);
  bool released(GdkEventButton* event);

  std::function<void()> tap_;
  std::function<void()> longPress_;
  sigc::connection timer_;
  void setDown(bool down);

  bool held_ = false;
  bool down_ = false;
  static inline int heldCount_ = 0;
};

// An owner's rebuild that waits while a button is held (PressButton::anyHeld):
// `postpones()` at the start of the rebuild says whether to leave it for now;
// it then runs once the last press is released (looked at every 100 ms; a
// release that never came is waited for at most 2 s). Requests while one
// waits are that one.
class RebuildAfterPress {
 public:
  explicit RebuildAfterPress(std::function<void()> rebuild) : rebuild_(std::move(rebuild)) {}
  ~RebuildAfterPress() { timer_.disconnect(); }
  RebuildAfterPress(const RebuildAfterPress&) = delete;
  RebuildAfterPress& operator=(const RebuildAfterPress&) = delete;
  bool postpones();

 private:
  std::function<void()> rebuild_;
  sigc::connection timer_;
  int waited_ = 0;
  bool running_ = false;
};

class BadgedIcon : public Gtk::DrawingArea {
 public:
  BadgedIcon(std::string glyph, int points);
  ~BadgedIcon() override;
  void set(const std::string& glyph, Color color);
  // An animated badge follows `animation` on every frame.
  void setBadge(Badge badge, const VmbAnimation* animation = nullptr);
  void setWarning(bool warning);
  Badge badge() const { return badge_; }
  Color color() const { return color_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string glyph_;
  int points_;
  Color color_;
  Badge badge_ = Badge::none;
  const VmbAnimation* animation_ = nullptr;
  guint tick_ = 0;
  bool warning_ = false;
};

// Pango markup of `text` in `color`.
std::string coloredMarkup(const std::string& text, Color color, const std::string& extra = "");

}  // namespace topbar
