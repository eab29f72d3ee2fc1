// Voicemail monitoring and download on the main worker: boxes, message
// lists, subscriptions, notices and pickup through the call-control and
// notification stand-ins, downloads into the private folder; against the
// PBX mock over HTTPS on the virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "bounded_time.h"
#include "feature_handling/vmb_manager.h"
#include "feature_handling/voicemail_download.h"
#include "helper/app_state.h"
#include "pbx_features_fixture.h"
#include "pj/call_services.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using logging::Level;
using pj::Mode;
namespace fs = std::filesystem;

// Takes a Json value so that the tests can write routes without raw strings. The qualified call is
// needed: the plain name would find this function again instead of the one that takes the dumped
// text.
Json jsonAnswer(const Json& body) { return pbxtest::jsonAnswer(body.dump()); }
// A box without a number has no "callnumber" key at all, rather than a null. The tests of the own
// box rely on that when they expect the number to come from the identity.
Json box(int id, std::optional<std::string> number) {
  Json b = {{"id", id}, {"name", "Box " + std::to_string(id)}, {"active", 1}, {"type", 0}};
  if (number) b["callnumber"] = *number;
  return b;
}
// The box id is fixed at 5, so these messages belong to box(5, ...). A test that needs another box
// overwrites "boxid" afterwards.
Json message(int id, int isNew, int type = 0) {
  return {{"id", id},         {"boxid", 5},           {"msgtype", type},      {"isnewmsg", isNew},
          {"msgdate", "01.02.26"}, {"msgtime", "10:00:00"}, {"msglength", "00:00:07"}, {"extrufnr", "0301234"}};
}
// A missing list and an empty one both give an empty vector, so this cannot tell them apart. Ids
// are read as int: it suits only tests whose ids are small whole numbers.
std::vector<int> idsOf(const std::optional<std::vector<Json>>& list) {
  std::vector<int> ids;
  if (list) {
    for (const Json& m : *list) ids.push_back(m["id"].get<int>());
  }
  return ids;
}

// The manager lives on the main worker while the tests run on their own thread, so its state is
// read through run(), await() or vmb(). A usual test calls serveBoxes, then startManager, waits
// until monitoring has begun, and only then sends summaries. Waiting moves the virtual clock and
// also takes real time, because the mock server answers in real time.
class VoicemailTest : public pbxtest::PbxFeaturesTest {
 protected:
  void SetUp() override {
    PbxFeaturesTest::SetUp();
    run([this] {
      auto notices = std::make_shared<pj::RecordingNotifications>();
      pj::CallServices::instance().notifications = notices;
      notices_ = notices.get();
    });
  }

  // The PBX mock with an identity whose own box number is `vmb`.
  void serveBoxes(const Json& routes, std::optional<std::string> vmb) {
    // The server has to be up first, as its port goes into the identity. The identity stored last
    // is the one with the box number, which may also be left empty.
    servePbx(routes);
    Identity id = identity("localhost:" + std::to_string(server_->port()));
    id.vmb = vmb;
    store_->put("identity", id);
  }
  // New routes on the same port.
  void reroute(const Json& routes) {
    // The order matters: the port is read and the requests are saved while the old server still
    // exists, and it is destroyed before the new one binds the same port. Without the saved
    // requests, requestsTo would fall back to a smaller count after a change of routes.
    const int port = server_->port();
    for (auto& r : server_->requests()) earlier_.push_back(r);
    server_.reset();
    server_ = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work_.path(), port);
    // The client may still hold a connection to the old server: one
    // request may fail on it before the new server is reached.
    for (int i = 0; i < 3 && server_->requests().empty(); i++) {
      // The answer is of no interest, only that the new server has seen a request. The loop ends
      // as soon as it has, after three tries at most, and requestsTo does not count these because
      // it compares the path.
      await([] { return Api::instance().fetch("ping", {}); });
    }
  }
  // Moves the clock on until the PBX has been quiet for a while.
  void settle() {
    // Eight rounds make 800 ms on the virtual clock and about 240 ms of real time. There is no
    // condition to wait for: this serves tests which expect that nothing happens, and gives an
    // unwanted request or notice the time to show up.
    for (int i = 0; i < 8; i++) {
      clock_->advance(100ms);
      std::this_thread::sleep_for(30ms);
    }
  }
  // Runs the jobs the worker has queued, and those they queue, a few deep.
  void drain() {
    for (int i = 0; i < 6; i++) run([] {});
  }
  // Message lists the web API has answered (lists of records).
  int listAnswers() {
    // Found from the log: an answer that begins with a bracket is a list, and "msgtype" tells
    // messages from boxes, which have only "type". An empty message list holds no "msgtype" and is
    // therefore not counted.
    int n = 0;
    for (const auto& r : records()) {
      n += r.loggerName == "PbxWebApi" && r.message.starts_with("web api answered [") &&
           r.message.find("\"msgtype\"") != std::string::npos;
    }
    return n;
  }
  // A summary, and its processing up to the list it reads.
  void summaryRead(const std::string& number, const std::string& body) {
    // The count is taken before the summary is sent, or a quick answer would be missed. The loop
    // gives up after 250 rounds, which are 12.5 s of virtual and 5 s of real time. It needs a
    // route with at least one message, since listAnswers does not see an empty list; tests with
    // empty lists call summary() instead.
    const int before = listAnswers();
    summary(number, body);
    for (int i = 0; i < 250 && listAnswers() == before; i++) {
      clock_->advance(50ms);
      std::this_thread::sleep_for(20ms);
    }
    // A failed ASSERT in a helper leaves only the helper, and the test goes on with its next line.
    ASSERT_GT(listAnswers(), before);
    // The answer being in the log does not mean that the manager has taken the list in, so the
    // worker's jobs get their turns before the caller looks at the result.
    drain();
  }
  // Requests to servers replaced by reroute are included, so a difference between two calls stays
  // right across a change of routes. The path is compared without the query.
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& r : earlier_) n += r["path"] == path;
    for (const auto& r : server_->requests()) n += r["path"] == path;
    return n;
  }
  // The manager, listened to, monitoring once registered.
  void startManager() {
    // The listener is registered before the registration is reported, so that the events of the
    // first subscriptions are recorded too.
    run([this] {
      VmbManager::instance().registerCallback({this}, [this](const std::vector<VmbEvent>& events) {
        for (const auto& e : events) events_.push_back(e);
      });
    });
    // Returning from here does not mean that monitoring has begun. Tests wait for isMonitoring()
    // or for the subscriptions before they go on.
    await([] { return VmbManager::instance().started(); });
    setMode(Mode::registered);
  }
  // The identifier must match the one the manager subscribed with. TestCallControl drops a text
  // for an identifier it has no container for without a word, so a summary sent before the
  // subscription is simply lost.
  void summary(const std::string& number, const std::string& body) {
    run([this, number, body] { cc_->deliverText(number + "@pbx.example#message-summary", body); });
  }
  // The list is emptied in the same job that reads it, so no event falls between the two. Tests
  // also call this just to discard what came before the step they look at.
  std::vector<VmbEvent> takeEvents() {
    return run([this] { return std::exchange(events_, {}); });
  }
  // The result is returned by value, so what the test compares is a copy made on the worker and
  // not a reference into the manager's state.
  template <typename F>
  auto vmb(F read) {
    return run([read] { return read(VmbManager::instance()); });
  }

  pj::RecordingNotifications* notices_ = nullptr;  // owned by the worker's services
  std::vector<VmbEvent> events_;                   // on the worker
  std::vector<Json> earlier_;                      // requests of replaced servers
};

// The parser has three outcomes: counts, a text read without counts, and a text refused. The last
// two must stay distinct, because a summary without counts resets the manager's counts while a
// refused one leaves them alone.
TEST_F(VoicemailTest, MessageSummaryCounts) {
  using Counts = std::optional<std::pair<Count, Count>>;
  // An optional that holds a pair of two empty counts. It is not equal to std::nullopt, which
  // stands for a refused text.
  const Counts none = std::pair<Count, Count>{};
  // Only the pair right after the key counts: "2/5 (0/1)" gives 2 and 5, and the bracket is
  // ignored. A line that does not fit, such as "7/" or "1/x", is passed over and a later one is
  // used. Two blanks after the colon do not fit. A number too large for 64 bits is different: it
  // refuses the whole text instead of being passed over.
  struct Case {
    std::string body;
    Counts counts;
  } cases[] = {
      {"Messages-Waiting: yes\r\nMessage-Account: sip:70@pbx\r\nVoice-Message: 2/5 (0/1)\r\n", std::pair{Count(2), Count(5)}},
      {"Voice-Message: 0/0\r\n", std::pair{Count(0), Count(0)}},
      {"Voice-Message: x\r\nVoice-Message: 3/4\r\n", std::pair{Count(3), Count(4)}},
      {"Voice-Message: 7/\r\nVoice-Message: 1/x\r\nVoice-Message: 3/4\r\n", std::pair{Count(3), Count(4)}},
      {"Voice-Message:  1/2\r\n", none},
      {"Messages-Waiting: no\r\n", none},
      {"", none},
      // Counts beyond 64 bits: no result, the counts stay as they are.
      {"Voice-Message: 99999999999999999999999/1\r\n", std::nullopt},
      {"Voice-Message: 1/99999999999999999999999\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMessageSummary(c.body), c.counts) << c.body;
  }
}

// A count of 100 KB of digits once overflowed the stack of the worker that
// read it (the pattern recursed per character): now it is refused in
// milliseconds on a thread with the default stack, and so are other long texts.
TEST_F(VoicemailTest, HostileSummariesAreRefusedQuickly) {
  using Counts = std::optional<std::pair<Count, Count>>;
  // 102,400 nines, far beyond any 64-bit number.
  const std::string digits(100 * 1024, '9');
  const std::string blanks(100 * 1024, ' ');
  // The key with its digit has 16 characters, so the loop writes it 6,400 times. Each one looks
  // like the start of a count, and only the last is followed by a slash, which makes the result
  // 1/2. A reader that went through the rest of the text anew for each key would be slow here.
  std::string keys;
  while (keys.size() < 100 * 1024) keys += "Voice-Message: 1";
  // Digits without a slash never form a pair, so their size does not matter and the text counts as
  // one without counts. With a slash the same digits are read as a number and the text is refused.
  struct Case {
    std::string name, body;
    Counts counts;
  } cases[] = {
      {"new count of 100 KB", "Voice-Message: " + digits + "/0\r\n", std::nullopt},
      {"old count of 100 KB", "Voice-Message: 1/" + digits + "\r\n", std::nullopt},
      {"digits without a slash", "Voice-Message: " + digits, std::pair<Count, Count>{}},
      {"100 KB of blanks", "Voice-Message:" + blanks + "1/0\r\n", std::pair<Count, Count>{}},
      {"repeated keys", keys + "/2", std::pair{Count(1), Count(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    // A thread of its own, so that the parser runs on the stack size a worker gets and not on that
    // of the test's main thread. The result is written before join() returns and read after it, so
    // it needs no lock.
    std::thread reader([&] { withinSeconds(1, [&] { counts = parseMessageSummary(c.body); }); });
    reader.join();
    EXPECT_EQ(counts, c.counts);
  }
}

// A summary with an overlong count leaves the counts and reads nothing.
TEST_F(VoicemailTest, AnUnreadableSummaryLeavesTheCounts) {
  // One new and one heard message, which agrees with the 1/1 sent below. The list is not empty, so
  // listAnswers would notice if it were read again.
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
              {"/app_vmf_msg_list", jsonAnswer(Json::array({message(1, 1), message(2, 0)}))}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  summaryRead("70", "Voice-Message: 1/1\r\n");
  ASSERT_EQ(vmb([](VmbManager& m) { return m.newCount(); }), Count(1));
  // Taken after the first summary has been worked in, so that every further answer would come from
  // the unreadable one.
  const int lists = listAnswers();
  summary("70", "Voice-Message: " + std::string(45 * 1024, '9') + "/0\r\n");
  // Nothing is supposed to happen, so there is no condition to wait for. Both calls only give a
  // mistaken reading the time to appear before the counts are compared.
  drain();
  settle();
  EXPECT_EQ(vmb([](VmbManager& m) { return m.newCount(); }), Count(1));
  EXPECT_EQ(vmb([](VmbManager& m) { return m.oldCount(); }), Count(1));
  EXPECT_EQ(listAnswers(), lists);
  EXPECT_TRUE(logged(Level::WARNING, "message-summary of box 70 with unreadable counts ignored", "VmbManager"));
}

// With a single box that carries no number, the number must come from the identity, and both kinds
// of subscription are made for it.
TEST_F(VoicemailTest, OneBoxWithoutNumberIsTheOwnBox) {
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, std::nullopt)}))},
              {"/app_vmf_msg_list", jsonAnswer(Json::array())}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return !VmbManager::instance().vmbSubscriptions().empty(); }));
  EXPECT_EQ(vmb([](VmbManager& m) { return m.vmbSubscriptions(); }), std::vector<std::string>{"70"});
  EXPECT_EQ(vmb([](VmbManager& m) { return m.blfSubscriptions(); }), std::vector<std::string>{"70"});
  // The box's keys copied over the own box's number.
  Json expected = {{"callnumber", "70"}};
  // update() overwrites only the keys the box has. This box has no "callnumber", so the 70 stays
  // next to the box's id, name and flags.
  expected.update(box(5, std::nullopt));
  EXPECT_EQ(vmb([](VmbManager& m) { return *m.personalBox(); }), expected);
  auto sent = run([this] { return cc_->sent; });
  // Exactly two messages: the summary subscription first and the dialog subscription second. The
  // checks below depend on that order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["subscription"]["name"], "vmb 70");
  EXPECT_EQ(sent[0]["subscription"]["type"], "message-summary");
  EXPECT_EQ(sent[1]["subscription"]["name"], "vmb/dialog 70");
  EXPECT_EQ(sent[1]["subscription"]["type"], "dialog");
  for (const auto& s : sent) EXPECT_EQ(s["subscription"]["priority"], 3);
  EXPECT_TRUE(logged(Level::FINEST, "subscription started: 70", "VmbManager"));
  EXPECT_TRUE(logged(Level::FINEST, "dialog subscription started: 70", "VmbManager"));
}

TEST_F(VoicemailTest, TwoBoxesThenOneVanishes) {
  // An array of answers is given out in turn: the first reading lists both boxes, the next one
  // only box 2.
  serveBoxes({{"/app_vmf_box_list", Json::array({jsonAnswer(Json::array({box(1, "70"), box(2, "71")})),
                                                 jsonAnswer(Json::array({box(2, "71")}))})},
              {"/app_vmf_msg_list", jsonAnswer(Json::array())}},
             "71");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().vmbSubscriptions().size() == 2; }));
  // The own number 71 belongs to the second box, so this also shows that the own box is found by
  // its number and not by its place in the list.
  EXPECT_EQ(vmb([](VmbManager& m) { return *m.personalBox(); }), box(2, "71"));
  EXPECT_EQ(vmb([](VmbManager& m) { return m.subscribedNumbers(); }), (std::vector<std::string>{"70", "71"}));
  // Drops the events of the start, where the subscriptions changed as well. Otherwise the check at
  // the end would pass without the box having gone.
  takeEvents();
  // A summary reads the boxes again: 70 is gone.
  summary("71", "Voice-Message: 0/0\r\n");
  // The message list is empty in this test, so summaryRead would wait in vain; the vanished
  // subscription is the sign that the boxes were read again.
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().vmbSubscriptions().size() == 1; }));
  EXPECT_EQ(vmb([](VmbManager& m) { return m.vmbSubscriptions(); }), std::vector<std::string>{"71"});
  EXPECT_EQ(vmb([](VmbManager& m) { return m.blfSubscriptions(); }), std::vector<std::string>{"71"});
  auto sent = run([this] { return cc_->sent; });
  std::vector<std::string> unsubscribed;
  for (const auto& s : sent) {
    if (s["what"] == "unsubscribe") unsubscribed.push_back(s["subscription"]["name"]);
  }
  // Both subscriptions of the vanished box end, the summary one before the dialog one, and nothing
  // is unsubscribed for 71.
  EXPECT_EQ(unsubscribed, (std::vector<std::string>{"vmb 70", "vmb/dialog 70"}));
  bool subscriptionsEvent = false;
  // Other events may come along with it, so it is enough that one of them announces the changed
  // subscriptions.
  for (const auto& e : takeEvents()) subscriptionsEvent |= e.change == VmbChange::subscriptions;
  EXPECT_TRUE(subscriptionsEvent);
}

// A PBX listing 50,000 boxes, each with a number: the first 500 are taken
// with one warning, two subscriptions each, in one pass (comparing the
// lists number by number held the main worker for seconds, and every box
// was subscribed to). Only a stall fails it: the list's 50,000 boxes take
// about 7 s of the unoptimised test on a loaded machine, and a bound of 8 s
// failed a busy run.
TEST_F(VoicemailTest, ALongBoxListIsBoundedAndReadInOnePass) {
  constexpr int kListed = 50'000;
  Json boxes = Json::array();
  // Box i has the number 100000 + i. The own number 100000 is therefore the first box and lies
  // within those that are kept.
  for (int i = 0; i < kListed; i++) boxes.push_back(box(i, std::to_string(100000 + i)));
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(boxes)}, {"/app_vmf_msg_list", jsonAnswer(Json::array())}}, "100000");
  // Measured with the real clock, as the virtual one does not show how long the worker was busy.
  const auto started = std::chrono::steady_clock::now();
  startManager();
  ASSERT_TRUE(advanceUntil([] { return !VmbManager::instance().vmbSubscriptions().empty(); }));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 60s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(vmb([](VmbManager& m) { return m.vmbSubscriptions().size(); }), VmbManager::kMaxBoxes);
  EXPECT_EQ(vmb([](VmbManager& m) { return m.blfSubscriptions().size(); }), VmbManager::kMaxBoxes);
  // The boxes are taken in list order: with a bound of 500 the last number is 100000 + 500 - 1 =
  // 100499.
  EXPECT_EQ(vmb([](VmbManager& m) { return m.subscribedNumbers().back(); }),
            std::to_string(100000 + VmbManager::kMaxBoxes - 1));
  EXPECT_EQ(run([this] { return cc_->sent.size(); }), 2 * VmbManager::kMaxBoxes);
  int warnings = 0;
  // The one warning sums up the whole rest, 50,000 - 500 = 49,500 boxes, instead of one line for
  // each box.
  for (const auto& r : records()) warnings += r.level == Level::WARNING && r.loggerName == "VmbManager";
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(logged(Level::WARNING, "the box list has more than 500 boxes, 49500 left out", "VmbManager"));
}

// A PBX's message list: the messages of each box ("boxid" 5 and "5" are
// one box, as on the page) are taken in list order up to
// kMaxMessagesPerBox, of at most kMaxBoxes boxes; messages of msgtype 2
// count for none. The rest is left out with one warning per reading.
TEST_F(VoicemailTest, MessagesAreTakenUpToTheBoundOfEachBoxAndOfBoxes) {
  constexpr int kPerBox = static_cast<int>(VmbManager::kMaxMessagesPerBox);
  constexpr int kBoxes = static_cast<int>(VmbManager::kMaxBoxes);
  // Messages with odd ids are new and those with even ids heard, so each case fills both lists and
  // the bound is shown to hold for the two together.
  auto inBox = [](int id, Json boxId, int type = 0) {
    Json m = message(id, id % 2, type);
    m["boxid"] = std::move(boxId);
    return m;
  };
  // The cases number their messages from 0 in list order, so the taken ones are a run of ids
  // without gaps. A wrong choice then shows as a wrong id even where the number of messages is
  // right.
  struct Case {
    const char* name;
    Json list;
    int taken;  // the messages with the ids 0 to taken - 1
    int leftOut;
  };
  std::vector<Case> cases;
  {
    Json list = Json::array();
    for (int id = 0; id < kPerBox + 300; id++) {
      // Every third id has its box written as "5", the others as 5. If the two were taken for
      // different boxes, each would have its own bound and more than kPerBox messages would be
      // kept.
      list.push_back(inBox(id, id % 3 ? Json(5) : Json("5")));
      // These carry msgtype 2 and ids from 100,000 on. They must neither appear in the lists nor
      // use up room: the expected rest stays 300, although one such message follows each tenth
      // ordinary one.
      if (id % 10 == 0) list.push_back(inBox(100'000 + id, 5, 2));
    }
    cases.push_back({"one box beyond the bound", list, kPerBox, 300});
  }
  {
    Json list = Json::array();
    for (int box = 0; box < kBoxes + 20; box++) {
      // Two messages for each box, with the ids 2 * box and 2 * box + 1. The 20 boxes beyond the
      // bound leave out 20 * 2 = 40 messages, although none of them holds more than two.
      for (int k = 0; k < 2; k++) list.push_back(inBox(2 * box + k, box));
    }
    cases.push_back({"more boxes than the bound", list, 2 * kBoxes, 40});
  }
  {
    Json list = Json::array();
    for (int id = 0; id < kPerBox; id++) list.push_back(inBox(id, 0));
    // Box 0 is full, and the other kBoxes - 1 boxes hold one message each, with ids going on from
    // kPerBox. The last id is kPerBox + kBoxes - 2, so kPerBox + kBoxes - 1 messages are expected.
    // Nothing is left out and nothing is warned of: both bounds include their last value.
    for (int box = 1; box < kBoxes; box++) list.push_back(inBox(kPerBox + box - 1, box));
    cases.push_back({"every box and message at the bounds", list, kPerBox + kBoxes - 1, 0});
  }
  auto vmbWarnings = [this] {
    int n = 0;
    for (const auto& r : records()) n += r.level == Level::WARNING && r.loggerName == "VmbManager";
    return n;
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json routes = {{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
                         {"/app_vmf_msg_list", jsonAnswer(c.list)}};
    // Only the first case starts the manager. The later ones change the routes under the running
    // manager, so each also checks that the list of the case before is replaced completely.
    if (i == 0) {
      serveBoxes(routes, "70");
      startManager();
      ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
    } else {
      reroute(routes);
    }
    // Read only after the start or the change of routes, so that warnings of earlier readings are
    // not counted for this case.
    const int warningsBefore = vmbWarnings();
    // The list is far longer than the counts 1/0 and is still taken; only a list shorter than the
    // counts is refused.
    summaryRead("70", "Voice-Message: 1/0\r\n");
    std::vector<int> ids = idsOf(vmb([](VmbManager& m) { return m.newMessages(); }));
    const std::vector<int> heard = idsOf(vmb([](VmbManager& m) { return m.oldMessages(); }));
    // New and heard messages are joined and sorted, then compared with 0 to taken - 1. A missing
    // id, a surplus one and one that stands in both lists all make the comparison fail.
    ids.insert(ids.end(), heard.begin(), heard.end());
    std::sort(ids.begin(), ids.end());
    std::vector<int> expected(static_cast<std::size_t>(c.taken));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(vmbWarnings() - warningsBefore, c.leftOut > 0 ? 1 : 0);
    if (c.leftOut > 0) {
      EXPECT_TRUE(logged(Level::WARNING,
                         "the message list has more than " + std::to_string(kPerBox) + " messages of a box or more than " +
                             std::to_string(kBoxes) + " boxes, " + std::to_string(c.leftOut) + " left out",
                         "VmbManager"));
    }
  }
}

TEST_F(VoicemailTest, CountsListsAndNotices) {
  // Message 1 is new, 2 and 4 are heard, and 3 is left out for its msgtype although it is marked
  // new. That makes one new and two heard, as in the summary 1/2.
  const Json list = Json::array({message(1, 1), message(2, 0), message(3, 1, 2), message(4, 0, 1)});
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))}, {"/app_vmf_msg_list", jsonAnswer(list)}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  summaryRead("70", "Voice-Message: 1/2 (0/0)\r\n");
  ASSERT_TRUE(advanceUntil([this] { return notices_->voicemails.size() == 1; }));
  // msgtype 2 left out, isnewmsg 0 heard.
  EXPECT_EQ(idsOf(vmb([](VmbManager& m) { return m.newMessages(); })), std::vector<int>{1});
  EXPECT_EQ(idsOf(vmb([](VmbManager& m) { return m.oldMessages(); })), (std::vector<int>{2, 4}));
  // The number comes with the summary, while the lists above come from the web API; both must
  // agree for listsCurrent() to be worth checking.
  EXPECT_EQ(vmb([](VmbManager& m) { return m.oldCount(); }), Count(2));
  EXPECT_TRUE(vmb([](VmbManager& m) { return m.listsCurrent(); }));
  // One entry for each notice, holding the number of new messages it announced.
  EXPECT_EQ(run([this] { return notices_->voicemails; }), std::vector<int>{1});

  // The same ids again: no notice; an unchanged re-read announces no list.
  takeEvents();
  summaryRead("70", "Voice-Message: 1/2 (0/0)\r\n");
  EXPECT_EQ(run([this] { return notices_->voicemails; }), std::vector<int>{1});
  for (const auto& e : takeEvents()) EXPECT_NE(e.change, VmbChange::list);

  // A body without counts resets them.
  summaryRead("70", "Messages-Waiting: no\r\n");
  // The counts have no value afterwards, which is not the same as a count of zero.
  EXPECT_FALSE(vmb([](VmbManager& m) { return m.newCount(); }));
  EXPECT_FALSE(vmb([](VmbManager& m) { return m.oldCount(); }));

  // A message that arrives while focused is never announced.
  reroute({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
         {"/app_vmf_msg_list", jsonAnswer(Json::array({message(1, 1), message(7, 1), message(2, 0)}))}});
  // The focus has to be set before the summary is sent, because whether to announce message 7 is
  // decided while that summary is worked in.
  run([] { AppState::instance().setHasFocus(true); });
  summaryRead("70", "Voice-Message: 2/1\r\n");
  // Message 7 joins the known ids although no notice was shown. That is why reading the same list
  // without the focus, below, does not announce it late.
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().notifiedMsgIds() == MessageIds{"1", "7"}; }));
  run([] { AppState::instance().setHasFocus(false); });
  summaryRead("70", "Voice-Message: 2/1\r\n");
  EXPECT_EQ(vmb([](VmbManager& m) { return m.newCount(); }), Count(2));
  EXPECT_EQ(run([this] { return notices_->voicemails; }), std::vector<int>{1});
  EXPECT_EQ(vmb([](VmbManager& m) { return m.notifiedMsgIds(); }), (MessageIds{"1", "7"}));
}

// The PBX writes its numbers in more than one form: "isnewmsg" 1, 1.0, "1"
// and true all mean a new message ("0", 0.0 and false a heard one), "msgtype"
// 2 and "2" both leave a message out. Ids are kept as written, also beyond
// 64 bits or with a fraction: such a message is announced once, as any.
TEST_F(VoicemailTest, FlagsAndIdsAsThePbxWritesThem) {
  // Each record is first built with the opposite flag and then overwritten: message(1, 0) is heard
  // until "isnewmsg" becomes "1". A value that was not understood would therefore leave the
  // message in the wrong list.
  auto with = [](Json record, const char* key, Json value) {
    record[key] = std::move(value);
    return record;
  };
  // This is 2 to the power of 64, one more than an unsigned 64-bit number can hold. The expected
  // id below is the value's own dump(), so the test does not depend on how the JSON library writes
  // such a number.
  const Json beyond64 = Json::parse("18446744073709551616");
  const Json list = Json::array({
      with(message(1, 0), "isnewmsg", "1"),
      with(message(2, 0), "isnewmsg", 1.0),
      with(message(3, 0), "isnewmsg", true),
      with(message(0, 1), "id", beyond64),
      with(message(0, 1), "id", 1.5),
      with(message(6, 1), "isnewmsg", "0"),
      with(message(7, 1), "isnewmsg", false),
      with(message(8, 1), "isnewmsg", 0.0),
      with(message(9, 1), "msgtype", "2"),
      with(message(10, 1), "msgtype", 2.0),
  });
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))}, {"/app_vmf_msg_list", jsonAnswer(list)}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  // Five new and three heard messages; those with the ids 9 and 10 are left out for their msgtype.
  // The counts match the list, so it is not refused as too short.
  summaryRead("70", "Voice-Message: 5/3\r\n");
  ASSERT_TRUE(advanceUntil([this] { return notices_->voicemails.size() == 1; }));
  const MessageIds fresh{"1", "2", "3", beyond64.dump(), "1.5"};
  EXPECT_EQ(vmb([](VmbManager& m) { return m.newMsgIds(); }), fresh);
  // Only the size is compared here.
  EXPECT_EQ(vmb([](VmbManager& m) { return m.oldMessages()->size(); }), 3u);
  EXPECT_EQ(run([this] { return notices_->voicemails; }), std::vector<int>{5});
  EXPECT_EQ(vmb([](VmbManager& m) { return m.notifiedMsgIds(); }), fresh);

  // Read again: every id is known, so no second notice.
  summaryRead("70", "Voice-Message: 5/3\r\n");
  // A second notice would come after the list is read, so some time has to pass before its absence
  // means anything.
  settle();
  EXPECT_EQ(run([this] { return notices_->voicemails; }), std::vector<int>{5});
}

TEST_F(VoicemailTest, DialogPickableReplacesHeaderAndPickUp) {
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
              {"/app_vmf_msg_list", jsonAnswer(Json::array())}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  // Without a dialog: the own box number, nothing replaced.
  run([] { VmbManager::instance().pickUp().ignoreError(); });
  // A confirmed dialog with an empty remote tag. The direction decides which of the two identities
  // a pickup calls, so both differ in user and host.
  auto confirmed = [](const std::string& direction) {
    return Json{{"dialog-info",
                 {{"dialog",
                   {{"@call-id", "callid"},
                    {"@local-tag", "L"},
                    {"@remote-tag", ""},
                    {"@direction", direction},
                    {"state", "confirmed"},
                    {"local", {{"identity", "sip:70@10.1.2.3:5062;transport=tls"}}},
                    {"remote", {{"identity", "sip:0301234@10.9.9.9"}}}}}}}};
  };
  run([this, confirmed] { cc_->deliverNotify("70@pbx.example#dialog", confirmed("recipient")); });
  EXPECT_TRUE(vmb([](VmbManager& m) { return m.pickable(); }));
  // The local tag becomes the to-tag. The empty remote tag adds no from-tag, rather than one
  // without a value.
  EXPECT_EQ(vmb([](VmbManager& m) { return m.getReplacesHeader(); }),
            (VmbManager::Headers{{"Replaces", {"callid;to-tag=L"}}}));
  // Each pickup is made right after the dialog state it belongs to, so the recorded requests are,
  // in order: no dialog, recipient, initiator. The error of a pickup is ignored because only the
  // recorded request matters.
  run([] { VmbManager::instance().pickUp().ignoreError(); });
  run([this, confirmed] { cc_->deliverNotify("70@pbx.example#dialog", confirmed("initiator")); });
  run([] { VmbManager::instance().pickUp().ignoreError(); });
  auto placed = run([this] { return cc_->placed; });
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].number, "70");
  EXPECT_FALSE(placed[0].uri);
  EXPECT_TRUE(placed[0].headers.empty());
  ASSERT_TRUE(placed[1].uri && placed[1].uri->uri);
  EXPECT_EQ(placed[1].uri->uri->userAtHost(), "70@pbx.example");
  EXPECT_EQ(placed[1].headers, (VmbManager::Headers{{"Replaces", {"callid;to-tag=L"}}}));
  ASSERT_TRUE(placed[2].uri && placed[2].uri->uri);
  // For an initiator the remote identity is called instead, again at the PBX's host.
  EXPECT_EQ(placed[2].uri->uri->userAtHost(), "0301234@pbx.example");
  for (const auto& p : placed) {
    EXPECT_EQ(p.number, "70");
    EXPECT_FALSE(p.hidden);
    EXPECT_TRUE(p.holdOtherCalls);
  }

  // Both tags; then terminated clears it.
  Json both = confirmed("recipient");
  // With both tags present the from-tag follows the to-tag in the header.
  both["dialog-info"]["dialog"]["@remote-tag"] = "R";
  run([this, both] { cc_->deliverNotify("70@pbx.example#dialog", both); });
  EXPECT_EQ(vmb([](VmbManager& m) { return m.getReplacesHeader(); }),
            (VmbManager::Headers{{"Replaces", {"callid;to-tag=L;from-tag=R"}}}));
  Json ended = both;
  ended["dialog-info"]["dialog"]["state"] = "terminated";
  run([this, ended] { cc_->deliverNotify("70@pbx.example#dialog", ended); });
  EXPECT_FALSE(vmb([](VmbManager& m) { return m.pickable(); }));
  EXPECT_TRUE(vmb([](VmbManager& m) { return m.getReplacesHeader().empty(); }));
  // Not a map: logged, nothing changes.
  run([this, both] { cc_->deliverNotify("70@pbx.example#dialog", both); });
  run([this] { cc_->deliverNotify("70@pbx.example#dialog", Json{{"dialog-info", "x"}}); });
  // The dialog was made pickable again just before, so this shows that the unusable body left it
  // as it was.
  EXPECT_TRUE(vmb([](VmbManager& m) { return m.pickable(); }));
  EXPECT_TRUE(logged(Level::FINE, "expected map got \"x\"", "blf_subscription"));
  // Termination by the SIP side: no dialog, the subscription kept.
  run([this] { cc_->deliverTermination("70@pbx.example#dialog"); });
  // The dialog state goes, since nothing would report its end any more, while the number stays in
  // the list of subscriptions.
  EXPECT_FALSE(vmb([](VmbManager& m) { return m.pickable(); }));
  EXPECT_EQ(vmb([](VmbManager& m) { return m.blfSubscriptions(); }), std::vector<std::string>{"70"});
}

TEST_F(VoicemailTest, DeletionReReadsUnlessThePbxAnnouncesIt) {
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
              {"/app_vmf_msg_list", jsonAnswer(Json::array())},
              {"/app_delete_msg", jsonAnswer({{"successful", true}})}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  // Only a PBX for which both conditions hold, isAtBastrion() and a version of at least 2.6.0, is
  // relied on to announce a deletion itself. With 2.5.9, with an unknown version, or with 2.6.0
  // but not at Bastrion, the manager reads the list on its own.
  struct Case {
    bool atBastrion;
    std::optional<Version> version;
    bool reReads;
  } cases[] = {{true, Version::parse("2.6.0"), false},
               {true, Version::parse("2.5.9"), true},
               {true, std::nullopt, true},
               {false, Version::parse("2.6.0"), true}};
  for (const auto& c : cases) {
    // A new registration takes the PBX's version.
    setMode(Mode::idle);
    // Without this wait the next one could be satisfied by the monitoring of the case before, and
    // the new version would not have been taken yet.
    ASSERT_TRUE(advanceUntil([] { return !VmbManager::instance().isMonitoring(); }));
    run([this, c] {
      cc_->atBastrion = c.atBastrion;
      cc_->version = c.version;
    });
    setMode(Mode::registered);
    ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
    drain();
    EXPECT_EQ(vmb([](VmbManager& m) { return m.pbxNotifiesDeletion(); }), !c.reReads);
    // Taken after the manager has settled into the new registration, so that the difference counts
    // only the reading caused by the deletion.
    const int before = requestsTo("/app_vmf_msg_list");
    auto deleted = await([] { return VmbManager::instance().deleteMessage("5", "9"); });
    EXPECT_TRUE(deleted);
    if (c.reReads) {
      EXPECT_TRUE(advanceUntil([&] { return requestsTo("/app_vmf_msg_list") > before; }));
    }
    // The wait above ends with the first reading; this pause lets a second one show. The
    // comparison then asks for exactly one reading, or for none where the PBX announces the
    // deletion.
    settle();
    EXPECT_EQ(requestsTo("/app_vmf_msg_list") - before, c.reReads ? 1 : 0) << c.atBastrion << c.reReads;
  }
  for (const auto& r : server_->requests()) {
    if (r["path"] == "/app_delete_msg") {
      EXPECT_EQ(r["query"], "boxId=5&msgId=9");
    }
  }
}

TEST_F(VoicemailTest, ShortListAcceptedOnlyWhileADeletionIsPending) {
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
              {"/app_vmf_msg_list", jsonAnswer(Json::array({message(1, 1), message(2, 1)}))},
              {"/app_delete_msg", jsonAnswer({{"successful", true}})}},
             "70");
  // With this version the manager leaves the reading to the PBX's summary, so the deletion below
  // stays pending until the test sends one.
  run([this] {
    cc_->atBastrion = true;
    cc_->version = Version::parse("2.6.0");
  });
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  // The counts are now 2/0 and the list has two messages. They stay at 2 when the list shrinks,
  // which makes the shorter list doubtful unless a deletion explains it.
  summaryRead("70", "Voice-Message: 2/0\r\n");
  ASSERT_EQ(idsOf(vmb([](VmbManager& m) { return m.newMessages(); })).size(), 2u);
  EXPECT_TRUE(await([] { return VmbManager::instance().deleteMessage("5", "2"); }));
  reroute({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
         {"/app_vmf_msg_list", jsonAnswer(Json::array({message(1, 1)}))}});
  takeEvents();
  // Shorter than the counts while the deletion is pending: taken.
  run([] { VmbManager::instance().updateVoicemailLists().ignoreError(); });
  ASSERT_TRUE(advanceUntil([] { return idsOf(VmbManager::instance().newMessages()).size() == 1; }));
  // The summary after the deletion completes it; then a short list is refused.
  summaryRead("70", "Voice-Message: 2/0\r\n");
  takeEvents();
  run([] { VmbManager::instance().updateVoicemailLists().ignoreError(); });
  // The refusal is itself announced as an event, so the first event after the reading is what to
  // wait for.
  ASSERT_TRUE(advanceUntil([this] { return !events_.empty(); }));
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].change, VmbChange::list);
  // The event is of the same kind as for a changed list, and only its error tells listeners that
  // the reading was refused.
  EXPECT_TRUE(hasError(events[0]));
  EXPECT_TRUE(logged(Level::FINE, "list length smaller than messages of own box - corrupted data?", "VmbManager"));
}

TEST_F(VoicemailTest, RegistrationLostStopsSubscriptionsAndReadsOnceMore) {
  // The box state route answers twice, first with success and then without, for the two calls of
  // setVmbState below.
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, "70")}))},
              {"/app_vmf_msg_list", jsonAnswer(Json::array({message(1, 1)}))},
              {"/app_vmf_box_state", Json::array({jsonAnswer({{"successful", true}}), jsonAnswer({{"successful", false}})})}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  // Switching the own box.
  EXPECT_TRUE(await([] { return VmbManager::instance().setVmbState("5", false); }));
  // The own box's flag follows the PBX's answer: it becomes 0 after the success, and the refused
  // second switch leaves it at 0.
  EXPECT_EQ(vmb([](VmbManager& m) { return (*m.personalBox())["active"]; }), 0);
  EXPECT_FALSE(await([] { return VmbManager::instance().setVmbState("5", true); }));
  EXPECT_EQ(vmb([](VmbManager& m) { return (*m.personalBox())["active"]; }), 0);
  EXPECT_TRUE(logged(Level::INFO, "switch vmb state to false success: true", "VmbManager"));

  // Gives the manager a count, a list and an announced id, so that the loss of the registration
  // has something to clear and something to keep.
  summaryRead("70", "Voice-Message: 1/0\r\n");
  const int before = requestsTo("/app_vmf_msg_list");
  setMode(Mode::idle);
  ASSERT_TRUE(advanceUntil([] { return !VmbManager::instance().monitoring(); }));
  // The loss clears the subscriptions, the box list and the counts. The numbers last subscribed
  // to, the announced ids and the own box stay, so message 1 is still known as announced
  // afterwards.
  EXPECT_TRUE(vmb([](VmbManager& m) { return m.vmbSubscriptions().empty() && m.blfSubscriptions().empty(); }));
  EXPECT_FALSE(vmb([](VmbManager& m) { return m.vmbList().has_value(); }));
  EXPECT_FALSE(vmb([](VmbManager& m) { return m.newCount().has_value(); }));
  EXPECT_EQ(vmb([](VmbManager& m) { return m.subscribedNumbers(); }), std::vector<std::string>{"70"});
  EXPECT_EQ(vmb([](VmbManager& m) { return m.notifiedMsgIds(); }), MessageIds{"1"});
  EXPECT_EQ(vmb([](VmbManager& m) { return (*m.personalBox())["callnumber"]; }), "70");
  // Read once more after the stop.
  ASSERT_TRUE(advanceUntil([&] { return requestsTo("/app_vmf_msg_list") == before + 1; }));
  // Registered again: subscribed again.
  setMode(Mode::registered);
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
}

TEST_F(VoicemailTest, IdentityBoxNumberChangesTheSubscriptions) {
  serveBoxes({{"/app_vmf_box_list", jsonAnswer(Json::array({box(5, std::nullopt)}))},
              {"/app_vmf_msg_list", jsonAnswer(Json::array())}},
             "70");
  startManager();
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }));
  // Built with the same port as before, so the manager still reaches the same server and the box
  // number is what changes.
  Identity id = identity("localhost:" + std::to_string(server_->port()));
  id.vmb = "72";
  store_->put("identity", id);
  // The whole list is compared, so 70 has to be gone and not only 72 added. Storing the identity
  // is enough: the test sends neither a new registration nor a summary.
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().vmbSubscriptions() == std::vector<std::string>{"72"}; }));
  EXPECT_EQ(vmb([](VmbManager& m) { return (*m.personalBox())["callnumber"]; }), "72");
}

// ---- downloads ----

class VoicemailDownloadTest : public VoicemailTest {
 protected:
  // The variable is set before the first download, so that the download folder is made inside tmp_
  // and not in the machine's own temporary folder. The old value is copied into a string, because
  // the pointer from getenv() need not stay valid after setenv().
  void SetUp() override {
    VoicemailTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    run([this] {
      VoicemailDownloadManager::instance().registerCallback(
          {this}, [this](const std::vector<VoicemailDownloadEvent>& events) {
            for (const auto& e : events) {
              downloadEvents_.push_back(e);
              // The progress is noted when the event arrives, as asking later would give only the
              // last value. A missing state is noted as an empty value, the same as an unknown
              // progress. The callback already runs on the worker and may use the manager
              // directly.
              if (e.change == VoicemailDownloadChange::downloadProgress) {
                auto state = VoicemailDownloadManager::instance().fileState(e.value);
                progress_.push_back(state ? state->progress : std::nullopt);
              }
            }
          });
    });
  }
  void TearDown() override {
    // A variable that was not set before is removed, not set to an empty text, which would be a
    // different environment for the tests that follow.
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    VoicemailTest::TearDown();
  }
  // Keys given in extra replace the defaults of the same name, so a test can change the status or
  // the headers as a whole.
  static Json audio(const Json& extra) {
    Json route = {{"status", 200}, {"headers", {{"Content-Type", "audio/wav"}}}};
    route.update(extra);
    return route;
  }
  // A returned key means that the download was accepted, not that the file is complete; tests call
  // finished() next. Nothing is returned if the PBX refuses or the ids are not allowed.
  std::optional<std::string> download(const std::string& box, const std::string& msg) {
    return await([box, msg] { return VoicemailDownloadManager::instance().download(box, msg); });
  }
  DownloadState state(const std::string& key) {
    return run([key] { return VoicemailDownloadManager::instance().getState(key); });
  }
  // True for a failed download too, so that tests of failures need not wait for the full 20 s. The
  // tests check the state itself afterwards.
  bool finished(const std::string& key) {
    return waitUntil([&] {
      auto s = state(key);
      return s == DownloadState::successful || s == DownloadState::failed;
    }, 20000ms);
  }
  int countOf(VoicemailDownloadChange change) {
    return run([this, change] {
      return static_cast<int>(std::count_if(downloadEvents_.begin(), downloadEvents_.end(),
                                            [change](const auto& e) { return e.change == change; }));
    });
  }
  // A file that cannot be opened reads as an empty text, so compare with contents that are not
  // empty.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir tmp_;
  std::optional<std::string> oldTmp_;
  std::vector<VoicemailDownloadEvent> downloadEvents_;  // on the worker
  std::vector<std::optional<double>> progress_;         // on the worker
};

TEST_F(VoicemailDownloadTest, LargeMessageIsStreamedToItsFile) {
  const std::string piece(1024 * 1024, 'w');
  // The server sends the same piece of 1 MiB 40 times, which makes 41,943,040 bytes, the number in
  // the log line below, while the test itself holds only one piece.
  servePbx({{"/app_get_msg", audio({{"chunks", {piece}}, {"repeat", 40}})}});
  auto key = download("3", "17");
  ASSERT_EQ(key, "3_17");
  ASSERT_TRUE(finished("3_17"));
  ASSERT_EQ(state("3_17"), DownloadState::successful);
  auto file = run([] { return VoicemailDownloadManager::instance().getFile("3_17"); });
  ASSERT_TRUE(file);
  EXPECT_EQ(fs::file_size(*file), 40u * 1024 * 1024);
  auto progress = run([this] { return progress_; });
  ASSERT_FALSE(progress.empty());
  double last = 0;
  // The length is known here, so each step has a value. None may be smaller than the one before,
  // and the last one is exactly 1.
  for (const auto& p : progress) {
    ASSERT_TRUE(p);
    EXPECT_GE(*p, last);
    last = *p;
  }
  EXPECT_DOUBLE_EQ(last, 1.0);
  EXPECT_EQ(countOf(VoicemailDownloadChange::downloadFinished), 1);
  EXPECT_TRUE(logged(Level::FINE, "download done 41943040/41943040", "VoicemailDownload"));
  EXPECT_EQ(server_->requests().back()["query"], "boxId=3&msgId=17");
}

TEST_F(VoicemailDownloadTest, WithoutLengthProgressIsUnknownAndTheFileComplete) {
  // Without a length in the answer there is no total to divide by. The three pieces come 50 ms
  // apart, so the file is put together from separate reads.
  servePbx({{"/app_get_msg", audio({{"chunks", {"RIFF", "----", "data"}}, {"chunkDelayMs", 50}, {"noLength", true}})}});
  ASSERT_EQ(download("3", "17"), "3_17");
  ASSERT_TRUE(finished("3_17"));
  ASSERT_EQ(state("3_17"), DownloadState::successful);
  auto file = run([] { return VoicemailDownloadManager::instance().getFile("3_17"); });
  EXPECT_EQ(contents(*file), "RIFF----data");
  auto progress = run([this] { return progress_; });
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_FALSE(p);
}

TEST_F(VoicemailDownloadTest, RefusedThenWorking) {
  // The first request is refused with 403 and the second one gets the sound, so the same key
  // passes through failed and successful.
  servePbx({{"/app_get_msg", Json::array({{{"status", 403}, {"body", "no"}}, audio({{"body", "sound"}})})}});
  EXPECT_EQ(run([] { return VoicemailDownloadManager::instance().getState("3_17"); }), DownloadState::invalid);
  EXPECT_FALSE(download("3", "17"));
  // A refused download keeps its entry as failed, unlike a key never asked for, which is invalid.
  // The finished event is sent for the failure as well.
  EXPECT_EQ(state("3_17"), DownloadState::failed);
  EXPECT_FALSE(run([] { return VoicemailDownloadManager::instance().getFile("3_17"); }));
  EXPECT_EQ(countOf(VoicemailDownloadChange::downloadFinished), 1);
  // Again: the old entry removed before the new one is added.
  run([this] { downloadEvents_.clear(); });
  ASSERT_EQ(download("3", "17"), "3_17");
  ASSERT_TRUE(finished("3_17"));
  EXPECT_EQ(state("3_17"), DownloadState::successful);
  auto events = run([this] { return downloadEvents_; });
  // Progress events may lie in between, so only the first two and the last one are fixed.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].change, VoicemailDownloadChange::removed);
  EXPECT_EQ(events[1].change, VoicemailDownloadChange::added);
  EXPECT_EQ(events.back().change, VoicemailDownloadChange::downloadFinished);
  // Deleting: entry and file gone; an unknown key only logs.
  auto file = run([] { return *VoicemailDownloadManager::instance().getFile("3_17"); });
  await([] { return VoicemailDownloadManager::instance().deleteDownload("3_17"); });
  EXPECT_EQ(state("3_17"), DownloadState::invalid);
  EXPECT_FALSE(fs::exists(file));
  await([] { return VoicemailDownloadManager::instance().deleteDownload("9_9"); });
  EXPECT_TRUE(logged(Level::FINER, "removing file failed cause returned FileState was null", "VoicemailDownload"));
}

TEST_F(VoicemailDownloadTest, KeysKeepBoxAndMessageApart) {
  // Without the separator, box 3 with message 17 and box 31 with message 7 would both become 317
  // and share one entry and one file.
  EXPECT_EQ(VoicemailDownloadManager::msgIdentifier(Json{{"boxid", 3}, {"id", 17}}), "3_17");
  EXPECT_EQ(VoicemailDownloadManager::msgIdentifier(Json{{"boxid", 31}, {"id", 7}}), "31_7");
  servePbx({{"/app_get_msg", audio({{"body", "sound"}})}});
  ASSERT_EQ(download("3", "17"), "3_17");
  ASSERT_EQ(download("31", "7"), "31_7");
  ASSERT_TRUE(finished("3_17"));
  ASSERT_TRUE(finished("31_7"));
  auto a = run([] { return VoicemailDownloadManager::instance().getFile("3_17"); });
  auto b = run([] { return VoicemailDownloadManager::instance().getFile("31_7"); });
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  // Ids that would leave the folder are refused before asking the PBX.
  const auto asked = server_->requests().size();
  // The refused ids still leave an entry in the state failed, and the number of requests shows
  // that the check came before any request.
  EXPECT_FALSE(download("../..", "17"));
  EXPECT_EQ(state("../.._17"), DownloadState::failed);
  EXPECT_EQ(server_->requests().size(), asked);
}

TEST_F(VoicemailDownloadTest, PrivateFolderNeverFollowsAPlantedLink) {
  TempDir elsewhere;
  // The link takes the folder's usual name before the first download, so the manager finds the
  // name in use and has to choose another one.
  fs::create_directory_symlink(elsewhere.path(), tmp_.path() / "vmdm");
  servePbx({{"/app_get_msg", audio({{"body", "secret sound"}})}});
  ASSERT_EQ(download("3", "17"), "3_17");
  ASSERT_TRUE(finished("3_17"));
  auto dir = await([] { return VoicemailDownloadManager::instance().getStorageDir(); });
  // An empty target shows that nothing was written through the link. The folder used instead lies
  // beside it, with a name that also begins with "vmdm".
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_NE(fs::path(dir), tmp_.path() / "vmdm");
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("vmdm"));
  EXPECT_EQ(fs::path(dir).parent_path(), tmp_.path());
  struct stat st {};
  // lstat() looks at the entry itself, where stat() would follow a link and report its target. The
  // mask 0777 removes the file type, leaving the rights: folder and file belong to the user alone.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = run([] { return *VoicemailDownloadManager::instance().getFile("3_17"); });
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(file), "secret sound");

  // A link planted at the file's name inside is not followed either.
  fs::path target = elsewhere.path() / "victim";
  std::ofstream(target) << "keep";
  // The finished file makes room for a link of the same name, so the next download of the same
  // message meets the link at exactly its own path.
  fs::remove(file);
  fs::create_symlink(target, file);
  ASSERT_EQ(download("3", "17"), "3_17");
  ASSERT_TRUE(finished("3_17"));
  EXPECT_EQ(contents(target.string()), "keep");
  // If the path still led to the target, this would read "keep"; it reads the new sound, so a file
  // of its own has taken the link's place.
  EXPECT_EQ(contents(file), "secret sound");

  // After exit the folder is gone; the next download makes a new one.
  await([] { return VoicemailDownloadManager::instance().onExit(); });
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
  ASSERT_EQ(download("31", "7"), "31_7");
  ASSERT_TRUE(finished("31_7"));
  auto again = await([] { return VoicemailDownloadManager::instance().getStorageDir(); });
  // The earlier folder no longer exists, and its name is not used a second time either.
  EXPECT_NE(again, dir);
  EXPECT_TRUE(fs::exists(again));
}

TEST_F(VoicemailDownloadTest, StalledDownloadFails) {
  // The data time-out leaves a busy test server time for its first answer;
  // the stall after the first chunk is far longer.
  servePbx({{"/app_get_msg", audio({{"chunks", {"RIFF", "rest"}}, {"chunkDelayMs", 4000}})}});
  // Set before the download starts. Both limits are below the pause of 4 s between the two pieces,
  // so the second piece comes too late in any case.
  run([] { Api::instance().setTimeouts(2000ms, 1000ms); });
  // The answer began properly, so a key is returned; the failure comes later and shows only in the
  // state.
  ASSERT_EQ(download("3", "17"), "3_17");
  ASSERT_TRUE(finished("3_17"));
  EXPECT_EQ(state("3_17"), DownloadState::failed);
  EXPECT_EQ(countOf(VoicemailDownloadChange::downloadFinished), 1);
  bool failedLine = false;
  for (const auto& r : records()) {
    // Four of the eight announced bytes had arrived, which is "RIFF" without "rest". Only the
    // beginning of the line is compared, since the text of the error follows it.
    failedLine |= r.level == Level::INFO && r.loggerName == "VoicemailDownload" &&
                  r.message.starts_with("download failed 4/8: ");
  }
  EXPECT_TRUE(failedLine);
}

}  // namespace
