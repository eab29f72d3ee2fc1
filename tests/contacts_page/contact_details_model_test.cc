// The contact details page and the local contact editor without GTK.
#include <gtest/gtest.h>

#include "contacts_page_support.h"
#include "dial_test_support.h"
#include "recording_context.h"
#include "ui/contacts/contact_details_model.h"

namespace {

using namespace contacts_page;
using namespace contacts_page_test;
using contacts::ContactPtr;
using std::chrono::milliseconds;

// Runs the details model on scripted contacts and presence and on a context that records dialogs,
// so a test plays the user through run() and answer() and then checks the recorded calls. The
// tests touch `details` only inside on(), for reads as well as for changes.
class Details : public dial_test::WorkerFixture {
 protected:
  std::shared_ptr<ScriptedContacts> contactList = std::make_shared<ScriptedContacts>();
  std::shared_ptr<ScriptedPresence> presence = std::make_shared<ScriptedPresence>();
  RecordingContext context;
  std::unique_ptr<ContactDetailsModel> details;
  int closed = 0;
  std::vector<DialRequest> dials;
  std::vector<std::string> messaged;

  // The callbacks given to the model capture this fixture, so the model is destroyed first, inside
  // on(), while the base class can still run it.
  void TearDown() override {
    on([this] { details.reset(); });
    WorkerFixture::TearDown();
  }
  // A null contact opens the form for a new one, which `initial` may prefill. A second call in the
  // same test replaces the model, but `closed`, `dials` and `messaged` keep counting across both.
  void open(ContactPtr contact, std::optional<std::string> initial = std::nullopt, bool messaging = false) {
    ContactDetailsModel::Options o;
    o.contact = std::move(contact);
    o.initialText = std::move(initial);
    o.close = [this] { closed++; };
    // The request is only recorded, and the finished task lets callNumber() complete without a
    // real call.
    o.number = [this](DialRequest r) {
      dials.push_back(std::move(r));
      return rt::Task<void>::done();
    };
    // Without `messaging` the callback stays unset, so the model sees a page that offers no
    // messages.
    if (messaging) o.message = [this](const std::string& peer, ContactPtr) { messaged.push_back(peer); };
    on([&] { details = std::make_unique<ContactDetailsModel>(context, contactList, presence, std::move(o)); });
  }
  // Starts the task that `fn` returns and lets the pending work run. An error of the task is
  // dropped, so a failure shows only in the state checked afterwards. A task that waits for the
  // clock is still unfinished on return.
  template <typename F>
  void run(F fn) {
    on([&] { fn().ignoreError(); });
    settle();
  }
  // Answers the newest dialog, whose buttons count from 0. The text is written before the answer
  // is given, because the handler reads the field, and it is ignored for a dialog without one.
  // ASSERT_FALSE leaves only the lambda: without a dialog the test is marked failed but still goes
  // on to settle().
  void answer(int button, std::optional<std::string> text = std::nullopt) {
    on([&] {
      ASSERT_FALSE(context.dialogs.empty());
      // A copy, so the handler may open another dialog without disturbing the one being answered.
      auto d = context.dialogs.back();
      if (text && d.field) d.field->text = *text;
      d.onAnswer(button);
    });
    settle();
  }
};

TEST_F(Details, TheSearchTextBecomesNameOrNumber) {
  struct Case {
    std::string text, name, number;
  };
  // "Müller" has no digit and becomes the name; "abc1" has one and becomes the number in spite of
  // its letters. An empty text fills neither field, and the type is home in all three cases.
  const Case cases[] = {{"Müller", "Müller", ""}, {"abc1", "", "abc1"}, {"", "", ""}};
  for (const auto& c : cases) {
    open(nullptr, c.text);
    EXPECT_TRUE(on([this] { return details->isEditing() && details->isNew(); }));
    EXPECT_EQ(on([this] { return details->record()->name; }), c.name);
    EXPECT_EQ(on([this] { return details->record()->number; }), c.number);
    EXPECT_EQ(on([this] { return details->record()->phoneNumberType; }), PhoneNumberType::home);
  }
}

TEST_F(Details, DoneNeedsATrimmedNameAndNumberAndShowsTheStoredContact) {
  open(nullptr);
  // Two spaces are blank once trimmed, so the filled number alone does not enable Done.
  on([this] { details->setText(TxtField::name, "  "); });
  on([this] { details->setText(TxtField::number, "+49 30 1234567"); });
  EXPECT_FALSE(on([this] { return details->doneEnabled(); }));
  on([this] { details->setText(TxtField::name, "Ann"); });
  EXPECT_TRUE(on([this] { return details->doneEnabled(); }));
  // The scripted list delivers the stored contact 300 ms late, so done() is still waiting when
  // run() returns and the form must still count as new.
  contactList->storedDelay = milliseconds(300);
  run([this] { return details->done(); });
  ASSERT_EQ(contactList->stored.size(), 1u);
  // The blanks are dropped before storing: "+49 30 1234567" becomes "+49301234567".
  EXPECT_EQ(contactList->stored[0].number, "+49301234567");
  EXPECT_TRUE(loggedStart(logging::Level::FINE, "creating new contact Ann: +49301234567"));
  EXPECT_TRUE(on([this] { return details->isNew(); }));  // waiting for the cache
  // 400 ms is past the delay of 300 ms: the contact has arrived, and the page changes from the
  // form to showing it.
  advance(milliseconds(400));
  EXPECT_FALSE(on([this] { return details->isNew(); }));
  EXPECT_FALSE(on([this] { return details->isEditing(); }));
  EXPECT_EQ(on([this] { return details->getText(TxtField::number); }), "+49301234567");
}

TEST_F(Details, AnImplausibleNumberIsStoredOnlyAfterConfirmation) {
  open(nullptr);
  on([this] {
    details->setText(TxtField::name, "Door");
    details->setText(TxtField::number, "door-x");
  });
  // The number "door-x" makes done() ask first, so nothing is stored until button 1 is answered.
  run([this] { return details->done(); });
  ASSERT_EQ(context.dialogs.size(), 1u);
  EXPECT_EQ(context.dialogs[0].title, "Implausible number");
  answer(0);  // Cancel
  EXPECT_TRUE(contactList->stored.empty());
  EXPECT_TRUE(on([this] { return details->isEditing() && details->isNew(); }));
  // Cancel left the form as it was, so the same call asks again, and answer() takes this second
  // dialog because it is the newest.
  run([this] { return details->done(); });
  answer(1);
  ASSERT_EQ(contactList->stored.size(), 1u);
  // Once confirmed, the number is stored as typed, with its letters and the hyphen.
  EXPECT_EQ(contactList->stored[0].number, "door-x");
}

TEST_F(Details, DoorActionRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  // An empty action is valid, since a door need not have one. The letters of a tone sequence count
  // only in lower case: "12ab*#" passes and "12AB" fails. A blank inside fails too, and so does
  // the scheme ftp, while https, sip and tel pass.
  const Case cases[] = {{"", true},         {"12ab*#", true},  {"12AB", false}, {"https://door/open", true},
                        {"sip:door@x", true}, {"tel:12", true}, {"ftp://x", false}, {"12 3", false}};
  for (const auto& c : cases) EXPECT_EQ(ContactDetailsModel::validAction(c.text), c.valid) << c.text;
}

TEST_F(Details, DoorAddsFourSuffixesOnceAndTheirEditsReachTheRecord) {
  open(nullptr);
  // Copies the door entry out of the list. If there were none, the default entry would be chosen
  // and the checks below would fail.
  auto door = on([this] {
    for (const auto& e : details->typeEntries()) {
      if (e.type == PhoneNumberType::door) return e;
    }
    return TypeEntry{};
  });
  run([&] { return details->chooseType(door); });
  // Choosing door again must leave the four suffixes alone; adding them a second time would give
  // eight.
  run([&] { return details->chooseType(door); });
  auto numbers = on([this] { return *details->record()->additionalNumbers; });
  ASSERT_EQ(numbers.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(numbers[i].number, std::to_string(i + 1));
    EXPECT_EQ(numbers[i].type, PhoneNumberType::suffix);
  }
  EXPECT_EQ(on([this] { return details->record()->phoneNumberType; }), PhoneNumberType::door);
  // The index counts from 0, so 2 is the third suffix, and its "3" becomes "31".
  on([this] { details->setSuffixText(2, "31"); });
  EXPECT_EQ(on([this] { return (*details->record()->additionalNumbers)[2].number; }), "31");
  // An invalid door action keeps the form invalid.
  on([this] { details->setText(TxtField::doorAction, "open!"); });
  EXPECT_FALSE(on([this] { return details->formValid(); }));
  EXPECT_EQ(on([this] { return details->actionError(TxtField::doorAction); }), "Enter an URI or a DTMF sequence");
}

TEST_F(Details, OtherWithoutALabelRestoresTheTypeAndLabel) {
  open(nullptr);
  // Looks the entry up afresh for each choice, as the list changes with the record. The kind is
  // compared too, so that an entry of another kind with the same type is not taken.
  auto entryOf = [this](PhoneNumberType t) {
    return on([&] {
      for (const auto& e : details->typeEntries()) {
        if (e.kind == TypeEntry::Kind::type && e.type == t) return e;
      }
      return TypeEntry{};
    });
  };
  {
    // Work is the type that a refused label has to bring back; a fallback to the default, home,
    // would be noticed.
    auto entry = entryOf(PhoneNumberType::work);
    run([&] { return details->chooseType(entry); });
  }
  {
    auto entry = entryOf(PhoneNumberType::other);
    run([&] { return details->chooseType(entry); });
  }
  EXPECT_EQ(context.dialogs.back().title, "Assign a label");
  answer(0);  // Cancel
  EXPECT_EQ(on([this] { return details->record()->phoneNumberType; }), PhoneNumberType::work);
  {
    auto entry = entryOf(PhoneNumberType::other);
    run([&] { return details->chooseType(entry); });
  }
  answer(1, "");  // an empty answer restores as well
  EXPECT_EQ(on([this] { return details->record()->phoneNumberType; }), PhoneNumberType::work);
  {
    auto entry = entryOf(PhoneNumberType::other);
    run([&] { return details->chooseType(entry); });
  }
  answer(1, "Reception");
  EXPECT_EQ(on([this] { return details->record()->phoneNumberType; }), PhoneNumberType::other);
  EXPECT_EQ(on([this] { return details->record()->customNumberLabel; }), "Reception");
  auto entries = on([this] { return details->typeEntries(); });
  // The custom label is shown in place of a type name as the first entry, and that entry is the
  // selected one.
  EXPECT_EQ(entries[0].text, "Reception");
  EXPECT_EQ(on([this] { return details->selectedTypeEntry(); }), 0u);
}

TEST_F(Details, AFaxTypeShowsAsAnEntryThatCannotBeChosen) {
  // The lambda is called on the spot, so the fax type is already in the record when the contact is
  // built from it.
  auto fax = std::make_shared<contacts::Contact>([] {
    LocalContact r;
    r.name = "Fax";
    r.number = "0301111";
    r.phoneNumberType = PhoneNumberType::fax;
    return r;
  }());
  open(fax);
  run([this] { return details->editOrSave(); });
  auto entries = on([this] { return details->typeEntries(); });
  auto selected = on([this] { return details->selectedTypeEntry(); });
  // The index must point at a fax entry: the current type stays visible, although the user cannot
  // pick it.
  EXPECT_EQ(entries[selected].type, PhoneNumberType::fax);
  EXPECT_FALSE(entries[selected].selectable);
}

TEST_F(Details, EditingWorksOnACopyUntilSaved) {
  auto ann = local("Ann", "0301234");
  open(ann);
  EXPECT_FALSE(on([this] { return details->isEditing(); }));
  // On a stored contact the first editOrSave() starts editing and the next one saves.
  run([this] { return details->editOrSave(); });
  on([this] { details->setText(TxtField::name, "Anna"); });
  EXPECT_EQ(ann->localPart()->name, "Ann");  // nothing reaches the contact in memory
  // Destroying the model in the middle of an edit discards the copy; nothing is stored on the way
  // out.
  on([this] { details.reset(); });          // left by another screen
  EXPECT_TRUE(contactList->stored.empty());

  open(ann);
  run([this] { return details->editOrSave(); });
  on([this] { details->setText(TxtField::name, "Anna"); });
  run([this] { return details->editOrSave(); });
  ASSERT_EQ(contactList->stored.size(), 1u);
  EXPECT_EQ(contactList->stored[0].name, "Anna");
  EXPECT_FALSE(on([this] { return details->isEditing(); }));
}

// A contact the settings refuse to store (they would be beyond what their
// readers take; the window's banner says why) keeps what the user typed in
// the form: a saved edit stays in editing, a new contact stays new (the form
// closed on the edit, and a new one waited for a contact that never came and
// showed none).
TEST_F(Details, WhatTheSettingsRefuseStaysInTheForm) {
  // Holds for both blocks below, so the final check that nothing was stored covers the edit and
  // the new contact.
  contactList->refuses = true;
  {
    SCOPED_TRACE("an edit saved");
    auto ann = local("Ann", "0301234");
    open(ann);
    run([this] { return details->editOrSave(); });
    on([this] { details->setText(TxtField::name, "Anna"); });
    run([this] { return details->editOrSave(); });
    EXPECT_TRUE(on([this] { return details->isEditing(); }));
    EXPECT_EQ(on([this] { return details->record()->name; }), "Anna");
    EXPECT_EQ(ann->localPart()->name, "Ann");
  }
  {
    SCOPED_TRACE("a new contact done");
    open(nullptr, "Ann");
    on([this] { details->setText(TxtField::number, "0301234"); });
    run([this] { return details->done(); });
    // Long enough for any wait for the contact to show: the form must still be open and new after
    // 5 seconds.
    advance(milliseconds(5000));
    EXPECT_TRUE(on([this] { return details->isEditing() && details->isNew(); }));
    EXPECT_EQ(on([this] { return details->record()->name; }), "Ann");
    // Only the end is compared, so the test does not depend on how the start of the number is
    // written.
    EXPECT_TRUE(on([this] { return details->record()->number; }).ends_with("301234"));
  }
  EXPECT_TRUE(contactList->stored.empty());
}

TEST_F(Details, AnInvalidDoorActionKeepsEditing) {
  auto door = local("Door", "0301234");
  // The type is set on the contact itself before the page opens, so editing starts with a door.
  door->createExtensionOrSelf().phoneNumberType = PhoneNumberType::door;
  open(door);
  run([this] { return details->editOrSave(); });
  // Capital letters are neither a tone sequence nor a URI, so the second editOrSave() must not
  // save.
  on([this] { details->setText(TxtField::doorLightAction, "LIGHT"); });
  run([this] { return details->editOrSave(); });
  EXPECT_TRUE(on([this] { return details->isEditing(); }));
  EXPECT_TRUE(contactList->stored.empty());
}

TEST_F(Details, IncompleteNewContactIsNotStoredOnBack) {
  // "Ann" has no digit and becomes the name, so the number is missing. Going back stores nothing,
  // logs this once and still closes the page.
  open(nullptr, "Ann");
  run([this] { return details->closeScreen(); });
  EXPECT_TRUE(contactList->stored.empty());
  EXPECT_EQ(logged(logging::Level::INFO, "new contact is incomplete, wont store"), 1);
  EXPECT_EQ(closed, 1);
}

TEST_F(Details, DeleteButtonAndNumberButtons) {
  auto entry = ldap("Müller", "0301234");
  open(entry, std::nullopt, true);
  EXPECT_FALSE(on([this] { return details->deleteEnabled(); }));
  EXPECT_EQ(on([this] { return details->deleteTooltip(); }), "Synchronised contacts cannot be deleted");
  auto lines = on([this] { return details->numberLines(); });
  ASSERT_EQ(lines.size(), 1u);
  run([&] { return details->callNumber(lines[0]); });
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].number, "0301234");
  // The request carries the contact along with the number, not the number alone.
  EXPECT_EQ(dials[0].contact, entry);
  on([&] { details->messageNumber(lines[0]); });
  // The peer is a full address: the domain is appended to the number of the line.
  EXPECT_EQ(messaged, std::vector<std::string>{"0301234@pbx.example.com"});
  EXPECT_FALSE(on([&] { return details->messageEnabled(*lines[0], true); }));
  // For the same line the second argument alone decides: true disables the button, false enables
  // it.
  EXPECT_TRUE(on([&] { return details->messageEnabled(*lines[0], false); }));

  auto ann = local("Ann", "0301234");
  open(ann);
  EXPECT_EQ(on([this] { return details->deleteTooltip(); }), "Deletes this contact");
  // Pressing delete only asks; the contact is deleted and the page closed after button 1. `closed`
  // is 1 over both pages, so the directory contact's page never closed itself.
  run([this] { return details->deletePressed(); });
  answer(1);
  EXPECT_EQ(contactList->deleted.size(), 1u);
  EXPECT_EQ(closed, 1);
}

}  // namespace
