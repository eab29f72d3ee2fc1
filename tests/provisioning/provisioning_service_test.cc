// Provisioning runs end to end: a real HTTPS server on 127.0.0.1 whose
// certificate is signed by the test's CA standing in for the maker's root,
// the in-memory config box, and the configuration read back from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "config/config.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "net/http_types.h"
#include "peak_memory.h"
#include "net/tls_trust.h"
#include "provisioning/check_sync_helper.h"
#include "provisioning/contact_image_sweep.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/provisioning_service.h"
#include "provisioning/service_settings.h"
#include "provisioning/settings_merge.h"
#include "provisioning/startup_provisioning.h"
#include "runtime/clock.h"
#include "temp_home.h"
#include "wide_json.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using provisioning::StartupProvisioning;

Json jsonAnswer(const Json& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json; charset=utf-8"}}}, {"body", body.dump()}};
}

Json identityDoc(const std::string& user) {
  return {{"identity", {{"username", user}, {"password", "sip-" + user}, {"domain", "s0123456789.pbx.example"}}}};
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ProvisioningServiceTest : public nettest::MakerRootTest {
 protected:
  void SetUp() override {
    MakerRootTest::SetUp();
    setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
    installMemoryConfig(*worker_, store_);
    Identity identity;
    identity.displayName = "kept display name";
    identity.username = "old";
    store_->put("identity", identity);
  }
  void TearDown() override {
    MakerRootTest::TearDown();
    unsetenv(provisioning::kProvisioningHostEnv);
    unsetenv(provisioning::kProvisioningPortEnv);
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  std::unique_ptr<nettest::HttpsTestServer> serve(const Json& routes, const nettest::IssuedCert* cert = nullptr,
                                                  int port = 0) {
    auto server = std::make_unique<nettest::HttpsTestServer>(cert ? *cert : pki_->good, routes, work_.path(), port);
    setenv(provisioning::kProvisioningPortEnv, std::to_string(server->port()).c_str(), 1);
    return server;
  }
  void storeCredentials(const std::string& user, const std::string& password) {
    Provisioning p;
    p.username = user;
    p.password = password;
    store_->put("provisioning", p);
  }
  static Provisioning credentials(const std::string& user = "alice", const std::string& password = "pw") {
    Provisioning p;
    p.username = user;
    p.password = password;
    return p;
  }
  bool perform(Provisioning p, bool throwOnHttp = false) {
    return awaitOn(*worker_, [p, throwOnHttp] { return provisioning::performProvisioning(p, throwOnHttp); });
  }
  Identity storedIdentity() {
    auto value = store_->get("identity");
    return value ? std::any_cast<Identity>(*value) : Identity();
  }
  std::size_t puts() { return store_->putLog().size(); }
  // From now on the worker's log messages that contain `part` go to the
  // list answered, and a failed check-sync's warning to checkSyncFailure_.
  std::shared_ptr<std::vector<std::string>> collectLog(const std::string& part) {
    auto kept = std::make_shared<std::vector<std::string>>();
    runOn(*worker_, [kept, part, failure = checkSyncFailure_] {
      logging::setWorkerRecordSink([kept, part, failure](const logging::LogRecord& r) {
        if (r.message.rfind(kCheckSyncFailed, 0) == 0) {
          *failure = r.message.substr(std::string(kCheckSyncFailed).size());
        } else if (r.message.find(part) != std::string::npos) {
          kept->push_back(r.message);
        }
      });
    });
    return kept;
  }
  // Handles the check-sync notice `body` on the worker, with collectLog()'s
  // sink installed: the document error it failed with, "" when none.
  std::string checkSyncDocumentError(const std::string& body) {
    checkSyncFailure_->clear();
    awaitOn(*worker_, [body]() -> rt::Task<bool> {
      auto helper = std::make_shared<provisioning::CheckSyncHelper>(std::nullopt);
      auto handling = helper->handleCheckSync(body);
      co_return co_await handling;
    });
    return *checkSyncFailure_;
  }
  static constexpr const char* kCheckSyncFailed = "check-sync failed: ";

  TempHome home_;
  TempDir work_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<std::string> checkSyncFailure_ = std::make_shared<std::string>();
  ScopedWorker worker_{"main"};
};

TEST_F(ProvisioningServiceTest, JsonAnswerUpdatesTheStoredIdentity) {
  auto server = serve({{"/provdata/", jsonAnswer(identityDoc("1001"))}});
  ASSERT_TRUE(perform(credentials("alice", "pw&1")));

  Identity identity = storedIdentity();
  EXPECT_EQ(identity.username, "1001");
  EXPECT_EQ(identity.password, "sip-1001");
  EXPECT_EQ(identity.domain, "s0123456789.pbx.example");
  EXPECT_EQ(identity.displayName, "kept display name");  // laid over the stored configuration
  Config back = awaitOn(*worker_, [] { return Config::fromMemory(); });
  EXPECT_EQ(back.identity.username, "1001");

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/provdata/");
  EXPECT_EQ(seen[0]["query"], "username=alice&password=pw%261");
}

TEST_F(ProvisioningServiceTest, MissingUserNameOrPasswordMakesNoRequest) {
  auto server = serve({{"/provdata/", jsonAnswer(identityDoc("1001"))}});
  const std::size_t before = puts();
  EXPECT_FALSE(perform(credentials("alice", "")));
  EXPECT_FALSE(perform(credentials("", "pw"), true));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(puts(), before);
}

// Answers that are no configuration: the run fails, nothing is stored, and
// with throwOnHttp the caller gets the status code.
TEST_F(ProvisioningServiceTest, FailedAnswersStoreNothing) {
  struct Case {
    const char* name;
    Json answer;
    int status;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"forbidden", {{"status", 403}, {"reason", "Forbidden"}, {"body", "no"}}, 403, "Forbidden"},
      {"not found", {{"status", 404}, {"reason", "Not Found"}}, 404, "Not Found"},
      {"server error", {{"status", 500}, {"reason", "Internal Server Error"}}, 500, "Internal Server Error"},
      {"redirect",
       {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", "/other"}}}},
       302,
       "Found"},
      {"text/plain", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "{}"}}, 200, {}},
      {"no content type", {{"status", 200}, {"body", "{}"}}, 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json routes = {{"/provdata/", Json::array({c.answer, c.answer})},
                   {"/other", jsonAnswer(identityDoc("redirected"))}};
    auto server = serve(routes);
    const std::size_t before = puts();
    EXPECT_FALSE(perform(credentials()));
    try {
      perform(credentials(), true);
      ADD_FAILURE() << "no exception";
    } catch (const provisioning::ProvisioningException& e) {
      EXPECT_EQ(e.statusCode, c.status);
      if (c.reason) {
        EXPECT_EQ(e.reason, c.reason);
      }
    }
    EXPECT_EQ(puts(), before);
    EXPECT_EQ(storedIdentity().username, "old");
    EXPECT_EQ(server->requests().size(), 2u);  // an answer is not retried; a redirect is not followed
  }
}

TEST_F(ProvisioningServiceTest, UnreadableBodiesReachTheCallerAndStoreNothing) {
  auto server = serve({{"/provdata/",
                        {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "{not json"}}}});
  const std::size_t before = puts();
  EXPECT_THROW(perform(credentials()), provisioning::ProvisioningDocumentError);
  EXPECT_EQ(puts(), before);
}

TEST_F(ProvisioningServiceTest, CertificateOfAnotherCaIsRefused) {
  auto server = serve({{"/provdata/", jsonAnswer(identityDoc("1001"))}}, &pki_->strangerSigned);
  const std::size_t before = puts();
  try {
    perform(credentials(), true);
    FAIL() << "no failure";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.kind(), net::HttpErrorKind::tls);
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(storedIdentity().username, "old");
}

TEST_F(ProvisioningServiceTest, RefusedFirstConnectionIsRetriedAfterOneSecond) {
  auto clock = std::make_shared<rt::VirtualClock>();
  rt::Clock::setInstance(clock);
  // Nobody listens on the port at first; the server comes up before the retry.
  const int port = nettest::unusedPort();
  setenv(provisioning::kProvisioningPortEnv, std::to_string(port).c_str(), 1);
  auto result = std::make_shared<std::atomic<int>>(-1);
  runOn(*worker_, [result] {
    auto task = std::make_shared<rt::Task<bool>>(provisioning::performProvisioning(credentials()));
    task->onDone([task, result] {
      try {
        result->store(task->result() ? 1 : 0);
      } catch (...) {
        result->store(2);
      }
    });
  });
  ASSERT_TRUE(waitUntil([&] { return clock->pendingTimers() == 1; }));  // the pause after the refusal
  auto server = serve({{"/provdata/", jsonAnswer(identityDoc("retried"))}}, nullptr, port);
  clock->advance(999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(result->load(), -1);
  clock->advance(1ms);
  // The store answers on the clock too: keep it moving.
  ASSERT_TRUE(waitUntil([&] {
    clock->advance(0ms);
    return result->load() != -1;
  }));
  EXPECT_EQ(result->load(), 1);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(storedIdentity().username, "retried");
}

TEST_F(ProvisioningServiceTest, SweepDeletesPicturesOfContactsThatAreGone) {
  LocalContact kept(std::string("11111111-aaaa-bbbb-cccc-000000000001"));
  kept.name = "Kept";
  Config withContact;
  withContact.contacts.set(kept.uuid, kept);
  Json doc = identityDoc("1001");
  doc["contacts"] = withContact.toMap()["contacts"];
  auto server = serve({{"/provdata/", jsonAnswer(doc)}});

  const std::filesystem::path folder = home_.cacheHome() / "softphone" / provisioning::kContactImageFolder;
  std::filesystem::create_directories(folder);
  writeFile(folder / kept.uuid, "kept picture");
  writeFile(folder / "22222222-aaaa-bbbb-cccc-000000000002", "orphan picture");
  auto updated = std::make_shared<std::atomic<int>>(-1);
  runOn(*worker_, [updated] {
    provisioning::setContactPictureUpdater([updated](LocalContactMap contacts) {
      updated->store(static_cast<int>(contacts.size()));
      return rt::Task<void>::done();
    });
  });
  ASSERT_TRUE(perform(credentials()));
  runOn(*worker_, [] { provisioning::setContactPictureUpdater({}); });

  EXPECT_TRUE(std::filesystem::exists(folder / kept.uuid));
  EXPECT_FALSE(std::filesystem::exists(folder / "22222222-aaaa-bbbb-cccc-000000000002"));
  EXPECT_EQ(updated->load(), 1);
  Config back = awaitOn(*worker_, [] { return Config::fromMemory(); });
  ASSERT_TRUE(back.contacts.contains(kept.uuid));
  EXPECT_EQ(back.contacts.find(kept.uuid)->name, "Kept");
}

TEST_F(ProvisioningServiceTest, FetchUrlLaysTheAnswerOverTheStoredConfigurationWithoutStoring) {
  auto server = serve({{"/cfg.xml",
                        {{"status", 200},
                         {"headers", {{"Content-Type", "application/xml"}}},
                         {"body", "<config><identity><username>x</username></identity></config>"}}},
                       {"/gone", {{"status", 410}, {"reason", "Gone"}}}});
  const std::size_t before = puts();
  auto config = awaitOn(*worker_, [url = server->url("/cfg.xml")] { return provisioning::fetchUrl(url); });
  ASSERT_TRUE(config);
  EXPECT_EQ(config->identity.username, "x");
  EXPECT_EQ(config->identity.displayName, "kept display name");
  auto gone = awaitOn(*worker_, [url = server->url("/gone")] { return provisioning::fetchUrl(url); });
  EXPECT_FALSE(gone);
  try {
    awaitOn(*worker_, [url = server->url("/gone")] { return provisioning::fetchUrl(url, true); });
    ADD_FAILURE() << "no exception";
  } catch (const provisioning::ProvisioningException& e) {
    EXPECT_EQ(e.statusCode, 410);
    EXPECT_EQ(e.reason, "Gone");
  }
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(storedIdentity().username, "old");
}

// --- start-up: stored credentials, else the first local file --------------

struct LocalFileCase {
  const char* name;
  std::vector<std::pair<const char*, std::string>> files;  // extension, content
  const char* chosen;                                     // extension, or null
  const char* username;
};

const char* const kXml = "<config><identity><username>from-xml</username></identity></config>";
const char* const kYaml = "identity:\n  username: from-yaml\n  port: 5070\n";
const char* const kJson = R"({"identity": {"username": "from-json"}})";

TEST_F(ProvisioningServiceTest, StartupAppliesTheFirstLocalFile) {
  const LocalFileCase cases[] = {
      {"xml", {{"xml", kXml}}, "xml", "from-xml"},
      {"yaml", {{"yaml", kYaml}}, "yaml", "from-yaml"},
      {"json", {{"json", kJson}}, "json", "from-json"},
      {"xml before json", {{"json", kJson}, {"xml", kXml}}, "xml", "from-xml"},
      {"yaml before json", {{"json", kJson}, {"yaml", kYaml}}, "yaml", "from-yaml"},
      {"none", {{"txt", kJson}, {"XML", kXml}}, nullptr, "old"},
  };
  for (const LocalFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    store_->put("identity", Identity());
    for (const auto& [ext, text] : c.files) writeFile(dir.path() / (std::string("local_provisioning.") + ext), text);
    {
      Identity old;
      old.username = "old";
      old.displayName = "kept display name";
      store_->put("identity", old);
    }
    auto result = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
    if (c.chosen) {
      EXPECT_EQ(result.outcome, StartupProvisioning::localFileApplied) << result.error;
      ASSERT_TRUE(result.localFile);
      EXPECT_EQ(result.localFile->filename(), std::string("local_provisioning.") + c.chosen);
    } else {
      EXPECT_EQ(result.outcome, StartupProvisioning::nothing);
    }
    Identity identity = storedIdentity();
    EXPECT_EQ(identity.username, c.username);
    EXPECT_EQ(identity.displayName, "kept display name");
    if (std::string(c.name) == "yaml") {
      EXPECT_EQ(identity.port, 5070);
    }
  }
}

TEST_F(ProvisioningServiceTest, StartupWithStoredCredentialsAsksTheServiceNotTheFile) {
  TempDir dir;
  writeFile(dir.path() / "local_provisioning.json", kJson);
  auto server = serve({{"/provdata/", Json::array({jsonAnswer(identityDoc("from-service")),
                                                   {{"status", 403}, {"reason", "Forbidden"}}})}});
  storeCredentials("alice", "pw");
  auto ok = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
  EXPECT_EQ(ok.outcome, StartupProvisioning::provisioned);
  EXPECT_EQ(storedIdentity().username, "from-service");
  auto failed = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
  EXPECT_EQ(failed.outcome, StartupProvisioning::provisioningFailed);
  EXPECT_EQ(storedIdentity().username, "from-service");

  storeCredentials("alice", "");  // half the credentials: the local file
  auto local = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
  EXPECT_EQ(local.outcome, StartupProvisioning::localFileApplied);
  EXPECT_EQ(storedIdentity().username, "from-json");
}

TEST_F(ProvisioningServiceTest, BrokenLocalFileStoresNothing) {
  TempDir dir;
  writeFile(dir.path() / "local_provisioning.json", "[1, 2");
  const std::size_t before = puts();
  auto result = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
  EXPECT_EQ(result.outcome, StartupProvisioning::localFileFailed);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(puts(), before);
  EXPECT_THROW(awaitOn(*worker_, [p = dir.path()] { return provisioning::loadLocalProvFile(p / "local_provisioning.json"); }),
               provisioning::ProvisioningDocumentError);
}

TEST_F(ProvisioningServiceTest, LoadLocalProvFileDoesNotStore) {
  TempDir dir;
  writeFile(dir.path() / "settings.xml", kXml);
  const std::size_t before = puts();
  Config config = awaitOn(*worker_, [p = dir.path()] { return provisioning::loadLocalProvFile(p / "settings.xml"); });
  EXPECT_EQ(config.identity.username, "from-xml");
  EXPECT_EQ(config.identity.displayName, "kept display name");
  EXPECT_EQ(puts(), before);
}

// --- check-sync notices ----------------------------------------------------

std::string notice(const std::string& inner) { return "<notifySync>" + inner + "</notifySync>"; }
std::string fetchNotice(const std::string& url) {
  return notice("<checkSync><dataAvailable>true</dataAvailable><url>" + url + "</url></checkSync>");
}

struct CheckSyncCase {
  const char* name;
  std::function<std::string(const nettest::HttpsTestServer&)> body;
  bool storedCredentials;
  std::optional<std::string> registeredDomain;
  bool reregister;
  const char* expectedPath;  // the one request the server sees, or null for none
  const char* username;      // stored identity afterwards
};

TEST_F(ProvisioningServiceTest, CheckSyncNoticesEndToEnd) {
  const CheckSyncCase cases[] = {
      {"allowed url: provisioning host", [](auto& s) { return fetchNotice(s.url("/sync?x=1")); }, false, {}, false,
       "/sync", "from-url"},
      {"allowed url: registered domain", [](auto& s) { return fetchNotice(s.url("/sync", "127.0.0.1")); }, false,
       "127.0.0.1", false, "/sync", "from-url"},
      {"foreign host", [](auto& s) { return fetchNotice(s.url("/sync", "127.0.0.1")); }, false, {}, false, nullptr,
       "old"},
      {"plain http",
       [](auto& s) { return fetchNotice("http://localhost:" + std::to_string(s.port()) + "/sync"); }, false, {},
       false, nullptr, "old"},
      {"redirect not followed", [](auto& s) { return fetchNotice(s.url("/moved")); }, false, {}, false, "/moved",
       "old"},
      {"no url", [](auto&) { return notice("<checkSync><dataAvailable>true</dataAvailable></checkSync>"); }, false,
       {}, false, nullptr, "old"},
      {"stored credentials win over the url", [](auto& s) { return fetchNotice(s.url("/sync")); }, true, {}, false,
       "/provdata/", "from-service"},
      {"empty body", [](auto&) { return std::string(); }, true, {}, false, "/provdata/", "from-service"},
      {"reregister only", [](auto&) { return notice("<reregister/>"); }, true, {}, true, nullptr, "old"},
      {"no data, reregister",
       [](auto&) { return notice("<checkSync><dataAvailable>false</dataAvailable></checkSync><reregister/>"); },
       true, {}, true, nullptr, "old"},
      {"not xml", [](auto&) { return std::string("<notifySync><reregister>"); }, true, {}, false, nullptr, "old"},
  };
  for (const CheckSyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve({{"/provdata/", jsonAnswer(identityDoc("from-service"))},
                         {"/sync", jsonAnswer(identityDoc("from-url"))},
                         {"/moved", {{"status", 301}, {"reason", "Moved"}, {"headers", {{"Location", "/sync"}}}}}});
    {
      Identity old;
      old.username = "old";
      store_->put("identity", old);
    }
    if (c.storedCredentials) {
      storeCredentials("alice", "pw");
    } else {
      store_->put("provisioning", Provisioning());
    }
    const std::size_t before = puts();
    const std::string body = c.body(*server);
    auto domain = c.registeredDomain;
    bool reregister = awaitOn(*worker_, [body, domain]() -> rt::Task<bool> {
      auto helper = std::make_shared<provisioning::CheckSyncHelper>(domain);
      auto handling = helper->handleCheckSync(body);
      co_return co_await handling;
    });
    EXPECT_EQ(reregister, c.reregister);
    auto seen = server->requests();
    if (c.expectedPath) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["path"], c.expectedPath);
    } else {
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(storedIdentity().username, c.username);
    if (std::string(c.username) == "old") {
      EXPECT_EQ(puts(), before);
    }
  }
}

// --- settings documents beyond the bounds ----------------------------------------

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

Json typedAnswer(const std::string& type, std::string body) {
  return {{"status", 200}, {"headers", {{"Content-Type", type}}}, {"body", std::move(body)}};
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A check-sync that leads to a settings document of some MB of empty
// elements, or to one with more elements or entries than any real
// configuration: each is refused with one log line before it is read into a
// tree, nothing is stored, the identity stays, and the memory it took is
// given back (a few MB, not a gigabyte).
TEST_F(ProvisioningServiceTest, CheckSyncRefusesHugeSettingsDocumentsAndGivesTheMemoryBack) {
  const std::string identity = "<identity><username>huge</username></identity>";
  struct Case {
    const char* name;
    Json answer;
  };
  const Case cases[] = {
      {"838,000 empty elements (7.5 MB)",
       typedAnswer("application/xml", "<config>" + identity + repeated("<empty/>\n", 838000) + "</config>")},
      {"60,000 small elements", typedAnswer("application/xml", "<config>" + identity + repeated("<e/>", 60000) + "</config>")},
      {"3 MB of text", typedAnswer("application/xml", "<config>" + identity + "<x>" + std::string(3 << 20, 'x') +
                                                          "</x></config>")},
      {"JSON with 60,000 list items",
       jsonAnswer(Json{{"identity", {{"username", "huge"}}}, {"telephony", {{"list", Json(std::vector<int>(60000, 0))}}}})},
      {"YAML with 60,000 list items",
       typedAnswer("application/yaml", "identity:\n  username: huge\nlist:\n" + repeated("  - 0\n", 60000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve({{"/sync", c.answer}});
    {
      Identity old;
      old.username = "old";
      store_->put("identity", old);
    }
    store_->put("provisioning", Provisioning());
    const std::size_t before = puts();
    const std::size_t residentBefore = residentBytes();
    auto refusals = collectLog("refused");
    const std::string body = fetchNotice(server->url("/sync"));
    const auto started = std::chrono::steady_clock::now();
    // The refusal is a failed check-sync, as any unreadable document is.
    const std::string failure = checkSyncDocumentError(body);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failure.rfind("settings document refused: ", 0), 0u) << failure;
    runOn(*worker_, [] { logging::setWorkerRecordSink({}); });
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(storedIdentity().username, "old");
    EXPECT_EQ(puts(), before);
    ASSERT_EQ(refusals->size(), 1u);
    EXPECT_EQ(refusals->front().rfind("settings document refused: ", 0), 0u) << refusals->front();
    EXPECT_LT(took, 10s);
    // The answer's body itself (up to 8 MB) comes and goes; a document read
    // into a tree would have kept hundreds of MB.
    const std::size_t residentAfter = residentBytes();
    EXPECT_LT(residentAfter, residentBefore + 64 * 1024 * 1024)
        << "resident " << residentBefore / 1024 << " KB before, " << residentAfter / 1024 << " KB after";
  }
  // A document of ordinary size still applies.
  auto server = serve({{"/sync", typedAnswer("application/xml", "<config>" + identity + "</config>")}});
  const std::string body = fetchNotice(server->url("/sync"));
  awaitOn(*worker_, [body]() -> rt::Task<bool> {
    auto helper = std::make_shared<provisioning::CheckSyncHelper>(std::nullopt);
    auto handling = helper->handleCheckSync(body);
    co_return co_await handling;
  });
  EXPECT_EQ(storedIdentity().username, "huge");
}

// A check-sync whose settings address brings no settings is a failure the
// administrator must see: one warning that says why, and nothing stored.
// (It was logged at INFO and FINE only.) A dropped connection stands for an
// answer that ends at the time bound: both fail the fetch after its retry.
TEST_F(ProvisioningServiceTest, FailedCheckSyncFetchesAreWarnings) {
  struct Case {
    const char* name;
    Json answer;
    const char* why;  // part of the warning
  };
  const Case cases[] = {
      {"a redirect", {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", "/elsewhere"}}}}, "302 Found"},
      {"no answer", {{"drop", true}}, "protocol"},
      {"an answer of 50 MB",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/xml"}}},
        {"chunks", Json::array({std::string(1 << 20, 'x')})},
        {"repeat", 50}},
       "tooLarge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve({{"/sync", c.answer}, {"/elsewhere", jsonAnswer(identityDoc("redirected"))}});
    {
      Identity old;
      old.username = "old";
      store_->put("identity", old);
    }
    store_->put("provisioning", Provisioning());
    const std::size_t before = puts();
    auto warnings = std::make_shared<std::vector<std::string>>();
    runOn(*worker_, [warnings] {
      logging::setWorkerRecordSink([warnings](const logging::LogRecord& r) {
        if (r.level >= logging::Level::WARNING) warnings->push_back(r.message);
      });
    });
    const std::string body = fetchNotice(server->url("/sync"));
    awaitOn(*worker_, [body]() -> rt::Task<bool> {
      auto helper = std::make_shared<provisioning::CheckSyncHelper>(std::nullopt);
      auto handling = helper->handleCheckSync(body);
      co_return co_await handling;
    });
    runOn(*worker_, [] { logging::setWorkerRecordSink({}); });
    ASSERT_EQ(warnings->size(), 1u);
    const std::string& warning = warnings->front();
    EXPECT_EQ(warning.rfind("check-sync failed: settings from " + server->url("/sync") + " not fetched: ", 0), 0u)
        << warning;
    EXPECT_NE(warning.find(c.why), std::string::npos) << warning;
    EXPECT_EQ(storedIdentity().username, "old");
    EXPECT_EQ(puts(), before);
    for (const Json& request : server->requests()) EXPECT_NE(request["path"], "/elsewhere");
  }
}

// --- a refused settings document on every path --------------------------------

std::string attributeList(std::size_t count, const std::string& prefix) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += " " + prefix + std::to_string(i) + "=\"urn:x\"";
  return text;
}

// One text of `textBytes` and `aliases` aliases to it under an identity.
std::string yamlAliasesOfOneText(std::size_t textBytes, std::size_t aliases) {
  std::string text = "identity: {displayName: Taken, username: taken}\nt: &t " + std::string(textBytes, 'x') + "\nl:\n";
  return text + repeated("  - *t\n", aliases);
}

// `count` records of defaults under `list` ("contacts", "contactsAccounts"):
// "{}" each, or aliases of one "{}".
std::string yamlEmptyRecords(const std::string& list, std::size_t count, bool aliases) {
  std::string text = "identity: {displayName: Taken, username: taken}\n";
  if (!aliases) return text + list + ": [" + repeated("{},", count - 1) + "{}]\n";
  return text + "c: &c {}\n" + list + ": [" + repeated("*c,", count - 1) + "*c]\n";
}

// A settings document beyond the bounds, or one the XML reader refuses, is
// refused whole by every path that reads one: the provisioning service's
// answer throws the document error, a check-sync download is a failed
// check-sync with it, a local file at start fails with its reason, an import
// stores nothing; each says why in one warning, nothing of it is stored, and it costs no more than its size. (With
// 600 attributes on the root, the merge used to apply the rest: its display
// name became the user's; 40,000 attributes on one element took 45 s in the
// merge, wide JSON objects over a second before they were counted. A
// document the reader refused was reported as provisioned, and the
// configuration as it was written again whole. A YAML alias inside the
// collection it names took the program down on every path, also at every
// start; 20,000 aliases of a 50 KB text were applied after 20 s and 1.9 GB,
// 49,000 aliases of a 1 MB text ended it for want of memory.)
TEST_F(ProvisioningServiceTest, ASettingsDocumentRefusedOnceIsRefusedByEveryPath) {
  const std::string identity = "<identity><displayName>Taken</displayName><username>taken</username></identity>";
  const std::string wideJson =
      R"({"identity": {"displayName": "Taken", "username": "taken"}, "list": )" + wideObjects(18, 10000) + "}";
  ASSERT_LT(wideJson.size(), provisioning::kMaxSettingsBytes);
  struct Document {
    const char* name;
    const char* type;  // content type; "json" documents are not imported
    std::string text;
  };
  const Document documents[] = {
      {"600 attributes on the root", "application/xml", "<config" + attributeList(600, "a") + ">" + identity + "</config>"},
      {"40,000 attributes on one element", "application/xml",
       "<config><identity" + attributeList(40000, "a") +
           "><displayName>Taken</displayName><username>taken</username></identity></config>"},
      {"200 namespaces declared on the root", "application/xml",
       "<config" + attributeList(200, "xmlns:n") + ">" + identity + "</config>"},
      {"JSON of 18 objects with 10,000 keys", "application/json", wideJson},
      {"an entity declaration", "application/xml",
       "<!DOCTYPE config [<!ENTITY n \"Taken\">]><config><identity><displayName>&n;</displayName>"
       "<username>taken</username></identity></config>"},
      {"an attribute-default declaration", "application/xml",
       "<!DOCTYPE config [<!ATTLIST identity op CDATA \"replace\">]><config>" + identity + "</config>"},
      {"an unclosed root", "application/xml", "<config>" + identity},
      {"a YAML list holding itself", "application/yaml", "loop: &a [*a]\n"},
      {"a YAML map holding itself", "application/yaml", "loop: &a {next: *a}\n"},
      {"a YAML identity holding itself", "application/yaml", "identity: &a {displayName: Taken, me: *a}\n"},
      {"a YAML map holding itself two levels down", "application/yaml", "a: &a {b: {c: *a}}\n"},
      {"a YAML merge key naming its own map", "application/yaml", "m: &m {<<: *m}\n"},
      {"YAML of 20,000 aliases of a 50 KB text (190 KB)", "application/yaml", yamlAliasesOfOneText(50'000, 20'000)},
      {"YAML of 49,000 aliases of a 1 MB text (1.3 MB)", "application/yaml", yamlAliasesOfOneText(1'000'000, 49'000)},
      // Within the bounds of the document, beyond those of what it writes:
      // each empty record becomes a record of defaults.
      {"YAML of 49,990 empty contacts (150 KB)", "application/yaml", yamlEmptyRecords("contacts", 49'990, false)},
      {"YAML of 49,990 aliases of an empty contact", "application/yaml", yamlEmptyRecords("contacts", 49'990, true)},
      {"YAML of 49,990 aliases of an empty contacts account", "application/yaml",
       yamlEmptyRecords("contactsAccounts", 49'990, true)},
      {"JSON of 49,990 empty contacts", "application/json",
       R"({"identity": {"displayName": "Taken", "username": "taken"}, "contacts": [)" + repeated("{},", 49'989) +
           "{}]}"},
      {"XML of 49,990 empty contacts", "application/xml",
       "<config>" + identity + "<contacts>" + repeated("<contact/>", 49'990) + "</contacts></config>"},
      {"1,000 contacts of 1,800 bytes, whose settings would be beyond 2 MiB", "application/json",
       R"({"identity": {"displayName": "Taken", "username": "taken"}, "contacts": [)" +
           repeated(R"({"name": ")" + std::string(1800, 'n') + R"("},)", 999) + R"({"name": "n"}]})"},
      // Tokens that yaml-cpp scans whole before the flow's first event.
      {"YAML flow of 1,000,000 empty quoted texts", "application/yaml", "l: [" + repeated("\"\"", 1'000'000)},
      {"YAML flow of 600,000 tags", "application/yaml", "l: [" + repeated("!a ", 600'000)},
      // Texts that settings XML cannot hold: the settings they would write
      // are not read back (or, at a NUL, read back cut short).
      {"YAML text with \\x01", "application/yaml", "identity:\n  displayName: \"a\\x01b\"\n  username: taken\n"},
      {"YAML text with \\e \\v \\a", "application/yaml",
       "identity:\n  displayName: \"a\\eb\\vc\\ad\"\n  username: taken\n"},
      {"YAML text with \\N (byte 0x85)", "application/yaml",
       "identity:\n  displayName: \"a\\Nb\"\n  username: taken\n"},
      {"YAML text with U+FFFE", "application/yaml",
       "identity:\n  displayName: \"a\\uFFFEb\"\n  username: taken\n"},
      {"JSON text with \\u0001", "application/json",
       R"({"identity": {"displayName": "a\u0001b", "username": "taken"}})"},
      {"JSON text with \\u0000", "application/json",
       R"({"identity": {"displayName": "a\u0000b", "username": "taken"}})"},
      // One settings document is one YAML document: the rest of a stream
      // would be dropped unseen.
      {"a YAML stream of two documents", "application/yaml",
       "identity:\n  displayName: Taken\n  username: taken\n---\nb: *zz\n"},
      {"a YAML stream whose second document is empty", "application/yaml",
       "---\nidentity: {displayName: Taken, username: taken}\n...\n---\n"},
      // The merge copies each new element with the declarations it takes
      // from its ancestors.
      {"a 200 KB namespace declaration taken by 200 elements", "application/xml",
       "<config xmlns:p=\"urn:" + std::string(200'000, 'a') + "\"><identity><displayName>Taken</displayName>"
           "<username>taken</username>" + repeated("<p:x/>", 200) + "</identity></config>"},
      {"a 200 KB default namespace taken by 200 elements", "application/xml",
       "<config><identity xmlns=\"urn:" + std::string(200'000, 'a') + "\"><displayName>Taken</displayName>"
           "<username>taken</username>" + repeated("<x/>", 200) + "</identity></config>"},
      // Directives: a tag prefix is copied into every node that names it.
      {"a YAML %TAG of a 1 MB prefix named by 300 tags", "application/yaml",
       "%TAG !e! tag:" + std::string(1'000'000, 'a') + "\n---\nidentity: {displayName: Taken, username: taken}\nl:\n" +
           repeated("- !e!x a\n", 300)},
      {"a YAML %YAML directive", "application/yaml",
       "%YAML 1.2\n---\nidentity: {displayName: Taken, username: taken}\n"},
      {"a YAML %TAG after a byte order mark", "application/yaml",
       "\xEF\xBB\xBF%TAG !e! tag:e\n---\nidentity: {displayName: Taken, username: taken}\n"},
  };
  enum class Path { service, checkSync, localFile, import };
  const std::pair<Path, const char*> paths[] = {
      {Path::service, "provisioning service"},
      {Path::checkSync, "check-sync download"},
      {Path::localFile, "local file at start"},
      {Path::import, "import"},
  };
  for (const Document& d : documents) {
    const std::string extension = std::string(d.type).substr(std::string("application/").size());
    auto server = serve({{"/provdata/", typedAnswer(d.type, d.text)}, {"/sync", typedAnswer(d.type, d.text)}});
    for (const auto& [path, pathName] : paths) {
      if (extension != "xml" && path == Path::import) continue;
      SCOPED_TRACE(std::string(d.name) + ", " + pathName);
      {
        Identity old;
        old.username = "old";
        old.displayName = "kept display name";
        store_->put("identity", old);
      }
      if (path == Path::service) {
        storeCredentials("alice", "pw");
      } else {
        store_->put("provisioning", Provisioning());
      }
      TempDir dir;
      const auto file = dir.path() / ("local_provisioning." + extension);
      writeFile(file, d.text);
      auto refusals = collectLog("settings document refused: ");
      const std::size_t before = puts();
      resetPeakMemory();
      const std::size_t residentKb = residentMemoryKb();
      const auto started = std::chrono::steady_clock::now();
      std::string failure;
      switch (path) {
        case Path::service:
          try {
            perform(credentials());
          } catch (const provisioning::ProvisioningDocumentError& e) {
            failure = e.what();
          }
          break;
        case Path::checkSync: {
          const std::string body = fetchNotice(server->url("/sync"));
          failure = checkSyncDocumentError(body);
          break;
        }
        case Path::localFile: {
          auto result = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
          EXPECT_EQ(result.outcome, StartupProvisioning::localFileFailed);
          failure = result.error;
          break;
        }
        case Path::import:
          EXPECT_FALSE(awaitOn(*worker_, [f = file.string()] { return importConfigFromFile(f); }));
          failure = "settings document refused: (import)";
          break;
      }
      const auto took = std::chrono::steady_clock::now() - started;
      const std::size_t peakKb = peakMemoryKb();
      runOn(*worker_, [] { logging::setWorkerRecordSink({}); });
      EXPECT_EQ(failure.rfind("settings document refused: ", 0), 0u) << failure;
      EXPECT_LT(peakKb, residentKb + 64 * 1024) << "KiB at the peak";
      EXPECT_EQ(refusals->size(), 1u);
      EXPECT_EQ(storedIdentity().displayName, "kept display name");
      EXPECT_EQ(storedIdentity().username, "old");
      EXPECT_EQ(puts(), before);
      // A stall bound (the faults above took 20 s and 45 s), not the cost: on
      // two cores running six tests, a path took up to 1.9 s (the 1,000
      // large contacts read from a local file at start).
      EXPECT_LT(took, 10s);
    }
  }
}

// Text whose every byte is UTF-8 but which is no UTF-8 text: UTF-16 without
// its byte order mark (ASCII and NUL bytes). yaml-cpp and libxml2 guess its
// encoding themselves, and such a document was applied. Refused by the
// service's answer and the local file at start alike, nothing stored.
TEST_F(ProvisioningServiceTest, Utf16WithoutAByteOrderMarkIsRefusedAsNoUtf8) {
  auto utf16le = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const std::pair<const char*, std::string> documents[] = {
      {"application/yaml", utf16le("identity: {displayName: Taken, username: taken}\n")},
      {"application/xml",
       utf16le("<config><identity><displayName>Taken</displayName><username>taken</username></identity></config>")},
      {"application/json", utf16le(R"({"identity": {"displayName": "Taken", "username": "taken"}})")},
  };
  for (const auto& [type, text] : documents) {
    SCOPED_TRACE(type);
    const std::string extension = std::string(type).substr(std::string("application/").size());
    auto server = serve({{"/provdata/", typedAnswer(type, text)}});
    Identity old;
    old.username = "old";
    store_->put("identity", old);
    storeCredentials("alice", "pw");
    const std::size_t before = puts();
    std::string failure;
    try {
      perform(credentials());
    } catch (const provisioning::ProvisioningDocumentError& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find("not valid UTF-8"), std::string::npos) << failure;
    store_->put("provisioning", Provisioning());
    TempDir dir;
    writeFile(dir.path() / ("local_provisioning." + extension), text);
    auto result = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
    EXPECT_EQ(result.outcome, StartupProvisioning::localFileFailed);
    EXPECT_NE(result.error.find("not valid UTF-8"), std::string::npos) << result.error;
    EXPECT_EQ(storedIdentity().username, "old");
    EXPECT_EQ(puts(), before + 1);  // the provisioning section put above
  }
}

// YAML forms as every path that reads YAML takes them, on the service's
// answer and on a local file at start: a '%' that begins a line of a quoted
// text is text, not a directive (such a document was refused); an identity
// given only through a merge key is the identity (it was reported applied,
// and nothing of it was); a !!binary text is refused with its reason (it was
// stored undecoded), nothing stored.
TEST_F(ProvisioningServiceTest, YamlFormsAreAppliedAsYamlReadsThemOrRefusedByEveryPath) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string displayName;  // applied; empty: refused
    std::string refused;      // a part of the reason
  };
  const Case cases[] = {
      {"a '%' beginning a line of a quoted text", "identity:\n  displayName: \"50\n%\"\n  username: u\n", "50 %", ""},
      {"an identity given only through a merge key",
       "base: &b {displayName: Merged, username: merged}\nidentity: {<<: *b}\n", "Merged", ""},
      {"an identity merged under its own entries",
       "base: &b {displayName: Base, username: merged}\nidentity: {<<: *b, displayName: Own}\n", "Own", ""},
      {"a !!binary password", "identity: {displayName: Taken, username: u, password: !!binary c2VjcmV0}\n", "",
       "a tag the settings do not read: !!binary"},
      {"a directive before the content", "%TAG !e! tag:e\n---\nidentity: {displayName: Taken, username: u}\n", "",
       "a directive"},
  };
  for (const Case& c : cases) {
    for (const bool localFile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (localFile ? ", local file at start" : ", provisioning service"));
      Identity old;
      old.username = "old";
      old.displayName = "kept display name";
      store_->put("identity", old);
      std::string failure;
      TempDir dir;
      writeFile(dir.path() / "local_provisioning.yaml", c.yaml);
      if (localFile) {
        store_->put("provisioning", Provisioning());
        auto result = awaitOn(*worker_, [p = dir.path()] { return provisioning::runStartupProvisioning(p); });
        if (result.outcome != StartupProvisioning::localFileApplied) failure = "failed: " + result.error;
      } else {
        auto server = serve({{"/provdata/", typedAnswer("application/yaml", c.yaml)}});
        storeCredentials("alice", "pw");
        try {
          if (!perform(credentials())) failure = "failed";
        } catch (const provisioning::ProvisioningDocumentError& e) {
          failure = std::string("failed: ") + e.what();
        }
      }
      if (c.displayName.empty()) {
        EXPECT_NE(failure.find(c.refused), std::string::npos) << failure;
        EXPECT_EQ(storedIdentity().displayName, "kept display name");
        EXPECT_EQ(storedIdentity().username, "old");
      } else {
        EXPECT_EQ(failure, "");
        EXPECT_EQ(storedIdentity().displayName, c.displayName);
        EXPECT_NE(storedIdentity().username, "old");
      }
    }
  }
}

// What a document that is taken writes is read again: 1,000 contacts are
// stored, and the settings they result in pass the next run that merges
// settings XML over them and an import of their export. The same contacts
// with names of 1,800 bytes (a document of 1.8 MB) would write settings
// beyond 2 MiB, which no later read takes: refused, nothing stored.
TEST_F(ProvisioningServiceTest, OnlySettingsThatTheNextReadTakesAreStored) {
  auto contactsDocument = [](const std::string& displayName, std::size_t nameBytes) {
    Json contacts = Json::array();
    for (int i = 0; i < 1000; ++i) {
      contacts.push_back({{"name", std::to_string(i) + std::string(nameBytes, 'n')}, {"number", "+4953112345"}});
    }
    return typedAnswer("application/json",
                       Json{{"identity", {{"displayName", displayName}, {"username", "taken"}}}, {"contacts", contacts}}
                           .dump());
  };
  const std::string xml = "<config><identity><displayName>Again</displayName></identity></config>";
  auto server = serve({{"/provdata/", Json::array({contactsDocument("Taken", 10), typedAnswer("application/xml", xml),
                                                   contactsDocument("Too long", 1800)})}});
  storeCredentials("alice", "pw");
  ASSERT_TRUE(perform(credentials()));
  EXPECT_EQ(storedIdentity().displayName, "Taken");
  ASSERT_TRUE(perform(credentials()));
  EXPECT_EQ(storedIdentity().displayName, "Again");
  const std::string file = (work_.path() / "exported.xml").string();
  ASSERT_TRUE(awaitOn(*worker_, [file] { return exportSettings(file); }));
  EXPECT_TRUE(awaitOn(*worker_, [file] { return importConfigFromFile(file); }));

  const std::size_t before = puts();
  EXPECT_THROW(perform(credentials()), provisioning::ProvisioningDocumentError);
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(storedIdentity().displayName, "Again");
}

// Every text the phone stores comes back byte for byte through each way
// settings XML is written and read again: a later settings-XML run merged
// over it, and an export imported after it was changed.
TEST_F(ProvisioningServiceTest, TextsKeepTheirBlanksThroughEverySettingsXmlRoundTrip) {
  const std::string nbsp = "\u00a0";
  const std::string longText = std::string(300, 'l');
  const std::string values[] = {
      " p w ",
      "   ",
      "\t",
      "\ttabbed\t",
      "line\nbreak",
      "\n",
      "\nframed\n",
      "cr\r\nlf",
      "\r",
      "cr only\r",
      nbsp + "x" + nbsp,
      " \t\r\n mixed \n\r\t ",
      " " + longText + " ",
      longText + "\r\n" + longText,
      "\n" + longText + "\n",
  };
  const std::string laterXml = "<config><identity><username>later</username></identity></config>";
  for (const std::string& value : values) {
    SCOPED_TRACE(Json(value).dump());
    const std::string json = Json{{"identity", {{"displayName", value}, {"password", value}, {"username", "u"}}}}.dump();
    auto server = serve({{"/provdata/", Json::array({typedAnswer("application/json", json),
                                                     typedAnswer("application/xml", laterXml)})}});
    storeCredentials("alice", "pw");
    ASSERT_TRUE(perform(credentials()));
    EXPECT_EQ(storedIdentity().displayName, value);
    ASSERT_TRUE(perform(credentials()));
    EXPECT_EQ(storedIdentity().username, "later");
    EXPECT_EQ(storedIdentity().displayName, value);
    EXPECT_EQ(storedIdentity().password, value);

    const std::string file = (work_.path() / "exported.xml").string();
    ASSERT_TRUE(awaitOn(*worker_, [file] { return exportSettings(file); }));
    Identity changed = storedIdentity();
    changed.displayName = "changed";
    changed.password = "changed";
    store_->put("identity", changed);
    ASSERT_TRUE(awaitOn(*worker_, [file] { return importConfigFromFile(file); }));
    EXPECT_EQ(storedIdentity().displayName, value);
    EXPECT_EQ(storedIdentity().password, value);
  }
}

// Settings XML written by hand keeps being read as before: the layout
// around a value is no part of it, unless the document asks with
// xml:space="preserve".
TEST_F(ProvisioningServiceTest, IndentationOfHandWrittenSettingsXmlIsNoPartOfTheValue) {
  const std::string indented =
      "<config>\n  <identity>\n    <displayName>\n      Ann\n    </displayName>\n"
      "    <password> <![CDATA[ secret ]]>\n    </password>\n  </identity>\n</config>\n";
  const std::string preserved =
      "<config>\n  <identity xml:space=\"preserve\">\n    <displayName>  Bob </displayName>\n"
      "    <password xml:space=\"default\">\n      pw\n    </password>\n  </identity>\n</config>\n";
  auto server = serve({{"/provdata/", Json::array({typedAnswer("application/xml", indented),
                                                   typedAnswer("application/xml", preserved)})}});
  storeCredentials("alice", "pw");
  ASSERT_TRUE(perform(credentials()));
  EXPECT_EQ(storedIdentity().displayName, "Ann");
  EXPECT_EQ(storedIdentity().password, " secret ");
  ASSERT_TRUE(perform(credentials()));
  EXPECT_EQ(storedIdentity().displayName, "  Bob ");
  EXPECT_EQ(storedIdentity().password, "pw");
}

// A JSON or YAML document whose texts settings XML cannot hold is refused,
// so the settings-XML run after it still merges over what is stored (once
// stored, such a text failed every later XML run).
TEST_F(ProvisioningServiceTest, AnXmlRunAppliesAfterADocumentWithUnwritableTextsWasRefused) {
  const std::string xml = "<config><identity><displayName>Later</displayName></identity></config>";
  const std::string unwritable[] = {
      "identity:\n  displayName: \"a\\x01b\"\n",
      R"({"identity": {"displayName": "a\u0000b"}})",
  };
  const char* types[] = {"application/yaml", "application/json"};
  auto server = serve({{"/provdata/", Json::array({typedAnswer(types[0], unwritable[0]), typedAnswer("application/xml", xml),
                                                   typedAnswer(types[1], unwritable[1]), typedAnswer("application/xml", xml)})}});
  storeCredentials("alice", "pw");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(types[i]);
    {
      Identity old;
      old.displayName = "kept";
      store_->put("identity", old);
    }
    EXPECT_THROW(perform(credentials()), provisioning::ProvisioningDocumentError);
    EXPECT_EQ(storedIdentity().displayName, "kept");
    EXPECT_TRUE(perform(credentials()));
    EXPECT_EQ(storedIdentity().displayName, "Later");
  }
}

// --- two runs at once --------------------------------------------------------

// The keys one whole-configuration store writes, in order.
const std::vector<std::string> kStoreKeys = {"version",  "identity",        "userInterface",
                                             "provisioning", "telephony", "generalSettings",
                                             "messaging", "contactsAccounts", "contacts"};

void expectWholeBlocks(const std::vector<std::string>& log, std::size_t from, int blocks) {
  ASSERT_EQ(log.size(), from + kStoreKeys.size() * blocks);
  for (int b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < kStoreKeys.size(); ++i) {
      EXPECT_EQ(log[from + b * kStoreKeys.size() + i], kStoreKeys[i]) << "block " << b << " key " << i;
    }
  }
}

TEST_F(ProvisioningServiceTest, TwoRunsDoNotInterleaveTheirWrites) {
  TempDir dir;
  writeFile(dir.path() / "a.json", R"({"identity": {"username": "a"}, "telephony": {}})");
  writeFile(dir.path() / "b.xml", "<config><identity><username>b</username></identity></config>");
  const std::size_t before = puts();
  // Both start in the same turn of the worker, so without the queue their
  // reads and writes would alternate at every step.
  auto both = awaitOn(*worker_, [p = dir.path()]() -> rt::Task<int> {
    auto a = provisioning::applyLocalProvisioningFile(p / "a.json");
    auto b = provisioning::applyLocalProvisioningFile(p / "b.xml");
    bool okA = co_await a;
    bool okB = co_await b;
    co_return (okA ? 1 : 0) + (okB ? 1 : 0);
  });
  EXPECT_EQ(both, 2);
  expectWholeBlocks(store_->putLog(), before, 2);
  EXPECT_EQ(storedIdentity().username, "b");  // the later run wins

  // Two service runs at once, answers arriving close together.
  auto server = serve({{"/provdata/", Json::array({jsonAnswer(identityDoc("first")), jsonAnswer(identityDoc("second"))})}});
  const std::size_t mid = puts();
  auto runs = awaitOn(*worker_, []() -> rt::Task<int> {
    auto a = provisioning::performProvisioning(credentials());
    auto b = provisioning::performProvisioning(credentials());
    bool okA = co_await a;
    bool okB = co_await b;
    co_return (okA ? 1 : 0) + (okB ? 1 : 0);
  });
  EXPECT_EQ(runs, 2);
  expectWholeBlocks(store_->putLog(), mid, 2);
  const std::string last = storedIdentity().username;
  EXPECT_TRUE(last == "first" || last == "second") << last;
  EXPECT_EQ(storedIdentity().password, "sip-" + last);
}

}  // namespace
