#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "https_test_server.h"
#include "logging/logger.h"
#include "net/http_connections.h"
#include "net/tls_trust.h"
#include "net/user_agent.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using net::HttpClient;
using net::HttpErrorKind;
using net::HttpRequest;
using net::HttpResponse;

// What a wait that must end (a timeout, a piece handed on as it comes) may
// take before it counts as a stall: the server holds such answers for 20 s;
// on two cores running six tests, a timeout of 800 ms ended after 1.8 s.
constexpr auto kStall = 10s;

// One CA standing in for the maker's root, one stranger CA, and server
// certificates from both; made once for all tests of this file.
Json okRoutes() {
  return Json{
      {"/json", {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "{\"ok\":true}"}}},
      {"/forbidden", {{"status", 403}, {"reason", "Forbidden"}, {"body", "no"}}},
      {"/server-error", {{"status", 500}, {"reason", "Internal Server Error"}}},
      {"/redirect", {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", "/json"}}}}},
      // Held far beyond the waits that must end it (see kStall).
      {"/slow", {{"status", 200}, {"delayMs", 20000}, {"body", "late"}}},
      {"/second", {{"status", 200}, {"delayMs", 600}, {"body", "after a while"}}},
      {"/big", {{"status", 200}, {"body", std::string(4096, 'x')}}},
      {"/cookie",
       {{"status", 200},
        {"headers", {{"Set-Cookie", "sid=abc"}, {"X-One", "1"}, {"X-Two", "2"}}},
        {"body", ""}}},
  };
}

class HttpClientTest : public nettest::MakerRootTest {
 protected:

  HttpResponse send(HttpRequest request) {
    return awaitOn(*worker_, [request] { return HttpClient::send(request); });
  }
  // The error kind of a request that must fail with HttpError.
  HttpErrorKind failureOf(HttpRequest request) {
    try {
      send(std::move(request));
    } catch (const net::HttpError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "request did not fail";
    return HttpErrorKind::protocol;
  }
  static HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.timeout = 5s;
    return r;
  }

  TempDir work_;
  ScopedWorker worker_{"http-test"};
};

TEST_F(HttpClientTest, GoodAnswerFromServerSignedByTheMakerRoot) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  HttpResponse r = send(get(server.url("/json?a=1&b=x%20y")));
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.reasonPhrase, "OK");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_EQ(r.contentType(), "application/json");
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
  EXPECT_TRUE(r.isSuccess());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/json");
  EXPECT_EQ(seen[0]["query"], "a=1&b=x%20y");
  std::string agent;
  for (const auto& h : seen[0]["headers"]) {
    if (h[0] == "User-Agent") agent = h[1];
  }
  EXPECT_EQ(agent, "Marivelt Softphone linux/1.6.2");
}

TEST_F(HttpClientTest, CallerCannotReplaceTheUserAgentAndBodiesArrive) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  HttpRequest r = get(server.url("/json"));
  r.method = "POST";
  r.body = "{\"x\":1}";
  r.headers = {{"User-Agent", "curl/1"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(send(r).statusCode, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], "{\"x\":1}");
  int agents = 0;
  for (const auto& h : seen[0]["headers"]) {
    if (h[0] == "User-Agent") {
      ++agents;
      EXPECT_EQ(h[1], "Marivelt Softphone linux/1.6.2");
    }
  }
  EXPECT_EQ(agents, 1);
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  struct Case {
    const char* path;
    int status;
    const char* reason;
  } cases[] = {{"/forbidden", 403, "Forbidden"}, {"/server-error", 500, "Internal Server Error"},
               {"/missing", 404, "Not Found"}};
  for (const auto& c : cases) {
    HttpResponse r = send(get(server.url(c.path)));
    EXPECT_EQ(r.statusCode, c.status) << c.path;
    EXPECT_EQ(r.reasonPhrase, c.reason) << c.path;
  }
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  HttpResponse r = send(get(server.url("/redirect")));
  EXPECT_EQ(r.statusCode, 302);
  EXPECT_TRUE(r.isRedirect());
  EXPECT_EQ(r.header("location"), "/json");
  EXPECT_EQ(server.requests().size(), 1u);

  HttpRequest follow = get(server.url("/redirect"));
  follow.followRedirects = true;
  HttpResponse followed = send(follow);
  EXPECT_EQ(followed.statusCode, 200);
  EXPECT_EQ(followed.body, "{\"ok\":true}");
  // Headers are those of the final answer only.
  EXPECT_FALSE(followed.header("location").has_value());
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, CertificateOfAnotherCaIsRefused) {
  nettest::HttpsTestServer server(pki_->strangerSigned, okRoutes(), work_.path());
  EXPECT_EQ(failureOf(get(server.url("/json"))), HttpErrorKind::tls);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, HostNameMismatchIsRefused) {
  nettest::HttpsTestServer server(pki_->otherHost, okRoutes(), work_.path());
  EXPECT_EQ(failureOf(get(server.url("/json"))), HttpErrorKind::tls);
  EXPECT_EQ(failureOf(get(server.url("/json", "127.0.0.1"))), HttpErrorKind::tls);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, WithoutTheMakerRootFileOnlySystemRootsAreTrusted) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  setenv(net::kMakerRootCertEnv, (work_.path() / "absent.pem").c_str(), 1);
  EXPECT_EQ(failureOf(get(server.url("/json"))), HttpErrorKind::tls);

  // A file that holds no certificate adds nothing either.
  auto broken = work_.path() / "broken.pem";
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  setenv(net::kMakerRootCertEnv, broken.c_str(), 1);
  EXPECT_EQ(failureOf(get(server.url("/json"))), HttpErrorKind::tls);

  // The stranger's CA file next to the maker's in one bundle: both trusted.
  auto bundle = work_.path() / "bundle.pem";
  {
    std::ifstream a(pki_->stranger.certPath()), b(pki_->maker.certPath());
    std::ofstream out(bundle);
    out << a.rdbuf() << b.rdbuf();
  }
  setenv(net::kMakerRootCertEnv, bundle.c_str(), 1);
  EXPECT_EQ(send(get(server.url("/json"))).statusCode, 200);
}

TEST_F(HttpClientTest, SlowAnswerRunsIntoTheTimeoutOrTheHeadLimit) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  for (bool headLimit : {false, true}) {
    HttpRequest r = get(server.url("/slow"));
    if (headLimit) {
      r.headTimeout = 300ms;
    } else {
      r.timeout = 300ms;
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(r), HttpErrorKind::timeout) << headLimit;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStall) << headLimit;
  }
}

TEST_F(HttpClientTest, SharedConnectionsServeRequestsAlsoAfterClosing) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  auto connections = std::make_shared<net::HttpConnections>();
  HttpRequest r = get(server.url("/json"));
  r.connections = connections;
  size_t progress = 0;
  r.onProgress = [&progress](size_t, std::optional<size_t>) { progress++; };
  EXPECT_EQ(send(r).statusCode, 200);
  EXPECT_EQ(send(r).statusCode, 200);
  EXPECT_GT(progress, 0u);
  connections->close();
  EXPECT_TRUE(connections->isClosed());
  EXPECT_EQ(send(r).statusCode, 200);
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
  HttpRequest r = get("https://127.0.0.1:" + std::to_string(nettest::unusedPort()) + "/json");
  EXPECT_EQ(failureOf(r), HttpErrorKind::connect);
}

TEST_F(HttpClientTest, AnswerLargerThanAllowedFails) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  HttpRequest r = get(server.url("/big"));
  r.maxResponseBytes = 1000;
  EXPECT_EQ(failureOf(r), HttpErrorKind::tooLarge);
  r.maxResponseBytes = 4096;
  EXPECT_EQ(send(r).body.size(), 4096u);
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentAreRejected) {
  for (const char* url : {"ftp://localhost/x", "file:///etc/passwd", "no url", "https://", "https://:8443/x"}) {
    EXPECT_THROW(send(get(url)), std::invalid_argument) << url;
  }
  HttpRequest badMethod = get("https://localhost/");
  badMethod.method = "GET /x HTTP/1.1\r\n";
  EXPECT_THROW(send(badMethod), std::invalid_argument);
  HttpRequest badHeader = get("https://localhost/");
  badHeader.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_THROW(send(badHeader), std::invalid_argument);
}

TEST_F(HttpClientTest, TheWorkerKeepsServingDuringARequest) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto status = std::make_shared<std::atomic<int>>(0);
  runOn(*worker_, [&] {
    HttpClient::send(get(server.url("/second"))).onDone([] {});
    auto task = std::make_shared<rt::Task<HttpResponse>>(HttpClient::send(get(server.url("/second"))));
    task->onDone([task, done, status] {
      status->store(task->result().statusCode);
      done->store(true);
    });
  });
  // The server holds both answers for 600 ms; meanwhile the worker answers at once.
  auto start = std::chrono::steady_clock::now();
  runOn(*worker_, [] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(done->load());
  ASSERT_TRUE(waitUntil([&] { return done->load(); }));
  EXPECT_EQ(status->load(), 200);
}

TEST_F(HttpClientTest, LogsHoldNoQueryAndNoCredentials) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  runOn(*worker_, [lines, mutex] {
    logging::setWorkerLevel(logging::Level::ALL);
    logging::setWorkerRecordSink([lines, mutex](const logging::LogRecord& r) {
      std::lock_guard lock(*mutex);
      lines->push_back(r.message + " " + r.error.value_or(""));
    });
  });
  send(get(server.url("/json?username=alice&password=S3cr3tPw")));
  send(get("https://bob:Pa55word@localhost:" + std::to_string(server.port()) + "/cookie?token=T0ken"));
  EXPECT_THROW(send(get("https://127.0.0.1:" + std::to_string(nettest::unusedPort()) + "/x?password=Refu5ed")),
               net::HttpError);
  runOn(*worker_, [] { logging::setWorkerRecordSink({}); });

  std::lock_guard lock(*mutex);
  ASSERT_FALSE(lines->empty());
  bool sawPath = false;
  for (const auto& line : *lines) {
    for (const char* secret : {"S3cr3tPw", "alice", "Pa55word", "bob", "T0ken", "Refu5ed", "sid=abc"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    if (line.find("/json") != std::string::npos) sawPath = true;
  }
  EXPECT_TRUE(sawPath);
}

TEST_F(HttpClientTest, BlockingSendWorksOffWorkers) {
  nettest::HttpsTestServer server(pki_->good, okRoutes(), work_.path());
  HttpResponse r;
  std::thread t([&] { r = HttpClient::sendBlocking(get(server.url("/json"))); });
  t.join();
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_THROW(HttpClient::sendBlocking(get("https://127.0.0.1:" + std::to_string(nettest::unusedPort()) + "/")),
               net::HttpError);
}

}  // namespace

namespace {

// Streamed answers: the head is handed over before the body has arrived.
Json streamRoutes() {
  return Json{
      {"/pieces",
       {{"status", 200},
        {"headers", {{"Content-Type", "audio/wav"}}},
        {"chunks", {std::string(20000, 'a'), std::string(20000, 'b')}},
        {"chunkDelayMs", 2000}}},
      {"/stalls", {{"status", 200}, {"chunks", {"first", "late"}}, {"chunkDelayMs", 20000}}},
      {"/late-head", {{"status", 200}, {"delayMs", 20000}, {"body", "x"}}},
      {"/big", {{"status", 200}, {"body", std::string(5000, 'x')}}},
  };
}

struct StreamResult {
  int status = 0;
  std::chrono::milliseconds headAfter{0};
  std::string body;
  std::optional<HttpErrorKind> failure;
  bool failedBeforeHead = false;
};

rt::Task<StreamResult> readStream(HttpRequest request) {
  StreamResult result;
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<net::HttpStream> stream;
  try {
    auto opening = HttpClient::openStream(request);
    stream = co_await opening;
  } catch (const net::HttpError& e) {
    result.failure = e.kind();
    result.failedBeforeHead = true;
    co_return result;
  }
  result.headAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.status = stream->head().statusCode;
  try {
    auto reading = stream->readAll();
    result.body = co_await reading;
  } catch (const net::HttpError& e) {
    result.failure = e.kind();
  }
  co_return result;
}

}  // namespace

TEST_F(HttpClientTest, StreamHandsTheHeadOverFirstAndTheBodyInPieces) {
  nettest::HttpsTestServer server(pki_->good, streamRoutes(), work_.path());
  auto start = std::chrono::steady_clock::now();
  StreamResult r = awaitOn(*worker_, [url = server.url("/pieces")] { return readStream(get(url)); });
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.failure.has_value());
  EXPECT_LT(r.headAfter, 1500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(r.body, std::string(20000, 'a') + std::string(20000, 'b'));
}

TEST_F(HttpClientTest, StreamWaitsAreBoundedAndSoIsItsSize) {
  nettest::HttpsTestServer server(pki_->good, streamRoutes(), work_.path());
  struct Case {
    std::string path;
    std::size_t maxBytes;
    HttpErrorKind kind;
    bool beforeHead;
  } cases[] = {
      {"/late-head", 1000000, HttpErrorKind::timeout, true},
      {"/stalls", 1000000, HttpErrorKind::timeout, false},
      {"/big", 1000, HttpErrorKind::tooLarge, false},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url(c.path));
    request.timeout = 800ms;
    request.maxResponseBytes = c.maxBytes;
    auto start = std::chrono::steady_clock::now();
    StreamResult r = awaitOn(*worker_, [request] { return readStream(request); });
    ASSERT_TRUE(r.failure.has_value()) << c.path;
    EXPECT_EQ(*r.failure, c.kind) << c.path;
    EXPECT_EQ(r.failedBeforeHead, c.beforeHead) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStall) << c.path;
  }
}

TEST_F(HttpClientTest, StreamPiecesAreReadAsTheyArrive) {
  nettest::HttpsTestServer server(pki_->good, streamRoutes(), work_.path());
  auto start = std::chrono::steady_clock::now();
  int status = awaitOn(*worker_, [url = server.url("/stalls")]() -> rt::Task<int> {
    auto opening = HttpClient::openStream(get(url));
    std::shared_ptr<net::HttpStream> stream = co_await opening;
    auto first = stream->next();
    std::optional<std::string> piece = co_await first;
    co_return piece && *piece == "first" ? stream->head().statusCode : 0;
  });
  EXPECT_EQ(status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStall);
}
