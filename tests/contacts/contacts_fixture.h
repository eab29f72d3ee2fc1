/*
 * Gives tests real workers whose time, configuration, directories and log the test controls. SetUp
 * installs the virtual clock, the in-memory store and the log capture, then points the factories
 * of four account types at FakeDirectory, which answers from the Script filed under the account's
 * uuid; TearDown puts the clock and the factories back. Scripts are written by the test thread and
 * read on the worker, so both sides take the same mutex, while the log lines have their own. A
 * test acts on a worker through runOn and awaitOn, moves time with tick, and calls settle before
 * checking what queued work has done.
 */
#pragma once
// Workers on the virtual clock with the in-memory config box, a scripted
// directory service and the log lines of the worker, for the cache and
// manager tests.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "config/cfg_tools.h"
#include "contacts/contacts_manager.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace contacts_test {

using namespace contacts;

// The identifier is derived from the name: "Ann" becomes "cn=Ann,dc=example,dc=com". Two records
// with the same name therefore share an identifier.
inline LdapEntry ldapRecord(const std::string& cn, const std::string& number) {
  return LdapEntry{"cn=" + cn + ",dc=example,dc=com",
                   {{"cn", {BerValue{BerValue::kOctetString, cn}}},
                    {"telephoneNumber", {BerValue{BerValue::kOctetString, number}}}},
                   {}};
}

inline ContactsAccount account(const std::string& uuid, ContactsAccountType type,
                               std::optional<std::string> authState = std::nullopt) {
  ContactsAccount acc{uuid};
  acc.type = type;
  acc.name = uuid;
  // Without an argument the property is not set at all, which is not the same as an empty state.
  if (authState) acc.properties.set(ContactsAccount::kAuthStateKey, *authState);
  return acc;
}

// What the fake directory does for one account.
struct Script {
  rt::Duration delay{0};
  // No value means that the query fails; an empty list is a successful answer without contacts.
  std::optional<SourceRecords> result;
  SourceRecords partial;
  // Counted when a query begins, so one that is still waiting is included.
  int calls = 0;
};

// The script is a plain pointer into the fixture's map and is not owned, so its entry has to
// outlive any query that may still read it. The mutex is shared and lives as long as the directory
// does.
class FakeDirectory : public DirectoryService {
 public:
  FakeDirectory(std::shared_ptr<std::mutex> mutex, Script* script) : mutex_(std::move(mutex)), script_(script) {}
  rt::Task<std::optional<SourceRecords>> getContacts() override {
    rt::Duration delay;
    {
      // The lock covers this block only. Held across the wait, it would block script(), calls()
      // and the request for partial contacts until the delay is over.
      std::lock_guard lock(*mutex_);
      script_->calls++;
      delay = script_->delay;
    }
    if (delay > rt::Duration(0)) {
      auto waiting = rt::delay(delay);
      co_await waiting;
    }
    // The result is read after the delay, so a script replaced in the meantime decides the answer.
    std::lock_guard lock(*mutex_);
    co_return script_->result;
  }
  std::optional<SourceRecords> getCurrentQueryContacts() override {
    std::lock_guard lock(*mutex_);
    return script_->partial;
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  Script* script_;
};

class ContactsFixture : public ::testing::Test {
 protected:
  TempHome home;
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::shared_ptr<std::mutex> scriptMutex = std::make_shared<std::mutex>();
  std::map<std::string, Script> scripts;  // by account uuid
  std::mutex logMutex;
  std::vector<std::pair<logging::Level, std::string>> logLines;
  // Declared last and therefore destroyed first, while the store, the scripts and the log lines
  // its jobs may refer to still exist.
  ScopedWorker main{"main"};

  void SetUp() override {
    rt::Clock::setInstance(clock);
    installMemoryConfig(*main, store);
    captureLog(*main);
    for (auto type : {ContactsAccountType::ldap, ContactsAccountType::google, ContactsAccountType::ews,
                      ContactsAccountType::outlook}) {
      setDirectoryServiceFactory(type, [this](const ContactsAccount& acc, const ContactsAccountMap&, bool) {
        std::lock_guard lock(*scriptMutex);
        // An account without a script gets an empty entry here, and its query then fails. Entries
        // of a std::map stay where they are when others are added, so the address remains valid.
        return std::make_shared<FakeDirectory>(scriptMutex, &scripts[acc.uuid]);
      });
    }
  }
  void TearDown() override {
    for (auto type : {ContactsAccountType::ldap, ContactsAccountType::google, ContactsAccountType::ews,
                      ContactsAccountType::outlook}) {
      // The factories hold a pointer to this fixture and must not outlast it.
      setDirectoryServiceFactory(type, {});
    }
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  void captureLog(const std::shared_ptr<rt::Worker>& worker) {
    runOn(worker, [this] {
      logging::setWorkerLevel(logging::Level::FINEST);
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(logMutex);
        logLines.emplace_back(r.level, r.message);
      });
    });
  }
  bool logged(const std::string& message) {
    std::lock_guard lock(logMutex);
    for (const auto& [level, text] : logLines) {
      if (text == message) return true;
    }
    return false;
  }
  std::size_t logSize() {
    std::lock_guard lock(logMutex);
    return logLines.size();
  }
  // The WARNING lines from the `from`-th line on (a mark of logSize()).
  std::vector<std::string> warningsFrom(std::size_t from) {
    std::lock_guard lock(logMutex);
    std::vector<std::string> out;
    for (std::size_t i = from; i < logLines.size(); i++) {
      if (logLines[i].first == logging::Level::WARNING) out.push_back(logLines[i].second);
    }
    return out;
  }
  int loggedCount(const std::string& message) {
    std::lock_guard lock(logMutex);
    int n = 0;
    for (const auto& [level, text] : logLines) n += text == message;
    return n;
  }

  void script(const std::string& uuid, Script s) {
    std::lock_guard lock(*scriptMutex);
    // Assigning into the existing entry reaches directories that already point to it. It also
    // replaces the call counter, so counting starts again with the new script.
    scripts[uuid] = std::move(s);
  }
  int calls(const std::string& uuid) {
    std::lock_guard lock(*scriptMutex);
    return scripts[uuid].calls;
  }

  // Stores the section and lets the main worker take the change in.
  template <class V>
  void storeMap(const OrderedMap<V>& map) {
    EXPECT_TRUE(awaitOn(*main, [map] { return CfgTools::store(map); }));
    settle(*main);
  }

  // Lets the worker run what is queued (timer jobs, then their microtasks).
  void settle(const std::shared_ptr<rt::Worker>& worker) {
    // runOn returns after its empty job has run, so work queued earlier is done by then; two more
    // rounds cover what that work queued in turn. Longer chains need waitUntil.
    for (int i = 0; i < 3; i++) runOn(worker, [] {});
  }
  // Advances virtual time second by second, letting the worker follow.
  void tick(int seconds, const std::shared_ptr<rt::Worker>& worker) {
    // With single steps, a timer set by an earlier one starts from the second in which that one
    // fired, not from the end of the whole span.
    for (int i = 0; i < seconds; i++) {
      clock->advance(std::chrono::seconds(1));
      settle(worker);
    }
  }
  void tick(int seconds) { tick(seconds, *main); }

  template <class T>
  static bool ready(const std::shared_future<T>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }

  // A manager on `worker`, set up without network registration.
  std::shared_ptr<ContactsManager> makeManager(const std::shared_ptr<rt::Worker>& worker, bool background = false) {
    auto manager = runOn(worker, [background] {
      auto m = std::shared_ptr<ContactsManager>(new ContactsManager(), [](ContactsManager* p) { delete p; });
      m->setup(nullptr, background);
      return m;
    });
    awaitOn(worker, [manager] { return manager->ready(); });
    awaitOn(worker, [manager] { return manager->cache().localContactsLoaded(); });
    return manager;
  }
  void drop(const std::shared_ptr<rt::Worker>& worker, std::shared_ptr<ContactsManager>& manager) {
    // The caller's own pointer is cleared, and on the worker, so the manager ends there unless
    // another copy is still held.
    runOn(worker, [&manager] { manager.reset(); });
  }
};

}  // namespace contacts_test
