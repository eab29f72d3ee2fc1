// Calls find their party among the main worker's contacts: call control
// installs its contacts manager's lookups for the calls.
#include "call_control_fixture.h"
#include "config/local_contact.h"
#include "contacts/analysis_defaults.h"
#include "contacts/call_contacts.h"
#include "contacts/contacts_manager.h"

namespace call_control_test {
namespace {

class CallContactsTest : public CallControlTest {
 protected:
  void SetUp() override {
    CallControlTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function; without this
    // check the steps below would go on with a setup that is not complete.
    if (IsSkipped() || HasFatalFailure()) return;
    // Calls from inside area 531 arrive without the area code.
    ASSERT_TRUE(awaitOn(**worker, [] {
      Identity identity;
      identity.username = "alice";
      identity.password = "pw";
      identity.domain = kDomain;
      identity.countryCode = "DE";
      identity.areaCode = "531";
      return CfgTools::store(identity);
    }));
    LocalContact bob{"l1"};
    bob.name = "Bob Door";
    bob.number = "+495311234567";
    LocalContact desk{"l2"};
    desk.name = "Front Desk";
    desk.number = "100";
    ASSERT_TRUE(
        awaitOn(**worker, [bob, desk] { return CfgTools::store(LocalContactMap{{"l1", bob}, {"l2", desk}}); }));
    // A finished store does not mean that the contacts manager has taken over the new data. The
    // area code and both contacts must have arrived before a test looks up a number, or it could
    // miss a stored contact.
    ASSERT_TRUE(waitUntil([this] {
      return on([] {
        auto* manager = contacts::ContactsManager::instance();
        return contacts::AnalysisDefaults::current().settings().areaCode == "531" && manager &&
               manager->localContacts().size() == 2;
      });
    }));
  }

  // Announces an incoming call from `uri` and gives the name of the contact found for it, or none.
  // The texts in brackets stand for failures, so a missing call cannot pass as a call without a
  // contact, which three of the cases expect.
  std::optional<std::string> contactNameOf(std::int64_t callId, const std::string& uri) {
    Json m = main_call_test::announcement(callId, Direction::incoming, pj::PjInvState::incoming, uri);
    fromPj(m);
    return on([callId]() -> std::optional<std::string> {
      auto call = CallControl::existing()->callRepository().getCall(callId);
      if (!call) return "(no call)";
      const auto& contact = call->remoteInfo.contact;
      if (!contact) return std::nullopt;
      // The views get the contact itself from the call's one.
      auto wrapped = contacts::contactOf(contact);
      if (!wrapped || wrapped->getTheName() != contact->getTheName()) return "(not the manager's contact)";
      return contact->getTheName();
    });
  }
};

TEST_F(CallContactsTest, IncomingCallFindsItsContactInAnyWrittenForm) {
  struct Case {
    const char* uri;
    std::optional<std::string> name;
  } cases[] = {
      {"sip:+495311234567@pbx.example", "Bob Door"},
      {"sip:05311234567@pbx.example", "Bob Door"},  // national form
      {"sip:1234567@pbx.example", "Bob Door"},      // local number: the area code is added
      {"sip:100@pbx.example", "Front Desk"},        // an extension is no phone number
      {"sip:05311234568@pbx.example", std::nullopt},
      {"sip:101@pbx.example", std::nullopt},
      {"sip:+4940123456@pbx.example", std::nullopt},
  };
  // A new id per case, so that getCall returns the call announced for this number and not an
  // earlier one with its contact.
  std::int64_t callId = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(contactNameOf(callId++, c.uri), c.name) << c.uri;
  }
  // Four of the seven cases have a contact, and no avatar is set on either stored one, so each hit
  // logs this line once.
  EXPECT_EQ(countLogged("found local contact without avatar"), 4);
  // The local number 1234567 is completed with +49 for DE and the area code 531 to +495311234567,
  // the form in which Bob Door's number is stored.
  EXPECT_GE(countLogged("searching contact for sip:1234567@pbx.example aka +495311234567"), 1);
}

TEST_F(CallContactsTest, TheCallScreenTitleShowsTheContactsName) {
  ASSERT_EQ(contactNameOf(7, "sip:05311234567@pbx.example"), "Bob Door");
  EXPECT_EQ(on([] { return CallControl::existing()->callRepository().getCall(7)->remoteInfo.getPuiName(); }),
            "Bob Door");
}

TEST_F(CallContactsTest, TheLookupGoesWithCallControl) {
  // Checked first, so that the failed lookup at the end shows the effect of dispose and not a
  // number that was never found.
  EXPECT_TRUE(on([] { return static_cast<bool>(contacts::contactOf(
                          pj::CallServices::instance().contacts->getContactByNumber("+495311234567"))); }));
  on([] { CallControl::existing()->dispose(); });
  // Dropped a turn later; then the stand-in answers again.
  ASSERT_TRUE(waitUntil([this] { return on([] { return CallControl::existing() == nullptr; }); }));
  EXPECT_FALSE(on([] {
    return static_cast<bool>(pj::CallServices::instance().contacts->getContactByNumber("+495311234567"));
  }));
}

}  // namespace
}  // namespace call_control_test
