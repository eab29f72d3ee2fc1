// The shared answer logic, the disconnect causes and the push tokens.
#include <gtest/gtest.h>

#include "call/call_repository.h"
#include "callkeep/call_keep_control.h"
#include "callkeep/tokens.h"
#include "pj/common_call_control.h"
#include "runtime/ports.h"
#include "test_call.h"
#include "worker_test_util.h"

using pj::PjInvState;

namespace {

struct Answering {
  CallRepository<TestCall> repo;
  // Returns the call the repository now shares, so a test can read `accepted` and `sent` after
  // commonAnswer has acted on it.
  std::shared_ptr<TestCall> add(std::int64_t id, Direction direction, PjInvState inv, bool hidden = false) {
    auto call = std::make_shared<TestCall>(id, direction, inv, hidden);
    repo.add(call);
    return call;
  }
};

}  // namespace

TEST(CommonAnswer, RingingCallIsAnsweredAfterHoldingTheConnectedOnes) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Answering a;
    auto connected = a.add(1, Direction::outgoing, PjInvState::confirmed);
    auto ringing = a.add(2, Direction::incoming, PjInvState::incoming);
    // Null names no call, so the incoming one is looked up in the repository. Call 1 is confirmed
    // and gets a hold; call 2 is accepted once and returned.
    EXPECT_EQ(commonAnswer<TestCall>(a.repo, nullptr), ringing);
    EXPECT_EQ(ringing->accepted, 1);
    EXPECT_EQ(connected->sent, std::vector<std::string>{"hold"});
  });
}

TEST(CommonAnswer, Refusals) {
  ScopedWorker w("main");
  runOn(*w, [] {
    {
      Answering a;  // an outgoing call is still calling
      a.add(1, Direction::outgoing, PjInvState::calling);
      auto ringing = a.add(2, Direction::incoming, PjInvState::incoming);
      // Even a ringing call named outright is refused while another one is in the calling state.
      EXPECT_EQ(commonAnswer<TestCall>(a.repo, ringing), nullptr);
      EXPECT_EQ(ringing->accepted, 0);
    }
    {
      Answering a;  // the given call is connected: no fall-back to the ringing one
      auto connected = a.add(1, Direction::incoming, PjInvState::confirmed);
      auto ringing = a.add(2, Direction::incoming, PjInvState::incoming);
      EXPECT_EQ(commonAnswer<TestCall>(a.repo, connected), nullptr);
      EXPECT_EQ(ringing->accepted, 0);
      // The refusal has no side effect on the connected call: it is not put on hold either.
      EXPECT_TRUE(connected->sent.empty());
    }
    {
      Answering a;  // a hidden call is accepted, the result is none
      auto hidden = a.add(1, Direction::incoming, PjInvState::incoming, true);
      // A null result does not by itself mean that nothing was answered: here accept has run once.
      EXPECT_EQ(commonAnswer<TestCall>(a.repo, nullptr), nullptr);
      EXPECT_EQ(hidden->accepted, 1);
    }
    {
      Answering a;  // nothing rings
      EXPECT_EQ(commonAnswer<TestCall>(a.repo, nullptr), nullptr);
    }
  });
}

TEST(DisconnectCause, FromCallStatus) {
  struct Row {
    std::optional<int> code;
    // Decides the cause for code 200: the text "Call completed elsewhere" gives answeredElsewhere,
    // while no text or "OK" gives error.
    std::optional<std::string> reason;
    DisconnectCause cause;
  } rows[] = {
      {486, std::nullopt, DisconnectCause::busy},
      {600, std::nullopt, DisconnectCause::busy},
      {200, "Call completed elsewhere", DisconnectCause::answeredElsewhere},
      {200, std::nullopt, DisconnectCause::error},
      {200, "OK", DisconnectCause::error},
      {603, std::nullopt, DisconnectCause::rejected},
      {607, std::nullopt, DisconnectCause::rejected},
      {487, std::nullopt, DisconnectCause::remote},
      {6, std::nullopt, DisconnectCause::remote},
      {480, std::nullopt, DisconnectCause::error},
      {std::nullopt, std::nullopt, DisconnectCause::error},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code ? std::to_string(*r.code) : "none");
    EXPECT_EQ(disconnectCauseFromCallStatus(SipStatus(r.code, r.reason)), r.cause);
  }
  // Pins the number as well as the name, so a change to the enumerators that shifts this one fails
  // here.
  EXPECT_EQ(static_cast<int>(DisconnectCause::answeredElsewhere), 11);
  EXPECT_EQ(disconnectCauseText(DisconnectCause::busy), "DisconnectCause.busy");
}

TEST(Tokens, Json) {
  // Null JSON gives no Tokens at all, while an empty object gives one with both fields unset;
  // callers can tell the two apart.
  EXPECT_EQ(Tokens::fromJson(Json()), std::nullopt);
  auto empty = Tokens::fromJson(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->firebaseToken.has_value());
  EXPECT_FALSE(empty->pushkitToken.has_value());
  Tokens both{"f", "p"};
  EXPECT_EQ(Tokens::fromJson(both.toJson()), both);
}

TEST(PushBackgroundHandler, WithoutFirebasePortOnlyWarns) {
  ScopedWorker w("callkeep");
  std::vector<logging::LogRecord> records;
  runOn(*w, [&] {
    logging::setWorkerRecordSink([&](const logging::LogRecord& r) { records.push_back(r); });
  });
  // Precondition: if something earlier in the process had left the port registered, the handler
  // would not be on the path tested here.
  ASSERT_FALSE(rt::lookupPortByName("firebasePort").has_value());
  awaitOn(*w, [] { return firebaseMessagingBackgroundHandler(Json{{"request", "notify"}}); });
  // The sink refers to `records`, which is destroyed before the worker because it is declared
  // after it, so the sink has to go first.
  runOn(*w, [] { logging::setWorkerRecordSink({}); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::WARNING);
  EXPECT_EQ(records[0].message, "firebaseMessagingBackgroundHandler: no firebasePort registered, message lost");
}
