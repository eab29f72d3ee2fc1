/*
 * Picks the call records a tab shows, in their given order, by hidden flag, tab and, if asked, new
 * state.
 */
#include "calllog/call_log_view_state.h"

namespace {
bool inTab(TabCategory category, const CallData& record) {
  switch (category) {
    case TabCategory::all:
      return true;
    case TabCategory::missed:
      return record.direction == Direction::incoming && record.state == CallRecordState::missed;
    case TabCategory::outgoing:
      return record.direction == Direction::outgoing;
  }
  return false;
}
}  // namespace

std::vector<CallData> CallLogViewState::filterFor(TabCategory category, const std::vector<CallData>& records,
                                                  std::optional<bool> newEntries) {
  std::vector<CallData> result;
  for (const auto& record : records) {
    // A record whose hidden flag is unset still shows; only an explicit true removes it.
    if (record.hidden == true || !inTab(category, record)) continue;
    // Unset newEntries keeps both kinds; false keeps just the records already seen.
    if (newEntries && record.isNew != *newEntries) continue;
    result.push_back(record);
  }
  return result;
}
