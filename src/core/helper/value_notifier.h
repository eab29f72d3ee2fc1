#pragma once
// One value that announces its changes (a change only when the value differs).
#include <utility>

#include "helper/observe.h"

enum class ValueChange { value };

template <typename V>
class ValueNotifier : public Notifier<ChangeEvent<ValueChange>> {
 public:
  explicit ValueNotifier(V initial = V{}) : value_(std::move(initial)) {}
  const V& value() const { return value_; }
  void set(V value) {
    if (value == value_) return;
    value_ = std::move(value);
    notify({ValueChange::value});
  }

 private:
  V value_;
};
