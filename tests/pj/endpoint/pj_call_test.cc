// call control's "callOp" requests carried out on the SIP worker's calls,
// through the worker's port, against the fake engine library.
#include <gtest/gtest.h>

#include <filesystem>

#include "endpoint_harness.h"
#include "log_test_util.h"
#include "pj/isolated/pjsua_helper.h"
#include "temp_home.h"

namespace {

Json op(const char* name, Json fields = Json::object()) {
  Json m = {{"what", "callOp"}, {"op", name}, {"callId", 4}};
  for (auto& [k, v] : fields.items()) m[k] = v;
  return m;
}

// One confirmed incoming call with id 4 on a fresh harness for each test. The call is shared with
// the repository, so a test can also act on it directly, on the SIP worker.
struct CallOps : ::testing::Test {
  EndpointHarness h;
  std::shared_ptr<pj::PjCall> call;

  void SetUp() override {
    call = std::make_shared<pj::PjCall>(4, CallData("sip:peer@pbx", Direction::incoming), Identity(),
                                        pj::PjInvState::confirmed, false, std::nullopt, "", "uuid-4");
    h.onPj([this] { h.calls->add(call); });
  }
  // Sends one request to "pjsipPort" and waits until it was served.
  std::pair<std::optional<pj::CallOp>, bool> request(const Json& message) {
    auto before = results().size();
    rt::sendToPortName("pjsipPort", Json(message.dump()));
    // A request that throws leaves no result, so an error ends the wait too. The error count is
    // not reset in between, so after an earlier failure the wait ends at once and settle is what
    // lets the worker serve the request.
    EXPECT_TRUE(waitUntil([&] { return results().size() > before || h.errorCount() > 0; }));
    h.settle();
    auto all = results();
    return all.size() > before ? all.back() : std::make_pair(std::optional<pj::CallOp>(), false);
  }
  std::vector<std::pair<std::optional<pj::CallOp>, bool>> results() {
    std::lock_guard lock(h.mutex);
    return h.opResults;
  }
};

}  // namespace

// The rows run in order on one call, and its state carries over. After the first hold a second one
// sends nothing, and an unmute is dropped because the call is not muted yet. The rows also fix
// what is filled in: inband digits go out with useSipInfo false and a duration of 160, an empty
// reason is left out, and movedTemporarily becomes a hang-up with code 302 and the target in
// Contact.
TEST_F(CallOps, EachOperationSendsItsRequest) {
  struct Row {
    const char* name;
    Json message;
    std::vector<Json> sent;
  } rows[] = {
      {"hold", op("hold"), {{{"what", "holdCall"}, {"callId", 4}}}},
      {"hold again sends nothing", op("hold"), {}},
      {"resume", op("resume"), {{{"what", "resumeCall"}, {"callId", 4}}}},
      {"mute without flag is unmute: nothing", op("mute"), {}},
      {"mute", op("mute", {{"muted", true}}), {{{"what", "muteCall"}, {"muted", true}, {"callId", 4}}}},
      {"dtmf inband goes as RTP", op("dtmf", {{"digits", "12"}, {"configured", "inband"}}),
       {{{"what", "callOutbandDtmf"}, {"callId", 4}, {"useSipInfo", false}, {"digits", "12"}, {"duration", 160}}}},
      {"dtmf sipInfo", op("dtmf", {{"digits", "5"}, {"configured", "sipInfo"}}),
       {{{"what", "callOutbandDtmf"}, {"callId", 4}, {"useSipInfo", true}, {"digits", "5"}, {"duration", 160}}}},
      {"hangup with empty reason", op("hangup", {{"code", 0}, {"reason", ""}}),
       {{{"what", "hangupCall"}, {"callId", 4}, {"code", 0}}}},
      {"hangup with reason", op("hangup", {{"code", 486}, {"reason", "busy"}}),
       {{{"what", "hangupCall"}, {"callId", 4}, {"code", 486}, {"reason", "busy"}}}},
      {"blind transfer", op("transfer", {{"method", "transfer"}, {"target", {{"uriString", "sip:bob@pbx"}}}}),
       {{{"what", "transferCall"}, {"callId", 4}, {"target", "sip:bob@pbx"}}}},
      {"attended transfer", op("transfer", {{"method", "transferReplaces"}, {"target", 9}}),
       {{{"what", "transferCall"}, {"replaces", true}, {"callId", 4}, {"target", 9}}}},
      {"moved temporarily",
       op("transfer", {{"method", "movedTemporarily"}, {"target", {{"uriString", "sip:bob@pbx"}}}}),
       {{{"what", "hangupCall"}, {"callId", 4}, {"code", 302}, {"reason", "Moved Temporarily"},
         {"headers", {{"Contact", "sip:bob@pbx"}}}}}},
      {"connectSound defaults", op("connectSound", {{"port", 5}}),
       {{{"what", "connectSound"}, {"audioPort", 5}, {"muted", false}, {"loopback", true}}}},
      {"answer", op("answer", {{"uuid", "uuid-4"}}), {{{"what", "answer"}, {"callId", 4}, {"code", 200}}}},
      {"checkAudio", op("checkAudio"), {{{"what", "checkCallAudio"}, {"callId", 4}}}},
      {"an event arriving as a request does nothing", op("mediaState"), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto before = fake_wrapper::requests().size();
    auto result = request(r.message);
    // Handled means that the call and the operation were found. It is true even for rows that send
    // nothing.
    EXPECT_TRUE(result.second);
    ASSERT_TRUE(result.first.has_value());
    EXPECT_EQ(enumName(*result.first), r.message["op"]);
    auto all = fake_wrapper::requests();
    EXPECT_EQ(std::vector<Json>(all.begin() + static_cast<long>(before), all.end()), r.sent);
  }
  EXPECT_EQ(h.errorCount(), 0u);
}

// An unknown call still reports the operation it was asked for, while a missing callId, a missing
// op or an op that is not a string gives none. None of these throws, which sets them apart from
// the malformed requests.
TEST_F(CallOps, UnknownCallOrMissingFieldsAreNotHandled) {
  EXPECT_EQ(request(Json{{"what", "callOp"}, {"op", "hold"}, {"callId", 99}}),
            std::make_pair(std::optional<pj::CallOp>(pj::CallOp::hold), false));
  EXPECT_EQ(request(Json{{"what", "callOp"}, {"op", "hold"}}), std::make_pair(std::optional<pj::CallOp>(), false));
  EXPECT_EQ(request(Json{{"what", "callOp"}, {"callId", 4}}), std::make_pair(std::optional<pj::CallOp>(), false));
  EXPECT_EQ(request(Json{{"what", "callOp"}, {"callId", 4}, {"op", 1}}),
            std::make_pair(std::optional<pj::CallOp>(), false));
  EXPECT_TRUE(fake_wrapper::requests().empty());
  EXPECT_EQ(h.errorCount(), 0u);
}

// The call and the op are valid here, but a field is missing, has the wrong type or holds an
// unknown value, and that throws. What target must be depends on the method: a call id for
// transferReplaces, a map with uriString for transfer.
TEST_F(CallOps, MalformedRequestsFailAlone) {
  const Json bad[] = {
      op("hangup"),                                                   // no code
      op("hangup", {{"code", "0"}}),                                  // code not an integer
      op("transfer", {{"method", "transferReplaces"}, {"target", {{"uriString", "sip:b@p"}}}}),
      op("transfer", {{"method", "transfer"}, {"target", 9}}),       // a call id for a blind transfer
      op("transfer", {{"method", "teleport"}, {"target", 9}}),
      op("dtmf", {{"digits", "1"}, {"configured", "smoke"}}),
  };
  std::size_t errors = 0;
  for (const auto& message : bad) {
    SCOPED_TRACE(message.dump());
    rt::sendToPortName("pjsipPort", Json(message.dump()));
    ++errors;
    // Waiting for the exact count before the next message ties each error to its own request.
    ASSERT_TRUE(waitUntil([&] { return h.errorCount() == errors; }));
  }
  EXPECT_TRUE(fake_wrapper::requests().empty());
  EXPECT_EQ(request(op("hold")).second, true);  // the worker goes on
}

TEST_F(CallOps, HangUpDefaultsAndPictureTakenOnce) {
  h.onPj([&] { call->hangUp(); });
  EXPECT_EQ(fake_wrapper::requests().back(), (Json{{"what", "hangupCall"}, {"callId", 4}, {"code", 0}}));
  // Atomic because the callback may run on the SIP worker while the test thread reads the count.
  std::atomic<int> photos{0};
  h.onPj([&] {
    call->registerVoidFor({&photos}, [&] { ++photos; }, {static_cast<int>(CallChange::photo)});
    auto withPicture = [](const char* uri) {
      Json map = {{"method", "INVITE"}, {"code", -1}, {"reason", ""},
                  {"headers", Json::array({Json{{"name", "Call-Info"}, {"printed", std::string("Call-Info: <") + uri + ">;purpose=icon"}}})}};
      return *pj::SipMessage::from(map);
    };
    call->updatePartnerInfo(withPicture("http://door/a.jpg"), true);
    // The image is already set from a.jpg, so the second picture is neither taken nor announced
    // and photos stays at 1.
    call->updatePartnerInfo(withPicture("http://door/b.jpg"), true);
  });
  h.settle();
  EXPECT_EQ(photos, 1);
  EXPECT_EQ(h.onPj([&] { return call->image; }), "http://door/a.jpg");
}

TEST(SendLog, CredentialsNeverReachTheSipWorkersLogFile) {
  TempHome home;
  // No harness is used here, so the fake is cleared by hand; pj::send needs no endpoint on this
  // worker.
  fake_wrapper::reset();
  LogWorker w("pj", IsolateId::pj);
  w.setFileLogging(true, true);
  w.run([] {
    logging::setWorkerLevel(logging::Level::ALL);
    pj::send({{"what", "register"}, {"username", "alice"}, {"password", "Pw-9f3k"},
              {"firebaseToken", "fb-77x"}, {"pushkitToken", "pk-55y"}});
  });
  std::string file = readFile(LogCentral::pathOf(IsolateId::pj));
  // Finding the line and the user name comes first: in an empty file the secrets would be absent
  // as well, and the check below would prove nothing.
  EXPECT_NE(file.find("pj: sending "), std::string::npos) << file;
  EXPECT_NE(file.find("alice"), std::string::npos);
  for (const char* secret : {"Pw-9f3k", "fb-77x", "pk-55y"}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  // The engine itself got them.
  EXPECT_EQ(fake_wrapper::requests().back()["password"], "Pw-9f3k");
}
