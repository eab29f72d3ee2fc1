// The shared end-to-end fixture on its own: the application starts from an
// account in a local provisioning file, boots to the end, registers at
// kamailio and shows the dial screen with the user's name in the sidebar.
#include <gtest/gtest.h>

#include "app_e2e.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;

TEST(AppE2eSmoke, BootsFromTheProvisioningFileAndRegisters) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  EXPECT_EQ(app.page()->body().screen, Screen::dialNumber);
  EXPECT_TRUE(app.ui().waitFor([&] { return app.ui().find("dial.screen") != nullptr; }, 10s));
  EXPECT_TRUE(app.ui().waitFor([&] { return app.ui().textOf("sidebar.name_title") == app.username(); }, 10s))
      << "sidebar shows \"" << app.ui().textOf("sidebar.name_title") << "\"";
}

// A second test of the same program finds the same running application.
TEST(AppE2eSmoke, TestsOfOneProgramShareTheApplication) {
  APP_E2E(app);
  EXPECT_EQ(&app, AppE2e::get());
  EXPECT_TRUE(app.waitRegistered(5s));
}

}  // namespace
