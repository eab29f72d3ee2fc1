// The contacts page and the editor against the real contacts manager with
// scripted directories, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "contacts_fixture.h"
#include "recording_context.h"
#include "ui/contacts/contacts_page_model.h"

namespace contacts_test {
namespace {

using namespace contacts_page;

// Puts the page model on a real manager, with the directories' answers scripted per account. A
// test stores accounts and scripts before open(), then moves the clock itself, since refreshes,
// filtering and storing finish only as time passes.
class PageOnManager : public ContactsFixture {
 protected:
  std::shared_ptr<ContactsManager> manager;
  RecordingContext context;
  std::unique_ptr<ContactsPageModel> page;
  std::vector<DialRequest> dials;

  // Returns once the page reports ready, so a test can use the list at once. Dial requests are
  // recorded and not carried out.
  void open() {
    manager = makeManager(*main);
    runOn(*main, [this] {
      PageOptions o;
      o.dial = [this](DialRequest r) {
        dials.push_back(std::move(r));
        return rt::Task<void>::done();
      };
      page = std::make_unique<ContactsPageModel>(context, PageContacts::of(*manager), nullptr, o);
    });
    awaitOn(*main, [this] { return page->ready(); });
  }
  // The page goes before the manager whose contacts it uses. The manager is null if a test ends
  // before open(), hence the check.
  void TearDown() override {
    runOn(*main, [this] {
      page.reset();
      ContactsPageModel::resetPageWide();
    });
    if (manager) drop(*main, manager);
    ContactsFixture::TearDown();
  }
  // A contact without a name is listed as "-", so it still counts in the size.
  std::vector<std::string> listed() {
    return runOn(*main, [this] {
      std::vector<std::string> names;
      for (const auto& c : page->filtered()) names.push_back(c->getTheName().value_or("-"));
      return names;
    });
  }
};

TEST_F(PageOnManager, TwoFailedDirectoriesGiveTwoToastsAndTheirContactsStay) {
  auto a = account("a1", ContactsAccountType::ldap);
  a.name = "Office";
  auto b = account("b1", ContactsAccountType::ldap);
  b.name = "Branch";
  storeMap(ContactsAccountMap{{"a1", a}, {"b1", b}});
  script("a1", {{}, SourceRecords{ldapRecord("Müller", "0301234")}, {}});
  script("b1", {{}, SourceRecords{ldapRecord("Schmidt", "0405678")}, {}});
  open();
  auto first = startOn(*main, [this] { return page->refresh(); });
  // Moves the clock in small steps and stops as soon as the refresh is done, at ten steps at the
  // latest; waitUntil() then covers work that needs no clock.
  for (int i = 0; i < 10 && !ready(first); i++) tick(1);
  ASSERT_TRUE(waitUntil([&] { return ready(first); }));
  EXPECT_TRUE(context.toasts.empty());
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return listed().size() == 2;
  }));

  // Missing records stand for a failed query, unlike an empty list, which would be a successful
  // answer without contacts.
  script("a1", {{}, std::nullopt, {}});
  script("b1", {{}, std::nullopt, {}});
  auto second = startOn(*main, [this] { return page->refresh(); });
  for (int i = 0; i < 10 && !ready(second); i++) tick(1);
  ASSERT_TRUE(waitUntil([&] { return ready(second); }));
  settle(*main);
  // Sorted in a copy, because the order in which the two directories fail is not fixed.
  auto toasts = context.toasts;
  std::sort(toasts.begin(), toasts.end());
  EXPECT_EQ(toasts, (std::vector<std::string>{
                        "Contact list query to 'Branch' failed. The most recently loaded contacts are shown.",
                        "Contact list query to 'Office' failed. The most recently loaded contacts are shown."}));
  // Both queries failed, yet Müller and Schmidt from the first refresh are still listed.
  EXPECT_EQ(listed().size(), 2u);

  // "MÜL" finds Müller, "1234" his number.
  runOn(*main, [this] { page->setFieldText("MÜL"); });
  // The filter follows the typing with a delay, so the clock has to move before the list is read.
  tick(1);
  EXPECT_EQ(listed(), std::vector<std::string>{"Müller"});
  runOn(*main, [this] { page->setFieldText("1234"); });
  tick(1);
  // "1234" is part of 0301234 but not of Schmidt's 0405678.
  EXPECT_EQ(listed(), std::vector<std::string>{"Müller"});
}

TEST_F(PageOnManager, ANewContactIsListedAndShownOnceTheCacheHasIt) {
  open();
  runOn(*main, [this] {
    // The search text becomes the name of the new contact, so only the number has to be typed
    // below.
    page->setFieldText("Ann");
    page->createContact();
  });
  auto details = runOn(*main, [this] { return page->details(); });
  ASSERT_TRUE(details);
  runOn(*main, [&] { details->setText(TxtField::number, "+49 30 1234567"); });
  auto done = startOn(*main, [&] { return details->done(); });
  // done() waits until the stored contact comes back through the cache, so the clock is moved by
  // 100 ms up to five times, with pending work run before each step.
  for (int i = 0; i < 5 && !ready(done); i++) {
    settle(*main);
    clock->advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return ready(done);
  }));
  EXPECT_FALSE(runOn(*main, [&] { return details->isNew(); }));
  EXPECT_EQ(runOn(*main, [&] { return details->getText(TxtField::number); }), "+49301234567");
  EXPECT_EQ(runOn(*main, [&] { return details->getText(TxtField::name); }), "Ann");
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return listed() == std::vector<std::string>{"Ann"};
  }));
  // Typed and entered at once: the contact's number is dialled.
  runOn(*main, [this] {
    // No time passes between the text and submit(), so the delayed filter cannot have run in
    // between.
    page->setFieldText("0301234");
    page->submit().ignoreError();
  });
  settle(*main);
  ASSERT_EQ(dials.size(), 1u);
  // Ann's stored number is dialled, not the shorter digits that were typed.
  EXPECT_EQ(dials[0].number, "+49301234567");
}

}  // namespace
}  // namespace contacts_test
