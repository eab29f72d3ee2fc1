// The dial-screen tabs without GTK: which tab opens, what a change stores in
// the userInterface section, and the strip's background.
#include <gtest/gtest.h>

#include "config/config_value.h"
#include "config/pui_settings.h"
#include "dial_test_support.h"
#include "ui/dial_screen/dial_tabs_model.h"

namespace {

using dial_test::WorkerFixture;

class Tabs : public WorkerFixture {
 protected:
  std::unique_ptr<DialTabsModel> tabs;

  void TearDown() override {
    on([this] { tabs.reset(); });
    WorkerFixture::TearDown();
  }
  // The tab the main page derives from the stored section (none stored:
  // the splash gives no tab and the contacts open).
  DialscreenTab storedTab() {
    auto value = store->get("userInterface");
    if (!value) return DialscreenTab::contacts;
    return std::any_cast<PuiSettings>(*value).dialscreenTab();
  }
  void open() {
    DialscreenTab tab = storedTab();
    on([this, tab] { tabs = std::make_unique<DialTabsModel>(tab); });
    awaitOn(worker, [this] { return tabs->ready(); });
  }
  size_t puts() {
    size_t n = 0;
    for (const auto& key : store->putLog()) n += key == "userInterface";
    return n;
  }
};

TEST_F(Tabs, WithoutAStoredTabOrWithSevenTheContactsOpen) {
  open();
  EXPECT_EQ(on([this] { return tabs->current(); }), DialscreenTab::contacts);
  on([this] { tabs.reset(); });
  PuiSettings pui;
  pui.lastDialscreenTab = 7;
  store->put("userInterface", pui);
  open();
  EXPECT_EQ(on([this] { return tabs->current(); }), DialscreenTab::contacts);
  PuiSettings unset;
  unset.lastDialscreenTab = std::nullopt;
  EXPECT_EQ(unset.dialscreenTab(), DialscreenTab::contacts);
}

TEST_F(Tabs, TheCallLogTabIsStoredAndOpensAfterARestart) {
  open();
  size_t before = puts();
  on([this] { tabs->select(DialscreenTab::last); });
  ASSERT_TRUE(waitUntil([&] { return puts() == before + 1; }));
  EXPECT_EQ(std::any_cast<PuiSettings>(*store->get("userInterface")).lastDialscreenTab, 1);
  EXPECT_EQ(on([this] { return tabs->background(); }), TabStripBackground::surfaceContainerLow);
  // A restart: a new worker reads the section again.
  on([this] { tabs.reset(); });
  stopWorker();
  worker = rt::Worker::spawn("main");
  installMemoryConfig(worker, store);
  open();
  EXPECT_EQ(on([this] { return tabs->current(); }), DialscreenTab::last);
}

TEST_F(Tabs, TheSameTabStoresNothingAndTheBackgroundFollowsThePage) {
  PuiSettings pui;
  pui.lastDialscreenTab = 0;
  store->put("userInterface", pui);
  open();
  size_t before = puts();
  int events = 0;
  on([this, &events] { tabs->registerVoid({&events}, [&events] { events++; }); });
  on([this] { tabs->select(DialscreenTab::keyboard); });
  settle();
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(DialTabsModel::backgroundFor(DialscreenTab::keyboard), DialTabsModel::backgroundFor(DialscreenTab::contacts));
  EXPECT_NE(DialTabsModel::backgroundFor(DialscreenTab::keyboard), DialTabsModel::backgroundFor(DialscreenTab::last));
  // A new tab from the main page switches; the same again does nothing.
  on([this] { tabs->setInitialTab(DialscreenTab::contacts); });
  settle();
  EXPECT_EQ(on([this] { return tabs->current(); }), DialscreenTab::contacts);
  EXPECT_EQ(events, 1);
  on([this, &events] { tabs->deregister({&events}); });
}

}  // namespace
