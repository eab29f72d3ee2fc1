/*
 * Hands out one hook object per thread, created on first use.
 */
#include "desktop/headset_hook.h"

namespace desktop {

HeadsetHook& HeadsetHook::instance() {
  thread_local HeadsetHook hook;
  return hook;
}

}  // namespace desktop
