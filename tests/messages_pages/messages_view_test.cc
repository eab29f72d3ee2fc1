// The messages screen on the X display over the real "messages" box:
// opening a thread, sending with Enter (Shift+Enter too, not Ctrl+Enter,
// never blanks; nothing to a number too long, whose text stays), a selection
// holding the list still, deleting after the
// question, "+" opening the contacts page whose empty choice opens
// nothing, and the list's unread dots in one column whatever the previews.
#include <gdk/gdkkeysyms.h>
#include <gtkmm/label.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "call_log_fixture.h"
#include "contacts_page_support.h"
#include "l10n/s.h"
#include "test_call_control.h"
#include "ui/contacts/contacts_page_model.h"
#include "ui/navigator.h"
#include "marked_letters.h"
#include "ui_harness.h"
#include "views/contacts/contacts_view.h"
#include "views/messages/messages_view.h"
#include "views/messages/thread_view.h"
#include "views/register_views.h"
#include "views/root_frame.h"
#include "views/screen_registry.h"

using namespace call_log_test;

namespace {

template <typename T>
T finish(UiHarness& ui, rt::Task<T> task) {
  EXPECT_TRUE(ui.waitFor([&] { return task.isDone(); }, std::chrono::seconds(20)));
  if constexpr (!std::is_void_v<T>) return task.result();
}

const std::string kKey = "msg@pbx.example";

MessageData incoming(const std::string& text, std::int64_t at, const std::string& user = "msg") {
  MessageData m(pj::SipUri("sip:" + user + "@pbx.example"), Direction::incoming);
  m.text = text;
  m.timeStamp = at;
  m.isNewToUser = true;
  return m;
}

rt::Task<void> putConversation(std::vector<MessageData> records, std::string key = kKey) {
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  zelvat::ValueList list;
  for (const auto& r : records) list.push_back(toStoredValue(r));
  auto storing = box->put(zelvat::Key(key), zelvat::Value::list(std::move(list)));
  co_await storing;
}

rt::Task<bool> conversationStored() {
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  auto reading = box->get(zelvat::Key(kKey));
  zelvat::Value value = co_await reading;
  co_return !value.isNull();
}

class MessagesViewTest : public ::testing::Test {
 protected:
  void SetUp() override { store_test::stopStorageWorker(); }
  void TearDown() override {
    frame.reset();
    messages::MessagesModel::forgetKeptViews();
    contacts_page::ContactsPageModel::resetPageWide();
    installCallControl(nullptr);
    store_test::stopStorageWorker();
  }

  // With a peer address, the page opens that conversation at once.
  // `others`: more conversations, by their key.
  void showScreen(UiHarness& ui, std::vector<MessageData> records, const std::string& peerAddress = "",
                  std::vector<std::pair<std::string, std::vector<MessageData>>> others = {}) {
    ui_ = &ui;
    control.identityValue.domain = "pbx.example";
    control.identityValue.username = "me";
    installCallControl(&control);
    initWorkerConfig(IsolateId::pj, dir.path().string(), std::chrono::seconds(5));
    finish(ui, putConversation(std::move(records)));
    for (auto& [key, conversation] : others) finish(ui, putConversation(std::move(conversation), key));
    frame = std::make_unique<RootFrame>(navigatorKey());
    frame->addRoute("/", [this, peerAddress] {
      messages::MessagesModel::Options options;
      options.peerAddress = peerAddress;
      options.send = [this](const Json& m) { sent.push_back(m); };
      auto search = [this](contacts_page::PageOptions o) -> std::unique_ptr<Gtk::Widget> {
        return std::make_unique<ContactsView>(contacts, presence, std::move(o));
      };
      auto view = std::make_unique<MessagesView>(context, options, search);
      screen = view.get();
      return view;
    });
    ui.show(*frame, 800, 600);
    const std::string shown = peerAddress.empty() ? "messages.tile_" + kKey : "thread.input";
    ASSERT_TRUE(ui.waitFor([&] { return ui.find(shown) != nullptr; }, std::chrono::seconds(20)));
  }
  void openThread(UiHarness& ui) {
    ui.click("messages.tile_" + kKey);
    ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("thread.title") == "msg" && ui.find("thread.message_0"); }));
  }
  std::vector<std::string> sentTexts(const std::string& what = "sendMessage") const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m["what"] != what) continue;
      out.push_back(what == "sendMessage" ? MessageData::fromJson(m["data"])->text
                                          : std::string(m["typing"].get<bool>() ? "true" : "false"));
    }
    return out;
  }
  void typeAndPress(UiHarness& ui, const std::string& text, unsigned modifiers) {
    ui.type("thread.input", text);
    ui.pressKeyWith("thread.input", GDK_KEY_Return, modifiers);
    ui.pump();
  }
  std::string field() {
    return dynamic_cast<Gtk::TextView*>(ui_->find("thread.input"))->get_buffer()->get_text();
  }
  int bubbles() {
    int n = 0;
    while (ui_->find("thread.message_" + std::to_string(n))) ++n;
    return n;
  }

  TempDir dir;
  TestCallControl control;
  NavigatorContext context{navigatorKey()};
  std::shared_ptr<contacts_page_test::ScriptedContacts> contacts =
      std::make_shared<contacts_page_test::ScriptedContacts>();
  std::shared_ptr<contacts_page_test::ScriptedPresence> presence =
      std::make_shared<contacts_page_test::ScriptedPresence>();
  std::unique_ptr<RootFrame> frame;
  MessagesView* screen = nullptr;
  std::vector<Json> sent;
  UiHarness* ui_ = nullptr;
};

TEST_F(MessagesViewTest, EnterSendsOnceCtrlEnterDoesNotBlanksNeverAndDeleteAsksFirst) {
  UI_HARNESS(ui);
  registerViews();
  EXPECT_NE(dynamic_cast<MessagesView*>(ScreenRegistry::instance().create(Screen::messages).get()), nullptr);
  showScreen(ui, {incoming("Grüße 👋", 1000)});
  EXPECT_NE(ui.find("messages.unread_" + kKey), nullptr);
  EXPECT_EQ(ui.textOf("messages.preview_" + kKey), "Grüße 👋");

  openThread(ui);
  EXPECT_FALSE(ui.find("thread.send")->get_sensitive());
  ASSERT_NE(ui.find("thread.day_0"), nullptr);

  typeAndPress(ui, "hi", 0);
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"hi"});
  EXPECT_EQ(field(), "");
  // Typing told the peer once; clearing after the send is the page's own edit.
  EXPECT_EQ(sentTexts("messageTyping"), std::vector<std::string>{"true"});
  typeAndPress(ui, "x", GDK_CONTROL_MASK);
  EXPECT_EQ(sentTexts().size(), 1u);
  ui.click("thread.send");  // the field still holds "x"
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"hi", "x"}));
  typeAndPress(ui, "y", GDK_SHIFT_MASK);
  EXPECT_EQ(sentTexts().back(), "y");
  typeAndPress(ui, "   ", 0);
  EXPECT_EQ(sentTexts().size(), 3u);
  EXPECT_EQ(field(), "");

  ui.click("thread.delete");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.button1") != nullptr; }));
  EXPECT_EQ(ui.textOf("dialog.button1"), "Confirm");
  ui.click("dialog.button1");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("messages.empty") != nullptr; }, std::chrono::seconds(10)));
  EXPECT_EQ(screen->model().view(), messages::MessagesPage::overview);
  EXPECT_FALSE(finish(ui, conversationStored()));
}

// A conversation with a number beyond what may become a SIP target (20,000
// digits from a directory): Enter sends nothing, not even a typing notice,
// the page says why and the text stays in the field.
TEST_F(MessagesViewTest, ATextToANumberTooLongStaysInTheFieldWithTheReason) {
  UI_HARNESS(ui);
  showScreen(ui, {incoming("hello", 1000)}, std::string(20'000, '5') + "@pbx.example");
  typeAndPress(ui, "still here", 0);
  // With the line break Enter's press made, as the user left it.
  EXPECT_EQ(field(), "still here\n");
  EXPECT_TRUE(sent.empty()) << sent.front().dump().substr(0, 200);
  ASSERT_TRUE(ui.waitFor([&] {
    for (const auto& t : navigatorKey().toasts()) {
      if (t.text == S::current().numberTooLongToMessage()) return true;
    }
    return false;
  }));
}

TEST_F(MessagesViewTest, WithTextSelectedAnArrivingMessageKeepsTheListStill) {
  UI_HARNESS(ui);
  showScreen(ui, {incoming("first message", 1000)});
  openThread(ui);
  EXPECT_EQ(bubbles(), 1);
  auto* label = dynamic_cast<Gtk::Label*>(ui.find("thread.message_0"));
  ASSERT_NE(label, nullptr);
  label->select_region(0, 5);
  ui.pump();
  finish(ui, putConversation({incoming("first message", 1000), incoming("second", 2000)}));
  auto& thread = screen->model().thread();
  ASSERT_TRUE(ui.waitFor([&] { return thread && thread->hasDeferred(); }, std::chrono::seconds(10)));
  EXPECT_EQ(bubbles(), 1);
  label->select_region(0, 0);
  ASSERT_TRUE(ui.waitFor([&] { return bubbles() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(ui.textOf("thread.message_1").rfind("second", 0), 0u);
}

TEST_F(MessagesViewTest, PlusOpensTheContactSearchWhoseEmptyChoiceOpensNothing) {
  UI_HARNESS(ui);
  showScreen(ui, {incoming("hello", 1000)});
  ui.click("messages.add");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("contacts.filter") != nullptr; }));
  EXPECT_EQ(screen->model().view(), messages::MessagesPage::search);
  ui.pressKey("contacts.filter", GDK_KEY_Return);
  ui.pump();
  EXPECT_EQ(screen->model().view(), messages::MessagesPage::search);
  EXPECT_EQ(ui.find("thread"), nullptr);

  ui.type("contacts.filter", "201");
  ui.pressKey("contacts.filter", GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("thread.title") != nullptr; }));
  EXPECT_EQ(screen->model().thread()->key(), "201@pbx.example");
  EXPECT_EQ(ui.textOf("thread.title"), "201");
  ui.click("thread.back");
  ASSERT_TRUE(ui.waitFor([&] { return screen->model().view() == messages::MessagesPage::overview; }));
  EXPECT_EQ(ui.find("contacts.filter"), nullptr);
}

// The list is rebuilt when its width changes: a "Show more" pressed just
// then still shows more when it is released.
TEST_F(MessagesViewTest, AShowMorePressedWhileTheListIsRebuiltShowsMore) {
  UI_HARNESS(ui);
  showScreen(ui, {incoming(std::string(3000, 'a'), 1000)});
  openThread(ui);
  const auto cut = g_utf8_strlen(ui.textOf("thread.message_0").c_str(), -1);
  ASSERT_LT(cut, 1100);
  ui.press("thread.more_0");
  auto* window = dynamic_cast<Gtk::Window*>(ui.find("thread.message_0")->get_toplevel());
  ASSERT_NE(window, nullptr);
  window->resize(window->get_allocated_width() + 120, window->get_allocated_height());
  ui.waitFor([] { return false; }, std::chrono::milliseconds(300));
  ui.release("thread.more_0");
  EXPECT_TRUE(ui.waitFor([&] { return g_utf8_strlen(ui.textOf("thread.message_0").c_str(), -1) > cut + 500; },
                         std::chrono::seconds(5)))
      << "shows " << g_utf8_strlen(ui.textOf("thread.message_0").c_str(), -1) << " characters";
}

// A sender's text must not place a control of the list: each tile fills the
// list's width and its unread dot sits at the same x as every other tile's,
// short, spaced, wrapped or wide as the preview is. Tiles used to be as wide
// as their own text, and the dot sat at the end of that width.
TEST_F(MessagesViewTest, UnreadDotsFormAColumnWhateverTheWidthOfThePreviews) {
  UI_HARNESS(ui);
  // A wide sign (U+12219), shown as boxes without its font.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xF0\x92\x88\x99";
  const std::vector<std::pair<std::string, std::string>> previews{
      {"spaced", "a b"},
      {"sentence", "sent while the window is on another desktop"},
      {"wide", wide},
      // Each letter with marks the fonts draw as boxes: wider than a line.
      {"marked", withMarks("Zoey")},
  };
  std::vector<std::pair<std::string, std::vector<MessageData>>> others;
  std::int64_t at = 2000;
  for (const auto& [user, text] : previews) others.push_back({user + "@pbx.example", {incoming(text, at++, user)}});
  showScreen(ui, {incoming("abc", 1000)}, "", others);
  std::vector<std::string> keys{kKey};
  for (const auto& [user, text] : previews) keys.push_back(user + "@pbx.example");
  ASSERT_TRUE(ui.waitFor([&] {
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return ui.find("messages.unread_" + k); });
  }));
  ui.waitFor([] { return false; }, std::chrono::milliseconds(300));
  auto* top = ui.find("messages.tile_" + kKey)->get_toplevel();
  auto xIn = [&](const std::string& name) {
    int x = 0, y = 0;
    EXPECT_TRUE(ui.find(name)->translate_coordinates(*top, 0, 0, x, y)) << name;
    return x;
  };
  const int dot = xIn("messages.unread_" + kKey);
  const int width = ui.find("messages.tile_" + kKey)->get_allocated_width();
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(xIn("messages.unread_" + key), dot);
    EXPECT_EQ(ui.find("messages.tile_" + key)->get_allocated_width(), width);
    // The text keeps the tile's room.
    EXPECT_GT(ui.find("messages.preview_" + key)->get_allocated_width(), width / 2);
  }
  EXPECT_GT(width, 400) << "the tiles do not fill the list";
}

}  // namespace
