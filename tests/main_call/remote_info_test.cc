// The remote party of the main worker's call: what SIP messages make of it,
// of the record's uri (field 0) and via (field 7), and the contact matched.
#include "main_call_fixture.h"

using main_call_test::announcement;
using main_call_test::MainCallTest;
using pj::CallOp;
using pj::PjInvState;
using Names = std::vector<std::string>;

namespace {

// Gives fixed answers instead of real contact data. The matches flag is what hasAnalyzedNumber
// returns for whatever number it is asked about, so false plays a contact that the lookup finds
// but that does not carry the analysed number.
class FakeContact : public pj::CallContact {
 public:
  explicit FakeContact(std::optional<std::string> name, bool matches = true)
      : name_(std::move(name)), matches_(matches) {}
  std::string sourceType() const override { return "local"; }
  bool hasAnalyzedNumber(const std::string&) const override { return matches_; }
  bool hasPhoto() const override { return false; }
  std::optional<std::string> getTheName() const override { return name_; }

 private:
  std::optional<std::string> name_;
  bool matches_;
};

// Knows one contact under one number (and by URI under the same user).
class FakeContacts : public pj::ContactsLookup {
 public:
  FakeContacts(std::string number, pj::CallContactPtr contact)
      : number_(std::move(number)), contact_(std::move(contact)) {}
  // Returns one international form whatever the text. No test registers its contact under
  // +4930123, so the first search by number misses and the call has to go on to the plain number.
  std::optional<std::string> analyzeNumber(const std::string& text) override {
    asked.push_back("analyze " + text);
    return "+4930123";
  }
  // The question is logged before the comparison, so misses show up in asked as well.
  pj::CallContactPtr getContactByNumber(const std::string& number) override {
    asked.push_back("number " + number);
    return number == number_ ? contact_ : nullptr;
  }
  // A NamedUri may hold no parsed uri, so that is checked before its user is read.
  pj::CallContactPtr findContactByUri(const pj::NamedUri& uri) override {
    asked.push_back("uri " + uri.toString());
    return uri.uri && uri.uri->user == number_ ? contact_ : nullptr;
  }
  // Holds the questions in the order they came, which lets a test check the order of the lookup
  // steps and not just its result.
  std::vector<std::string> asked;

 private:
  std::string number_;
  pj::CallContactPtr contact_;
};

class Remote : public MainCallTest {
 protected:
  void SetUp() override { start(false); }

  // Registers on the worker, since the callback also fills changes there. A callback may bring
  // several events at once, and each adds one name.
  void record(const std::shared_ptr<pj::UiCall>& call) {
    on([this, call] {
      call->registerCallback({this}, [this](const std::vector<CallEvent>& events) {
        for (const auto& e : events) changes.push_back(enumName(e.change));
      });
    });
  }
  // The empty turn goes first so that work already queued on the worker has run before the list is
  // copied.
  Names heard() {
    on([] {});
    return on([this] { return changes; });
  }
  // A re-INVITE (a request: the sender is the remote party).
  void reinvite(std::int64_t id, std::vector<std::pair<std::string, std::string>> headers) {
    // Code 0 makes the message a request. A response carries its status code instead, such as the
    // 200 in the outgoing test below.
    event(id, CallOp::rxReinvite, {{"message", sipMessageMap(0, headers)}});
  }
  // The displayed party and the two record fields are kept apart because they may differ: an
  // outgoing call can show a new party while field0 keeps the old one.
  struct Seen {
    std::string user;
    std::string field0;
    std::optional<std::string> field7;
  };
  // Copies all three values in one worker turn, so they belong to the same state of the call and
  // the test thread never reads the live object.
  Seen seen(const std::shared_ptr<pj::UiCall>& call) {
    return on([call] { return Seen{call->remoteInfo.user.toString(), call->callData.uri, call->callData.viaText}; });
  }

  Names changes;  // touched on the worker only
};

TEST_F(Remote, ForeignHostIsReplacedByTheCurrentOne) {
  auto call = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  record(call);
  reinvite(1, {{"From", "\"Desk\" <sip:200@10.0.0.1>"}});
  auto s = seen(call);
  EXPECT_EQ(s.user, "\"Desk\" <sip:200@pbx.example>");
  EXPECT_EQ(s.field0, s.user);
  // The user is still 200, so there is no former party to keep as via.
  EXPECT_FALSE(s.field7);
  EXPECT_EQ(heard(), (Names{"remote"}));
}

TEST_F(Remote, OutgoingCallShowsAnotherNumberButKeepsTheDialledUri) {
  auto call = announce(announcement(1, Direction::outgoing, PjInvState::calling));
  record(call);
  // In the response to an outgoing call the remote party stands in To, not in From as in a
  // re-INVITE it sends itself.
  event(1, CallOp::callTsxState,
        {{"type", 3}, {"message", sipMessageMap(200, {{"To", "<sip:300@pbx.example>;tag=a"}})}});
  auto s = seen(call);
  EXPECT_EQ(s.user, "<sip:300@pbx.example>;tag=a");
  // The record keeps what was dialled, 200, although the call now shows 300.
  EXPECT_EQ(s.field0, "sip:200@pbx.example");
  EXPECT_FALSE(s.field7);
  EXPECT_EQ(heard(), (Names{"remote"}));
}

TEST_F(Remote, IncomingCallFollowsTheNewPartyAndKeepsTheFormerAsVia) {
  auto call = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  // From still names the announced party 200, and P-Asserted-Identity names 300. The asserted
  // identity wins, so the call moves to 300 and 200 becomes the via.
  reinvite(1, {{"From", "<sip:200@pbx.example>"}, {"P-Asserted-Identity", "\"Carol\" <sip:300@pbx.example>"}});
  auto s = seen(call);
  EXPECT_EQ(s.user, "\"Carol\" <sip:300@pbx.example>");
  EXPECT_EQ(s.field0, "\"Carol\" <sip:300@pbx.example>");
  EXPECT_EQ(s.field7, "sip:200@pbx.example");
}

// A caller whose user is no number (and longer than four characters)
// compares with no number: the INVITE's own From again made it a new party
// that came through itself, and the ringing screen read "Redirected via:"
// with the caller's own name.
TEST_F(Remote, TheSameUserAgainIsNoRedirection) {
  // Each user gets a call with its own id, 1 to 3, because the earlier calls are not ended in
  // between.
  std::int64_t id = 0;
  for (const char* user : {"carolyn", "0531-desk", "200"}) {
    SCOPED_TRACE(user);
    ++id;
    const std::string uri = std::string("sip:") + user + "@pbx.example";
    auto call = announce(announcement(id, Direction::incoming, PjInvState::incoming, "\"Carol\" <" + uri + ">"));
    // The display name and the tag differ from the announcement but the user is the same. Only a
    // different user may count as a new party.
    reinvite(id, {{"From", "\"Carol Ann\" <" + uri + ">;tag=f1"}});
    // On failure the unexpected via is printed, or an empty text if there is none.
    EXPECT_FALSE(seen(call).field7) << seen(call).field7.value_or("");
    // Another user is a new party: the one before is kept as the way it came.
    reinvite(id, {{"P-Asserted-Identity", "\"Dan\" <sip:dan@pbx.example>"}});
    EXPECT_EQ(seen(call).user, "\"Dan\" <sip:dan@pbx.example>");
    EXPECT_TRUE(seen(call).field7);
  }
}

TEST_F(Remote, SameNumberKeepsANamedPartyUnlessTrusted) {
  auto map = announcement(1, Direction::incoming, PjInvState::incoming, "\"Desk\" <sip:200@pbx.example>");
  auto call = announce(map);
  // Same number 200, and the party already has a name: a plain From must not rename Desk to Other.
  reinvite(1, {{"From", "\"Other\" <sip:200@pbx.example>"}});
  EXPECT_EQ(seen(call).user, "\"Desk\" <sip:200@pbx.example>");
  // The asserted identity is trusted more than From, so for the same number it does replace the
  // name.
  reinvite(1, {{"P-Asserted-Identity", "\"Boss\" <sip:200@pbx.example>"}});
  EXPECT_EQ(seen(call).user, "\"Boss\" <sip:200@pbx.example>");
}

TEST_F(Remote, ContactFoundAtCreationLeadsTheDisplayLines) {
  auto contact = std::make_shared<FakeContact>("Dora");
  auto contacts = std::make_shared<FakeContacts>("200", contact);
  // The lookup has to be installed before the call is announced, because the contact is searched
  // while the call is being created.
  on([contacts] { pj::CallServices::instance().contacts = contacts; });
  auto call = announce(announcement(1, Direction::incoming, PjInvState::incoming, "\"Desk\" <sip:200@pbx.example>"));
  // The international form first, then the plain number, which finds it.
  EXPECT_EQ(contacts->asked, (Names{"analyze sip:200@pbx.example", "number +4930123", "number 200"}));
  on([call, contact] {
    EXPECT_EQ(call->remoteInfo.contact, contact);
    EXPECT_EQ(call->remoteInfo.getPuiName(), "Dora");
    // The contact's name takes the place of Desk from the SIP address, and the number follows as
    // the second line.
    EXPECT_EQ(call->remoteInfo.getPuiNameAndNr(), (Names{"Dora", "200"}));
  });
}

TEST_F(Remote, ContactWithoutTheAnalysedNumberIsNotTaken) {
  // The number 200 does find this contact, but it denies having the analysed number, so the call
  // drops it and shows the bare user 200.
  auto contacts = std::make_shared<FakeContacts>("200", std::make_shared<FakeContact>("Dora", false));
  on([contacts] { pj::CallServices::instance().contacts = contacts; });
  auto call = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  EXPECT_FALSE(on([call] { return call->remoteInfo.contact != nullptr; }));
  EXPECT_EQ(on([call] { return call->remoteInfo.getPuiName(); }), "200");
}

TEST_F(Remote, NewPartyLooksUpItsContactAndAnnouncesPhotoAndName) {
  auto contact = std::make_shared<FakeContact>("Carol");
  auto contacts = std::make_shared<FakeContacts>("300", contact);
  on([contacts] { pj::CallServices::instance().contacts = contacts; });
  // The announced party is 200 and the contact is known under 300, so creation finds none and the
  // re-INVITE below has to trigger the search.
  auto call = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  record(call);
  reinvite(1, {{"From", "<sip:300@pbx.example>"}});
  // One re-INVITE yields three events, with remote among them twice, so a listener has to cope
  // with repeated ones.
  EXPECT_EQ(heard(), (Names{"photo", "remote", "remote"}));
  on([call] { EXPECT_EQ(call->remoteInfo.getPuiNameAndNr(), (Names{"Carol", "300"})); });
  // The same contact again changes nothing.
  on([call, contact] { call->remoteInfo.setContact(contact, *call); });
  // Still the three events from before: setting an equal contact must not announce anything.
  EXPECT_EQ(heard().size(), 3u);
}

TEST_F(Remote, PictureFromCallInfoAndOutgoingGroupIntoTheRecord) {
  class Group : public pj::OutgoingGroupSource {
    std::optional<pj::NamedUri> getOutgoingUri() override {
      return pj::NamedUri::parse1("\"Sales\" <sip:50@pbx.example>");
    }
  };
  on([] { pj::CallServices::instance().groups = std::make_shared<Group>(); });
  auto map = announcement(1, Direction::outgoing, PjInvState::calling);
  // The message is part of the announcement itself, so the picture is read at creation and not
  // from a later event.
  map["message"] = sipMessageMap(
      0, {{"To", "<sip:200@pbx.example>"}, {"Call-Info", "<https://pbx.example/u/200.png>;purpose=icon"}});
  auto call = announce(map);
  on([call] {
    // The angle brackets and the purpose parameter of Call-Info are stripped, leaving the bare
    // address.
    EXPECT_EQ(call->remoteInfo.imageUri, "https://pbx.example/u/200.png");
    // The group is kept twice, as text in the record and as a parsed address on the call, and both
    // must agree.
    EXPECT_EQ(call->callData.group, "\"Sales\" <sip:50@pbx.example>");
    EXPECT_EQ(call->group->toString(), "\"Sales\" <sip:50@pbx.example>");
  });
  // An incoming call never takes the outgoing group.
  auto incoming = announce(announcement(2, Direction::incoming, PjInvState::incoming));
  // The group source is still installed at this point, so it is the direction alone that keeps the
  // group out.
  EXPECT_FALSE(on([incoming] { return incoming->callData.group.has_value(); }));
}

}  // namespace
