// The setup page's model without GTK: a real HTTPS provisioning service on
// 127.0.0.1 (the test CA as the maker's root), the in-memory config box, the
// virtual clock, and the desktop's choosers given by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "command_output.h"
#include "config/config.h"
#include "https_test_server.h"
#include "l10n/s.h"
#include "logging/gzip.h"
#include "memory_config_box.h"
#include "provisioning/service_settings.h"
#include "provisioning/settings_merge.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui/setup/pwd_visibility_check.h"
#include "ui/setup/setup_page_model.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs the setup page's model on a worker thread and checks what it leaves behind: error text,
// requests seen by the server, the stored section, the results passed on closing, and the saved
// log files. A test first calls serve(), which publishes the server's port through the
// environment, then make(), which builds the model and waits until it is ready. After that type(),
// finish() and on() carry every call over to the worker, while the test thread moves the virtual
// clock. The chooser, import and log callbacks read fixture fields at call time, so a test may set
// those after make(). PwdVisibilityCheck is tested alone at the end of its own table, without the
// fixture.
Json jsonAnswer(const Json& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

// Without the domain the answer is still a 200 with valid JSON, so only the model's check for
// completeness can turn it into an error.
Json identityAnswer(bool withDomain = true) {
  Json identity{{"username", "1001"}, {"password", "sip-secret"}};
  if (withDomain) identity["domain"] = "s0123456789.pbx.example";
  return jsonAnswer({{"identity", identity}});
}

// The name goes in without an ending for the compression: "corvel_log.log" is later expected in
// the target directory as "corvel_log.log.gz".
ShareableLog gzipLog(const std::string& name, const std::string& text) {
  auto bytes = logging::gzipCompress(text, 6);
  return ShareableLog{name, SharedFile{"application/gzip", bytes}};
}

class SetupPageTest : public nettest::MakerRootTest {
 protected:
  // The config box must be installed on the worker before make(), because the model loads its
  // stored section from there. The language is fixed to en_US since the tests compare whole
  // English messages.
  void SetUp() override {
    MakerRootTest::SetUp();
    setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
    installMemoryConfig(*worker_, store_);
    runOn(*worker_, [] { S::load("en_US"); });
  }
  // The model is destroyed on the worker, where it was also built and used, and before the base
  // class tears down. The variables are process-wide, so they are unset to keep the port of this
  // test's server out of the next test.
  void TearDown() override {
    runOn(*worker_, [this] { model_.reset(); });
    MakerRootTest::TearDown();
    unsetenv(provisioning::kProvisioningHostEnv);
    unsetenv(provisioning::kProvisioningPortEnv);
  }

  // A null cert selects the good certificate. The caller owns the server and has to hold it for as
  // long as requests are expected; a later call overwrites the port, so the model then talks to
  // the newest server.
  std::unique_ptr<nettest::HttpsTestServer> serve(const Json& answer, const nettest::IssuedCert* cert = nullptr) {
    auto server =
        std::make_unique<nettest::HttpsTestServer>(cert ? *cert : pki_->good, Json{{"/provdata/", answer}}, work_.path());
    setenv(provisioning::kProvisioningPortEnv, std::to_string(server->port()).c_str(), 1);
    return server;
  }
  void make() {
    SetupPagePlatform platform;
    // Answers at once, inside the call, and counts it; an empty chosenDirectory_ plays the user
    // cancelling.
    platform.chooseDirectory = [this](std::function<void(std::optional<std::string>)> done) {
      choosers_++;
      done(chosenDirectory_);
    };
    platform.importConfig = [this]() -> rt::Task<bool> {
      if (!importFile_) return rt::Task<bool>::fromValue(false);
      return importConfigFromFile(*importFile_);
    };
    platform.collectLogs = [this] { return rt::Task<std::vector<ShareableLog>>::fromValue(logs_); };
    runOn(*worker_, [this, platform] {
      model_ = std::make_unique<SetupPageModel>(context_, platform, [this](bool result) { closed_.push_back(result); });
    });
    // Returning only once the model is ready means the stored section has loaded, so text typed by
    // a test afterwards does not race with the load.
    awaitOn(*worker_, [this] { return model_->ready(); });
  }
  // Waits for a task of the model, moving the virtual clock on (retries wait 1 s).
  template <typename F>
  void finish(F start) {
    // The task runs on the worker while this thread polls. Each pass waits up to 5 ms of real time
    // and adds 100 ms of virtual time, so a retry pause of 1 s is over after ten passes, about 50
    // ms.
    auto future = startOn(*worker_, [this, start] { return start(*model_); });
    // The limit is real time: steady_clock is not moved by the virtual clock, so a hanging task
    // fails after 20 s instead of blocking the run.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (future.wait_for(5ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the model's task did not complete";
      time_.clock->advance(100ms);
    }
    // An exception that ended the task is rethrown here and fails the test.
    future.get();
  }
  // Both edits go in one job, so no other job of the worker can see the new name with the old
  // password.
  void type(const std::string& user, const std::string& password) {
    runOn(*worker_, [this, user, password] {
      model_->usernameEdited(user);
      model_->passwordEdited(password);
    });
  }
  template <typename F>
  auto on(F fn) {
    return runOn(*worker_, [this, fn] { return fn(*model_); });
  }
  // A section that was never stored reads as a default Provisioning, so a test can compare fields
  // without asking first whether it exists.
  Provisioning storedProvisioning() {
    auto value = store_->get("provisioning");
    return value ? std::any_cast<Provisioning>(*value) : Provisioning();
  }

  // Members are built in this order and destroyed in reverse: the virtual clock is in place before
  // worker_ starts and outlives it, and context_ outlives the model that refers to it.
  VirtualClockScope time_;
  TempHome home_;
  TempDir work_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  ScopedWorker worker_{"main"};
  RecordingContext context_;
  std::unique_ptr<SetupPageModel> model_;
  // One entry for each time the page asked to close, so tests can check the number of closings as
  // well as the result.
  std::vector<bool> closed_;
  int choosers_ = 0;
  std::optional<std::string> chosenDirectory_;
  std::optional<std::string> importFile_;
  std::vector<ShareableLog> logs_;
};

// One model goes through all cases, so each round also shows that the previous failure left
// nothing behind that blocks the next attempt.
TEST_F(SetupPageTest, FailuresShowTheirTextAndOfferLogsAsTheTableSays) {
  const std::string checkCredentials = "Unknown combination of SIP user name and password";
  const std::string connection = "Connection problem, could not reach server";
  struct Case {
    const char* name;
    Json answer;  // null: nobody listens
    // Serves with a certificate that the test root did not sign, so the connection fails before
    // the otherwise complete answer counts.
    bool strangerCert;
    std::string error;
    bool offerLogs;
  };
  // 403, 404 and 495 all count as wrong credentials and offer no logs. Other statuses build their
  // text from reason and code, so 500 gives "Internal Server Error(500)" after "Unknown error"; a
  // 302 is reported the same way and not followed.
  const Case cases[] = {
      {"403", {{"status", 403}, {"reason", "Forbidden"}}, false, checkCredentials, false},
      {"404", {{"status", 404}, {"reason", "Not Found"}}, false, checkCredentials, false},
      {"495", {{"status", 495}, {"reason", "SSL Certificate Error"}}, false, checkCredentials, false},
      {"500", {{"status", 500}, {"reason", "Internal Server Error"}}, false, "Unknown error Internal Server Error(500)",
       true},
      {"302", {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", "/x"}}}}, false, "Unknown error Found(302)",
       true},
      {"server down", nullptr, false, connection, true},
      {"foreign CA", identityAnswer(), true, connection, true},
      {"no domain", identityAnswer(false), false, "Received data is incomplete, admin must check provisioning file",
       true},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<nettest::HttpsTestServer> server;
    if (c.answer.is_null()) {
      setenv(provisioning::kProvisioningPortEnv, std::to_string(nettest::unusedPort()).c_str(), 1);
    } else {
      server = serve(c.answer, c.strangerCert ? &pki_->strangerSigned : nullptr);
    }
    // The same two strings are typed in each round, so from the second round on it is the edit
    // itself that clears the error, not a changed text.
    type("alice", "pw");
    EXPECT_FALSE(on([](SetupPageModel& m) { return m.error().has_value(); })) << "an edit clears the error";
    finish([](SetupPageModel& m) { return m.nextPressed(); });
    EXPECT_EQ(on([](SetupPageModel& m) { return m.error().value_or("(none)"); }), c.error);
    EXPECT_EQ(on([](SetupPageModel& m) { return m.offerLogSaving(); }), c.offerLogs);
    EXPECT_FALSE(on([](SetupPageModel& m) { return m.busy(); }));
    EXPECT_TRUE(closed_.empty()) << "the page stays open after a failure";
    // The credentials are stored although provisioning failed, so the user's input is not lost
    // with the attempt.
    EXPECT_EQ(storedProvisioning().username, "alice");
  }
}

TEST_F(SetupPageTest, CompleteIdentityClosesThePageWithTrimmedUserAndPasswordAsTyped) {
  auto server = serve(identityAnswer());
  make();
  type("  alice ", " p w ");
  EXPECT_TRUE(on([](SetupPageModel& m) { return m.canSubmit(); }));
  finish([](SetupPageModel& m) { return m.nextPressed(); });
  Provisioning stored = storedProvisioning();
  EXPECT_EQ(stored.username, "alice");
  EXPECT_EQ(stored.password, " p w ");
  ASSERT_EQ(server->requests().size(), 1u);
  // The name "  alice " loses its outer spaces, but those of the password are part of it and
  // arrive encoded: " p w " becomes %20p%20w%20.
  EXPECT_EQ(server->requests()[0]["query"], "username=alice&password=%20p%20w%20");
  EXPECT_EQ(closed_, std::vector<bool>{true});
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.error().has_value(); }));
}

// canSubmit() only governs the button; nextPressed() can still be reached without it and has to
// stop by itself after storing, before any request.
TEST_F(SetupPageTest, EmptyUserNameStoresTheSectionAndSendsNothing) {
  auto server = serve(identityAnswer());
  make();
  type("", "pw");
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.canSubmit(); }));
  // Enter in the password field runs it anyway.
  finish([](SetupPageModel& m) { return m.nextPressed(); });
  EXPECT_EQ(storedProvisioning().password, "pw");
  EXPECT_EQ(storedProvisioning().username, "");
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.error().has_value(); }));
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.busy(); }));
  EXPECT_TRUE(closed_.empty());
}

TEST_F(SetupPageTest, SecondSubmitWhileBusySendsNone) {
  Json slow = identityAnswer();
  // Holds the answer back long enough for the busy state to be observed and for further attempts
  // to fall into it.
  slow["delayMs"] = 300;
  auto server = serve(slow);
  make();
  type("alice", "pw");
  // Started without finish(), which would wait for the end; the request has to be still open for
  // the next steps.
  auto first = startOn(*worker_, [this] { return model_->nextPressed(); });
  ASSERT_TRUE(waitUntil([this] { return on([](SetupPageModel& m) { return m.busy(); }); }));
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.canSubmit(); }));
  on([](SetupPageModel& m) {
    m.submit();
    return 0;
  });
  // A second way in besides submit(): this task completes without sending, while the first is
  // still counted on to close the page.
  finish([](SetupPageModel& m) { return m.nextPressed(); });
  while (first.wait_for(5ms) != std::future_status::ready) time_.clock->advance(100ms);
  // Three attempts, one request and one closing.
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(closed_.size(), 1u);
}

TEST_F(SetupPageTest, StoredCredentialsFillTheFieldsWithRevealBlocked) {
  Provisioning p;
  p.username = "bob";
  p.password = "secret";
  // Stored before make(), since the model reads the section while it is being built.
  store_->put("provisioning", p);
  make();
  EXPECT_EQ(on([](SetupPageModel& m) { return m.username(); }), "bob");
  EXPECT_EQ(on([](SetupPageModel& m) { return m.password(); }), "secret");
  EXPECT_TRUE(on([](SetupPageModel& m) { return m.credentialsComplete(); }));
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.revealAllowed(); }));
  on([](SetupPageModel& m) {
    m.togglePasswordHidden();
    return 0;
  });
  EXPECT_TRUE(on([](SetupPageModel& m) { return m.passwordHidden(); })) << "the eye is disabled";
  // Emptying the field allows it.
  on([](SetupPageModel& m) {
    // The order matters: the emptied text lifts the block first, and only then can the toggle in
    // the same job take effect.
    m.passwordEdited("");
    m.passwordSelectionChanged(0, 0);
    m.togglePasswordHidden();
    return 0;
  });
  EXPECT_TRUE(on([](SetupPageModel& m) { return m.revealAllowed(); }));
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.passwordHidden(); }));
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.credentialsComplete(); }));
}

// Typed before the stored section had loaded: the load does not empty the
// fields under the user's fingers.
TEST_F(SetupPageTest, TextTypedWhileTheSectionLoadsStays) {
  // make() is not used because it waits for the load. Here the edits share one job with the
  // constructor, and the store is empty, so a load that overwrote the fields would leave both
  // blank.
  SetupPagePlatform platform;
  runOn(*worker_, [this, platform] {
    model_ = std::make_unique<SetupPageModel>(context_, platform, [this](bool result) { closed_.push_back(result); });
    model_->usernameEdited("alice");
    model_->passwordEdited("typed-pw");
  });
  awaitOn(*worker_, [this] { return model_->ready(); });
  EXPECT_EQ(on([](SetupPageModel& m) { return m.username(); }), "alice");
  EXPECT_EQ(on([](SetupPageModel& m) { return m.password(); }), "typed-pw");
  EXPECT_TRUE(on([](SetupPageModel& m) { return m.credentialsComplete(); }));
}

TEST_F(SetupPageTest, WithoutStoredPasswordRevealIsAllowedFromTheStart) {
  make();
  EXPECT_TRUE(on([](SetupPageModel& m) { return m.revealAllowed(); }));
}

// Each step reports the text with its selection, as a field would. For "whole selected and typed
// over", the selection 0 to 6 covers all of "secret", and the change to "x" then allows revealing;
// with 1 to 6 the "s" survives, so it stays blocked. Offsets count characters: "sécret" has 6,
// though 7 bytes in UTF-8.
TEST(PwdVisibilityCheck, RevealOnlyAfterEmptyingOrTypingOverTheWholeSelection) {
  struct Step {
    std::string text;
    int start;
    int end;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // after the field was filled with "secret" from storage
    bool allowed;
  };
  const Case cases[] = {
      {"cursor moved inside", {{"secret", 2, 2}, {"secret", 6, 6}}, false},
      {"part selected and typed over", {{"secret", 1, 6}, {"sx", 2, 2}}, false},
      {"whole selected, not changed", {{"secret", 0, 6}}, false},
      {"whole selected and typed over", {{"secret", 0, 6}, {"x", 1, 1}}, true},
      {"emptied", {{"secre", 5, 5}, {"", 0, 0}}, true},
      {"typed at the end", {{"secretx", 7, 7}}, false},
      {"whole selection of multibyte text", {{"sécret", 0, 6}, {"a", 1, 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool allowed = false;
    PwdVisibilityCheck check([&] { allowed = true; });
    // Stands for the fill from storage: text is present and -1, -1 says there is no selection yet.
    check.check("secret", -1, -1);
    for (const auto& s : c.steps) check.check(s.text, s.start, s.end);
    EXPECT_EQ(allowed, c.allowed);
  }
  bool allowed = false;
  PwdVisibilityCheck empty([&] { allowed = true; });
  empty.check("", -1, -1);
  EXPECT_TRUE(allowed) << "an empty field may be revealed";
}

TEST_F(SetupPageTest, NoLogContentOpensNoChooser) {
  make();
  // With a directory at hand, the empty logs_ is the only reason left for not asking.
  chosenDirectory_ = work_.path().string();
  finish([](SetupPageModel& m) { return m.saveLogs(); });
  EXPECT_EQ(choosers_, 0);
}

TEST_F(SetupPageTest, SavedLogsGunzipToTheirLinesAndReplaceOldFiles) {
  make();
  TempDir target;
  chosenDirectory_ = target.path().string();
  // The temporary stream closes at the end of the statement, so the old file is complete before
  // saving. Its content is not gzip, and gunzip would fail on a leftover.
  std::ofstream(target.path() / "corvel_log.log.gz") << "old";
  logs_ = {gzipLog("corvel_log.log", "main line 1\nmain line 2\n"), gzipLog("pj_log.log", "pj line\n")};
  finish([](SetupPageModel& m) { return m.saveLogs(); });
  // The directory is asked for once, not once per log.
  EXPECT_EQ(choosers_, 1);
  EXPECT_EQ(commandOutput("gunzip -c '" + (target.path() / "corvel_log.log.gz").string() + "'"),
            "main line 1\nmain line 2\n");
  EXPECT_EQ(commandOutput("gunzip -c '" + (target.path() / "pj_log.log.gz").string() + "'"), "pj line\n");
  EXPECT_TRUE(context_.toasts.empty());
  // Copies are the user's alone, also the one that replaced a file readable by others.
  for (const char* name : {"corvel_log.log.gz", "pj_log.log.gz"}) {
    EXPECT_EQ(std::filesystem::status(target.path() / name).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }

  // A cancelled chooser writes nothing.
  chosenDirectory_.reset();
  // Removed first, so that its presence afterwards could only come from a new write.
  std::filesystem::remove_all(target.path() / "pj_log.log.gz");
  finish([](SetupPageModel& m) { return m.saveLogs(); });
  EXPECT_FALSE(std::filesystem::exists(target.path() / "pj_log.log.gz"));
}

TEST_F(SetupPageTest, AFileThatCannotBeWrittenGivesTheToastAndTheOthersAreWritten) {
  make();
  TempDir target;
  chosenDirectory_ = target.path().string();
  // Something that is no file stands where the first log goes.
  std::filesystem::create_directory(target.path() / "corvel_log.log.gz");
  logs_ = {gzipLog("corvel_log.log", "a\n"), gzipLog("pj_log.log", "b\n")};
  finish([](SetupPageModel& m) { return m.saveLogs(); });
  EXPECT_EQ(context_.toasts, std::vector<std::string>{"Copying the file failed"});
  EXPECT_EQ(commandOutput("gunzip -c '" + (target.path() / "pj_log.log.gz").string() + "'"), "b\n");
}

TEST_F(SetupPageTest, ImportWithoutCredentialsLeavesThePageIdle) {
  auto server = serve(identityAnswer());
  make();
  const auto file = work_.path() / "settings.xml";
  std::ofstream(file) << "<config><telephony><ringThroughApp>true</ringThroughApp></telephony></config>";
  importFile_ = file.string();
  finish([](SetupPageModel& m) { return m.importXml(); });
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(on([](SetupPageModel& m) { return m.busy(); }));
  EXPECT_TRUE(closed_.empty());
  Config stored = awaitOn(*worker_, [] { return Config::fromMemory(); });
  // Shows that the import itself took effect, so the idle page is due to the absent credentials
  // and not to a file that was not read.
  EXPECT_EQ(stored.telephony.ringThroughApp, true);
}

TEST_F(SetupPageTest, ImportWithCredentialsProvisionsWithThem) {
  auto server = serve(identityAnswer());
  make();
  // Typed values differ from those in the file, so the query below tells which pair was sent.
  type("typed", "typed");
  const auto file = work_.path() / "settings.xml";
  std::ofstream(file) << "<config><provisioning><username>imported</username><password>ipw</password>"
                         "</provisioning></config>";
  importFile_ = file.string();
  finish([](SetupPageModel& m) { return m.importXml(); });
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0]["query"], "username=imported&password=ipw");
  EXPECT_EQ(closed_, std::vector<bool>{true});
}

}  // namespace
