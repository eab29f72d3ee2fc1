#pragma once
// Lets the engine thread sleep inside belle-sip's own main loop until there
// is work: a socket of the stack is ready, a timer of the stack is due, the
// wake-up is rung (a request was queued) or the time is up. The engine then
// iterates the core at once instead of on a fixed period.
//
// liblinphone does not hand out its main loop, so the loop is learnt from the
// stack that liblinphone passes to belle_sip_stack_sleep in every
// linphone_core_iterate (the call is redirected, see redirects/redirected_calls.h), and a
// socket that became ready ends the wait from within belle-sip's poll, which
// passes the stream gate (stream_gate.h).
#include <chrono>

namespace pjw {

class StackWait {
 public:
  StackWait();
  ~StackWait();
  StackWait(const StackWait&) = delete;
  StackWait& operator=(const StackWait&) = delete;

  // Engine thread, before the core starts; false when the calls could not be
  // redirected (then wait() is a plain sleep broken by wakeUp()).
  bool install();
  // Engine thread: waits at most `most`.
  void wait(std::chrono::milliseconds most);
  // Engine thread, before the core is released and before a new one is
  // made: forgets the main loop (and what it added to it).
  void detach();
  // Any thread: ends the current or the next wait.
  void wakeUp();

 private:
  int wakeFd_ = -1;  // eventfd rung by wakeUp()
};

}  // namespace pjw
