// Presence and busy-lamp subscriptions of local contacts, against the
// call-control stand-in (subscriptions filed in real containers, NOTIFYs and
// mode changes played by the test) and the in-memory configuration.
#include "contacts/contact_subscription_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "contacts_fixture.h"
#include "l10n/s.h"
#include "morvane/xml2map.h"
#include "test_call_control.h"

namespace contacts_test {
namespace {

// Serves as the identity's domain and in key(), so the names that the tests build match those of
// the subscriptions.
const char* kDomain = "pbx.example.com";

// `dialog` asks for the busy lamp and `presence` for the presence state. The two flags are
// independent and lead to separate subscriptions.
LocalContact localContact(const std::string& uuid, const std::string& number, bool dialog, bool presence) {
  LocalContact c(uuid);
  c.name = "Contact " + uuid;
  c.number = number;
  c.dialogSubscription = dialog;
  c.presenceSubscription = presence;
  return c;
}

Json xml(const std::string& text) { return morvane::Xml2Map(text).transform().value(); }

// A dialog-info body with one dialog. The state and direction decide the status, and the display
// name "Caller" is what a ringing status gives as its primary text.
Json dialogBody(const std::string& state, const std::string& direction) {
  return xml("<dialog-info><dialog id=\"1\" direction=\"" + direction + "\"><state>" + state +
             "</state><remote><identity display=\"Caller\">sip:300@pbx.example.com</identity></remote>"
             "</dialog></dialog-info>");
}

class PresenceFixture : public ContactsFixture {
 protected:
  std::unique_ptr<TestCallControl> cc;
  std::shared_ptr<ContactsManager> manager;
  std::unique_ptr<ContactSubscriptionManager> csm;

  void SetUp() override {
    ContactsFixture::SetUp();
    cc = runOn(*main, [] {
      auto c = std::make_unique<TestCallControl>();
      c->identityValue.username = "200";
      c->identityValue.domain = kDomain;
      c->atBastrion = true;
      return c;
    });
  }
  void TearDown() override {
    runOn(*main, [this] {
      // The subscription manager goes first because it holds a reference to *cc and a plain
      // pointer to the contacts manager; both must outlive it. All three are destroyed on the
      // worker that uses them.
      csm.reset();
      manager.reset();
      cc.reset();
    });
    ContactsFixture::TearDown();
  }

  // Without a contacts manager, `csm` gets a null pointer and works from the stored contacts
  // alone. A test needs `withManager` when it sends cache events or looks up directory contacts.
  // Contacts are stored before this call, and it returns once ready() has completed.
  void start(bool withManager = false) {
    if (withManager) manager = makeManager(*main);
    runOn(*main, [this] { csm = std::make_unique<ContactSubscriptionManager>(*cc, manager.get()); });
    awaitOn(*main, [this] { return csm->ready(); });
  }
  void setMode(std::optional<pj::Mode> mode) {
    runOn(*main, [this, mode] { cc->setMode(mode); });
    // A mode change can queue further work on the worker; settling lets that run before a test
    // checks the outcome.
    settle(*main);
  }
  // Replaces the whole map, so a contact left out of the list counts as deleted, and an empty list
  // deletes them all.
  void storeContacts(const std::vector<LocalContact>& contacts) {
    LocalContactMap map;
    for (const auto& c : contacts) map.set(c.uuid, c);
    storeMap(map);
  }
  // Counts from the start of the test, not since the last call, so the numbers expected further
  // down in a test add up.
  int sentCount(const std::string& what) {
    return runOn(*main, [this, what] {
      int n = 0;
      for (const auto& m : cc->sent) n += m.value("what", "") == what;
      return n;
    });
  }
  std::string key(const std::string& user) { return user + "@" + kDomain; }
  // (presence, dialog) subscriptions held for the number.
  std::pair<bool, bool> held(const std::string& number) {
    return runOn(*main, [this, number] {
      return std::make_pair(csm->getPresenceSubscription(number) != nullptr,
                            csm->getDialogSubscription(number) != nullptr);
    });
  }
  void notify(const std::string& user, const std::string& type, const Json& body) {
    runOn(*main, [this, user, type, body] { cc->deliverNotify(key(user) + "#" + type, body); });
  }
  std::optional<Status> status(const std::string& number) {
    return runOn(*main, [this, number] { return csm->getStatusFor(number, "en"); });
  }
};

TEST_F(PresenceFixture, TwoContactsOfOneNumberKeepBothAcrossCacheUpdates) {
  // One contact wants only the busy lamp and the other only presence, both for 201. The number
  // must therefore hold the union of the two wishes.
  storeContacts({localContact("a", "201", true, false), localContact("b", "201", false, true)});
  start(true);
  setMode(pj::Mode::registered);
  EXPECT_EQ(held("201"), std::make_pair(true, true));
  EXPECT_EQ(sentCount("subscribe"), 2);
  // A contacts-cache update walks the contacts one by one: the presence-only
  // contact must not take the busy lamp of the other.
  runOn(*main, [this] { manager->notify({ContactsEventType::contactsCacheUpChanged}); });
  settle(*main);
  EXPECT_EQ(held("201"), std::make_pair(true, true));
  EXPECT_EQ(sentCount("unsubscribe"), 0);
}

TEST_F(PresenceFixture, ClearedFlagsAndDeletedContactsEndTheirSubscriptions) {
  storeContacts({localContact("a", "201", true, true), localContact("b", "202", true, false)});
  start();
  setMode(pj::Mode::registered);
  EXPECT_EQ(held("201"), std::make_pair(true, true));
  EXPECT_EQ(held("202"), std::make_pair(false, true));

  storeContacts({localContact("a", "201", false, false), localContact("b", "202", true, true)});
  EXPECT_EQ(held("201"), std::make_pair(false, false));
  EXPECT_EQ(held("202"), std::make_pair(true, true));
  // Both come from 201, which lost its dialog and its presence subscription. Number 202 only
  // gained presence, so nothing was ended there.
  EXPECT_EQ(sentCount("unsubscribe"), 2);

  // The last contact deleted: nothing is wanted any more.
  storeContacts({});
  EXPECT_EQ(held("202"), std::make_pair(false, false));
  // Two from before plus the dialog and presence of 202.
  EXPECT_EQ(sentCount("unsubscribe"), 4);
  EXPECT_EQ(runOn(*main, [this] { return csm->presenceCount() + csm->dialogCount(); }), 0u);
}

TEST_F(PresenceFixture, NothingBeforeRegistrationAndKeysFollowTheIdentity) {
  storeContacts({localContact("a", "0531 201", true, false)});
  start();
  EXPECT_FALSE(runOn(*main, [this] { return csm->active(); }));
  EXPECT_EQ(held("0531 201"), std::make_pair(false, false));
  setMode(pj::Mode::registering);
  EXPECT_EQ(sentCount("subscribe"), 0);
  setMode(pj::Mode::registered);
  // The contact was stored as "0531 201" and is looked up without the space. Both spellings must
  // lead to the same key.
  auto sub = runOn(*main, [this] { return csm->getDialogSubscription("0531201"); });
  ASSERT_TRUE(sub);
  // The expected name is worked out from the current identity in the same way, so the test does
  // not fix how a number is normalised.
  EXPECT_EQ(sub->name, runOn(*main, [this] {
              helper::IdentityParams p = cc->identity().params();
              return pj::SipUri::fromUserInput("0531 201", &p).userAtHost();
            }));
  EXPECT_EQ(sub->priority, 10);
  EXPECT_EQ(sub->type, "dialog");
  // Another domain makes other keys.
  runOn(*main, [this] { cc->identityValue.domain = "other.example.com"; });
  EXPECT_EQ(held("0531 201"), std::make_pair(false, false));
}

TEST_F(PresenceFixture, StatusFromTheLastBodies) {
  storeContacts({localContact("a", "201", true, false), localContact("b", "202", true, true)});
  start();
  setMode(pj::Mode::registered);
  EXPECT_FALSE(status("201"));  // nothing notified yet
  EXPECT_FALSE(runOn(*main, [this] { return csm->getStatusFor(std::nullopt, "en").has_value(); }));

  // An early dialog in which the watched number is the recipient means that its phone is ringing.
  notify("201", "dialog", dialogBody("early", "recipient"));
  auto ringing = status("201");
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->color, presence_colors::kRed);
  EXPECT_TRUE(ringing->ringing);
  EXPECT_EQ(ringing->getText(S::current()), "Ringing");
  EXPECT_EQ(ringing->getPrimary(S::current()), "Caller");
  EXPECT_EQ(runOn(*main, [this] { return csm->getLastDlgXml("201"); }), dialogBody("early", "recipient"));

  // A dialog body alone decides only while a dialog is early or confirmed.
  notify("201", "dialog", dialogBody("terminated", "recipient"));
  EXPECT_FALSE(status("201"));

  // Number 202 has both kinds of subscription. Its dialog is over, so the presence body decides,
  // and the note "Away" gives the text and colour.
  notify("202", "dialog", dialogBody("terminated", "initiator"));
  notify("202", "presence",
         xml("<presence><tuple><status><basic>open</basic></status><note>Away</note></tuple></presence>"));
  auto away = status("202");
  ASSERT_TRUE(away);
  EXPECT_EQ(away->color, presence_colors::kDarkYellow);
  EXPECT_EQ(away->getText(S::current()), "Away");
}

TEST_F(PresenceFixture, AnotherRegistrarGetsNothingHandedOver) {
  // Set before start(), so the manager sees the other registrar from its first subscription on.
  runOn(*main, [this] { cc->atBastrion = false; });
  storeContacts({localContact("a", "201", true, true)});
  start();
  setMode(pj::Mode::registered);
  EXPECT_EQ(held("201"), std::make_pair(true, true));  // the tables fill
  EXPECT_TRUE(runOn(*main, [this] { return cc->sent.empty(); }));
  EXPECT_FALSE(runOn(*main, [this] { return cc->getSubscription(key("201") + "#dialog") != nullptr; }));
  EXPECT_FALSE(status("201"));
  // Removing what was never handed over sends nothing either.
  storeContacts({localContact("a", "201", false, false)});
  EXPECT_TRUE(runOn(*main, [this] { return cc->sent.empty(); }));
}

TEST_F(PresenceFixture, LostRegistrationMakesNewSubscriptionsWithoutUnsubscribing) {
  storeContacts({localContact("a", "201", true, true), localContact("b", "202", true, false)});
  start();
  setMode(pj::Mode::registered);
  // Keeps the old subscription alive past the lost registration, so it can be compared with its
  // successor and asked for its container afterwards.
  auto before = runOn(*main, [this] { return csm->getDialogSubscription("201"); });
  notify("201", "dialog", dialogBody("confirmed", "initiator"));
  ASSERT_TRUE(status("201"));

  setMode(pj::Mode::failure);
  // Losing the registration empties the tables, and with them the status goes, although the last
  // body is still kept elsewhere.
  EXPECT_EQ(held("201"), std::make_pair(false, false));
  EXPECT_FALSE(status("201"));
  // Contact b no longer wants anything while the registration is away.
  storeContacts({localContact("a", "201", true, true), localContact("b", "202", false, false)});
  setMode(pj::Mode::registering);
  setMode(pj::Mode::registered);

  auto after = runOn(*main, [this] { return csm->getDialogSubscription("201"); });
  ASSERT_TRUE(after);
  EXPECT_NE(before, after);
  EXPECT_EQ(held("201"), std::make_pair(true, true));
  // The SIP worker renews the kept subscriptions itself: nothing new was
  // subscribed, nothing wanted again was unsubscribed, and the old listener
  // left its container to its successor.
  EXPECT_EQ(sentCount("subscribe"), 3);
  auto unsubscribed = runOn(*main, [this] {
    std::vector<std::string> names;
    for (const auto& m : cc->sent) {
      if (m.value("what", "") == "unsubscribe") names.push_back(m["subscription"].value("name", ""));
    }
    return names;
  });
  EXPECT_EQ(unsubscribed, std::vector<std::string>{key("202")});
  // Exactly one listener: the new one is in the container and the old one has left it.
  EXPECT_EQ(runOn(*main, [this] { return cc->getSubscription(key("201") + "#dialog")->subscriptions().size(); }), 1u);
  EXPECT_FALSE(before->container());
  // The kept body still answers for the new listener.
  ASSERT_TRUE(status("201"));
  EXPECT_EQ(status("201")->getText(S::current()), "Connected");
}

TEST_F(PresenceFixture, ExtensionOfAnUnfetchedDirectoryContactFollowsTheCache) {
  const std::string dn = "cn=Ldap Bob,dc=example,dc=com";
  // The extension has no number of its own and only names a directory entry by its DN. Until that
  // entry is in the cache there is nothing to subscribe to.
  LocalContact extension("x");
  extension.extensionOf = ContactType::ldap;
  extension.extensionOfId = dn;
  extension.dialogSubscription = true;
  // The second contact has an empty number but wants both kinds, so it must not lead to a
  // subscription either.
  storeContacts({extension, localContact("n", "", true, true)});
  start(true);
  setMode(pj::Mode::registered);
  EXPECT_EQ(runOn(*main, [this] { return csm->dialogCount(); }), 0u);
  // The log line names the contact by the hash of its uuid, so the test computes the same hash.
  EXPECT_TRUE(logged(std::to_string(std::hash<std::string>{}("x")) + ": got no uri"));

  awaitOn(*main, [this] {
    return manager->cache().populate({std::make_shared<Contact>(ldapRecord("Ldap Bob", "0531 777"))}, ContactType::ldap,
                                     account("l1", ContactsAccountType::ldap));
  });
  settle(*main);
  EXPECT_EQ(held("0531 777"), std::make_pair(false, true));
  // Still only the extension's subscription; the contact with the empty number has added none.
  EXPECT_EQ(runOn(*main, [this] { return csm->dialogCount(); }), 1u);
}

// 500 busy lamps and 500 dialog NOTIFYs within a second: the main worker
// never stalls and never falls behind its queue, and the statuses of all 500
// numbers come without a stall (the frame budgets are bench/contacts figures).
TEST_F(PresenceFixture, FiveHundredBusyLampsKeepTheLoopResponsive) {
  constexpr int kCount = 500;
  std::vector<LocalContact> contacts;
  for (int i = 0; i < kCount; i++) contacts.push_back(localContact("c" + std::to_string(i), std::to_string(1000 + i), true, false));
  storeContacts(contacts);
  start();
  setMode(pj::Mode::registered);
  ASSERT_EQ(runOn(*main, [this] { return csm->dialogCount(); }), static_cast<std::size_t>(kCount));

  std::vector<Json> bodies;
  // The bodies are parsed before the clock starts, so the XML work does not count towards the
  // worker's turns. Odd indexes ring and even ones are connected, which makes 250 of each.
  for (int i = 0; i < kCount; i++) bodies.push_back(dialogBody(i % 2 ? "early" : "confirmed", "recipient"));

  std::atomic<bool> done{false};
  // Lag samples of the probe thread (only it writes until it is joined).
  std::vector<long long> lags;
  std::atomic<long long> worstTurnMicros{0};
  // The probe posts a small task with its sending time and waits for it to run before posting the
  // next. The lag is the time the task spent in the queue, so at most one probe task is waiting at
  // a time.
  std::thread probe([&] {
    while (!done) {
      auto sent = std::chrono::steady_clock::now();
      // A promise can only be moved, so it is held by a shared pointer that the posted lambda can
      // copy.
      auto lag = std::make_shared<std::promise<long long>>();
      auto answer = lag->get_future();
      main.worker->post([lag, sent] {
        lag->set_value(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count());
      });
      lags.push_back(answer.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; i++) {
    main.worker->post([this, i, body = bodies[i], &worstTurnMicros] {
      auto t0 = std::chrono::steady_clock::now();
      cc->deliverNotify(key(std::to_string(1000 + i)) + "#dialog", body);
      long long micros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      // The compare and the store are two steps, which is enough because only the main worker
      // writes this value.
      if (micros > worstTurnMicros) worstTurnMicros = micros;
    });
    // Waits for fixed points in time instead of a fixed pause, so delays do not add up: 500 steps
    // of 1.9 ms make 950 ms.
    std::this_thread::sleep_until(begin + std::chrono::microseconds(1'900 * (i + 1)));
  }
  // The posted tasks refer to worstTurnMicros on this stack, and they must all have run before it
  // is read.
  settle(*main);
  done = true;
  probe.join();
  EXPECT_LT(worstTurnMicros.load(), 500'000);
  // A busy machine may hold any thread back once in a while; a loop that
  // falls behind its queue lags in many samples in a row.
  ASSERT_FALSE(lags.empty());
  std::sort(lags.begin(), lags.end());
  // The 95th percentile of the sorted samples: with 400 of them this is index 380. The index stays
  // in range for any non-empty list, hence the check above.
  const long long lagP95 = lags[lags.size() * 95 / 100];
  EXPECT_LT(lagP95, 500'000);

  auto [ringing, micros] = runOn(*main, [this] {
    auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    // The optional is dereferenced without a check, so each number must have a status by now. A
    // confirmed dialog has one too, with `ringing` false, and adds 0.
    for (int i = 0; i < kCount; i++) n += csm->getStatusFor(std::to_string(1000 + i), "en")->ringing;
    return std::make_pair(n, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  });
  EXPECT_EQ(ringing, kCount / 2);
  std::printf("worst NOTIFY turn %lld us, main-worker lag p95 %lld us, worst %lld us; getStatusFor x%d: %lld us\n",
              worstTurnMicros.load(), lagP95, lags.back(), kCount, static_cast<long long>(micros));
  // The bench holds the 10 ms budget; here only a generous bound for busy CI machines.
  EXPECT_LT(micros, 1'000'000);
}

}  // namespace
}  // namespace contacts_test
