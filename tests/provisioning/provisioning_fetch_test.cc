// The provisioning request against a real HTTPS server on 127.0.0.1 whose
// certificate is signed by the test's CA standing in for the maker's root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "https_test_server.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "net/tls_trust.h"
#include "net/user_agent.h"
#include "provisioning/provisioning_answer.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/provisioning_fetch.h"
#include "provisioning/provisioning_request.h"
#include "runtime/clock.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using provisioning::AnswerKind;

// A host and port passed as arguments go straight into the address. When they are left out, the
// two environment variables supply them, and the built-in host and port 4433 apply when those are
// unset.
TEST(ProvisioningRequestTest, PathPortAndCredentialsInTheQuery) {
  // The inputs cover the characters that could break a query. A space becomes %20 and a literal
  // plus %2B, so the two stay distinct; & and = inside the password are escaped and cannot start
  // another parameter; ü is escaped as its two UTF-8 bytes, C3 and BC.
  auto r = provisioning::buildProvisioningRequest("al ice+1", "p&w=\xc3\xbc/?#", "prov.example.net", 4433);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url,
            "https://prov.example.net:4433/provdata/?username=al%20ice%2B1&password=p%26w%3D%C3%BC%2F%3F%23");
  EXPECT_FALSE(r.followRedirects);
  EXPECT_GT(r.timeout.count(), 0);

  // Cleared first, since variables inherited from the shell running the tests would replace the
  // defaults checked next.
  unsetenv(provisioning::kProvisioningHostEnv);
  unsetenv(provisioning::kProvisioningPortEnv);
  auto defaults = provisioning::buildProvisioningRequest("u", "p");
  EXPECT_EQ(defaults.url, "https://provisioning.tovrproxy.net:4433/provdata/?username=u&password=p");
  setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
  setenv(provisioning::kProvisioningPortEnv, "8443", 1);
  EXPECT_EQ(provisioning::buildProvisioningRequest("u", "p").url,
            "https://localhost:8443/provdata/?username=u&password=p");
  // 99999 is beyond 65535, the highest TCP port, so the variable is ignored and the default port
  // is used.
  setenv(provisioning::kProvisioningPortEnv, "99999", 1);
  EXPECT_EQ(provisioning::provisioningPort(), 4433);
  unsetenv(provisioning::kProvisioningHostEnv);
  unsetenv(provisioning::kProvisioningPortEnv);
}

TEST(ProvisioningRetryTest, OneRetryAfterOneSecond) {
  // The argument is the number of attempts already made: after the first comes a pause of 1000 ms,
  // after the second an empty optional, which ends the trying. A fetch therefore makes two
  // attempts at most.
  EXPECT_EQ(provisioning::retryDelayAfter(1), rt::Duration(1000));
  EXPECT_FALSE(provisioning::retryDelayAfter(2).has_value());
  // Failures to connect and failed TLS handshakes both count as network failures, even for an
  // untrusted certificate. A malformed address, below, does not.
  EXPECT_TRUE(provisioning::isRetryableFetchError(
      std::make_exception_ptr(net::HttpError(net::HttpErrorKind::connect, "refused"))));
  EXPECT_TRUE(provisioning::isRetryableFetchError(
      std::make_exception_ptr(net::HttpError(net::HttpErrorKind::tls, "untrusted"))));
  EXPECT_FALSE(provisioning::isRetryableFetchError(std::make_exception_ptr(std::invalid_argument("bad url"))));
}

// The test body runs on its own thread while requests and logging run on worker_. What both
// threads touch is therefore atomic, guarded by mutex_, or read only after the worker has finished
// with it.
class ProvisioningFetchTest : public nettest::MakerRootTest {
 protected:
  // The clock is shared by the whole process. Without this reset, a virtual clock installed by one
  // test would stay in place, and timers of later tests would wait for someone to advance it.
  void TearDown() override {
    MakerRootTest::TearDown();
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  static Json routes(Json provdata) { return Json{{"/provdata/", std::move(provdata)}}; }

  // Blocks the test thread until the worker has finished, retry included. When the last attempt
  // fails too, the network error is thrown from here and no answer is read.
  provisioning::ProvisioningAnswer fetch(const nettest::HttpsTestServer& server, const std::string& user,
                                         const std::string& password) {
    auto request = provisioning::buildProvisioningRequest(user, password, "localhost", server.port());
    auto response = awaitOn(*worker_, [request] { return provisioning::fetchWithRetry(request); });
    return provisioning::readProvisioningAnswer(response);
  }

  // Call this before the fetch, or its early messages are missed. Level and sink are set per
  // worker, so they have to be set on the worker itself; level ALL lets the checks for leaked
  // secrets see the most detailed messages too.
  void captureLogs() {
    runOn(*worker_, [lines = lines_, mutex = mutex_] {
      logging::setWorkerLevel(logging::Level::ALL);
      logging::setWorkerRecordSink([lines, mutex](const logging::LogRecord& r) {
        std::lock_guard lock(*mutex);
        lines->push_back(logging::levelName(r.level) + std::string(" ") + r.message);
      });
    });
  }
  // Answers a copy made under the lock, so a test can loop over it while the worker goes on
  // logging.
  std::vector<std::string> logLines() {
    std::lock_guard lock(*mutex_);
    return *lines_;
  }

  TempDir work_;
  ScopedWorker worker_{"provisioning-test"};
  // Shared with the log sink, not just referenced by it: members are destroyed in reverse order,
  // so the fixture lets go of the list and mutex while worker_ still exists and may log.
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

TEST_F(ProvisioningFetchTest, JsonAnswerBringsTheIdentity) {
  nettest::HttpsTestServer server(
      pki_->good,
      routes({{"status", 200},
              {"headers", {{"Content-Type", "application/json; charset=utf-8"}, {"Set-Cookie", "sid=C00KIE"}}},
              {"body", R"({"identity": {"username": "1001", "password": "sip-secret", "domain": "pbx"}})"}}),
      work_.path());
  captureLogs();
  auto answer = fetch(server, "alice smith", "pa&ss");
  // Fatal on a mismatch, because the lines below dereference the document.
  ASSERT_EQ(answer.kind, AnswerKind::document) << answer.detail;
  EXPECT_EQ(answer.document->format, provisioning::ProvisioningFormat::json);
  EXPECT_EQ(answer.document->map->at("identity").at("username"), "1001");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/provdata/");
  EXPECT_EQ(seen[0]["query"], "username=alice%20smith&password=pa%26ss");
  bool agentSeen = false;
  for (const auto& h : seen[0]["headers"]) {
    agentSeen |= h[0] == "User-Agent" && h[1] == "Marivelt Softphone linux/1.6.2";
  }
  EXPECT_TRUE(agentSeen);
  // The password is looked for in its escaped form, as it stands in the request address; the
  // cookie comes from the answer's headers.
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("pa%26ss"), std::string::npos) << line;
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    EXPECT_EQ(line.find("C00KIE"), std::string::npos) << line;
  }
}

TEST_F(ProvisioningFetchTest, ForbiddenReportsItsCode) {
  nettest::HttpsTestServer server(pki_->good, routes({{"status", 403}, {"reason", "Forbidden"}, {"body", "no"}}),
                                  work_.path());
  auto answer = fetch(server, "u", "wrong");
  EXPECT_EQ(answer.kind, AnswerKind::httpError);
  try {
    answer.throwIfFailed();
    FAIL() << "no exception";
  } catch (const provisioning::ProvisioningException& e) {
    EXPECT_EQ(e.statusCode, 403);
    EXPECT_EQ(e.reason, "Forbidden");
  }
  EXPECT_EQ(server.requests().size(), 1u);  // an HTTP error is an answer: no retry
}

// The redirect target would answer with valid JSON, so following it would show up as a document
// and a second request.
TEST_F(ProvisioningFetchTest, RedirectIsAFailureAndNotFollowed) {
  nettest::HttpsTestServer server(
      pki_->good,
      Json{{"/provdata/", {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", "/elsewhere"}}}}},
           {"/elsewhere", {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "{}"}}}},
      work_.path());
  auto answer = fetch(server, "u", "p");
  EXPECT_EQ(answer.kind, AnswerKind::redirect);
  EXPECT_THROW(answer.throwIfFailed(), provisioning::ProvisioningException);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProvisioningFetchTest, CertificateOfAnotherCaIsRefusedAfterTheRetry) {
  nettest::HttpsTestServer server(pki_->strangerSigned, routes({{"status", 200}}), work_.path());
  captureLogs();
  auto request = provisioning::buildProvisioningRequest("u", "Secr3t", "localhost", server.port());
  // This test runs on the system clock, so the pause before the retry takes a real second, which
  // the elapsed time must show.
  auto start = std::chrono::steady_clock::now();
  try {
    awaitOn(*worker_, [request] { return provisioning::fetchWithRetry(request); });
    FAIL() << "no failure";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.kind(), net::HttpErrorKind::tls);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  // The handshake fails before any HTTP is sent, so the server never receives the query with the
  // password.
  EXPECT_TRUE(server.requests().empty());
  // Two attempts fail but one line is expected: only the final failure is logged.
  int infos = 0;
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("Secr3t"), std::string::npos) << line;
    if (line.starts_with("INFO could not be fetched, with exception: HttpError(tls): ")) ++infos;
  }
  EXPECT_EQ(infos, 1);
}

TEST_F(ProvisioningFetchTest, RefusedFirstConnectionIsRetriedAfterOneSecond) {
  auto clock = std::make_shared<rt::VirtualClock>();
  // Must be in place before the fetch starts, so that the retry pause becomes a timer on this
  // clock.
  rt::Clock::setInstance(clock);
  nettest::HttpsTestServer server(
      pki_->good,
      routes({{"status", 200}, {"headers", {{"Content-Type", "application/yaml"}}}, {"body", "identity:\n  username: y\n"}}),
      work_.path());
  captureLogs();
  const int refusingPort = nettest::unusedPort();
  auto attempts = std::make_shared<std::atomic<int>>(0);
  // The first attempt goes to a port nobody listens on, the second to the server.
  provisioning::HttpSender sender = [attempts, refusingPort](net::HttpRequest r) {
    // fetch_add answers the count before the increment, so only the first call sees 0 and is
    // redirected to the refusing port.
    if (attempts->fetch_add(1) == 0) {
      r = provisioning::buildProvisioningRequest("u", "p", "localhost", refusingPort);
    }
    return net::HttpClient::send(std::move(r));
  };
  auto request = provisioning::buildProvisioningRequest("u", "p", "localhost", server.port());
  auto result = std::make_shared<std::optional<net::HttpResponse>>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Started without waiting for its end, since this thread has to advance the clock meanwhile. The
  // callback holds its own pointer to the task, which keeps it alive after this lambda returns.
  runOn(*worker_, [=] {
    auto task = std::make_shared<rt::Task<net::HttpResponse>>(provisioning::fetchWithRetry(request, sender));
    task->onDone([=] {
      try {
        *result = task->result();
      } catch (...) {
        failed->store(true);
      }
      // Set last: once the test thread sees it, the result or the failure flag is already written.
      finished->store(true);
    });
  });
  // The refusal comes at once; then the retry waits on the clock.
  ASSERT_TRUE(waitUntil([&] { return attempts->load() == 1 && clock->pendingTimers() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(attempts->load(), 1);
  // 999 ms must not release the retry and the one after it must, which pins the pause to exactly
  // 1000 ms of virtual time.
  clock->advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(attempts->load(), 1);
  EXPECT_FALSE(finished->load());
  clock->advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return finished->load(); }));
  EXPECT_FALSE(failed->load());
  EXPECT_EQ(attempts->load(), 2);
  ASSERT_TRUE(result->has_value());
  auto answer = provisioning::readProvisioningAnswer(**result);
  ASSERT_EQ(answer.kind, AnswerKind::document);
  EXPECT_EQ(answer.document->map->at("identity").at("username"), "y");
  EXPECT_EQ(server.requests().size(), 1u);
  // Nothing is logged for the first failure.
  for (const auto& line : logLines()) EXPECT_EQ(line.find("could not be fetched"), std::string::npos) << line;
}

// The sender swaps in an ftp address, which the client rejects with invalid_argument, so port 1 is
// never contacted. The count rises before the send and thus includes the attempt that throws.
TEST_F(ProvisioningFetchTest, ErrorsOtherThanNetworkFailuresAreNotRetried) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  provisioning::HttpSender sender = [attempts](net::HttpRequest r) {
    attempts->fetch_add(1);
    r.url = "ftp://localhost/";
    return net::HttpClient::send(std::move(r));
  };
  auto request = provisioning::buildProvisioningRequest("u", "p", "localhost", 1);
  EXPECT_THROW(awaitOn(*worker_, [=] { return provisioning::fetchWithRetry(request, sender); }),
               std::invalid_argument);
  EXPECT_EQ(attempts->load(), 1);
}

}  // namespace
