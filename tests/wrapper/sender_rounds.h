#pragma once
// Requests from many senders, each one new, relayed by a stand-in registrar
// (stand_in_registrar.h) in batches, each batch answered before the next:
// what a phone gets from a busy registrar over weeks, in minutes.
#include <string>

#include "stand_in_registrar.h"
#include "wrapper_driver.h"

namespace wrapper_test {

class SenderRounds {
 public:
  // To the phone's account `userUri` at the registrar.
  SenderRounds(StandInRegistrar& registrar, WrapperDriver& driver, std::string userUri)
      : registrar_(registrar), driver_(driver), userUri_(std::move(userUri)) {}

  // A text from each of `count` new senders; false when one went unanswered.
  bool texts(int count) { return send(count, 0); }
  // From each of `count` new senders, a typing notice that is active for
  // `refreshSeconds` unless refreshed.
  bool typing(int count, long refreshSeconds) { return send(count, refreshSeconds); }
  int sent() const { return sent_; }
  // The host's events stay for the caller to look at (by default they are
  // dropped after each batch, as a host that runs for weeks keeps none).
  void keepEvents() { keepEvents_ = true; }

 private:
  bool send(int count, long refreshSeconds);

  StandInRegistrar& registrar_;
  WrapperDriver& driver_;
  std::string userUri_;
  int sent_ = 0;
  bool keepEvents_ = false;
};

}  // namespace wrapper_test
