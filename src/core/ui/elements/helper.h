#pragma once
// Shared dialogs and small helpers of the screens (GTK-free side). The views
// that draw them are in views/elements/helper_views.h. Log lines go to the
// logger "Helper".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/data_types.h"
#include "helper/observe.h"
#include "logging/logger.h"
#include "runtime/task.h"
#include "ui/app_colors.h"
#include "ui/view_context.h"

namespace elements {

const logging::Logger& helperLog();

// A modal card with "Cancel" (false) and "Confirm" (true); a click beside
// it or Escape give false.
rt::Task<bool> showConfirmationDialog(ViewContext& context, const std::string& title, const std::string& body);

// A modal card with a one-line field (hint: the title). "Confirm" gives the
// field's text (also ""), Enter the text typed; "Cancel" and dismissal none.
rt::Task<std::optional<std::string>> showTxtEditDialog(ViewContext& context, const std::string& title);

// The colour that shows a PBX feature's state, from the current theme.
struct FeatureStateColor {
  static constexpr uint32_t kYellow800 = 0xFFF9A825;
  static constexpr uint32_t kRed500 = 0xFFF44336;
  static Color getColor(FeatureState state);
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The size the page body has in a view of `view`: from 600 wide on, the
// wide layout's sidebar (250) is taken off the width.
Size getWidgetSize(Size view);

// Which tab of a tab page is shown.
enum class TabChange { index };

class TabController : public Notifier<ChangeEvent<TabChange>> {
 public:
  explicit TabController(int length, int initialIndex = 0) : length_(length), index_(initialIndex) {}
  int length() const { return length_; }
  int index() const { return index_; }
  void animateTo(int index);

 private:
  int length_;
  int index_;
};

// A drop-down entry of the title: the tab's index and its label.
struct TabEntry {
  std::optional<int> value;
  std::string label;
};

// The index the title shows: an index outside the titles is logged (INFO
// "no tabTitle with index <i>") and the controller goes to 0.
int checkedTitleIndex(TabController& controller, std::size_t titleCount);

// The title's drop-down entries: the given ones, else one per title.
std::vector<TabEntry> titleEntries(const std::vector<TabEntry>& given, const std::vector<std::string>& titles);

// A chosen entry: switches the tab, then calls `onChanged`; an entry
// without value does nothing.
void chooseTabEntry(TabController& controller, const TabEntry& entry, const std::function<void()>& onChanged);

// The titles' text style: primary colour of the current theme, 24, normal
// weight, line height 2.0.
struct TextStyle {
  Color color;
  double fontSize = 14;
  int fontWeight = 400;
  double lineHeight = 1.0;
};
TextStyle getComboBoxTabsTextStyle();

}  // namespace elements
