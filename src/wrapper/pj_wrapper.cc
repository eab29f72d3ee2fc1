// The C interface the SIP worker loads by name: four functions carrying JSON
// texts keyed by "what".
#include <cstdlib>
#include <string>

#include "engine.h"

#define PJW_EXPORT extern "C" __attribute__((visibility("default")))

// The texts are handed over to us: the caller never releases them.
// Returns once the SIP stack runs: 0, or -1 when it could not be started
// (also reported as an "onLog" error, queued before it returns).
PJW_EXPORT int pj_wrapper_init(void (*fetch)(), char* userAgent, char* second, int jitterBuffer,
                                int discardAlgorithm) {
  pjw::EngineSettings settings;
  settings.userAgent = userAgent ? userAgent : "";
  settings.jitterMs = jitterBuffer;
  settings.discardAlgorithm = discardAlgorithm;
  std::free(userAgent);
  std::free(second);
  return pjw::Engine::instance().init(fetch, std::move(settings)) ? 0 : -1;
}

PJW_EXPORT void pj_wrapper_send(char* request) {
  if (request == nullptr) return;
  std::string text(request);
  std::free(request);
  pjw::Engine::instance().send(std::move(text));
}

PJW_EXPORT int pj_wrapper_get_message(char* buffer, int size) {
  return pjw::Engine::instance().events().pop(buffer, size);
}

PJW_EXPORT int pj_wrapper_has_more_messages() {
  return pjw::Engine::instance().events().hasMore() ? 1 : 0;
}
