/*
 * Drives the main page: it decides which screen shows, takes the application through its boot, and
 * turns outside events into screen switches, dials and red dots. initState registers the page with
 * the shared services and dispose undoes that; callbacks and coroutines check alive_ or disposed_
 * before they touch the page again. Boot runs from the configuration listeners through cfgReady to
 * provisioningDone, or waits in between for a network or the setup page. Events mostly end in
 * switchToScreen, which sets currentScreen_; body() then decides at drawing time what that screen
 * may show. Badges compare what exists now with what the user has seen.
 */
#include "ui/main_page/my_home_page_state.h"

#include <filesystem>

#include "call_control/call_control.h"
#include "desktop/pip_handler.h"
#include "desktop/window_facility.h"
#include "calllog/call_log_records.h"
#include "ui/call_log/call_log_view_state.h"
#include "channel/app_channel.h"
#include "config/live_config.h"
#include "config/message_data.h"
#include "config/stored_adapters.h"
#include "contacts/nr_search.h"
#include "feature_handling/vmb_manager.h"
#include "helper/boot_timing.h"
#include "helper/string_utils.h"
#include "helper/zelvat_config_box.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "notifications/notification.h"
#include "pj/sip_helper.h"
#include "pj/types/encode_decode.h"
#include "pj/types/sip_uri.h"
#include "provisioning/contact_image_sweep.h"
#include "provisioning/startup_provisioning.h"
#include "ui/elements/clipboard_notify.h"
#include "ui/elements/toast.h"
#include "ui/main_page/app_links.h"
#include "ui/navigator.h"
#include "ui/overlay_helper.h"

namespace {

const logging::Logger kLog("mainPage");

// Returns a reference so that initState and dispose can assign through it. The pointer is per
// thread: code on another thread gets null from current(), not this page.
MyHomePageState*& currentPage() {
  static thread_local MyHomePageState* page = nullptr;
  return page;
}

// Screens the switch sends to the account settings while the account is
// known to be neither registering nor registered.
bool redirectedWhileNotRegistered(Screen screen) {
  // calls and messages are not in this list. body() covers them at drawing time instead: calls
  // needs a registration, messages only a complete identity.
  switch (screen) {
    case Screen::dialNumber:
    case Screen::contacts:
    case Screen::callLog:
    case Screen::voicemail:
    case Screen::telSettings:
    case Screen::syncAccountSettings:
    case Screen::audioSetup:
    case Screen::pbx:
      return true;
    default:
      return false;
  }
}

// switchToScreen asks this about the target after its redirect, so a switch to contacts that ends
// at regSettings also expands the settings group.
bool inSettingsGroup(Screen screen) {
  switch (screen) {
    case Screen::importExportSettings:
    case Screen::infoPage:
    case Screen::audioSetup:
    case Screen::regSettings:
    case Screen::telSettings:
    case Screen::syncAccountSettings:
    case Screen::log:
    case Screen::appSettings:
    case Screen::pbx:
      return true;
    default:
      return false;
  }
}

// A set, because shouldShowRedDot looks up single records in it. Records that compare equal
// collapse into one.
std::unordered_set<CallData> missedOf(const std::vector<CallData>& records) {
  auto missed = CallLogViewState::filterFor(TabCategory::missed, records);
  return {missed.begin(), missed.end()};
}

// Null as long as no call control exists, so callers must test the result before using it.
call_control::CallControl* control() { return call_control::CallControl::existing(); }

}  // namespace

LastDialScreenTab dialScreenTabFromIndex(std::optional<int> index) {
  switch (index.value_or(2)) {
    case 0:
      return LastDialScreenTab::keyboard;
    case 1:
      return LastDialScreenTab::last;
    default:
      return LastDialScreenTab::contacts;
  }
}

// The page reaches the window, tray and overlays mostly through these replaceable functions.
// Results are dropped with ignoreError because the page has no use for a failed window or tray
// request.
HomeServices HomeServices::defaults() {
  HomeServices s;
  s.showAndFocusWindow = [] { desktop::showAndFocusWindow().ignoreError(); };
  s.popupFromHidden = [] { desktop::popupFromHidden().ignoreError(); };
  s.removeOverlay = [] { OverlayHelper::instance().removeOverlay(); };
  s.pipActive = [] { return desktop::PipHandler::pipActiveNotifier().value(); };
  s.pipModeChanged = [](bool on) { desktop::PipHandler::handlePipModeChanged(on); };
  s.refreshTrayIcon = [] { desktop::TrayIcon::instance().refreshTrayIcon().ignoreError(); };
  s.updateTrayIconMenu = [] { desktop::TrayIcon::instance().updateTrayIconMenu().ignoreError(); };
  s.trayMenuExecute = [](const desktop::TrayMenuItem& item, ViewContext* context) {
    desktop::TrayIcon::instance().trayIconMenuExecute(item, context, true).ignoreError();
  };
  s.dismissMissedCallNotification = [] {
    notifications::NotificationManager::instance().dismiss(notifications::NotificationType::missedCall);
  };
  // A timer of zero length stands in for the next frame: the job is queued on the loop and does
  // not run inside the call that asks for it.
  s.afterNextFrame = [](std::function<void()> job) { (void)rt::startTimer(rt::Duration(0), std::move(job)); };
  s.pushSetupPage = [](std::function<void()>) {};
  s.clearToasts = [] {
    auto& navigator = navigatorKey();
    // The ids are collected first because dismissToast may change the list that toasts() returns,
    // which must not happen during the loop over it.
    std::vector<int> ids;
    for (const auto& toast : navigator.toasts()) ids.push_back(toast.id);
    for (int id : ids) navigator.dismissToast(id);
  };
  s.invokeRunner = [](std::string method, ChannelValue arg) { return invokeRunnerMethod(method, std::move(arg)); };
  // Read once, when the defaults are built. A later change of the process's directory does not
  // move the place handed to the startup provisioning.
  s.workingDirectory = std::filesystem::current_path().string();
  return s;
}

// Stores its arguments and picks the dial tab, nothing more. No service knows the page until
// initState has run.
MyHomePageState::MyHomePageState(::ViewContext& context, std::optional<int> lastTab, HomeServices services)
    : context_(context), services_(std::move(services)), dialScreenTab_(dialScreenTabFromIndex(lastTab)) {}

MyHomePageState::~MyHomePageState() { dispose(); }

MyHomePageState* MyHomePageState::current() { return currentPage(); }

// Runs once per object: started_ is not reset by dispose, so a disposed page cannot be started
// again. What is registered here has its counterpart in dispose; a new registration needs one
// there too.
void MyHomePageState::initState() {
  if (started_) return;
  started_ = true;
  currentPage() = this;
  kLog.finer("init State was called");
  // Callbacks hold this weak pointer next to the raw this and lock it first, so one that fires
  // after the page is gone does nothing. dispose does not reset alive_, which is why work that
  // resumes later also tests disposed_.
  std::weak_ptr<bool> alive = alive_;
  // App links.
  appLinkId_ = AppLinkStream::instance().listen([this, alive](const std::string& link) {
    if (alive.lock()) onAppLink(link);
  });
  // The native channel.
  if (auto* channel = appChannel()) {
    channel->setAppHandler([this, alive](const std::string& method, const ChannelValue& arg, ReplyFn reply) {
      if (alive.lock()) handleNativeCallback(method, arg);
      // Answers success whether or not the method was known or the page still exists, and without
      // waiting for a dial that the callback may have started.
      reply(MethodReply::success());
    });
  }
  // The number search.
  auto& search = contacts::NrSearch::instance();
  search.setOnStarted([this, alive] {
    if (alive.lock()) letUserSelectNumber();
  });
  search.setOnDone([this, alive](bool) {
    if (alive.lock()) onSearchDone();
  });
  // The tray's menu acts in the page's context.
  desktop::TrayIcon::instance().setMenuContext([this, alive]() -> ::ViewContext* {
    return alive.lock() ? &context_ : nullptr;
  });
  // Lifecycle from the window; the state it has after the first frame.
  desktop::WindowCallbacks window;
  window.onEvent = [this, alive](const std::string& name) {
    if (alive.lock()) onWindowEvent(name);
  };
  desktop::windowFacility().addListener(this, std::move(window));
  services_.afterNextFrame([this, alive] {
    // A window that already has the focus when the page starts is reported as resumed here;
    // without focus the state is left to later window events.
    if (alive.lock() && !disposed_ && desktop::windowFacility().isFocused()) {
      handleStateChange(AppLifecycleState::resumed);
    }
  });
  // Configuration, once the secret service has answered: while its prompt
  // is open the page shows (and says so), and the boot's decisions wait.
  cfgListening_ = [](MyHomePageState* self, std::weak_ptr<bool> alive) -> rt::Task<void> {
    auto answered = configKeyAnswered();
    co_await answered;
    if (!alive.lock() || self->disposed_) co_return;
    auto listening = self->startCfgListening(
        {CfgCat::userInterface, CfgCat::identity, CfgCat::provisioning, CfgCat::generalSettings, CfgCat::contacts});
    co_await listening;
  }(this, alive);
  // Hooking cfgReady to the end of this task puts the boot decision after both the answer for the
  // key and the start of listening.
  cfgListening_->onDone([this, alive] {
    if (!alive.lock() || disposed_) return;
    auto ready = cfgReady();
    ready.ignoreError();
  });
  // Calls.
  if (auto* cc = control()) {
    // This callback and the two registrations below capture this without the alive_ guard. They
    // depend on dispose deregistering them, under key() here and under {this} for the others.
    cc->callRepository().registerCallback(key(), [this](const auto&) { trackCallCount(); });
  }
  LiveConfig::instance().registerVoidFor({this}, [this] { triggerRebuild(); },
                                         {static_cast<int>(LiveCfgChange::enableIdentity)});
  feature_handling::VmbManager::instance().registerVoidFor({this}, [this] { onVmbMessagesChanged(); },
                                                           {static_cast<int>(feature_handling::VmbChange::list)});
  // Both badge loaders suspend while they read, so they run side by side and are held in running_
  // while initState goes on.
  keep(callLogInit());
  keep(messagesInit());
  setNewVmbColor();
  notifications::NotificationManager::instance().setOnNotificationTap(
      [this, alive](notifications::NotificationType type) {
        if (alive.lock()) toNotificationScreen(type);
      });
  BootTiming::instance().setStep("initState");
}

// May be called early by the owner and again by the destructor; the second call returns at once. A
// page that was never started has registered nothing and so has nothing to undo.
void MyHomePageState::dispose() {
  if (disposed_) return;
  // Set before anything is taken down, so that coroutines still waiting give up at their next
  // check instead of redrawing or registering anew.
  disposed_ = true;
  if (!started_) return;
  notifications::NotificationManager::instance().clearOnNotificationTap();
  callLogWatch_.cancel();
  messagesWatch_.cancel();
  if (appLinkId_) AppLinkStream::instance().cancel(*appLinkId_);
  feature_handling::VmbManager::instance().deregister({this});
  if (auto* cc = control()) {
    cc->callRepository().deregister(key());
    // Set only while a failed provisioning is waiting for a network. Without the removal that wait
    // would outlast the page.
    if (networkCallback_ && cc->connectivityManager()) cc->connectivityManager()->removeCallback(*networkCallback_);
  }
  LiveConfig::instance().deregister({this});
  auto stopping = stopCfgListening();
  stopping.ignoreError();
  if (auto* channel = appChannel()) channel->setAppHandler(nullptr);
  desktop::TrayIcon::instance().setMenuContext(nullptr);
  desktop::windowFacility().removeListener(this);
  auto& search = contacts::NrSearch::instance();
  search.setOnStarted(nullptr);
  search.setOnDone(nullptr);
  if (services_.removeOverlay) services_.removeOverlay();
  vmbAnimation_.stop();
  // Another page may have run initState in the meantime and taken the place, so the pointer is
  // cleared only if it still means this one.
  if (currentPage() == this) currentPage() = nullptr;
}

// ---------------------------------------------------------------- boot

rt::Task<void> MyHomePageState::cfgReady() {
  // The task is kept in running_ as well as returned, so callers may drop their copy. It also runs
  // again, from the top, when a network appears after a failed provisioning.
  auto running = runCfgReady();
  keep(running);
  return running;
}

// Makes the boot decision from the provisioning outcome. Applied settings finish the boot
// directly, a failure goes to provisioningFailed, and with nothing applied the identity decides:
// if it is missing the setup page takes over, otherwise the contact images are swept and the boot
// is finished.
rt::Task<void> MyHomePageState::runCfgReady() {
  std::weak_ptr<bool> alive = alive_;
  setClickToDialKey(false);
  auto provisioning = provisioning::runStartupProvisioning(services_.workingDirectory);
  auto result = co_await provisioning;
  if (!alive.lock() || disposed_) co_return;
  switch (result.outcome) {
    case provisioning::StartupProvisioning::provisioned:
    case provisioning::StartupProvisioning::localFileApplied:
      provisioningDone();
      co_return;
    case provisioning::StartupProvisioning::provisioningFailed:
      provisioningFailed();
      co_return;
    case provisioning::StartupProvisioning::localFileFailed:
    // A local file that failed is treated like no provisioning at all: the stored identity decides
    // how to go on.
    case provisioning::StartupProvisioning::nothing:
      break;
  }
  if (!mounted()) co_return;
  if (startSetupPage()) co_return;
  auto sweeping = provisioning::sweepImages(getLocalContacts());
  // The sweep is not essential to the boot. A standard exception from it is logged and the boot
  // still reaches provisioningDone.
  try {
    co_await sweeping;
  } catch (const std::exception& e) {
    kLog.warning(std::string("sweepImages failed: ") + e.what());
  }
  // The page may have been disposed during the sweep, so the check made before it no longer
  // counts.
  if (!alive.lock() || disposed_) co_return;
  provisioningDone();
}

void MyHomePageState::provisioningFailed() {
  auto* cc = control();
  auto* connectivity = cc ? cc->connectivityManager() : nullptr;
  // An unknown best connection counts as no network. Without a connectivity manager there is
  // nothing to wait on, and the code goes on below as if a network were there.
  if (connectivity && connectivity->currentBest().value_or(ConnectivityKind::none) == ConnectivityKind::none) {
    if (mounted()) elements::makeToast(&context_, S::current().noNetwork(), kFailureToastSeconds);
    // One waiting callback at a time: if provisioning fails again without a network, the earlier
    // one is removed first, or a returning network would start the boot decision twice.
    if (networkCallback_) connectivity->removeCallback(*networkCallback_);
    std::weak_ptr<bool> alive = alive_;
    // Called when a change starts (pending) and when it is applied 2 s
    // later: only the applied call with a network runs the boot decision.
    networkCallback_ = connectivity->addCallback([this, alive](bool noNetwork, bool pending, bool) {
      if (!alive.lock() || disposed_) return true;
      if (pending || noNetwork) return false;
      // The id is forgotten before cfgReady runs, so that neither a renewed failure nor dispose
      // tries to remove this callback by an id that is already spent.
      networkCallback_.reset();
      auto again = cfgReady();
      again.ignoreError();
      return true;
    });
    return;
  }
  if (!mounted()) return;
  elements::makeToast(&context_, S::current().provisioningFailed(), kFailureToastSeconds);
  if (!startSetupPage()) provisioningDone();
}

bool MyHomePageState::identityIsMissing() {
  // One empty half is enough: username "200" with an empty domain counts as missing.
  const Identity& identity = getIdentity();
  return identity.username.empty() || identity.domain.empty();
}

// True means the setup page has been asked for and provisioningDone is left to the callback handed
// to it. A caller that gets true must not finish the boot itself.
bool MyHomePageState::startSetupPage() {
  if (!mounted() || !identityIsMissing()) return false;
  // Set directly and not through switchToScreen, whose redirect could turn dialNumber into
  // regSettings while the account is not registered.
  currentScreen_ = Screen::dialNumber;
  returnScreen_ = Screen::dialNumber;
  std::weak_ptr<bool> alive = alive_;
  services_.pushSetupPage([this, alive] {
    if (alive.lock() && !disposed_) provisioningDone();
  });
  redraw();
  return true;
}

// Ends the boot, whichever way led here. Call control is told first, because registered() and the
// redirect in switchToScreen both ask it for bootCompleted; the check for calls inside
// bootCompleted() already depends on that. booting_ falls last, followed by a redraw.
void MyHomePageState::provisioningDone() {
  BootTiming::instance().setStep("provisioningDone");
  bootCompleted();
  if (auto* cc = control()) cc->setLogPjToFile(getGeneralSettings().logPjToFile.value_or(false));
  booting_ = false;
  redraw();
}

void MyHomePageState::bootCompleted() {
  if (auto* cc = control()) cc->setBootCompleted();
  checkForCalls("_bootCompleted");
}

void MyHomePageState::checkForCalls(const std::string& tag) {
  // Finds calls that began before the page could react to them. A call that is only held does not
  // bring up the call screen here, unlike in toNotificationScreen and onCallCountChanged.
  if (!hasCallIn({pj::CallState::incoming, pj::CallState::calling, pj::CallState::connected})) return;
  kLog.info(tag + ": got calls showing call screen");
  auto switching = switchToScreen(Screen::calls);
  switching.ignoreError();
}

// Hands the configured key to the runner, or an empty string if none is set. Despite its name,
// await does not make the caller wait: true keeps the running request in running_ and swallows its
// error there, false lets go of it.
void MyHomePageState::setClickToDialKey(bool await) {
  std::string key = getPui().clickToDialKey.value_or("");
  auto invoking = services_.invokeRunner("setClickToDialKey", key);
  // A runner without the channel answers with an error: dropped.
  invoking.ignoreError();
  if (await) keep([](rt::Task<MethodReply> t) -> rt::Task<void> {
    try {
      co_await t;
    } catch (...) {
    }
  }(invoking));
}

void MyHomePageState::onNewConfig(CfgCat cat, const ConfigValue& section) {
  // The page listens to five sections but acts only on this one; the others need no work here.
  if (cat != CfgCat::userInterface) return;
  // The pointer form of any_cast gives null for a section of another type, where the value form
  // would throw.
  const auto* pui = std::any_cast<PuiSettings>(&section);
  if (!pui) return;
  setClickToDialKey(true);
  dialScreenTab_ = dialScreenTabFromIndex(pui->lastDialscreenTab);
  redraw();
}

void MyHomePageState::handleStateChange(AppLifecycleState state) {
  kLog.fine(std::string("state change to ") + appLifecycleStateName(state));
  if (state == AppLifecycleState::paused && services_.clearToasts) services_.clearToasts();
  // Stored before call control is told, so code reached through appStateChanged already reads the
  // new state.
  AppState::instance().setCurrentState(state);
  if (auto* cc = control()) cc->appStateChanged(state);
}

// ---------------------------------------------------------------- screens

bool MyHomePageState::registered() const {
  auto* cc = control();
  // A registered mode is not enough by itself: until the boot is completed the account still
  // counts as unregistered, and body() shows the account settings in place of the screens that
  // need it.
  return cc && cc->bootCompleted() && cc->mode() == pj::Mode::registered;
}

// Does its whole work before it returns and hands back a finished task, so callers that ignore the
// result already see the new screen. The steps below use target, the screen after a possible
// redirect, and not the one asked for.
rt::Task<void> MyHomePageState::switchToScreen(Screen screen, SwitchArgs args) {
  if (services_.removeOverlay) services_.removeOverlay();
  Screen target = screen;
  if (auto* cc = control()) {
    auto mode = cc->mode();
    // No redirect while the mode is unknown or registering. Registered counts only after the boot:
    // with mode registered and bootCompleted() false, a switch to contacts ends at regSettings.
    bool due = mode && !(*mode == pj::Mode::registering || (*mode == pj::Mode::registered && cc->bootCompleted()));
    if (due && redirectedWhileNotRegistered(target)) target = Screen::regSettings;
  }
  currentScreen_ = target;
  if (target == Screen::calls) contacts::NrSearch::instance().clear();
  // Opening the list marks its entries as seen, which clears the red dot. A redirected switch
  // leaves them unseen, as the user did not get to the list.
  if (target == Screen::callLog) missedCallsSeen_ = missedCallsNow_;
  if (target == Screen::voicemail && newVoicemails_) voicemailsSeen_ = *newVoicemails_;
  // The section and the voicemail tab keep their old value when none is given. The number and
  // contact fields below are overwritten on each switch, so an earlier number does not turn up
  // again on a later visit.
  if (args.telephonySubSection) telephonySubSection_ = *args.telephonySubSection;
  if (args.vmbTab) vmbTab_ = args.vmbTab;
  nrForMsgThread_ = args.nrForMsgThread;
  contactForMsgThread_ = args.contactForMsgThread;
  nrToDial_ = args.nrToDial;
  settingsExpanded_ = inSettingsGroup(target);
  // Remembers where to go after the last call, and is frozen while calls are visible. Example: the
  // user is on contacts, a call comes, he opens the call log during it; after hanging up the page
  // returns to contacts.
  if (visibleCallCount() == 0 && target != Screen::calls) returnScreen_ = target;
  drawerOpen_ = false;
  redraw();
  // The flag lets the return after a call land on the call log without removing the notice of a
  // call just missed.
  if (target == Screen::callLog && args.dismissMissedCallNotification && services_.dismissMissedCallNotification) {
    services_.dismissMissedCallNotification();
  }
  return rt::Task<void>::done();
}

// Second gate, applied at drawing time and stricter than the redirect: registering or an unknown
// mode also counts as not registered. currentScreen_ stays as it is, so the chosen screen appears
// by itself on a redraw after registration.
MyHomePageState::Body MyHomePageState::body() {
  bool reg = registered();
  Screen shown = currentScreen_;
  std::string detail;
  switch (currentScreen_) {
    case Screen::calls:
    case Screen::callLog:
    case Screen::syncAccountSettings:
      if (!reg) shown = Screen::regSettings;
      break;
    case Screen::voicemail:
      if (!reg) shown = Screen::regSettings;
      detail = vmbTab_.value_or("");
      break;
    case Screen::telSettings:
      if (!reg) shown = Screen::regSettings;
      detail = enumName(telephonySubSection_);
      break;
    case Screen::contacts:
      if (!reg) {
        shown = Screen::regSettings;
        // The contact is dropped with the refused screen, so it does not open unexpectedly once
        // the account is registered.
        contactTarget_.reset();
      }
      break;
    case Screen::messages:
      if (identityIsMissing()) shown = Screen::regSettings;
      break;
    default:
      break;
  }
  std::string key = enumName(shown);
  // The detail makes a change of tab or section a change of key: telSettings with forwarding gives
  // a key ending in "/forwarding". If the account settings are shown instead, the key has no
  // detail.
  if (shown == currentScreen_ && !detail.empty()) key += "/" + detail;
  return Body{shown, key};
}

std::optional<MyHomePageState::ContactTarget> MyHomePageState::takeContactTarget() {
  auto target = std::move(contactTarget_);
  // Moving from an optional leaves it engaged with a moved-from value. The reset makes the target
  // one-time: a second call gets nothing.
  contactTarget_.reset();
  return target;
}

void MyHomePageState::goToContactPage(std::optional<ContactTarget> target) {
  // A target with neither contact nor number names nobody to show, so the page stays where it is.
  if (!target || (!target->contact && !target->number)) {
    kLog.warning("contact data is null");
    return;
  }
  // Stored before the switch, because switchToScreen redraws and the contacts screen may fetch its
  // target from then on.
  contactTarget_ = std::move(target);
  auto switching = switchToScreen(Screen::contacts);
  switching.ignoreError();
}

void MyHomePageState::goToDialPageWithNr(std::string number) {
  SwitchArgs args;
  args.nrToDial = std::move(number);
  auto switching = switchToScreen(Screen::dialNumber, std::move(args));
  switching.ignoreError();
}

std::function<void(std::string, contacts::ContactPtr)> MyHomePageState::openMessagesOperation() {
  const auto& menus = getPui().visibleMenus;
  // Only an explicit false hides messages; an unset value leaves them available. The empty
  // function tells the caller that there is no such operation.
  if (menus && menus->messages == false) return nullptr;
  return [this](std::string number, contacts::ContactPtr contact) { openMessages(std::move(number), contact); };
}

void MyHomePageState::openMessages(std::string number, contacts::ContactPtr contact) {
  kLog.finer("openMessages " + number);
  const auto& menus = getPui().visibleMenus;
  // Asked again here, since the setting may have changed after openMessagesOperation handed out
  // its function.
  if (menus && menus->messages == false) return;
  SwitchArgs args;
  args.nrForMsgThread = std::move(number);
  args.contactForMsgThread = std::move(contact);
  auto switching = switchToScreen(Screen::messages, std::move(args));
  switching.ignoreError();
}

void MyHomePageState::triggerRebuild() {
  if (mounted()) redraw();
}

// ---------------------------------------------------------------- layout

void MyHomePageState::onBuild() {
  kLog.finest("build: " + enumName(currentScreen_));
  // Refreshing the menu with each build keeps it in step with the changes that made the page
  // redraw.
  if (services_.updateTrayIconMenu) services_.updateTrayIconMenu();
}

void MyHomePageState::setWidth(int width) {
  bool wasWide = wide();
  width_ = width;
  // Resizing within the same layout tells nobody. Crossing the limit closes the drawer, so one
  // opened in the old layout is not carried into the new one.
  if (wasWide != wide()) {
    drawerOpen_ = false;
    notify({HomeChange::layout});
  }
}

bool MyHomePageState::showTopBar() {
  // An unset value shows the bar; only an explicit false hides it. Picture in picture hides it in
  // either case.
  if (getPui().showQuickAccessBar == false) return false;
  return !(services_.pipActive && services_.pipActive());
}

void MyHomePageState::setDrawerOpen(bool open) {
  if (drawerOpen_ == open) return;
  drawerOpen_ = open;
  notify({HomeChange::layout});
}

// ---------------------------------------------------------------- dialling and callbacks

rt::Task<MyHomePageState::UiCallPtr> MyHomePageState::dialNr(DialArgs args) {
  // The contact's primary number is a last resort, used when neither a number nor a URI is given.
  // The arguments come by value because the coroutine needs them after it has suspended.
  if ((!args.number || args.number->empty()) && !args.uri && args.contact) {
    args.number = args.contact->primaryNumber().value_or("");
  }
  kLog.finer("dialNr " + args.number.value_or(""));
  auto& search = contacts::NrSearch::instance();
  // While a number search is pending, the dial is the user's answer to it: the choice goes to
  // finish() and no call is placed directly. The result is the call the search reports, or null.
  if (search.pending()) {
    contacts::ChosenTarget chosen{args.number, args.uri, args.contact, args.headers};
    auto finishing = search.finish(std::move(chosen));
    auto callId = co_await finishing;
    if (!callId) co_return nullptr;
    auto* cc = control();
    if (!cc) co_return nullptr;
    for (const auto& call : cc->callRepository().getAll(false)) {
      // The search reports its call as text that may be either the uuid or the number of the call,
      // so callId 7 is compared as "7".
      if (call->uuid == *callId || std::to_string(call->callId) == *callId) co_return call;
    }
    co_return nullptr;
  }
  auto* cc = control();
  if (!cc) co_return nullptr;
  call_control::DialOptions options;
  options.uri = args.uri;
  if (args.headers) {
    Json headers = Json::object();
    for (const auto& [name, value] : *args.headers) headers[name] = value;
    options.headers = std::move(headers);
  }
  options.ctx = this;
  auto dialling = cc->doCall(args.number, std::move(options));
  co_return co_await dialling;
}

// An argument of the wrong type makes the method do nothing, and an unknown method name falls
// through without effect.
void MyHomePageState::handleNativeCallback(const std::string& method, const ChannelValue& arg) {
  const auto* text = std::get_if<std::string>(&arg);
  if (method == "onCallMarkedNumber") {
    if (!text) return;
    auto params = getIdentity().params();
    auto number = pj::cleanupNumberForPasting(*text, &params);
    // Marked text that holds no number ends here, before the hidden window is brought up for
    // nothing.
    if (!number || number->empty()) return;
    services_.popupFromHidden();
    DialArgs args;
    args.number = *number;
    // The wrapper keeps the dial in running_ and logs its failure, since nobody on the native side
    // waits for the result. The task is a parameter so that it lives in the coroutine's frame.
    keep([](rt::Task<UiCallPtr> t) -> rt::Task<void> {
      try {
        co_await t;
      } catch (const std::exception& e) {
        kLog.info(std::string("dial failed: ") + e.what());
      }
    }(dialNr(std::move(args))));
  } else if (method == "onClipboardChanged") {
    ClipboardNotifySingleton::instance().notifyClipboardChanged();
  } else if (method == "startCall") {
    if (!text) return;
    if (auto* cc = control()) {
      // Goes straight to call control: the text is not cleaned, a pending number search is not
      // answered and the window is not raised.
      auto calling = cc->doCallWaitForRegister(*text);
      calling.ignoreError();
    }
  } else if (method == "onSessionUnlocked") {
    if (auto* cc = control()) cc->refreshRingingNotificationOnUnlock();
  } else if (method == "onSystemThemeChanged") {
    services_.refreshTrayIcon();
  } else if (method == "onPipModeChanged") {
    const auto* on = std::get_if<bool>(&arg);
    if (!on) return;
    services_.pipModeChanged(*on);
    redraw();
  }
}

// Turns a link into a number on the dial screen and does not dial it. For "tel:%2B49123" the part
// after the colon is "%2B49123", decoding gives "+49123", and that goes through cleanPhoneNumber.
void MyHomePageState::onAppLink(const std::string& link) {
  kLog.info("initAppLinks, called " + link);
  if (helper::StringUtils::trim(link).empty()) {
    checkForCalls("initAppLinks");
    return;
  }
  for (const char* prefix : {"softphone://call/", "softphone://show-call/"}) {
    std::string_view p(prefix);
    // rfind with position 0 is a test for the beginning. Links that name a call carry no number to
    // dial and are left alone; the prefix must be followed by at least one character.
    if (link.rfind(p, 0) == 0 && link.size() > p.size()) return;
  }
  auto colon = link.find(':');
  std::string rest = colon == std::string::npos ? link : link.substr(colon + 1);
  std::string decoded;
  try {
    decoded = pj::EncodeDecode::percentDecode(rest);
  } catch (const std::exception&) {
    // A broken percent sequence does not lose the link; the undecoded text is used.
    decoded = rest;
  }
  auto [cleaned, valid] = pj::SipUri::cleanPhoneNumber(decoded, nullptr);
  SwitchArgs args;
  // If cleaning finds no valid number, the raw text after the colon is offered, so the user can
  // correct it.
  args.nrToDial = valid && cleaned ? *cleaned : rest;
  auto switching = switchToScreen(Screen::dialNumber, std::move(args));
  switching.ignoreError();
}

void MyHomePageState::toNotificationScreen(notifications::NotificationType type) {
  using notifications::NotificationType;
  std::optional<Screen> screen;
  switch (type) {
    case NotificationType::register_:
    case NotificationType::other:
      screen = Screen::dialNumber;
      break;
    case NotificationType::call:
      // Held calls count here too. If the call has ended before the tap, screen stays empty and
      // the page only brings up the window.
      if (hasCallIn({pj::CallState::incoming, pj::CallState::calling, pj::CallState::connected,
                     pj::CallState::held})) {
        screen = Screen::calls;
      }
      break;
    case NotificationType::missedCall:
      screen = Screen::callLog;
      break;
    case NotificationType::message:
      screen = Screen::messages;
      break;
    case NotificationType::voicemail:
      screen = Screen::voicemail;
      break;
  }
  kLog.finer("_toNotificationScreen " + notifications::notificationTypeName(type) + ", " +
             (screen ? enumName(*screen) : std::string("null")));
  if (screen) {
    auto switching = switchToScreen(*screen);
    switching.ignoreError();
  }
  std::weak_ptr<bool> alive = alive_;
  (void)rt::startTimer(rt::Duration(0), [this, alive, type] {
    if (!alive.lock()) return;
    services_.showAndFocusWindow();
    if (type == notifications::NotificationType::call) {
      if (auto* cc = control()) cc->suppressPendingUnlockNotificationRefresh();
    }
  });
}

// Unseen means present now and not in the seen set. With a and b now and only a seen, the dot
// shows; with a now and both seen it does not, so deleted entries raise nothing.
bool MyHomePageState::shouldShowRedDot(std::optional<Screen> screen) const {
  bool unseenMissed = false;
  for (const auto& record : missedCallsNow_) {
    if (!missedCallsSeen_.count(record)) {
      unseenMissed = true;
      break;
    }
  }
  bool unseenVoicemails = false;
  if (newVoicemails_) {
    for (const auto& id : *newVoicemails_) {
      if (!voicemailsSeen_.count(id)) {
        unseenVoicemails = true;
        break;
      }
    }
  }
  // Without a screen the question is for the page as a whole, and one unseen item of the three
  // kinds is enough.
  if (!screen) return unseenMissed || newMessages_ || unseenVoicemails;
  switch (*screen) {
    case Screen::callLog:
      return unseenMissed;
    case Screen::messages:
      return newMessages_;
    case Screen::voicemail:
      return unseenVoicemails;
    default:
      return false;
  }
}

void MyHomePageState::onTrayIconMouseDown() { services_.updateTrayIconMenu(); }

void MyHomePageState::onTrayMenuItemClick(const desktop::TrayMenuItem& item) {
  services_.trayMenuExecute(item, &context_);
}

void MyHomePageState::onWindowEvent(const std::string& name) {
  if (name == "focus") {
    handleStateChange(AppLifecycleState::resumed);
  } else if (name == "blur") {
    handleStateChange(AppLifecycleState::inactive);
  } else if (name == "hide" || name == "minimize") {
    handleStateChange(AppLifecycleState::hidden);
  } else if (name == "destroy") {
    handleStateChange(AppLifecycleState::detached);
  }
}

void MyHomePageState::letUserSelectNumber() {
  // The search waits for a choice, and the dial screen is where it is made; dialNr then passes the
  // next dial to the search.
  auto switching = switchToScreen(Screen::dialNumber);
  switching.ignoreError();
  redraw();
}

void MyHomePageState::onSearchDone() {
  // If calls are visible the user most likely came from them, so the page goes back there;
  // otherwise it stays and only redraws.
  if (visibleCallCount() > 0) {
    kLog.finer("NrSearch to call screen");
    auto switching = switchToScreen(Screen::calls);
    switching.ignoreError();
  }
  redraw();
}

// ---------------------------------------------------------------- calls

int MyHomePageState::visibleCallCount() const {
  auto* cc = control();
  return cc ? static_cast<int>(cc->callRepository().getAll(true).size()) : 0;
}

bool MyHomePageState::hasCallIn(std::initializer_list<pj::CallState> states) const {
  auto* cc = control();
  return cc && !cc->callRepository().getByState(std::vector<pj::CallState>(states)).empty();
}

void MyHomePageState::trackCallCount() {
  int count = visibleCallCount();
  // The repository also reports changes that leave the number of visible calls alone, such as a
  // call put on hold; they end here.
  if (count == lastCallCount_) return;
  int old = lastCallCount_;
  // Stored before the reaction, so that a nested report arriving from there compares with the new
  // count.
  lastCallCount_ = count;
  onCallCountChanged(old, count);
}

void MyHomePageState::onCallCountChanged(int oldCount, int newCount) {
  kLog.finer("_onCallCountChanged " + std::to_string(oldCount) + " \u2192 " + std::to_string(newCount));
  // More calls bring up the call screen, the end of the last one returns to returnScreen_. Thus 0
  // to 1 and 1 to 2 switch to calls, 2 to 1 does nothing, and 1 to 0 goes back.
  if (newCount > 0 && newCount > oldCount) {
    std::weak_ptr<bool> alive = alive_;
    services_.afterNextFrame([this, alive] {
      if (!alive.lock() || disposed_) return;
      // Asked again after the frame, because a short call may already be over and the call screen
      // would then come up empty.
      if (hasCallIn({pj::CallState::held, pj::CallState::incoming, pj::CallState::calling,
                     pj::CallState::connected})) {
        auto switching = switchToScreen(Screen::calls);
        switching.ignoreError();
      }
    });
  } else if (newCount == 0 && oldCount > 0) {
    SwitchArgs args;
    args.dismissMissedCallNotification = false;
    auto switching = switchToScreen(returnScreen_, std::move(args));
    switching.ignoreError();
  }
}

// ---------------------------------------------------------------- badges

void MyHomePageState::keep(rt::Task<void> task) {
  // Finished tasks are cleared out only when a new one comes, so the list stays about as long as
  // the work in progress.
  std::erase_if(running_, [](const rt::Task<void>& t) { return t.isDone(); });
  running_.push_back(std::move(task));
}

// Returns false if the page went away while the watch was being set up; into is then untouched. It
// is a reference to a member, which is why the guard is checked before it is written.
rt::Task<bool> MyHomePageState::watchBox(ZelvatBoxes box, std::function<rt::Task<void>()> onChange,
                                         zelvat::WatchHandle& into) {
  std::weak_ptr<bool> alive = alive_;
  auto listening = ZelvatHelper::instance().listen(box, [this, alive, onChange] {
    if (alive.lock() && !disposed_) keep(onChange());
  });
  auto watch = co_await listening;
  if (!alive.lock() || disposed_) {
    // dispose has already cancelled the stored handles and cannot know this late one, so it is
    // cancelled on the spot.
    watch.cancel();
    co_return false;
  }
  into = std::move(watch);
  co_return true;
}

rt::Task<void> MyHomePageState::callLogInit() {
  std::weak_ptr<bool> alive = alive_;
  auto reading = readCallLogRecords();
  auto records = co_await reading;
  if (!alive.lock() || disposed_) co_return;
  // Calls missed before the start count as seen, so the red dot stands only for those that come
  // while the page runs. Unreadable records give an empty set.
  missedCallsSeen_ = records ? missedOf(*records) : std::unordered_set<CallData>{};
  auto watching = watchBox(ZelvatBoxes::calllog, [this] { return onNewCallLogs(); }, callLogWatch_);
  bool watched = co_await watching;
  if (watched && mounted()) {
    missedCallsNow_ = missedCallsSeen_;
    redraw();
  }
}

rt::Task<void> MyHomePageState::onNewCallLogs() {
  std::weak_ptr<bool> alive = alive_;
  if (!mounted()) co_return;
  auto reading = readCallLogRecords();
  auto records = co_await reading;
  if (!alive.lock() || !mounted()) co_return;
  missedCallsNow_ = records ? missedOf(*records) : std::unordered_set<CallData>{};
  // With the call log open the user sees the new entry at once, so no dot is raised for it.
  if (currentScreen_ == Screen::callLog) missedCallsSeen_ = missedCallsNow_;
  redraw();
}

rt::Task<void> MyHomePageState::messagesInit() {
  // The watch is set up before the first scan, so a message that arrives in between triggers a
  // scan of its own and is not missed.
  auto watching = watchBox(ZelvatBoxes::messages, [this] { return onNewMessages(); }, messagesWatch_);
  bool watched = co_await watching;
  if (!watched) co_return;
  auto first = onNewMessages();
  co_await first;
}

// Looks for one message that is still new in any conversation and stops at the first. The scan
// works on local variables alone, so a single check of the page at the end, before the result is
// stored, is enough.
rt::Task<void> MyHomePageState::onNewMessages() {
  std::weak_ptr<bool> alive = alive_;
  if (!mounted()) co_return;
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  bool found = false;
  if (box) {
    auto reading = box->toMap();
    auto entries = co_await reading;
    for (const auto& [key, conversation] : entries) {
      if (found) break;
      if (conversation.kind() != zelvat::Value::Kind::list) continue;
      for (const auto& value : conversation.asList()) {
        // The try surrounds a single entry, so that an unreadable one does not hide a new message
        // behind it.
        try {
          auto record = fromStoredValue<MessageData>(value);
          if (record && record->isNewToUser == true) {
            found = true;
            break;
          }
        } catch (const std::exception&) {
          // An unreadable entry counts as seen.
        }
      }
    }
  }
  if (!alive.lock() || !mounted()) co_return;
  newMessages_ = found;
  redraw();
}

void MyHomePageState::onVmbMessagesChanged() {
  if (!mounted()) return;
  auto& vmb = feature_handling::VmbManager::instance();
  auto ids = vmb.newMsgIds();
  // Nothing was known before and nothing is known now, so there is nothing to redraw. A list that
  // disappears does go on: newVoicemails_ becomes empty and the dot goes out.
  if (!newVoicemails_ && !ids) return;
  newVoicemails_ = ids;
  if (currentScreen_ == Screen::voicemail && newVoicemails_) voicemailsSeen_ = *newVoicemails_;
  redraw();
}

void MyHomePageState::setNewVmbColor() {
  if (!mounted()) return;
  auto& vmb = feature_handling::VmbManager::instance();
  // The list is trusted for the count only while it is current. Then it wins over newCount: a
  // current empty list gives 0 even if newCount says 2.
  bool listAgrees = vmb.newMessages() && vmb.listsCurrent();
  if (vmb.newCount() || listAgrees) {
    // Pickable messages make the colour pulse, whatever their number. Otherwise it settles:
    // newCount 3 without a current list gives 1.0, a count of 0 gives 0.0.
    if (vmb.pickable()) {
      vmbAnimation_.repeatReverse();
      return;
    }
    std::size_t count = listAgrees ? vmb.newMessages()->size() : static_cast<std::size_t>(vmb.newCount().value_or(0));
    vmbAnimation_.animateTo(count >= 1 ? 1.0 : 0.0);
    return;
  }
  vmbAnimation_.animateTo(0.0);
}
