#pragma once
// The information page: logo per theme, version, privacy policy, licences,
// EULA; the licence list is a page of its own inside it. Names
// "info.<title|logo|version|privacy|license|eula>", "licenses.<page|back|list|entry_<i>>".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <memory>

#include "ui/app_colors.h"
#include "ui/info/info_page_model.h"

class InfoPageView : public Gtk::Stack, public ThemeListening {
 public:
  explicit InfoPageView(InfoPagePlatform platform = InfoPagePlatform::desktop());
  ~InfoPageView() override;
  // The logo file shown.
  const std::string& logoShown() const { return logoShown_; }

 protected:
  void onThemeChanged() override;

 private:
  void showLicenses();
  rt::Task<void> fillLicenses();
  // The logo at most as wide as the page shows it (`width`: the page's).
  void fitLogo(int width);

  std::string assetsDir_;
  InfoPageModel model_;
  Gtk::ScrolledWindow infoScroll_;
  Gtk::Box info_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Image logo_;
  Glib::RefPtr<Gdk::Pixbuf> logoFull_;
  int pageWidth_ = 0;
  std::string logoShown_;
  Gtk::Box licenses_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::ScrolledWindow licenseScroll_;
  Gtk::Box licenseList_{Gtk::ORIENTATION_VERTICAL, 12};
  bool licensesFilled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
