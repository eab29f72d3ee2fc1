// The text-message store on the real "messages" box, the unread counts with
// their notification, and typing on the virtual clock.
#include "helper/message_helper.h"

#include "main_call_fixture.h"

using main_call_test::MainCallTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The result is dereferenced unchecked, so the text must be one that parses.
pj::NamedUri sender(const std::string& text) { return *pj::NamedUri::parse1(text); }

// The key is taken by value because the coroutine may be suspended after the caller's string is
// gone.
rt::Task<std::vector<MessageData>> conversation(std::string key) {
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  auto reading = box->get(zelvat::Key(key));
  auto value = co_await reading;
  std::vector<MessageData> out;
  // A key that was never written reads as null, which becomes an empty conversation.
  if (value.isNull()) co_return out;
  for (const auto& entry : value.asList()) out.push_back(*fromStoredValue<MessageData>(entry));
  co_return out;
}

// Taking the vector by value keeps the tasks alive in the coroutine until the last one has been
// awaited.
rt::Task<void> appendAll(std::vector<rt::Task<void>> tasks) {
  for (auto& task : tasks) co_await task;
}

class Messages : public MainCallTest {
 protected:
  // Virtual time for the typing timer, and a real store on the test's folder.
  void SetUp() override { start(true, true); }

  void append(const std::string& from, std::optional<std::string> id, const std::string& body) {
    awaitOn(**worker, [from, id, body] { return MessageHelper::instance().append(sender(from), id, body); });
  }
  std::vector<MessageData> read(const std::string& key) {
    return awaitOn(**worker, [key] { return conversation(key); });
  }
  std::vector<pj::RecordingNotifications::Message> notes() {
    return on([] {
      auto* n = dynamic_cast<pj::RecordingNotifications*>(pj::CallServices::instance().notifications.get());
      // Returns a copy made on the worker, so the test thread never reads the list while it grows.
      return n->messages;
    });
  }
};

TEST_F(Messages, FirstMessageCreatesTheConversationAndNotifiesWithCounts) {
  append("\"Bob\" <sip:bob@pbx.example>", "id-1", "hello");
  // The key is the address without display name and scheme, while uriText below keeps "sip:".
  auto list = read("bob@pbx.example");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].direction, Direction::incoming);
  EXPECT_EQ(list[0].text, "hello");
  EXPECT_EQ(list[0].id, "id-1");
  EXPECT_EQ(list[0].isNewToUser, true);
  EXPECT_EQ(list[0].uriText, "sip:bob@pbx.example");
  auto shown = notes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].unreadMessages, 1);
  EXPECT_EQ(shown[0].unreadChats, 1);
  EXPECT_EQ(shown[0].name, "Bob");
  EXPECT_EQ(shown[0].text, "hello");
}

// A known id overwrites the stored text in place and stays silent: two appends, one record, one
// notification.
TEST_F(Messages, SameIdTwiceIsOneRecordWithTheLaterTextAndOneNotification) {
  append("<sip:bob@pbx.example>", "id-1", "first");
  append("<sip:bob@pbx.example>", "id-1", "second");
  auto list = read("bob@pbx.example");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "second");
  EXPECT_EQ(notes().size(), 1u);
  // The sender has no display name here, so the user part of the address is shown.
  EXPECT_EQ(notes()[0].name, "bob");
}

TEST_F(Messages, NoIdTwiceIsTwoRecordsWithTheirOwnIds) {
  append("<sip:bob@pbx.example>", std::nullopt, "one");
  append("<sip:bob@pbx.example>", std::nullopt, "two");
  auto list = read("bob@pbx.example");
  ASSERT_EQ(list.size(), 2u);
  // Both ids must exist before the next lines dereference them.
  ASSERT_TRUE(list[0].id && list[1].id);
  // 36 characters is the length of a UUID text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(list[0].id->size(), 36u);
  EXPECT_NE(list[0].id, list[1].id);
  auto shown = notes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].unreadMessages, 2);
  // Messages and chats are counted apart: two unread messages from one sender are still one chat.
  EXPECT_EQ(shown[1].unreadChats, 1);
}

TEST_F(Messages, SentAndReadMessagesDoNotCount) {
  MessageData sent(pj::SipUri("sip:bob@pbx.example"), Direction::outgoing);
  sent.text = "mine";
  // This local hides the fixture's read(), which is why the calls below go through this->.
  MessageData read(pj::SipUri("sip:carol@pbx.example"), Direction::incoming);
  read.isNewToUser = false;
  awaitOn(**worker, [sent] { return MessageHelper::instance().storeData("bob@pbx.example", sent); });
  awaitOn(**worker, [read] { return MessageHelper::instance().storeData("carol@pbx.example", read); });
  auto counts = awaitOn(**worker, [] { return MessageHelper::instance().getUnreadMessageCount(); });
  EXPECT_EQ(counts, std::make_pair(0, 0));
  append("<sip:carol@pbx.example>", "c-2", "new");
  counts = awaitOn(**worker, [] { return MessageHelper::instance().getUnreadMessageCount(); });
  // Carol's conversation now holds two messages, but only the new one counts.
  EXPECT_EQ(counts, std::make_pair(1, 1));
  EXPECT_EQ(this->read("carol@pbx.example").size(), 2u);
  EXPECT_EQ(this->read("bob@pbx.example")[0].text, "mine");
}

TEST_F(Messages, FiftyMessagesBackToBackAreAllThereAfterARestart) {
  awaitOn(**worker, [] {
    // All 50 tasks exist before the first is awaited. Each append changes the same stored list, so
    // one working from an outdated list would lose entries.
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 50; i++) {
      tasks.push_back(MessageHelper::instance().append(sender("<sip:bob@pbx.example>"), "m" + std::to_string(i),
                                                       "text " + std::to_string(i)));
    }
    return appendAll(std::move(tasks));
  });
  // Ends both the worker and the storage worker. The folder stays, so the list read afterwards
  // comes from what was written there.
  stop();
  start(true, true);
  auto list = read("bob@pbx.example");
  ASSERT_EQ(list.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(list[i].text, "text " + std::to_string(i));
}

TEST_F(Messages, TypingAnnouncesOnlyChangesAndEndsAfter30sWithoutAnEvent) {
  // The counter is shared with the callback, and its address serves as the key for deregistering.
  std::shared_ptr<std::atomic<int>> events = std::make_shared<std::atomic<int>>(0);
  pj::SipUri bob("sip:bob@pbx.example");
  on([events] { MessageHelper::instance().registerVoidFor({events.get()}, [events] { ++*events; }, {0}); });
  on([bob] {
    MessageHelper::instance().setTyping(bob, true);
    // Repeating the same state changes nothing and raises no second event.
    MessageHelper::instance().setTyping(bob, true);
  });
  // Events are delivered after the job that caused them; the empty job lets that happen before the
  // count is read.
  on([] {});
  EXPECT_EQ(events->load(), 1);
  // One second short of the limit, so the typing state must still stand.
  advance(seconds(29));
  EXPECT_TRUE(on([bob] { return MessageHelper::instance().isTyping(bob); }));
  on([bob] { MessageHelper::instance().setTyping(bob, false); });
  on([] {});
  EXPECT_EQ(events->load(), 2);
  EXPECT_FALSE(on([bob] { return MessageHelper::instance().isTyping(bob); }));
  on([bob] { MessageHelper::instance().setTyping(bob, true); });
  // A fresh start gets the full 30 seconds, and exactly 30 are enough to end it.
  advance(seconds(30));
  EXPECT_FALSE(on([bob] { return MessageHelper::instance().isTyping(bob); }));
  EXPECT_FALSE(on([] { return MessageHelper::instance().isTyping(pj::SipUri("sip:carol@pbx.example")); }));
  // Start, stop and start again make three; the end by timeout adds none.
  EXPECT_EQ(events->load(), 3);
  on([events] { MessageHelper::instance().deregister({events.get()}); });
}

}  // namespace
