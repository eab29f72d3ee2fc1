// The SIP worker started where no engine library can be found: its start
// fails at the endpoint, the crash is logged SEVERE "Unexpected crash: "
// in the worker's log, "pjsipPort" is never registered, and the worker
// still serves its turns.
#include <gtest/gtest.h>


#include "app/init_helper.h"
#include "logging/log.h"
#include "logging/log_central.h"
#include "runtime/ports.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

TEST(NoEngine, StartFailsLoggedAndNoPort) {
  TempHome home;
  TempDir boxes;
  auto pj = rt::Worker::spawn("pj");
  runOn(pj, [&] { (void)pjIsolate(PjStartMessage{std::nullopt, "en"}, boxes.path().string()); });
  // The worker's log buffer (files are off without settings).
  auto logText = [&] {
    return runOn(pj, [] {
      std::string text;
      if (!LogCentral::instance().isInitialized()) return text;
      for (const auto& line : LogCentral::instance()[IsolateId::pj].lines()) text += line + "\n";
      return text;
    });
  };
  ASSERT_TRUE(waitUntil([&] { return logText().find("Unexpected crash: ") != std::string::npos; }))
      << logText();
  EXPECT_NE(logText().find("libpjsua-wrapper.so"), std::string::npos);
  EXPECT_FALSE(rt::lookupPortByName("pjsipPort").has_value());
  EXPECT_EQ(runOn(pj, [] { return 7; }), 7) << "the worker goes on";
  runOn(pj, [] { stopPjIsolate(); });
  pj->stop();
  pj->join();
  store_test::stopStorageWorker();
}
