// A gate that is not whole is no gate: when one of the calls the engine
// redirects cannot be redirected (here the freeing of TLS sessions, absent
// from the library half_gate_probe.cc poses as), the engine does not start
// and says which, instead of running with part of its gate.
#include <gtest/gtest.h>

#include "engine_fixture.h"

extern "C" long halfGateProbeRead(int fd, void* buffer, size_t length, void* ssl);

namespace {

using namespace std::chrono_literals;

TEST(WrapperHalfGateTest, TheEngineDoesNotStartWithPartOfItsGate) {
  // The probe is loaded (it reads nothing from no socket).
  char byte = 0;
  ASSERT_LT(halfGateProbeRead(-1, &byte, 1, nullptr), 0);
  WrapperDriver driver(wrapper_test::libraryPath());
  ASSERT_TRUE(driver.loaded());
  EXPECT_NE(driver.init(), 0) << "the engine started with part of its gate";
  const auto said = driver.waitFor(
      "onLog",
      [](const Json& e) {
        return e["level"] == 1 && e["data"].get<std::string>().find("bctbx_ssl_context_free") != std::string::npos;
      },
      5s);
  EXPECT_TRUE(said) << "no error names the call that is not redirected";
}

}  // namespace
