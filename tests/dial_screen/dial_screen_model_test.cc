// The dial screen without GTK: proposals from scripted contacts and the real
// "call_log" box of a storage worker on a private folder, the dial request,
// the redial fill and the search timing on the virtual clock.
#include <gtest/gtest.h>

#include "config/call_data.h"
#include "config/identity.h"
#include "config/stored_adapters.h"
#include "contacts/analysis_defaults.h"
#include "dial_test_support.h"
#include "helper/zelvat_helper.h"
#include "helper/zelvat_init.h"
#include "recording_context.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "ui/dial_screen/dial_screen_model.h"
#include "ui/elements/mark_searched_number.h"

namespace {

using namespace std::chrono_literals;
using contacts::Contact;
using contacts::ContactPtr;
using dial_screen::DialContacts;
using dial_screen::DialScreenModel;
using dial_screen::SearchEntry;
using dial_test::localContact;
using dial_test::ScriptedContacts;

// Runs the screen and its pad on the fixture's worker, with scripted contacts and a real call log.
// A test fills contacts and calls first and then calls make(), because the screen searches for the
// empty text as soon as it is built.
class DialScreen : public dial_test::WorkerFixture {
 protected:
  TempHome home;
  TempDir boxes;
  // Shared with the screen, so a test can change the contacts later and announce it with
  // changed().
  std::shared_ptr<ScriptedContacts> contacts = std::make_shared<ScriptedContacts>();
  std::unique_ptr<RecordingContext> context;
  std::unique_ptr<DialScreenModel> screen;
  std::unique_ptr<DialpadModel> pad;
  // The targets the screen asked to dial, in order.
  std::vector<contacts::ChosenTarget> dials;
  // One entry per dial; its task stays unfinished until completeDials(), which keeps the screen in
  // the state of a dial in progress.
  std::vector<rt::Completer<void>> pendingDials;
  // The start time of the next record. addCall() raises it by 1000 each time, so stored order and
  // time order agree.
  std::int64_t nextStart = 1'700'000'000'000;

  void SetUp() override {
    // Stopped before and after each test, so that no storage worker carries on with the folder of
    // another test.
    store_test::stopStorageWorker();
    WorkerFixture::SetUp();
    Identity id;
    // Country and area code let +4953112345 and 053112345 count as the same number; the domain is
    // the one in the test calls' addresses.
    id.countryCode = "DE";
    id.areaCode = "531";
    id.domain = "pbx.example.com";
    store->put("identity", id);
    std::string path = boxes.path().string();
    on([path] {
      ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, std::chrono::seconds(5)));
    });
    awaitOn(worker, [] { return contacts::ensureDefaultsReady(); });
  }
  void TearDown() override {
    // Torn down on the worker while it still runs, and in reverse order of construction: the pad
    // uses the screen's options, and both were given a reference to the context.
    on([this] {
      pad.reset();
      screen.reset();
      context.reset();
    });
    WorkerFixture::TearDown();
    store_test::stopStorageWorker();
  }

  // Records in stored order, each started later than the one before.
  void addCall(const std::string& uri, Direction direction = Direction::outgoing, bool hidden = false) {
    CallData record(uri, direction);
    record.start = nextStart;
    nextStart += 1000;
    record.hidden = hidden;
    // Blocks until the record is stored, so the next call to addCall() cannot overtake it.
    awaitOn(worker, [record]() -> rt::Task<void> {
      auto opening = ZelvatHelper::instance().callLog();
      auto box = co_await opening;
      auto adding = box->add(toStoredValue(record));
      co_await adding;
    });
  }
  void addCalls(const std::string& uri, int count) {
    for (int i = 0; i < count; i++) addCall(uri);
  }

  // Builds the screen, joins the pad to it and waits for the first search, so proposals() is
  // meaningful straight afterwards.
  void make(std::optional<std::string> initial = std::nullopt) {
    on([this, initial] {
      context = std::make_unique<RecordingContext>();
      auto dial = [this](contacts::ChosenTarget target) {
        dials.push_back(target);
        // The stored copy and the returned task belong to the same completion, so completing the
        // copy later ends the dial.
        rt::Completer<void> done;
        pendingDials.push_back(done);
        return done.task();
      };
      screen = std::make_unique<DialScreenModel>(*context, dial, contacts, initial);
      // The options are the link between the two: through them key presses and the dial button
      // reach the screen.
      pad = std::make_unique<DialpadModel>(*context, screen->dialpadOptions());
    });
    searchDone();
  }
  // Waits (bounded) for the running search; storage answers come on their own.
  void searchDone() {
    // The storage worker answers in real time, which the virtual clock cannot bring forward, so
    // this polls and settles in each round.
    ASSERT_TRUE(waitUntil([&] {
      settle();
      return on([this] { return !screen->searching(); });
    }));
    settle();
  }
  // Each key is released at once, so no key counts as held. The clock stands still, so the search
  // delay has not passed when this returns.
  void type(const std::string& keys) {
    for (char k : keys) {
      on([this, k] {
        pad->pressKey(k);
        pad->release();
      });
    }
    settle();
  }
  void setText(const std::string& text) {
    on([this, text] { screen->numberController()->setText(text); });
    settle();
  }
  // Gives one line per proposal as number, count and, if known, name: "202 x2 Bert" or "301 x1".
  std::vector<std::string> proposals() {
    return on([this] {
      std::vector<std::string> out;
      for (const auto& e : screen->proposals()) {
        std::string row = e.numberText() + " x" + std::to_string(e.count);
        if (e.displayName()) row += " " + *e.displayName();
        out.push_back(row);
      }
      return out;
    });
  }
  // Settles first, so a dial request still on its way is counted.
  size_t dialCount() {
    settle();
    return on([this] { return dials.size(); });
  }
  void completeDials() {
    on([this] {
      for (auto& c : pendingDials) {
        // Earlier dials stay in the list, so a second round in the same test must pass over the
        // completed ones.
        if (!c.isCompleted()) c.complete();
      }
    });
    settle();
  }
};

TEST_F(DialScreen, EmptyFieldShowsStarredContactsThenTheMostCalledNumbers) {
  contacts->all = {localContact("Anna", "201", true), localContact("Bert", "202"), localContact("Cleo", "203", true)};
  addCalls("sip:300@pbx.example.com", 3);
  addCall("sip:301@pbx.example.com");
  addCalls("\"Bert B\" <sip:202@pbx.example.com>", 2);
  make();
  // Starred contacts lead in contact order with a count of 1, then the called numbers follow by
  // count: 3, 2, 1. Bert is not starred, so he appears only through his calls, and with his
  // contact name instead of the "Bert B" from the address.
  EXPECT_EQ(proposals(), (std::vector<std::string>{"201 x1 Anna", "203 x1 Cleo", "300 x3", "202 x2 Bert", "301 x1"}));
}

struct RowCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::pair<std::string, int>> calls;  // in stored order; "hidden": a hidden call
  std::vector<std::pair<std::string, std::string>> starred;  // name, number
  std::vector<std::string> expected;
};

class CallLogRows : public DialScreen, public ::testing::WithParamInterface<RowCase> {};

TEST_P(CallLogRows, EmptyFieldProposals) {
  const auto& c = GetParam();
  for (const auto& [name, number] : c.starred) contacts->all.push_back(localContact(name, number, true));
  for (const auto& [uri, count] : c.calls) {
    if (uri == "hidden") {
      // The count of a "hidden" entry is not used: it adds one hidden call to 21, which no
      // expected list contains.
      addCall("sip:21@pbx.example.com", Direction::outgoing, true);
    } else {
      addCalls(uri, count);
    }
  }
  make();
  EXPECT_EQ(proposals(), c.expected);
}

// In the first row 222 and 333 tie at 3 calls, and 333 leads as it was called later. In the
// second, 2 and 1 calls add up to 3 under one number. In the third, four calls to 200 make no row
// of their own, because the starred contact already shows that number.
INSTANTIATE_TEST_SUITE_P(
    Rows, CallLogRows,
    ::testing::Values(
        RowCase{"fiveBeforeThreeRecentFirstOnATie",
                {{"sip:222@pbx.example.com", 3}, {"sip:111@pbx.example.com", 5}, {"sip:333@pbx.example.com", 3}},
                {},
                {"111 x5", "333 x3", "222 x3"}},
        RowCase{"internationalAndNationalFormAreOneNumber",
                {{"sip:+4953112345@pbx.example.com", 2}, {"sip:053112345@pbx.example.com", 1}},
                {},
                {"+4953112345 x3"}},
        RowCase{"aStarredNumberOnceFromTheContacts", {{"sip:200@pbx.example.com", 4}}, {{"Dora", "200"}}, {"200 x1 Dora"}},
        RowCase{"anonymousAndHiddenNever",
                {{"sip:555@pbx.example.com", 1}, {"\"Anonymous\" <sip:anonymous@anonymous.invalid>", 2}, {"hidden", 1}},
                {},
                {"555 x1"}}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

TEST_F(DialScreen, CompareOrdersByCountTimeAndNumberTextDescending) {
  auto entry = [](const char* number, int count, std::optional<std::int64_t> time) {
    return SearchEntry{std::make_shared<contacts::PhoneNumber>(std::nullopt, std::nullopt, number), time, count,
                       nullptr};
  };
  struct Case {
    SearchEntry a, b;
    int expected;
  };
  // -1 puts a before b. The count decides first, so 5 old calls beat 3 recent ones; then the later
  // time wins, and an entry without a time goes last. Numbers compare as text in descending order:
  // "9" comes before "10" because '9' is greater than '1'.
  const Case cases[] = {
      {entry("1", 5, 1), entry("2", 3, 9), -1},
      {entry("1", 3, 9), entry("2", 3, 1), -1},
      {entry("1", 3, std::nullopt), entry("2", 3, 1), 1},
      {entry("9", 1, 1), entry("10", 1, 1), -1},
      {entry("5", 1, 1), entry("5", 1, 1), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DialScreenModel::compareSearchEntries(c.a, c.b), c.expected) << *c.a.number->number;
  }
}

TEST_F(DialScreen, TypedTextIsSearchedAfterHalfASecondAndCachedPerText) {
  contacts->all = {localContact("Emil", "4711"), localContact("Fritz", "4799", true)};
  addCalls("sip:4722@pbx.example.com", 2);
  make();
  type("47");
  // The delay is tested from both sides: nothing at 490 ms, the search at 490 + 10 = 500 ms.
  advance(490ms);
  EXPECT_EQ(on([this] { return screen->searchText(); }), "") << "not before 500 ms";
  advance(10ms);
  searchDone();
  EXPECT_EQ(on([this] { return screen->searchText(); }), "47");
  // For typed text the order is starred contacts, then called numbers, then the other contacts.
  EXPECT_EQ(proposals(), (std::vector<std::string>{"4799 x1 Fritz", "4722 x2", "4711 x1 Emil"}));
  type("1");
  advance(500ms);
  searchDone();
  // Of the three numbers only 4711 contains "471".
  EXPECT_EQ(proposals(), (std::vector<std::string>{"4711 x1 Emil"}));
  // Back to the earlier text: shown at once from the cache.
  on([this] {
    pad->pressBackspace();
    pad->release();
  });
  advance(500ms);
  // Checked without searchDone(), which would hide a search that had been started after all.
  EXPECT_FALSE(on([this] { return screen->searching(); })) << "no progress for a cached text";
  EXPECT_EQ(proposals(), (std::vector<std::string>{"4799 x1 Fritz", "4722 x2", "4711 x1 Emil"}));
}

TEST_F(DialScreen, NewerTextStopsAnOlderSearchAfterItsSource) {
  addCalls("sip:123@pbx.example.com", 1);
  make();
  // Both searches start in one step on the worker, so the second text is in place before the first
  // search gets an answer from storage.
  on([this] {
    screen->inquireMatches("1").ignoreError();
    screen->inquireMatches("12").ignoreError();
  });
  // Waits for the newer result itself, because the cache shows which of the two searches ran to
  // its end.
  ASSERT_TRUE(waitUntil([&] {
    settle();
    return on([this] { return screen->isCached("12"); });
  }));
  settle();
  EXPECT_FALSE(on([this] { return screen->isCached("1"); })) << "the older search stored nothing";
  EXPECT_EQ(proposals(), std::vector<std::string>{"123 x1"});
}

// Going back from the newest call, the anonymous one, the hidden one and the incoming 556 are
// passed over, so 555 is the number to fill in.
TEST_F(DialScreen, RedialFillsTheLastOutgoingNumberThenASecondPressDials) {
  addCall("sip:31@pbx.example.com", Direction::incoming);
  addCall("sip:555@pbx.example.com");
  addCall("sip:556@pbx.example.com", Direction::incoming);
  addCall("sip:*21#@pbx.example.com", Direction::outgoing, true);
  addCall("\"Anonymous\" <sip:anonymous@anonymous.invalid>");
  make();
  on([this] { pad->dial(); });
  // The number comes from storage, so it reaches the field some time after the press.
  ASSERT_TRUE(waitUntil([&] {
    settle();
    return on([this] { return pad->text(); }) == "555";
  }));
  EXPECT_EQ(dialCount(), 0u) << "the first press only fills the field";
  // The field now holds text, so the same button dials.
  on([this] { pad->dial(); });
  ASSERT_EQ(dialCount(), 1u);
  EXPECT_EQ(on([this] { return dials[0].number; }), "555");
}

TEST_F(DialScreen, WithoutOutgoingCallsRedialLeavesTheFieldEmpty) {
  addCall("sip:31@pbx.example.com", Direction::incoming);
  make();
  // Asks the lookup directly as well: no match gives an empty text, not an error.
  auto last = awaitOn(worker, [] { return DialScreenModel::getLastCallNr(); });
  EXPECT_EQ(last, "");
  on([this] { pad->dial(); });
  settle();
  EXPECT_EQ(on([this] { return pad->text(); }), "");
}

TEST_F(DialScreen, OneDialOperationAtATimeFromButtonAndProposals) {
  contacts->all = {localContact("Gero", "777", true)};
  make();
  type("123");
  on([this] {
    // Both presses happen in one step, so the second meets a dial whose task is still pending.
    pad->dial();
    pad->dial();
  });
  EXPECT_EQ(dialCount(), 1u) << "two quick presses, one dial";
  EXPECT_EQ(logged(logging::Level::FINEST, "dial ignored"), 1);
  EXPECT_FALSE(on([this] { return screen->dialEnabled(); }));
  completeDials();
  EXPECT_TRUE(on([this] { return screen->dialEnabled(); }));

  // A double click on a proposal: two taps.
  on([this] {
    // The 500 ms after typing "123" have not passed, so the list still belongs to the empty field
    // and shows Gero. It is read once, so both taps hit the same entry.
    auto entries = screen->proposals();
    screen->tapProposal(entries.at(0));
    screen->tapProposal(entries.at(0));
  });
  ASSERT_EQ(dialCount(), 2u);
  EXPECT_EQ(on([this] { return dials[1].number; }), "777");
  // A tapped proposal passes its contact on with the number.
  EXPECT_TRUE(on([this] { return dials[1].contact != nullptr; }));
  completeDials();
}

TEST_F(DialScreen, TypingDuringAFetchIsSearchedAfterTheContactsChange) {
  contacts->all = {localContact("Hans", "8801")};
  make();
  contacts->fetching = true;
  type("88");
  // Twice the normal delay, so the missing search is due to the fetch and not to the timer.
  advance(1000ms);
  EXPECT_EQ(on([this] { return screen->searchText(); }), "") << "no search during a fetch";
  on([this] {
    // The fetch must be over and the new contact in place before changed(), which sets off the
    // search that was held back.
    contacts->fetching = false;
    contacts->all.push_back(localContact("Ines", "8802"));
    contacts->changed();
  });
  searchDone();
  EXPECT_EQ(on([this] { return screen->searchText(); }), "88");
  EXPECT_EQ(proposals(), (std::vector<std::string>{"8801 x1 Hans", "8802 x1 Ines"}));
}

TEST_F(DialScreen, AFailingSourceIsLoggedAndTheOthersStillAnswer) {
  contacts->all = {localContact("Jan", "901", true)};
  // Set before make(), so the very first search already meets the failure.
  contacts->starredFails = true;
  addCall("sip:902@pbx.example.com");
  make();
  EXPECT_EQ(proposals(), std::vector<std::string>{"902 x1"});
  // The searched text stands between "for" and the comma; it is empty here.
  EXPECT_EQ(logged(logging::Level::SEVERE, "failed to search for , directory down"), 1);
}

TEST_F(DialScreen, InitialNumberFillsTheFieldAndANewOneReplacesIt) {
  make(std::string("0531"));
  EXPECT_EQ(on([this] { return pad->text(); }), "0531");
  on([this] { screen->setInitialNumber(std::string("0532")); });
  settle();
  EXPECT_EQ(on([this] { return pad->text(); }), "0532");
  // No number means no change: the field keeps its text instead of being cleared.
  on([this] { screen->setInitialNumber(std::nullopt); });
  settle();
  EXPECT_EQ(on([this] { return pad->text(); }), "0532");
}

TEST_F(DialScreen, ScrollingCollapsesThePadAndATapOnTheInputOpensIt) {
  make();
  on([this] { pad->reportHeights(90, 300); });
  settle();
  // The first reported height is what stays visible when the pad is collapsed.
  EXPECT_EQ(on([this] { return screen->collapsedHeight(); }), 90);
  on([this] { screen->onScroll(); });
  EXPECT_FALSE(on([this] { return screen->dialpadShown(); }));
  // Calls the handler the pad received from the screen, as a tap on the input would.
  on([this] { pad->options().onInputTap(); });
  EXPECT_TRUE(on([this] { return screen->dialpadShown(); }));
}

TEST(MarkSearchedNumber, EveryOccurrenceBold) {
  using Spans = std::vector<MarkedSpan>;
  // The spans put together give the whole number again, with the text between matches kept as
  // plain spans.
  EXPECT_EQ(markSearchedNumber("0531 531", "531"), (Spans{{"0", false}, {"531", true}, {" ", false}, {"531", true}}));
  // An empty search text marks nothing and gives a single plain span.
  EXPECT_EQ(markSearchedNumber("123", ""), (Spans{{"123", false}}));
  EXPECT_EQ(markSearchedNumber("123", "9"), (Spans{{"123", false}}));
  // Matches do not overlap: the search goes on after the first "11", and the one digit left is too
  // short to match.
  EXPECT_EQ(markSearchedNumber("111", "11"), (Spans{{"11", true}, {"1", false}}));
}

}  // namespace
