// The call log screen on the X display, over the real "calllog" box: tabs,
// expanding a card, copying its number, the tab delete with its question,
// and a long call log that makes only the cards on screen.
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <iostream>

#include <cstdio>
#include <future>

#include "call_log_fixture.h"
#include "helper/time.h"
#include "marked_letters.h"
#include "recording_context.h"
#include "ui/navigator.h"
#include "ui_harness.h"
#include "views/call_log/call_log_view.h"
#include "views/register_views.h"
#include "views/root_frame.h"
#include "views/screen_registry.h"

using namespace call_log_test;

namespace {

// The test thread is the main worker: tasks run while the harness pumps.
template <typename T>
T finish(UiHarness& ui, rt::Task<T> task) {
  EXPECT_TRUE(ui.waitFor([&] { return task.isDone(); }, std::chrono::seconds(20)));
  if constexpr (!std::is_void_v<T>) return task.result();
}

rt::Task<void> putRecords(int count) {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  zelvat::Entries entries;
  for (int i = 0; i < count; ++i) {
    CallData r = record(1000 + i, i % 2 ? Direction::outgoing : Direction::incoming,
                        i % 3 ? CallRecordState::established : CallRecordState::missed, false,
                        "<sip:" + std::to_string(100 + i) + "@pbx.example>");
    entries.emplace_back(zelvat::Key(static_cast<std::int64_t>(i)), toStoredValue(r));
  }
  auto putting = box->putAll(std::move(entries));
  co_await putting;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

class CallLogViewTest : public ::testing::Test {
 protected:
  void SetUp() override { store_test::stopStorageWorker(); }
  void TearDown() override { store_test::stopStorageWorker(); }

  // The screen in the application's frame, so its dialogs and toasts show.
  void showScreen(UiHarness& ui, int records) {
    initWorkerConfig(IsolateId::pj, dir.path().string(), std::chrono::seconds(5));
    finish(ui, putRecords(records));
    registerViews();
    frame = std::make_unique<RootFrame>(navigatorKey());
    frame->addRoute("/", [this] {
      auto view = ScreenRegistry::instance().create(Screen::callLog);
      screen = dynamic_cast<CallLogView*>(view.get());
      return view;
    });
    ui.show(*frame, 800, 600);
    ASSERT_TRUE(ui.waitFor([&] { return screen && screen->model().records().size() == std::size_t(records); },
                           std::chrono::seconds(20)));
  }

  TempDir dir;
  std::unique_ptr<RootFrame> frame;
  CallLogView* screen = nullptr;
};

TEST_F(CallLogViewTest, TabsCardsCopyAndTheTabDelete) {
  UI_HARNESS(ui);
  showScreen(ui, 6);  // starts 1000..1005; 1000 and 1003 are missed, 1003 outgoing
  auto shows = [&](TabCategory tab) { return screen->page(tab).get_mapped(); };
  EXPECT_TRUE(shows(TabCategory::all));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.card_5") != nullptr; }));

  // The drop-down picks the tab; the delete button follows it.
  auto* category = dynamic_cast<Gtk::ComboBoxText*>(ui.find("calllog.category"));
  ASSERT_NE(category, nullptr);
  EXPECT_EQ(category->get_active_text(), "All calls");
  category->set_active(1);
  ASSERT_TRUE(ui.waitFor([&] { return shows(TabCategory::missed) && !shows(TabCategory::all); }));
  EXPECT_EQ(ui.find("calllog.delete_category")->get_tooltip_text(), "Deletes the missed calls");
  category->set_active(0);
  ASSERT_TRUE(ui.waitFor([&] { return shows(TabCategory::all); }));

  // A tap expands card 3; its copy button puts the number on the clipboard.
  ui.click("cards.card_3");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.copy_3") != nullptr; }));
  EXPECT_EQ(ui.textOf("cards.line0_3"), "Number: 103");
  ui.click("cards.copy_3");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("frame.toast") == "The phone number has been copied to the clipboard."; }));
  // xclip asks this process for the selection: keep the loop running meanwhile.
  auto pasted = std::async(std::launch::async, [] { return run("timeout 5 xclip -selection clipboard -o"); });
  ASSERT_TRUE(ui.waitFor([&] { return pasted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         std::chrono::seconds(8)));
  EXPECT_EQ(pasted.get(), "103");

  // The tab delete asks first; Escape keeps, Confirm deletes.
  ui.click("calllog.delete_category");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.button1") != nullptr; }));
  EXPECT_EQ(ui.textOf("dialog.text"), "Do you really want to delete the entire call list?");
  EXPECT_EQ(ui.textOf("dialog.button1"), "Confirm");
  ui.pressKey("frame.dialogBarrier", GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.button1") == nullptr; }));
  ui.pump();
  EXPECT_EQ(screen->model().records().size(), 6u);
  ui.click("calllog.delete_category");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.button1") != nullptr; }));
  ui.click("dialog.button1");
  ASSERT_TRUE(ui.waitFor([&] { return screen->model().records().empty(); }));
  ui.pump();
  EXPECT_EQ(ui.textOf("calllog.all.empty"), "Call list is empty");
  EXPECT_TRUE(screen->page(TabCategory::all).get_visible_child_name() == "empty");
  EXPECT_FALSE(ui.find("calllog.delete_category")->get_sensitive());
  EXPECT_TRUE(finish(ui, storedRecords()).empty());
}

TEST_F(CallLogViewTest, TenThousandRecordsOpenOnTheNewestAndMakeOnlyTheCardsOnScreen) {
  UI_HARNESS(ui);
  showScreen(ui, 10000);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.card_9999") != nullptr; }));
  CardListView& all = screen->page(TabCategory::all);
  // 600 pixels show about eight cards; a few more are made around them.
  EXPECT_LE(all.cardsLive(), 16);
  EXPECT_EQ(ui.find("cards.card_0"), nullptr);
  const int made = all.cardsMade();
  EXPECT_LE(made, 3 * 16) << "rebuilds while loading make the visible cards again, not others";

  // Scrolling halfway makes the cards there and drops the ones that left.
  auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(ui.find("calllog.all.scroll"));
  ASSERT_NE(scroll, nullptr);
  scroll->get_vadjustment()->set_value(5000.0 * CardListView::kCardHeight);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.card_4999") != nullptr; }));
  EXPECT_EQ(ui.find("cards.card_9999"), nullptr);
  EXPECT_LE(all.cardsLive(), 16);
  std::cout << "cards made: " << made << " on opening, " << all.cardsMade() << " after one scroll\n";
}

}  // namespace

namespace {

// A card list alone in a window whose width the test sets.
TEST(CardListViewTest, ALengthThatFitsInNeitherFormGoesAndComesBackWhenTheWindowWidens) {
  UI_HARNESS(ui);
  RecordingContext context;
  CardviewList list(CardlistType::calllog);
  CallData r = record(1000, Direction::outgoing, CallRecordState::established, false,
                      "\"A rather long name for a narrow card\" <sip:200@pbx.example>");
  r.duration = 83000;
  list.setEntries({}, {r});
  CardActions actions;
  actions.firstPrimaryAction = [](const CardEntry&, int) -> std::unique_ptr<Gtk::Widget> {
    auto wide = std::make_unique<Gtk::Label>("wide control");
    return wide;
  };
  CardListView view(context, list, actions, "test");
  auto& window = ui.show(view, 800, 300);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.length_0") != nullptr; }));
  EXPECT_EQ(ui.textOf("cards.length_0"), "00:01:23");

  window.resize(170, 300);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.card_0") && !ui.find("cards.length_0"); }))
      << "neither 00:01:23 nor 01:23 fits";
  EXPECT_FALSE(ui.find("cards.date_0") == nullptr);

  window.resize(800, 300);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.length_0") != nullptr; }));
  EXPECT_EQ(ui.textOf("cards.length_0"), "00:01:23");
}

}  // namespace

namespace {

TEST(CardListViewTest, AnAnonymousCardHasNoCallNumberContactOrCopy) {
  UI_HARNESS(ui);
  RecordingContext context;
  CardviewList list(CardlistType::calllog);
  list.setEntries({}, {record(1000, Direction::incoming, CallRecordState::missed, false,
                              "\"Anonymous\" <sip:anonymous@anonymous.invalid>"),
                       record(1001, Direction::incoming, CallRecordState::established)});
  CardActions actions;
  CardListView view(context, list, actions, "test");
  ui.show(view, 800, 400);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.card_0") && ui.find("cards.card_1"); }));
  EXPECT_EQ(ui.textOf("cards.title_0"), "Anonymous call");
  EXPECT_EQ(ui.find("cards.call_0"), nullptr) << "an inert space instead";
  EXPECT_NE(ui.find("cards.call_1"), nullptr);

  ui.click("cards.card_0");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.line0_0") != nullptr; }));
  EXPECT_EQ(ui.textOf("cards.line0_0"), "Date: " + getDate(1000));
  EXPECT_EQ(ui.find("cards.contact_0"), nullptr);
  EXPECT_EQ(ui.find("cards.copy_0"), nullptr);

  // The other card: its number, person-add and copy buttons.
  ui.click("cards.card_1");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.copy_1") != nullptr; }));
  EXPECT_EQ(ui.find("cards.line0_0"), nullptr) << "one card expanded at a time";
  EXPECT_EQ(ui.textOf("cards.line0_1"), "Number: 200");
  EXPECT_NE(ui.find("cards.contact_1"), nullptr);
}

}  // namespace

namespace {

TEST(CardListViewTest, AButtonHeldWhileTheListChangesIsClickedOnRelease) {
  UI_HARNESS(ui);
  RecordingContext context;
  CardviewList list(CardlistType::calllog);
  const CallData r = record(1000, Direction::incoming, CallRecordState::established);
  list.setEntries({}, {r});
  int clicks = 0;
  CardActions actions;
  actions.firstPrimaryAction = [&clicks](const CardEntry&, int index) -> std::unique_ptr<Gtk::Widget> {
    auto button = cardIconButton("user-trash-symbolic", "test.action_" + std::to_string(index), "Delete");
    button->signal_clicked().connect([&clicks] { clicks++; });
    return button;
  };
  CardListView view(context, list, actions, "test");
  ui.show(view, 800, 300);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("test.action_0") != nullptr; }));
  ui.press("test.action_0");
  Gtk::Widget* pressed = ui.find("test.action_0");
  // The page's lists are read again (a message summary) under the press.
  list.setEntries({}, {r});
  ui.pump();
  EXPECT_EQ(ui.find("test.action_0"), pressed) << "the held button stays";
  ui.release("test.action_0");
  EXPECT_EQ(clicks, 1) << "the click was lost";
  // Released: the list is made again, without that button.
  GWeakRef ref;
  g_weak_ref_init(&ref, pressed->gobj());
  EXPECT_TRUE(ui.waitFor([&] {
    auto* alive = g_weak_ref_get(&ref);
    if (alive) g_object_unref(alive);
    return !alive && ui.find("test.action_0");
  }, std::chrono::seconds(2)));
  g_weak_ref_clear(&ref);
}

}  // namespace

namespace {

// A caller whose name's letters carry marks the fonts draw as boxes: the
// card is as wide as the list, folded and unfolded (two lines of the
// name), and its call button stays inside it.
TEST(CardListViewTest, ACardIsAsWideAsTheListWhateverTheNameDraws) {
  UI_HARNESS(ui);
  RecordingContext context;
  CardviewList list(CardlistType::calllog);
  list.setEntries({}, {record(1000, Direction::incoming, CallRecordState::established),
                       record(1001, Direction::incoming, CallRecordState::missed, false,
                              "\"" + withMarks("Zoey") + "\" <sip:201@pbx.example>")});
  CardActions actions;
  CardListView view(context, list, actions, "test");
  auto& window = ui.show(view, 400, 600);
  for (bool unfolded : {false, true}) {
    SCOPED_TRACE(unfolded ? "unfolded" : "folded");
    if (unfolded) {
      ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.card_1") != nullptr; }));
      ui.click("cards.card_1");
      ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.line0_1") != nullptr; })) << "the card unfolds";
    }
    ASSERT_TRUE(ui.waitFor([&] {
      auto* a = ui.find("cards.call_0");
      auto* b = ui.find("cards.call_1");
      return a && b && a->get_mapped() && b->get_mapped();
    }));
    ui.pump();
    EXPECT_EQ(window.get_allocated_width(), 400) << "the list holds the window wider";
    auto* plain = ui.find("cards.card_0");
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("card " + std::to_string(i));
      auto* card = ui.find("cards.card_" + std::to_string(i));
      ASSERT_NE(card, nullptr);
      EXPECT_EQ(card->get_allocated_width(), plain->get_allocated_width());
      EXPECT_LE(card->get_allocated_width(), 400);
      auto* call = ui.find("cards.call_" + std::to_string(i));
      int x = 0, y = 0;
      ASSERT_TRUE(call->translate_coordinates(*card, 0, 0, x, y));
      EXPECT_LE(x + call->get_allocated_width(), card->get_allocated_width()) << "the call button leaves its card";
    }
  }
}

// Cards that come into view as the window grows are made while the list
// is being allocated: they are drawn at their size all the same, not left
// at 1x1.
TEST(CardListViewTest, CardsThatComeIntoViewAsTheWindowGrowsAreDrawnAtTheirSize) {
  UI_HARNESS(ui);
  RecordingContext context;
  CardviewList list(CardlistType::calllog);
  std::vector<CardEntry> records;
  for (int i = 0; i < 40; ++i) records.push_back(record(1000 + i, Direction::incoming, CallRecordState::established));
  list.setEntries({}, records);
  CardActions actions;
  CardListView view(context, list, actions, "test");
  auto& window = ui.show(view, 800, 300);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("cards.card_39") != nullptr; })) << "the newest on top";
  // The cards shown, each with its height, and those drawn at 1 px.
  auto cards = [&](bool unsized) {
    std::string out;
    for (int i = 0; i < 40; ++i) {
      auto* card = ui.find("cards.card_" + std::to_string(i));
      if (!card || !card->get_mapped() || (unsized && card->get_allocated_height() > 1)) continue;
      out += " " + std::to_string(i) + ":" + std::to_string(card->get_allocated_height());
    }
    return out;
  };
  const int before = view.cardsLive();
  window.resize(800, 1000);
  ASSERT_TRUE(ui.waitFor([&] { return window.get_allocated_height() == 1000 && view.cardsLive() > before; }))
      << "the window grew to " << window.get_allocated_height() << ", cards" << cards(false);
  ui.pump();
  EXPECT_TRUE(ui.waitFor([&] { return cards(true).empty(); }, std::chrono::seconds(2)))
      << "cards drawn 1 px high:" << cards(true);
}

}  // namespace
