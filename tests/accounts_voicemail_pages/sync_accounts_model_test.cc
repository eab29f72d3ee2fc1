// The directory accounts page's model on the in-memory config box and the
// virtual clock, with the Google directory's HTTPS mock and a stand-in
// for the browser.
#include "ui/sync_accounts/sync_account_settings_state.h"

#include "contacts/directory_addresses.h"
#include "contacts/google_contacts_service.h"
#include "contacts/outlook_contacts_service.h"
#include "contacts/url_opener.h"
#include "directory_mock_fixture.h"
#include "l10n/s.h"
#include "recording_context.h"

namespace {

using namespace contacts_test;
using sync_accounts::StatusText;
using sync_accounts::SyncAccountSettingsState;

// The page opens addresses on the main worker while the test thread reads them, so both sides take
// the lock, and urls() hands out a copy that can be compared without it.
class RecordingOpener : public contacts::UrlOpener {
 public:
  bool open(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    // True tells the caller that the browser took the address, so a login goes on as if the user
    // had the page in front of them.
    return true;
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::mutex mutex;
  std::vector<std::string> opened;
};

// The account comes in by value: the caller's own stays as it was, and a property given here
// replaces one of the same key.
ContactsAccount withProps(ContactsAccount acc, std::map<std::string, std::string> props) {
  for (const auto& [k, v] : props) acc.properties.set(k, v);
  return acc;
}

// A table of accounts with the text their tile shows, whether that text is flagged, and whether
// the type is locked. The flag is false just for a plain contact count and for the empty text; a
// count followed by an error line is flagged.
TEST(SyncAccountsStatus, TheStatusTableAndTheTypeLock) {
  const S& s = S::current();
  struct Case {
    ContactsAccount account;
    StatusText status;
    bool locked;
  };
  auto named = [](ContactsAccountType type, std::optional<std::string> state,
                  std::map<std::string, std::string> props = {}) {
    return withProps(account("Acc", type, state), std::move(props));
  };
  // State and URL would be enough for another text, but the missing name is told first.
  ContactsAccount nameless = named(ContactsAccountType::ews, "done", {{"uri", "https://x"}});
  nameless.name = "";
  // EWS asks for one missing field at a time: the URL, then the user, then the password, so {uri}
  // asks for the user and {uri, user} for the password. The lock follows the properties and not
  // the state: "pending" without fields is free, a password alone locks, and for Google even an
  // empty refreshToken does.
  const std::vector<Case> cases{
      {nameless, {s.accountNeedsName(), true}, true},
      {named(ContactsAccountType::ews, "todo"), {s.accountNeedsUri(), true}, false},
      {named(ContactsAccountType::ews, std::nullopt, {{"uri", "https://x"}}), {s.accountNeedsUsername(), true}, true},
      {named(ContactsAccountType::ews, "todo", {{"uri", "https://x"}, {"user", "u"}}),
       {s.accountNeedsPassword(), true}, true},
      {named(ContactsAccountType::ews, "todo", {{"user", ""}, {"password", "p"}}), {s.accountNeedsUri(), true}, true},
      {named(ContactsAccountType::ews, "todo", {{"uri", "https://x"}, {"user", "u"}, {"password", "p"}}),
       {"", false}, true},
      {named(ContactsAccountType::ews, "pending"), {s.connectionError(), true}, false},
      {named(ContactsAccountType::ews, "done", {{"contactCount", "45"}}), {"45 " + s.contacts(), false}, false},
      // A fetch that failed at a bound of the directory keeps the count of the last list and says why.
      {named(ContactsAccountType::ews, "done", {{"contactCount", "45"}, {"errorMsg", "Bad"}}),
       {"45 " + s.contacts() + "\nBad", true}, false},
      {named(ContactsAccountType::google, "todo"), {s.needsAuth(), true}, false},
      {named(ContactsAccountType::google, std::nullopt, {{"refreshToken", ""}}), {s.needsAuth(), true}, true},
      {named(ContactsAccountType::google, "pending"), {s.authPending(), true}, false},
      {named(ContactsAccountType::google, "done"), {"0 " + s.contacts(), false}, false},
      {named(ContactsAccountType::google, "done", {{"contactCount", "2"}, {"errorMsg", "Bad"}}),
       {"2 " + s.contacts() + "\nBad", true}, false},
      {named(ContactsAccountType::outlook, "todo", {{"errorMsg", "Bad"}}), {s.needsAuth() + "\nBad", true}, false},
      {named(ContactsAccountType::outlook, "todo"), {s.needsAuth(), true}, false},
      {named(ContactsAccountType::outlook, "pending", {{"credentials", "{}"}}), {s.authPending(), true}, true},
      {named(ContactsAccountType::outlook, "done", {{"contactCount", "3"}}), {"3 " + s.contacts(), false}, false},
      {named(ContactsAccountType::outlook, "done", {{"contactCount", "3"}, {"errorMsg", "Bad"}}),
       {"3 " + s.contacts() + "\nBad", true}, false},
      {named(ContactsAccountType::unknown, "done"), {"ContactsAccountType.unknown " + s.unknown(), true}, true},
  };
  // Rows count from 0, the nameless account, in the failure message.
  for (std::size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(SyncAccountSettingsState::statusText(cases[i].account, s), cases[i].status) << "row " << i;
    EXPECT_EQ(SyncAccountSettingsState::typeLocked(cases[i].account), cases[i].locked) << "row " << i;
  }
  // Connect and Authenticate follow name, type and state.
  EXPECT_TRUE(SyncAccountSettingsState::connectOffered(named(ContactsAccountType::ews, "pending")));
  EXPECT_FALSE(SyncAccountSettingsState::connectOffered(named(ContactsAccountType::ews, "done")));
  EXPECT_FALSE(SyncAccountSettingsState::connectOffered(nameless));
  // An account without a stored state counts as one that still needs its login.
  EXPECT_TRUE(SyncAccountSettingsState::authenticateOffered(named(ContactsAccountType::google, std::nullopt)));
  // "pending" differs by type: for EWS it is a failed connection that may be tried again, for
  // Google a login under way that must not be started twice.
  EXPECT_FALSE(SyncAccountSettingsState::authenticateOffered(named(ContactsAccountType::google, "pending")));
  EXPECT_TRUE(SyncAccountSettingsState::authenticateOffered(named(ContactsAccountType::outlook, "todo")));
  EXPECT_FALSE(SyncAccountSettingsState::authenticateOffered(named(ContactsAccountType::ews, "todo")));
}

// The page and its context belong to the main worker. Test bodies run on another thread and reach
// them through runOn, awaitOn or onPage; what was saved is read back from the store with stored().
class SyncAccountsModelTest : public DirectoryMockFixture {
 protected:
  void SetUp() override {
    // Filled in before the base SetUp runs, so that it finds them. The secrets are the token
    // strings that the replies and accounts of these tests carry.
    addressEnvs = {kGoogleDeviceCodeUrlEnv, kGoogleTokenProxyEnv, kPeopleApiUrlEnv};
    secrets = {"dc-secret-1", "rt-secret-1", "at-secret-1"};
    DirectoryMockFixture::SetUp();
    contacts::GoogleContactsService::registerFactory();
    contacts::setUrlOpener(opener);
  }
  void TearDown() override {
    // The page is released on the worker it was built on, and polling is stopped by uuid, which is
    // all the account passed in needs to carry. Both come before the base TearDown, since they
    // need the main worker, and a login left polling would reach into the next test.
    if (page) runOn(*main, [this] { page.reset(); });
    runOn(*main, [] {
      for (const char* uuid : {"g1", "g2"}) contacts::GoogleContactsService::stopRefreshTokenPolling(ContactsAccount{uuid});
    });
    contacts::setUrlOpener(nullptr);
    DirectoryMockFixture::TearDown();
  }
  // Tests store their accounts before this call, so that start() finds them. On return the start
  // has finished and the worker has settled.
  void openPage() {
    runOn(*main, [this] { page = std::make_shared<SyncAccountSettingsState>(context); });
    awaitOn(*main, [this] { return page->start(); });
    settle(*main);
  }
  // Runs f on the main worker and brings its result back by value. What a pointer of the page
  // leads to is compared or copied inside f, because the page may change it once the worker goes
  // on.
  template <class F>
  auto onPage(F f) {
    return runOn(*main, [this, f] { return f(*page); });
  }
  // Decodes the section afresh into a temporary map. A pointer from find() on it lives until the
  // end of that full expression, so code that looks at an account in several steps keeps the map
  // in a local first.
  ContactsAccountMap stored() {
    return CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
  }
  // Answers the newest dialog with 1, which confirms a delete. The question must have been asked
  // by then: back() on an empty list is undefined.
  void confirmLastDialog() {
    runOn(*main, [this] { context.dialogs.back().onAnswer(1); });
    settle(*main);
  }

  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  RecordingContext context;  // used on the main worker only
  // Declared after the context it works with, so it would be destroyed first even without the
  // reset in TearDown.
  std::shared_ptr<SyncAccountSettingsState> page;
};

// The LDAP entry shares the stored map with the account that is added, edited, retyped and deleted
// here, so a save that wrote back just the shown accounts would lose it.
TEST_F(SyncAccountsModelTest, AnLdapAccountSurvivesEveryEditAndIsNeverShown) {
  ContactsAccount ldap = withProps(account("l1", ContactsAccountType::ldap, "done"), {{"host", "ldap.example"}});
  storeMap(ContactsAccountMap{{"l1", ldap}});
  openPage();
  EXPECT_TRUE(onPage([](auto& p) { return p.shownUuids().empty(); }));
  // "add": unstored until its name changes or loses the focus.
  const std::string uuid = onPage([](auto& p) { return p.add(); });
  EXPECT_FALSE(stored().contains(uuid));
  // With the new account open no second one can be added; the last check sees "add" return after
  // the delete.
  EXPECT_FALSE(onPage([](auto& p) { return p.addVisible(); }));
  // The focus is not asked for within add() itself but after the clock has moved on.
  EXPECT_FALSE(onPage([](auto& p) { return p.focusRequest().has_value(); }));
  tick(1);
  EXPECT_EQ(onPage([](auto& p) { return p.focusRequest(); }), uuid);
  onPage([uuid](auto& p) { p.nameFocusLost(uuid); return 0; });
  ASSERT_TRUE(waitUntil([&] { settle(*main); return stored().contains(uuid); }));
  EXPECT_EQ(stored().find(uuid)->type, ContactsAccountType::google);
  EXPECT_EQ(stored().find(uuid)->authState(), AuthState::todo);
  EXPECT_EQ(SyncAccountSettingsState::statusText(*stored().find(uuid), S::current()).text,
            S::current().accountNeedsName());
  // Presence alone would not show an entry rewritten with defaults, so type, host and state are
  // compared too.
  auto ldapIntact = [&] {
    const auto all = stored();
    const ContactsAccount* l = all.find("l1");
    return l && l->type == ContactsAccountType::ldap && l->properties.find("host") &&
           *l->properties.find("host") == "ldap.example" && l->authState() == AuthState::done;
  };
  EXPECT_TRUE(ldapIntact());
  onPage([uuid](auto& p) { p.nameChanged(uuid, "Work"); p.chooseType(uuid, ContactsAccountType::ews); return 0; });
  onPage([uuid](auto& p) {
    p.ewsFieldChanged(uuid, "uri", "https://ews.example/EWS/Exchange.asmx");
    p.ewsFieldChanged(uuid, "user", "ann");
    return 0;
  });
  // All the edits must be there in one snapshot: a later save that dropped an earlier one would
  // keep this waiting until it fails.
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    const auto all = stored();
    const ContactsAccount* a = all.find(uuid);
    return a && a->type == ContactsAccountType::ews && a->name == "Work" && a->properties.find("user");
  }));
  EXPECT_TRUE(ldapIntact());
  // A stored server URL locks the type; clearing all three unlocks it.
  onPage([uuid](auto& p) { p.chooseType(uuid, ContactsAccountType::outlook); return 0; });
  // The refused choice raises no error; the type simply stays.
  EXPECT_EQ(onPage([uuid](auto& p) { return p.account(uuid)->type; }), ContactsAccountType::ews);
  onPage([uuid](auto& p) {
    p.ewsFieldChanged(uuid, "uri", "");
    p.ewsFieldChanged(uuid, "user", "");
    return 0;
  });
  // The lock follows what is stored: the cleared fields are stored first.
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    const auto all = stored();
    const ContactsAccount* a = all.find(uuid);
    // A cleared field may be stored as "" or be gone; either counts. The lambda follows the
    // pointer, so it is called after the check of `a`.
    const auto emptyOrNone = [a](const char* key) { return !a->properties.find(key) || a->properties.find(key)->empty(); };
    return a && emptyOrNone("uri") && emptyOrNone("user");
  }));
  onPage([uuid](auto& p) { p.chooseType(uuid, ContactsAccountType::outlook); return 0; });
  EXPECT_EQ(onPage([uuid](auto& p) { return p.account(uuid)->type; }), ContactsAccountType::outlook);
  // The task ends after the dialog's answer, which comes from the next line, so it is let go here;
  // waiting for it would block.
  onPage([uuid](auto& p) { auto t = p.deleteAccount(uuid); t.ignoreError(); return 0; });
  confirmLastDialog();
  ASSERT_TRUE(waitUntil([&] { settle(*main); return !stored().contains(uuid); }));
  EXPECT_TRUE(ldapIntact());
  EXPECT_TRUE(onPage([](auto& p) { return p.addVisible(); }));
}

TEST_F(SyncAccountsModelTest, OnlyAnHttpsVerificationAddressIsOpened) {
  storeMap(ContactsAccountMap{{"g1", account("g1", ContactsAccountType::google, "todo")}});
  openPage();
  // An answer without a code to show opens no dialog and is logged.
  EXPECT_FALSE(onPage([](auto& p) { return p.openDeviceDialog("g1", Json{{"statusCode", "900"}}); }));
  EXPECT_TRUE(logged("_displayDeviceCodeDialog: deviceCodeResponse is wrong"));
  ASSERT_TRUE(onPage([](auto& p) {
    return p.openDeviceDialog("g1", Json{{"user_code", "ABC-DEF"}, {"verification_url", "file:///etc/passwd"},
                                         {"device_code", "dc-secret-1"}});
  }));
  onPage([](auto& p) { p.dialogAuthenticate(); return 0; });
  settle(*main);
  // The dialog did open with the file: address. It is the step to the browser that refuses it, and
  // without a browser no polling begins.
  EXPECT_TRUE(opener->urls().empty());
  EXPECT_TRUE(logged("_authenticateUser: can not Launch Url=file:///etc/passwd"));
  EXPECT_FALSE(onPage([](auto&) { return contacts::GoogleContactsService::isPolling("g1"); }));
  tick(2);
  EXPECT_EQ(stored().find("g1")->authState(), AuthState::todo);
  EXPECT_EQ(onPage([](auto& p) { return p.account("g1")->authState(); }), AuthState::todo);
}

TEST_F(SyncAccountsModelTest, AnAccountDeletedDuringPollingStaysDeletedAndOtherEditsStay) {
  // The token route answers in turn: two polls are told to wait, the third brings the tokens. The
  // empty connections list lets the fetch after the login succeed.
  serve({{"/google/token", {reply(400, {{"error", "authorization_pending"}}),
                            reply(400, {{"error", "authorization_pending"}}),
                            reply(200, {{"refresh_token", "rt-secret-1"}, {"access_token", "at-secret-1"}})}},
         {"/v1/people/me/connections", reply(200, Json{{"connections", Json::array()}})}});
  storeMap(ContactsAccountMap{{"g1", account("g1", ContactsAccountType::google, "todo")},
                              {"g2", account("g2", ContactsAccountType::google, "todo")}});
  openPage();
  for (const char* uuid : {"g1", "g2"}) {
    ASSERT_TRUE(onPage([uuid](auto& p) {
      return p.openDeviceDialog(uuid, Json{{"user_code", "ABC"}, {"verification_url", "https://google.example/device"},
                                           {"device_code", "dc-secret-1"}, {"interval", 5}, {"expires_in", 30}});
    }));
    onPage([](auto& p) { p.dialogAuthenticate(); return 0; });
    settle(*main);
  }
  EXPECT_EQ(opener->urls(), (std::vector<std::string>{"https://google.example/device", "https://google.example/device"}));
  ASSERT_TRUE(waitUntil([&] { settle(*main); return stored().find("g1")->authState() == AuthState::pending; }));
  // g2 goes while its login polls; g1 is renamed meanwhile.
  onPage([](auto& p) { auto t = p.deleteAccount("g2"); t.ignoreError(); return 0; });
  confirmLastDialog();
  // Polling ends with the confirmed delete, before the clock moves, and not at some later poll
  // that finds the account gone.
  EXPECT_FALSE(onPage([](auto&) { return contacts::GoogleContactsService::isPolling("g2"); }));
  // The login later writes its tokens and state to this same account and must keep the new name.
  onPage([](auto& p) { p.nameChanged("g1", "Renamed"); return 0; });
  // Four ticks of 5 make 20: room for the three answers at an interval of 5, and still within the
  // 30 after which the code expires.
  for (int i = 0; i < 4; i++) {
    tick(5);
    settle(*main);
  }
  ASSERT_TRUE(waitUntil([&] { settle(*main); return stored().find("g1") && stored().find("g1")->authState() == AuthState::done; }));
  // The login's own fetch ends before the test does.
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    const auto all = stored();
    return all.find("g1") && all.find("g1")->properties.find("contactCount");
  }));
  // Now beyond the code's lifetime too: a poll or a timeout left over from g2 would have had its
  // chance to write the account back.
  tick(40);
  EXPECT_FALSE(stored().contains("g2"));
  EXPECT_EQ(stored().find("g1")->name, "Renamed");
  EXPECT_FALSE(onPage([](auto& p) { return p.deviceDialog().has_value(); }));
}

TEST_F(SyncAccountsModelTest, CancellingTheMicrosoftLoginLeavesAuthenticationRequired) {
  storeMap(ContactsAccountMap{{"o1", account("o1", ContactsAccountType::outlook, "todo")}});
  openPage();
  // The test thread holds the pointer, but the task is started, asked and destroyed on the main
  // worker.
  auto login = std::make_shared<rt::Task<void>>();
  runOn(*main, [this, login] { *login = page->authenticate("o1"); });
  // Once the browser was asked, the login is under way and there is something to cancel.
  ASSERT_TRUE(waitUntil([&] { settle(*main); return !opener->urls().empty(); }));
  EXPECT_EQ(onPage([](auto& p) { return p.outlookLogin(); }), std::optional<std::string>("o1"));
  onPage([](auto& p) { p.cancelOutlookLogin(); return 0; });
  ASSERT_TRUE(waitUntil([&] { settle(*main); return runOn(*main, [login] { return login->isDone(); }); }));
  EXPECT_FALSE(onPage([](auto& p) { return p.outlookLogin().has_value(); }));
  // A copy, since the map returned by stored() is gone after this line.
  const ContactsAccount stored1 = *stored().find("o1");
  EXPECT_EQ(stored1.authState(), AuthState::todo);
  // rfind with position 0 tests for a prefix: a line with the error may follow, as in the table's
  // "\nBad" rows.
  EXPECT_EQ(SyncAccountSettingsState::statusText(stored1, S::current()).text.rfind(S::current().needsAuth(), 0), 0u);
  // Assigning an empty task destroys the finished one on the worker; the service's instances are
  // dropped there as well, so that they do not outlast the test.
  runOn(*main, [login] { *login = rt::Task<void>(); });
  runOn(*main, [] { contacts::OutlookContactsService::dropInstances(); });
}

TEST_F(SyncAccountsModelTest, AnAccountLeftPendingOffersAuthenticateAfterARestart) {
  storeMap(ContactsAccountMap{{"g1", account("g1", ContactsAccountType::google, "pending")}});
  auto manager = makeManager(*main);
  ASSERT_TRUE(waitUntil([&] { settle(*main); return stored().find("g1")->authState() == AuthState::todo; }));
  openPage();
  EXPECT_TRUE(onPage([](auto& p) { return SyncAccountSettingsState::authenticateOffered(*p.account("g1")); }));
  // The page goes before the manager, in the reverse order of their making; TearDown then finds no
  // page to release.
  runOn(*main, [this] { page.reset(); });
  drop(*main, manager);
}

// A Google group chosen before a start comes back from the settings in
// their form of its name (a control character mended): opening the tile
// shows that group chosen in the drop-down.
TEST_F(SyncAccountsModelTest, TheChosenGoogleGroupIsShownChosenAfterAStart) {
  // The name ends in the control character 0x01, which the server sends as it is but the settings
  // do not keep.
  const std::string family = "contactGroups/f\x01";
  serve({{"/v1/contactGroups",
          reply(200, {{"contactGroups",
                       {{{"resourceName", "contactGroups/all"}, {"groupType", "SYSTEM_CONTACT_GROUP"}},
                        {{"resourceName", "contactGroups/f0"}, {"groupType", "USER_CONTACT_GROUP"},
                         {"formattedName", "Friends"}},
                        {{"resourceName", family}, {"groupType", "USER_CONTACT_GROUP"},
                         {"formattedName", "Family"}}}}})}});
  storeMap(ContactsAccountMap{{"g1", withProps(account("g1", ContactsAccountType::google, "done"),
                                               {{"refreshToken", "rt-secret-1"},
                                                {"accessToken", "at-secret-1"},
                                                {"selectedGroup", family}})}});
  // Makes sure the two forms differ; were they equal, the rest would pass without any mending.
  ASSERT_NE(*stored().find("g1")->properties.find("selectedGroup"), family) << "the settings hold the name mended";
  openPage();
  onPage([](SyncAccountSettingsState& p) {
    // Opening the tile starts the fetch of the groups, whose result the wait below looks for in
    // the cache.
    p.setExpanded("g1", true);
    return true;
  });
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return onPage([](SyncAccountSettingsState& p) { return p.groupCache("g1") != nullptr; });
  }, std::chrono::seconds(30)));
  const auto selected = onPage([](SyncAccountSettingsState& p) { return p.groupCache("g1")->selected; });
  ASSERT_TRUE(selected.has_value()) << "no group shown chosen";
  // The position in the list, counted from 0: all contacts, Friends, Family. It is found although
  // the stored name is not the one the server sent.
  EXPECT_EQ(*selected, 2u);
}

}  // namespace
