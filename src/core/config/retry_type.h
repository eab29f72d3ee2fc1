#pragma once
// How the waiting time grows from one failed attempt to the next.
#include "config/stored_type.h"
#include "config/enum_names.h"

enum class RetryType {
  never,
  static_,  // "static"
  linear,
  quadratic,
};

template <>
struct EnumInfo<RetryType> {
  static constexpr std::string_view typeName = "RetryType";
  static constexpr std::array<std::string_view, 4> names{"never", "static", "linear", "quadratic"};
};

// Stored type ids (fixed forever).
STORED_TYPE(RetryType, 32)
