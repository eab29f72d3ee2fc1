#pragma once
// The calls of the application under test, as call control keeps them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app_e2e.h"
#include "call_control/call_control.h"

namespace e2e_calls {

inline pj::UiCall::Repository& calls() { return call_control::CallControl::existing()->callRepository(); }

// The last call in the given state, or null.
inline std::shared_ptr<pj::UiCall> callIn(pj::CallState state) {
  std::shared_ptr<pj::UiCall> found;
  for (const auto& call : calls().getAll()) {
    if (call->state() == state) found = call;
  }
  return found;
}

// Back on the dial screen with no call left (at most 10 s).
inline void expectIdle(AppE2e& app) {
  EXPECT_TRUE(app.ui().waitFor(
      [&] { return app.showsScreen(Screen::dialNumber) && calls().getAll().empty(); }, std::chrono::seconds(10)))
      << "the dial screen returns";
}

}  // namespace e2e_calls
