#pragma once
// The call-forwarding cases; the position is the index, never reorder.
#include <string_view>

namespace feature_handling {

enum class FwdType { busy, immediate, timeout };

// The PBX's name of the case ("function" of the web API, key of its state).
constexpr std::string_view fwdFunctionName(FwdType type) {
  switch (type) {
    case FwdType::busy:
      return "cfb";
    case FwdType::immediate:
      return "cfu";
    case FwdType::timeout:
      return "cfnr";
  }
  return "";
}

constexpr std::string_view fwdTypeName(FwdType type) {
  switch (type) {
    case FwdType::busy:
      return "busy";
    case FwdType::immediate:
      return "immediate";
    case FwdType::timeout:
      return "timeout";
  }
  return "";
}

}  // namespace feature_handling
