#pragma once
// The worked example of docs/ui.md, model side: GTK-free state, one
// command, change events, a timer on rt::Clock, toasts through the context.
#include <array>
#include <string_view>

#include "config/enum_names.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "ui/view_context.h"

enum class PressChange { count };

template <>
struct EnumInfo<PressChange> {
  static constexpr std::string_view typeName = "PressChange";
  static constexpr std::array<std::string_view, 1> names{"count"};
};

class PressCounterModel : public Notifier<ChangeEvent<PressChange>> {
 public:
  explicit PressCounterModel(ViewContext& context) : context_(context) {}
  ~PressCounterModel() override { reset_.cancel(); }

  int count() const { return count_; }
  // Counts a press; the count falls back to 0 after 10 s without one, and
  // every third press shows a toast.
  void press();

 private:
  ViewContext& context_;
  int count_ = 0;
  rt::Timer reset_;
};
