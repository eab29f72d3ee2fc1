// The sidebar's model: entries by visibleMenus, the PBX entry, a number
// search, badges, name lines, the settings group and the help entry; real
// managers on the call-control stand-in and the PBX mock.
#include <gtest/gtest.h>

#include "contacts/url_opener.h"
#include "feature_handling/pbx_setup_managers.h"
#include "recording_context.h"
#include "top_bar_fixture.h"
#include "ui/top_bar/sidebar_model.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using namespace topbar;
using logging::Level;
using pbxtest::jsonAnswer;
using pj::Mode;
using Names = std::vector<std::string>;

// Stands in for the real URL opener: it notes each address and returns `works`, so a test can
// drive both the opened and the failed path of a help tap.
class RecordingOpener : public contacts::UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return works;
  }
  std::vector<std::string> opened;
  bool works = true;
};

// Holds the model and the helpers that reach it. The model is built, read and destroyed inside
// `run`, so test code on its own thread takes copies of entries instead of touching the model
// directly.
class SidebarModelTest : public topbartest::TopBarTest {
 protected:
  // The model goes first, on the worker, while the link and calls it was built with still exist.
  // The opener is set through a free function and would outlast this test, so it is taken back
  // before the base tears down.
  void TearDown() override {
    run([this] { model_.reset(); });
    contacts::setUrlOpener(nullptr);
    TopBarTest::TearDown();
  }
  // Returns once the model reports ready. Tests set the starting screen, the badges and the stored
  // expansion before calling this, so that the model starts from them.
  void makeModel() {
    run([this] { model_ = std::make_unique<SidebarModel>(link_, calls_, context_); });
    await([this] { return model_->ready(); });
  }
  // Every entry's name, top to bottom, "name" for a name tile with lines.
  // On the worker (advanceUntil's conditions run there).
  static Names namesOf(SidebarModel& model) {
    Names out;
    if (!model.nameLines().empty()) out.push_back("name");
    for (const auto& e : model.mainEntries()) out.push_back(e.name());
    // Without a settings group neither the header nor any child is listed, which is how a hidden
    // group shows in the expected names.
    if (auto group = model.settingsGroup()) {
      out.push_back("sidebar.settings");
      for (const auto& e : group->children) out.push_back(e.name());
    }
    for (const auto& e : model.tailEntries()) out.push_back(e.name());
    return out;
  }
  Names names() {
    return run([this] { return namesOf(*model_); });
  }
  std::vector<SidebarEntry> mainEntries() {
    return run([this] { return model_->mainEntries(); });
  }
  // Writes a fresh PuiSettings, so apart from the menus everything in it goes back to its
  // defaults.
  void storeMenus(const VisibleMenus& menus) {
    PuiSettings pui;
    pui.visibleMenus = menus;
    storePui(pui);
  }

  // The model's toasts end up here. Declared before `model_`, so it is destroyed after it.
  RecordingContext context_;
  std::unique_ptr<SidebarModel> model_;
};

TEST_F(SidebarModelTest, EntriesByVisibleMenus) {
  serve({});
  Identity id = identity("pbx.example");
  id.displayName = "Anna";
  id.extension = "20";
  store_->put("identity", id);
  // The expected lists name the group's children, so the group starts open.
  settingsExpanded_ = true;
  makeModel();
  VisibleMenus none;
  // With all these flags cleared the name tile and the dial entry remain: neither depends on a
  // flag in this list.
  for (auto* flag : {&none.contacts, &none.callLog, &none.messages, &none.voicemail, &none.settings,
                     &none.identitySettings, &none.telephonySettings, &none.accountSettings,
                     &none.importExportSettings, &none.loggingSettings, &none.appSettings, &none.audioSettings,
                     &none.pbxSettings, &none.about, &none.help}) {
    *flag = false;
  }
  // Clearing this one flag must take away the header and every settings child, although the
  // children's own flags keep their defaults.
  VisibleMenus noSettings;
  noSettings.settings = false;
  VisibleMenus absentFlags;
  // An absent flag hides its entry, unlike a default-constructed one: contacts, log and audio are
  // missing from the last case but present in the first.
  absentFlags.contacts = std::nullopt;
  absentFlags.loggingSettings = std::nullopt;
  absentFlags.audioSettings = std::nullopt;
  struct Case {
    VisibleMenus menus;
    Names names;
  } cases[] = {
      {VisibleMenus(),
       {"name", "sidebar.dial", "sidebar.contacts", "sidebar.callLog", "sidebar.voicemail", "sidebar.messages",
        "sidebar.settings", "sidebar.regSettings", "sidebar.telSettings", "sidebar.syncAccountSettings",
        "sidebar.appSettings", "sidebar.audio", "sidebar.importExportSettings", "sidebar.log", "sidebar.about",
        "sidebar.help"}},
      {none, {"name", "sidebar.dial"}},
      {noSettings,
       {"name", "sidebar.dial", "sidebar.contacts", "sidebar.callLog", "sidebar.voicemail", "sidebar.messages",
        "sidebar.about", "sidebar.help"}},
      {absentFlags,
       {"name", "sidebar.dial", "sidebar.callLog", "sidebar.voicemail", "sidebar.messages", "sidebar.settings",
        "sidebar.regSettings", "sidebar.telSettings", "sidebar.syncAccountSettings", "sidebar.appSettings",
        "sidebar.importExportSettings", "sidebar.about", "sidebar.help"}},
  };
  // The same model runs through all cases, so each one also checks that a stored change reaches a
  // live model. The comparison covers order as well as content.
  for (const auto& c : cases) {
    storeMenus(c.menus);
    EXPECT_TRUE(advanceUntil([this, &c] { return namesOf(*model_) == c.names; }, 1000ms))
        << testing::PrintToString(names());
  }
}

TEST_F(SidebarModelTest, NameLines) {
  serve({});
  makeModel();
  // The first line is the display name, the second the extension, or the user when the extension
  // is empty. Empty and repeated lines are dropped: "20" with extension "20" gives one line, and
  // two empty fields leave just "u1".
  struct Case {
    std::string display, extension, user;
    Names lines;
  } cases[] = {{"Anna", "20", "u1", {"Anna", "20"}},
               {"20", "20", "u1", {"20"}},
               {"", "20", "u1", {"20"}},
               {"", "", "u1", {"u1"}},
               {"Anna", "", "u1", {"Anna", "u1"}}};
  for (const auto& c : cases) {
    Identity id = identity("pbx.example", c.user);
    id.displayName = c.display;
    id.extension = c.extension;
    store_->put("identity", id);
    EXPECT_TRUE(advanceUntil([this, &c] { return model_->nameLines() == c.lines; }, 1000ms))
        << c.display << "/" << c.extension;
  }
}

TEST_F(SidebarModelTest, PbxEntryNeedsARelayOrTwoConfigurations) {
  const std::string oneConfig = R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": true}])";
  const std::string twoConfigs = R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": true},
                                     {"id": 2, "bezeich": "Nacht", "identnummer": "2", "current": false}])";
  const std::string relay = R"([{"id": 7, "name": "Door", "identnummer": 41, "modus": 5}])";
  // Each list is answered in turn, one element per request: the fourth read of a path is the first
  // to bring the second configuration or the relay.
  serve({{"/app_konfig_get", Json::array({jsonAnswer(oneConfig), jsonAnswer(oneConfig), jsonAnswer(oneConfig),
                                           jsonAnswer(twoConfigs)})},
         {"/app_relais_list", Json::array({jsonAnswer("[]"), jsonAnswer("[]"), jsonAnswer("[]"), jsonAnswer(relay)})}});
  settingsExpanded_ = true;
  makeModel();
  auto hasPbx = [this] {
    auto n = names();
    return std::find(n.begin(), n.end(), "sidebar.pbx") != n.end();
  };
  setMode(Mode::registered);
  run([] { RelaisManager::instance(); });
  // Waits for the first list to arrive, so that the missing entry below is due to having a single
  // configuration and not to a list still unread.
  ASSERT_TRUE(advanceUntil([] { return ConfigManager::instance().currentConfigList().size() == 1; }, 3000ms));
  EXPECT_FALSE(hasPbx());
  // Read again until the PBX gives the next list: it shows at the next redraw.
  auto readUntil = [this](auto read, auto done) {
    // `done` is checked before each read, so nothing is requested once the list is there. At most
    // eight reads are made.
    for (int i = 0; i < 8 && !run(done); i++) {
      run([read] { read(); });
      // Gives one read up to 300 ms of the test clock, in six steps of 50 ms, with a real wait
      // after each step for the answer to come in.
      for (int k = 0; k < 6; k++) {
        clock_->advance(50ms);
        if (waitUntil([&] { return run(done); }, 100ms)) break;
      }
    }
    return run(done);
  };
  ASSERT_TRUE(readUntil([] { RelaisManager::instance().updateRelaisList().ignoreError(); },
                        [] { return RelaisManager::instance().hasRelais(); }));
  EXPECT_TRUE(hasPbx());
  // With the relay gone and one configuration left the entry must vanish again, which shows that
  // the relay alone had brought it. The two configurations are then tried without a relay.
  run([] { RelaisManager::instance().clearList(); });
  EXPECT_FALSE(hasPbx());
  ASSERT_TRUE(readUntil([] { ConfigManager::instance().getConfigList().ignoreError(); },
                        [] { return ConfigManager::instance().currentConfigList().size() == 2; }));
  EXPECT_TRUE(hasPbx());

  // The relay list changes while the PBX screen shows and the account is
  // not registered: to the identity settings.
  screen_ = Screen::pbx;
  run([this] { cc_->booted = false; });
  // Taken just before the call, so that the check below counts the redraw of this one change.
  const int before = run([this] { return model_->redraws(); });
  run([this] { model_->onRelayListChange(); });
  EXPECT_EQ(run([this] { return switches_; }),
            (std::vector<SwitchRequest>{SwitchRequest(Screen::regSettings)}));
  EXPECT_EQ(run([this] { return model_->redraws(); }), before + 1);
  // Booted again, the same call adds no request: the list still holds the one from before.
  run([this] { cc_->booted = true; });
  run([this] { model_->onRelayListChange(); });
  EXPECT_EQ(run([this] { return switches_.size(); }), 1u);
}

TEST_F(SidebarModelTest, NumberSearchLeavesOnlyTheChoosingEntries) {
  serve({});
  makeModel();
  // With a call present the first entry is named for the calls and leads to their screen. The
  // search started below takes over its text although the call is still set.
  run([this] { calls_->set(1); });
  auto entries = mainEntries();
  EXPECT_EQ(entries[0].text, "Calls");
  EXPECT_EQ(entries[0].screen, Screen::calls);

  run([] { contacts::NrSearch::instance().start({"Transfer", nullptr, std::nullopt}); });
  entries = mainEntries();
  EXPECT_EQ(entries[0].text, "Dialling");
  // Names and states are compared together: entries that cannot supply a number stay in the list,
  // disabled, instead of disappearing.
  std::vector<std::pair<std::string, bool>> enabled;
  for (const auto& e : entries) enabled.push_back({e.name(), e.enabled});
  EXPECT_EQ(enabled, (std::vector<std::pair<std::string, bool>>{{"sidebar.dial", true},
                                                                 {"sidebar.contacts", true},
                                                                 {"sidebar.callLog", true},
                                                                 {"sidebar.voicemail", false},
                                                                 {"sidebar.messages", false}}));
  // Index 3 is voicemail, after dial, contacts and call log. The first argument of the colour
  // stands for selected, the second for disabled.
  EXPECT_EQ(entries[3].color, Calors::current().menuTextSD(false, true));
  EXPECT_TRUE(logged(Level::FINE, "_createListTile: enabled=false NrSearch().isActive=true screen=voicemail", "sidebar"));
  auto group = run([this] { return model_->settingsGroup(); });
  ASSERT_TRUE(group);
  // During a search the group keeps its header but is inert and lists no children, even though the
  // settings are not hidden.
  EXPECT_TRUE(group->inert);
  EXPECT_TRUE(group->children.empty());
  EXPECT_EQ(group->headerColor, Calors::current().menuTextSD(false, true));
  // A disabled entry does nothing; an enabled one switches.
  run([this, entries] {
    // Three actions, one effect: the voicemail tap is dropped, the contacts tap asks for its
    // screen, and expanding the inert group changes and reports nothing.
    model_->tap(entries[3]);
    model_->tap(entries[1]);
    model_->setExpanded(true);
  });
  EXPECT_EQ(run([this] { return switches_; }), (std::vector<SwitchRequest>{{Screen::contacts}}));
  EXPECT_TRUE(run([this] { return expandedReports_.empty(); }));
}

TEST_F(SidebarModelTest, BadgesSelectionDrawerAndHelp) {
  serve({});
  width_ = 599;
  screen_ = Screen::calls;
  // The call log is marked here, so entry 2 gets the red badge and voicemail, entry 3, has none.
  dots_ = {Screen::callLog};
  makeModel();
  auto entries = mainEntries();
  EXPECT_TRUE(entries[0].selected);  // dial entry while the call screen shows
  EXPECT_EQ(entries[0].color, Calors::current().menuTextSD(true, false));
  EXPECT_EQ(entries[2].badge, Badge::red);
  EXPECT_EQ(entries[3].badge, Badge::none);
  // A tap switches and closes the drawer; help keeps it open.
  auto opener = std::make_shared<RecordingOpener>();
  contacts::setUrlOpener(opener);
  drawerOpen_ = true;
  auto tail = run([this] { return model_->tailEntries(); });
  ASSERT_EQ(tail.back().kind, SidebarEntryKind::help);
  run([this, tail] { model_->tap(tail.back()); });
  EXPECT_TRUE(run([this] { return drawerOpen_; }));
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], onlineHelpAddress("en"));
  // Checked against a literal ending too, since the comparison above uses the same helper that the
  // address may come from.
  EXPECT_TRUE(opener->opened[0].ends_with("/en/SoftPhone_Desktop/index.html#"));
  // The opener now reports failure, which the user must see as a toast.
  opener->works = false;
  run([this, tail] { model_->tap(tail.back()); });
  EXPECT_EQ(run([this] { return context_.toasts; }), std::vector<std::string>{"Could not open online help"});
  run([this, entries] { model_->tap(entries[2]); });
  EXPECT_FALSE(run([this] { return drawerOpen_; }));
  EXPECT_EQ(run([this] { return switches_.back(); }), (SwitchRequest{Screen::callLog}));
}

TEST_F(SidebarModelTest, SettingsGroupStartsExpandedOnASettingsScreen) {
  serve({});
  screen_ = Screen::telSettings;
  settingsExpanded_ = true;
  makeModel();
  auto group = run([this] { return model_->settingsGroup(); });
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->expanded);
  // While the group is open its selected child carries the highlight, so the header keeps the
  // plain colour. Once closed, the header takes the selected colour in the child's place.
  EXPECT_EQ(group->headerColor, Calors::current().menuTextSD(false, false));
  EXPECT_TRUE(group->children[1].selected);
  run([this] { model_->setExpanded(false); });
  group = run([this] { return model_->settingsGroup(); });
  EXPECT_FALSE(group->expanded);
  EXPECT_EQ(group->headerColor, Calors::current().menuTextSD(true, false));
  // One report, for the closing: the expanded state the model started with is not reported back.
  EXPECT_EQ(run([this] { return expandedReports_; }), std::vector<bool>{false});
}

TEST_F(SidebarModelTest, PickableVoicemailPulsesAndDisposeLeavesNoListener) {
  serve({{"/app_vmf_box_list", topbartest::jsonBody(Json::array({topbartest::vmbBox(5, "70")}))},
         {"/app_vmf_msg_list", topbartest::jsonBody(Json::array())}});
  // The order matters: the manager has started before the account registers, and it is monitoring
  // before the NOTIFY is delivered.
  await([] { return VmbManager::instance().started(); });
  setMode(Mode::registered);
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }, 3000ms));
  makeModel();
  const int before = run([this] { return model_->redraws(); });
  // An early dialog with box 70 as the recipient, called by 0301234: a call still ringing at the
  // box, which makes it pickable.
  Json dialog = {{"dialog-info",
                  {{"dialog",
                    {{"@call-id", "c1"}, {"@local-tag", "L"}, {"@remote-tag", "R"}, {"@direction", "recipient"},
                     {"state", "early"}, {"local", {{"identity", "sip:70@pbx.example"}}},
                     {"remote", {{"identity", "sip:0301234@10.9.9.9"}}}}}}}};
  run([this, dialog] { cc_->deliverNotify("70@pbx.example#dialog", dialog); });
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().pickable(); }, 2000ms));
  // Lets work already queued on the worker finish, so the model has heard of the change before its
  // redraws are counted.
  drain();
  EXPECT_GT(run([this] { return model_->redraws(); }), before);
  EXPECT_EQ(mainEntries()[3].badge, Badge::animated);
  // Listeners are looked up by the model's address. It is kept as a plain pointer because it is
  // still compared after the model is gone, and it is never dereferenced.
  const void* address = run([this] { return static_cast<const void*>(model_.get()); });
  // Both registrations are confirmed first. Otherwise the checks after the reset would also pass
  // for a model that had never registered.
  EXPECT_TRUE(run([address] { return VmbManager::instance().isRegistered({address}); }));
  EXPECT_TRUE(run([address] { return RelaisManager::instance().isRegistered({address}); }));
  run([this] { model_.reset(); });
  EXPECT_FALSE(run([address] { return VmbManager::instance().isRegistered({address}); }));
  EXPECT_FALSE(run([address] { return RelaisManager::instance().isRegistered({address}); }));
}

}  // namespace
