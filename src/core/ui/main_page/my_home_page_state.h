#pragma once
// The main page's state: which screen the window shows, the end of booting
// (provisioning or the first-run setup, then call control's
// setBootCompleted, which lets the SIP worker register), the window's
// lifecycle, the native channel's callbacks, notification taps, the call
// count and the badges. GTK-free; the view (views/main_page/) draws it.
//
// Screens reach the page through MyHomePageState::current() (switch,
// dial, contact and message operations); they never switch on their own.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "channel/method_channel.h"
#include "config/call_data.h"
#include "config/config_listening.h"
#include "contacts/contact.h"
#include "desktop/tray_icon.h"
#include "helper/app_state.h"
#include "helper/observe.h"
#include "notifications/interface.h"
#include "pj/call_services.h"
#include "pj/ui_call.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/main_page/home_types.h"
#include "ui/main_page/vmb_animation.h"
#include "ui/screen.h"
#include "ui/view_context.h"
#include "helper/zelvat_helper.h"

enum class HomeChange { redraw, layout };

template <>
struct EnumInfo<HomeChange> {
  static constexpr std::string_view typeName = "HomeChange";
  static constexpr std::array<std::string_view, 2> names{"redraw", "layout"};
};

using HomeEvent = ChangeEvent<HomeChange>;

// What the page asks of the desktop around it. The defaults reach the
// application's own services; tests replace single entries.
struct HomeServices {
  // Brings up the window: in front and focused / out of hidden.
  std::function<void()> showAndFocusWindow;
  std::function<void()> popupFromHidden;
  // The drop-down overlay below the top bar.
  std::function<void()> removeOverlay;
  // Picture-in-picture: whether it is on; the runner's notice of a change.
  std::function<bool()> pipActive;
  std::function<void(bool)> pipModeChanged;
  // The tray: icon redrawn, menu rebuilt, an item run.
  std::function<void()> refreshTrayIcon;
  std::function<void()> updateTrayIconMenu;
  std::function<void(const desktop::TrayMenuItem& item, ViewContext* context)> trayMenuExecute;
  // Withdraws the missed-call notice.
  std::function<void()> dismissMissedCallNotification;
  // Runs `job` after the next frame the window draws.
  std::function<void(std::function<void()>)> afterNextFrame;
  // Pushes the first-run setup as a full-page route; `closed` runs when it is popped.
  std::function<void(std::function<void()> closed)> pushSetupPage;
  // Clears the page's toasts.
  std::function<void()> clearToasts;
  // Calls a method of the runner.
  std::function<rt::Task<MethodReply>(std::string method, ChannelValue arg)> invokeRunner;
  // The working directory searched for "local_provisioning.*".
  std::string workingDirectory;

  static HomeServices defaults();
};

// The named arguments of a screen switch.
struct ScreenSwitchArgs {
  std::optional<OpenTelSection> telephonySubSection;
  std::optional<std::string> vmbTab;
  std::optional<std::string> nrForMsgThread;
  contacts::ContactPtr contactForMsgThread;
  std::optional<std::string> nrToDial;
  bool dismissMissedCallNotification = true;
};

// What a dial is given.
struct HomeDialArgs {
  std::optional<std::string> number;
  std::optional<pj::NamedUri> uri;
  contacts::ContactPtr contact;
  std::optional<std::map<std::string, std::string>> headers;
};

class MyHomePageState : public Notifier<HomeEvent>, public ConfigListeningMixin, public pj::ViewContext {
 public:
  using UiCallPtr = std::shared_ptr<pj::UiCall>;
  static constexpr int kFailureToastSeconds = 15;
  static constexpr int kWideFrom = 600;

  using SwitchArgs = ScreenSwitchArgs;
  using DialArgs = HomeDialArgs;
  // A contact to show, or a number for which a contact is to be made.
  struct ContactTarget {
    contacts::ContactPtr contact;
    std::optional<std::string> number;
    bool create = false;
  };
  // What the body shows for the current screen: the screen whose view is
  // drawn (regSettings while not registered) and a key that changes when a
  // fresh page is due.
  struct Body {
    Screen screen = Screen::dialNumber;
    std::string key;
  };

  // `lastTab`: the index of the dial-screen tab used last (absent: default).
  MyHomePageState(::ViewContext& context, std::optional<int> lastTab, HomeServices services = HomeServices::defaults());
  ~MyHomePageState() override;

  // The page shown in the window, or null.
  static MyHomePageState* current();

  // Subscribes and starts the boot sequence (once).
  void initState();
  // Releases everything (also run by the destructor).
  void dispose();
  bool mounted() const { return context_.mounted() && !disposed_; }

  // --- Boot.
  rt::Task<void> cfgReady();
  void provisioningDone();
  // Opens the first-run setup when the identity is missing; whether it did.
  bool startSetupPage();
  bool identityIsMissing();
  bool booting() const { return booting_; }
  // The lifecycle state of the window changed.
  void handleStateChange(AppLifecycleState state);

  // --- Screens.
  rt::Task<void> switchToScreen(Screen screen, SwitchArgs args = {});
  Body body();
  // Body sense: booting completed and the mode registered.
  bool registered() const;
  void goToContactPage(std::optional<ContactTarget> target);
  void goToDialPageWithNr(std::string number);
  // None while the visible-menu flag "messages" is off.
  std::function<void(std::string, contacts::ContactPtr)> openMessagesOperation();
  void openMessages(std::string number, contacts::ContactPtr contact);
  void expandedChanged(bool expanded) { settingsExpanded_ = expanded; }
  void triggerRebuild();
  // The kept contact target, handed over once (cleared when taken).
  std::optional<ContactTarget> takeContactTarget();

  // --- Dialling and callbacks.
  rt::Task<UiCallPtr> dialNr(DialArgs args);
  void handleNativeCallback(const std::string& method, const ChannelValue& arg);
  void onAppLink(const std::string& link);
  void toNotificationScreen(notifications::NotificationType type);
  bool shouldShowRedDot(std::optional<Screen> screen = std::nullopt) const;
  // A click on the tray icon rebuilds the menu (the tray shows it).
  void onTrayIconMouseDown();
  void onTrayMenuItemClick(const desktop::TrayMenuItem& item);
  void checkForCalls(const std::string& tag);

  // One build of the view: the tray menu is rebuilt with it.
  void onBuild();

  // --- Layout (the view tells the page its width).
  void setWidth(int width);
  bool wide() const { return width_ >= kWideFrom; }
  bool showTopBar();
  bool drawerOpen() const { return drawerOpen_; }
  void setDrawerOpen(bool open);

  // --- State.
  Screen currentScreen() const { return currentScreen_; }
  Screen returnScreen() const { return returnScreen_; }
  int lastCallCount() const { return lastCallCount_; }
  OpenTelSection telephonySubSection() const { return telephonySubSection_; }
  const std::optional<std::string>& vmbTab() const { return vmbTab_; }
  const std::optional<std::string>& nrForMsgThread() const { return nrForMsgThread_; }
  const contacts::ContactPtr& contactForMsgThread() const { return contactForMsgThread_; }
  const std::optional<std::string>& nrToDial() const { return nrToDial_; }
  bool settingsExpanded() const { return settingsExpanded_; }
  LastDialScreenTab dialScreenTab() const { return dialScreenTab_; }
  bool newMessages() const { return newMessages_; }
  const std::unordered_set<CallData>& missedCallsNow() const { return missedCallsNow_; }
  VmbAnimation& vmbAnimation() { return vmbAnimation_; }
  ::ViewContext& context() const { return context_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return mounted(); }

 private:
  rt::Task<void> runCfgReady();
  void provisioningFailed();
  void bootCompleted();
  void setClickToDialKey(bool await);
  void trackCallCount();
  void onCallCountChanged(int oldCount, int newCount);
  int visibleCallCount() const;
  bool hasCallIn(std::initializer_list<pj::CallState> states) const;
  // Keeps a running task until it is done (finished ones are dropped).
  void keep(rt::Task<void> task);
  // Watches the box, running `onChange` after every change; false when the
  // page went meanwhile.
  rt::Task<bool> watchBox(ZelvatBoxes box, std::function<rt::Task<void>()> onChange, zelvat::WatchHandle& into);
  rt::Task<void> callLogInit();
  rt::Task<void> onNewCallLogs();
  rt::Task<void> messagesInit();
  rt::Task<void> onNewMessages();
  void onVmbMessagesChanged();
  void setNewVmbColor();
  void letUserSelectNumber();
  void onSearchDone();
  void onWindowEvent(const std::string& name);
  void redraw() { notify({HomeChange::redraw}); }
  CallbackKey key() const { return CallbackKey{this, 0}; }

  ::ViewContext& context_;
  HomeServices services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  bool disposed_ = false;
  bool booting_ = true;

  Screen currentScreen_ = Screen::dialNumber;
  Screen returnScreen_ = Screen::dialNumber;
  int lastCallCount_ = 0;
  OpenTelSection telephonySubSection_ = OpenTelSection::none;
  std::optional<std::string> vmbTab_;
  std::optional<std::string> nrForMsgThread_;
  contacts::ContactPtr contactForMsgThread_;
  std::optional<std::string> nrToDial_;
  bool settingsExpanded_ = false;
  LastDialScreenTab dialScreenTab_;
  std::optional<ContactTarget> contactTarget_;
  std::unordered_set<CallData> missedCallsSeen_;
  std::unordered_set<CallData> missedCallsNow_;
  // Voicemails by their id as the voicemail manager keys them (as text).
  std::set<std::string> voicemailsSeen_;
  std::optional<std::set<std::string>> newVoicemails_;
  bool newMessages_ = false;
  VmbAnimation vmbAnimation_;

  int width_ = 0;
  bool drawerOpen_ = false;
  std::optional<int> networkCallback_;
  std::optional<int> appLinkId_;
  std::optional<rt::Task<void>> cfgListening_;
  std::vector<rt::Task<void>> running_;
  zelvat::WatchHandle callLogWatch_;
  zelvat::WatchHandle messagesWatch_;
};
