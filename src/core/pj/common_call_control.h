#pragma once
// The answer logic shared by call control and the SIP worker.
#include <memory>

#include "call/call_repository.h"
#include "logging/logger.h"

// Answers `call` when it is ringing, or with no call given the first
// ringing call of the repository, after putting the connected calls on
// hold. Nothing while an outgoing call is still calling. The result is the
// answered call, none for a hidden one or when nothing was answered.
template <typename T>
std::shared_ptr<T> commonAnswer(CallRepository<T>& repository, const std::shared_ptr<T>& call) {
  const logging::Logger log("common_call_control");
  if (!repository.getByState({pj::CallState::calling}).empty()) {
    log.severe("Cannot accept incoming call while still calling someone");
    return nullptr;
  }
  std::shared_ptr<T> target;
  if (call) {
    if (call->state() == pj::CallState::incoming) target = call;
  } else {
    auto ringing = repository.getByState({pj::CallState::incoming});
    if (!ringing.empty()) target = ringing.front();
  }
  if (!target) {
    log.warning("Cannot find call to accept");
    return nullptr;
  }
  repository.holdActiveCalls();
  target->accept();
  return target->hidden ? nullptr : target;
}
