// The contacts page and the details page on the test run's X display, in a
// root frame (for the dialogs), with scripted contacts and presence.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "config/pui_settings.h"
#include "l10n/s.h"
#include "contacts_page_support.h"
#include "marked_letters.h"
#include "memory_config_box.h"
#include "ui/navigator.h"
#include "ui_harness.h"
#include "views/contacts/contacts_view.h"
#include "views/elements/ringing_bell_view.h"
#include "views/root_frame.h"

namespace {

using namespace contacts_page;
using namespace contacts_page_test;

// Owns the scripted services and the frame. The view belongs to the frame, so the plain pointer to
// it is good just as long as that frame lives.
struct Page {
  std::shared_ptr<MemoryConfigStore> store;
  std::shared_ptr<ScriptedContacts> contacts = std::make_shared<ScriptedContacts>();
  std::shared_ptr<ScriptedPresence> presence = std::make_shared<ScriptedPresence>();
  std::vector<DialRequest> dials;
  std::unique_ptr<RootFrame> frame;
  ContactsView* view = nullptr;

  explicit Page(std::shared_ptr<MemoryConfigStore> s = std::make_shared<MemoryConfigStore>()) : store(std::move(s)) {
    // setConfigBoxSource gets a plain pointer, so the source is kept beyond this Page, until the
    // next Page on the thread replaces it.
    thread_local std::unique_ptr<MemoryConfigSource> source;
    source = std::make_unique<MemoryConfigSource>(store);
    setConfigBoxSource(source.get());
  }
  ~Page() {
    // The view and its model go first. After that the details kept for a next page are dropped, or
    // the next test could open on them.
    frame.reset();
    ContactsPageModel::resetPageWide();
  }
  void show(UiHarness& ui, int width = 800) {
    frame = std::make_unique<RootFrame>(navigatorKey());
    // The route builds the view and hands it to the frame; the pointer has to be taken before
    // that.
    frame->addRoute("/", [this]() -> std::unique_ptr<Gtk::Widget> {
      PageOptions o;
      o.dial = [this](DialRequest r) {
        dials.push_back(std::move(r));
        return rt::Task<void>::done();
      };
      auto page = std::make_unique<ContactsView>(contacts, presence, o);
      view = page.get();
      return page;
    });
    ui.show(*frame, width, 600);
    // ASSERT leaves just this function, so after a failure here the test itself still goes on.
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("contacts.filter") != nullptr; }));
  }
  // The main page rebuilding its body: a new page object at once.
  void rebuild(UiHarness& ui) {
    frame.reset();
    show(ui);
  }
};

Gtk::Widget& need(UiHarness& ui, const std::string& name) {
  auto* widget = ui.find(name);
  // Throws with the widget's name, so that a missing widget fails the test and does not crash it
  // on a null pointer.
  if (!widget) throw std::runtime_error("no widget " + name);
  return *widget;
}

// A widget that is found may still be off screen, so being mapped is what counts as shown.
bool showsDetails(UiHarness& ui) {
  auto* page = ui.find("details.page");
  return page && page->get_mapped();
}

// The first page is destroyed, together with the state shared between pages, before the second
// opens. What carries the fold over is the store that both are given.
TEST(ContactsViews, AFoldedSectionSurvivesANewPage) {
  UI_HARNESS(ui);
  auto store = std::make_shared<MemoryConfigStore>();
  auto sub = local("Sub", "201");
  sub->createExtensionOrSelf().presenceSubscription = true;
  const std::string subCard = "contacts.card_" + *sub->identifier();
  {
    Page page(store);
    page.contacts->all = {sub, local("Ann", "0301234")};
    page.show(ui);
    ASSERT_TRUE(ui.waitFor([&] { return ui.find(subCard) != nullptr; }));
    EXPECT_EQ(need(ui, "contacts.section_subscribed").get_tooltip_text(), "Hide Subscribed");
    ui.click("contacts.section_subscribed");
    ASSERT_TRUE(ui.waitFor([&] { return ui.find(subCard) == nullptr; }));
    // The card is gone before the setting is stored, so the store is waited for separately.
    ASSERT_TRUE(ui.waitFor([&] {
      auto v = store->get("userInterface");
      if (!v) return false;
      auto pui = std::any_cast<PuiSettings>(*v);
      const auto& map = pui.collapsedContactSections;
      return map && map->find("subscribed") && *map->find("subscribed");
    }));
  }
  Page again(store);
  again.contacts->all = {sub, local("Ann", "0301234")};
  again.show(ui);
  ASSERT_TRUE(ui.waitFor([&] {
    auto* header = ui.find("contacts.section_subscribed");
    return header && header->get_tooltip_text() == "Show Subscribed";
  }));
  // Checked after the header has appeared, as a missing card would prove nothing on a page that is
  // still building.
  EXPECT_FALSE(ui.find(subCard));
  EXPECT_TRUE(ui.find("contacts.section_others"));
}

TEST(ContactsViews, ANewContactIsShownReadOnlyAfterDone) {
  UI_HARNESS(ui);
  Page page;
  page.show(ui);
  ui.click("contacts.add");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("details.name") && ui.find("details.done"); }));
  // Done cannot be pressed on an empty form; it becomes active once name and number are filled in.
  EXPECT_FALSE(need(ui, "details.done").get_sensitive());
  ui.type("details.name", "Ann");
  ui.type("details.number", "+49 30 1234567");
  ASSERT_TRUE(ui.waitFor([&] { return need(ui, "details.done").get_sensitive(); }));
  ui.click("details.done");
  // The number comes back without the spaces that were typed.
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("details.numberText_0") == "+49301234567"; }));
  EXPECT_FALSE(ui.find("details.done"));
  EXPECT_FALSE(ui.find("details.number"));  // read only
  ASSERT_EQ(page.contacts->stored.size(), 1u);
  EXPECT_EQ(page.contacts->stored[0].name, "Ann");
}

TEST(ContactsViews, OtherThenEscapeRestoresTheType) {
  UI_HARNESS(ui);
  Page page;
  page.show(ui);
  ui.click("contacts.add");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("details.type") != nullptr; }));
  auto* type = dynamic_cast<Gtk::ComboBoxText*>(&need(ui, "details.type"));
  ASSERT_TRUE(type);
  // Taken from the current language's texts, so the test does not depend on the language.
  const std::string home = contacts::PhoneNumber::getStringFromNumberType(S::current(), PhoneNumberType::home);
  EXPECT_EQ(type->get_active_text(), home);
  // Entries: work, mobile, home, other, door.
  type->set_active(3);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.field") != nullptr; }));
  ui.pressKey("frame.dialogBarrier", GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] {
    // Looked up again and not through the pointer above, so the check also holds if the form has
    // been built anew.
    auto* now = dynamic_cast<Gtk::ComboBoxText*>(ui.find("details.type"));
    return !ui.find("dialog.field") && now && now->get_active_text() == home;
  }));
}

// The same button starts and ends the editing of a contact that exists. With a door action that is
// neither a URI nor a DTMF sequence, the second press shows the error and stores nothing.
TEST(ContactsViews, AnInvalidDoorActionKeepsEditing) {
  UI_HARNESS(ui);
  Page page;
  auto door = local("Door", "0301234");
  // local() gives the work type; the door type set here is what makes the editor offer the door
  // action.
  door->createExtensionOrSelf().phoneNumberType = PhoneNumberType::door;
  page.contacts->all = {door};
  page.show(ui);
  const std::string card = "contacts.card_" + *door->identifier();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(card) != nullptr; }));
  ui.click(card);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("details.edit") != nullptr && showsDetails(ui); }));
  ui.click("details.edit");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("details.doorAction") != nullptr; }));
  ui.type("details.doorAction", "OPEN");
  ui.click("details.edit");
  ASSERT_TRUE(ui.waitFor([&] {
    auto* error = ui.find("details.doorActionError");
    return error && error->get_visible() && ui.textOf("details.doorActionError") == "Enter an URI or a DTMF sequence";
  }));
  // The name field is still there, so the form has not gone back to read only.
  EXPECT_TRUE(ui.find("details.name"));
  EXPECT_TRUE(page.contacts->stored.empty());
}

TEST(ContactsViews, DetailsStayOpenWhenThePageIsRebuiltAcross600Px) {
  UI_HARNESS(ui);
  Page page;
  auto ann = local("Ann", "0301234");
  page.contacts->all = {ann};
  page.show(ui, 800);
  const std::string card = "contacts.card_" + *ann->identifier();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(card) != nullptr; }));
  ui.click(card);
  ASSERT_TRUE(ui.waitFor([&] { return showsDetails(ui); }));
  // Just the frame goes. The Page object stays, so its destructor does not drop the kept details,
  // and the narrower page finds them.
  page.frame.reset();
  page.show(ui, 500);
  ASSERT_TRUE(ui.waitFor([&] { return showsDetails(ui); }));
  EXPECT_EQ(ui.textOf("details.nameText"), "Ann");
}

// The row's button is named ".call" when idle and ".bell" while it rings, so the names tell which
// of the two is built.
TEST(ContactsViews, ARingingNumberShowsTheGreenBellUntilItStops) {
  UI_HARNESS(ui);
  Page page;
  page.contacts->all = {local("Ann", "201")};
  page.show(ui);
  const std::string row = "contacts.number_" + *page.contacts->all.front()->identifier();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(row + ".call") != nullptr; }));
  page.presence->notify("201", ringing("Caller"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(row + ".bell") != nullptr; }));
  EXPECT_NE(dynamic_cast<elements::RingingBellView*>(ui.find(row + ".bell")), nullptr);
  EXPECT_EQ(ui.textOf(row + ".text"), "Ringing");
  page.presence->notify("201", std::nullopt);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(row + ".call") != nullptr; }));
  EXPECT_FALSE(ui.find(row + ".bell"));
}

// The grid makes cards for the part on screen. The limit of 60 is checked again after scrolling to
// the end, so cards passed on the way must not pile up.
TEST(ContactsViews, TenThousandContactsMakeOnlyTheVisibleCards) {
  UI_HARNESS(ui);
  Page page;
  for (int i = 0; i < 10000; i++) {
    page.contacts->all.push_back(local("Person " + std::to_string(i), "030" + std::to_string(1000000 + i)));
  }
  page.show(ui);
  ASSERT_TRUE(ui.waitFor([&] { return page.view->grid().madeCards() > 0; }));
  EXPECT_LT(page.view->grid().madeCards(), 60u);
  auto adj = page.view->grid().get_vadjustment();
  // The highest value a scroll position can take: the full height less one screen.
  adj->set_value(adj->get_upper() - adj->get_page_size());
  const std::string last = "contacts.card_" + *page.contacts->all.back()->identifier();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(last) != nullptr; }));
  EXPECT_LT(page.view->grid().madeCards(), 60u);
  // The first card has been given up once it is far out of sight.
  EXPECT_FALSE(ui.find("contacts.card_" + *page.contacts->all.front()->identifier()));
}

TEST(ContactsViews, TheButtonsOfACardDoNotOpenItsDetails) {
  UI_HARNESS(ui);
  Page page;
  page.contacts->all = {local("Ann", "201")};
  page.show(ui);
  const std::string id = *page.contacts->all.front()->identifier();
  for (const std::string& name : {"contacts.star_" + id, "contacts.bell_" + id, "contacts.number_" + id}) {
    ASSERT_TRUE(ui.waitFor([&] { return ui.find(name) != nullptr && ui.find(name)->get_mapped(); })) << name;
    ui.click(name);
    // The condition is never met, so this just runs the main loop for 100 ms, time in which
    // wrongly opened details would appear.
    ui.waitFor([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(showsDetails(ui)) << name;
  }
  // The counterpart: a click on the card itself does open them, so the checks above are not passed
  // by a card that ignores clicks.
  ui.click("contacts.card_" + id);
  EXPECT_TRUE(ui.waitFor([&] { return showsDetails(ui); }));
}

// Names whose letters carry marks the fonts draw as boxes: a card took the
// width of such a letter (492 px in a column of 385), ran past the window
// with its star in the right column and drew its star over its
// neighbour's avatar in the left. Every card is as wide as its column,
// its star inside it.
TEST(ContactsViews, ACardIsAsWideAsItsColumnWhateverTheNameDraws) {
  UI_HARNESS(ui);
  Page page;
  page.contacts->all = {local("Ann", "201"), local(withMarks("Zoe"), "202"), local(withMarks("Zoey"), "203")};
  page.show(ui, 800);
  std::vector<Gtk::Widget*> cards;
  ASSERT_TRUE(ui.waitFor([&] {
    // Emptied on each try, or the cards of earlier tries would be counted again. Three hits also
    // mean that none was skipped, so cards[i] belongs to contact i.
    cards.clear();
    for (const auto& contact : page.contacts->all) {
      auto* card = ui.find("contacts.card_" + *contact->identifier());
      // GTK gives a widget a width of 1 before it has been laid out.
      if (card && card->get_mapped() && card->get_allocated_width() > 1) cards.push_back(card);
    }
    return cards.size() == 3;
  }));
  ui.pump();
  auto& grid = page.view->grid();
  const int gridWidth = grid.get_child()->get_allocated_width();
  // Two columns share the width, so a list 770 px wide gives cards of 385.
  const int column = gridWidth / 2;
  ASSERT_GE(gridWidth, 500) << "two columns";
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string id = *page.contacts->all[i]->identifier();
    SCOPED_TRACE("card " + std::to_string(i));
    Gtk::Widget* card = cards[i];
    const auto place = card->get_allocation();
    EXPECT_EQ(place.get_width(), column);
    EXPECT_LE(place.get_x() + place.get_width(), gridWidth) << "the card leaves the list";
    auto* star = ui.find("contacts.star_" + id);
    ASSERT_NE(star, nullptr);
    int x = 0, y = 0;
    // Gives the star's left edge as seen from the card: below 0 it would stick out to the left,
    // and with its width added it must not pass the card's right edge.
    ASSERT_TRUE(star->translate_coordinates(*card, 0, 0, x, y));
    EXPECT_GE(x, 0);
    EXPECT_LE(x + star->get_allocated_width(), place.get_width()) << "the star leaves its card";
  }
}

// The grid's shared animation drawn by the bell view: it swings while a row
// rings and comes to rest after.
TEST(ContactsViews, TheBellSwingsWhileARowRingsAndComesToRest) {
  UI_HARNESS(ui);
  auto animation = std::make_shared<BellAnimation>();
  // The view asks for the position at the time it draws. It holds a share in the animation, which
  // therefore lives at least as long as the view's callback.
  elements::RingingBellView bell(PhoneNumberModel::kBellColor, 24, [animation](std::int64_t now) {
    return elements::RingingBellView::Position{animation->valueAt(now), animation->movingAt(now)};
  });
  ui.show(bell, 100, 100);
  animation->requestAnimation(true);
  bell.play();
  // Starting from the wrong ends, so that the first sample sets both.
  double low = 1, high = 0;
  ASSERT_TRUE(ui.waitFor(
      [&] {
        low = std::min(low, bell.drawnProgress());
        high = std::max(high, bell.drawnProgress());
        // Ten frames alone could all show the same place; the span of 0.3 proves movement.
        return bell.framesDrawn() >= 10 && high - low > 0.3;
      },
      std::chrono::seconds(10)))
      << bell.framesDrawn() << " frames from " << low << " to " << high;
  animation->requestAnimation(false);
  bell.play();
  // This runs in real time. The way back takes at most 1200 ms, from the far end, so 3 seconds
  // leave room.
  ASSERT_TRUE(ui.waitFor([&] { return !animation->movingAt(rt::nowMillis()); }, std::chrono::seconds(3)));
  ui.waitFor([] { return false; }, std::chrono::milliseconds(100));
  const int frames = bell.framesDrawn();
  EXPECT_EQ(bell.drawnProgress(), 0.0) << "at rest";
  ui.waitFor([] { return false; }, std::chrono::milliseconds(300));
  // One frame more is allowed, as it may already have been on its way when the count was taken.
  EXPECT_LE(bell.framesDrawn(), frames + 1) << "no frames at rest";
}

}  // namespace
