#pragma once
// The account's subscription queue as the account's registration side uses
// it. The SIP-side subscriptions implement it; until they exist the account
// runs with NoSubscriptions, which holds none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/json.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace pj {

class AccountSubscriptions {
 public:
  virtual ~AccountSubscriptions() = default;
  // Fills the queue after a registration.
  virtual void updateSubscriptions() = 0;
  // Ends every subscription, waiting at most `timeout` (none: no wait).
  virtual rt::Task<void> removeAllSubscriptions(bool clearUnsubscribed, std::optional<rt::Duration> timeout) = 0;
  virtual void clearQueue() = 0;
  // The identifiers of every subscription held.
  virtual std::vector<std::string> identifiers() const = 0;
  // The engine's result of a subscription request; false for an unknown identifier.
  virtual bool handleCallStatus(const std::string& request, const std::string& identifier, std::int64_t status) = 0;
  virtual void onNotify(const Json& event) = 0;
  virtual void onStateChanged(const Json& event) = 0;
  virtual void onRefreshNeeded(const Json& event) = 0;
};

class NoSubscriptions : public AccountSubscriptions {
 public:
  void updateSubscriptions() override {}
  rt::Task<void> removeAllSubscriptions(bool, std::optional<rt::Duration>) override { return rt::Task<void>::done(); }
  void clearQueue() override {}
  std::vector<std::string> identifiers() const override { return {}; }
  bool handleCallStatus(const std::string&, const std::string&, std::int64_t) override { return false; }
  void onNotify(const Json&) override {}
  void onStateChanged(const Json&) override {}
  void onRefreshNeeded(const Json&) override {}
};

}  // namespace pj
