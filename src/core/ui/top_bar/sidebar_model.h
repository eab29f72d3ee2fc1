#pragma once
// The sidebar's model: the name tile, the screen entries, the settings
// group and the help entry, by the user-interface section's visibleMenus.
// The main page's state (current screen, search, calls, badges) is read
// from its link at every redraw; refresh() redraws when it changed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_listening.h"
#include "contacts/nr_search.h"
#include "ui/main_page_link.h"
#include "ui/top_bar/status_buttons.h"
#include "ui/view_context.h"

namespace topbar {

enum class SidebarEntryKind { callOrDial, contacts, callLog, voicemail, messages, about, help,
                              regSettings, telSettings, pbx, syncAccounts, appSettings, audio, importExport, log };

struct SidebarEntry {
  SidebarEntryKind kind = SidebarEntryKind::help;
  std::string text;
  std::optional<Screen> screen;  // none: the help entry
  bool selected = false;
  bool enabled = true;
  Badge badge = Badge::none;
  Color color;
  // "sidebar.dial", "sidebar.contacts" ...
  std::string name() const;
};

struct SettingsGroup {
  std::string text;
  bool inert = false;     // during a number search: no children, no expansion
  bool expanded = false;
  Color headerColor;
  std::vector<SidebarEntry> children;
};

class SidebarModel : public RedrawModel, public ConfigListeningMixin {
 public:
  SidebarModel(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls, ViewContext& context);
  ~SidebarModel() override;

  rt::Task<void> ready() const { return ready_; }
  void refresh() { redraw(); }

  std::vector<std::string> nameLines();
  // Entries 2 to 6, in order.
  std::vector<SidebarEntry> mainEntries();
  // None when the settings menu is hidden.
  std::optional<SettingsGroup> settingsGroup();
  // About and help, in order.
  std::vector<SidebarEntry> tailEntries();

  // A tap on an entry: switches (when enabled) and closes the drawer in
  // the narrow layout; help opens the online help and keeps it open.
  void tap(const SidebarEntry& entry);
  void setExpanded(bool expanded);
  void onRelayListChange();

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return mounted_; }

 private:
  const VisibleMenus& menus();
  SidebarEntry entry(SidebarEntryKind kind, std::string text, Screen screen);
  bool searchActive() const { return contacts::NrSearch::instance().pending().has_value(); }

  MainPageLink& link_;
  std::shared_ptr<contacts::CallsView> calls_;
  ViewContext& context_;
  bool mounted_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<PuiSettings> pui_;
  std::vector<std::string> nameLines_;
  bool settingsExpanded_ = false;
  VisibleMenus defaults_;
  rt::Task<void> ready_;
  std::vector<rt::Task<void>> helps_;
  logging::Logger log_{"sidebar"};
};

// Opens the user manual in the desktop's browser, in German for a German
// user interface, else in English; a toast when no browser took it.
rt::Task<void> launchOnlineHelp(ViewContext& context);
// The manual's address for a language ("de" or "en").
std::string onlineHelpAddress(const std::string& language);

}  // namespace topbar
