#include "stack_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <belle-sip/belle-sip.h>

#include <cstdint>
#include <mutex>

#include "redirects/redirected_calls.h"
#include "inbound/stream_gate.h"

namespace pjw {
namespace {

// Engine thread only: the stack of the running core and what the wait added
// to its main loop.
belle_sip_stack_t* stack = nullptr;
belle_sip_main_loop_t* attachedLoop = nullptr;
belle_sip_source_t* wakeSource = nullptr;
thread_local bool waiting = false;

void rememberingSleep(belle_sip_stack_t* s, int milliseconds) {
  stack = s;
  belle_sip_stack_sleep(s, milliseconds);
}

void endOnReady(int ready) {
  // Something arrived: the wait ends once belle-sip has dispatched it.
  if (ready > 0 && waiting && attachedLoop != nullptr) belle_sip_main_loop_quit(attachedLoop);
}

int drainWake(void* data, unsigned int) {
  uint64_t count = 0;
  if (read(*static_cast<int*>(data), &count, sizeof count) < 0) count = 0;
  return BELLE_SIP_CONTINUE;
}

}  // namespace

StackWait::StackWait() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StackWait::~StackWait() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool StackWait::install() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (!installed) {
    installed = redirectGroup(RedirectGroup::stackWait, {{"belle_sip_stack_sleep", reinterpret_cast<void*>(&rememberingSleep)}});
    // belle-sip's poll passes the stream gate, which has it end the wait.
    if (installed) setStackPollObserver(&endOnReady);
  }
  return installed;
}

void StackWait::detach() {
  if (attachedLoop != nullptr && wakeSource != nullptr) {
    belle_sip_main_loop_remove_source(attachedLoop, wakeSource);
    belle_sip_object_unref(wakeSource);
  }
  wakeSource = nullptr;
  attachedLoop = nullptr;
  stack = nullptr;
}

void StackWait::wait(std::chrono::milliseconds most) {
  const int ms = static_cast<int>(most.count());
  if (stack == nullptr || wakeFd_ < 0) {
    pollfd p{wakeFd_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) drainWake(&wakeFd_, 0);
    return;
  }
  belle_sip_main_loop_t* loop = belle_sip_stack_get_main_loop(stack);
  if (loop != attachedLoop) {
    // detach() ran when the last core went, so nothing is left in a loop.
    attachedLoop = loop;
    wakeSource = nullptr;
  }
  if (wakeSource == nullptr) {
    wakeSource = belle_sip_socket_source_new(&drainWake, &wakeFd_, wakeFd_, BELLE_SIP_EVENT_READ, static_cast<unsigned>(-1));
    belle_sip_main_loop_add_source(loop, wakeSource);
  }
  waiting = true;
  belle_sip_stack_sleep(stack, ms);
  waiting = false;
}

void StackWait::wakeUp() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is full: a wake-up is pending anyway.
  }
}

}  // namespace pjw
