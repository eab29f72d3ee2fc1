// A contact's busy lamp over the whole road: the subscription manager on the
// main worker hands its dialog subscription to call control, the SIP worker
// subscribes through kamailio at a sipp notifier, and the notifier's NOTIFY
// comes back as the contact's status.
#include <gtest/gtest.h>

#include <thread>

#include "call_control_engine_fixture.h"
#include "config/local_contact.h"
#include "contacts/contact_subscription_manager.h"
#include "l10n/s.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;
using call_control_engine_test::CallControlEngineTest;
using wrapper_test::check;
using wrapper_test::inDialog;
using wrapper_test::kHead;
using wrapper_test::okWithTag;
using wrapper_test::recvOpening;

// Takes a dialog SUBSCRIBE for the user, accepts it and tells of an
// incoming call that rings at the user.
std::string ringingNotifier(const std::string& user) {
  const std::string body =
      "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" "
      "state=\"full\" entity=\"sip:" + user + "@127.0.0.1\"><dialog id=\"d1\" direction=\"recipient\">"
      "<state>early</state><remote><identity display=\"Bob\">sip:300@127.0.0.1</identity></remote>"
      "</dialog></dialog-info>";
  return kHead +
         recvOpening("SUBSCRIBE", check("event", "Event: *dialog") + check("user", "SUBSCRIBE sip:" + user + "@")) +
         okWithTag("Expires: 600\n") +
         inDialog("NOTIFY", 1, "Event: dialog\nSubscription-State: active;expires=600\n",
                  "application/dialog-info+xml", body) +
         "<recv response=\"200\"/>\n<Reference variables=\"event,user\"/></scenario>\n";
}

TEST_F(CallControlEngineTest, BusyLampOfALocalContactShowsItsRingingCall) {
  const int notifierPort = freePort();
  const std::string number = "7" + std::to_string(notifierPort);
  auto sipp = startSipp(peers_->dir.path(), "notifier", ringingNotifier(number), notifierPort);

  LocalContact contact("lamp");
  contact.name = "Lamp";
  contact.number = number;
  contact.dialogSubscription = true;
  LocalContactMap contacts;
  contacts.set(contact.uuid, contact);
  ASSERT_TRUE(awaitOn(*main, [contacts] { return CfgTools::store(contacts); }));
  awaitOn(*main, [] { return contacts::csm().ready(); });

  bootAndRegister();
  ASSERT_TRUE(on([] { return cc().isAtBastrion(); }));
  EXPECT_EQ(sipp->wait(15s), 0) << "the notifier saw a dialog SUBSCRIBE for " << number
                                << store_test::fileText(peers_->dir.path() / "notifier.err");

  auto status = [this, number] { return on([number] { return contacts::csm().getStatusFor(number, "en"); }); };
  ASSERT_TRUE(waitUntil([&] { return status().has_value(); }, 10s)) << "no status from the NOTIFY";
  auto ringing = *status();
  EXPECT_EQ(ringing.color, contacts::presence_colors::kRed);
  EXPECT_TRUE(ringing.ringing);
  EXPECT_EQ(ringing.getText(S::current()), "Ringing");
  EXPECT_EQ(ringing.getPrimary(S::current()), "Bob");
  EXPECT_NE(on([number] { return contacts::csm().getDialogSubscription(number); }), nullptr);
}

}  // namespace
