// The main page's view on the X display: the two layouts, the divider's
// limits and every screen as a route.
#include <gtest/gtest.h>

#include <cstdlib>

#include "call_control/call_control.h"
#include "recording_context.h"
#include "runtime/ports.h"
#include "scripted_connectivity.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui_harness.h"
#include "views/main_page/my_home_page.h"

namespace {

using namespace std::chrono_literals;

// The raw `view` and `owned` point at the same page. `context` is declared first, so it is
// destroyed after the page whose model was built on it.
struct Page {
  RecordingContext context;
  MyHomePage* view = nullptr;
  std::unique_ptr<MyHomePage> owned;
  Page() {
    auto model = std::make_unique<MyHomePageState>(context, std::nullopt);
    owned = std::make_unique<MyHomePage>(std::move(model));
    view = owned.get();
  }
  MyHomePageState& model() { return view->model(); }
};

// A missing widget gives -1, which no real width equals, so waits can poll through a layout change
// and failure messages still print a number.
int widthOf(UiHarness& ui, const std::string& name) {
  auto* w = ui.find(name);
  return w ? w->get_allocated_width() : -1;
}

// The limit is tested from both sides with one pixel between them: 599 gives the drawer, 600 the
// split view, and 599 again brings the drawer back.
TEST(MainPageView, DrawerBelow600SplitViewFrom600) {
  UI_HARNESS(ui);
  Page page;
  auto& window = ui.show(*page.view, 599, 500);
  ASSERT_TRUE(ui.waitFor([&] { return page.model().wide() == false && ui.find("mainPage.drawer") != nullptr; }));
  EXPECT_FALSE(page.view->wideLayout());
  EXPECT_EQ(ui.find("mainPage.split"), nullptr);
  EXPECT_NE(ui.find("placeholder.sidebar"), nullptr);
  EXPECT_NE(ui.find("placeholder.topBar"), nullptr);
  EXPECT_EQ(widthOf(ui, "mainPage.topBar"), 599);
  EXPECT_EQ(ui.find("mainPage.topBar")->get_allocated_height(), 56);

  window.resize(600, 500);
  // Waiting for the flag alone is not enough: the checks below read widths, so the sidebar must
  // also have its 250 pixels.
  ASSERT_TRUE(ui.waitFor([&] { return page.view->wideLayout() && widthOf(ui, "mainPage.sidebarPane") == 250; }))
      << widthOf(ui, "mainPage.sidebarPane");
  EXPECT_EQ(ui.find("mainPage.drawer"), nullptr);
  // The body gets what the sidebar and divider leave: 600 - 250 = 350, less the divider.
  EXPECT_EQ(widthOf(ui, "mainPage.bodyPane"), 600 - 250 - SplitViewWidget::kDivider);

  // The drawer opens from the top bar in the narrow layout only.
  window.resize(599, 500);
  // The wide layout has no drawer, so the narrow one must be back before the widget can be looked
  // up and cast.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("mainPage.drawer") != nullptr; }));
  page.model().setDrawerOpen(true);
  auto* drawer = dynamic_cast<Gtk::Revealer*>(ui.find("mainPage.drawer"));
  ASSERT_NE(drawer, nullptr);
  EXPECT_TRUE(ui.waitFor([&] { return drawer->get_reveal_child(); }));
}

// The drag is made with the real pointer through xdotool, so the coordinates are those of the
// screen and the window has to lie on top.
TEST(MainPageView, DividerStopsWithA250PixelBody) {
  UI_HARNESS(ui);
  Page page;
  auto& window = ui.show(*page.view, 1000, 500);
  ASSERT_TRUE(ui.waitFor([&] { return widthOf(ui, "mainPage.sidebarPane") == 250; }));
  ui.pump();
  gdk_window_raise(window.get_window()->gobj());
  int x = 0, y = 0;
  window.get_window()->get_origin(x, y);
  // The sidebar covers offsets 0 to 249, so 251 lies just past it, on the divider.
  int dividerX = x + 250 + 1;
  // 56 is the top bar's height; 100 more puts the pointer well inside the split view.
  int dividerY = y + 56 + 100;
  // Sends the raise to the X server before another process starts to move the pointer.
  gdk_display_flush(gdk_display_get_default());
  // The second move aims 2000 pixels right of the origin of a 1000 pixel window, so it is the
  // divider's limit that ends the drag, not the pointer's position.
  std::string drag = "xdotool mousemove 0 0 sleep 0.05 mousemove --sync " + std::to_string(dividerX) + " " +
                     std::to_string(dividerY) + " sleep 0.05 mousedown 1 sleep 0.05 mousemove --sync " +
                     std::to_string(dividerX + 300) + " " + std::to_string(dividerY) +
                     " sleep 0.05 mousemove --sync " + std::to_string(x + 2000) + " " + std::to_string(dividerY) +
                     " sleep 0.05 mouseup 1";
  // This blocks until xdotool has ended; the page catches up with the pointer events in the wait
  // that follows.
  ASSERT_EQ(std::system(drag.c_str()), 0);
  ASSERT_TRUE(ui.waitFor([&] { return widthOf(ui, "mainPage.bodyPane") == 250; }, 5s))
      << "sidebar " << widthOf(ui, "mainPage.sidebarPane") << ", body " << widthOf(ui, "mainPage.bodyPane");
  EXPECT_EQ(widthOf(ui, "mainPage.sidebarPane"), 1000 - 250 - SplitViewWidget::kDivider);

  // Narrower window: the body keeps its 250.
  window.resize(800, 500);
  // The sidebar alone pays for the 200 lost pixels: 800 - 250 = 550, less the divider.
  ASSERT_TRUE(ui.waitFor([&] { return widthOf(ui, "mainPage.sidebarPane") == 800 - 250 - SplitViewWidget::kDivider; }))
      << "sidebar " << widthOf(ui, "mainPage.sidebarPane");
  EXPECT_EQ(widthOf(ui, "mainPage.bodyPane"), 250);
}

TEST(MainPageView, EveryScreenIsARoute) {
  UI_HARNESS(ui);
  // Registered and booted, so every body is the screen's own.
  rt::ReceivePort sip([](Json) {});
  // An earlier mapping of the name is dropped first, so that the name leads to this test's port.
  rt::removePortNameMapping("pjsipPort");
  rt::registerPortWithName(sip.sendPort(), "pjsipPort");
  auto& control = call_control::CallControl::create(std::make_unique<NoConnectivityChanges>());
  control.setBootCompleted();
  control.onMessageFromPj(Json(Json{{"what", "registrationChanged"},
                                    {"mode", "registered"},
                                    {"isAtBastrion", false},
                                    {"status", {{"code", 200}, {"text", "OK"}}}}
                                   .dump()));
  ASSERT_TRUE(ui.waitFor([&] { return control.mode() == pj::Mode::registered && control.bootCompleted(); }));
  {
    // The inner block destroys the page before the last check, which expects call control to have
    // let go of its context.
    Page page;
    ui.show(*page.view, 900, 600);
    // The cast relies on the screens being numbered 0 to 15 without gaps; the bound has to follow
    // the enum.
    for (int i = 0; i < 16; ++i) {
      auto screen = static_cast<Screen>(i);
      SCOPED_TRACE(enumName(screen));
      auto switching = page.model().switchToScreen(screen);
      switching.ignoreError();
      // No identity is stored here: the messages screen shows the account settings.
      Screen body = screen == Screen::messages ? Screen::regSettings : screen;
      ASSERT_TRUE(ui.waitFor([&] { return ui.find(placeholderName(body)) != nullptr; }));
      EXPECT_EQ(ui.findAll("mainPage.body").size(), 1u);
      // The model keeps the screen that was asked for, even where the body shows another: messages
      // stays current while the account settings are displayed.
      EXPECT_EQ(page.model().currentScreen(), screen);
    }
    EXPECT_EQ(control.viewContext(), &page.model()) << "call control gets the page's context";
  }
  EXPECT_EQ(control.viewContext(), nullptr);
  control.dispose();
  rt::removePortNameMapping("pjsipPort");
}

}  // namespace
