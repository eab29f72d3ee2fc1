// The card list's model: indices and taps, card texts from call records
// and voicemail messages, the length rule, the stored heard-voicemail
// switch, the empty texts.
#include "call_log_fixture.h"
#include "config/cfg_tools.h"
#include "config/config_listening.h"
#include "contacts/contacts_manager.h"
#include "l10n/s.h"
#include "ui/elements/cardview.h"

using namespace call_log_test;

namespace {

// Looked up again on each call, so no test keeps a reference to strings that may have been
// switched.
const S& s() { return S::current(); }

// Builds one answered incoming call per start time and keeps the order given. The tests pass
// oldest first, as the list itself does the reversing for the screen.
std::vector<CardEntry> records(std::initializer_list<std::int64_t> startTimes) {
  std::vector<CardEntry> out;
  for (auto start : startTimes) out.emplace_back(record(start, Direction::incoming, CallRecordState::established));
  return out;
}

// Reads the list as the screen does: the fresh section first, then the old one, each by its
// position from the top. The result maps a place on the screen to the index that a tap on that
// card uses.
std::vector<int> shownIndices(const CardviewList& list) {
  std::vector<int> out;
  for (auto section : {CardviewList::Section::fresh, CardviewList::Section::old}) {
    for (int i = 0; i < list.count(section); ++i) out.push_back(list.indexAt(section, i));
  }
  return out;
}

// Same walk as shownIndices, but it returns what each card holds. std::get throws for an entry
// that is not a CallData, so this works for call record lists only.
std::vector<std::int64_t> shownStarts(const CardviewList& list) {
  std::vector<std::int64_t> out;
  for (auto section : {CardviewList::Section::fresh, CardviewList::Section::old}) {
    for (int i = 0; i < list.count(section); ++i) out.push_back(std::get<CallData>(list.entryAt(section, i)).start);
  }
  return out;
}

// Indices number the data, fresh entries first and old ones after them, while each section shows
// its last entry on top. Here 10 and 11 get 0 and 1, and 1, 2, 3 get 2, 3, 4, so the screen reads
// 1, 0, 4, 3, 2.
TEST(CardList, SectionsShowNewestFirstWithDistinctIndicesAndTapsToggleOneCard) {
  CardviewList list(CardlistType::calllog);
  list.setEntries(records({10, 11}), records({1, 2, 3}));
  EXPECT_EQ(shownIndices(list), (std::vector<int>{1, 0, 4, 3, 2}));
  EXPECT_EQ(shownStarts(list), (std::vector<std::int64_t>{11, 10, 3, 2, 1}));

  // Tapping another card moves the expansion to it; tapping the expanded card folds it and leaves
  // no index at all.
  list.onItemTap(3);
  EXPECT_EQ(list.expandedIndex(), 3);
  list.onItemTap(1);
  EXPECT_EQ(list.expandedIndex(), 1);
  list.onItemTap(1);
  EXPECT_EQ(list.expandedIndex(), std::nullopt);
}

TEST(CardList, OnlyNewVoicemailCardsAreHighlighted) {
  struct Case {
    CardlistType type;
    bool newEntry;
    bool highlighted;
  };
  for (auto c : {Case{CardlistType::calllog, true, false}, Case{CardlistType::calllog, false, false},
                 Case{CardlistType::voicemail, true, true}, Case{CardlistType::voicemail, false, false}}) {
    // An empty object is enough of an entry, since the expected highlight depends on the type and
    // the new flag alone.
    Cardview card(Json::object(), 0, c.newEntry, c.type);
    EXPECT_EQ(card.highlighted(), c.highlighted) << static_cast<int>(c.type) << c.newEntry;
  }
}

// An unknown box list (nullopt) and a known but empty one must read differently: only the second
// may tell the user that no box has been configured.
TEST(CardList, EmptyTexts) {
  CardviewList calllog(CardlistType::calllog);
  EXPECT_EQ(calllog.emptyText(s(), std::nullopt), "Call list is empty");
  CardviewList voicemail(CardlistType::voicemail);
  const std::string noBox = "No voicemail box has been configured. Please contact your administrator.";
  EXPECT_EQ(voicemail.emptyText(s(), std::vector<Json>{}), noBox);
  EXPECT_NE(voicemail.emptyText(s(), std::nullopt), noBox) << "the box list is not known yet";
  EXPECT_NE(voicemail.emptyText(s(), std::vector<Json>{Json{{"id", 1}}}), noBox);
}

// The id matches whether the message carries it as a number or as a string. With no id playing, no
// message matches.
TEST(CardList, ThePlayersBarBelongsToTheMessagePlaying) {
  EXPECT_TRUE(Cardview::isPlaying(Json{{"id", 7}}, 7));
  EXPECT_TRUE(Cardview::isPlaying(Json{{"id", "7"}}, 7));
  EXPECT_FALSE(Cardview::isPlaying(Json{{"id", 8}}, 7));
  EXPECT_FALSE(Cardview::isPlaying(Json{{"id", 7}}, std::nullopt));
  EXPECT_FALSE(Cardview::isPlaying(record(1, Direction::incoming, CallRecordState::established), 7))
      << "call records never play";
}

// The flag chooses the source of the count: true counts the entries in the list (2), false takes
// the figure passed in (5). With neither a list nor a figure the count is 0.
TEST(CardList, NewDividerCount) {
  std::vector<Json> two{Json::object(), Json::object()};
  EXPECT_EQ(vmNewCount(two, true, 5), 2);
  EXPECT_EQ(vmNewCount(two, false, 5), 5);
  EXPECT_EQ(vmNewCount(std::nullopt, true, std::nullopt), 0);
}

// A fixed start time leaves state and direction as the only differences. The fixture's default
// remote party is the "Bob" with number 200 that the expectations below name.
CallData callRecord(CallRecordState state, Direction direction = Direction::incoming) {
  return record(1700000000000, direction, state);
}

TEST(Cardview, StateIconsColoursAndTexts) {
  struct Case {
    const char* name;
    Direction direction;
    CallRecordState state;
    bool via;
    CardStateIcon icon;
    CardStateColor color;
    const char* text;
  };
  // Colour follows the state: green for established, red for missed, blue for the rest. The icon
  // also depends on the direction and on a via party, and a pickup is worded as an outgoing call.
  // The two states without a meaning for the user get the question icon, with or without a via
  // party.
  const Case cases[] = {
      {"incoming connected", Direction::incoming, CallRecordState::established, false, CardStateIcon::callReceived,
       CardStateColor::green, "Incoming call, connected"},
      {"incoming via", Direction::incoming, CallRecordState::missed, true, CardStateIcon::callMissed,
       CardStateColor::redAccent, "Incoming call, not connected"},
      {"elsewhere", Direction::incoming, CallRecordState::answeredElsewhere, true, CardStateIcon::callMissedOutlined,
       CardStateColor::blueAccent, "Incoming call was answered elsewhere"},
      {"outgoing", Direction::outgoing, CallRecordState::missed, false, CardStateIcon::callMade,
       CardStateColor::redAccent, "Outgoing call, not connected"},
      {"pickup via", Direction::pickup, CallRecordState::established, true, CardStateIcon::callMissedOutgoing,
       CardStateColor::green, "Outgoing call, connected"},
      {"unknown", Direction::outgoing, CallRecordState::unknown, true, CardStateIcon::question,
       CardStateColor::blueAccent, "Unknown"},
      {"not used yet", Direction::incoming, CallRecordState::notUsedYet, false, CardStateIcon::question,
       CardStateColor::blueAccent, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallData r = callRecord(c.state, c.direction);
    // Only the presence of a via party matters to the icon; its number appears in no expectation
    // here.
    if (c.via) r.viaText = "<sip:300@pbx.example>";
    auto state = convertState(r, s());
    EXPECT_EQ(state.icon, c.icon);
    EXPECT_EQ(state.color, c.color);
    EXPECT_EQ(state.text, c.text);
  }
}

TEST(Cardview, RecordTextsAndExpandedLines) {
  struct Case {
    const char* name;
    CallData record;
    std::string title;
    std::vector<std::string> mustShow;
    std::vector<std::string> mustNotShow;
  };
  // The 83000 ms duration gives each of these records a real length, so the rows differ just in
  // state, final status and which side ended the call.
  auto with = [](CallRecordState state, std::optional<int> code, std::optional<bool> local) {
    CallData r = callRecord(state);
    r.duration = 83000;
    if (code) r.lastStatus = SipStatus(code, "x");
    r.terminatedLocally = local;
    return r;
  };
  CallData anonymous = callRecord(CallRecordState::missed);
  anonymous.uri = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";
  // Here only the user part is "anonymous" and the host is an ordinary one, yet the via line must
  // still hide the number.
  CallData viaAnonymous = callRecord(CallRecordState::established);
  viaAnonymous.viaText = "<sip:anonymous@pbx.example>";
  CallData grouped = callRecord(CallRecordState::established);
  grouped.group = "\"Support\" <sip:500@pbx.example>";
  // A remote party that cannot be read leaves the title empty and drops the number line, but the
  // card still tells the type of call.
  CallData unreadable = callRecord(CallRecordState::established);
  unreadable.uri = "";
  // The closing line needs an established call: 487 ended here reads "Terminated locally", 200
  // ended there reads "Terminated by remote", and 502 ended here reads as an unconfirmed hang-up.
  // 486 adds no such line, and a missed call with 503 does not report a failed hang-up.
  const std::vector<Case> cases = {
      {"487 ended here", with(CallRecordState::established, 487, true), "Bob", {"Terminated locally", "Number: 200"}, {}},
      {"486", with(CallRecordState::established, 486, true), "Bob", {}, {"Terminated locally", "Terminated by remote"}},
      {"200 ended there", with(CallRecordState::established, 200, false), "Bob", {"Terminated by remote"}, {}},
      {"hang-up failed", with(CallRecordState::established, 502, true), "Bob", {"Hang-up not confirmed by the other side"},
       {"Terminated locally"}},
      {"ended there by a failure", with(CallRecordState::established, 502, false), "Bob", {},
       {"Hang-up not confirmed", "Terminated"}},
      {"never connected, hung up", with(CallRecordState::missed, 503, true), "Bob", {}, {"Hang-up not confirmed"}},
      {"elsewhere, false", with(CallRecordState::answeredElsewhere, 200, false), "Bob", {}, {"Terminated by remote"}},
      {"anonymous", anonymous, "Anonymous call", {"Type: Incoming call, not connected"}, {"Number: "}},
      {"via anonymous", viaAnonymous, "Bob", {"Via: Anonymous phone number"}, {}},
      {"group", grouped, "Bob", {"Group: Support 500"}, {}},
      {"unreadable remote", unreadable, "", {"Type: Incoming call, connected"}, {"Number: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cardview card(c.record, 0, false, CardlistType::calllog);
    auto texts = extractData(card.entry(), s());
    EXPECT_EQ(texts.title, c.title);
    auto lines = card.detailLines(texts, s());
    // The lines are joined so that one substring search covers them all. An unwanted text can then
    // be a mere stem: "Terminated" rules out both the local and the remote wording.
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    for (const auto& want : c.mustShow) EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
    for (const auto& unwanted : c.mustNotShow) EXPECT_EQ(all.find(unwanted), std::string::npos) << unwanted;
  }
}

TEST(Cardview, AnonymousCardsHaveNoNumberAndLengthRules) {
  // There is no "extrufnr", which makes the caller anonymous, and the spaces around the box number
  // must be gone in "Team (80)".
  Json message{{"DateTimeObj", 1700000000000}, {"msglength", "00:00:00"}, {"intrufnr", " 80 "}, {"vmbBoxName", "Team"}};
  Cardview card(message, 0, true, CardlistType::voicemail);
  auto texts = extractData(card.entry(), s());
  EXPECT_TRUE(texts.anonymous) << "no \"extrufnr\"";
  EXPECT_EQ(texts.title, "Anonymous call");
  EXPECT_TRUE(texts.number.empty());
  EXPECT_EQ(texts.boxText, "Team (80)");
  EXPECT_FALSE(card.lengthVisible(texts)) << "00:00:00 is no length";
  auto lines = card.detailLines(texts, s());
  for (const auto& line : lines) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test and
    // the words may still occur later in a line.
    EXPECT_EQ(line.rfind("Duration", 0), std::string::npos);
    EXPECT_EQ(line.rfind("Number", 0), std::string::npos);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Voicemail box: Team (80)"), lines.end());

  // The caller's number is a JSON number here, not a string, and "msglength" is left out: the
  // first must turn into text, the second into the zero length.
  Json numbered{{"DateTimeObj", 1700000000000}, {"extrufnr", 4930123}, {"vmbBoxName", ""}};
  auto numberedTexts = extractData(numbered, s());
  EXPECT_EQ(numberedTexts.number, "4930123") << "any value as text";
  EXPECT_EQ(numberedTexts.length, "00:00:00") << "missing length";

  // An entry that is not even a JSON object yields empty texts instead of an exception.
  auto other = extractData(Json(42), s());
  EXPECT_TRUE(other.title.empty());
}

TEST(Cardview, ALengthHiddenAfterOverflowComesBackWhenTheWindowSizeChanges) {
  // A shorter form exists only while the hours are zero: 00:01:23 can drop them and become 01:23,
  // but 01:00:05 would lose its hour, so it has no alternative.
  EXPECT_EQ(Cardview::lengthAlternatives("00:01:23"), (std::vector<std::string>{"01:23"}));
  EXPECT_TRUE(Cardview::lengthAlternatives("01:00:05").empty());

  CallData r = callRecord(CallRecordState::established);
  r.duration = 83000;
  Cardview card(r, 0, false, CardlistType::calllog);
  auto texts = extractData(card.entry(), s());
  EXPECT_EQ(texts.length, "00:01:23");
  // The size must be reported before the overflow, so that the card can tell a rebuild at 300x500
  // from a real resize to 900x500. Only the resize gives the length another try.
  card.seeWindowSize(300, 500);
  EXPECT_TRUE(card.lengthVisible(texts));
  card.lengthOverflowed();
  card.seeWindowSize(300, 500);  // a rebuild at the same size keeps it hidden
  EXPECT_FALSE(card.lengthVisible(texts));
  card.seeWindowSize(900, 500);
  EXPECT_TRUE(card.lengthVisible(texts));
}

// Contacts and the stored switch need the contacts manager and the config
// box (with_keyring.sh).
class CardsWithStore : public CallLogFixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base set-up does not run, and gtest then leaves out
    // the test body too.
    if (!withKeyring()) GTEST_SKIP() << "needs with_keyring.sh";
    CallLogFixture::SetUp();
  }
  void cleanUpOnWorker() override { manager.reset(); }
  // Creates the manager on the worker and returns after both waits. A test's own populate calls
  // therefore come after the stored local contacts have been loaded and cannot mix with that
  // loading.
  void makeManager() {
    on([this] {
      manager = std::make_unique<contacts::ContactsManager>();
      manager->setup(nullptr);
    });
    awaitOn(**worker, [this] { return manager->ready(); });
    awaitOn(**worker, [this] { return manager->cache().localContactsLoaded(); });
  }
  std::unique_ptr<contacts::ContactsManager> manager;
};

// The directory contact goes in first and is checked by itself, which proves that its number 200
// matches the record. The local contact with the same number must then take over the title.
TEST_F(CardsWithStore, ALocalContactsNameWinsOverADirectoryName) {
  makeManager();
  awaitOn(**worker, [this] {
    contacts::LdapEntry entry{"cn=Directory Bob,dc=example,dc=com",
                              {{"cn", {contacts::BerValue{contacts::BerValue::kOctetString, "Directory Bob"}}},
                               {"telephoneNumber", {contacts::BerValue{contacts::BerValue::kOctetString, "200"}}}},
                              {}};
    ContactsAccount acc{"l1"};
    acc.type = ContactsAccountType::ldap;
    acc.name = "l1";
    return manager->cache().populate({std::make_shared<contacts::Contact>(entry)}, ContactType::ldap, acc);
  });
  // Extracts the texts afresh at each call, so the second check sees the cache as it is after the
  // local contact was added.
  auto title = [this] {
    return on([] { return extractData(callRecord(CallRecordState::established), s()).title; });
  };
  EXPECT_EQ(title(), "Directory Bob");

  LocalContact local;
  local.uuid = "u1";
  local.name = "Local Bob";
  local.number = "200";
  awaitOn(**worker, [this, local] {
    return manager->cache().populate({std::make_shared<contacts::Contact>(local)}, ContactType::local);
  });
  EXPECT_EQ(title(), "Local Bob");
}

TEST_F(CardsWithStore, HidingHeardVoicemailsSurvivesARestart) {
  // The list takes its switch from the settings, so these must be ready before a list is made,
  // here and again after the restart.
  awaitOn(**worker, [] { return Settings::instance().ready(); });
  auto makeList = [this] {
    return on([] {
      auto list = std::make_shared<CardviewList>(CardlistType::voicemail);
      list->initState();
      list->setEntries(records({5}), records({1, 2}));
      return list;
    });
  };
  auto list = makeList();
  EXPECT_TRUE(on([list] { return list->showOld(); }));
  EXPECT_EQ(on([list] { return list->heardTooltip(s()); }), "Hide Heard voicemails");
  EXPECT_EQ(on([list] { return list->count(CardviewList::Section::old); }), 2);
  // Hiding leaves the entries in the list but makes the old section count 0, and the tooltip now
  // offers the opposite action.
  on([list] { list->changeShowOldState(); });
  EXPECT_EQ(on([list] { return list->count(CardviewList::Section::old); }), 0);
  EXPECT_EQ(on([list] { return list->heardTooltip(s()); }), "Show Heard voicemails");
  // Waits until the settings hold the new value; stopping the worker earlier could end it before
  // the change arrived there.
  EXPECT_TRUE(waitUntil([&] { return on([] { return Settings::instance().getPui().showOldCardviews; }) == false; }));
  // Captured by reference so that this very pointer is reset: the last owner lets go on the
  // worker, before the worker is stopped.
  on([&list] { list.reset(); });

  stopWorker();
  startWorker();
  awaitOn(**worker, [] { return Settings::instance().ready(); });
  // A new list on the new worker can know the hidden state only from the stored setting.
  auto again = makeList();
  EXPECT_FALSE(on([again] { return again->showOld(); }));
  on([&again] { again.reset(); });
}

}  // namespace
