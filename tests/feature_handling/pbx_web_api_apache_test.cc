// The PBX web API client behind a real apache2: Digest over HTTPS as a PBX
// demands it, the nonce count, a nonce that expires, the PBX's cookie, and
// a log file without secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apache_digest_proxy.h"
#include "feature_handling/digest_auth.h"
#include "helper/string_utils.h"
#include "log_test_util.h"
#include "logging/log_config.h"
#include "pbx_test_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
namespace fs = std::filesystem;

// Drives the web API client on its worker through an Apache that demands Digest, with a recording
// mock behind it, and compares three views: Apache's access log, the requests the mock received
// and the client's own log. A challenged request shows up in the access log but not at the mock,
// so the two lists differ in length. The order of steps is fixed by the ports: SetUp starts the
// mock, startApache needs the mock's port, and pbxIdentity needs Apache's. The identity is stored
// before startApi, which waits until it has been read.
constexpr const char* kCookieValue = "c00k1e-v4lue-77";

// Pass `name` in lower case, since only the received name is lowered. An absent header gives "",
// which lets a test compare "no cookie" directly.
std::string headerOf(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (helper::StringUtils::toLower(h[0].get<std::string>()) == name) return h[1];
  }
  return "";
}

class PbxWebApiApacheTest : public PbxApiTest {
 protected:
  void SetUp() override {
    PbxApiTest::SetUp();
    // The worker's log as at start-up, written to its file.
    run([] { Log::setConsoleSink([](const std::string&) {}); });
    await([] { return LogCentral::instance().init(IsolateId::main); });
    await([] { return LogConfig::instance().takeOverGeneralSettings(true, std::nullopt); });
    // Search permission for others lets a process under another account reach the files below this
    // directory by path.
    fs::permissions(work_.path(), fs::perms::others_exec, fs::perm_options::add);
    // The PBX mock: sets its session cookie on the first answer.
    Json subscriber = {{"status", 200},
                       {"headers", {{"Content-Type", "application/json; charset=utf-8"}}},
                       {"body", R"({"cw": 1, "cfu": 0})"}};
    // A copy, so that the cookie added next stays out of `subscriber`, the second answer in the
    // list for /app_tn_get.
    Json first = subscriber;
    first["headers"].push_back({"Set-Cookie", std::string("PBXSESSION=") + kCookieValue + "; path=/; HttpOnly"});
    Json routes = {{"/app_tn_get", Json::array({first, subscriber})},
                   {"/app_tn_set", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "OK"}}}};
    backend_ = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work_.path(), 0, true);
  }
  void TearDown() override {
    // Read while the proxy object still exists. After that the front goes before the backend it
    // forwards to, and both before the base's worker clean-up.
    if (HasFailure() && apache_) std::fprintf(stderr, "apache error log:\n%s\n", apache_->errorLog().c_str());
    apache_.reset();
    backend_.reset();
    PbxApiTest::TearDown();
  }

  // The user and password here must match extension and apiPassword in pbxIdentity, or no request
  // gets past the 401.
  void startApache(int nonceLifetime) {
    ApacheDigestProxy::Options options;
    options.user = "201";
    options.password = "api-s3cret";
    options.nonceLifetimeSeconds = nonceLifetime;
    options.backendPort = backend_->port();
    apache_ = std::make_unique<ApacheDigestProxy>(pki_->good, work_.path() / "apache", options);
  }
  Identity pbxIdentity(const std::string& host) {
    Identity id = identity(host + ":" + std::to_string(apache_->port()), "sip-user", "sip-pw");
    id.extension = "201";
    id.apiPassword = "api-s3cret";
    return id;
  }
  PbxAnswer getProperties() {
    return await([] { return Api::instance().getSubscriberProperties(); });
  }
  // nc of the Authorization header the PBX mock received with request i.
  std::string ncOf(const Json& request) {
    // An Authorization value has the same shape as a challenge, the word Digest and then
    // name=value pairs, so the challenge parser can read it.
    return parseDigestChallenge(headerOf(request, "authorization"))["nc"];
  }
  std::vector<std::string> logLines() {
    return run([] { return LogCentral::instance()[IsolateId::main].lines(); });
  }

  std::unique_ptr<nettest::HttpsTestServer> backend_;
  std::unique_ptr<ApacheDigestProxy> apache_;
};

TEST_F(PbxWebApiApacheTest, DigestCountsCookieAndANewIdentity) {
  // 300 seconds outlast the test, so a new nonce in it can come from the identity change alone.
  startApache(300);
  store_->put("identity", pbxIdentity("localhost"));
  startApi();

  // First request: challenged, then answered with nc 1.
  PbxAnswer a = getProperties();
  ASSERT_NE(answerJson(a), nullptr);
  EXPECT_EQ((*answerJson(a))["cw"], 1);
  EXPECT_EQ(apache_->accessLog(2), (std::vector<std::string>{"GET /app_tn_get 401", "GET /app_tn_get 200"}));
  // Then Digest at once, the cookie sent back; a query is accepted with the
  // path alone as the digest uri.
  auto set = await([] { return Api::instance().setCallWaiting(true); });
  ASSERT_NE(answerText(set), nullptr);
  EXPECT_EQ(*answerText(set), "OK");
  // Nine reads, with `i` equal to their index in the access log: 0 is the 401, 1 the first answer,
  // 2 the set, and 3 to 11 these. The mock misses the 401 and so has 11 requests.
  for (int i = 3; i <= 11; i++) ASSERT_NE(answerJson(getProperties()), nullptr) << i;
  auto log = apache_->accessLog(12);
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log[2], "GET /app_tn_set 200");
  for (std::size_t i = 3; i < log.size(); i++) EXPECT_EQ(log[i], "GET /app_tn_get 200") << i;

  auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(ncOf(requests[0]), "00000001");
  EXPECT_EQ(ncOf(requests[1]), "00000002");
  EXPECT_EQ(requests[1]["query"], "function=cw&switchOnOff=1");
  // nc is written in eight hex digits: the tenth request carries 0000000a, not 00000010.
  EXPECT_EQ(ncOf(requests[9]), "0000000a");
  EXPECT_EQ(ncOf(requests[10]), "0000000b");
  EXPECT_EQ(parseDigestChallenge(headerOf(requests[0], "authorization"))["username"], "201");
  EXPECT_EQ(headerOf(requests[0], "cookie"), "");
  EXPECT_EQ(headerOf(requests[1], "cookie"), std::string("PBXSESSION=") + kCookieValue);
  EXPECT_EQ(headerOf(requests[10], "cookie"), std::string("PBXSESSION=") + kCookieValue);
  std::string nonce = parseDigestChallenge(headerOf(requests[0], "authorization"))["nonce"];
  EXPECT_NE(nonce.find('='), std::string::npos) << "Apache's nonces end in '='";

  // A new identity drops cookie and Digest state: challenged again, no cookie.
  storeIdentity(pbxIdentity("127.0.0.1"));
  ASSERT_NE(answerJson(getProperties()), nullptr);
  log = apache_->accessLog(14);
  ASSERT_EQ(log.size(), 14u);
  EXPECT_EQ(log[12], "GET /app_tn_get 401");
  requests = backend_->requests();
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(headerOf(requests[11], "cookie"), "");
  EXPECT_EQ(ncOf(requests[11]), "00000001");
  EXPECT_NE(parseDigestChallenge(headerOf(requests[11], "authorization"))["nonce"], nonce);

  // Nothing secret in the log file: no password, no cookie, no Authorization.
  std::string path = run([] { return LogCentral::instance()[IsolateId::main].path(); });
  std::string file;
  // The file may lag behind the requests, so it is read again until an answer's record is in it.
  ASSERT_TRUE(waitUntil([&] {
    file = readFile(path);
    return file.find("received answer for url") != std::string::npos;
  }));
  // Shows that answer headers do reach the file, without which the search for secrets below would
  // prove nothing.
  EXPECT_NE(file.find("www-authenticate: Digest"), std::string::npos);
  // The last two strings are pieces of an Authorization value; they find a logged header even if
  // its values changed.
  for (const std::string& secret : {std::string("api-s3cret"), std::string("sip-pw"), std::string(kCookieValue),
                                   std::string("Digest username"), std::string("response=")}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  for (const auto& line : logLines()) EXPECT_EQ(line.find(kCookieValue), std::string::npos) << line;
}

TEST_F(PbxWebApiApacheTest, AnExpiredNonceIsReplacedAndCountsFromOne) {
  startApache(1);
  store_->put("identity", pbxIdentity("localhost"));
  startApi();
  ASSERT_NE(answerJson(getProperties()), nullptr);
  ASSERT_NE(answerJson(getProperties()), nullptr);
  // Well past the lifetime of one second, so the third request meets a nonce that Apache no longer
  // accepts.
  std::this_thread::sleep_for(2200ms);
  ASSERT_NE(answerJson(getProperties()), nullptr);
  auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ncOf(requests[1]), "00000002");
  EXPECT_EQ(ncOf(requests[2]), "00000001");
  EXPECT_NE(parseDigestChallenge(headerOf(requests[2], "authorization"))["nonce"],
            parseDigestChallenge(headerOf(requests[1], "authorization"))["nonce"]);
  // Five entries for three requests: 401, 200, 200, then 401 and 200 again for the expired nonce.
  auto log = apache_->accessLog(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "GET /app_tn_get 401");
  EXPECT_EQ(log[4], "GET /app_tn_get 200");
}

}  // namespace
