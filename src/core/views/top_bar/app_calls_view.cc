/*
 * Answers questions about calls straight from the call repository and keeps no call state of its
 * own. A listener stays registered as long as the token from listen() is held.
 */
#include "views/top_bar/app_calls_view.h"

#include "call_control/call_control.h"

namespace topbar {

namespace {
class RepositoryCallsView : public contacts::CallsView {
 public:
  size_t visibleCallCount() const override { return cc().callRepository().getAll(true).size(); }
  bool isDisconnected(const std::string& callId) const override {
    try {
      auto call = cc().callRepository().getCall(std::stoll(callId));
      return !call || call->state() == pj::CallState::disconnected;
    } catch (const std::exception&) {
      // An id that is not a number makes stoll throw and counts as disconnected, like a call not
      // found.
      return true;
    }
  }
  std::shared_ptr<void> listen(std::function<void()> onChange) override {
    auto token = std::make_shared<int>(0);
    auto& repository = cc().callRepository();
    repository.registerVoid({token.get()}, std::move(onChange));
    // The token's address is the registration key; releasing the last copy deregisters it, so the
    // repository must still exist then.
    return std::shared_ptr<void>(token.get(), [token, &repository](void*) mutable {
      repository.deregister({token.get()});
      token.reset();
    });
  }
};
}  // namespace

std::shared_ptr<contacts::CallsView> appCallsView() { return std::make_shared<RepositoryCallsView>(); }

}  // namespace topbar
