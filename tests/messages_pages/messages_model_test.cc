// The messages screen's model on a real "messages" box: tiles, opening a
// thread (flags cleared with one write, an append in between kept),
// sending, and the peer's typing ending without an event.
#include "call_log_fixture.h"
#include "helper/message_helper.h"
#include "pj/messages/port_message.h"
#include "ui/messages/messages_model.h"
#include "virtual_clock_scope.h"

using namespace call_log_test;
using namespace messages;

namespace {

MessageData message(const std::string& uri, Direction direction, std::int64_t at, const std::string& text,
                    std::optional<bool> isNew = std::nullopt) {
  MessageData m(pj::SipUri(uri), direction);
  m.timeStamp = at;
  m.text = text;
  m.isNewToUser = isNew;
  return m;
}

zelvat::Value listOf(const std::vector<MessageData>& records) {
  zelvat::ValueList list;
  for (const auto& r : records) list.push_back(toStoredValue(r));
  return zelvat::Value::list(std::move(list));
}

TEST(ConversationTiles, OneTilePerConversationNewestFirst) {
  std::vector<std::pair<std::string, zelvat::Value>> entries{
      {"old@pbx", listOf({message("sip:old@pbx", Direction::incoming, 10, "first", false)})},
      {"empty@pbx", listOf({})},
      {"junk@pbx", zelvat::Value(std::string("no list"))},
      {"new@pbx", listOf({message("sip:new@pbx", Direction::outgoing, 20, "hello"),
                          message("sip:new@pbx", Direction::incoming, 30, "Grüße 👋", true)})},
      {"me@pbx", listOf({message("sip:me@pbx", Direction::outgoing, 25, "sent")})},
      {"@odd", listOf({message("sip:odd", Direction::incoming, 5, "x", false)})},
  };
  auto tiles = conversationTiles(entries);
  struct Row {
    std::string key, name, preview;
    bool outgoing, unread;
  };
  const std::vector<Row> want{{"new@pbx", "new", "Grüße 👋", false, true},
                              {"me@pbx", "me", "sent", true, false},
                              {"old@pbx", "old", "first", false, false},
                              {"@odd", "@odd", "x", false, false}};
  ASSERT_EQ(tiles.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(tiles[i].key, want[i].key);
    EXPECT_EQ(tiles[i].name, want[i].name);
    EXPECT_EQ(tiles[i].preview, want[i].preview);
    EXPECT_EQ(tiles[i].outgoing, want[i].outgoing);
    EXPECT_EQ(tiles[i].unread, want[i].unread);
  }
}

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

class MessagesModelTest : public CallLogFixture {
 protected:
  void cleanUpOnWorker() override { model.reset(); }

  void put(const std::string& key, const std::vector<MessageData>& records) {
    awaitOn(**worker, [key, records]() -> rt::Task<void> {
      auto opening = ZelvatHelper::instance().messages();
      auto box = co_await opening;
      auto storing = box->put(zelvat::Key(key), listOf(records));
      co_await storing;
    });
  }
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
  void open() {
    on([this] {
      model = std::make_unique<MessagesModel>([this](const Json& m) { sent.push_back(m); });
      model->initState();
    });
    ASSERT_TRUE(waitUntil([&] { return on([this] { return model->loaded(); }); }));
  }
  template <typename F>
  auto onModel(F fn) {
    return on([this, fn] { return fn(*model); });
  }

  VirtualClockScope time;
  std::unique_ptr<MessagesModel> model;
  std::vector<Json> sent;  // written on the worker only
};

TEST_F(MessagesModelTest, OpeningAThreadClearsThreeUnreadAndShowsItNewestFirst) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", true),
            message("sip:msg@pbx.example", Direction::outgoing, 2, "b"),
            message("sip:msg@pbx.example", Direction::incoming, 3, "c", true),
            message("sip:msg@pbx.example", Direction::incoming, 4, "d", true)});
  open();
  ASSERT_TRUE(waitUntil([&] { return onModel([](auto& m) { return m.tiles().size(); }) == 1u; }));
  EXPECT_TRUE(onModel([](auto& m) { return m.tiles()[0].unread; }));

  on([&] { (void)model->showConversation(key); });
  ASSERT_TRUE(waitUntil([&] { return onModel([](auto& m) { return m.thread().size(); }) == 4u; }));
  EXPECT_EQ(onModel([](auto& m) { return m.view(); }), MessagesPage::thread);
  EXPECT_EQ(onModel([](auto& m) { return m.thread().front().text + m.thread().back().text; }), "da");
  for (const auto& r : storedList(key)) EXPECT_NE(r.isNewToUser, true) << r.text;
  ASSERT_TRUE(waitUntil([&] { return !onModel([](auto& m) { return m.tiles()[0].unread; }); }));

  on([&] { model->comeBackFromThread(); });
  EXPECT_EQ(onModel([](auto& m) { return m.view(); }), MessagesPage::overview);
  EXPECT_TRUE(onModel([](auto& m) { return m.thread().empty(); }));
}

TEST_F(MessagesModelTest, AMessageFiledBetweenTheReadAndTheWriteOfMarkingSurvives) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", true)});
  auto records = awaitOn(**worker, [key]() -> rt::Task<std::vector<MessageData>> {
    auto& helper = MessageHelper::instance();
    auto marking = helper.markRead(key);
    auto filing = helper.append(pj::NamedUri::parse1("<sip:msg@pbx.example>", true).value(), "id-2", "late");
    auto marked = co_await marking;
    co_await filing;
    co_return marked;
  });
  EXPECT_EQ(records.size(), 1u);
  auto stored = storedList(key);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].isNewToUser, false);
  EXPECT_EQ(stored[1].text, "late");
  EXPECT_EQ(stored[1].isNewToUser, true);
}

TEST_F(MessagesModelTest, SendTrimsAndNeverSendsBlanks) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example;transport=tls", Direction::incoming, 1, "a", false)});
  open();
  on([&] { (void)model->showConversation(key); });
  ASSERT_TRUE(waitUntil([&] { return onModel([](auto& m) { return m.thread().size(); }) == 1u; }));
  EXPECT_FALSE(onModel([](auto& m) { return m.sendMessage("   \n"); }));
  EXPECT_TRUE(onModel([](auto& m) { return m.sendMessage(" Antwort ✓\nzwei "); }));
  auto messages = on([this] { return sent; });
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["what"], "sendMessage");
  auto data = MessageData::fromJson(messages[0]["data"]);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text, "Antwort ✓\nzwei");
  EXPECT_EQ(data->direction, Direction::outgoing);
  EXPECT_EQ(data->uri().userAtHost(), key);
  // Nothing is filed before the peer accepted it.
  EXPECT_EQ(storedList(key).size(), 1u);
}

TEST_F(MessagesModelTest, APeersTypingEndsThirtySecondsAfterItsLastNotice) {
  const std::string key = "msg@pbx.example";
  put(key, {message("sip:msg@pbx.example", Direction::incoming, 1, "a", false)});
  open();
  on([&] { (void)model->showConversation(key); });
  ASSERT_TRUE(waitUntil([&] { return onModel([](auto& m) { return m.thread().size(); }) == 1u; }));
  int typingEvents = 0;
  on([&] {
    model->registerVoidFor({&typingEvents}, [&] { ++typingEvents; }, {static_cast<int>(MessagesChange::typing)});
    MessageHelper::instance().setTyping(pj::SipUri("sip:msg@pbx.example"), true);
  });
  EXPECT_TRUE(onModel([](auto& m) { return m.peerTyping(); }));
  time.clock->advance(std::chrono::seconds(29));
  EXPECT_TRUE(onModel([](auto& m) { return m.peerTyping(); }));
  int before = on([&] { return typingEvents; });
  time.clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(waitUntil([&] { return on([&] { return typingEvents; }) > before; }));
  EXPECT_FALSE(onModel([](auto& m) { return m.peerTyping(); }));
  on([&] { model->deregister({&typingEvents}); });
}

}  // namespace
