#include "ui/call_log/call_log_view_state.h"

#include "config/stored_adapters.h"
#include "helper/app_state.h"
#include "helper/zelvat_helper.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "notifications/notification.h"
#include "ui/elements/helper.h"
#include "zelvat_ce/isolate/channel_protocol.h"

namespace {
const logging::Logger kLog("CallLog");

// A marking pass tries a record again after a concurrent write this often.
constexpr int kMarkTries = 5;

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

std::optional<CallData> recordOf(const zelvat::Value& value) {
  try {
    return fromStoredValue<CallData>(value);
  } catch (const std::exception&) {
    return std::nullopt;  // not a call record: left alone
  }
}

// The record stored under `key` now, with its bytes; none when it is gone.
rt::Task<std::optional<std::pair<std::vector<uint8_t>, CallData>>> readRaw(ZelvatHelper::BoxPtr box, zelvat::Key key) {
  auto reading = box->rawEntries();
  auto entries = co_await reading;
  for (auto& [entryKey, bytes] : entries) {
    if (!(entryKey == key)) continue;
    auto record = recordOf(zelvat::decodeValue(bytes, box->registry()));
    if (!record) co_return std::nullopt;
    co_return std::make_pair(std::move(bytes), std::move(*record));
  }
  co_return std::nullopt;
}
// Deletes the records that `match` accepts (the first one only with
// `firstOnly`), key and record from one read: a delete landing between two
// reads would shift positions and hit the next record.
rt::Task<void> deleteMatching(std::function<bool(const CallData&)> match, bool firstOnly) {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  if (!box) co_return;
  auto reading = box->toMap();
  auto entries = co_await reading;
  for (const auto& [key, value] : entries) {
    auto record = recordOf(value);
    if (!record || !match(*record)) continue;
    auto deleting = box->deleteKey(key);
    co_await deleting;
    if (firstOnly) co_return;
  }
}
}  // namespace

std::vector<CallData> CallLogViewState::filterFor(TabCategory category, const std::vector<CallData>& records,
                                                  std::optional<bool> newEntries) {
  std::vector<CallData> result;
  for (const auto& record : records) {
    if (record.hidden == true || !inTab(category, record)) continue;
    if (newEntries && record.isNew != *newEntries) continue;
    result.push_back(record);
  }
  return result;
}

CallLogViewState::CallLogViewState(ViewContext& context) : context_(context) {
  // Every settled tab switch redraws, so the title tail belongs to the tab on screen.
  tabs_.registerVoid({this}, [this] { notify({CallLogChange::tab}); });
}

CallLogViewState::~CallLogViewState() {
  *alive_ = false;
  tabs_.deregister({this});
  AppState::instance().deregister({this});
  subscription_.cancel();
}

void CallLogViewState::initState() {
  (void)loadCallLog();
  (void)subscribe();
  AppState::instance().registerVoidFor({this}, [this] { onAppFocused(); },
                                       {static_cast<int>(AppStateChange::focus),
                                        static_cast<int>(AppStateChange::lifecycle),
                                        static_cast<int>(AppStateChange::windowSeen)});
}

rt::Task<void> CallLogViewState::subscribe() {
  return ZelvatHelper::instance().listenWhile(alive_, ZelvatBoxes::calllog, [this] { (void)loadCallLog(); },
                                              subscription_);
}

void CallLogViewState::build() { (void)setAllCallLogEntriesToOld(); }

int CallLogViewState::tabIndex() const {
  const int index = tabs_.index();
  return index >= 0 && index < static_cast<int>(kTabs.size()) ? index : 0;
}

std::vector<std::string> CallLogViewState::tabTitles() const {
  const S& s = context_.texts();
  return {s.allCalls(), s.missedCalls(), s.outgoingCalls()};
}

std::string CallLogViewState::deleteCategoryTooltip() const {
  const S& s = context_.texts();
  switch (tab()) {
    case TabCategory::missed:
      return s.deletesMissedCalllog();
    case TabCategory::outgoing:
      return s.deletesOutgoingCalllog();
    case TabCategory::all:
      break;
  }
  return s.deletesEntireCalllog();
}

rt::Task<void> CallLogViewState::loadCallLog() {
  auto alive = alive_;
  const std::uint64_t ticket = ++loadsStarted_;
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  if (!box || !*alive) co_return;
  auto reading = box->values();
  auto values = co_await reading;
  if (!*alive || !context_.mounted()) co_return;
  // The load started last wins: after a clear the box is opened afresh, and
  // a read through the old handle may answer after one through the new.
  if (ticket < loadApplied_) co_return;
  loadApplied_ = ticket;
  std::vector<CallData> records;
  records.reserve(values.size());
  for (const auto& value : values) {
    if (auto record = recordOf(value)) records.push_back(std::move(*record));
  }
  records_ = std::move(records);
  loaded_ = true;
  notify({CallLogChange::records});
}

rt::Task<void> CallLogViewState::setAllCallLogEntriesToOld() {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  if (!box) {
    kLog.warning("setAllCallLogEntries failed, no callLog box");
    co_return;
  }
  // Each record is replaced only while it is still what was read: a write of
  // call control in between (its final state, its duration) is read again
  // and kept, and only its flag is cleared.
  auto reading = box->rawEntries();
  auto entries = co_await reading;
  for (auto& [key, raw] : entries) {
    std::vector<uint8_t> bytes = std::move(raw);
    auto record = recordOf(zelvat::decodeValue(bytes, box->registry()));
    for (int attempt = 0; record && record->isNew == true && attempt < kMarkTries; ++attempt) {
      record->isNew = false;
      auto replacing = box->replaceRawIfUnchanged(key, bytes, zelvat::encodeValue(toStoredValue(*record), box->registry()));
      if (co_await replacing) break;
      auto again = readRaw(box, key);
      auto current = co_await again;
      if (!current) break;  // deleted meanwhile
      bytes = std::move(current->first);
      record = std::move(current->second);
    }
  }
}

rt::Task<void> CallLogViewState::deleteItem(CallData record) {
  kLog.fine("delete calllog item ");
  auto deleting = deleteMatching([record](const CallData& stored) { return stored == record; }, true);
  co_await deleting;
}

rt::Task<void> CallLogViewState::pressDeleteCategory() {
  const S& s = context_.texts();
  const TabCategory category = tab();
  const std::string text = category == TabCategory::missed    ? s.deleteMissedCalllog()
                           : category == TabCategory::outgoing ? s.deleteOutgoingCalllog()
                                                               : s.deleteEntireCalllog();
  const std::string title = s.deleteLabel();
  auto asking = elements::showConfirmationDialog(context_, title, text);
  const bool confirmed = co_await asking;
  if (!confirmed) co_return;
  auto deleting = deleteCategory(category);
  co_await deleting;
}

rt::Task<void> CallLogViewState::deleteCategory(TabCategory category) {
  if (category == TabCategory::all) {
    auto clearing = ZelvatHelper::instance().clearZelvatBox(ZelvatBoxes::calllog);
    co_await clearing;
    co_return;
  }
  auto deleting = deleteMatching(
      [category](const CallData& record) { return !filterFor(category, {record}).empty(); }, false);
  co_await deleting;
}

void CallLogViewState::onAppFocused() {
  if (!AppState::instance().inFront()) return;
  if (!context_.mounted()) return;
  notifications::NotificationManager::instance().dismiss(notifications::NotificationType::missedCall);
}
