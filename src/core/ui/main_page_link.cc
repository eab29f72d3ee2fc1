/*
 * Connects the slot views to the main page by filling a set of callbacks. attach() points them at
 * the live page, and detach() puts back harmless answers, so callers need no check for a page. One
 * link exists per thread.
 */
#include "ui/main_page_link.h"

#include "ui/main_page/my_home_page_state.h"

VmbAnimation& MainPageLink::animation() const {
  thread_local VmbAnimation resting;
  return vmbAnimation ? *vmbAnimation : resting;
}

// The callbacks hold the page by reference, so detach() must run before the page is destroyed.
void MainPageLink::attach(MyHomePageState& page, std::function<int()> width) {
  switchToScreen = [&page](const SwitchRequest& r) {
    ScreenSwitchArgs args;
    args.telephonySubSection = r.telephonySubSection;
    // An empty tab stays unset in the arguments, whereas telephonySubSection is passed on even
    // when it is none.
    if (!r.vmbTab.empty()) args.vmbTab = r.vmbTab;
    args.dismissMissedCallNotification = r.dismissMissedCallNotification;
    page.switchToScreen(r.screen, args).ignoreError();
  };
  shouldShowRedDot = [&page](std::optional<Screen> screen) { return page.shouldShowRedDot(screen); };
  vmbAnimation = &page.vmbAnimation();
  currentScreen = [&page] { return page.currentScreen(); };
  settingsExpanded = [&page] { return page.settingsExpanded(); };
  expandedChanged = [&page](bool expanded) { page.expandedChanged(expanded); };
  windowWidth = std::move(width);
  openDrawer = [&page] { page.setDrawerOpen(true); };
  closeDrawer = [&page] { page.setDrawerOpen(false); };
}

void MainPageLink::detach() {
  switchToScreen = [](const SwitchRequest&) {};
  shouldShowRedDot = [](std::optional<Screen>) { return false; };
  vmbAnimation = nullptr;
  currentScreen = [] { return Screen::dialNumber; };
  settingsExpanded = [] { return false; };
  expandedChanged = [](bool) {};
  windowWidth = [] { return 800; };
  openDrawer = [] {};
  closeDrawer = [] {};
}

MainPageLink& mainPageLink() {
  thread_local MainPageLink link;
  return link;
}
