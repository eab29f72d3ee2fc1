// The whole application at a registrar that answers every SUBSCRIBE with
// 200 and never sends a NOTIFY, with the PBX web API a mock over HTTPS. A
// subscription without its NOTIFY is tried again, but later each time:
// over a minute only a few SUBSCRIBEs reach the registrar, the phone stays
// registered with its one REGISTER, and the process stays near idle.
#include <gtest/gtest.h>

#include <string>

#include "registrar_e2e.h"
#include "registrar_traffic.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "nonotifyalice";

using RegistrarNoNotifyE2e = RegistrarE2eTest;

TEST_F(RegistrarNoNotifyE2e, SubscriptionsWithoutNotifyAreRetriedEverLessOften) {
  APP_E2E_WITH(app, boxUserOptions(kUser));
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return seenAtRegistrar(app.kamailio(), "SUBSCRIBE", kUser) >= 1; }, 30s))
      << "no subscription reached the registrar";

  // Two minutes from the first SUBSCRIBE, a minute at a time.
  const RegistrarTraffic traffic(app.kamailio(), kUser);
  bool alwaysRegistered = true;
  double cpuShare = 0;
  for (int minute = 0; minute < 2; ++minute) {
    const RegistrarTraffic thisMinute(app.kamailio(), kUser);
    for (int second = 0; second < 60; ++second) {
      app.settle(1s);
      alwaysRegistered = alwaysRegistered && app.page()->registered();
    }
    const auto figures = thisMinute.take();
    std::fprintf(stderr, "minute %d: %s\n", minute + 1, figures.text().c_str());
    cpuShare = std::max(cpuShare, figures.cpuShare);
  }
  const auto figures = traffic.take();
  auto targetSet = subscribedTargets(app.kamailio(), kUser);
  targetSet.erase("subscriptions");  // the registrar's own contact: the ends of replaced ones
  const std::size_t targets = targetSet.size();
  std::fprintf(stderr, "two minutes: %s to %zu targets\n", figures.text().c_str(), targets);
  EXPECT_TRUE(alwaysRegistered);
  EXPECT_EQ(seenAtRegistrar(app.kamailio(), "REGISTER", kUser), 1);
  // Each target: its SUBSCRIBE, two more (after 32 s and 64 s more) and
  // the ends of the two it replaced. Before, one every 3 s.
  EXPECT_GE(targets, 1u);
  EXPECT_LE(figures.subscribes, static_cast<int>(6 * targets)) << figures.text();
  EXPECT_LT(cpuShare, 0.15);
  EXPECT_EQ(seenAtRegistrar(app.kamailio(), "PUBLISH", kUser), 0);
}

}  // namespace
