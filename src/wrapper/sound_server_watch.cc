#include "sound_server_watch.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>

namespace pjw {
namespace {

// How long "no server answers" is trusted before the server is looked for again.
constexpr std::chrono::seconds kServerLookAgain{5};

}  // namespace

SoundServerWatch::~SoundServerWatch() { stop(); }

void SoundServerWatch::stop() {
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
  loop_ = nullptr;
  subscribed_ = false;
  looked_ = false;
  lookedForServer_ = {};  // a core started again looks for the server at once
}

void SoundServerWatch::onState(pa_context* context, void* self) {
  auto* watch = static_cast<SoundServerWatch*>(self);
  if (pa_context_get_state(context) != PA_CONTEXT_READY || watch->subscribed_) return;
  pa_context_set_subscribe_callback(context, &SoundServerWatch::onEvent, watch);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_CARD);
  if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
    pa_operation_unref(op);
    watch->subscribed_ = true;
    // Anything that changed between the choice and the subscription counts.
    watch->event_ = true;
  }
}

void SoundServerWatch::onEvent(pa_context*, pa_subscription_event_type_t type, unsigned int, void* self) {
  // Stream events are other clients' (and our own calls') streams coming and going.
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK ||
      facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_CARD) {
    static_cast<SoundServerWatch*>(self)->event_ = true;
  }
}

void SoundServerWatch::connect() {
  stop();
  lookedForServer_ = std::chrono::steady_clock::now();
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) return;
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "pjsua-wrapper");
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, &SoundServerWatch::onState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

void SoundServerWatch::pump() {
  if (loop_ == nullptr) return;
  // Only what is already there: never waits.
  for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
  }
}

bool SoundServerWatch::mayHaveChanged() {
  bool changed = !looked_;
  looked_ = true;

  struct stat now {};
  const bool exists = ::stat("/dev/snd", &now) == 0;
  if (exists != sndExists_ || now.st_mtim.tv_sec != snd_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != snd_.st_mtim.tv_nsec || now.st_ino != snd_.st_ino) {
    changed = true;
  }
  sndExists_ = exists;
  snd_ = now;

  pump();
  const bool watching = context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  if (!watching && std::chrono::steady_clock::now() - lookedForServer_ >= kServerLookAgain) {
    connect();
    pump();
    changed = true;
  } else if (watching && !subscribed_) {
    changed = true;  // still connecting: nothing would report a change yet
  }
  // No server: its absence is trusted for a few seconds.
  if (event_) changed = true;
  event_ = false;
  return changed;
}

}  // namespace pjw
