// The whole application registered at kamailio, whose answer to the
// phone's OPTIONS to the resource-list server is 478 (as from a PBX that
// cannot resolve "rls"), with the PBX web API a mock over HTTPS. A refused
// OPTIONS only means that no resource lists are offered: the phone
// registers once, asks once, fetches nothing of the web API again and
// subscribes to each target on its own.
#include <gtest/gtest.h>

#include <string>

#include "registrar_e2e.h"
#include "registrar_traffic.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "optno478alice";

using RefusedOptionsE2e = RegistrarE2eTest;

TEST_F(RefusedOptionsE2e, ARefusedOptionsLeavesTheRegistrationAndTheWebApiAlone) {
  APP_E2E_WITH(app, boxUserOptions(kUser));
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return seenAtRegistrar(app.kamailio(), "OPTIONS", kUser) >= 1; }, 15s))
      << "no OPTIONS reached the registrar";
  // What the start asked of the web API.
  const std::size_t asked = webApiRequestsOnceQuiet(app, *pbx_);
  // A storm repeated the REGISTER within milliseconds of each refusal.
  app.settle(10s);
  EXPECT_EQ(seenAtRegistrar(app.kamailio(), "REGISTER", kUser), 1);
  EXPECT_EQ(seenAtRegistrar(app.kamailio(), "OPTIONS", kUser), 1);
  EXPECT_EQ(pbx_->requests().size(), asked) << "the web API was asked again";
  // No resource lists: every subscription goes to its own target.
  const auto targets = subscribedTargets(app.kamailio(), kUser);
  EXPECT_FALSE(targets.empty()) << "no subscription was made";
  for (const auto& target : targets) EXPECT_NE(target, "rls");
}

}  // namespace
