/*
 * Asks the sound server for the descriptions of its default sink and source over a connection of
 * its own, driving the client's main loop by hand on the calling thread. Once the context is ready
 * a server info request goes out; its callback starts a lookup for each default that has a name,
 * and those callbacks fill the shared Query. A result is given only when the answers are in before
 * the connection fails or the time runs out.
 */
#include "sound_server.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace pjw {
namespace {

// One query on its own main loop: server info, then the default sink's and
// source's descriptions.
struct Query {
  ServerDefaults defaults;
  int pending = 0;  // answers still awaited once the server info is in
  bool asked = false;
  bool answered = false;
};

// The description of the default sink or source, into `field`.
template <typename Info, std::string ServerDefaults::*field>
void onDevice(pa_context*, const Info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  // A lookup ends with a non-zero eol: positive after the last entry, negative on an error. Both
  // count down, so a default that vanished in between leaves its field empty instead of holding
  // the loop until the timeout.
  if (eol != 0) {
    --q->pending;
    return;
  }
  if (info != nullptr && info->description != nullptr) q->defaults.*field = info->description;
}

void onServer(pa_context* context, const pa_server_info* info, void* data) {
  auto* q = static_cast<Query*>(data);
  q->answered = true;
  if (info == nullptr) return;
  if (info->default_sink_name != nullptr) {
    auto* answer = &onDevice<pa_sink_info, &ServerDefaults::sink>;
    if (pa_operation* op = pa_context_get_sink_info_by_name(context, info->default_sink_name, answer, q)) {
      ++q->pending;
      pa_operation_unref(op);
    }
  }
  if (info->default_source_name != nullptr) {
    auto* answer = &onDevice<pa_source_info, &ServerDefaults::source>;
    if (pa_operation* op = pa_context_get_source_info_by_name(context, info->default_source_name, answer, q)) {
      ++q->pending;
      pa_operation_unref(op);
    }
  }
}

}  // namespace

std::optional<ServerDefaults> soundServerDefaults(std::chrono::milliseconds timeout) {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return std::nullopt;
  std::optional<ServerDefaults> result;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "pjsua-wrapper");
  if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    // The callbacks get the address of q, so it must outlive every dispatch of the loop.
    Query q;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      if (state == PA_CONTEXT_READY && !q.asked) {
        q.asked = true;
        pa_operation* op = pa_context_get_server_info(context, &onServer, &q);
        if (op == nullptr) break;
        pa_operation_unref(op);
      }
      if (q.answered && q.pending == 0) {
        result = q.defaults;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The wait is capped at the microseconds left, so a silent server cannot hold the caller
      // past the deadline.
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0) {
        break;
      }
    }
    pa_context_disconnect(context);
  }
  if (context != nullptr) pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

}  // namespace pjw
