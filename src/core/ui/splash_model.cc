#include "ui/splash_model.h"

#include "helper/boot_timing.h"

SplashModel::SplashModel(Loader loader) : loader_(std::move(loader)) { BootTiming::instance().setStep("build splash"); }

void SplashModel::build() {
  if (done_) return;
  BootTiming::instance().setStep("screenFunction, ConnectionState.waiting");
  if (pending_) return;
  pending_ = loader_();
  std::weak_ptr<bool> alive = alive_;
  auto task = *pending_;
  task.onDone([this, alive, task] {
    if (alive.lock()) finish(task);
  });
}

void SplashModel::finish(const rt::Task<std::optional<int>>& task) {
  // A failed phase is shown like a result without a tab; its steps have
  // logged their own errors.
  try {
    lastTab_ = task.result();
  } catch (...) {
    lastTab_ = std::nullopt;
  }
  done_ = true;
  BootTiming::instance().setStep("screenFunction, ConnectionState.done");
  BootTiming::instance().setStep("lateInit done");
  notify(SplashEvent{SplashChange::done});
}
