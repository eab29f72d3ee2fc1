#pragma once
// The view of route "/": the application icon while the start-up's second
// phase runs, then the main page.
// Draws a SplashModel; rebuilt on its result and on a light or dark switch.
#include <gtkmm/box.h>

#include <functional>
#include <memory>
#include <optional>

#include "ui/app_colors.h"
#include "ui/splash_model.h"

class SplashView : public Gtk::Box, public ThemeListening {
 public:
  using HomeFactory = std::function<std::unique_ptr<Gtk::Widget>(std::optional<int> lastTab)>;

  SplashView(SplashModel::Loader loader, HomeFactory home);
  ~SplashView() override;

  const SplashModel& model() const { return model_; }
  // Builds again (what a parent's rebuild does).
  void rebuild();

 protected:
  void onThemeChanged() override { rebuild(); }

 private:
  SplashModel model_;
  HomeFactory home_;
  std::unique_ptr<Gtk::Widget> content_;
  bool showingHome_ = false;
};
