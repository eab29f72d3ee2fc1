#pragma once
// The user-interface section ("userInterface"): quick-access controls of the
// top bar, sidebar entries, the click-to-dial key, the dial screen's last
// tab and display states the views keep.
#include "config/stored_type.h"
#include <array>
#include <optional>
#include <string>

#include "config/ordered_map.h"
#include "config/section.h"
#include "config/visible_menus.h"

enum class DialscreenTab { keyboard, last, contacts };

class PuiSettings : public Section<PuiSettings> {
 public:
  static constexpr const char* kInnerMapName = "userInterface";
  static const FieldTable<PuiSettings>& fields();

  static constexpr std::size_t kFwdExtListLength = 10;
  static constexpr std::size_t kGroupListLength = 20;

  bool showQuickAccessDnd = true;
  bool showQuickAccessFwd = true;
  // Fixed lengths: a document with more items keeps the first ones.
  std::array<bool, kFwdExtListLength> showQuickAccessFwdExtList = filled<kFwdExtListLength>(false);
  std::array<bool, kGroupListLength> showQuickAccessGroupList = filled<kGroupListLength>(true);  // per PBX group
  std::optional<bool> showQuickAccessVmb = true;
  std::optional<VisibleMenus> visibleMenus = VisibleMenus();
  std::optional<bool> restrictMessageableNumbers = true;
  std::optional<bool> showQuickAccessAnonymous = false;
  std::optional<bool> showQuickAccessBar = true;
  std::optional<std::string> clickToDialKey = "";  // "" or "F1".."F12"
  std::optional<bool> interactiveRegisterIndicator = true;
  std::optional<int> lastDialscreenTab = 0;
  std::optional<bool> showOldCardviews = true;
  std::optional<OrderedMap<bool>> collapsedContactSections = OrderedMap<bool>();

  // The tab to select: null or an index outside the tabs selects contacts.
  DialscreenTab dialscreenTab() const;

 private:
  template <std::size_t N>
  static std::array<bool, N> filled(bool value) {
    std::array<bool, N> list;
    list.fill(value);
    return list;
  }
};

// Stored type ids (fixed forever).
STORED_TYPE(PuiSettings, 18)
