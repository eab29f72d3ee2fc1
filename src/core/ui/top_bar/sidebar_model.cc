/*
 * Computes the sidebar's rows afresh on each call and turns taps into screen switches. No row is
 * kept between redraws, so a view asks mainEntries(), settingsGroup() and tailEntries() again
 * after a redraw event. New configuration, relay list changes and voicemail changes all end in
 * redraw(), and the next call picks up the changed state. Rows that lead to a screen pass through
 * entry(), which settles selection, enabling, badge and colour in one place. The constructor
 * starts the configuration listening and registers with two managers under the key `this`; the
 * destructor has to undo both.
 */
#include "ui/top_bar/sidebar_model.h"

#include "call/call_control_services.h"
#include "contacts/url_opener.h"
#include "feature_handling/pbx_setup_managers.h"
#include "feature_handling/vmb_manager.h"
#include "helper/name_from_id.h"
#include "l10n/s.h"
#include "logging/logger.h"

namespace topbar {

using feature_handling::VmbChange;
using feature_handling::VmbManager;

namespace {
// An unset flag counts as hidden: a menu shows only when its flag is set and true.
bool shown(const std::optional<bool>& flag) { return flag.value_or(false); }
}  // namespace

// The name follows the kind alone, so the first entry stays "sidebar.dial" even while it leads to
// the call screen.
std::string SidebarEntry::name() const {
  switch (kind) {
    case SidebarEntryKind::callOrDial: return "sidebar.dial";
    case SidebarEntryKind::contacts: return "sidebar.contacts";
    case SidebarEntryKind::callLog: return "sidebar.callLog";
    case SidebarEntryKind::voicemail: return "sidebar.voicemail";
    case SidebarEntryKind::messages: return "sidebar.messages";
    case SidebarEntryKind::about: return "sidebar.about";
    case SidebarEntryKind::help: return "sidebar.help";
    case SidebarEntryKind::regSettings: return "sidebar.regSettings";
    case SidebarEntryKind::telSettings: return "sidebar.telSettings";
    case SidebarEntryKind::pbx: return "sidebar.pbx";
    case SidebarEntryKind::syncAccounts: return "sidebar.syncAccountSettings";
    case SidebarEntryKind::appSettings: return "sidebar.appSettings";
    case SidebarEntryKind::audio: return "sidebar.audio";
    case SidebarEntryKind::importExport: return "sidebar.importExportSettings";
    case SidebarEntryKind::log: return "sidebar.log";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "";
}

SidebarModel::SidebarModel(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls, ViewContext& context)
    : link_(link), calls_(std::move(calls)), context_(context) {
  // Taken over from the link so that a newly made sidebar starts with the expansion the main page
  // remembers.
  settingsExpanded_ = link_.settingsExpanded();
  auto loading = startCfgListening({CfgCat::userInterface, CfgCat::identity});
  // The lambda captures nothing and gets its state as parameters: they are copied into the
  // coroutine's frame, while captures would be gone with the temporary lambda at the first
  // suspension.
  ready_ = [](SidebarModel* self, std::weak_ptr<bool> alive, rt::Task<void> loading) -> rt::Task<void> {
    co_await loading;
    // Checked after the wait, since the model may have been destroyed while the sections loaded;
    // `self` may be used only when the lock succeeds. The identity then takes the same path as a
    // later change.
    if (alive.lock()) self->onNewConfig(CfgCat::identity, ConfigValue(self->getIdentity()));
  }(this, alive_, loading);
  feature_handling::RelaisManager::instance().registerVoidFor(
      {this}, [this] { onRelayListChange(); }, {static_cast<int>(feature_handling::RelaisEventType::listChanged)});
  // Needed for the voicemail entry's badge: entry() asks pickable() anew on the redraw.
  VmbManager::instance().registerVoidFor({this}, [this] { if (mounted_) redraw(); },
                                         {static_cast<int>(VmbChange::status), static_cast<int>(VmbChange::subscriptions)});
}

SidebarModel::~SidebarModel() {
  // Cleared first, so that an event arriving during the teardown no longer redraws; resetting
  // alive_ does the same for the coroutine still waiting in ready_.
  mounted_ = false;
  alive_.reset();
  (void)stopCfgListening();  // completes at once
  feature_handling::RelaisManager::instance().deregister({this});
  VmbManager::instance().deregister({this});
}

void SidebarModel::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (!mounted_) return;
  if (cat == CfgCat::userInterface) {
    // The pointer form of any_cast gives null for another type, so an unexpected value leaves the
    // cached section as it was instead of throwing.
    if (auto* pui = std::any_cast<PuiSettings>(&section)) pui_ = *pui;
  } else if (cat == CfgCat::identity) {
    if (auto* identity = std::any_cast<Identity>(&section)) nameLines_ = helper::getNameFromId(identity->params());
  }
  redraw();
}

const VisibleMenus& SidebarModel::menus() {
  // Until the first user-interface event the section comes from getPui(), afterwards from the
  // cached copy. The result refers into one of these or into defaults_, so it must not be held
  // across a configuration event.
  const PuiSettings& pui = pui_ ? *pui_ : getPui();
  return pui.visibleMenus ? *pui.visibleMenus : defaults_;
}

std::vector<std::string> SidebarModel::nameLines() {
  // Empty before the identity has arrived, or when it yields no lines; then the lines are worked
  // out from the current identity on each call.
  if (!nameLines_.empty()) return nameLines_;
  return helper::getNameFromId(getIdentity().params());
}

SidebarEntry SidebarModel::entry(SidebarEntryKind kind, std::string text, Screen screen) {
  SidebarEntry e;
  e.kind = kind;
  e.text = std::move(text);
  e.screen = screen;
  const Screen current = link_.currentScreen();
  // The first entry's target flips between two screens, so it counts as selected on both. With a
  // call up and the dial screen open, its target is the call screen, yet it stays highlighted.
  e.selected = kind == SidebarEntryKind::callOrDial ? (current == Screen::dialNumber || current == Screen::calls)
                                                    : current == screen;
  const bool search = searchActive();
  // During a number search only the screens a number can be picked from or dialled on stay
  // reachable. Screen::calls is not among them, which is why mainEntries() offers the dial screen
  // then.
  e.enabled = !search || screen == Screen::dialNumber || screen == Screen::contacts || screen == Screen::callLog;
  if (!e.enabled) {
    log_.fine(std::string("_createListTile: enabled=false NrSearch().isActive=") + (search ? "true" : "false") +
              " screen=" + std::string(enumName(screen)));
  }
  // A call that can be picked up at the box outranks the red dot, so it is asked first.
  if (screen == Screen::voicemail && VmbManager::instance().pickable()) {
    e.badge = Badge::animated;
  } else if (link_.shouldShowRedDot(screen)) {
    e.badge = Badge::red;
  }
  // Comes last because it needs both the selection and the enabling settled above.
  e.color = Calors::current().menuTextSD(e.selected, !e.enabled);
  return e;
}

std::vector<SidebarEntry> SidebarModel::mainEntries() {
  const S& s = S::current();
  const VisibleMenus& m = menus();
  std::vector<SidebarEntry> entries;
  // A running search wins over visible calls: with one call and a pending search the entry leads
  // to the dial screen, and entry() keeps it enabled.
  const bool calls = !searchActive() && calls_ && calls_->visibleCallCount() > 0;
  entries.push_back(calls ? entry(SidebarEntryKind::callOrDial, s.switchToCallScreen(), Screen::calls)
                          : entry(SidebarEntryKind::callOrDial, s.switchToDialScreen(), Screen::dialNumber));
  if (shown(m.contacts)) entries.push_back(entry(SidebarEntryKind::contacts, s.switchToContactsScreen(), Screen::contacts));
  if (shown(m.callLog)) entries.push_back(entry(SidebarEntryKind::callLog, s.switchToCallLogScreen(), Screen::callLog));
  if (shown(m.voicemail)) entries.push_back(entry(SidebarEntryKind::voicemail, s.voicemailScreenName(), Screen::voicemail));
  if (shown(m.messages)) entries.push_back(entry(SidebarEntryKind::messages, s.switchToMessagesScreen(), Screen::messages));
  return entries;
}

std::optional<SettingsGroup> SidebarModel::settingsGroup() {
  const VisibleMenus& m = menus();
  if (!shown(m.settings)) return std::nullopt;
  const S& s = S::current();
  SettingsGroup group;
  group.text = s.switchToSettingsScreen();
  group.inert = searchActive();
  // Only the shown state is folded during a search; settingsExpanded_ keeps the user's choice,
  // which shows again once the search ends.
  group.expanded = settingsExpanded_ && !group.inert;
  group.headerColor = Calors::current().menuTextSD(link_.settingsExpanded() && !settingsExpanded_, group.inert);
  // Returning here leaves the children empty, so an inert group offers nothing to tap.
  if (group.inert) return group;
  // Appends a child only when its flag is set and true; the order of the calls below is the order
  // on screen.
  auto add = [&](const std::optional<bool>& flag, SidebarEntryKind kind, std::string text, Screen screen) {
    if (shown(flag)) group.children.push_back(entry(kind, std::move(text), screen));
  };
  add(m.identitySettings, SidebarEntryKind::regSettings, s.identity(), Screen::regSettings);
  add(m.telephonySettings, SidebarEntryKind::telSettings, s.telephonySettingsTitle(), Screen::telSettings);
  // The PBX row needs something to choose from: a relay or at least two configurations. With one
  // configuration and no relay it is left out, even if its flag is true.
  const bool pbx = feature_handling::RelaisManager::instance().hasRelais() ||
                   feature_handling::ConfigManager::instance().currentConfigList().size() >= 2;
  if (pbx) add(m.pbxSettings, SidebarEntryKind::pbx, s.telephonySettingsPbx(), Screen::pbx);
  add(m.accountSettings, SidebarEntryKind::syncAccounts, s.switchToSyncAccountSettingsScreen(), Screen::syncAccountSettings);
  add(m.appSettings, SidebarEntryKind::appSettings, s.appSettingsTitle(), Screen::appSettings);
  add(m.audioSettings, SidebarEntryKind::audio, s.audioSetupPageTitle(), Screen::audioSetup);
  add(m.importExportSettings, SidebarEntryKind::importExport, s.importExport(), Screen::importExportSettings);
  add(m.loggingSettings, SidebarEntryKind::log, s.logView(), Screen::log);
  return group;
}

std::vector<SidebarEntry> SidebarModel::tailEntries() {
  const VisibleMenus& m = menus();
  std::vector<SidebarEntry> entries;
  if (shown(m.about)) entries.push_back(entry(SidebarEntryKind::about, S::current().aboutPageTitle(), Screen::about));
  if (shown(m.help)) {
    // Built by hand because help has no screen to pass to entry(). It therefore never gets a badge
    // or a selection, and stays enabled during a search.
    SidebarEntry help;
    help.kind = SidebarEntryKind::help;
    help.text = S::current().onlineHelp();
    help.color = Calors::current().menuTextSD(false, false);
    entries.push_back(help);
  }
  return entries;
}

void SidebarModel::tap(const SidebarEntry& entry) {
  if (entry.kind == SidebarEntryKind::help) {
    // Tasks are held until done; dropping the finished ones before each launch keeps the list from
    // growing with every tap.
    std::erase_if(helps_, [](const rt::Task<void>& task) { return task.isDone(); });
    helps_.push_back(launchOnlineHelp(context_));
    return;
  }
  // Help had to be handled above, since an entry without a screen is ignored here.
  if (!entry.enabled || !entry.screen) return;
  link_.switchToScreen({*entry.screen, OpenTelSection::none});
  if (link_.narrow()) link_.closeDrawer();
}

void SidebarModel::setExpanded(bool expanded) {
  // The group is inert during a search, so a toggle then must not overwrite the remembered
  // expansion.
  if (searchActive()) return;
  link_.expandedChanged(expanded);
  settingsExpanded_ = expanded;
  redraw();
}

void SidebarModel::onRelayListChange() {
  auto& cc = callControl();
  // An empty mode compares unequal to registered, so it counts as not registered.
  const bool registered = cc.bootCompleted() && cc.mode() == pj::Mode::registered;
  // The PBX screen is left when the registration is gone; the registration settings take its
  // place.
  if (!registered && link_.currentScreen() == Screen::pbx) {
    link_.switchToScreen({Screen::regSettings, OpenTelSection::none});
  }
  // settingsGroup() asks for relays, so its PBX row may appear or vanish with this change.
  if (mounted_) redraw();
}

// ---- online help ----

namespace {
// The maker's manual server.
constexpr const char* kDocumentationHost = "docs.tovrandel.de";
}  // namespace

std::string onlineHelpAddress(const std::string& language) {
  return std::string("https://") + kDocumentationHost + "/download/docs-xml/softphone/docs/latest/" + language +
         "/SoftPhone_Desktop/index.html#";
}

rt::Task<void> launchOnlineHelp(ViewContext& context) {
  std::string locale = S::currentLocaleName();
  // Only the first two letters count: "de_AT" gives "de", while "fr_FR" and an empty locale give
  // "en".
  std::string language = locale.substr(0, 2) == "de" ? "de" : "en";
  const std::string address = onlineHelpAddress(language);
  bool opened = false;
  std::string error;
  // An exception and a plain false end in the same failure path; only the logged text differs.
  try {
    opened = contacts::urlOpener()->open(address);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!opened) {
    logging::Logger("launchOnlineHelp")
        .warning("launchOnlineHelp: could not launch " + address + (error.empty() ? "" : " (" + error + ")"));
    // The warning is logged in either case, but a toast needs a view that still exists.
    if (context.mounted()) context.showToast(S::current().onlineHelpActionFailed(), ViewContext::kDefaultToast);
  }
  // Makes this function a coroutine; nothing above suspends it.
  co_return;
}

}  // namespace topbar
