// The directory accounts page on the test run's X display with the
// in-memory config box: adding, naming and typing an account, the EWS
// fields and "Connect" against the EWS mock (the test CA as the maker's
// root), the Google login against the mock (device code, polls, groups)
// with the desktop clipboard (read by xclip) and the browser stand-in, and
// the Microsoft login cancelled. The page lies in the root frame, whose
// dialogs the login dialogs are: they hold the keyboard.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/cfg_tools.h"
#include "contacts/directory_addresses.h"
#include "contacts/directory_stop.h"
#include "contacts/google_contacts_service.h"
#include "contacts/outlook_contacts_service.h"
#include "contacts/url_opener.h"
#include "https_test_server.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "ui_harness.h"
#include "ui/navigator.h"
#include "views/root_frame.h"
#include "views/sync_accounts/sync_account_settings_view.h"

namespace {

using namespace std::chrono_literals;

class RecordingOpener : public contacts::UrlOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

Json reply(const Json& body, int status = 200) {
  return {{"status", status}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

class SyncAccountsView : public ::testing::Test {
 protected:
  // Every directory address is the mock's: nothing leaves the machine.
  void SetUp() override {
    nettest::trustAsMakerRoot(pki_.maker.certPath());
    contacts::setUrlOpener(opener_);
    setenv(contacts::kGoogleDeviceCodeUrlEnv, mock_.url("/device/code").c_str(), 1);
    setenv(contacts::kGoogleTokenProxyEnv, mock_.url("").c_str(), 1);
    setenv(contacts::kPeopleApiUrlEnv, mock_.url("").c_str(), 1);
    setenv(contacts::kMicrosoftLoginUrlEnv, mock_.url("").c_str(), 1);
  }
  void TearDown() override {
    contacts::GoogleContactsService::stopRefreshTokenPolling(ContactsAccount{"g1"});
    contacts::OutlookContactsService::dropInstances();
    for (const char* env : {contacts::kGoogleDeviceCodeUrlEnv, contacts::kGoogleTokenProxyEnv, contacts::kPeopleApiUrlEnv,
                            contacts::kMicrosoftLoginUrlEnv}) {
      unsetenv(env);
    }
    contacts::setUrlOpener(nullptr);
    nettest::forgetMakerRoot();
  }
  // Opens the account's tile and presses its "Authenticate".
  bool expandAndAuthenticate(UiHarness& ui, const std::string& uuid) {
    if (!ui.waitFor([&] { return ui.find("accounts.tile_" + uuid) != nullptr; })) return false;
    ui.click("accounts.tile_" + uuid);
    if (!ui.waitFor([&] {
          auto* button = ui.find("accounts.authenticate_" + uuid);
          return button && button->get_mapped();
        })) {
      return false;
    }
    ui.click("accounts.authenticate_" + uuid);
    return true;
  }
  // The page as the app shows it, in `frame`; the page last built.
  SyncAccountSettingsView* showPage(UiHarness& ui, RootFrame& frame) {
    frame.addRoute("/", [this] {
      auto view = std::make_unique<SyncAccountSettingsView>(context_);
      shown_ = view.get();
      return view;
    });
    ui.show(frame);
    return shown_;
  }
  ContactsAccountMap stored() { return CfgTools::castMap<std::string, ContactsAccount>(store_->get("contactsAccounts")); }
  void storeAccounts(UiHarness& ui, const ContactsAccountMap& accounts) {
    auto storing = CfgTools::store(accounts);
    ASSERT_TRUE(ui.waitFor([&] { return storing.isDone(); }));
  }
  TempHome home_;
  TempDir work_;
  nettest::TestPki pki_;
  // A mailbox of 45 contacts for "ann" with "pw-secret"; Google's device
  // code, token and People endpoints.
  nettest::HttpsTestServer mock_{
      pki_.good,
      Json{{"/EWS/Exchange.asmx", {{"ews", {{"contacts", 45}, {"user", "ann"}, {"password", "pw-secret"}}}}},
           {"/device/code", reply({{"user_code", "WXYZ-1234"}, {"verification_url", "https://www.google.com/device"},
                                   {"device_code", "dc"}, {"interval", 1}, {"expires_in", 10}})},
           {"/google/token", Json::array({reply({{"error", "authorization_pending"}}, 400),
                                          reply({{"error", "authorization_pending"}}, 400),
                                          reply({{"refresh_token", "rt"}, {"access_token", "at"}})})},
           {"/v1/people/me/connections", reply({{"connections", Json::array()}})},
           {"/v1/contactGroups",
            reply({{"contactGroups",
                    {{{"resourceName", "contactGroups/all"}, {"groupType", "SYSTEM_CONTACT_GROUP"}},
                     {{"resourceName", "contactGroups/starred"}, {"groupType", "SYSTEM_CONTACT_GROUP"}},
                     {{"resourceName", "contactGroups/myContacts"}, {"groupType", "SYSTEM_CONTACT_GROUP"}},
                     {{"resourceName", "contactGroups/f1"}, {"groupType", "USER_CONTACT_GROUP"},
                      {"formattedName", "Family"}}}}})}},
      work_.path()};
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  SyncAccountSettingsView* shown_ = nullptr;
  Navigator navigator_;
  NavigatorContext context_{navigator_};
};

Gtk::Entry& entry(UiHarness& ui, const std::string& name) { return dynamic_cast<Gtk::Entry&>(*ui.find(name)); }

// Whether the window's focus widget lies inside the widget of that name.
bool focusInside(UiHarness& ui, const std::string& name) {
  Gtk::Widget* area = ui.find(name);
  auto* window = area ? dynamic_cast<Gtk::Window*>(area->get_toplevel()) : nullptr;
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  return focus && focus->is_ancestor(*area);
}

// The dialog holds the keyboard as every dialog does: the focus is inside
// it, Tab and Shift+Tab go round inside it, and a pointer click on the
// page's control `behind` reaches nothing (`untouched` still holds after it).
void expectHoldsTheKeyboard(UiHarness& ui, const std::string& dialog, const std::string& behind,
                            const std::function<bool()>& untouched) {
  ASSERT_TRUE(ui.waitFor([&] { return focusInside(ui, dialog); })) << "focus on \"" << ui.focusedName() << "\"";
  for (int i = 0; i < 8; ++i) {
    ui.keyToWindow(GDK_KEY_Tab, i % 3 == 2 ? GDK_SHIFT_MASK : 0);
    EXPECT_TRUE(focusInside(ui, dialog)) << dialog << ": Tab " << i << " went to \"" << ui.focusedName() << "\"";
  }
  EXPECT_FALSE(ui.find(behind)->is_sensitive()) << behind << " takes input under " << dialog;
  ui.clickWithXdotool(behind);
  ui.waitFor([] { return false; }, 300ms);
  EXPECT_TRUE(untouched()) << "a click on " << behind << " went through " << dialog;
  EXPECT_NE(ui.find(dialog), nullptr);
}

// The desktop clipboard as another program reads it: xclip asks while this
// process, the owner, keeps answering on its loop.
std::string clipboardByXclip(UiHarness& ui, const std::filesystem::path& dir) {
  const auto out = dir / "clipboard.txt";
  const auto done = dir / "clipboard.done";
  const std::string command = "(timeout 10 xclip -selection clipboard -o > '" + out.string() + "' 2>/dev/null; touch '" +
                              done.string() + "') &";
  if (std::system(command.c_str()) != 0) return "<xclip did not start>";
  ui.waitFor([&] { return std::filesystem::exists(done); }, std::chrono::seconds(12));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(SyncAccountsView, AddNameEwsFieldsAndTheGoogleLoginDialog) {
  UI_HARNESS(ui);
  installMemoryConfigHere(store_);
  ContactsAccount ldap{"l1"};
  ldap.type = ContactsAccountType::ldap;
  ldap.name = "Corporate";
  storeAccounts(ui, ContactsAccountMap{{"l1", ldap}});
  RootFrame frame(navigator_);
  SyncAccountSettingsView* shown = showPage(ui, frame);
  ASSERT_NE(shown, nullptr);
  SyncAccountSettingsView& page = *shown;
  ASSERT_TRUE(ui.waitFor([&] { return page.model().accounts().contains("l1"); }));
  EXPECT_EQ(ui.find("accounts.card_l1"), nullptr) << "LDAP accounts take no room";
  ui.click("accounts.add");
  ASSERT_EQ(page.model().shownUuids().size(), 1u);
  const std::string uuid = page.model().shownUuids()[0];
  EXPECT_FALSE(ui.find("accounts.add")->get_visible()) << "a tile is expanded";
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("accounts.name_" + uuid) && ui.find("accounts.name_" + uuid)->is_focus(); }));
  EXPECT_EQ(ui.textOf("accounts.status_" + uuid), S::current().accountNeedsName());
  Gtk::Widget* nameField = ui.find("accounts.name_" + uuid);
  ui.type("accounts.name_" + uuid, "W");
  ui.type("accounts.name_" + uuid, "ork");
  ui.pump();
  EXPECT_EQ(ui.find("accounts.name_" + uuid), nameField) << "typing keeps the field and its focus";
  EXPECT_TRUE(nameField->is_focus());
  ASSERT_TRUE(ui.waitFor([&] { return stored().contains(uuid) && stored().find(uuid)->name == "Work"; }));
  EXPECT_EQ(ui.textOf("accounts.status_" + uuid), S::current().needsAuth());
  ASSERT_TRUE(ui.find("accounts.authenticate_" + uuid)->get_visible());
  dynamic_cast<Gtk::ComboBoxText&>(*ui.find("accounts.type_" + uuid)).set_active_id("ews");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("accounts.uri_" + uuid) != nullptr; }));
  EXPECT_EQ(ui.textOf("accounts.status_" + uuid), S::current().accountNeedsUri());
  EXPECT_TRUE(ui.find("accounts.name_" + uuid) != nullptr);
  ui.type("accounts.uri_" + uuid, mock_.url("/EWS/Exchange.asmx"));
  ui.type("accounts.user_" + uuid, "ann");
  ui.type("accounts.password_" + uuid, "wrong");
  EXPECT_FALSE(entry(ui, "accounts.password_" + uuid).get_visibility()) << "obscured";
  auto storedPassword = [&](const std::string& password) {
    return ui.waitFor([&] {
      const auto all = stored();
      const ContactsAccount* a = all.find(uuid);
      return a && a->type == ContactsAccountType::ews && a->properties.find("password") &&
             *a->properties.find("password") == password;
    });
  };
  ASSERT_TRUE(storedPassword("wrong"));
  EXPECT_EQ(ui.textOf("accounts.status_" + uuid), "");
  EXPECT_TRUE(ui.find("accounts.connect_" + uuid)->get_visible());
  EXPECT_FALSE(ui.find("accounts.type_" + uuid)->is_sensitive()) << "the server URL locks the type";
  EXPECT_TRUE(stored().contains("l1"));

  // A wrong password: the mailbox refuses, the tile says so.
  ui.click("accounts.connect_" + uuid);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("accounts.status_" + uuid) == S::current().connectionError(); }, 15s));
  EXPECT_EQ(stored().find(uuid)->authState(), AuthState::pending);
  // The right one: all 45 contacts counted.
  auto& password = entry(ui, "accounts.password_" + uuid);
  password.grab_focus();
  password.set_text("");
  ui.type("accounts.password_" + uuid, "pw-secret");
  ASSERT_TRUE(storedPassword("pw-secret"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("accounts.connect_" + uuid)->get_visible(); }));
  ui.click("accounts.connect_" + uuid);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("accounts.status_" + uuid) == "45 " + S::current().contacts(); }, 15s))
      << ui.textOf("accounts.status_" + uuid);
  EXPECT_EQ(stored().find(uuid)->authState(), AuthState::done);
  EXPECT_FALSE(ui.find("accounts.connect_" + uuid)->get_visible()) << "connected";

  // Collapsing shows "add" again.
  ui.click("accounts.tile_" + uuid);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("accounts.add")->get_visible(); }));

  // The Google login: the device code's dialog, the code to the clipboard,
  // the address to the browser; two polls wait, the third brings the tokens
  // and closes the dialog; the group choice offers the user's groups.
  ContactsAccount google{"g1"};
  google.type = ContactsAccountType::google;
  google.name = "Private";
  google.properties.set(ContactsAccount::kAuthStateKey, "todo");
  // The Microsoft account of the last part is stored here too: the test
  // writes the section only while no login of the page writes it.
  ContactsAccount outlook{"o1"};
  outlook.type = ContactsAccountType::outlook;
  outlook.name = "Office";
  outlook.properties.set(ContactsAccount::kAuthStateKey, "todo");
  auto accounts = stored();
  accounts.set("g1", google);
  accounts.set("o1", outlook);
  storeAccounts(ui, accounts);
  ASSERT_TRUE(expandAndAuthenticate(ui, "g1"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("devicecode.code") != nullptr; }, 10s));
  // The dialog holds the keyboard; Escape cancels it, as "Cancel" does,
  // and the focus goes back to the page.
  expectHoldsTheKeyboard(ui, "devicecode.dialog", "accounts.tile_g1", [&] { return page.model().expanded() == "g1"; });
  ui.keyToWindow(GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("devicecode.dialog") == nullptr; }));
  EXPECT_FALSE(page.model().deviceDialog().has_value());
  EXPECT_TRUE(ui.find("accounts.tile_g1")->is_sensitive());
  EXPECT_FALSE(focusInside(ui, "frame.dialogs"));
  EXPECT_EQ(stored().find("g1")->authState(), AuthState::todo) << "cancelled before the browser";
  EXPECT_TRUE(opener_->opened.empty());
  ui.click("accounts.authenticate_g1");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("devicecode.code") != nullptr; }, 10s));
  EXPECT_EQ(ui.textOf("devicecode.code"), "WXYZ-1234");
  ui.click("devicecode.copy");
  EXPECT_EQ(clipboardByXclip(ui, work_.path()), "WXYZ-1234");
  ui.click("devicecode.authenticate");
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://www.google.com/device"}));
  ASSERT_TRUE(ui.waitFor([&] { return stored().find("g1")->authState() == AuthState::pending; }));
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("accounts.status_g1") == S::current().authPending(); }));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("devicecode.code") == nullptr; }, 15s)) << "the tokens close the dialog";
  EXPECT_EQ(stored().find("g1")->authState(), AuthState::done);
  int polls = 0;
  for (const auto& r : mock_.requests()) polls += r["path"] == "/google/token";
  EXPECT_EQ(polls, 3);
  auto groupLabels = [&] {
    std::vector<std::string> labels;
    auto* choice = dynamic_cast<Gtk::ComboBoxText*>(ui.find("accounts.group_g1"));
    if (!choice) return labels;
    for (const auto& row : choice->get_model()->children()) {
      Glib::ustring text;
      row.get_value(0, text);
      labels.push_back(text);
    }
    return labels;
  };
  EXPECT_TRUE(ui.waitFor([&] { return groupLabels().size() == 3; }, 10s));
  EXPECT_EQ(groupLabels(), (std::vector<std::string>{S::current().allContactsLabel(),
                                                     S::current().favoritesContactsLabel(), "Family"}));

  // The Microsoft login: the browser is asked, "Cancel" ends the login and
  // the account needs its authentication again.
  ASSERT_TRUE(expandAndAuthenticate(ui, "o1"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("mslogin.cancel") != nullptr && opener_->opened.size() == 2; }, 10s));
  EXPECT_EQ(opener_->opened[1].rfind(mock_.url("/common/oauth2/v2.0/authorize?"), 0), 0u) << opener_->opened[1];
  EXPECT_EQ(ui.textOf("dialog.text"), S::current().needsMSLoginText());
  // It holds the keyboard too, and Escape cancels the login.
  expectHoldsTheKeyboard(ui, "mslogin.dialog", "accounts.tile_o1", [&] { return page.model().expanded() == "o1"; });
  ui.keyToWindow(GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("mslogin.dialog") == nullptr; }));
  EXPECT_FALSE(page.model().outlookLogin().has_value());
  ui.click("accounts.authenticate_o1");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("mslogin.cancel") != nullptr && opener_->opened.size() == 3; }, 10s));
  ui.click("mslogin.cancel");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("mslogin.cancel") == nullptr; }, 10s));
  EXPECT_TRUE(ui.waitFor([&] {
    const ContactsAccountMap now = stored();
    const ContactsAccount* o1 = now.find("o1");
    return o1 && o1->authState() == AuthState::todo &&
           ui.textOf("accounts.status_o1").rfind(S::current().needsAuth(), 0) == 0;
  }, 10s)) << ui.textOf("accounts.status_o1");
}

// A sign-in code of kilobytes (the server's text, as long as the sign-in
// takes one) shows as one short line; "Copy" still takes it whole.
TEST_F(SyncAccountsView, ALongSignInCodeIsShownShortenedAndCopiedWhole) {
  UI_HARNESS(ui);
  installMemoryConfigHere(store_);
  ContactsAccount google{"g1"};
  google.type = ContactsAccountType::google;
  google.name = "Private";
  google.properties.set(ContactsAccount::kAuthStateKey, "todo");
  storeAccounts(ui, ContactsAccountMap{{"g1", google}});
  RootFrame frame(navigator_);
  SyncAccountSettingsView* shown = showPage(ui, frame);
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(ui.waitFor([&] { return shown->model().accounts().contains("g1"); }));
  const std::string code(contacts::GoogleContactsService::kMaxDeviceAnswerFieldBytes, 'W');
  ASSERT_TRUE(shown->model().openDeviceDialog(
      "g1", Json{{"user_code", code}, {"verification_url", "https://www.google.com/device"}, {"device_code", "dc"}}));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("devicecode.code") != nullptr; }, 10s));
  EXPECT_EQ(ui.textOf("devicecode.code"), std::string(63, 'W') + "\u2026");
  ui.click("devicecode.copy");
  EXPECT_EQ(clipboardByXclip(ui, work_.path()), code);
  ui.click("devicecode.close");
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("devicecode.dialog") == nullptr; }));
}

// A directory's categories are the server's names, of any length: the
// drop-down shows each shortened, keeps the category by its whole name,
// and stays a width the window has (a stored property holds up to 64 KiB:
// 60 names of 1,000 letters made it about 7,000 px wide; Google's groups,
// shown alike, are not stored and held the window for seconds).
TEST_F(SyncAccountsView, LongCategoryNamesAreShownShortenedAndChosenWhole) {
  UI_HARNESS(ui);
  installMemoryConfigHere(store_);
  Json names = Json::array();
  for (int i = 0; i < 60; ++i) names.push_back(std::to_string(i) + std::string(1000, 'c'));
  ContactsAccount outlook{"o2"};
  outlook.type = ContactsAccountType::outlook;
  outlook.name = "Graph";
  outlook.properties.set("categories", names.dump());
  outlook.properties.set("selectedCategory", names[59].get<std::string>());
  storeAccounts(ui, ContactsAccountMap{{"o2", outlook}});
  RootFrame frame(navigator_);
  SyncAccountSettingsView* shown = showPage(ui, frame);
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("accounts.tile_o2") != nullptr; }));
  ui.click("accounts.tile_o2");
  ASSERT_TRUE(ui.waitFor([&] {
    auto* choice = ui.find("accounts.category_o2");
    return choice && choice->get_mapped();
  }));
  auto* choice = dynamic_cast<Gtk::ComboBoxText*>(ui.find("accounts.category_o2"));
  ASSERT_NE(choice, nullptr);
  std::size_t rows = 0;
  for (const auto& row : choice->get_model()->children()) {
    Glib::ustring text;
    row.get_value(0, text);
    EXPECT_LE(text.size(), 65u) << "row " << rows;
    ++rows;
  }
  EXPECT_EQ(rows, 61u);
  EXPECT_EQ(choice->get_active_id(), names[59].get<std::string>()) << "the chosen category is kept whole";
  int minimum = 0;
  int natural = 0;
  choice->get_preferred_width(minimum, natural);
  EXPECT_LT(natural, 1000) << "the drop-down asks for " << natural << " px";
  EXPECT_LT(ui.find("accounts.tile_o2")->get_allocated_width(), 1500);
}

// The longest gap between two ticks of a 10 ms timer on the GTK loop: the
// longest turn while it runs.
class LoopTurns {
 public:
  LoopTurns() {
    source_ = g_timeout_add(10, [](gpointer self) -> gboolean {
      static_cast<LoopTurns*>(self)->tick();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~LoopTurns() { g_source_remove(source_); }
  LoopTurns(const LoopTurns&) = delete;
  LoopTurns& operator=(const LoopTurns&) = delete;
  std::chrono::milliseconds longest() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest_{};
  guint source_ = 0;
};

// A contact-groups answer of 33 MB (499 groups of 66 KB names, more than
// the bound, within the HTTP client's 32 MiB) held the GTK thread for
// seconds while the tile opened. It is a failed fetch: the loop keeps
// turning, the tile tells why, and the menu offers no group.
TEST_F(SyncAccountsView, AHugeGroupsAnswerHoldsNoTurnAndIsTold) {
  UI_HARNESS(ui);
  installMemoryConfigHere(store_);
  Json groups = Json::array({{{"resourceName", "contactGroups/all"}, {"groupType", "SYSTEM_CONTACT_GROUP"}}});
  for (int i = 0; i < 499; ++i) {
    groups.push_back({{"resourceName", "contactGroups/g" + std::to_string(i)},
                      {"groupType", "USER_CONTACT_GROUP"},
                      {"formattedName", std::to_string(i) + std::string(66000, 'x')}});
  }
  const Json routes{{"/v1/contactGroups", reply({{"contactGroups", groups}})},
                    {"/v1/people/me/connections", reply({{"connections", Json::array()}})}};
  groups = Json();
  nettest::HttpsTestServer people{pki_.good, routes, work_.path()};
  setenv(contacts::kPeopleApiUrlEnv, people.url("").c_str(), 1);
  ContactsAccount google{"g1"};
  google.type = ContactsAccountType::google;
  google.name = "Private";
  google.properties.set(ContactsAccount::kAuthStateKey, "done");
  google.properties.set("refreshToken", "rt");
  google.properties.set("accessToken", "at");
  storeAccounts(ui, ContactsAccountMap{{"g1", google}});
  RootFrame frame(navigator_);
  ASSERT_NE(showPage(ui, frame), nullptr);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("accounts.tile_g1") != nullptr; }));
  const std::string told =
      contacts::DirectoryStop{contacts::DirectoryStop::Kind::bytes,
                              contacts::GoogleContactsService::kMaxGroupAnswerBytes}
          .text();
  LoopTurns turns;
  ui.click("accounts.tile_g1");
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("accounts.status_g1").find(told) != std::string::npos; }, 20s))
      << "status: " << ui.textOf("accounts.status_g1");
  ui.waitFor([] { return false; }, 300ms);
  std::cout << "longest GTK turn while the tile opened: " << turns.longest().count() << " ms" << std::endl;
  // A stall bound (the answer held the loop for seconds): up to 160 ms on
  // two cores running six tests.
  EXPECT_LT(turns.longest(), 1s);
  auto* choice = dynamic_cast<Gtk::ComboBoxText*>(ui.find("accounts.group_g1"));
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->get_model()->children().size(), 0u);
  EXPECT_FALSE(choice->is_sensitive());
}

}  // namespace
