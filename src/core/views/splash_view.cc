/*
 * Shows an icon until the SplashModel is done, then replaces it with the widget from the home
 * factory. The model's callback and theme changes both lead to rebuild, which swaps the single
 * child; once home is in place, further calls leave it there.
 */
#include "views/splash_view.h"

#include <gdkmm/general.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>

#include <filesystem>

#include "views/widget_names.h"

namespace {
std::string iconPath() {
  return (std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "images" /
          "TV_Marivelt-SoftPhone-2_App-Icon_512x512px_Logo.png")
      .string();
}

// The icon scaled to fill the page, its proportions kept.
class SplashIcon : public Gtk::DrawingArea {
 public:
  SplashIcon() {
    try {
      pixbuf_ = Gdk::Pixbuf::create_from_file(iconPath());
    } catch (const Glib::Error&) {
      // Without the asset the page stays plain.
    }
    set_hexpand(true);
    set_vexpand(true);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Without a picture, false lets the drawing go on as for an empty area.
    if (!pixbuf_) return false;
    double w = get_allocated_width(), h = get_allocated_height();
    // The smaller ratio makes the whole picture fit. A 512x512 picture on a 1024x768 page gets
    // min(2, 1.5) = 1.5, so it is drawn 768 wide and starts 128 from the left.
    double scale = std::min(w / pixbuf_->get_width(), h / pixbuf_->get_height());
    cr->translate((w - pixbuf_->get_width() * scale) / 2, (h - pixbuf_->get_height() * scale) / 2);
    cr->scale(scale, scale);
    Gdk::Cairo::set_source_pixbuf(cr, pixbuf_, 0, 0);
    cr->paint();
    return true;
  }

 private:
  Glib::RefPtr<Gdk::Pixbuf> pixbuf_;
};
}  // namespace

SplashView::SplashView(SplashModel::Loader loader, HomeFactory home)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), model_(std::move(loader)), home_(std::move(home)) {
  nameWidget(*this, "splash.page");
  get_style_context()->add_class("splash");
  model_.registerVoid({this}, [this] { rebuild(); });
  initThemeListening();
  rebuild();
}

SplashView::~SplashView() {
  stopThemeListening();
  model_.deregister({this});
}

void SplashView::rebuild() {
  model_.build();
  if (showingHome_) return;
  if (content_) {
    // Taken out of the box before the owner destroys it.
    remove(*content_);
    content_.reset();
  }
  if (model_.done()) {
    content_ = home_(model_.lastTab());
    showingHome_ = true;
  } else {
    auto icon = std::make_unique<SplashIcon>();
    nameWidget(*icon, "splash.icon");
    content_ = std::move(icon);
  }
  pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  content_->show_all();
}
