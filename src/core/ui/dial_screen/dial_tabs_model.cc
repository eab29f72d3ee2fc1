#include "ui/dial_screen/dial_tabs_model.h"

DialTabsModel::DialTabsModel(DialscreenTab initialTab) : initialTab_(initialTab), current_(initialTab) {
  ready_ = startCfgListening({CfgCat::userInterface});
  ready_.ignoreError();
  background_ = backgroundFor(current_);
}

DialTabsModel::~DialTabsModel() { stopCfgListening().ignoreError(); }

TabStripBackground DialTabsModel::backgroundFor(DialscreenTab tab) {
  return tab == DialscreenTab::last ? TabStripBackground::surfaceContainerLow : TabStripBackground::dialpad;
}

void DialTabsModel::select(DialscreenTab tab) {
  if (tab == current_) return;
  current_ = tab;
  PuiSettings pui = getPui();
  pui.lastDialscreenTab = static_cast<int>(tab);
  // Not awaited: a failed store only means the next start opens the old tab.
  storeObject(pui).ignoreError();
  background_ = backgroundFor(tab);
  notify({DialTabsChange::tab});
}

void DialTabsModel::setInitialTab(DialscreenTab tab) {
  if (tab == initialTab_) return;
  initialTab_ = tab;
  select(tab);
}
