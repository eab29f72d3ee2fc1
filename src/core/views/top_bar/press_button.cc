#include "views/top_bar/press_button.h"

#include <glibmm/markup.h>
#include <pangomm/layout.h>

#include <cmath>

#include "views/elements/activatable_box.h"

namespace topbar {

PressButton::PressButton() {
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  signal_button_press_event().connect([this](GdkEventButton* e) { return pressed(e); }, false);
  signal_button_release_event().connect([this](GdkEventButton* e) { return released(e); }, false);
  // Enter, Space and a screen reader's click are a tap; the pointer's
  // click was told apart from a long press on its release.
  // A key's activation (Enter, Space) holds the button until it clicks:
  // GTK drops the click if the button goes before.
  signal_activate().connect([this] { setDown(true); });
  signal_unmap().connect([this] { setDown(false); });
  signal_clicked().connect([this] {
    setDown(false);
    if (elements::clickCameFromPointer() || !tap_) return;
    auto tap = tap_;
    tap();
  });
  // The keyboard's long press: the context key (Menu, Shift+F10).
  signal_popup_menu().connect([this] {
    if (!longPress_) return false;
    auto longPress = longPress_;
    longPress();
    return true;
  });
}

PressButton::~PressButton() {
  timer_.disconnect();
  setDown(false);
}

void PressButton::setDown(bool down) {
  if (down == down_) return;
  down_ = down;
  heldCount_ += down ? 1 : -1;
}

bool PressButton::pressed(GdkEventButton* event) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return false;
  held_ = false;
  setDown(true);
  timer_.disconnect();
  timer_ = Glib::signal_timeout().connect(
      [this] {
        held_ = true;
        // Like a tap, it may destroy this button: run it from the loop.
        if (auto longPress = longPress_) Glib::signal_idle().connect_once([longPress] { longPress(); });
        return false;
      },
      static_cast<unsigned>(kLongPress.count()));
  return false;
}

bool PressButton::released(GdkEventButton* event) {
  if (event->button != 1 || !down_) return false;
  setDown(false);
  timer_.disconnect();
  if (!held_ && tap_) {
    // The tap may destroy this button (a redraw of its owner): run it later.
    auto tap = tap_;
    Glib::signal_idle().connect_once([tap] { tap(); });
  }
  held_ = false;
  return false;
}

void PressButton::countPresses(Gtk::Button& button) {
  // The count is held in an object that goes with the button.
  struct Held {
    bool down = false;
    void set(bool value) {
      if (value == down) return;
      down = value;
      heldCount_ += value ? 1 : -1;
    }
    ~Held() { set(false); }
  };
  auto* held = new Held;
  button.set_data("press-held", held, [](void* data) { delete static_cast<Held*>(data); });
  button.signal_button_press_event().connect(
      [held](GdkEventButton* e) {
        if (e->button == 1 && e->type == GDK_BUTTON_PRESS) held->set(true);
        return false;
      },
      false);
  button.signal_button_release_event().connect(
      [held](GdkEventButton* e) {
        if (e->button == 1) held->set(false);
        return false;
      },
      false);
  // A key's activation (Enter, Space) is held from the key's press until the
  // button clicks (on the key's release or GTK's own short timeout).
  button.signal_activate().connect([held] { held->set(true); });
  button.signal_clicked().connect([held] { held->set(false); }, false);
  // Hidden or taken off the screen while held: no release will come.
  button.signal_unmap().connect([held] { held->set(false); });
}

bool RebuildAfterPress::postpones() {
  if (running_ || !PressButton::anyHeld()) {
    timer_.disconnect();
    return false;
  }
  if (timer_.connected()) return true;
  waited_ = 0;
  timer_ = Glib::signal_timeout().connect(
      [this] {
        if (PressButton::anyHeld() && ++waited_ < 20) return true;
        timer_.disconnect();
        running_ = true;
        rebuild_();
        running_ = false;
        return false;
      },
      100);
  return true;
}

BadgedIcon::BadgedIcon(std::string glyph, int points) : glyph_(std::move(glyph)), points_(points) {
  const int side = points_ * 4 / 3 + 8;
  set_size_request(side, side);
}

void BadgedIcon::set(const std::string& glyph, Color color) {
  if (glyph == glyph_ && color == color_) return;
  glyph_ = glyph;
  color_ = color;
  queue_draw();
}

BadgedIcon::~BadgedIcon() {
  // A widget that GTK destroyed first (its window or parent went) has no
  // C object left, and GTK dropped its tick callback with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
}

void BadgedIcon::setBadge(Badge badge, const VmbAnimation* animation) {
  badge_ = badge;
  animation_ = animation;
  const bool animated = badge == Badge::animated && animation;
  if (animated && !tick_) {
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
      queue_draw();
      return true;
    });
  } else if (!animated && tick_) {
    remove_tick_callback(tick_);
    tick_ = 0;
  }
  queue_draw();
}

void BadgedIcon::setWarning(bool warning) {
  warning_ = warning;
  queue_draw();
}

bool BadgedIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  auto layout = create_pango_layout("");
  layout->set_markup("<span size=\"" + std::to_string(points_ * 1024) + "\">" + Glib::Markup::escape_text(glyph_) +
                     "</span>");
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  cr->set_source_rgba(color_.red() / 255.0, color_.green() / 255.0, color_.blue() / 255.0, color_.alpha() / 255.0);
  cr->move_to((w - tw) / 2, (h - th) / 2);
  layout->show_in_cairo_context(cr);
  if (badge_ != Badge::none) {
    const Color red = RedDotStyle::color;
    const double opacity =
        badge_ == Badge::animated && animation_ ? animatedDotOpacity(animation_->value()) : 1.0;
    const double size = RedDotStyle::minSize;
    cr->set_source_rgba(red.red() / 255.0, red.green() / 255.0, red.blue() / 255.0, opacity);
    cr->arc(w - size / 2 - 1, size / 2 + 1, size / 2, 0, 2 * M_PI);
    cr->fill();
  }
  if (warning_) {
    const Color amber = shade::warning;
    const double s = 0.6 * h / 2;
    cr->set_source_rgba(amber.red() / 255.0, amber.green() / 255.0, amber.blue() / 255.0, 1.0);
    cr->move_to(1, h - 1);
    cr->line_to(1 + s, h - 1);
    cr->line_to(1 + s / 2, h - 1 - s);
    cr->close_path();
    cr->fill();
  }
  return true;
}

std::string coloredMarkup(const std::string& text, Color color, const std::string& extra) {
  std::string alpha = std::to_string(static_cast<int>(std::lround(color.alpha() * 100.0 / 255.0))) + "%";
  char rgb[8];
  std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", color.red(), color.green(), color.blue());
  return "<span foreground=\"" + std::string(rgb) + "\" fgalpha=\"" + alpha + "\"" + (extra.empty() ? "" : " " + extra) +
         ">" + Glib::Markup::escape_text(text) + "</span>";
}

}  // namespace topbar
