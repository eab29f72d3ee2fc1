/*
 * Keeps the selected tab, the strip's background and the stored tab in step. A switch goes to the
 * controller, whose callback stores the index, derives the background again and tells the
 * listeners.
 */
#include "ui/dial_screen/dial_tabs_model.h"

DialTabsModel::DialTabsModel(DialscreenTab initialTab)
    : initialTab_(initialTab), controller_(3, static_cast<int>(initialTab)) {
  ready_ = startCfgListening({CfgCat::userInterface});
  ready_.ignoreError();
  background_ = backgroundFor(initialTab);
  controller_.registerVoid({this}, [this] { onTabSettled(); });
}

DialTabsModel::~DialTabsModel() {
  controller_.deregister({this});
  stopCfgListening().ignoreError();
}

TabStripBackground DialTabsModel::backgroundFor(DialscreenTab tab) {
  return tab == DialscreenTab::last ? TabStripBackground::surfaceContainerLow : TabStripBackground::dialpad;
}

void DialTabsModel::onTabSettled() {
  PuiSettings pui = getPui();
  pui.lastDialscreenTab = controller_.index();
  // Not awaited: a failed store only means the next start opens the old tab.
  storeObject(pui).ignoreError();
  background_ = backgroundFor(current());
  notify({DialTabsChange::tab});
}

void DialTabsModel::setInitialTab(DialscreenTab tab) {
  // Compares with the tab last handed in, not the one shown, so a repeated value leaves a tab
  // chosen since then alone.
  if (tab == initialTab_) return;
  initialTab_ = tab;
  select(tab);
}
