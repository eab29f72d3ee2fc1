#pragma once
// The tabs of the call log: which records each one lists.
#include <optional>
#include <vector>

#include "config/call_data.h"

enum class TabCategory { all, missed, outgoing };

struct CallLogViewState {
  // The records of one tab, in order: all of them, the missed incoming
  // ones, or the outgoing ones; never hidden ones. With `newEntries`, only
  // those whose new flag equals it.
  static std::vector<CallData> filterFor(TabCategory category, const std::vector<CallData>& records,
                                         std::optional<bool> newEntries = std::nullopt);
};
