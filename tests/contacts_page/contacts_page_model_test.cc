// The contacts page, its number rows and the details page without GTK, on
// the virtual clock with scripted contacts and presence.
#include <gtest/gtest.h>

#include <chrono>

#include "bounded_time.h"
#include "config/pui_settings.h"
#include "contacts/contact_context.h"
#include "contacts_page_support.h"
#include "dial_test_support.h"
#include "recording_context.h"
#include "ui/contacts/contacts_page_model.h"

namespace {

using namespace contacts_page;
using namespace contacts_page_test;
using contacts::ContactPtr;
using std::chrono::milliseconds;

// The page model and the objects it makes live on the worker, so the tests reach them through on()
// and carry plain values back to compare. The services and the dial list belong to the fixture and
// outlive a page, which lets one test close a page and open another on the same script.
class Page : public dial_test::WorkerFixture {
 protected:
  std::shared_ptr<ScriptedContacts> contactList = std::make_shared<ScriptedContacts>();
  std::shared_ptr<ScriptedPresence> presence = std::make_shared<ScriptedPresence>();
  RecordingContext context;
  std::unique_ptr<ContactsPageModel> page;
  // Filled by the callback from options(); EnterTable empties it between its cases.
  std::vector<DialRequest> dials;

  // The page goes first and on the worker, where it lives. State kept beyond a page, such as the
  // details that wait for a next page, is dropped after it, so that the next test starts without
  // it. Both need the worker, so the base class comes last.
  void TearDown() override {
    on([this] {
      page.reset();
      ContactsPageModel::resetPageWide();
    });
    WorkerFixture::TearDown();
  }
  PageOptions options(Embedding embedding = Embedding::contactsScreen) {
    PageOptions o;
    o.embedding = embedding;
    // Records the request and hands back a finished task, so a submit or press that waits for the
    // dial goes on at once.
    o.dial = [this](DialRequest r) {
      dials.push_back(std::move(r));
      return rt::Task<void>::done();
    };
    return o;
  }
  // Assigning to page builds the new model before the old one is destroyed. A test about closing
  // and reopening therefore resets page itself first.
  void open(PageOptions o) {
    on([&] { page = std::make_unique<ContactsPageModel>(context, contactList, presence, o); });
    awaitOn(worker, [this] { return page->ready(); });
  }
  void open() { open(options()); }
  // Copies the names on the worker, in the order of the filtered list; a contact without a name
  // shows as "-".
  std::vector<std::string> listed() {
    return on([this] {
      std::vector<std::string> names;
      for (const auto& c : page->filtered()) names.push_back(c->getTheName().value_or("-"));
      return names;
    });
  }
  // Sets the field's text alone. The filter follows after a delay, so a test must advance the
  // clock before it looks at the filtered list.
  void type(const std::string& text) {
    on([&] { page->setFieldText(text); });
  }
  // The submit runs as a task; settle() gives it time to finish, so that dials and details can be
  // checked right after.
  void enter() {
    on([this] { page->submit().ignoreError(); });
    settle();
  }
};

// The second text arrives at 300 ms and is checked at 790 ms and 810 ms, which is 490 ms and 510
// ms after it. A timer left over from "12" would have fired by 790 ms, so the empty filter there
// shows that typing starts the delay afresh.
TEST_F(Page, TypingWithinTheDelayFiltersOnceByTheLastText) {
  contactList->all = {local("Ann", "0301234"), local("Bob", "0301299")};
  open();
  // The count starts here, so that reads of the list made while opening do not enter into it.
  int before = on([this] { return contactList->gets; });
  type("12");
  advance(milliseconds(300));
  type("123");
  advance(milliseconds(490));
  EXPECT_EQ(on([this] { return page->filter(); }), "");
  advance(milliseconds(20));
  EXPECT_EQ(on([this] { return page->filter(); }), "123");
  // One more read of the list for two texts: the filter ran once. "123" is in Ann's 0301234 but
  // not in Bob's 0301299.
  EXPECT_EQ(on([this] { return contactList->gets; }), before + 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Ann"}));
}

// Enter comes 50 ms after typing, before the filter's delay has passed, so the submit has to work
// from the field's text and not from the filter. Without a selection, text that matches no contact
// and is no number opens an editor with that text as the name; in selection mode it is passed on
// as typed.
TEST_F(Page, EnterTable) {
  struct Case {
    std::string text;
    bool selection;
    std::optional<std::string> dialled;  // none: no dial
    bool editorOpened;
  };
  const Case cases[] = {
      {"", false, std::nullopt, false},
      {"nobody", false, std::nullopt, true},
      {"nobody", true, "nobody", false},
      {"0301234", false, "0301234", false},  // typed and entered at once
      {"bob", false, "0301299", false},       // by name: the primary number
      {"99", false, "0301299", false},        // the number that matched
  };
  // Each case opens its own page and clears up after itself, since details or settings left behind
  // would change the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.selection ? " (selection)" : ""));
    dials.clear();
    contactList->all = {local("Ann", "0301234"), local("Bob", "0301299")};
    auto o = options(c.selection ? Embedding::messagesSearch : Embedding::contactsScreen);
    o.selectionMode = c.selection;
    if (c.selection) {
      // The messages search shows only numbers that can receive messages.
      PuiSettings pui;
      pui.restrictMessageableNumbers = false;
      // Put in the store before open(), so that the page finds the setting when it first lists its
      // contacts.
      store->put("userInterface", pui);
    }
    open(o);
    type(c.text);
    advance(milliseconds(50));
    enter();
    if (c.dialled) {
      ASSERT_EQ(dials.size(), 1u);
      EXPECT_EQ(dials[0].number, c.dialled);
      // Holds for "bob" and "99" too: the contact supplies the number, but the request does not
      // name the contact.
      EXPECT_FALSE(dials[0].contact);
      EXPECT_TRUE(dials[0].headers.empty());
      if (!c.selection) {  // a dial clears the filter; the messages page takes the text
        EXPECT_EQ(on([this] { return page->fieldText(); }), "");
        EXPECT_EQ(on([this] { return page->filter(); }), "");
      }
    } else {
      EXPECT_TRUE(dials.empty());
    }
    auto details = on([this] { return page->details(); });
    // A case that opens the editor must not dial, and one that dials must not leave details
    // behind.
    EXPECT_EQ(details != nullptr, c.editorOpened);
    if (c.editorOpened) {
      EXPECT_TRUE(on([&] { return details->isNew() && details->isEditing(); }));
      EXPECT_EQ(on([&] { return details->record()->name; }), c.text);
      // Tab 1 is the details page, tab 0 the list.
      EXPECT_EQ(on([this] { return page->tabs().index(); }), 1);
    }
    // The details model lives on the worker: its last reference goes there,
    // not on this thread while the worker hands it the next config change.
    on([&] {
      details.reset();
      page.reset();
      ContactsPageModel::resetPageWide();
    });
    // Takes the setting back, so that the next case starts from the defaults.
    store->remove("userInterface");
  }
}

// First two contacts of one kind, which make a single section without a header, then one contact
// for each of the three sections, where each section gets a header.
TEST_F(Page, SectionsAndWhoIsListed) {
  // Built by hand because local() gives its number the work type. The lambda is called on the spot
  // and the contact is made from its record.
  auto fax = std::make_shared<contacts::Contact>([] {
    LocalContact r;
    r.name = "Fax only";
    r.number = "0301111";
    r.phoneNumberType = PhoneNumberType::fax;
    return r;
  }());
  contactList->all = {local("Ann", "0301234"), fax, local("Bob", "0301299")};
  open();
  auto sections = on([this] { return page->sections(); });
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_FALSE(sections[0].header);
  EXPECT_EQ(sections[0].contacts.size(), 2u);  // no fax-only contact

  auto subscribed = local("Sub", "201");
  // The returned reference is written through, so the flag lands on the contact itself. A dialog
  // subscription alone is enough to put it under "subscribed".
  subscribed->createExtensionOrSelf().dialogSubscription = true;
  contactList->all = {local("Star", "0305555", true), subscribed, local("Ann", "0301234")};
  // The list was swapped without the page knowing; this call runs its listener, and the sections
  // are read again after it.
  on([this] { contactList->changed(); });
  sections = on([this] { return page->sections(); });
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].key, "starred");
  EXPECT_EQ(sections[1].key, "subscribed");
  EXPECT_EQ(sections[2].key, "others");
  for (const auto& s : sections) EXPECT_TRUE(s.header);
  EXPECT_EQ(on([this] { return page->sectionTooltip("subscribed"); }), "Hide Subscribed");
}

// No setting is stored here, so the restriction applies by default, unlike in EnterTable, which
// turns it off. "Both" is listed for its second number, and its row shows that address in place of
// the primary 0301234.
TEST_F(Page, RestrictedSelectionListsOnlyMessageableNumbers) {
  auto both = withSecond("Both", "0301234", "alice@pbx.example.com", PhoneNumberType::other);
  contactList->all = {local("Phone only", "0301299"), both};
  auto o = options(Embedding::messagesSearch);
  o.selectionMode = true;
  open(o);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Both"}));
  auto row = on([&] { return page->numberRow(both); });
  ASSERT_TRUE(row);
  EXPECT_EQ(on([&] { return *row->shown()->number; }), "alice@pbx.example.com");
  EXPECT_EQ(on([&] { return row->display().icon; }), RowIcon::message);
  // The row is let go on the worker, before TearDown closes the page it came from.
  on([&] { row.reset(); });
}

// The list holds a starred contact and no subscribed one: the fold is kept by the section's key,
// whether or not the section is on show.
TEST_F(Page, AFoldedSectionIsStoredAndSurvivesARestart) {
  contactList->all = {local("Star", "0305555", true)};
  open();
  on([this] { page->toggleSection("subscribed"); });
  // The setting reaches the store some time after the toggle. Stopping the worker before that
  // could lose it, so the test waits until the stored map holds true for the key.
  ASSERT_TRUE(waitUntil([&] {
    auto v = store->get("userInterface");
    if (!v) return false;
    auto pui = std::any_cast<PuiSettings>(*v);
    const auto& map = pui.collapsedContactSections;
    return map && map->find("subscribed") && *map->find("subscribed");
  }));
  // The page must go while its worker still runs. The new worker gets the same store, so the fold
  // has to be read back from there.
  on([this] { page.reset(); });
  stopWorker();
  worker = rt::Worker::spawn("main");
  installMemoryConfig(worker, store);
  open();
  EXPECT_TRUE(on([this] { return page->isCollapsed("subscribed"); }));
  // A section that was not toggled stays open after the restart.
  EXPECT_FALSE(on([this] { return page->isCollapsed("starred"); }));
  EXPECT_EQ(on([this] { return page->sectionTooltip("subscribed"); }), "Show Subscribed");
}

TEST_F(Page, EachFailedAccountGetsOneToast) {
  contactList->failedAccounts = {"LDAP office", "Exchange"};
  open();
  on([this] { page->refresh().ignoreError(); });
  settle();
  // The whole list is compared, so a second toast for one account or a changed order fails as
  // well.
  EXPECT_EQ(context.toasts, (std::vector<std::string>{
                                "Contact list query to 'LDAP office' failed. The most recently loaded contacts are shown.",
                                "Contact list query to 'Exchange' failed. The most recently loaded contacts are shown."}));
}

// Follows one details model over two changes of page: after 1400 ms the next page takes it over,
// after 1600 ms it starts with the list. The time runs on the virtual clock, so nothing waits for
// real.
TEST_F(Page, DetailsOutliveThePageFor1500MsPerEmbedding) {
  auto ann = local("Ann", "0301234");
  contactList->all = {ann};
  open();
  on([&] { page->showContactDetails(ann); });
  // This reference keeps the object alive through the whole test, so the checks below tell whether
  // a page picks it up, not whether it still exists.
  auto shown = on([this] { return page->details(); });
  on([this] { page.reset(); });
  advance(milliseconds(1400));
  open();
  // The same object, not a new one for the same contact, so an edit in progress would carry over.
  EXPECT_EQ(on([this] { return page->details(); }), shown);
  EXPECT_EQ(on([this] { return page->tabs().index(); }), 1);
  // The details' back arrow reaches the new page.
  on([&] { shown->closeScreen().ignoreError(); });
  settle();
  EXPECT_EQ(on([this] { return page->tabs().index(); }), 0);
  EXPECT_FALSE(on([this] { return page->details(); }));

  // A messages search opened meanwhile keeps its own.
  on([&] { page->showContactDetails(ann); });
  std::unique_ptr<ContactsPageModel> other;
  auto o = options(Embedding::messagesSearch);
  o.selectionMode = true;
  on([&] { other = std::make_unique<ContactsPageModel>(context, contactList, presence, o); });
  // Both pages are alive here, and the contacts screen has Ann's details open; the kept details
  // are told apart by embedding.
  EXPECT_FALSE(on([&] { return other->details(); }));
  on([&] { other.reset(); });

  on([this] { page.reset(); });
  // Past the 1500 ms, so the details that the test itself still holds are no longer offered to the
  // new page.
  advance(milliseconds(1600));
  open();
  EXPECT_FALSE(on([this] { return page->details(); }));
  EXPECT_EQ(on([this] { return page->tabs().index(); }), 0);
  on([&] { shown.reset(); });  // on the worker, where the details model lives
}

// The second press must undo the first, so it has to start from the flags the first one set.
TEST_F(Page, TheBellSetsOrClearsBothFlagsOnADirectoryContact) {
  auto entry = ldap("Müller", "0301234");
  contactList->all = {entry};
  open();
  EXPECT_TRUE(on([this] { return page->bellVisible(); }));
  on([&] { page->toggleSubscription(entry).ignoreError(); });
  settle();
  ASSERT_EQ(contactList->stored.size(), 1u);
  EXPECT_TRUE(contactList->stored[0].dialogSubscription);
  EXPECT_TRUE(contactList->stored[0].presenceSubscription);
  // The directory entry itself is not written. The flags go into a local record that says it
  // extends an LDAP contact.
  EXPECT_EQ(contactList->stored[0].extensionOf, ContactType::ldap);
  on([&] { page->toggleSubscription(entry).ignoreError(); });
  settle();
  ASSERT_EQ(contactList->stored.size(), 2u);
  EXPECT_FALSE(contactList->stored[1].dialogSubscription);
  EXPECT_FALSE(contactList->stored[1].presenceSubscription);
  presence->atBastrion = false;
  EXPECT_FALSE(on([this] { return page->bellVisible(); }));
  // "MÜL" finds Müller.
  type("MÜL");
  advance(milliseconds(500));
  EXPECT_EQ(listed().size(), 1u);
}

// A star shows at once; one the settings refuse (they would be beyond what
// their readers take; the window's banner says why) is taken back from the
// page when the store says so (it stayed shown starred until the next
// change of the list).
TEST_F(Page, AStarTheSettingsRefuseIsTakenBack) {
  auto entry = ldap("Müller", "0301234");
  contactList->all = {entry};
  // Left open until the test completes it, which makes the moment between the press and the
  // store's answer visible.
  auto answer = std::make_shared<rt::Completer<bool>>();
  on([answer] {
    // Replaces a function shared by the whole process, not one of this page, so the test must put
    // an empty one back at its end.
    contacts::setLocalContactStore([answer](LocalContact) { return answer->task(); });
  });
  open();
  auto starred = [this] {
    return on([this] {
      // The star counts as shown when the first section is the starred one; an empty list counts
      // as not starred.
      const auto& sections = page->sections();
      return !sections.empty() && sections.front().key == "starred";
    });
  };
  EXPECT_FALSE(starred());
  on([&] { page->toggleStar(entry).ignoreError(); });
  settle();
  EXPECT_TRUE(starred()) << "shown at once";
  // The store answers false: it has not kept the star.
  on([answer] { answer->complete(false); });
  settle();
  EXPECT_FALSE(starred()) << "taken back";
  // The contact's own flag must go back too, not just the sections built from it.
  EXPECT_FALSE(on([&] { return entry->isStarred(); }));
  on([] { contacts::setLocalContactStore({}); });
}

TEST_F(Page, AFilterPassOverTenThousandContactsDoesNotStall) {
  std::vector<ContactPtr> all;
  // The numbers run from 0301000000 upwards, so "1234" is found in the number of contact 1234,
  // which is 0301001234, as well as in its name.
  for (int i = 0; i < 10000; i++) all.push_back(local("Person " + std::to_string(i), "030" + std::to_string(1000000 + i)));
  ContactSearchIndex index;
  on([&] { index.filter(all, "warmup", false); });  // names and numbers taken in once
  // The worker thread's processor time: a busy machine stretches wall time.
  auto took = on([&] {
    const double start = threadCpuSeconds();
    auto found = index.filter(all, "1234", false);
    EXPECT_FALSE(found.empty());
    return threadCpuSeconds() - start;
  });
  std::cout << "filter pass over 10000 contacts: " << took * 1000 << " ms\n";
  EXPECT_LT(took, 1.0);  // a stall; the figure is bench/contacts/filter_bench.cc
}

// ---------------------------------------------------------------- number row

TEST(ReplacesHeader, Table) {
  struct Case {
    std::optional<std::string> callId, local, remote, want;
  };
  const Case cases[] = {
      {"abc", "L1", "R7", "abc;to-tag=R7;from-tag=L1"},
      {"abc", "L1", std::nullopt, "abc;from-tag=L1"},
      {"abc", std::nullopt, std::nullopt, "abc"},
      {"abc", "", "R7", "abc;to-tag=R7"},
      {"", "L1", "R7", std::nullopt},
      {std::nullopt, "L1", "R7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mkReplacesHeader(c.callId, c.local, c.remote), c.want);
  // The dialog body is XML turned into JSON, where the names of attributes begin with "@".
  Json one = {{"dialog-info", {{"dialog", {{"@call-id", "cid"}, {"@local-tag", "L"}, {"@remote-tag", "R"}}}}}};
  EXPECT_EQ(replacesFromDialog(one), "cid;to-tag=R;from-tag=L");
  // Two dialogs come as an array in place of an object. Neither is picked, so the result is none,
  // the same as without a body.
  Json two = {{"dialog-info", {{"dialog", Json::array({one["dialog-info"]["dialog"], one["dialog-info"]["dialog"]})}}}};
  EXPECT_EQ(replacesFromDialog(two), std::nullopt);
  EXPECT_EQ(replacesFromDialog(std::nullopt), std::nullopt);
}

// Spans cover the whole number in order. Two hits side by side stay two spans, and a search
// without a hit leaves one unmarked span.
TEST(MarkSearchedNumber, EmptySearchGivesOneSpan) {
  EXPECT_EQ(markSearchedNumber("1212", ""), (std::vector<MarkedSpan>{{"1212", false}}));
  EXPECT_EQ(markSearchedNumber("1212", "9"), (std::vector<MarkedSpan>{{"1212", false}}));
  EXPECT_EQ(markSearchedNumber("1212", "12"), (std::vector<MarkedSpan>{{"12", true}, {"12", true}}));
}

// Takes one row from idle through an outgoing call to an incoming one. Just the incoming one gives
// the bell and a press that picks the call up.
TEST_F(Page, RingingRowShowsTheBellAndPicksUpThePrimaryNumber) {
  auto ext = withSecond("Extension", "201", "0171 5551234", PhoneNumberType::mobile);
  contactList->all = {ext};
  open();
  std::unique_ptr<PhoneNumberModel> row = on([&] { return page->numberRow(ext); });
  EXPECT_EQ(on([&] { return row->display().icon; }), RowIcon::call);
  EXPECT_EQ(on([&] { return row->display().color; }), std::nullopt);

  on([&] { presence->notify("201", calling()); });
  auto shown = on([&] { return row->display(); });
  EXPECT_EQ(shown.icon, RowIcon::call);
  EXPECT_EQ(shown.color, contacts::presence_colors::kRed);
  // The row words the state itself: the scripted status says "early" for both calling and ringing.
  EXPECT_EQ(shown.text, (std::vector<MarkedSpan>{{"Calling", false}}));
  EXPECT_TRUE(on([&] { return row->pressRequest().headers.empty(); }));

  // Set before the notify, so that the body is there when the row hears of the ringing.
  presence->dialogs["201"] = {{"dialog-info", {{"dialog", {{"@call-id", "cid"}, {"@local-tag", "L"}, {"@remote-tag", "R"}}}}}};
  on([&] { presence->notify("201", ringing("Caller")); });
  shown = on([&] { return row->display(); });
  EXPECT_EQ(shown.icon, RowIcon::bell);
  EXPECT_EQ(shown.color, PhoneNumberModel::kBellColor);
  EXPECT_EQ(shown.title, "Caller");
  EXPECT_EQ(shown.text, (std::vector<MarkedSpan>{{"Ringing", false}}));
  // The row has reported itself to the bell shared by the page's rows.
  EXPECT_EQ(on([this] { return page->bell()->ringingRows(); }), 1);
  on([&] { row->press().ignoreError(); });
  settle();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].number, "201");
  // The header is built from the dialog body above, with R as to-tag and L as from-tag; it is what
  // makes the dial take over the ringing call.
  EXPECT_EQ(dials[0].headers["Replaces"], std::vector<std::string>{"cid;to-tag=R;from-tag=L"});
  on([&] { row.reset(); });
  // A row that goes away while it rings must sign off, or the count would stay at 1 and the bells
  // would swing on.
  EXPECT_EQ(on([this] { return page->bell()->ringingRows(); }), 0);
}

TEST_F(Page, TheFilterChoosesTheMatchingNumberAndTheBellsSwingWhileOneRings) {
  auto ext = withSecond("Ext", "201", "1212", PhoneNumberType::mobile);
  EXPECT_EQ(*choosePhoneNumber(*ext, "", false)->number, "201");
  EXPECT_EQ(*choosePhoneNumber(*ext, "121", false)->number, "1212");
  // A filter that matches neither number falls back to the primary one.
  EXPECT_EQ(*choosePhoneNumber(*ext, "999", false)->number, "201");

  auto other = local("Other", "202");
  contactList->all = {ext, other};
  open();
  // Written without notify(), before the rows exist: a row has to read the status it starts with
  // and not wait for a change.
  presence->statuses["201"] = ringing("A");
  presence->statuses["202"] = ringing("B");
  std::unique_ptr<PhoneNumberModel> a = on([&] { return page->numberRow(ext); });
  std::unique_ptr<PhoneNumberModel> b = on([&] { return page->numberRow(other); });
  EXPECT_TRUE(on([this] { return page->bell()->swinging(); }));
  // One of two rows stops, so the bells go on; they stop with the last.
  on([&] { presence->notify("202", std::nullopt); });
  EXPECT_TRUE(on([this] { return page->bell()->swinging(); }));
  on([&] { presence->notify("201", std::nullopt); });
  EXPECT_FALSE(on([this] { return page->bell()->swinging(); }));
  EXPECT_TRUE(loggedStart(logging::Level::FINE, "changing animation animators before: 1, now: 0"));
  on([&] {
    a.reset();
    b.reset();
  });
}

// The shared bell position (0 to 1) at times after the first row rings.
TEST_F(Page, TheBellsSwingForthAndBackIn1200MsAndComeToRestAfterTheLastRow) {
  auto animation = std::make_shared<BellAnimation>();
  // Asks for the position at a later time without moving the clock, since the position is worked
  // out from the time passed in.
  auto at = [&](int ms) { return on([&] { return animation->valueAt(rt::nowMillis() + ms); }); };
  EXPECT_FALSE(on([&] { return animation->movingAt(rt::nowMillis()); }));
  EXPECT_EQ(at(0), 0.0);
  on([&] { animation->requestAnimation(true); });
  struct Case {
    int ms;
    double value;
  };
  // One way takes 1200 ms, so 300 ms gives 0.25. At 1800 ms the bells are half way back, at 2400
  // ms at 0, and at 3000 ms half way out again.
  for (const Case& c : std::vector<Case>{{0, 0.0}, {300, 0.25}, {600, 0.5}, {1200, 1.0}, {1800, 0.5}, {2400, 0.0},
                                         {3000, 0.5}}) {
    EXPECT_NEAR(at(c.ms), c.value, 1e-9) << c.ms;
  }
  // A second row changes nothing; the bells swing in step.
  on([&] { animation->requestAnimation(true); });
  advance(milliseconds(600));
  EXPECT_NEAR(at(0), 0.5, 1e-9);
  on([&] { animation->requestAnimation(false); });
  // Two requests were made and one is taken back, so the swing has no end yet.
  EXPECT_TRUE(on([&] { return animation->movingAt(rt::nowMillis() + 5000); }));
  // The last one stops at 0.5: the rest of the way takes 600 ms, eased out.
  on([&] { animation->requestAnimation(false); });
  EXPECT_NEAR(at(0), 0.5, 1e-9);
  // Half of the remaining time has passed. An even pace would give 0.25; easing out gives 0.5 ×
  // 0.5 × 0.5 = 0.125.
  EXPECT_NEAR(at(300), 0.125, 1e-9);
  EXPECT_LT(at(300), 0.25);
  // The end is exact: still moving at 599 ms, at rest at 600 ms.
  EXPECT_TRUE(on([&] { return animation->movingAt(rt::nowMillis() + 599); }));
  EXPECT_EQ(at(600), 0.0);
  EXPECT_FALSE(on([&] { return animation->movingAt(rt::nowMillis() + 600); }));
  // Ringing again mid-way starts forward from where the bells are.
  advance(milliseconds(300));
  on([&] { animation->requestAnimation(true); });
  EXPECT_NEAR(at(0), 0.125, 1e-9);
  // From 0.125 at the normal pace: 120 of 1200 ms add 0.1.
  EXPECT_NEAR(at(120), 0.225, 1e-9);
}

}  // namespace
