#pragma once
// The contacts fixture with a local HTTPS mock of a directory and its login
// (the test CA as the maker's root), and a check that no secret handed out
// by a test reaches a log line.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "contacts_fixture.h"
#include "https_test_server.h"

namespace contacts_test {

inline Json reply(int status, const Json& body) {
  return Json{{"status", status}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.is_null() ? "" : body.dump()}};
}

// A request header recorded by the mock, "<none>" when absent.
inline std::string header(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  }
  return "<none>";
}

// A turn of the worker longer than this is a stall: the work that grows with
// a directory's answer runs off the worker, so its turns take milliseconds
// (contacts_directory_turns_bench has the figures); two cores running six
// of the large-page tests at once stretched the longest to 0.05-0.26 s.
inline constexpr std::chrono::milliseconds kTurnStall{2000};

// The longest a job posted to `worker` every 5 ms waited for its turn until
// `finished` holds (at most `limit`): the longest turn of its loop meanwhile.
inline std::chrono::milliseconds longestTurnUntil(const std::shared_ptr<rt::Worker>& worker,
                                                  const std::function<bool()>& finished,
                                                  std::chrono::milliseconds limit = kTestWait) {
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  const auto end = Clock::now() + limit;
  while (!finished() && Clock::now() < end) {
    auto served = std::make_shared<std::promise<void>>();
    auto future = served->get_future();
    const auto posted = Clock::now();
    worker->post([served] { served->set_value(); });
    if (future.wait_until(end) != std::future_status::ready) break;
    longest = std::max(longest, Clock::now() - posted);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

class DirectoryMockFixture : public ContactsFixture {
 protected:
  static void SetUpTestSuite() { pki_ = new nettest::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static inline nettest::TestPki* pki_ = nullptr;

  TempDir work;
  std::unique_ptr<nettest::HttpsTestServer> server;
  std::vector<std::string> secrets;  // never in a log line
  std::vector<const char*> addressEnvs;  // pointed at the mock by serve()

  void SetUp() override {
    ContactsFixture::SetUp();
    nettest::trustAsMakerRoot(pki_->maker.certPath());
  }
  void TearDown() override {
    server.reset();
    for (const char* env : addressEnvs) unsetenv(env);
    nettest::forgetMakerRoot();
    {
      std::lock_guard lock(logMutex);
      for (const auto& [level, text] : logLines) {
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
    ContactsFixture::TearDown();
  }

  int port = nettest::unusedPort();  // known before the mock starts
  std::string mockUrl(const std::string& path) const { return "https://localhost:" + std::to_string(port) + path; }

  // Starts the mock and points every address setting at it.
  void serve(const Json& routes) {
    server.reset();
    server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path(), port);
    for (const char* env : addressEnvs) setenv(env, server->url("").c_str(), 1);
  }
  std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> found;
    for (auto& r : server->requests()) {
      if (r["path"] == path) found.push_back(r);
    }
    return found;
  }
  bool waitForRequests(const std::string& path, size_t n) {
    return waitUntil([&] { return requestsTo(path).size() >= n; });
  }

  // A full cycle of `manager`: answers come in real time, waits pass in
  // virtual time. The accounts whose query failed.
  std::vector<std::string> refresh(const std::shared_ptr<ContactsManager>& manager) {
    auto result = startOn(*main, [manager] { return manager->refreshContacts(); });
    for (int i = 0; i < 120 && !ready(result); i++) {
      waitUntil(
          [&] {
            settle(*main);
            return ready(result);
          },
          std::chrono::milliseconds(200));
      if (!ready(result)) tick(1);
    }
    std::vector<std::string> failed;
    if (!ready(result)) {
      ADD_FAILURE() << "the cycle did not end";
      return failed;
    }
    for (const auto& acc : result.get()) failed.push_back(acc.uuid);
    return failed;
  }
  // The identifiers of the contacts `manager` shows for the account.
  std::vector<std::string> shownIds(const std::shared_ptr<ContactsManager>& manager, const ContactsAccount& acc,
                                    ContactType kind) {
    return runOn(*main, [manager, acc, kind] {
      std::vector<std::string> ids;
      for (const auto& c : manager->cache().getByAccount(kind, &acc)) ids.push_back(c->identifier().value_or("?"));
      return ids;
    });
  }

  ContactsAccount storedAccount(const std::string& uuid) {
    auto accounts = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
    const ContactsAccount* acc = accounts.find(uuid);
    return acc ? *acc : ContactsAccount{"missing"};
  }
  std::string storedProperty(const std::string& uuid, const std::string& key) {
    ContactsAccount acc = storedAccount(uuid);
    const std::string* v = acc.properties.find(key);
    return v ? *v : "<none>";
  }
};

}  // namespace contacts_test
