/*
 * Checks that isValidDomain takes a text only if the whole of it is a small s, ten digits, ".pbx."
 * and the proxy's domain, each refused row breaking one part of that form. serialOfDomain must
 * then give back the digits of such a domain.
 */
#include "provisioning/domain_check.h"

#include <gtest/gtest.h>

#include "provisioning/service_settings.h"

namespace {

using provisioning::isValidDomain;

TEST(DomainCheckTest, AcceptsSerialDomainsOfTheProxyOnly) {
  const std::string proxy = "tovrproxy.net";  // the maker's domain as PBXs carry it
  struct Case {
    std::string domain;
    bool valid;
  } cases[] = {
      {"s0123456789.pbx." + proxy, true},
      {"s9999999999.pbx." + proxy, true},
      {"s012345678.pbx." + proxy, false},    // nine digits
      {"s01234567890.pbx." + proxy, false},  // eleven digits
      {"S0123456789.pbx." + proxy, false},   // upper-case S
      {"s0123456789.PBX." + proxy, false},
      {"s0123456789xpbx." + proxy, false},   // no literal dot
      {"s0123456789.pbxx" + proxy, false},
      {"s01234a6789.pbx." + proxy, false},
      {"xs0123456789.pbx." + proxy, false},  // something before
      {"s0123456789.pbx." + proxy + ".", false},
      {"s0123456789.pbx." + proxy + ".evil.example", false},
      {"s0123456789.pbx.other.example", false},
      {"", false},
      {"s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidDomain(c.domain), c.valid) << c.domain;
  // The serial stays a text, so its leading zero is kept.
  EXPECT_EQ(provisioning::serialOfDomain("s0123456789.pbx." + proxy), "0123456789");
  // Ten good digits are not enough: under another domain there is no serial.
  EXPECT_FALSE(provisioning::serialOfDomain("s0123456789.pbx.x").has_value());
}

}  // namespace
