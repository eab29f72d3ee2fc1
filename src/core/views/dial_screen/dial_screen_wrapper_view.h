#pragma once
// DialScreenWrapper's view: the dialling screen's three pages (dial pad,
// call log from the screen registry, a contacts page of its own) over a strip
// of three icon tabs "dialtabs.keyboard", "dialtabs.last",
// "dialtabs.contacts". The pages do not swipe.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/stack.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "ui/dial_screen/dial_inputs.h"
#include "ui/dial_screen/dial_tabs_model.h"
#include "views/dial_screen/dial_screen_view.h"

class ScreenRegistry;
class MyHomePageState;

class DialScreenWrapperView : public Gtk::Box {
 public:
  explicit DialScreenWrapperView(const dial_screen::DialScreenInputs& inputs);
  ~DialScreenWrapperView() override;

  DialTabsModel& tabs() { return *tabs_; }
  DialScreenView& dialScreen() { return dial_; }
  // New inputs from the main page.
  void setInitialTab(DialscreenTab tab) { tabs_->setInitialTab(tab); }
  void setNumberToDial(const std::optional<std::string>& number) { dial_.setInitialNumber(number); }
  // Takes new inputs from the main page shown now.
  void followHome();

 private:
  void redraw();

  std::unique_ptr<DialTabsModel> tabs_;
  Gtk::Stack pages_;
  DialScreenView dial_;
  std::unique_ptr<Gtk::Widget> callLog_;
  std::unique_ptr<Gtk::Widget> contacts_;
  Gtk::Box strip_{Gtk::ORIENTATION_HORIZONTAL};
  std::array<Gtk::Button, 3> tabButtons_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  MyHomePageState* home_ = nullptr;
};

// The one line of registerViews(): the dialling screen and the desktop's
// clipboard for the pads.
void registerDialScreen(ScreenRegistry& registry);
