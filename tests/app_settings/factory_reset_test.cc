// The factory reset with stand-ins that record its steps, on a worker of its
// own; the contact image folder is a real one in a temporary cache folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/logger.h"
#include "runtime/task.h"
#include "temp_home.h"
#include "l10n/s.h"
#include "ui/factory_reset/factory_reset.h"
#include "ui/factory_reset/factory_reset_dialog.h"
#include "ui/navigator.h"
#include "worker_test_util.h"

namespace {

namespace fs = std::filesystem;

class FactoryResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runOn(*worker_, [this] {
      logging::setWorkerLevel(logging::Level::FINEST);
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        // Messages of other loggers are left out, so hasLog judges nothing but what the reset
        // itself reports.
        if (r.loggerName == "factory_reset") logs_.push_back(r.message);
      });
    });
  }
  void TearDown() override {
    // The sink points into this fixture and has to go before the fixture's members do.
    runOn(*worker_, [] { logging::setWorkerRecordSink(nullptr); });
  }

  FactoryResetSteps steps() {
    FactoryResetSteps s;
    s.accountRegistered = [this] { return registered_; };
    s.shutDownAccount = [this] {
      done_.push_back("shutDownAccount");
      // With shutDown_ set, this step stays pending until the test completes it, which freezes the
      // reset at its beginning. Otherwise it ends at once.
      return shutDown_ ? shutDown_->task() : rt::Task<void>::done();
    };
    s.configureAutoStart = [this](bool on) {
      done_.push_back(std::string("configureAutoStart ") + (on ? "true" : "false"));
      return rt::Task<bool>::fromValue(true);
    };
    s.clearBox = [this](ZelvatBoxes box) {
      done_.push_back("clearBox " + std::string(EnumInfo<ZelvatBoxes>::names[static_cast<int>(box)]));
      return rt::Task<void>::done();
    };
    // Evaluated when the reset asks for it, so a test may point images_ elsewhere before it starts
    // the reset.
    s.contactImageFolder = [this] { return images_.string(); };
    s.clearLogs = [this] {
      // Notes the state of the image folder at the moment the logs are cleared. The entry thereby
      // proves the order of a deletion that has no recording step of its own.
      done_.push_back("clearLogs imagesGone=" + std::string(fs::exists(images_) ? "no" : "yes"));
      return rt::Task<void>::done();
    };
    s.logFiles = [this] { return logFiles_; };
    s.resetTrayIcon = [this] {
      done_.push_back("resetTrayIcon");
      return rt::Task<void>::done();
    };
    s.resetContacts = [this] { done_.push_back("resetContacts"); };
    s.enableIdentity = [this] { done_.push_back("enableIdentity"); };
    return s;
  }
  // A registered account adds one entry at the front and changes nothing else, so both variants
  // share the list.
  std::vector<std::string> expected(bool registered) {
    std::vector<std::string> all;
    if (registered) all.push_back("shutDownAccount");
    for (const char* s :
         {"configureAutoStart false", "clearBox calllog", "clearBox config", "clearBox messages",
          "clearBox pendingMessage", "clearLogs imagesGone=yes", "resetTrayIcon", "resetContacts", "enableIdentity"})
      all.push_back(s);
    return all;
  }
  bool hasLog(const std::string& prefix) {
    for (const auto& line : logs_)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  TempHome home_;
  // Derived from home_ and therefore declared after it, since members are initialised in the order
  // of their declaration.
  fs::path images_ = home_.cacheHome() / "softphone" / "contact_img";
  ScopedWorker worker_{"main"};
  bool registered_ = false;
  // Empty by default, which lets resets run straight through; tests that need a reset in progress
  // fill it.
  std::optional<rt::Completer<void>> shutDown_;
  std::vector<std::string> done_;
  std::vector<std::string> logs_;
  std::vector<std::string> logFiles_;
};

TEST_F(FactoryResetTest, StepsRunInOrderWithAndWithoutARegisteredAccount) {
  for (bool registered : {false, true}) {
    done_.clear();
    registered_ = registered;
    // The previous round deleted the folder, so it is made anew with a file in it; otherwise the
    // second round would have nothing to remove.
    fs::create_directories(images_);
    std::ofstream(images_ / "uuid-1") << "jpeg";
    awaitOn(*worker_, [this] { return performFactoryReset(steps()); });
    EXPECT_EQ(done_, expected(registered)) << "registered " << registered;
    EXPECT_FALSE(fs::exists(images_));
  }
}

TEST_F(FactoryResetTest, LogFilesAreDeletedAfterTheLogsWereCleared) {
  // File logging is off by then (the settings are gone): the files go all the same.
  const fs::path folder = home_.cacheHome() / "softphone";
  fs::create_directories(folder);
  std::ofstream(folder / "main.log") << "old lines with the password";
  std::ofstream(folder / "pj.log") << "old lines";
  // The third file is listed but never created, so the list also covers a log that was not
  // written.
  logFiles_ = {(folder / "main.log").string(), (folder / "pj.log").string(), (folder / "callkeep.log").string()};
  bool presentWhileClearing = false;
  awaitOn(*worker_, [this, &presentWhileClearing, folder] {
    FactoryResetSteps s = steps();
    // Replaces the recording step to look at the disk while it runs: main.log must still be there,
    // which places the deletion of the files after this step.
    s.clearLogs = [&presentWhileClearing, folder] {
      presentWhileClearing = fs::exists(folder / "main.log");
      return rt::Task<void>::done();
    };
    return performFactoryReset(s);
  });
  EXPECT_TRUE(presentWhileClearing);
  EXPECT_FALSE(fs::exists(folder / "main.log"));
  EXPECT_FALSE(fs::exists(folder / "pj.log"));
  EXPECT_FALSE(hasLog("Deleting ")) << "a missing file is no failure";
}

TEST_F(FactoryResetTest, TheAppsLogFilesAreTheWorkersFilesInTheCacheFolder) {
  // Takes the application's real steps but calls just the one that lists files, so nothing is
  // reset.
  const auto files = runOn(*worker_, [] { return FactoryResetSteps::app().logFiles(); });
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    EXPECT_EQ(fs::path(file).parent_path(), home_.cacheHome() / "softphone") << file;
  }
}

TEST_F(FactoryResetTest, NoContactImageFolderLogsNothingAboutIt) {
  awaitOn(*worker_, [this] { return performFactoryReset(steps()); });
  // The expected list contains imagesGone=yes here as well, because a folder that never existed is
  // equally absent.
  EXPECT_EQ(done_, expected(false));
  EXPECT_FALSE(hasLog("Deleting ")) << "nothing to delete";
}

TEST_F(FactoryResetTest, NothingOutsideTheFolderIsDeleted) {
  // A link inside the folder and a link in the folder's place: only the
  // links go, never what they point to.
  const fs::path outside = home_.root() / "keep";
  fs::create_directories(outside);
  std::ofstream(outside / "precious.txt") << "mine";
  fs::create_directories(images_);
  // The link lies inside the folder to be removed. A deletion that followed it would reach
  // precious.txt in the folder outside.
  fs::create_directory_symlink(outside, images_ / "link");
  awaitOn(*worker_, [this] { return performFactoryReset(steps()); });
  EXPECT_FALSE(fs::exists(images_));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));

  fs::create_directory_symlink(outside, images_);
  awaitOn(*worker_, [this] { return performFactoryReset(steps()); });
  // symlink_status looks at the link itself. A plain exists follows links, so it would overlook a
  // link that was left behind but whose target had gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(images_)));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST_F(FactoryResetTest, AFolderPathUnderAFileRemovesNothingAndTheResetGoesOn) {
  // The cache folder is a plain file: the image folder cannot exist there.
  images_ = home_.cacheHome() / "softphone" / "not_a_dir" / "contact_img";
  // Makes the folder two levels above images_. The next step then puts a plain file where the
  // image folder's parent would have to be a folder.
  fs::create_directories(images_.parent_path().parent_path());
  std::ofstream(images_.parent_path()) << "file";
  awaitOn(*worker_, [this] { return performFactoryReset(steps()); });
  EXPECT_EQ(done_, expected(false)) << "every step ran";
  EXPECT_TRUE(fs::exists(images_.parent_path())) << "nothing else removed";
}

TEST_F(FactoryResetTest, OneResetRunsAtATime) {
  registered_ = true;
  // Holds the reset at its first step, so it is certain to be still running when the second start
  // comes.
  shutDown_.emplace();
  const int runs = runOn(*worker_, [this] {
    auto first = RunningFactoryReset::start(steps());
    auto second = RunningFactoryReset::start(steps());  // "Yes" pressed twice
    (void)first;
    (void)second;
    return RunningFactoryReset::current().has_value() ? 1 : 0;
  });
  EXPECT_EQ(runs, 1);
  // A second reset would have recorded the same step again, giving two entries.
  EXPECT_EQ(done_, std::vector<std::string>{"shutDownAccount"}) << "one reset started";
  awaitOn(*worker_, [this] {
    // The running task is copied before the held step is released, because the record is cleared
    // when the reset ends and there would be nothing left to await.
    auto running = *RunningFactoryReset::current();
    shutDown_->complete();
    return running;
  });
  EXPECT_EQ(done_, expected(true));
  EXPECT_FALSE(runOn(*worker_, [] { return RunningFactoryReset::current().has_value(); })) << "record cleared";
}

// The dialog on a navigator of its own (GTK-free), the reset held at its
// first step until the test lets it go.
class FactoryResetDialogTest : public FactoryResetTest {
 protected:
  void SetUp() override {
    FactoryResetTest::SetUp();
    // A registered account makes shutDownAccount the first step, and that is the step which the
    // completer holds.
    registered_ = true;
    shutDown_.emplace();
    runOn(*worker_, [this] {
      S::load("en_US");
      navigator_ = std::make_unique<Navigator>();
      context_ = std::make_unique<NavigatorContext>(*navigator_);
    });
  }
  void TearDown() override {
    runOn(*worker_, [this] {
      // The context was built on the navigator, so it goes first. The base class clears the log
      // sink afterwards.
      context_.reset();
      navigator_.reset();
    });
    FactoryResetTest::TearDown();
  }
  void open() {
    runOn(*worker_, [this] {
      // The callback counts how often the setup would be opened, and alive_ stands for the page
      // that owns the dialog.
      openFactoryResetDialog(*context_, alive_, [this] { setups_++; }, steps());
    });
  }
  // Returns copies of the requests in the navigator's order, so they can be inspected after the
  // worker has moved on, and compared before and after an answer.
  std::vector<DialogRequest> shown() {
    return runOn(*worker_, [this] {
      std::vector<DialogRequest> all;
      for (const auto& d : navigator_->dialogs()) all.push_back(d.request);
      return all;
    });
  }
  void answer(std::size_t index, std::optional<int> button) {
    // Turns a position in the list into the dialog's id. Button numbers follow the order of the
    // buttons: 0 is Yes and 1 is No.
    runOn(*worker_, [this, index, button] { navigator_->answerDialog(navigator_->dialogs()[index].id, button); });
  }
  // Lets the held reset go and waits for its end (bounded by the test's timeout).
  void finishReset() {
    awaitOn(*worker_, [this] {
      // Taken before complete() for the same reason as in the single-reset test; without a reset
      // in progress a finished task is awaited instead.
      auto running = RunningFactoryReset::current();
      shutDown_->complete();
      return running ? *running : rt::Task<void>::done();
    });
    // One more turn of the worker lets what follows the end of the reset, such as closing the
    // dialogs, run before the test looks.
    runOn(*worker_, [] {});
  }

  std::unique_ptr<Navigator> navigator_;
  std::unique_ptr<NavigatorContext> context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int setups_ = 0;
};

TEST_F(FactoryResetDialogTest, YesShowsTheRunningStageThenClosesAndStartsSetup) {
  open();
  auto dialogs = shown();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Do you want to reset the app?");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_FALSE(dialogs[0].dismissible) << "neither a click beside it nor Escape";
  // Dismissing is refused and the dialog stays, so the question can still be answered in the next
  // step.
  EXPECT_FALSE(runOn(*worker_, [this] { return navigator_->dismissDialog(); }));

  answer(0, 0);
  dialogs = shown();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].buttons.empty()) << "no buttons while it runs: Yes cannot be pressed twice";
  EXPECT_TRUE(dialogs[0].busy);
  EXPECT_EQ(dialogs[0].text, "App is reset");
  // The reset is held at its first step, so the setup must not have been opened yet.
  EXPECT_EQ(setups_, 0);

  finishReset();
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(setups_, 1);
  EXPECT_EQ(done_, expected(true));
}

TEST_F(FactoryResetDialogTest, NoClosesAndResetsNothing) {
  open();
  answer(0, 1);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(done_.empty());
  EXPECT_EQ(setups_, 0);
}

TEST_F(FactoryResetDialogTest, EscapeAnswersNoAndDoesNothingWhileTheResetRuns) {
  open();
  // Escape gives an answer here while dismissDialog would be refused: it counts as No, so the
  // dialog closes with nothing reset.
  EXPECT_TRUE(runOn(*worker_, [this] { return navigator_->escapeDialog(); }));
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(done_.empty());
  EXPECT_EQ(setups_, 0);
  open();
  answer(0, 0);
  // During the reset the dialog has no buttons and so no No that Escape could stand for; the
  // dialog has to stay until the end.
  EXPECT_FALSE(runOn(*worker_, [this] { return navigator_->escapeDialog(); })) << "nothing to answer";
  EXPECT_EQ(shown().size(), 1u);
  finishReset();
  EXPECT_EQ(setups_, 1);
}

TEST_F(FactoryResetDialogTest, ADialogMadeDuringAResetFollowsItAndCloses) {
  open();
  answer(0, 0);
  open();  // a second dialog, made while the reset runs
  auto dialogs = shown();
  ASSERT_EQ(dialogs.size(), 2u);
  // The second dialog skips the question and begins in the running stage, so it offers no way to
  // start another reset.
  EXPECT_TRUE(dialogs[1].busy);
  EXPECT_TRUE(dialogs[1].buttons.empty());
  finishReset();
  EXPECT_TRUE(shown().empty()) << "both closed";
  EXPECT_EQ(setups_, 1) << "only the dialog that started the reset opens the setup";
  EXPECT_EQ(done_, expected(true)) << "one reset";
}

TEST_F(FactoryResetDialogTest, AGoneDialogStartsNoSetupAndTheResetCompletes) {
  open();
  answer(0, 0);
  // Dropping the only strong owner lets code holding a weak reference notice that the page is
  // gone. The reset itself must not depend on it and has to run to its last step.
  alive_.reset();  // the page and its dialog went away
  finishReset();
  EXPECT_EQ(setups_, 0);
  EXPECT_EQ(done_, expected(true));
  EXPECT_FALSE(runOn(*worker_, [] { return RunningFactoryReset::current().has_value(); }));
}

}  // namespace
