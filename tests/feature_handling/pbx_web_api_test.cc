// The PBX web API client against the tests' own HTTPS server on 127.0.0.1:
// what a PBX answers and what Apache would not produce (no challenge, a
// silent server, odd challenges), readiness, decoding, the one-at-a-time
// queue and the coalesced reads.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/live_config.h"
#include "helper/json_helper.h"
#include "helper/string_utils.h"
#include "feature_handling/digest_auth.h"
#include "pbx_test_fixture.h"
#include "peak_memory.h"
#include "wide_json.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using logging::Level;

Json answer(int status, const std::string& contentType, const std::string& body) {
  Json a = {{"status", status}, {"body", body}};
  // An empty type leaves the header out altogether, the case that "/none" in the decoding test
  // relies on.
  if (!contentType.empty()) a["headers"] = Json::array({Json::array({"Content-Type", contentType})});
  return a;
}

// Lowers both names, so a caller may write either case. An absent header gives "".
std::string headerOf(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (helper::StringUtils::toLower(h[0].get<std::string>()) == helper::StringUtils::toLower(name)) return h[1];
  }
  return "";
}

class PbxWebApiServerTest : public PbxApiTest {
 protected:
  // The server comes first because the identity needs its port. The caller must hold the returned
  // pointer for as long as requests are made, as it is the server's sole owner.
  std::unique_ptr<nettest::HttpsTestServer> serve(const Json& routes) {
    auto server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work_.path());
    store_->put("identity", identity("localhost:" + std::to_string(server->port())));
    startApi();
    return server;
  }
  // Captures by value, since the closure is handed over to the worker.
  PbxAnswer fetch(const std::string& function, QueryParams params = {}) {
    return await([function, params] { return Api::instance().fetch(function, params); });
  }
};

TEST_F(PbxWebApiServerTest, NotReadyAnswersNoneSendsNothingAndNamesTheEmptyItems) {
  // Has no routes; it is there to show at the end that nothing arrived.
  nettest::HttpsTestServer server(pki_->good, Json::object(), work_.path());
  struct Case {
    Identity id;
    std::string missing;
  } cases[] = {
      {identity("", "201", "pw"), "identity.domain"},
      {identity("localhost:" + std::to_string(server.port()), "", ""), "identity.username, identity.password"},
      {identity("", "", ""), "identity.domain, identity.username, identity.password"},
  };
  startApi();
  // The second row matters most for the final check: its host can be reached and just the
  // credentials are missing, so a request sent too early would show up at the server.
  for (const auto& c : cases) {
    store_->put("identity", c.id);
    ASSERT_TRUE(waitUntil([&] { return run([] { return Api::instance().domain(); }) == c.id.domain; }));
    EXPECT_FALSE(run([] { return Api::instance().isReady(); }));
    // "No answer" takes the form of each return type: none for plain answers, an empty list for
    // the boxes, nullopt for a box's state.
    EXPECT_TRUE(answerIsNone(await([] { return Api::instance().setDnd(true); })));
    EXPECT_TRUE(answerIsNone(await([] { return Api::instance().getGroups(); })));
    EXPECT_TRUE(await([] { return Api::instance().getVoicemailBoxList(); }).empty());
    EXPECT_EQ(await([] { return Api::instance().getPersonalVoiceMailBoxState("7"); }), std::nullopt);
    // The empty items are joined in the order domain, username, password. The whole message is
    // compared, so a longer list from another row cannot satisfy a shorter one.
    EXPECT_TRUE(logged(Level::INFO, "cannot perform web-api-query, missing parameters: " + c.missing)) << c.missing;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PbxWebApiServerTest, ReadinessIsAnnouncedOnlyWhenItChanges) {
  startApi();
  // Shared with the callback and touched on the worker alone, so it needs no lock. Its address
  // doubles as the key for deregister.
  auto seen = std::make_shared<std::vector<bool>>();
  run([seen] {
    Api::instance().registerCallback({seen.get()}, [seen](const auto& events) {
      for (const auto& e : events) seen->push_back(e.value);
    });
  });
  // Copies the list on the worker, the thread that also writes it.
  auto seenNow = [&] { return run([seen] { return *seen; }); };
  storeIdentity(identity("pbx.example"));
  ASSERT_TRUE(waitUntil([&] { return seenNow().size() == 1; }));
  storeIdentity(identity("other.example"));  // still ready: nothing
  // An empty domain makes the API not ready, which brings the second event, false.
  storeIdentity(identity(""));
  ASSERT_TRUE(waitUntil([&] { return seenNow().size() == 2; }));
  // Gives a surplus event time to arrive; the wait above ends as soon as there are two.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seenNow(), (std::vector<bool>{true, false}));
  run([seen] { Api::instance().deregister({seen.get()}); });
}

TEST_F(PbxWebApiServerTest, ApiCredentialsWinOnlyWhenBothAreSet) {
  // A 401 with a challenge for each request: none succeeds, but the client still answers the
  // challenge, and that is enough to read the username.
  auto server = serve({{"/app_tn_get", {{"status", 401}, {"headers", {{"WWW-Authenticate", R"(Digest realm="r", nonce="n1", qop="auth")"}}}}}});
  struct Case {
    std::string host, extension, apiPassword, user;
  } cases[] = {{"127.0.0.1", "", "", "201"}, {"localhost", "33", "", "201"}, {"127.0.0.1", "33", "api-pw", "33"}};
  // The host alternates from row to row, starting from serve's localhost. storeIdentity waits for
  // the domain to change, so with an unchanged host it would return before the new credentials
  // were taken over.
  for (const auto& c : cases) {
    Identity id = identity(c.host + ":" + std::to_string(server->port()));
    id.extension = c.extension;
    id.apiPassword = c.apiPassword;
    storeIdentity(id);
    fetch("app_tn_get");
    auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    // The last request is the one that answers the challenge; the one before it may carry no
    // Authorization.
    EXPECT_EQ(parseDigestChallenge(headerOf(requests.back(), "Authorization"))["username"], c.user);
  }
}

TEST_F(PbxWebApiServerTest, AnswersAreDecodedByContentType) {
  // Sent as 30,000 and 40,000 bytes with 300 ms between them, so the body cannot be complete when
  // the head arrives.
  std::string audio(70000, '\x7f');
  auto server = serve({
      {"/json", answer(200, "application/json;", R"({"cw": 1})")},
      {"/noisy", answer(200, "application/json; charset=utf-8", R"(garbage [1, 2] tail)")},
      {"/broken", answer(200, "application/json", "{not json")},
      {"/text", answer(200, "text/plain", "Grüße")},
      {"/none", answer(200, "", "plain body")},
      {"/latin", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "ä"}, {"latin1", true}}},
      {"/audio",
       {{"status", 200}, {"headers", {{"Content-Type", "audio/wav"}}}, {"chunks", {audio.substr(0, 30000), audio.substr(30000)}},
        {"chunkDelayMs", 300}}},
      {"/missing", {{"status", 404}, {"reason", "Not Found"}, {"body", "x"}}},
  });
  // The lone ";" after the type must not keep the body from being read as JSON.
  EXPECT_EQ(*answerJson(fetch("json")), Json::parse(R"({"cw": 1})"));
  // Text around the JSON value is cut away before parsing.
  EXPECT_EQ(*answerJson(fetch("noisy")), Json::parse("[1, 2]"));
  EXPECT_TRUE(answerIsNone(fetch("broken")));
  EXPECT_TRUE(logged(Level::FINE, "was not able to decode {not json as an json"));
  EXPECT_EQ(*answerText(fetch("text")), "Grüße");
  EXPECT_TRUE(logged(Level::FINER, "web api answered Grüße contentType: text/plain"));
  EXPECT_EQ(*answerText(fetch("none")), "plain body");
  // The server sends "ä" as one Latin-1 byte, which is no valid UTF-8. The client gives no answer
  // rather than a damaged text.
  EXPECT_TRUE(answerIsNone(fetch("latin")));
  EXPECT_TRUE(logged(Level::WARNING, "error while getting response: the answer is no valid UTF-8"));
  EXPECT_TRUE(answerIsNone(fetch("missing")));
  std::string base = "https://localhost:" + std::to_string(server->port());
  EXPECT_TRUE(logged(Level::INFO, "failed to get " + base + "/missing, response was 404 Not Found"));

  // Audio: handed over with its head, the body read afterwards in pieces.
  auto start = std::chrono::steady_clock::now();
  // Runs as one coroutine on the worker, because the second request must be made between receiving
  // the stream and reading it.
  auto read = await([]() -> rt::Task<std::pair<std::string, int>> {
    auto request = Api::instance().fetch("audio", {});
    PbxAnswer a = co_await request;
    auto stream = answerStream(a);
    if (!stream) co_return std::pair<std::string, int>{"", 0};
    // The queue has moved on: another request is served before the body is read.
    auto other = Api::instance().fetch("text", {});
    // If an unread stream kept its place in the queue, this would wait forever: the body is read
    // further down in this same coroutine.
    PbxAnswer second = co_await other;
    std::string body;
    int pieces = 0;
    for (;;) {
      auto next = stream->next();
      auto piece = co_await next;
      // An empty optional marks the end of the body.
      if (!piece) break;
      body += *piece;
      pieces++;
    }
    // The body is given up if the second request failed, which makes the comparison below fail as
    // well.
    co_return std::pair<std::string, int>{answerText(second) ? body : "", pieces};
  });
  EXPECT_EQ(read.first, audio);
  // A lower bound only, because the transport may split the two chunks further.
  EXPECT_GE(read.second, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// An answer nested 100,000 deep (a list, a map, both, with noise around it)
// is refused while it is read, with one warning, before a value exists that
// a copy or print would walk recursively: each reader gets no answer.
TEST_F(PbxWebApiServerTest, AnswersNestedTooDeepAreRefusedWhileRead) {
  const std::size_t depth = 100000;
  std::string lists = std::string(depth, '[') + std::string(depth, ']');
  std::string maps;
  // Opens 100,000 maps, each the value of the one before; the line below puts 1 in the innermost
  // and closes them all.
  for (std::size_t i = 0; i < depth; ++i) maps += R"({"m":)";
  maps += "1" + std::string(depth, '}');
  const std::string refusal =
      "JSON document refused: nested deeper than " + std::to_string(helper::kMaxJsonDepth) + " levels";
  // Each path serves one reader. The box entry has id 7 and type 0, so without its nested list it
  // would be returned; the empty result therefore shows that the whole document was refused.
  auto server = serve({
      {"/app_vmf_msg_list", answer(200, "application/json", lists)},
      {"/app_vmf_box_list", answer(200, "application/json", "[{\"id\": 7, \"type\": 0, \"list\": " + lists + "}]")},
      {"/app_relais_list", answer(200, "application/json", maps)},
      {"/app_konfig_get", answer(200, "application/json; charset=utf-8", "noise " + lists + " noise")},
  });
  struct Case {
    const char* name;
    // Reduces readers with different return types to one question: did the caller get no answer?
    std::function<rt::Task<bool>()> noAnswer;
  } cases[] = {
      {"new voicemail list",
       []() -> rt::Task<bool> {
         auto asking = Api::instance().getNewVoicemailList();
         co_return answerIsNone(co_await asking);
       }},
      {"voicemail boxes",
       []() -> rt::Task<bool> {
         auto asking = Api::instance().getVoicemailBoxList();
         co_return (co_await asking).empty();
       }},
      {"relais list",
       []() -> rt::Task<bool> {
         auto asking = Api::instance().getRelaisList();
         co_return answerIsNone(co_await asking);
       }},
      {"system configurations",
       []() -> rt::Task<bool> {
         auto asking = Api::instance().getSysConfigs();
         co_return answerIsNone(co_await asking);
       }},
  };
  for (const auto& c : cases) {
    // Marks where this row's records begin, since the refusals of earlier rows have the same text.
    const auto before = records().size();
    auto call = c.noAnswer;
    EXPECT_TRUE(await([call] { return call(); })) << c.name;
    int refusals = 0;
    const auto seen = records();
    for (std::size_t i = before; i < seen.size(); ++i) refusals += seen[i].message == refusal;
    // One warning exactly: a second would mean that the same answer was parsed again.
    EXPECT_EQ(refusals, 1) << c.name;
  }
}

// An answer of 32 MiB made of objects with 10,000 keys each (339 of them)
// took half a minute to read before any caller saw it; it is refused while
// counted, with one warning. An answer of such objects within the bounds is
// read whole. What reading them costs is measured by
// feature_handling_pbx_web_api_bench (bench/feature_handling/); here only
// a read that stalls fails, with the margin a loaded machine needs (a busy
// 2-core machine once took past 10 s for them).
TEST_F(PbxWebApiServerTest, WideAnswersAreRefusedOrReadInTimeProportionalToTheirSize) {
  // A limit for a read that hangs, not a measure of speed.
  constexpr auto kStall = std::chrono::seconds(90);
  // 339 * 10,000 keys are 3,390,000 entries, beyond the bound, while the 99 objects served below
  // make 990,000 and stay within it.
  const std::string refused = wideObjects(339, 10000);
  // The text must stay below 32 MiB, so that the number of entries is the reason for the refusal
  // and not the size.
  ASSERT_LT(refused.size(), 32u * 1024 * 1024);
  auto server = serve({
      {"/app_relais_list", answer(200, "application/json", refused)},
      {"/app_konfig_get", answer(200, "application/json", wideObjects(99, 10000))},
  });
  const std::string refusal = "JSON document refused: more than " + std::to_string(helper::kMaxJsonEntries) + " entries";
  // Started without waiting, so that awaitBounded can fail with a message when the read stalls.
  auto refusing = startOn(*worker_, [] { return Api::instance().getRelaisList(); });
  awaitBounded(refusing, "the answer of 32 MiB was not refused", kStall);
  EXPECT_TRUE(answerIsNone(refusing.get()));
  int refusals = 0;
  for (const auto& r : records()) refusals += r.message == refusal;
  EXPECT_EQ(refusals, 1);

  auto reading = startOn(*worker_, [] { return Api::instance().getSysConfigs(); });
  awaitBounded(reading, "the answer of 9 MiB was not read", kStall);
  PbxAnswer configs = reading.get();
  const Json* list = answerJson(configs);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 99u);
  EXPECT_EQ((*list)[98].size(), 10000u);
  // The last key of the last object, which shows that the answer was read to its end.
  EXPECT_EQ((*list)[98]["k9999"], 8);
}

// A line that quotes the answer (up to its 32 MiB) is made only when its
// level is logged: with FINER off, reading a text answer of 30 MiB holds it
// about twice at most (read, then handed on; 65 MiB here), where the line's
// copies held two more (125 MiB).
TEST_F(PbxWebApiServerTest, AnAnswerIsQuotedOnlyWhenThatLineIsLogged) {
  // Large blocks come from the system and go back to it when freed: the
  // peak counts what is held.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Large enough for an extra copy to stand out from other memory use, yet below the 32 MiB an
  // answer may have.
  const std::size_t size = 30 * 1024 * 1024;
  auto server = serve({{"/big", answer(200, "text/plain", std::string(size, 'a'))}});
  // The fixture logs at ALL, where the line quoting the answer would be made.
  run([] {
    logging::setWorkerLevel(Level::INFO);
    return 0;
  });
  auto measured = await([]() -> rt::Task<std::pair<std::size_t, std::size_t>> {
    // Returns freed heap memory to the system first. Left in place, it would count in `before`, be
    // reused by the read and hide part of the growth.
    malloc_trim(0);
    const std::size_t before = residentMemoryKb();
    resetPeakMemory();
    auto fetching = Api::instance().fetch("big", {});
    PbxAnswer got = co_await fetching;
    // Taken while `got` still holds the answer. Both readings are in KiB, hence the factor.
    const std::size_t grown = (peakMemoryKb() - before) * 1024;
    const std::string* text = answerText(got);
    // A missing text gives size 0, so a failed read cannot pass as one that used little memory.
    co_return std::pair<std::size_t, std::size_t>{text ? text->size() : 0, grown};
  });
  run([] {
    logging::setWorkerLevel(Level::ALL);
    return 0;
  });
  EXPECT_EQ(measured.first, size);
  std::printf("an answer of %zu MiB: the peak grew by %zu MiB\n", size >> 20, measured.second >> 20);
  // The answer held a few times over, not once per line quoted (the test
  // server in this process holds its copy too: 3.1 times on two loaded cores).
  EXPECT_LT(measured.second, 4 * size);
}

TEST_F(PbxWebApiServerTest, CookieIsKeptSentBackAndDroppedWithANewIdentity) {
  auto server = serve({
      {"/login", {{"status", 200}, {"headers", {{"Set-Cookie", "SID=abc; path=/"}, {"Set-Cookie", "X=2"}}}, {"body", ""}}},
      {"/plain", {{"status", 200}, {"headers", {{"Set-Cookie", "K=v"}}}, {"body", ""}}},
      {"/next", answer(200, "text/plain", "ok")},
  });
  // Before any cookie is set, as the reference for the empty header.
  fetch("next");
  fetch("login");
  fetch("next");
  fetch("plain");
  fetch("next");
  // The same server under another domain, so its records go on while the client starts afresh.
  Identity changed = identity("127.0.0.1:" + std::to_string(server->port()));
  storeIdentity(changed);
  fetch("next");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 6u);
  std::vector<std::string> cookies;
  for (const auto& r : requests) cookies.push_back(headerOf(r, "cookie"));
  // A cookie appears one request after the answer that set it: "login" itself goes out without
  // one, "plain" still carries SID=abc, and the next request has K=v in its place. Attributes such
  // as path are not sent back.
  EXPECT_EQ(cookies, (std::vector<std::string>{"", "", "SID=abc", "SID=abc", "K=v", ""}));
}

TEST_F(PbxWebApiServerTest, A401WithoutChallengeIsAskedOnceMoreAfterAPause) {
  // The 401 has no WWW-Authenticate header, so there is nothing to compute an Authorization from.
  auto server = serve({{"/app_tn_get", {{"status", 401}, {"reason", "Unauthorized"}, {"body", "who?"}}}});
  std::string url = "https://localhost:" + std::to_string(server->port()) + "/app_tn_get";
  EXPECT_TRUE(answerIsNone(await([] { return Api::instance().getSubscriberProperties(); })));
  auto requests = server->requests();
  // The first try and one repeat, after which the client gives up with no answer.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(headerOf(r, "Authorization"), "");
  // The two messages differ: the first counts the retries left, the final one adds the reason
  // phrase.
  EXPECT_TRUE(logged(Level::INFO, "failed to get " + url + ", response was 401, retries left: 1"));
  EXPECT_TRUE(logged(Level::INFO, "failed to get " + url + ", response was 401 Unauthorized"));
  // The pause lies between the two GETs.
  auto infoTimes = std::vector<std::chrono::system_clock::time_point>();
  for (const auto& r : records()) {
    // The first record follows the first answer and the second follows the repeat, so their
    // distance includes the pause.
    if (r.message.starts_with("failed to get ")) infoTimes.push_back(r.time);
  }
  ASSERT_EQ(infoTimes.size(), 2u);
  EXPECT_GE(infoTimes[1] - infoTimes[0], 500ms);
}

TEST_F(PbxWebApiServerTest, ChallengeWithQuotedCommaAndBase64NonceIsAnswered) {
  const std::string challenge = R"(Digest realm="PBX, main", nonce="bm9uY2U=", opaque="b3A=", qop="auth,auth-int")";
  // Answers in turn: one challenge, then a success for each of the two calls.
  auto server = serve({{"/app_group_logstate",
                        Json::array({{{"status", 401}, {"headers", {{"WWW-Authenticate", challenge}}}},
                                     answer(200, "application/json", "[]"), answer(200, "application/json", "[]")})}});
  EXPECT_EQ(*answerJson(await([] { return Api::instance().getGroups(); })), Json::array());
  // The first call has finished, so this is a request of its own. It sends Digest at once, which
  // is why there are three requests and not four.
  EXPECT_EQ(*answerJson(await([] { return Api::instance().getGroups(); })), Json::array());
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(headerOf(requests[0], "Authorization"), "");
  for (int i : {1, 2}) {
    // Realm, nonce and opaque must come back unchanged. A realm cut at its comma or a nonce
    // without its "=" would also give a wrong hash.
    Challenge sent = parseDigestChallenge(headerOf(requests[i], "Authorization"));
    EXPECT_EQ(sent["realm"], "PBX, main");
    EXPECT_EQ(sent["nonce"], "bm9uY2U=");
    EXPECT_EQ(sent["opaque"], "b3A=");
    EXPECT_EQ(sent["qop"], "auth");
    EXPECT_EQ(sent["uri"], "/app_group_logstate");
    EXPECT_EQ(sent["nc"], i == 1 ? "00000001" : "00000002");
    std::string ha1 = md5Hex("201:PBX, main:sip-secret");
    std::string ha2 = md5Hex("GET:/app_group_logstate");
    // Recomputed from the nc and cnonce that were sent, because the client picks a new cnonce for
    // each request.
    EXPECT_EQ(sent["response"],
              md5Hex(ha1 + ":bm9uY2U=:" + sent["nc"] + ":" + sent["cnonce"] + ":auth:" + ha2));
  }
}

TEST_F(PbxWebApiServerTest, SilentServerTimesOutFailsTheApiAndTheNextRequestRuns) {
  auto server = serve({{"/silent", {{"status", 200}, {"delayMs", 4000}, {"body", "late"}}},
                       {"/app_tn_get", answer(200, "application/json", R"({"cw": 0})")}});
  // Well below the server's delay of 4000 ms, so the client gives up before the late answer comes.
  run([] { Api::instance().setTimeouts(1000ms, 1000ms); });
  auto start = std::chrono::steady_clock::now();
  auto both = await([]() -> rt::Task<std::pair<bool, bool>> {
    auto silent = Api::instance().fetch("silent", {});
    // Made before the silent request is awaited, so it has to queue behind it and runs only if the
    // timeout frees the queue.
    auto next = Api::instance().getSubscriberProperties();
    PbxAnswer first = co_await silent;
    PbxAnswer second = co_await next;
    co_return std::pair<bool, bool>{answerIsNone(first), answerJson(second) != nullptr};
  });
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  // Still below 4000 ms, which shows that the client did not sit out the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_TRUE(run([] { return Api::instance().webApiFailed(); }));
  bool timeoutLine = false;
  for (const auto& r : records()) {
    // Compares the start alone, as the rest of the message describes the particular error.
    timeoutLine |= r.level == Level::INFO && r.message.starts_with("Exception while connecting to pbx-web-api: ");
  }
  EXPECT_TRUE(timeoutLine);
}

TEST_F(PbxWebApiServerTest, FailureFlagSurvivesSuccessesUntilTheEnableToggle) {
  auto server = serve({{"/app_tn_get", answer(200, "application/json", "{}")}});
  EXPECT_FALSE(run([] { return Api::instance().webApiFailed(); }));
  // Nothing listens on this port, so the connection itself fails, unlike an HTTP error status.
  storeIdentity(identity("127.0.0.1:" + std::to_string(nettest::unusedPort())));
  EXPECT_TRUE(answerIsNone(fetch("app_tn_get")));
  EXPECT_TRUE(run([] { return Api::instance().webApiFailed(); }));
  storeIdentity(identity("localhost:" + std::to_string(server->port())));
  // Two successes in a row, neither of which may clear the flag.
  for (int i = 0; i < 2; i++) EXPECT_NE(answerJson(fetch("app_tn_get")), nullptr);
  EXPECT_TRUE(run([] { return Api::instance().webApiFailed(); }));
  run([] { LiveConfig::instance().setEnableIdentity(false); });
  // The flag is cleared some time after the setting changes, so this polls. Enabling comes later,
  // which shows that switching off is what clears it.
  EXPECT_TRUE(waitUntil([&] { return !run([] { return Api::instance().webApiFailed(); }); }));
  run([] { LiveConfig::instance().setEnableIdentity(true); });
}

TEST_F(PbxWebApiServerTest, NeverTwoRequestsAtTheServerAtOnce) {
  // The delays keep each request open at the server long enough for an overlap to be counted.
  auto server = serve({{"/app_tn_set", {{"status", 200}, {"delayMs", 80}, {"body", ""}}},
                       {"/app_relais_set", {{"status", 200}, {"delayMs", 40}, {"body", ""}}}});
  await([]() -> rt::Task<int> {
    // The eight tasks are made before the first is awaited, so their order comes from the client's
    // queue and not from this loop.
    std::vector<rt::Task<PbxAnswer>> all;
    for (int i = 0; i < 4; i++) {
      all.push_back(Api::instance().setDnd(i % 2 == 0));
      all.push_back(Api::instance().switchRelais(i));
    }
    for (auto& t : all) co_await t;
    co_return 0;
  });
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 8u);
  for (std::size_t i = 0; i < requests.size(); i++) {
    // Counted by the server while it handles the request, itself included, so 1 means that no
    // other was open.
    EXPECT_EQ(requests[i]["concurrent"], 1) << i;
    // First in, first out.
    EXPECT_EQ(requests[i]["path"], i % 2 == 0 ? "/app_tn_set" : "/app_relais_set");
  }
  EXPECT_EQ(requests[0]["query"], "function=dnd&switchOnOff=1");
  // Index 3 is the second relay call: the calls alternate, and i = 1 gives the id.
  EXPECT_EQ(requests[3]["query"], "id=1&status=1");
}

TEST_F(PbxWebApiServerTest, OperationsSendTheirFunctionsAndParameters) {
  // No routes are needed: what the server replies does not matter here, just what it was asked.
  auto server = serve(Json::object());
  struct Case {
    // A callable and not a task, so that each operation starts in its turn, on the worker.
    std::function<rt::Task<PbxAnswer>()> call;
    std::string path, query;
  } cases[] = {
      {[] { return Api::instance().setForwarding(FwdType::immediate, true, "+49 30 1"); }, "/app_tn_set",
       "function=cfu&switchOnOff=1&number=%2B49+30+1"},
      {[] { return Api::instance().setForwarding(FwdType::busy, false, ""); }, "/app_tn_set", "function=cfb&switchOnOff=0"},
      {[] { return Api::instance().setForwarding(FwdType::timeout, true, std::nullopt); }, "/app_tn_set",
       "function=cfnr&switchOnOff=1"},
      {[] { return Api::instance().setCallWaiting(false); }, "/app_tn_set", "function=cw&switchOnOff=0"},
      {[] { return Api::instance().setGroupLogin("12", true, true); }, "/app_group_logchange", "grpId=12&kommend=1"},
      {[] { return Api::instance().setGroupLogin("12", false, false); }, "/app_group_logchange", "grpId=12&gehend=0"},
      {[] { return Api::instance().getNewVoicemailList(); }, "/app_vmf_msg_list", "archived=0"},
      {[] { return Api::instance().setPersonalVoiceMailBoxState("5", true); }, "/app_vmf_box_state",
       "boxId=5&activate=1&permanent=1"},
      {[] { return Api::instance().markMessageAsRead("5", "m 1"); }, "/app_set_msg_state", "boxId=5&msgId=m+1&msgStatus=0"},
      {[] { return Api::instance().downloadMessage("5", "9"); }, "/app_get_msg", "boxId=5&msgId=9"},
      {[] { return Api::instance().deleteMessage("5", "9"); }, "/app_delete_msg", "boxId=5&msgId=9"},
      {[] { return Api::instance().getRelaisList(); }, "/app_relais_list", ""},
      {[] { return Api::instance().getSysConfigs(); }, "/app_konfig_get", "configs"},
      {[] { return Api::instance().getAutoSwitch(); }, "/app_konfig_get", "autoswitch"},
      {[] { return Api::instance().enableConfig(3); }, "/app_konfig_set", "configId=3"},
      {[] { return Api::instance().setAutoCfgSwitch(true); }, "/app_konfig_set", "autoswitch=1"},
  };
  // The table also fixes how optional values travel: a forwarding number that is empty or nullopt
  // leaves the parameter out, and a flag becomes 1 or 0. The group calls put the direction into
  // the parameter's name, "kommend" or "gehend".
  for (const auto& c : cases) {
    auto call = c.call;
    await([call] { return call(); });
    // The call has been awaited, so its request is the last one recorded.
    auto last = server->requests().back();
    EXPECT_EQ(last["path"], c.path);
    EXPECT_EQ(last["query"], c.query) << c.path;
  }
}

TEST_F(PbxWebApiServerTest, VoicemailBoxListAndPersonalBoxState) {
  auto server = serve({{"/app_vmf_box_list",
                        answer(200, "application/json",
                               R"([{"id": 7, "type": 0, "active": 1}, {"id": "8", "type": 1, "active": 1},
                                   {"id": "9", "type": "0", "active": 0}, {"id": 10, "type": 0, "active": "1"},
                                   {"id": 7, "type": 0, "active": 0}])")}});
  auto boxes = await([] { return Api::instance().getVoicemailBoxList(); });
  // Only entries whose type is the number 0 are listed: 7, 10 and the second 7. Box 8 has type 1,
  // and box 9 has "0" as a string. Whether a box is active plays no part.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0]["id"], 7);
  EXPECT_EQ(boxes[1]["id"], 10);
  // The state is looked up among all entries, whatever their type, so 8 is found too. For 7 the
  // first entry wins over the later inactive one. Box 10 has "1" as a string, which does not count
  // as active, and the unknown 11 gives nullopt rather than false.
  const std::map<std::string, std::optional<bool>> states = {
      {"7", true}, {"8", true}, {"9", false}, {"10", false}, {"11", std::nullopt}};
  for (const auto& [id, state] : states) {
    EXPECT_EQ(await([id] { return Api::instance().getPersonalVoiceMailBoxState(id); }), state) << id;
  }
}

TEST_F(PbxWebApiServerTest, CoalescedReadsShareOneAnswerWithinTheWindow) {
  auto server = serve({{"/app_group_logstate", answer(200, "application/json", R"([{"grpId": 1}])")},
                       {"/app_tn_get", answer(200, "application/json", R"({"cw": 1})")}});
  auto clock = std::make_shared<rt::VirtualClock>();
  // Set after serve, so that start-up runs on real time. From here on a window ends only when the
  // test advances the clock; TearDown puts the system clock back.
  rt::Clock::setInstance(clock);
  auto results = std::make_shared<std::vector<PbxAnswer>>();
  // Starts the operation without waiting for it: awaiting here would block before the clock could
  // be advanced. The callback holds the task, which keeps it alive until its result is stored.
  auto call = [&](auto op) {
    run([results, op] {
      auto task = op();
      task.onDone([results, task] { results->push_back(task.result()); });
    });
  };
  auto done = [&] { return run([results] { return results->size(); }); };
  auto groups = [] { return Api::instance().getGroups(); };
  call(groups);
  clock->advance(100ms);
  call(groups);
  // The window opened at 0 ms and ends at 200 ms. The call at 100 ms joined it without extending
  // it, so both get the same answer.
  clock->advance(100ms);  // the first window ends: one request
  ASSERT_TRUE(waitUntil([&] { return done() == 2; }));
  clock->advance(100ms);
  call(groups);  // 300 ms after the first
  // The call at 300 ms must not be served from the earlier answer; it opens a window that lasts
  // until 500 ms.
  EXPECT_EQ(done(), 2u);
  clock->advance(200ms);
  ASSERT_TRUE(waitUntil([&] { return done() == 3; }));
  auto requests = server->requests();
  // Three calls, two requests: one for each window.
  EXPECT_EQ(requests.size(), 2u);
  // Compared on the worker, where the results are written.
  run([results] {
    for (const auto& r : *results) EXPECT_EQ(*answerJson(r), Json::parse(R"([{"grpId": 1}])"));
  });

  // Subscriber properties and forwarding share one answer.
  call([] { return Api::instance().getSubscriberProperties(); });
  call([] { return Api::instance().getForwarding(); });
  clock->advance(200ms);
  ASSERT_TRUE(waitUntil([&] { return done() == 5; }));
  requests = server->requests();
  // One more request for two different operations, as both read /app_tn_get.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["path"], "/app_tn_get");
}

}  // namespace
