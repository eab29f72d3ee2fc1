#pragma once
// The call log screen's model: the records of the "calllog" box in three
// tabs (all, missed, outgoing), reloaded on every change of the box while
// the view exists; marks records as seen on every build; deletes one record
// or the records of a tab; withdraws the missed-call notice when the window
// comes to the front while the view is shown.
//
// Call control counts unseen missed calls with filterFor, so the tab rules
// live in one place.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/call_data.h"
#include "config/enum_names.h"
#include "helper/observe.h"
#include "runtime/task.h"
#include "ui/elements/helper.h"
#include "ui/view_context.h"
#include "zelvat_ce/connect/inspectable_box.h"

enum class TabCategory { all, missed, outgoing };

enum class CallLogChange { records, tab };

template <>
struct EnumInfo<CallLogChange> {
  static constexpr std::string_view typeName = "CallLogChange";
  static constexpr std::array<std::string_view, 2> names{"records", "tab"};
};

class CallLogViewState : public Notifier<ChangeEvent<CallLogChange>> {
 public:
  static constexpr std::array<TabCategory, 3> kTabs{TabCategory::all, TabCategory::missed, TabCategory::outgoing};

  // The records of one tab, in order: all of them, the missed incoming
  // ones, or the outgoing ones; never hidden ones. With `newEntries`, only
  // those whose new flag equals it.
  static std::vector<CallData> filterFor(TabCategory category, const std::vector<CallData>& records,
                                         std::optional<bool> newEntries = std::nullopt);

  explicit CallLogViewState(ViewContext& context);
  ~CallLogViewState() override;

  // Loads the records, follows the box and the application's focus.
  void initState();

  // The view calls it on every build: starts a marking pass (not awaited).
  void build();

  const std::vector<CallData>& records() const { return records_; }
  // Whether the first load has delivered.
  bool loaded() const { return loaded_; }
  // The tab on screen; the drop-down switches it through the controller.
  TabCategory tab() const { return kTabs[static_cast<std::size_t>(tabIndex())]; }
  int tabIndex() const;
  void setTab(int index) { tabs_.animateTo(index); }
  elements::TabController& tabController() { return tabs_; }
  std::vector<std::string> tabTitles() const;

  std::vector<CallData> newEntries(TabCategory category) const { return filterFor(category, records_, true); }
  std::vector<CallData> oldEntries(TabCategory category) const { return filterFor(category, records_, false); }

  // The category delete of the tab on screen.
  bool canDeleteCategory() const { return !filterFor(tab(), records_).empty(); }
  std::string deleteCategoryTooltip() const;
  // Asks; on "Confirm" deletes the tab's records. The task completes when
  // the dialog is answered and the delete (if any) is done.
  rt::Task<void> pressDeleteCategory();

  // Deletes the first stored record equal to `record` (direction, start, uri).
  static rt::Task<void> deleteItem(CallData record);
  // Clears the new flag of every new record, each as it is at that moment.
  static rt::Task<void> setAllCallLogEntriesToOld();
  // All: clears the box; missed, outgoing: deletes what the tab lists.
  static rt::Task<void> deleteCategory(TabCategory category);
  rt::Task<void> loadCallLog();

 private:
  rt::Task<void> subscribe();
  void onAppFocused();

  ViewContext& context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<CallData> records_;
  bool loaded_ = false;
  std::uint64_t loadsStarted_ = 0;
  std::uint64_t loadApplied_ = 0;
  elements::TabController tabs_{3, 0};
  zelvat::WatchHandle subscription_;
};
