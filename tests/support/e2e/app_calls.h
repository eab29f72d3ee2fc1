#pragma once
// The calls of the application under test, as call control keeps them.
#include <memory>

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

}  // namespace e2e_calls
