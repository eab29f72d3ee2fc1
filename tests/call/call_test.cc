// The call base: hold and mute, the remote party from SIP messages,
// History-Info and the picture URI.
#include <gtest/gtest.h>

#include "test_call.h"
#include "worker_test_util.h"

using pj::PjInvState;

namespace {

// Runs `body` on a worker and returns the change kinds the call announced.
template <typename F>
std::vector<CallChange> announcedBy(const std::shared_ptr<TestCall>& call, F body) {
  // The worker lives only as long as this function, so each use runs on a new one, and the call
  // must not need it afterwards.
  ScopedWorker w("main");
  std::vector<CallChange> changes;
  runOn(*w, [&] {
    call->registerCallback({&changes}, [&](const std::vector<CallEvent>& events) {
      for (const auto& e : events) changes.push_back(e.change);
    });
    body();
  });
  // The call may live on and change again after the return, while the callback refers to the local
  // `changes`. Deregistering here keeps it from writing to a vector that is gone.
  runOn(*w, [&] { call->deregisterAll(); });
  return changes;
}

}  // namespace

// Each step that takes effect leaves one entry in `sent` and one announced change, so the four
// effective steps among the seven calls give four of both.
TEST(Call, HoldAndMute) {
  auto call = std::make_shared<TestCall>(1, Direction::outgoing, PjInvState::confirmed);
  auto changes = announcedBy(call, [&] {
    call->hold(true);
    call->hold(true);  // already held: nothing
    call->toggleHold();
    // With this set, sendHold returns false before it records anything, so the refused hold shows
    // neither in `sent` nor in the changes, and isHeld stays false from the toggleHold before.
    call->holdRefused = true;
    call->hold(true);  // refused: nothing
    call->mute(true);
    call->mute(true);
    call->toggleMicMute();
  });
  EXPECT_EQ(call->sent, (std::vector<std::string>{"hold", "resume", "mute", "unmute"}));
  EXPECT_FALSE(call->isHeld);
  EXPECT_EQ(changes, (std::vector<CallChange>{CallChange::hold, CallChange::hold, CallChange::mute, CallChange::mute}));
  EXPECT_EQ(Call::equivalentEvents().size(), 9u);
  EXPECT_EQ(enumLogText(CallChange::photo), "CallChange.photo");
}

TEST(Call, StateFollowsInviteDirectionAndHold) {
  TestCall call(1, Direction::incoming, PjInvState::early);
  EXPECT_EQ(call.state(), pj::CallState::incoming);
  call.invState = PjInvState::confirmed;
  call.isHeld = true;
  EXPECT_EQ(call.state(), pj::CallState::held);
}

TEST(Call, RemotePartyFromMessages) {
  const std::string pai = "\"Alice\" <sip:alice@pbx>";
  const std::string from = "<sip:from@pbx>;tag=1";
  const std::string to = "<sip:to@pbx>";
  struct Row {
    const char* name;
    pj::SipMessage message;
    // Given as updatePartnerInfo's second argument: true in the request rows, false for the 180
    // response, where the far side stands in To instead of From.
    bool sender;
    std::optional<std::string> user;  // none: the party stays unset
    bool trusted;
  } rows[] = {
      {"P-Asserted-Identity wins and is trusted", sipMessage(0, {{"P-Asserted-Identity", pai}, {"From", from}}), true,
       "alice", true},
      {"request: From", sipMessage(0, {{"From", from}, {"To", to}}), true, "from", false},
      {"response: To", sipMessage(180, {{"From", from}, {"To", to}}), false, "to", false},
      {"BYE changes nothing", sipMessage(0, {{"From", from}, {"CSeq", "2 BYE"}}, "BYE"), true, std::nullopt, false},
      {"no party at all", sipMessage(0, {{"Subject", "x"}}), true, std::nullopt, false},
      {"a party that does not parse is not taken", sipMessage(0, {{"From", "no uri here"}}), true, std::nullopt,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new call for each row, since remoteParty keeps its last value and the rows without a user
    // check that it was never set.
    TestCall call(1, Direction::incoming, PjInvState::incoming);
    call.updatePartnerInfo(r.message, r.sender);
    if (!r.user) {
      EXPECT_FALSE(call.remoteParty.has_value());
      continue;
    }
    ASSERT_TRUE(call.remoteParty.has_value());
    EXPECT_EQ(call.remoteParty->uri->user, r.user);
    EXPECT_EQ(call.remoteTrusted, r.trusted);
  }
}

TEST(Call, ConstructionReadsTheMessageThroughTheSubclass) {
  // While the Call base is being constructed, a virtual call does not reach TestCall's
  // setRemoteParty, and its remoteParty member does not exist yet. The party can only be taken
  // once the object is complete, hence makeCall and not make_shared.
  auto invite = makeCall<TestCall>(1, Direction::incoming, PjInvState::incoming, false,
                                   sipMessage(0, {{"From", "<sip:caller@pbx>"}, {"To", "<sip:me@pbx>"}}));
  EXPECT_EQ(invite->remoteParty->uri->user, "caller");
  auto response = makeCall<TestCall>(2, Direction::outgoing, PjInvState::early, false,
                                     sipMessage(180, {{"From", "<sip:me@pbx>"}, {"To", "<sip:callee@pbx>"}}));
  EXPECT_EQ(response->remoteParty->uri->user, "callee");
}

// TestCall's setRemoteParty announces nothing, so a change seen here comes from Referred-By and
// not from the From header beside it. User 100 with a new display name replaces via silently; user
// 200 replaces it and announces one remote change.
TEST(Call, ReferredByReplacesViaAndAnnouncesOnlyANewUser) {
  auto call = std::make_shared<TestCall>(1, Direction::incoming, PjInvState::confirmed);
  call->callData.setVia(pj::NamedUri::parse1("\"Old\" <sip:100@pbx>"));
  auto changes = announcedBy(call, [&] {
    call->updatePartnerInfo(sipMessage(0, {{"From", "<sip:a@pbx>"}, {"Referred-By", "\"New name\" <sip:100@pbx>"}}),
                            true);
  });
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(call->callData.via()->displayName, "New name");
  changes = announcedBy(call, [&] {
    call->updatePartnerInfo(sipMessage(0, {{"From", "<sip:a@pbx>"}, {"Referred-By", "<sip:200@pbx>"}}), true);
  });
  EXPECT_EQ(changes, std::vector<CallChange>{CallChange::remote});
  EXPECT_EQ(call->callData.via()->uri->user, "200");
  // A BYE leaves via alone.
  call->updatePartnerInfo(sipMessage(0, {{"From", "<sip:a@pbx>"}, {"CSeq", "3 BYE"}, {"Referred-By", "<sip:300@pbx>"}},
                                     "BYE"),
                          true);
  EXPECT_EQ(call->callData.via()->uri->user, "200");
}

TEST(Call, HistoryInfoGroupsAndLines) {
  // Four entries over two header lines: two groups, one line, and x without a type, which lands in
  // neither list.
  auto message = sipMessage(0, {{"From", "<sip:a@pbx>"},
                                {"History-Info", "<sip:groupA@pbx>;index=1;type=group, <sip:x@pbx>;index=1.1"},
                                {"History-Info", "<sip:line1@pbx>;index=1.2;type=line, <sip:groupB@pbx>;type=group"}});
  TestCall call(1, Direction::incoming, PjInvState::incoming);
  call.getHistory(message);
  ASSERT_TRUE(call.group.has_value());
  // groupA comes first in the message but stands at index 1 below, and the call takes groupB: the
  // later group goes ahead of the earlier one.
  EXPECT_EQ(call.group->uri->user, "groupB");
  EXPECT_EQ(call.callData.group, call.group->toString());
  ASSERT_TRUE(call.exchange.has_value());
  EXPECT_EQ(call.exchange->uri->user, "line1");
  auto [groups, lines] = Call::analyzeHistInfo(message.headers.get(pj::hdr::historyInfo));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].uri->user, "groupA");
  EXPECT_EQ(lines.size(), 1u);
  // A null header list is valid input and gives two empty lists.
  auto [noGroups, noLines] = Call::analyzeHistInfo(nullptr);
  EXPECT_TRUE(noGroups.empty() && noLines.empty());
}

// A URI is returned only for http or https with purpose=icon; a sip address, another purpose and a
// value whose angle bracket is never closed each give none.
TEST(Call, PictureUriFromCallInfo) {
  struct Row {
    const char* value;
    std::optional<std::string> uri;
  } rows[] = {
      {"<http://door/pic.jpg>;purpose=icon", "http://door/pic.jpg"},
      {"<https://door/pic.jpg>;purpose=icon", "https://door/pic.jpg"},
      {"<sip:door@pbx>;purpose=icon", std::nullopt},
      {"<http://door/info>;purpose=info", std::nullopt},
      {"<http://door/pic.jpg;purpose=icon", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    auto message = sipMessage(0, {{"Call-Info", r.value}});
    EXPECT_EQ(Call::checkForImageUri(message), r.uri);
  }
}
