// The whole application at a registrar that takes list subscriptions, but
// cannot relay the phone's own list (478) and then closes the phone's TCP
// connection, as kamailio does when its script ends on a failed relay;
// the PBX web API is a mock over HTTPS that fails the features' reads. The phone gets its registration
// back on a new connection, but the refused list waits its own retry:
// over a minute only a few REGISTERs and SUBSCRIBEs reach the registrar,
// the phone stays registered most of the time, the web API is not asked
// again and the process stays near idle.
#include <gtest/gtest.h>

#include <string>

#include "registrar_e2e.h"
#include "registrar_traffic.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "rlsclosealice";

using RegistrarStormE2e = RegistrarE2eTest;

// A web API that fails the features' reads (others: 404).
Json featuresFail() { return {{"/app_tn_get", Json{{"status", 500}, {"body", ""}}}}; }

TEST_F(RegistrarStormE2e, AConnectionClosedAfterARefusedListSubscriptionBringsNoFlood) {
  APP_E2E_WITH(app, boxUserOptions(kUser, featuresFail()));
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return seenAtRegistrar(app.kamailio(), "SUBSCRIBE", kUser, "rls") >= 1; }, 30s))
      << "the list subscription never reached the registrar";
  // What the start asked of the web API.
  const std::size_t asked = webApiRequestsOnceQuiet(app, *pbx_);

  RegistrarTraffic traffic(app.kamailio(), kUser);
  int registeredSeconds = 0;
  constexpr int kSeconds = 60;
  for (int second = 0; second < kSeconds; ++second) {
    app.settle(1s);
    if (app.page()->registered()) ++registeredSeconds;
  }
  const auto figures = traffic.take();
  std::fprintf(stderr, "over %d s: %s, registered %d s, web API asked %zu times more\n", kSeconds,
               figures.text().c_str(), registeredSeconds, pbx_->requests().size() - asked);
  EXPECT_LE(figures.registers, 6) << figures.text();
  EXPECT_LE(figures.subscribes, 10) << figures.text();
  EXPECT_LE(figures.options, 6) << figures.text();
  EXPECT_LT(figures.cpuShare, 0.15) << figures.text();
  EXPECT_GE(registeredSeconds, kSeconds * 3 / 4) << "registered only " << registeredSeconds << " s";
  EXPECT_EQ(pbx_->requests().size(), asked) << "the web API was asked again";
  EXPECT_EQ(seenAtRegistrar(app.kamailio(), "PUBLISH", kUser), 0);
}

}  // namespace
