// The messages screen's models on a real "messages" box and a virtual
// clock: tiles with their contacts, the page's kept views and contact
// search, the thread's day lines, the bubble rule, flags cleared with one
// write (an append in between kept), sending, typing notices both ways and
// a selection holding the list still.
#include <cstdlib>
#include <ctime>

#include "call_log_fixture.h"
#include "config/cfg_tools.h"
#include "config/messaging.h"
#include "helper/message_helper.h"
#include "helper/time.h"
#include "memory_config_box.h"
#include "pj/messages/port_message.h"
#include "test_call_control.h"
#include "ui/messages/messages_model.h"
#include "virtual_clock_scope.h"

using namespace call_log_test;
using namespace messages;

namespace {

// Day lines are local dates: the same zone on every machine.
const bool kBerlin = [] {
  // Runs while this file's globals are initialised, so before any test body calls local(); tzset
  // makes the C library take up the new TZ at once.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

// One record as the box holds it, with `at` in milliseconds. Leaving out isNew leaves the flag
// unset, which is neither read nor unread; the tests with flags do so for outgoing records.
MessageData message(const std::string& uri, Direction direction, std::int64_t at, const std::string& text,
                    std::optional<bool> isNew = std::nullopt) {
  MessageData m(pj::SipUri(uri), direction);
  m.timeStamp = at;
  m.text = text;
  m.isNewToUser = isNew;
  return m;
}

// The stored form of a conversation: one list value per key, its records in the order given, which
// these tests keep oldest first. No records give an empty list, which is not the same as a missing
// key.
zelvat::Value listOf(const std::vector<MessageData>& records) {
  zelvat::ValueList list;
  for (const auto& r : records) list.push_back(toStoredValue(r));
  return zelvat::Value::list(std::move(list));
}

contacts::ContactPtr localContact(const std::string& name, const std::string& number) {
  LocalContact record;
  record.name = name;
  record.number = number;
  return std::make_shared<contacts::Contact>(record);
}

// Seven entries make five tiles: the empty list and the value that is no list are skipped. The
// rest are ordered by the time of their last record: 30, 25, 10, 5, 4.
TEST(ConversationTiles, OneTilePerConversationNewestFirstWithItsContact) {
  auto anna = localContact("Anna Berg", "msg");
  auto office = localContact("Office", "pbx.example");
  std::vector<std::string> asked;
  // Notes each number it is asked for, so the test can also check what was looked up. A null
  // answer makes the tile fall back to the key's user part, "old" for "old@pbx", or to an empty
  // name where there is none.
  ContactByNumber byNumber = [&](const std::string& n) -> contacts::ContactPtr {
    asked.push_back(n);
    if (n == "msg") return anna;
    if (n == "pbx.example") return office;
    return nullptr;
  };
  // Deliberately not in time order, so the sorting has work to do. "msg@pbx" holds two records, so
  // its preview, direction and time must come from the later one, at 30.
  std::vector<std::pair<std::string, zelvat::Value>> entries{
      {"old@pbx", listOf({message("sip:old@pbx", Direction::incoming, 10, "first", false)})},
      {"empty@pbx", listOf({})},
      {"junk@pbx", zelvat::Value(std::string("no list"))},
      {"msg@pbx", listOf({message("sip:msg@pbx", Direction::outgoing, 20, "hello"),
                          message("sip:msg@pbx", Direction::incoming, 30, "Grüße 👋", true)})},
      {"me@pbx", listOf({message("sip:me@pbx", Direction::outgoing, 25, "sent")})},
      {"pbx.example", listOf({message("sip:pbx.example", Direction::incoming, 5, "x", false)})},
      {"other.example", listOf({message("sip:other.example", Direction::incoming, 4, "y", true)})},
  };
  auto tiles = conversationTiles(entries, byNumber);
  struct Row {
    std::string key, name, preview;
    bool outgoing, unread;
    contacts::ContactPtr contact;
  };
  const std::vector<Row> want{{"msg@pbx", "Anna Berg", "Grüße 👋", false, true, anna},
                              {"me@pbx", "me", "sent", true, false, nullptr},
                              {"old@pbx", "old", "first", false, false, nullptr},
                              {"pbx.example", "Office", "x", false, false, office},
                              {"other.example", "", "y", false, true, nullptr}};
  // Must stop the test on a mismatch, as the loop below indexes tiles by the length of want.
  ASSERT_EQ(tiles.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(tiles[i].key, want[i].key);
    EXPECT_EQ(tiles[i].name, want[i].name);
    EXPECT_EQ(tiles[i].preview, want[i].preview);
    EXPECT_EQ(tiles[i].outgoing, want[i].outgoing);
    EXPECT_EQ(tiles[i].unread, want[i].unread);
    EXPECT_EQ(tiles[i].contact, want[i].contact);
  }
  // A key without user part is looked up whole.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "other.example"), asked.end());
}

// A text of blanks alone gives nullopt rather than an empty string, so a caller can tell that
// there is nothing to send. Only the ends are trimmed: the line break inside the reply stays.
TEST(TrimmedMessage, BlanksAreNeverSent) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"hi", "hi"},
      {" Antwort ✓\nzwei ", "Antwort ✓\nzwei"},
      {"   ", std::nullopt},
      {"\n\t \r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimmedMessage(in), out) << in;
}

// Milliseconds of a local (Berlin) date and time.
std::int64_t local(int year, int month, int day, int hour, int minute) {
  // Zeroed first, so the seconds, which are not set below, are 0.
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0: March 2026 becomes tm_year 126 and tm_mon 2.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  // Negative lets mktime find out whether summer time holds on that date; a fixed 0 would shift
  // the June and April stamps by an hour and could move one near midnight to another day.
  parts.tm_isdst = -1;
  // Widened to 64 bits before the multiplication, so the milliseconds fit even where time_t is
  // narrower.
  return static_cast<std::int64_t>(std::mktime(&parts)) * 1000;
}

// displayList takes records oldest first and gives them newest first, with each day line after the
// messages of its day. Reading the result backwards therefore meets the day line before its
// messages.
TEST(DisplayList, DayLinesByLocalDateNewestFirst) {
  struct Case {
    std::string what;
    std::vector<std::int64_t> stamps;
    std::vector<std::string> shape;  // newest first: "D" day line, "M" message
  };
  // The first case shares the day of the month, so the month must count. The second lies two
  // minutes apart and still needs two lines. The fourth is 23:30 and 00:30 UTC, two dates there
  // but one in Berlin.
  const std::vector<Case> cases{
      {"5 March and 5 April", {local(2026, 3, 5, 12, 0), local(2026, 4, 5, 12, 0)}, {"M", "D", "M", "D"}},
      {"23:59 and 00:01", {local(2026, 6, 1, 23, 59), local(2026, 6, 2, 0, 1)}, {"M", "D", "M", "D"}},
      {"one day", {local(2026, 6, 1, 0, 1), local(2026, 6, 1, 12, 0), local(2026, 6, 1, 23, 59)},
       {"M", "M", "M", "D"}},
      // 23:30 UTC is already the next day in Berlin.
      {"local, not UTC", {local(2026, 1, 10, 0, 30), local(2026, 1, 10, 1, 30)}, {"M", "M", "D"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MessageData> stored;
    for (auto at : c.stamps) stored.push_back(message("sip:a@b", Direction::incoming, at, std::to_string(at)));
    auto items = displayList(stored);
    std::vector<std::string> shape;
    for (const auto& item : items) shape.push_back(item.day ? "D" : "M");
    EXPECT_EQ(shape, c.shape);
    // No records give no items, not even a day line, and front() and back() need at least one.
    if (!items.empty()) {
      EXPECT_EQ(items.front().message->timeStamp, c.stamps.back());
      EXPECT_EQ(*items.back().day, getDate(c.stamps.front()));
    }
  }
}

// Every character 10 px wide; lines break at explicit breaks and wrap at the
// width.
class FixedMeasure : public TextMeasure {
 public:
  // The counter belongs to the test, because the rule takes ownership of the measurer; it has to
  // outlive the rule.
  explicit FixedMeasure(int* layouts) : layouts_(layouts) {}
  std::vector<double> lineWidths(const std::string& text, double maxWidth) override {
    // Counts line layouts only; width() below leaves the counter alone, so the cache test sees
    // just the costly calls.
    ++*layouts_;
    std::vector<double> widths;
    // At least one character per line: with a maxWidth under 10 the quotient is 0 and the inner
    // loop would not get any shorter. A width of 207 gives 20 characters.
    std::size_t perLine = std::max<std::size_t>(1, static_cast<std::size_t>(maxWidth / 10));
    std::size_t start = 0;
    while (true) {
      auto end = text.find('\n', start);
      std::size_t length = (end == std::string::npos ? text.size() : end) - start;
      // The body runs before the test so that an empty line still yields a width of 0: "a\n\nb"
      // measures 10, 0, 10. Forty characters at width 300 give 300 and then 100.
      do {
        widths.push_back(10.0 * std::min(length, perLine));
        length -= std::min(length, perLine);
      } while (length > 0);
      // Leaves only after the last piece was measured, so a text ending in a break gets a final
      // line of width 0.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return widths;
  }
  // Unwrapped width, one step of 10 per byte: "12:34" is 50 and a space is 10, the t and s of the
  // rule. Bytes equal characters here because the cases use ASCII only.
  double width(const std::string& text) override { return 10.0 * text.size(); }

 private:
  int* layouts_;
};

// The time must fit beside the last line. With "abcdefghijklmno" (150) over "bb" (20), 130 px are
// free and nothing is added; with "abcdefg" (70) only 50 are free, so six spaces follow. A single
// line of 100 at width 200 takes a break instead, while 90 at width 207 still takes spaces.
TEST(BubbleRule, RoomForTheTimeOnAFixedWidthMeasurer) {
  struct Case {
    std::string what, text;
    double width;
    std::string shown;
  };
  // s = 10, t = 50 ("12:34"): floor((50 + 16) / 10) = 6 spaces.
  const std::vector<Case> cases{
      {"one line gets spaces", "hello", 400, "hello      "},
      {"trailing blanks go first", "hello \n\t ", 400, "hello      "},
      {"one line reaching A gets a break", "abcdefghij", 200, "abcdefghij\n"},
      {"just below A gets spaces", "abcdefghi", 207, "abcdefghi      "},
      {"wider first line gets nothing", "abcdefghijklmno\nbb", 400, "abcdefghijklmno\nbb"},
      {"first line not wide enough", "abcdefg\nbb", 400, "abcdefg\nbb      "},
      {"a wrapped long line ends short", std::string(40, 'x'), 300, std::string(40, 'x')},
      {"only blanks take no room", " \n ", 400, ""},
  };
  int layouts = 0;
  BubbleRule rule(std::make_unique<FixedMeasure>(&layouts));
  // One rule serves all cases while the width changes between them, so line metrics left from an
  // earlier width would show up as a wrong result.
  for (const auto& c : cases) EXPECT_EQ(rule.bubbleText(c.text, "12:34", c.width), c.shown) << c.what;
}

// Two different texts at width 400 cost two layouts, the repeated "hello" none. At 300 "hello" is
// measured once more and then comes from the cache, which makes three.
TEST(BubbleRule, MeasurementsAreCachedPerWidth) {
  int layouts = 0;
  BubbleRule rule(std::make_unique<FixedMeasure>(&layouts));
  rule.bubbleText("hello", "12:34", 400);
  rule.bubbleText("hello", "12:34", 400);
  rule.bubbleText("again", "12:34", 400);
  EXPECT_EQ(layouts, 2);
  rule.bubbleText("hello", "12:34", 300);  // a new width drops the line metrics
  rule.bubbleText("hello", "12:34", 300);
  EXPECT_EQ(layouts, 3);
  EXPECT_EQ(rule.layouts(), 3);
}

// The models live on the worker thread, so the tests reach them through on() and awaitOn() and
// poll with waitUntil() for what arrives later. Time passes for them only when a test advances the
// virtual clock.
class MessagesModelTest : public CallLogFixture {
 protected:
  void SetUp() override {
    CallLogFixture::SetUp();
    on([this] {
      control.identityValue.domain = "pbx.example";
      control.identityValue.username = "me";
      control.identityValue.secure = false;
      installCallControl(&control);
    });
  }
  // The order matters: a page that goes leaves its views behind for a while, so they are forgotten
  // only after it is gone, or the next test could open with this one's thread. The call control
  // goes last, once no model is left here to use it.
  void cleanUpOnWorker() override {
    page.reset();
    thread.reset();
    MessagesModel::forgetKeptViews();
    installCallControl(nullptr);
  }

  // Replaces the whole list under the key and returns when it is stored. It writes to the box
  // directly, past MessageHelper, so an open thread learns of it only through its watch.
  void put(const std::string& key, const std::vector<MessageData>& records) {
    awaitOn(**worker, [key, records]() -> rt::Task<void> {
      auto opening = ZelvatHelper::instance().messages();
      auto box = co_await opening;
      auto storing = box->put(zelvat::Key(key), listOf(records));
      co_await storing;
    });
  }
  // Reads the box itself rather than the thread's copy. A key without a list gives an empty
  // vector.
  std::vector<MessageData> storedList(const std::string& key) {
    return awaitOn(**worker, [key]() -> rt::Task<std::vector<MessageData>> {
      auto opening = ZelvatHelper::instance().messages();
      auto box = co_await opening;
      auto reading = box->get(zelvat::Key(key));
      zelvat::Value value = co_await reading;
      std::vector<MessageData> out;
      if (value.kind() == zelvat::Value::Kind::list)
        for (const auto& v : value.asList()) out.push_back(*fromStoredValue<MessageData>(v));
      co_return out;
    });
  }
  MessagesModel::Options options(const std::string& address = "") {
    MessagesModel::Options o;
    o.peerAddress = address;
    // Collects what would go to the engine; nothing answers it, so a sent message is not followed
    // by an acceptance.
    o.send = [this](const Json& m) { sent.push_back(m); };
    return o;
  }
  // Returns once the page has loaded. The tests reset an old page before calling this: the
  // assignment alone would build the new page while the old one still existed.
  void openPage(const std::string& address = "") {
    on([this, address] {
      page = std::make_unique<MessagesModel>(options(address));
      page->initState();
    });
    ASSERT_TRUE(waitUntil([&] { return on([this] { return page->loaded(); }); }));
  }
  void openThread(const std::string& key) {
    on([this, key] {
      // A thread without a page around it: closing only raises the counter, and messages go to the
      // same list as the page's.
      thread = std::make_shared<ThreadModel>(key, nullptr, [this] { ++closed; },
                                             [this](const Json& m) { sent.push_back(m); });
      thread->start();
    });
    ASSERT_TRUE(waitUntil([&] { return on([this] { return thread->loaded(); }); }));
  }
  std::size_t shownMessages() {
    return on([this] {
      std::size_t n = 0;
      // Day lines are items too, so items().size() would be larger: one stored message makes two
      // items.
      for (const auto& item : thread->items()) n += item.message ? 1 : 0;
      return n;
    });
  }
  // The typing notices sent so far, in order.
  std::vector<bool> typings() {
    // Read on the worker because it is written there, which saves a lock. Other messages, such as
    // "sendMessage", are passed over.
    return on([this] {
      std::vector<bool> out;
      for (const auto& m : sent)
        if (m["what"] == "messageTyping") out.push_back(m["typing"].get<bool>());
      return out;
    });
  }

  // Declared before the models, so it is destroyed after them.
  VirtualClockScope time;
  TestCallControl control;
  std::unique_ptr<MessagesModel> page;
  std::shared_ptr<ThreadModel> thread;
  std::vector<Json> sent;  // written on the worker only
  int closed = 0;
};

TEST_F(MessagesModelTest, OpeningAThreadClearsThreeUnreadWithOneWrite) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", true),
            message("sip:msg@pbx.example", Direction::outgoing, 2, "b"),
            message("sip:msg@pbx.example", Direction::incoming, 3, "c", true),
            message("sip:msg@pbx.example", Direction::incoming, 4, "d", true)});
  auto writes = std::make_shared<int>(0);
  // Set up after the put above, so the test's own write is not counted, and limited to this key.
  auto watch = awaitOn(**worker, [key, writes] {
    return ZelvatHelper::instance().listen(ZelvatBoxes::messages, [writes] { ++*writes; }, zelvat::Key(key));
  });
  openThread(key);
  EXPECT_EQ(shownMessages(), 4u);
  EXPECT_EQ(on([this] { return thread->items().front().message->text; }), "d");
  // Compared with true rather than with false, as the outgoing record has no flag at all and may
  // keep it that way.
  for (const auto& r : storedList(key)) EXPECT_NE(r.isNewToUser, true) << r.text;
  // The write back raised one change; the reload it caused found nothing to write.
  ASSERT_TRUE(waitUntil([&] { return on([&] { return *writes; }) >= 1; }));
  // Gives a second write the chance to happen before the count: the clock moves on, and the empty
  // call below passes once through the worker.
  time.clock->advance(std::chrono::seconds(1));
  on([] {});
  EXPECT_EQ(on([&] { return *writes; }), 1);
  on([&] { watch.cancel(); });
}

TEST_F(MessagesModelTest, AMessageFiledBetweenTheReadAndTheWriteOfMarkingSurvives) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", true)});
  auto records = awaitOn(**worker, [key]() -> rt::Task<std::vector<MessageData>> {
    auto& helper = MessageHelper::instance();
    // Both operations are called before either is awaited, so the append can fall between the
    // marking's read and its write. A marking that wrote back the list it had read would lose
    // "late".
    auto marking = helper.markRead(key);
    auto filing = helper.append(pj::NamedUri::parse1("<sip:msg@pbx.example>", true).value(), "id-2", "late");
    auto marked = co_await marking;
    co_await filing;
    co_return marked;
  });
  // markRead returns the records it marked, so the late one is not among them, though the box
  // holds both.
  EXPECT_EQ(records.size(), 1u);
  auto stored = storedList(key);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].isNewToUser, false);
  EXPECT_EQ(stored[1].text, "late");
  EXPECT_EQ(stored[1].isNewToUser, true);
}

TEST_F(MessagesModelTest, AnEmptyThreadShowsTheFirstMessageThroughTheWatch) {
  const std::string key = "new@pbx.example";
  // Nothing is stored under the key yet, so the thread has to watch a key that does not exist.
  openThread(key);
  EXPECT_EQ(shownMessages(), 0u);
  put(key, {message("sip:new@pbx.example", Direction::incoming, 1, "first", true)});
  ASSERT_TRUE(waitUntil([&] { return shownMessages() == 1u; }));
}

TEST_F(MessagesModelTest, SendTrimsAddressesThePeerWithTheTransportAndNeverSendsBlanks) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", false)});
  openThread(key);
  // The stored URI has no transport; the thread adds it, and the message sent below carries the
  // same address.
  EXPECT_EQ(on([this] { return thread->peer().toString(); }), "sip:msg@pbx.example;transport=TCP");
  EXPECT_EQ(on([this] { return thread->name(); }), "msg");
  EXPECT_EQ(on([this] { return thread->sendMessage("   \n"); }), SendResult::blank);
  // Moves the clock away from the moment the thread was opened, so the time stamp checked below
  // can only match if it was taken on sending.
  time.clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(on([this] { return thread->sendMessage(" Antwort ✓\nzwei "); }), SendResult::sent);
  auto messages = on([this] { return sent; });
  // Exactly one, so the blank text before it sent nothing.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["what"], "sendMessage");
  auto data = MessageData::fromJson(messages[0]["data"]);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text, "Antwort ✓\nzwei");
  EXPECT_EQ(data->direction, Direction::outgoing);
  EXPECT_FALSE(data->pending);
  EXPECT_EQ(data->timeStamp, on([] { return rt::nowMillis(); }));
  EXPECT_EQ(data->uriText, "sip:msg@pbx.example;transport=TCP");
  // Nothing is filed before the peer accepted it.
  EXPECT_EQ(storedList(key).size(), 1u);
}

TEST_F(MessagesModelTest, APeersTypingEndsThirtySecondsAfterItsLastNotice) {
  openThread("msg@pbx.example");
  on([&] { MessageHelper::instance().setTyping(pj::SipUri("sip:msg@pbx.example"), true); });
  ASSERT_TRUE(waitUntil([&] { return on([this] { return thread->peerTyping(); }); }));
  // The second notice comes at 20 s and moves the end from 30 s to 50 s. At 49 s the peer still
  // types, which the first notice alone would not explain; at 51 s it has stopped.
  time.clock->advance(std::chrono::seconds(20));
  on([&] { MessageHelper::instance().setTyping(pj::SipUri("sip:msg@pbx.example"), true); });
  time.clock->advance(std::chrono::seconds(29));
  EXPECT_TRUE(on([this] { return thread->peerTyping(); }));
  time.clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(waitUntil([&] { return !on([this] { return thread->peerTyping(); }); }));
}

TEST_F(MessagesModelTest, OwnTypingNoticesFollowTheFieldWithASevenSecondIdleTimer) {
  openThread("msg@pbx.example");
  on([this] { thread->userEdited("a"); });
  EXPECT_EQ(typings(), std::vector<bool>{true});
  // The edit at 3 s moves the idle end from 7 s to 10 s: at 9 s nothing has gone out, at 11 s
  // false has. The edit after that counts as a new start and sends true again.
  time.clock->advance(std::chrono::seconds(3));
  on([this] { thread->userEdited("ab"); });  // restarts the timer, sends nothing
  EXPECT_EQ(typings(), std::vector<bool>{true});
  time.clock->advance(std::chrono::seconds(6));
  EXPECT_EQ(typings(), std::vector<bool>{true});
  time.clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(typings(), (std::vector<bool>{true, false}));
  on([this] { thread->userEdited("abc"); });
  EXPECT_EQ(typings(), (std::vector<bool>{true, false, true}));
  on([this] { thread->userEdited(""); });  // deleted: false at once
  EXPECT_EQ(typings(), (std::vector<bool>{true, false, true, false}));
  auto first = on([this] {
    for (const auto& m : sent)
      if (m["what"] == "messageTyping") return m;
    return Json();
  });
  EXPECT_EQ(first["uri"]["uriString"], "sip:msg@pbx.example;transport=TCP");

  // The page going does not stop the timer: false still goes out.
  on([this] { thread->userEdited("x"); });
  // The test gives up its reference one moment after "x" sent true; the pending timer must still
  // reach the send callback, or the peer would go on showing the typing.
  on([this] { thread.reset(); });
  time.clock->advance(std::chrono::seconds(8));
  EXPECT_EQ(typings(), (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(MessagesModelTest, TypingIndicationOffSendsNothingUntilATimerExistedThenOnlyFalse) {
  auto store = std::make_shared<MemoryConfigStore>();
  MemoryConfigSource source(store);
  // Installed before the thread opens, so the thread reads and follows the setting from this
  // store.
  on([&] { setConfigBoxSource(&source); });
  auto setIndication = [&](bool value) {
    Messaging messaging;
    messaging.sendTypingIndication = value;
    ASSERT_TRUE(awaitOn(**worker, [messaging] { return CfgTools::store(messaging); }));
  };
  // Waits until the thread itself has seen the value; that the store took it does not mean the
  // thread already knows.
  auto follows = [&](bool value) {
    return waitUntil([&] { return on([&] { return thread->getMessaging().sendTypingIndication == value; }); });
  };
  setIndication(false);
  openThread("msg@pbx.example");
  ASSERT_TRUE(follows(false));
  // With the setting off and no timer ever started, neither typing nor deleting sends anything,
  // not even false.
  on([this] {
    thread->userEdited("a");
    thread->userEdited("");
  });
  EXPECT_TRUE(typings().empty());

  setIndication(true);
  ASSERT_TRUE(follows(true));
  on([this] { thread->userEdited("a"); });
  setIndication(false);
  ASSERT_TRUE(follows(false));
  // The edit before the switch sent true and started a timer. Now each of the two edits sends
  // false, although the field is not empty, hence true, false, false.
  on([this] {
    thread->userEdited("ab");
    thread->userEdited("abc");
  });
  EXPECT_EQ(typings(), (std::vector<bool>{true, false, false}));
  time.clock->advance(std::chrono::seconds(8));  // the cancelled timer stays quiet
  EXPECT_EQ(typings(), (std::vector<bool>{true, false, false}));
  // The thread goes first because it follows the setting; the source is a local of this test and
  // must be uninstalled before it ends.
  on([&] {
    thread.reset();
    setConfigBoxSource(nullptr);
  });
}

TEST_F(MessagesModelTest, WithTextSelectedAnArrivingMessageWaitsForTheSelectionToClear) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", false)});
  openThread(key);
  on([this] { thread->setSelection(true); });
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", false),
            message("sip:msg@pbx.example", Direction::incoming, 2, "b", true)});
  // Waits for the change to arrive first: without this, a count of 1 could just mean that it had
  // not been noticed yet.
  ASSERT_TRUE(waitUntil([&] { return on([this] { return thread->hasDeferred(); }); }));
  EXPECT_EQ(shownMessages(), 1u);
  // Clearing the selection applies the held list within the call, so the next check needs no
  // waiting.
  on([this] { thread->setSelection(false); });
  EXPECT_EQ(shownMessages(), 2u);
  EXPECT_FALSE(on([this] { return thread->hasDeferred(); }));
}

TEST_F(MessagesModelTest, ViewsAreKeptForThreeSecondsAfterThePageWent) {
  openPage("msg@pbx.example");
  EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::thread);
  EXPECT_EQ(on([this] { return page->thread()->key(); }), "msg@pbx.example");
  // Kept only to compare addresses: it shows that the very same thread comes back, not a new one
  // for the same key.
  auto* kept = on([this] { return page->thread().get(); });

  // Made again within 3 s without an address: the same thread.
  on([this] { page.reset(); });
  time.clock->advance(std::chrono::seconds(2));
  openPage();
  EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::thread);
  EXPECT_EQ(on([this] { return page->thread().get(); }), kept);
  // An address is not used then either.
  on([this] { page.reset(); });
  // No time has passed since the reset, so the kept thread wins over the address given.
  openPage("other@pbx.example");
  EXPECT_EQ(on([this] { return page->thread()->key(); }), "msg@pbx.example");

  // The thread's back arrow closes to the overview.
  on([this] { page->thread()->close(); });
  EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::overview);
  EXPECT_EQ(on([this] { return page->thread(); }), nullptr);

  // After more than 3 s: the overview, or the given address.
  on([this] { page->showContactSearch(); });
  on([this] { page.reset(); });
  time.clock->advance(std::chrono::seconds(1));
  openPage();
  EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::search);
  on([this] { page.reset(); });
  time.clock->advance(std::chrono::seconds(4));
  openPage();
  EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::overview);
  on([this] { page.reset(); });
  time.clock->advance(std::chrono::seconds(4));
  openPage("other@pbx.example");
  EXPECT_EQ(on([this] { return page->thread()->key(); }), "other@pbx.example");
}

TEST_F(MessagesModelTest, TheContactSearchOpensAThreadOnlyForAUser) {
  openPage();
  on([this] { page->showContactSearch(); });
  EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::search);
  EXPECT_TRUE(on([this] { return page->searchShown(); }));

  struct Case {
    std::string what;
    contacts_page::DialRequest request;
    std::optional<std::string> key;  // none: nothing opens
  };
  // Without a user part nothing opens and the search stays. In the last case the contact's URI
  // wins over the typed "201", and its own domain is kept.
  const std::vector<Case> cases{
      {"empty field", {std::string(""), std::nullopt, nullptr, {}}, std::nullopt},
      {"nothing at all", {std::nullopt, std::nullopt, nullptr, {}}, std::nullopt},
      {"a domain alone", {std::string("pbx.example"), std::nullopt, nullptr, {}}, std::nullopt},
      {"a typed number", {std::string("201"), std::nullopt, nullptr, {}}, "201@pbx.example"},
      {"the contact's URI", {std::string("201"), std::string("sip:anna@other.example"), nullptr, {}},
       "anna@other.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on([this, c] {
      // Goes back to the search each time, since the case before may have left a thread open.
      page->showContactSearch();
      page->numberChosen(c.request);
    });
    if (!c.key) {
      EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::search);
      EXPECT_EQ(on([this] { return page->thread(); }), nullptr);
    } else {
      EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::thread);
      EXPECT_EQ(on([this] { return page->thread()->key(); }), *c.key);
      EXPECT_FALSE(on([this] { return page->searchShown(); }));
    }
  }
  // The message action of a number: its address.
  on([this] {
    page->showContactSearch();
    // The address already has its domain and becomes the key unchanged.
    page->messageAction("301@pbx.example", nullptr);
  });
  EXPECT_EQ(on([this] { return page->thread()->key(); }), "301@pbx.example");
  // Back from a thread opened from the search: the overview.
  on([this] { page->thread()->close(); });
  EXPECT_EQ(on([this] { return page->view(); }), MessagesPage::overview);
}

TEST_F(MessagesModelTest, DeletingRemovesTheKeyAndCloses) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", false)});
  openThread(key);
  // Waits for the deletion to end, so the close callback has run, exactly once, and the box can be
  // read straight away.
  awaitOn(**worker, [this] { return thread->deleteConversation(); });
  EXPECT_EQ(on([this] { return closed; }), 1);
  EXPECT_TRUE(storedList(key).empty());
}

}  // namespace
