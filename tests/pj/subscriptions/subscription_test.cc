// The SIP worker's subscriptions and the account's queue on the fake engine
// library and the virtual clock: order and release of the queue, resource
// lists, the termination rules, timers, NOTIFY numbering, and the cases
// that once left the queue stalled.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "account_harness.h"
#include "bounded_time.h"
#include "pj/isolated/pj_subscription.h"
#include "pj/isolated/subscription_queue.h"

using pj::FailureType;
using pj::Mode;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts from Json::array() so that no headers give an empty list rather than null. The "printed"
// form is the whole header line, for example "Retry-After: 30".
Json headerList(const Headers& headers) {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"printed", name + ": " + value}});
  return list;
}

// An answer to a SUBSCRIBE as the engine reports it.
Json subscribeAnswer(int code, const std::string& reason, const Headers& headers = {}) {
  // The "code" key is what tells an answer from a request here: notifyRequest builds the same kind
  // of object without it.
  return {{"method", "SUBSCRIBE"}, {"code", code}, {"reason", reason}, {"headers", headerList(headers)}, {"body", ""}};
}

// A NOTIFY request (no status) as the engine reports it.
Json notifyRequest(const std::string& subscriptionState, const std::string& body = "",
                   const std::string& contentType = "") {
  // Event is "dialog" whatever type of subscription the test works with. Content-Type is added
  // only when given, so a NOTIFY without a body carries no such header.
  Headers headers = {{"Event", "dialog"}, {"Subscription-State", subscriptionState}};
  if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
  return {{"method", "NOTIFY"}, {"headers", headerList(headers)}, {"body", body}};
}

// "state" is 0 for each name, so the tests tell states apart by stateName alone. A null cause
// stays in the event as null, while a null message leaves the key out altogether: that is how the
// end without a message is made.
Json stateEvent(const std::string& identifier, const std::string& name, Json cause = nullptr, Json message = nullptr) {
  Json event = {{"what", "onStateChanged"}, {"identifier", identifier}, {"state", 0}, {"stateName", name},
                {"cause", cause}};
  if (!message.is_null()) event["message"] = message;
  return event;
}

// The key of a single subscription, user@domain#type. A list subscription has no user and is held
// under its bare type, such as "dialog", so this helper doesn't fit there.
std::string identifierOf(const std::string& user, const std::string& type = "dialog") {
  return user + "@" + std::string(kMakerDomain) + "#" + type;
}

}  // namespace

// Drives a whole account: listeners go in through add and remove, engine events through notifyFor
// and stateFor, and the results are read from the requests sent to the engine and the messages
// sent to call control. The helpers read the account's state inside on() and hand back copies, so
// a test can compare them afterwards.
class SubscriptionTest : public AccountTest {
 protected:
  // Registered, with the follow-up filling of the queue behind it.
  void registered(const std::string& server = "Tovrandel Bastrion 2.6.1") {
    // The second after the registration lets the follow-up fill the queue and take from it.
    // Without it a listener added earlier would not have been sent yet when the test looks.
    registerAccount({{"Server", server}});
    advance(seconds(1));
  }
  void allowLists() {
    // An answer naming eventlist support makes the account gather dialog listeners into one list
    // instead of subscribing to each. The answer is built by subscribeAnswer, so its method reads
    // SUBSCRIBE although it is delivered as the answer to OPTIONS.
    event(&pj::Account::onOptionsResponse,
          {{"what", "onOptionsResponse"},
           {"message", subscribeAnswer(200, "OK", {{"Supported", "recipient-list-subscribe, eventlist"}})}});
  }
  // A lower number goes first: 10 is taken before 20. The parsed URI is dereferenced unchecked, so
  // the user must give a valid SIP address.
  std::shared_ptr<pj::Subscription> listener(const std::string& user, const std::string& type = "dialog",
                                             int priority = 10) {
    auto uri = pj::NamedUri::parse1("sip:" + user + "@" + kMakerDomain);
    return std::make_shared<pj::Subscription>(user, *uri, type, priority);
  }
  void add(const std::shared_ptr<pj::Subscription>& s) {
    on([this, s] { account->subscriptions().addSubscription(s); });
  }
  void remove(const std::shared_ptr<pj::Subscription>& s) {
    on([this, s] { account->subscriptions().removeSubscription(s); });
  }
  // Identifiers of the "subscribe" requests, in order.
  std::vector<std::string> subscribed() {
    // The list covers the whole test so far and doesn't shrink, so later checks look at its last
    // entry, its size or a count.
    std::vector<std::string> ids;
    for (const auto& r : sent("subscribe")) ids.push_back(r["identifier"]);
    return ids;
  }
  void notifyFor(const std::string& identifier, const std::string& state = "active;expires=600") {
    // Feeds the NOTIFY alone, which is enough to pass the queue on to the next one. A test that
    // needs the subscription to count as active also reports ACTIVE with stateFor.
    event(&pj::Account::onNotify, {{"what", "onNotify"}, {"identifier", identifier}, {"message", notifyRequest(state)}});
  }
  void stateFor(const std::string& identifier, const std::string& name, Json cause = nullptr, Json message = nullptr) {
    event(&pj::Account::onSubscriptionStateChanged, stateEvent(identifier, name, cause, message));
  }
  std::shared_ptr<pj::PjSubscription> held(const std::string& key) {
    // Null when nothing is held under the key, which the tests use to check that a removed
    // subscription is really gone.
    return on([this, key] { return account->subscriptions().getSubscription(key); });
  }
  std::string currentId() {
    return on([this] {
      // An empty string means that no subscription holds the queue at the moment.
      auto c = account->subscriptions().current();
      return c ? c->identifier : std::string();
    });
  }
  std::vector<std::string> queued() {
    return on([this] { return account->subscriptions().queued(); });
  }
  std::vector<Json> toCC(const std::string& what) {
    return on([this, what] {
      std::vector<Json> out;
      for (const auto& m : front.toCC) {
        if (m["what"] == what) out.push_back(m);
      }
      return out;
    });
  }
};

// ---- the queue ---------------------------------------------------------------

TEST_F(SubscriptionTest, PrioritiesStartInOrderEachAfterTheFirstNotifyOfThePrevious) {
  // The queue is idle when prio30 arrives, so it goes out at once although its number is the
  // highest. The other two then find the queue held and are sorted: 10 before 20. Each NOTIFY
  // releases exactly one more.
  registered();
  add(listener("prio30", "dialog", 30));
  add(listener("prio10", "dialog", 10));
  add(listener("prio20", "dialog", 20));
  EXPECT_EQ(subscribed(), (std::vector<std::string>{identifierOf("prio30")}));
  EXPECT_EQ(queued(), (std::vector<std::string>{identifierOf("prio10"), identifierOf("prio20")}));
  notifyFor(identifierOf("prio30"));
  EXPECT_EQ(subscribed(), (std::vector<std::string>{identifierOf("prio30"), identifierOf("prio10")}));
  notifyFor(identifierOf("prio10"));
  EXPECT_EQ(subscribed(),
            (std::vector<std::string>{identifierOf("prio30"), identifierOf("prio10"), identifierOf("prio20")}));
  auto first = sent("subscribe")[0];
  EXPECT_EQ(first["accId"], 0);
  EXPECT_EQ(first["target"], "sip:prio30@s0123456789.pbx.tovrproxy.net;transport=TCP");
  EXPECT_EQ(first["type"], "dialog");
  // 2700 s is the expiry asked for by default; a 423 answer can change it.
  EXPECT_EQ(first["expires"], 2700);
  // A single subscription sends neither body nor content type; these belong to the list
  // subscription, whose body names its members.
  EXPECT_FALSE(first.contains("body"));
  EXPECT_FALSE(first.contains("contentType"));
}

TEST_F(SubscriptionTest, NothingStartsWhileACallIsKnownOrBeforeRegistration) {
  add(listener("early"));
  EXPECT_TRUE(subscribed().empty());
  registered();  // the follow-up fills the queue anew and takes it
  EXPECT_EQ(subscribed(), (std::vector<std::string>{identifierOf("early")}));
  notifyFor(identifierOf("early"));

  // A known call keeps the queue from starting anything, even though the account is registered and
  // early has had its NOTIFY, so no subscription is in the way.
  on([this] { front.known = {7}; });
  add(listener("during"));
  EXPECT_EQ(subscribed().size(), 1u);
  EXPECT_EQ(queued(), (std::vector<std::string>{identifierOf("during")}));
  // Clearing the fake's calls tells the queue nothing, so the test asks it to take the next one
  // itself.
  on([this] {
    front.known.clear();
    account->subscriptions().takeOneFromQueue();
  });
  EXPECT_EQ(subscribed().back(), identifierOf("during"));
}

TEST_F(SubscriptionTest, TheSameIdentifierTwice) {
  registered();
  // busy takes the queue at once and keeps it, so that both additions of twice meet a held queue
  // and have to be merged there.
  add(listener("busy"));
  add(listener("twice"));
  add(listener("twice"));  // not subscribed: queued again, once
  EXPECT_EQ(queued(), (std::vector<std::string>{identifierOf("twice")}));
  notifyFor(identifierOf("busy"));
  stateFor(identifierOf("busy"), "ACTIVE", nullptr, notifyRequest("active;expires=600"));
  ASSERT_TRUE(held(identifierOf("busy"))->subscribed());
  // Counted after busy's NOTIFY has already sent twice, so the number is 2 and a further request
  // could only come from adding busy again.
  auto before = subscribed().size();
  add(listener("busy"));  // subscribed: nothing
  EXPECT_EQ(subscribed().size(), before);
  // Adding the subscribed one again neither takes the queue from twice nor leaves an entry behind.
  EXPECT_EQ(currentId(), identifierOf("twice"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(SubscriptionTest, RemovingTheCurrentOneStartsNoOther) {
  registered();
  auto first = listener("first");
  add(first);
  add(listener("second"));
  // Removing the holder frees the queue but doesn't take the next one: second stays queued until
  // something else sets the queue going.
  remove(first);
  EXPECT_EQ(currentId(), "");
  EXPECT_EQ(subscribed(), (std::vector<std::string>{identifierOf("first")}));
  EXPECT_EQ(queued(), (std::vector<std::string>{identifierOf("second")}));
  EXPECT_TRUE(sent("unsubscribe").empty()) << "it was never active";
  EXPECT_EQ(held(identifierOf("first")), nullptr);
}

TEST_F(SubscriptionTest, RemovingAnActiveOneUnsubscribes) {
  registered();
  auto s = listener("gone");
  add(s);
  notifyFor(identifierOf("gone"));
  stateFor(identifierOf("gone"), "ACTIVE", nullptr, notifyRequest("active;expires=600"));
  remove(s);
  // An unsubscribe is sent because the subscription was active; the one removed before its first
  // NOTIFY, in the test above, sends none.
  auto unsubscribes = sent("unsubscribe");
  ASSERT_EQ(unsubscribes.size(), 1u);
  EXPECT_EQ(unsubscribes[0]["identifier"], identifierOf("gone"));
  // Its end still reaches call control, though nobody holds it any more.
  stateFor(identifierOf("gone"), "TERMINATED", nullptr, subscribeAnswer(200, "OK"));
  auto states = toCC("subscriptionState");
  // One message although ACTIVE was reported as well: of the two state changes only the end was
  // passed on to call control.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["identifier"], identifierOf("gone"));
  EXPECT_EQ(states[0]["stateName"], "TERMINATED");
}

TEST_F(SubscriptionTest, StopAndWaitThenRequeueNow) {
  // 504 holds the queue and retries by the policy (static 180 s, weight 1).
  struct Row {
    // With two failures the priority stays 10 and flaky keeps going first. With six it becomes 10
    // + 5 + 6 = 21, just past the 20 of other, so the queue takes other and flaky waits behind it.
    int failures;
    bool sameAgainAtOnce;
    int priority;
  } rows[] = {{2, true, 10}, {6, false, 10 + 5 + 6}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.failures);
    // Each row needs a fresh account, since failures and priorities stay with a subscription. The
    // framework has already run SetUp before the first row and runs TearDown after the last, so
    // the calls stay paired.
    TearDown();
    SetUp();
    registered();
    add(listener("flaky", "dialog", 10));
    add(listener("other", "dialog", 20));
    const std::string id = identifierOf("flaky");
    // Each round is one 504 followed by its 180 s. Between the two the failed one still holds the
    // queue, so other can't slip in; the retry at the end of the round is what the next 504
    // answers.
    for (int i = 1; i <= r.failures; ++i) {
      stateFor(id, "TERMINATED", nullptr, subscribeAnswer(504, "Server Time-out"));
      EXPECT_EQ(currentId(), id) << "the queue stays held";
      advance(seconds(180));
    }
    auto ids = subscribed();
    EXPECT_EQ(held(id)->priority, r.priority);
    if (r.sameAgainAtOnce) {
      // One request to begin with and one for each retry: two failures give three requests, all
      // for the same identifier.
      EXPECT_EQ(ids, std::vector<std::string>(r.failures + 1, id));
      // Nothing is left waiting for a retry once the last one has gone out.
      EXPECT_EQ(on([this] { return account->subscriptions().waiting(); }), nullptr);
    } else {
      EXPECT_EQ(ids.back(), identifierOf("other")) << "it went back behind the other one";
      EXPECT_EQ(queued(), (std::vector<std::string>{id}));
    }
  }
}

TEST_F(SubscriptionTest, RemoveAllWaitsThreeSecondsForASilentUnsubscribe) {
  registered();
  add(listener("quiet"));
  add(listener("polite"));
  notifyFor(identifierOf("quiet"));
  stateFor(identifierOf("quiet"), "ACTIVE", nullptr, notifyRequest("active;expires=600"));
  notifyFor(identifierOf("polite"));
  stateFor(identifierOf("polite"), "ACTIVE", nullptr, notifyRequest("active;expires=600"));
  // Shared and optional because the callback may run long after this block has returned: empty
  // means not answered yet, which differs from an answer of false. The callback keeps its own copy
  // of ending so that it can still read the result.
  auto result = std::make_shared<std::optional<bool>>();
  on([this, result] {
    auto ending = account->subscriptions().removeAllSubscriptions(false, milliseconds(3000));
    ending.onDone([ending, result] { *result = ending.result(); });
  });
  // Both unsubscribes go out together, without one waiting for the other's end.
  EXPECT_EQ(sent("unsubscribe").size(), 2u);
  stateFor(identifierOf("polite"), "TERMINATED", nullptr, subscribeAnswer(200, "OK"));
  // Twenty-nine steps of 100 ms reach 2.9 s, one step short of the 3000 ms limit, so the next step
  // shows that the wait ends on time and not earlier.
  for (int i = 0; i < 29; ++i) advance(milliseconds(100));
  EXPECT_FALSE(on([result] { return result->has_value(); })) << "still waiting at 2.9 s";
  advance(milliseconds(100));
  ASSERT_TRUE(on([result] { return result->has_value(); }));
  // The answer is false because quiet never reported its end, although polite did.
  EXPECT_FALSE(on([result] { return **result; }));
  // The first argument was false here, and the subscription stays held after the timeout. Its
  // state is set to terminated without any word from the engine, and unsubscribing is cleared, so
  // nothing remains marked as outstanding.
  auto quiet = held(identifierOf("quiet"));
  ASSERT_NE(quiet, nullptr) << "still held for the next registration";
  EXPECT_EQ(quiet->state, pj::SubscriptionState::terminated);
  EXPECT_FALSE(quiet->unsubscribing);
}

TEST_F(SubscriptionTest, RemoveAllWhileIdleAnswersTrueAndSendsNothing) {
  add(listener("idle"));
  // The account isn't registered, so there is nothing to wait for and the answer comes without a
  // request. With true as the argument the held identifiers are emptied too.
  auto before = requestCount();
  EXPECT_TRUE(awaitOn(**worker, [this] { return account->subscriptions().removeAllSubscriptions(true); }));
  EXPECT_EQ(requestCount(), before);
  EXPECT_TRUE(on([this] { return account->subscriptions().identifiers().empty(); }));
}

TEST_F(SubscriptionTest, DeregistrationUnregistersAfterTheSubscriptionsEnded) {
  registered();
  add(listener("held"));
  notifyFor(identifierOf("held"));
  stateFor(identifierOf("held"), "ACTIVE", nullptr, notifyRequest("active;expires=600"));
  EXPECT_FALSE(newIdSettings(front.identity, false, false));
  EXPECT_EQ(mode(), Mode::unregistering);
  EXPECT_EQ(sent("unsubscribe").size(), 1u);
  // The order matters: while the unsubscribe is unanswered the account stays in unregistering and
  // holds the unregister back. The reported end lets it go out within the next 100 ms.
  EXPECT_TRUE(sent("unregister").empty());
  stateFor(identifierOf("held"), "TERMINATED", nullptr, subscribeAnswer(200, "OK"));
  advance(milliseconds(100));
  EXPECT_EQ(sent("unregister").size(), 1u);
}

// ---- resource lists ---------------------------------------------------------------

TEST_F(SubscriptionTest, DialogSubscriptionsWithin200msMakeOneListSubscription) {
  registered();
  allowLists();
  auto anna = listener("anna");
  add(anna);
  advance(milliseconds(150));
  add(listener("bert"));
  advance(milliseconds(150));
  add(listener("carl"));
  // Each addition starts the 200 ms anew: anna at 0 ms, bert at 150 ms, carl at 300 ms, so the
  // list is due at 500 ms and this stops at 499 ms. A period counted from anna alone would have
  // sent it at 200 ms.
  advance(milliseconds(199));
  EXPECT_TRUE(subscribed().empty());
  advance(milliseconds(1));
  auto requests = sent("subscribe");
  ASSERT_EQ(requests.size(), 1u);
  // The list is held and reported under the bare type, not under any member's name, and its target
  // is the rls user instead of one of the listeners.
  EXPECT_EQ(requests[0]["identifier"], "dialog");
  EXPECT_EQ(requests[0]["target"], "sip:rls@s0123456789.pbx.tovrproxy.net;transport=TCP");
  EXPECT_EQ(requests[0]["contentType"], "application/resource-lists+xml");
  // SOFTPHONE_SOURCE_DIR must be set for the test run, because a string can't be built from the
  // null that getenv gives otherwise.
  std::ifstream golden(std::string(std::getenv("SOFTPHONE_SOURCE_DIR")) +
                       "/tests/pj/subscriptions/golden/resource_lists.xml");
  std::stringstream expected;
  expected << golden.rdbuf();
  // A golden file that can't be opened reads as an empty string; this stops the test there with a
  // clear reason instead of comparing the body with nothing.
  ASSERT_FALSE(expected.str().empty());
  EXPECT_EQ(requests[0]["body"], expected.str());
  EXPECT_EQ(held("dialog")->members.size(), 3u);

  remove(anna);  // a member is not held under its own name
  EXPECT_EQ(held("dialog")->members.size(), 3u);
  EXPECT_TRUE(sent("unsubscribe").empty());
  EXPECT_EQ(on([this] { return account->subscriptions().identifiers(); }), (std::vector<std::string>{"dialog"}));
}

TEST_F(SubscriptionTest, ListBodyEscapesAttributesAndLeavesOutOtherTypes) {
  registered();
  on([this] {
    // The list is built directly, outside the account's queue, so nothing is sent and only the
    // body is looked at. The & in the first address has to become &amp;amp; in the attribute, and
    // the dialog member must not appear in a presence list.
    auto uri = *pj::NamedUri::parse1(std::string("sip:rls@") + kMakerDomain);
    pj::PjSubscription list(*account, front, "presence", uri, "presence");
    list.members.push_back(std::make_shared<pj::Subscription>("q", *pj::NamedUri::parse1("sip:a&b@h"), "presence"));
    list.members.push_back(std::make_shared<pj::Subscription>("d", *pj::NamedUri::parse1("sip:d@h"), "dialog"));
    auto body = list.resourceListsBody();
    ASSERT_TRUE(body);
    EXPECT_NE(body->content.find("<entry uri=\"sip:a&amp;b@h\" />"), std::string::npos) << body->content;
    EXPECT_EQ(body->content.find("sip:d@h"), std::string::npos);
    EXPECT_EQ(*body->subtype, "resource-lists+xml");
  });
}

// ---- one subscription: termination rules, timers, NOTIFY -------------------------------

class PjSubscriptionTest : public SubscriptionTest {
 protected:
  // Builds a subscription that the account's queue doesn't hold. What it would tell the queue is
  // collected in reports instead, so a requeueNow only gets recorded and sends nothing; a test
  // that wants the next attempt feeds its states itself.
  std::shared_ptr<pj::PjSubscription> make(const std::string& user, const std::string& type = "dialog") {
    return on([this, user, type] {
      auto uri = *pj::NamedUri::parse1("sip:" + user + "@" + kMakerDomain);
      return std::make_shared<pj::PjSubscription>(*account, front, identifierOf(user, type), uri, type, 10,
                                                  [this](pj::PjSubscription&, FailureType f) { reports.push_back(f); });
    });
  }
  void state(const std::shared_ptr<pj::PjSubscription>& s, const Json& e) {
    // Calls the subscription directly instead of going through the account, which doesn't know it,
    // and then settles so that work due on the next turn is done when this returns.
    on([s, e] { s->onStateChanged(e); });
    settle();
  }
  std::vector<FailureType> takeReports() {
    // Takes the reports and leaves the list empty, so each call shows only what came since the
    // previous one.
    return on([this] { return std::exchange(reports, {}); });
  }
  std::vector<FailureType> reports;  // on the worker
};

TEST_F(PjSubscriptionTest, TerminationRules) {
  // 102,400 characters each. The digits must be refused as a number, while leading blanks may be
  // skipped: blanks followed by "5" still give an expiry of 5.
  const std::string kDigits(100 * 1024, '7');
  const std::string kBlanks(100 * 1024, ' ');
  struct Row {
    const char* name;
    Json message;
    Json cause;
    std::string user;
    std::string type;
    // How many 408 ends are fed before the one under test. It matters for 404: a dialog waits 180
    // s at retry 3 but 1800 s at retry 5, while presence already waits 1800 s at retry 3.
    int priorFailures;
    // Chooses the Server header of the registration. The same timeout NOTIFY is retried after 1 s
    // at another server but after 180 s at the maker's PBX.
    bool atMakerPbx;
    // Counted from the end itself. A Retry-After is taken in seconds up to an hour: 30 gives
    // 30,000 ms and 90000 is cut to 3,600,000 ms. If it can't be read, the wait is the 1,800,000
    // ms of a 503 without the header.
    long long delayMs;  // until requeueNow
    // What is reported at once: isQueuedLater lets the queue go on, stopAndWaitForThis keeps it
    // held for the retry. The requeueNow that follows the delay is checked separately.
    FailureType report;
    // The expiry to ask for next time. Only the 423 rows change it: Min-Expires 3600 is taken as
    // it is, 0 doubles the 2700 to 5400, and a value that can't be read or doesn't fit leaves
    // 2700.
    std::int64_t expires;
  } rows[] = {
      {"no message", nullptr, nullptr, "bob", "dialog", 0, true, 0, FailureType::isQueuedLater, 2700},
      {"peer timeout, final NOTIFY", notifyRequest("terminated;reason=timeout"), "timeout", "bob", "dialog", 0, false,
       1000, FailureType::requeueNow, 2700},
      {"timeout at the maker's PBX", notifyRequest("terminated;reason=timeout"), "timeout", "bob", "dialog", 0, true,
       180000, FailureType::isQueuedLater, 2700},
      {"final NOTIFY", notifyRequest("terminated;reason=noresource"), "noresource", "bob", "dialog", 0, false, 180000,
       FailureType::isQueuedLater, 2700},
      {"403", subscribeAnswer(403, "Forbidden"), "Forbidden", "bob", "dialog", 0, true, 1800000,
       FailureType::isQueuedLater, 2700},
      {"404 long number", subscribeAnswer(404, "Not Found"), nullptr, "0123456789", "dialog", 0, true, 1800000,
       FailureType::isQueuedLater, 2700},
      {"404 short number", subscribeAnswer(404, "Not Found"), nullptr, "123", "dialog", 0, true, 180000,
       FailureType::isQueuedLater, 2700},
      {"404 account not found", subscribeAnswer(404, "Account not found"), nullptr, "123", "dialog", 0, true, 2000,
       FailureType::stopAndWaitForThis, 2700},
      {"404 presence at retry 3", subscribeAnswer(404, "Not Found"), nullptr, "bob", "presence", 3, true, 1800000,
       FailureType::isQueuedLater, 2700},
      {"404 dialog at retry 3", subscribeAnswer(404, "Not Found"), nullptr, "bob", "dialog", 3, true, 180000,
       FailureType::isQueuedLater, 2700},
      {"404 dialog at retry 5", subscribeAnswer(404, "Not Found"), nullptr, "bob", "dialog", 5, true, 1800000,
       FailureType::isQueuedLater, 2700},
      {"423 Min-Expires 3600", subscribeAnswer(423, "Interval Too Brief", {{"Min-Expires", "3600"}}), nullptr, "bob",
       "dialog", 0, true, 0, FailureType::isQueuedLater, 3600},
      {"423 Min-Expires 0", subscribeAnswer(423, "Interval Too Brief", {{"Min-Expires", "0"}}), nullptr, "bob",
       "dialog", 0, true, 0, FailureType::isQueuedLater, 5400},
      {"423 Min-Expires unreadable", subscribeAnswer(423, "Interval Too Brief", {{"Min-Expires", "soon"}}), nullptr,
       "bob", "dialog", 0, true, 0, FailureType::isQueuedLater, 2700},
      // The engine takes the expiry as an int; 4294967297 would be 1 there.
      {"423 Min-Expires beyond an int", subscribeAnswer(423, "Interval Too Brief", {{"Min-Expires", "4294967297"}}),
       nullptr, "bob", "dialog", 0, true, 0, FailureType::isQueuedLater, 2700},
      {"481", subscribeAnswer(481, "Call/Transaction Does Not Exist"), nullptr, "bob", "dialog", 0, true, 2000,
       FailureType::isQueuedLater, 2700},
      {"489", subscribeAnswer(489, "Bad Event"), nullptr, "bob", "presence", 0, true, 180000,
       FailureType::isQueuedLater, 2700},
      {"503 Retry-After 30", subscribeAnswer(503, "Service Unavailable", {{"Retry-After", "30"}}), nullptr, "bob",
       "dialog", 0, true, 30000, FailureType::stopAndWaitForThis, 2700},
      {"503 Retry-After capped", subscribeAnswer(503, "Service Unavailable", {{"Retry-After", "90000"}}), nullptr,
       "bob", "dialog", 0, true, 3600000, FailureType::stopAndWaitForThis, 2700},
      {"503", subscribeAnswer(503, "Service Unavailable"), nullptr, "bob", "dialog", 0, true, 1800000,
       FailureType::stopAndWaitForThis, 2700},
      {"504", subscribeAnswer(504, "Server Time-out"), nullptr, "bob", "dialog", 0, true, 180000,
       FailureType::stopAndWaitForThis, 2700},
      {"500", subscribeAnswer(500, "Server Internal Error"), nullptr, "bob", "dialog", 0, true, 1800000,
       FailureType::stopAndWaitForThis, 2700},
      {"408", subscribeAnswer(408, "Request Timeout"), nullptr, "bob", "dialog", 0, true, 180000,
       FailureType::isQueuedLater, 2700},
      {"302", subscribeAnswer(302, "Moved Temporarily"), nullptr, "bob", "dialog", 0, true, 180000, FailureType::ok,
       2700},
      // Values of 100 KB (once read by patterns that recursed per character
      // and overflowed the worker's stack) are refused.
      {"423 Min-Expires of 100 KB digits", subscribeAnswer(423, "Interval Too Brief", {{"Min-Expires", kDigits}}),
       nullptr, "bob", "dialog", 0, true, 0, FailureType::isQueuedLater, 2700},
      {"423 Min-Expires of 100 KB blanks", subscribeAnswer(423, "Interval Too Brief", {{"Min-Expires", kBlanks + "5"}}),
       nullptr, "bob", "dialog", 0, true, 0, FailureType::isQueuedLater, 5},
      {"503 Retry-After of 100 KB digits", subscribeAnswer(503, "Service Unavailable", {{"Retry-After", kDigits}}),
       nullptr, "bob", "dialog", 0, true, 1800000, FailureType::stopAndWaitForThis, 2700},
      {"503 Retry-After of 100 KB blanks", subscribeAnswer(503, "Service Unavailable", {{"Retry-After", kBlanks + "30"}}),
       nullptr, "bob", "dialog", 0, true, 30000, FailureType::stopAndWaitForThis, 2700},
      {"404 number of 100 KB", subscribeAnswer(404, "Not Found"), nullptr, kDigits, "dialog", 0, true, 1800000,
       FailureType::isQueuedLater, 2700},
  };
  registered();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Registers again for each row, because the server's name from the registration decides which
    // rules apply.
    event(&pj::Account::onRegState,
          {{"accId", 0},
           {"code", 200},
           {"message", registrarAnswer(200, {{"Server", r.atMakerPbx ? "Tovrandel Bastrion 2.6.1" : "Kamailio 5.6"}})}});
    advance(seconds(1));
    auto s = make(r.user, r.type);
    // Each 408 raises the retry count by one, which the next check confirms before the row's own
    // answer is fed.
    for (int i = 0; i < r.priorFailures; ++i) state(s, stateEvent(s->identifier, "TERMINATED", nullptr, subscribeAnswer(408, "Request Timeout")));
    EXPECT_EQ(on([s] { return s->retryCount(); }), r.priorFailures);
    // Drops the reports of the 408s so that they aren't taken for those of the end under test.
    takeReports();
    // Counted beforehand because both lists run on through all rows. Each end must add exactly one
    // message to call control and one removeSubscription request to the engine.
    auto before = toCC("subscriptionState").size();
    auto removals = sent("removeSubscription").size();
    // A stall bound (the recursion overflowed the stack); each answer is
    // handled in milliseconds (up to 0.1 s on two cores running six tests).
    withinSeconds(2, [&] { state(s, stateEvent(s->identifier, "TERMINATED", r.cause, r.message)); });
    auto seen = takeReports();
    EXPECT_EQ(s->state, pj::SubscriptionState::terminated);
    EXPECT_EQ(s->expires, r.expires);
    EXPECT_EQ(toCC("subscriptionState").size(), before + 1);
    EXPECT_EQ(sent("removeSubscription").size(), removals + 1);
    // With a zero delay both reports are already in seen, since state() settles before it returns.
    if (r.delayMs == 0) {
      // A zero delay fires on the next turn.
      EXPECT_EQ(seen, (std::vector<FailureType>{r.report, FailureType::requeueNow}));
    } else {
      EXPECT_EQ(seen, std::vector<FailureType>{r.report});
      // Stopping one millisecond short pins the delay from both sides. A timer left over from the
      // earlier 408s that fired within this time would show up here too.
      advance(milliseconds(r.delayMs - 1));
      EXPECT_TRUE(takeReports().empty());
      advance(milliseconds(1));
      EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::requeueNow});
    }
    // The last reference is dropped on the worker, where the subscription lives, before the next
    // row builds its own.
    on([&s] { s.reset(); });
  }
}

TEST_F(PjSubscriptionTest, UnansweredSentReportsAfterASecondAndRetriesTwoSecondsLater) {
  registered();
  auto s = make("slow");
  // Traced in virtual time: SENT at 0, isQueuedLater at 1 s so that others can go on, requeueNow
  // at 3 s. The silence counts as one failure, so the retry count is then 1.
  state(s, stateEvent(s->identifier, "SENT"));
  EXPECT_EQ(s->state, pj::SubscriptionState::sent);
  advance(milliseconds(999));
  EXPECT_TRUE(takeReports().empty());
  advance(milliseconds(1));
  EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::isQueuedLater});
  advance(milliseconds(1999));
  EXPECT_TRUE(takeReports().empty());
  advance(milliseconds(1));
  EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::requeueNow});
  EXPECT_EQ(s->retryCount(), 1);
  // ACCEPTED waits a second for the first NOTIFY; without it the queue
  // goes on and the next try waits a NOTIFY's time (32 s): a peer may take
  // every SUBSCRIBE and never notify.
  state(s, stateEvent(s->identifier, "ACCEPTED"));
  // Being accepted is no success yet: the count stays at 1 until an active NOTIFY arrives,
  // otherwise a peer that never notifies would be tried at the shortest delay again and again.
  EXPECT_EQ(s->retryCount(), 1);
  EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::ok});
  advance(seconds(1));
  EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::isQueuedLater});
  advance(milliseconds(31999));
  EXPECT_TRUE(takeReports().empty());
  advance(milliseconds(1));
  EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::requeueNow});
  // The first NOTIFY: it works, the count starts anew.
  state(s, stateEvent(s->identifier, "ACCEPTED"));
  takeReports();
  on([s] { s->onNotify({{"what", "onNotify"}, {"identifier", s->identifier}, {"message", notifyRequest("active")}}); });
  // From here on a failure starts with the shortest delays again.
  EXPECT_EQ(s->retryCount(), 0);
  // A refresh waits for no NOTIFY.
  on([s] { s->refreshRequested = true; });
  // The ACCEPTED of a refresh uses the flag up and starts no one-second wait, so the second that
  // follows brings no report.
  state(s, stateEvent(s->identifier, "ACCEPTED"));
  EXPECT_FALSE(s->refreshRequested);
  takeReports();
  advance(seconds(1));
  EXPECT_TRUE(takeReports().empty());
}

// A registrar slow to answer at first (its first SUBSCRIBE waits past the
// second), then refusing: the refusal waits its policy's time (static
// 180 s, ten times that for a big failure), not the next step of the
// unanswered one's 2 s, 4 s, ...
TEST_F(PjSubscriptionTest, ARefusalAfterAnUnansweredSubscribeWaitsItsOwnTime) {
  struct Row {
    const char* name;
    Json answer;
    long long waitS;
  } rows[] = {
      {"478", subscribeAnswer(478, "Unresolvable Destination"), 180},
      {"403", subscribeAnswer(403, "Forbidden"), 1800},
  };
  registered();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = make("slowrefuse");
    // The first attempt goes unanswered and raises the retry count, so that the refusal below
    // arrives with a count already above zero. Doubling on from there would give 4 s instead of
    // the refusal's own 180 s or 1800 s.
    state(s, stateEvent(s->identifier, "SENT"));
    advance(seconds(1));
    advance(seconds(2));
    ASSERT_EQ(takeReports(), (std::vector<FailureType>{FailureType::isQueuedLater, FailureType::requeueNow}));
    state(s, stateEvent(s->identifier, "SENT"));
    state(s, stateEvent(s->identifier, "TERMINATED", "Refused", r.answer));
    EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::isQueuedLater});
    // The second SENT started its own one-second wait. That no report comes within this time also
    // shows that the refusal stopped it.
    advance(seconds(r.waitS) - milliseconds(1));
    EXPECT_TRUE(takeReports().empty());
    advance(milliseconds(1));
    EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::requeueNow});
    on([&s] { s.reset(); });
  }
}

// The same end again and again, never an active NOTIFY between: each
// retry waits twice as long as the one before.
TEST_F(PjSubscriptionTest, RepeatedEndsWaitEverLonger) {
  struct Row {
    const char* name;
    Json message;
    Json cause;
    // Must be as long as delaysMs, since one index runs through both.
    std::vector<FailureType> reports;  // at each end
    std::vector<long long> delaysMs;    // until requeueNow, end after end
  } rows[] = {
      {"481", subscribeAnswer(481, "Call/Transaction Does Not Exist"), nullptr,
       {FailureType::isQueuedLater, FailureType::isQueuedLater, FailureType::isQueuedLater}, {2000, 4000, 8000}},
      {"peer timeout at once", notifyRequest("terminated;reason=timeout"), "timeout",
       {FailureType::requeueNow, FailureType::isQueuedLater, FailureType::isQueuedLater}, {1000, 2000, 4000}},
  };
  registered();
  // Another server's name is needed for the second row: at the maker's PBX a timeout waits 180 s
  // from the start and there would be no quick first retry to see.
  event(&pj::Account::onRegState,
        {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {{"Server", "Kamailio 5.6"}})}});
  advance(seconds(1));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = make("again");
    for (std::size_t i = 0; i < r.delaysMs.size(); ++i) {
      SCOPED_TRACE("end " + std::to_string(i + 1));
      takeReports();
      // A final NOTIFY reaches the subscription twice, first as a NOTIFY and then as the state
      // change. Taking it as a sign of success would clear the count, and the second timeout would
      // again wait 1 s instead of 2 s.
      if (r.message.contains("method") && r.message["method"] == "NOTIFY") {
        on([s, &r] { s->onNotify({{"what", "onNotify"}, {"identifier", s->identifier}, {"message", r.message}}); });
      }
      state(s, stateEvent(s->identifier, "TERMINATED", r.cause, r.message));
      // Only the first timeout asks for requeueNow at once; from the second on the queue is told
      // to go on without it.
      EXPECT_EQ(takeReports(), std::vector<FailureType>{r.reports[i]});
      advance(milliseconds(r.delaysMs[i] - 1));
      EXPECT_TRUE(takeReports().empty());
      advance(milliseconds(1));
      EXPECT_EQ(takeReports(), std::vector<FailureType>{FailureType::requeueNow});
    }
    on([&s] { s.reset(); });
  }
}

TEST_F(PjSubscriptionTest, ActiveForTenMinutes) {
  registered();
  auto s = make("tenmin");
  state(s, stateEvent(s->identifier, "ACTIVE", nullptr, notifyRequest("active;expires=600")));
  EXPECT_TRUE(on([s] { return s->subscribed(); }));
  // At exactly 600 s the subscription still counts; one second later it has expired.
  advance(minutes(10));
  EXPECT_TRUE(on([s] { return s->subscribed(); }));
  advance(seconds(1));
  EXPECT_FALSE(on([s] { return s->subscribed(); }));
  EXPECT_TRUE(on([s] { return s->expired(); }));
  // The engine's PENDING changes nothing.
  state(s, stateEvent(s->identifier, "PENDING"));
  // Expiry is judged by the clock and leaves the state alone, so the state is still active
  // although the period is over.
  EXPECT_EQ(s->state, pj::SubscriptionState::active);
}

// A Subscription-State whose expiry is unreadable (100 KB of digits or of
// blanks) or beyond what the clock holds (9,300,000,000 s wrapped into the
// past: the subscription counted as expired) leaves the period as it was, in
// milliseconds.
TEST_F(PjSubscriptionTest, AnUnreadableExpiryKeepsThePeriod) {
  registered();
  auto s = make("longstate");
  state(s, stateEvent(s->identifier, "ACTIVE", nullptr, notifyRequest("active;expires=600")));
  // The clock stands still from here to the end of the test, so a value that was taken anyway
  // would move expiresAt away from this copy.
  const auto period = s->expiresAt;
  ASSERT_TRUE(period);
  const std::string digits(100 * 1024, '7');
  const std::string blanks(100 * 1024, ' ');
  // 9,300,000,000 s is just above the 9,223,372,036 s that a signed 64-bit count of nanoseconds
  // can hold. The std::string around it gives the braces a single element type, which the loop
  // needs to deduce the list.
  for (const std::string& value : {"active;expires=" + digits, "active;expires=" + blanks + "5", blanks + "active",
                                    std::string("active;expires=9300000000")}) {
    withinSeconds(2, [&] { state(s, stateEvent(s->identifier, "ACTIVE", nullptr, notifyRequest(value))); });
    EXPECT_EQ(s->state, pj::SubscriptionState::active);
    EXPECT_EQ(s->expiresAt, period);
    EXPECT_FALSE(on([s] { return s->expired(); }));
  }
  // A readable value is still taken afterwards, even one that shortens the period from 600 s to 60
  // s.
  state(s, stateEvent(s->identifier, "ACTIVE", nullptr, notifyRequest("active;expires=60")));
  EXPECT_EQ(s->expiresAt, clock->now() + seconds(60));
}

TEST_F(PjSubscriptionTest, SubscribeOnlyWhenReadyAndForcedWhenActive) {
  auto s = make("ready");
  // Forcing overrides the check for an active subscription but not the one for a registered
  // account.
  on([s] { s->subscribe(true); });
  EXPECT_TRUE(sent("subscribe").empty()) << "not registered";
  registered();
  state(s, stateEvent(s->identifier, "ACTIVE", nullptr, notifyRequest("active;expires=600")));
  on([s] { s->subscribe(); });
  EXPECT_TRUE(sent("subscribe").empty()) << "already active";
  // Forcing sends a new SUBSCRIBE and sets the state back to terminated until the engine reports
  // again.
  on([s] { s->subscribe(true); });
  EXPECT_EQ(sent("subscribe").size(), 1u);
  EXPECT_EQ(s->state, pj::SubscriptionState::terminated);
  on([s] {
    s->unsubscribe();
    s->unsubscribe();
  });
  EXPECT_EQ(sent("unsubscribe").size(), 1u) << "one outstanding unsubscribe";
  // A failed resubscribe becomes a subscribe.
  on([s] { s->handleCallStatus("resubscribe", 171039); });
  EXPECT_EQ(sent("subscribe").size(), 2u);
  // Status 0 is success, so no further request follows; the nonzero status of the resubscribe
  // above did cause one.
  on([s] { s->handleCallStatus("subscribe", 0); });
  EXPECT_EQ(sent("subscribe").size(), 2u);
}

TEST_F(PjSubscriptionTest, NotifiesAreNumberedAndCarryBodyAndHeaders) {
  registered();
  auto s = make("lamp");
  const std::string body = "<dialog-info version=\"1\" state=\"full\"><dialog id=\"a\"/></dialog-info>";
  // Waits for each message to arrive before feeding the next, so that their order and numbers are
  // certain.
  for (int n = 1; n <= 2; ++n) {
    Json e = {{"identifier", s->identifier}, {"message", notifyRequest("active;expires=600", body, "application/dialog-info+xml")}};
    on([s, e] { s->onNotify(e); });
    ASSERT_TRUE(waitUntil([&] { return toCC("notify").size() == static_cast<std::size_t>(n); }));
  }
  auto notifies = toCC("notify");
  for (int n = 1; n <= 2; ++n) {
    const Json& m = notifies[n - 1];
    EXPECT_EQ(m["identifier"], s->identifier);
    // The number is the subscription's own count: both bodies say version 1, yet the messages
    // carry 1 and then 2.
    EXPECT_EQ(m["version"], n);
    EXPECT_EQ(m["lastVersion"], n);
    EXPECT_EQ(m["originalBody"], body);
    EXPECT_EQ(m["body"]["subtype"], "dialog-info+xml");
    EXPECT_TRUE(m["body"]["xml"].is_object());
    // Headers are keyed by the dumped JSON of the header's name object, not by plain text, and
    // each value is an array since a header may occur more than once.
    const std::string key = pj::hdr::subscriptionState.toJson().dump();
    ASSERT_TRUE(m["headers"].contains(key)) << m["headers"].dump();
    EXPECT_EQ(m["headers"][key], Json::array({"active;expires=600"}));
  }
  // Without a message nothing is sent.
  on([s] { s->onNotify(Json{{"identifier", s->identifier}}); });
  settle();
  // Still two: the event without a message neither fails nor uses up a number that anyone sees.
  EXPECT_EQ(toCC("notify").size(), 2u);
}

// ---- the queue never stalls ---------------------------------------------------------

TEST_F(SubscriptionTest, ARefusedListIsFollowedByTheNextOne) {
  registered();
  allowLists();
  add(listener("anna"));
  advance(milliseconds(200));
  ASSERT_EQ(subscribed(), (std::vector<std::string>{"dialog"}));
  // Another type than dialog doesn't join the list. It is queued on its own and waits while the
  // list holds the queue, until the 403 lets the queue go on.
  add(listener("box", "message-summary"));
  EXPECT_EQ(subscribed().size(), 1u);
  stateFor("dialog", "TERMINATED", "Forbidden", subscribeAnswer(403, "Forbidden"));
  EXPECT_EQ(subscribed().back(), identifierOf("box", "message-summary"));
}

TEST_F(SubscriptionTest, AFailedSubscribeIsFollowedByTheNextOne) {
  registered();
  add(listener("broken"));
  add(listener("fine"));
  // A nonzero status means that the request itself failed, so no state change from the engine will
  // follow. The result has to end the subscription and pass the queue on by itself.
  EXPECT_TRUE(on([this] { return account->handleSubscriptionResult("subscribe", identifierOf("broken"), 171039); }));
  EXPECT_EQ(subscribed().back(), identifierOf("fine"));
  EXPECT_EQ(held(identifierOf("broken"))->state, pj::SubscriptionState::terminated);
  // It comes back by its retry (policy: static 180 s).
  notifyFor(identifierOf("fine"));
  // The NOTIFY for fine has freed the queue, so the retry can go out as soon as it is due instead
  // of queueing behind it.
  advance(seconds(180));
  EXPECT_EQ(subscribed().back(), identifierOf("broken"));
  // An identifier that nobody holds is answered with false and changes nothing.
  EXPECT_FALSE(on([this] { return account->handleSubscriptionResult("subscribe", "nobody#dialog", 1); }));
}

// A registrar that takes every SUBSCRIBE with 200 and never sends the
// NOTIFY: each subscription is tried again ever less often (32 s, 64 s,
// 128 s ... after its second without NOTIFY), not every 3 s for ever.
TEST_F(SubscriptionTest, AcceptedWithoutNotifyIsRetriedEverLessOften) {
  registered();
  add(listener("mute"));
  const std::string id = identifierOf("mute");
  std::vector<int> sentAt;  // seconds
  std::size_t answered = 0;
  // 6000 steps of 100 ms make 600 s. The gaps are 1 + 32, 1 + 64, 1 + 128 and 1 + 256 s; the next
  // would be 1 + 512 s, at 997 s, and lies beyond the loop.
  for (int tenth = 0; tenth < 10 * 600; ++tenth) {
    // Each new SUBSCRIBE is answered in the step in which it is seen, so the answers add no delay
    // of their own. The division by ten below cuts the time to whole seconds.
    while (subscribed().size() > answered) {
      ++answered;
      sentAt.push_back(tenth / 10);
      stateFor(id, "SENT");
      stateFor(id, "ACCEPTED");
    }
    advance(milliseconds(100));
  }
  // A second for the NOTIFY, then the retry: 0, 33, 98, 227, 484 s.
  EXPECT_EQ(sentAt, (std::vector<int>{0, 33, 98, 227, 484}));
}

// A registrar that drops the connection for a refused SUBSCRIBE: the phone
// registers again at once, and the refused one waits for its own retry
// instead of going out again with every registration.
TEST_F(SubscriptionTest, ARefusedOneWaitsForItsRetryAcrossRegistrations) {
  registered();
  add(listener("refused"));
  add(listener("fine"));
  const std::string refused = identifierOf("refused");
  const std::string fine = identifierOf("fine");
  ASSERT_EQ(subscribed(), (std::vector<std::string>{refused}));
  stateFor(refused, "TERMINATED", "Unresolvable Destination", subscribeAnswer(478, "Unresolvable Destination"));
  ASSERT_EQ(subscribed().back(), fine);
  notifyFor(fine);
  // Five rounds of 1.2 s take 6 s, far less than the 180 s retry, so a second request for the
  // refused one within the loop could only come from the registrations or from adding it again.
  for (int again = 0; again < 5; ++again) {
    event(&pj::Account::onRegStarted, {{"accId", 0}});
    event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {})}});
    advance(seconds(1));
    // The one that works is renewed with the registration.
    ASSERT_EQ(subscribed().back(), fine);
    // This frees the queue. Otherwise the refused one might stay unsent merely because fine still
    // held it, and the count below would prove nothing.
    notifyFor(fine);
    // Call control asks for the refused one again too.
    add(listener("refused"));
    advance(milliseconds(200));
  }
  const auto ids = subscribed();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), refused), 1);
  // Its retry (policy: static 180 s) brings it back.
  advance(seconds(180));
  const auto later = subscribed();
  // Exactly one more: five registrations and five additions have not piled up into several
  // retries.
  EXPECT_EQ(std::count(later.begin(), later.end(), refused), 2);
}

TEST_F(SubscriptionTest, EndsWithoutAnswerRightAfterEachSubscribeAreRetriedAtOnceOnlyOnce) {
  registered();
  add(listener("flaky"));
  const std::string id = identifierOf("flaky");
  // Every new dialog is accepted and ended at once, without any message:
  // six seconds of that (at most 50 dialogs, so a loop ends too).
  std::size_t ended = 0;
  for (int step = 0; step < 60; ++step) {
    // Each new dialog is ended in the step in which it is seen. The limit of 50 ends the loop even
    // if each end led to another SUBSCRIBE at once.
    while (subscribed().size() > ended && ended < 50) {
      ++ended;
      stateFor(id, "SENT");
      stateFor(id, "ACCEPTED");
      stateFor(id, "TERMINATED");
    }
    advance(milliseconds(100));
  }
  // At once, then after 2 s and 4 s more: 0, 0, 2, 6 s.
  EXPECT_EQ(subscribed().size(), 4u);
  // A NOTIFY taken allows one retry at once again.
  const std::size_t before = subscribed().size();
  // The fourth SUBSCRIBE went out in the loop's last step and is still unanswered; these events
  // belong to it. The active NOTIFY clears the count, so the end that follows is again the first
  // one and is retried without delay.
  stateFor(id, "ACCEPTED");
  notifyFor(id);
  stateFor(id, "TERMINATED");
  EXPECT_EQ(subscribed().size(), before + 1);
}
