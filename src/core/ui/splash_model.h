#pragma once
// The splash's model: it starts the start-up's second phase once, on its
// first build, and holds its result (the dial-screen tab used last; none
// when unknown or when the phase failed). Rebuilds never start it again.
// Boot steps: "build splash" when made, "screenFunction, <state>" on every
// build while waiting and once when the result arrives, then "lateInit done".
#include <functional>
#include <memory>
#include <optional>

#include "config/enum_names.h"
#include "helper/observe.h"
#include "runtime/task.h"

enum class SplashChange { done };

template <>
struct EnumInfo<SplashChange> {
  static constexpr std::string_view typeName = "SplashChange";
  static constexpr std::array<std::string_view, 1> names{"done"};
};

using SplashEvent = ChangeEvent<SplashChange>;

class SplashModel : public Notifier<SplashEvent> {
 public:
  using Loader = std::function<rt::Task<std::optional<int>>()>;

  explicit SplashModel(Loader loader);
  // One build of the view: the first starts the loader.
  void build();
  bool done() const { return done_; }
  std::optional<int> lastTab() const { return lastTab_; }

 private:
  void finish(const rt::Task<std::optional<int>>& task);

  Loader loader_;
  std::optional<rt::Task<std::optional<int>>> pending_;
  bool done_ = false;
  std::optional<int> lastTab_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
