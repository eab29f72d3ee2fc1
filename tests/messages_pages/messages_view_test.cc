// The messages screen on the X display over the real "messages" box:
// opening a thread, sending with Enter (not Ctrl+Enter, never blanks), and
// deleting the conversation after the question.
#include <gdk/gdkkeysyms.h>
#include <gtkmm/textview.h>

#include "call_log_fixture.h"
#include "ui/navigator.h"
#include "ui_harness.h"
#include "views/messages/messages_view.h"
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

rt::Task<void> putConversation() {
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  MessageData incoming(pj::SipUri("sip:msg@pbx.example"), Direction::incoming);
  incoming.text = "Grüße 👋";
  incoming.isNewToUser = true;
  zelvat::ValueList list{toStoredValue(incoming)};
  auto storing = box->put(zelvat::Key(kKey), zelvat::Value::list(std::move(list)));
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
  void TearDown() override { store_test::stopStorageWorker(); }

  void showScreen(UiHarness& ui) {
    initWorkerConfig(IsolateId::pj, dir.path().string(), std::chrono::seconds(5));
    finish(ui, putConversation());
    frame = std::make_unique<RootFrame>(navigatorKey());
    frame->addRoute("/", [this] {
      auto view = std::make_unique<MessagesView>(context, [this](const Json& m) { sent.push_back(m); });
      screen = view.get();
      return view;
    });
    ui.show(*frame, 800, 600);
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("messages.tile_" + kKey) != nullptr; }, std::chrono::seconds(20)));
  }
  std::vector<std::string> sentTexts() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(MessageData::fromJson(m["data"])->text);
    return out;
  }
  void typeAndPress(UiHarness& ui, const std::string& text, unsigned modifiers) {
    ui.type("thread.input", text);
    ui.pressKeyWith("thread.input", GDK_KEY_Return, modifiers);
    ui.pump();
  }
  std::string field() {
    return dynamic_cast<Gtk::TextView*>(findIn("thread.input"))->get_buffer()->get_text();
  }
  Gtk::Widget* findIn(const std::string& name) { return ui_->find(name); }

  TempDir dir;
  NavigatorContext context{navigatorKey()};
  std::unique_ptr<RootFrame> frame;
  MessagesView* screen = nullptr;
  std::vector<Json> sent;
  UiHarness* ui_ = nullptr;
};

TEST_F(MessagesViewTest, EnterSendsOnceCtrlEnterDoesNotBlanksNeverAndDeleteAsksFirst) {
  UI_HARNESS(ui);
  ui_ = &ui;
  registerViews();
  EXPECT_NE(dynamic_cast<MessagesView*>(ScreenRegistry::instance().create(Screen::messages).get()), nullptr);
  showScreen(ui);
  EXPECT_NE(ui.find("messages.unread_" + kKey), nullptr);
  EXPECT_EQ(ui.textOf("messages.preview_" + kKey), "Grüße 👋");

  ui.click("messages.tile_" + kKey);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("thread.title") == "msg" && ui.find("thread.message_0"); }));
  EXPECT_FALSE(ui.find("thread.send")->get_sensitive());

  typeAndPress(ui, "hi", 0);
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"hi"});
  EXPECT_EQ(field(), "");
  typeAndPress(ui, "x", GDK_CONTROL_MASK);
  EXPECT_EQ(sentTexts().size(), 1u);
  ui.click("thread.send");  // the field still holds "x" (and Ctrl+Enter's line break)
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

}  // namespace
