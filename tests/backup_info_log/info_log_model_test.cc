// The information page's model and the log page's views without GTK: the
// documents copied to a private folder and opened, the log lines shown,
// held back and coloured, saving.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../config/log_capture.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui/info/info_page_model.h"
#include "ui/log_page/log_view_model.h"
#include "worker_test_util.h"

namespace {

namespace fs = std::filesystem;

// Masking with 0777 drops the file type and the set-id bits, so the result compares directly with
// 0600 or 0700. A failed stat gives 0, which matches neither. stat follows a link, so the mode is
// that of its target.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Reads in binary, so that a PDF compares byte for byte. A file that cannot be opened gives an
// empty string instead of an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(InfoPage, VersionAndLogos) {
  EXPECT_EQ(InfoPageModel::version(), "1.6.2");
  EXPECT_EQ(fs::path(InfoPageModel::logoPath("/a", false)).filename(), "logo_name_bg_transparent_w256.png");
  EXPECT_EQ(fs::path(InfoPageModel::logoPath("/a", true)).filename(), "logo_name_white_bg_transparent_w256.png");
  // The checks above compare names only, for which "/a" need not exist; here both images must
  // really be present among the assets.
  for (bool dark : {false, true}) EXPECT_TRUE(fs::is_regular_file(InfoPageModel::logoPath(SOFTPHONE_DEFAULT_ASSETS_DIR, dark)));
}

TEST(InfoPage, DocumentsGoThroughAPrivateFolderAndALinkIsNotFollowed) {
  TempHome home;
  ScopedWorker worker("main");
  // A link planted where a fixed name in the temporary directory would be.
  TempDir victimDir;
  const fs::path victim = victimDir.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path planted = fs::path(g_get_tmp_dir()) / "privacyPolicy.pdf";
  bool plantedHere = false;
  std::error_code error;
  // symlink_status looks at the entry itself, so even a dangling link counts as present. The link
  // is planted only where the name is free, and plantedHere lets the end of the test remove
  // nothing that it did not create.
  if (!fs::exists(fs::symlink_status(planted, error))) {
    fs::create_symlink(victim, planted);
    plantedHere = true;
  }
  std::vector<std::string> opened;
  InfoPagePlatform platform;
  platform.assetsDir = SOFTPHONE_DEFAULT_ASSETS_DIR;
  platform.openFile = [&opened](std::string path) -> rt::Task<std::string> {
    opened.push_back(path);
    co_return "done";
  };
  LogCapture* capture = nullptr;
  // The capture has to outlive several runs on the worker, so it is held by a raw pointer; it is
  // created on the worker and deleted there in the last step.
  runOn(*worker, [&capture] { capture = new LogCapture(); });
  // Each pass uses a new model, and both must hand over the same path, so a second opening reuses
  // the folder and name of the first.
  for (int i = 0; i < 2; i++) {
    awaitOn(*worker, [platform] {
      auto model = std::make_shared<InfoPageModel>(platform);
      auto task = model->openDocument(InfoPageModel::kPrivacyPolicy);
      // The model and the task are passed as parameters because a coroutine keeps those in its own
      // frame. Captures would belong to the temporary lambda, which is gone before the awaited
      // work ends.
      return [](std::shared_ptr<InfoPageModel> keep, rt::Task<void> t) -> rt::Task<void> {
        co_await t;
        keep.reset();
      }(model, task);
    });
  }
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], opened[1]);
  const fs::path copy = opened[0];
  EXPECT_EQ(copy.filename(), "privacyPolicy.pdf");
  EXPECT_NE(copy.parent_path(), fs::path(g_get_tmp_dir()));
  EXPECT_EQ(modeOf(copy.parent_path()), 0700u);
  EXPECT_EQ(modeOf(copy), 0600u);
  EXPECT_EQ(readAll(copy), readAll(fs::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "pdf" / "privacyPolicy.pdf"));
  // Had the copy been written through the planted link, this text would now be the PDF.
  EXPECT_EQ(readAll(victim), "keep me");
  if (plantedHere) {
    EXPECT_TRUE(fs::is_symlink(planted));
    fs::remove(planted);
  }
  runOn(*worker, [&] {
    EXPECT_TRUE(capture->has(logging::Level::FINER, "sharing privacyPolicy.pdf: done"));
    delete capture;
  });
}

TEST(InfoPage, AMissingDocumentIsLoggedAndNothingOpens) {
  TempHome home;
  ScopedWorker worker("main");
  int opened = 0;
  InfoPagePlatform platform;
  // No such folder exists, so the export fails before there is anything to open.
  platform.assetsDir = "/nonexistent-assets";
  platform.openFile = [&opened](std::string) -> rt::Task<std::string> {
    opened++;
    co_return "done";
  };
  bool logged = runOn(*worker, [] { return false; });
  awaitOn(*worker, [platform, &logged]() -> rt::Task<void> {
    // The capture lives in the coroutine, on the worker, and goes away with it; the outcome leaves
    // through logged.
    LogCapture capture;
    InfoPageModel model(platform);
    auto opening = model.openDocument(InfoPageModel::kEula);
    co_await opening;
    for (const auto& r : capture.records) {
      // rfind with position 0 tests for a prefix. The text after the colon is the error's own and
      // is left unchecked.
      if (r.level == logging::Level::SEVERE && r.message.rfind("an error occurred while exporting pdf eula.pdf: ", 0) == 0) {
        logged = true;
      }
    }
  });
  EXPECT_TRUE(logged);
  EXPECT_EQ(opened, 0);
}

TEST(LogPage, LineColours) {
  struct Case {
    std::string line;
    LogLineColor color;
  };
  // The words count anywhere in the line and only in capitals. WARNING is stronger than SEVERE: a
  // line holding both takes the warning colour.
  for (const Case& c : std::vector<Case>{{"INFO all fine", LogLineColor::normal},
                                         {"SEVERE broken", LogLineColor::error},
                                         {"x ERROR y", LogLineColor::error},
                                         {"WARNING careful", LogLineColor::warning},
                                         {"SEVERE and WARNING", LogLineColor::warning},
                                         {"severe in lower case", LogLineColor::normal}}) {
    EXPECT_EQ(logLineColor(c.line), c.color) << c.line;
  }
  EXPECT_EQ(kWarningLineColor, 0xFFFB8C00u);
}

// Models are created, used and destroyed on the worker; the test thread reaches them through runOn
// and awaitOn, which wait for the result.
class LogPageModel : public ::testing::Test {
 protected:
  void SetUp() override {
    runOn(*worker_, [] {
      S::load("en_US");
      Log::setConsoleSink([](const std::string&) {});
    });
    // Waits until the main log is set up, so that the models made later open a ready log.
    awaitOn(*worker_, [] { return LogCentral::instance().init(IsolateId::main); });
  }
  void TearDown() override {
    // The models go on the thread that used them, while the worker still runs.
    runOn(*worker_, [this] { models_.clear(); });
  }
  LogViewModel& make(IsolateId id) {
    LogPagePlatform platform;
    platform.chooseSavePath = [this](const std::string& proposed,
                                     std::function<void(std::optional<std::string>)> done) {
      proposals_.push_back(proposed);
      // The chooser answers at once, within the call, with whatever savePath_ holds at that
      // moment; a test therefore sets it before saving.
      done(savePath_);
    };
    // Each model sits behind its own unique_ptr, so the returned reference stays valid when
    // models_ grows, until TearDown.
    return *runOn(*worker_, [this, id, platform] {
      models_.push_back(std::make_unique<LogViewModel>(context_, id, platform));
      models_.back()->open();
      return models_.back().get();
    });
  }
  void logLines(int from, int to) {
    runOn(*worker_, [from, to] {
      logging::Logger log("test");
      for (int i = from; i <= to; i++) log.info("line " + std::to_string(i) + ".");
    });
    // An empty task gives work that the logging queued on the worker a turn before the caller
    // looks.
    runOn(*worker_, [] {});
  }
  std::vector<std::string> shown(LogViewModel& model) {
    return runOn(*worker_, [&model] { return model.lines(); });
  }
  static bool ends(const std::string& line, int n) {
    const std::string tail = "line " + std::to_string(n) + ".";
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  }

  // Members are destroyed in reverse order, so the worker ends before the home folder it may write
  // to is removed.
  TempHome home_;
  TempDir dir_;
  ScopedWorker worker_{"main"};
  RecordingContext context_;
  std::vector<std::unique_ptr<LogViewModel>> models_;
  std::vector<std::string> proposals_;
  std::optional<std::string> savePath_;
};

TEST_F(LogPageModel, TheNewestThousandNewestFirst) {
  LogViewModel& model = make(IsolateId::main);
  logLines(1, 1500);
  std::vector<std::string> lines = shown(model);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_TRUE(ends(lines.front(), 1500)) << lines.front();
  // Of 1500 lines the newest 1000 remain, 1500 down to 501, so the last one shown is 501.
  EXPECT_TRUE(ends(lines.back(), 501)) << lines.back();
  EXPECT_FALSE(model.showsRefresh());
  EXPECT_EQ(runOn(*worker_, [&model] { return model.fileName(); }), std::optional<std::string>(LogCentral::fileNameOf(IsolateId::main)));
}

TEST_F(LogPageModel, ASelectionHoldsNewLinesBack) {
  LogViewModel& model = make(IsolateId::main);
  logLines(1, 3);
  int changes = 0;
  runOn(*worker_, [&] {
    // The address of changes is the listener's key, and the same key removes it at the end: the
    // model lives on until TearDown, the counter does not.
    model.registerVoid({&changes}, [&changes] { changes++; });
    model.setSelectionActive(true);
  });
  logLines(4, 6);
  EXPECT_TRUE(ends(shown(model).front(), 3));
  EXPECT_TRUE(runOn(*worker_, [&model] { return model.hasPending(); }));
  EXPECT_EQ(changes, 0);
  runOn(*worker_, [&] { model.setSelectionActive(false); });
  runOn(*worker_, [] {});
  EXPECT_TRUE(ends(shown(model).front(), 6));
  EXPECT_FALSE(runOn(*worker_, [&model] { return model.hasPending(); }));
  // Ending the selection brings in the three held lines with a single notification.
  EXPECT_EQ(changes, 1);
  runOn(*worker_, [&] { model.deregister({&changes}); });
}

TEST_F(LogPageModel, SavingWritesTheLinesOwnerOnlyAndAnEmptyLogAsksNothing) {
  LogViewModel& main = make(IsolateId::main);
  logLines(1, 10);
  const fs::path target = dir_.path() / "saved.log";
  std::ofstream(target) << "old";
  // The target already exists and is readable by others, so saving has to tighten the mode of an
  // old file too, not just create new ones privately.
  fs::permissions(target, fs::perms(0644));
  savePath_ = target.string();
  awaitOn(*worker_, [&main] { return main.save(); });
  EXPECT_EQ(proposals_, std::vector<std::string>{LogCentral::fileNameOf(IsolateId::main)});
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_NE(readAll(target).find("line 10."), std::string::npos);

  // Only the main log received lines. A dialog for this one would add a second proposal.
  LogViewModel& background = make(IsolateId::callkeep);
  awaitOn(*worker_, [&background] { return background.save(); });
  EXPECT_EQ(proposals_.size(), 1u) << "no lines, no dialog";

  // The parent folder does not exist, so the write fails. Exactly one toast is expected, which
  // also shows that the two saves before raised none.
  savePath_ = (dir_.path() / "missing" / "saved.log").string();
  awaitOn(*worker_, [&main] { return main.save(); });
  EXPECT_EQ(runOn(*worker_, [this] { return context_.toasts; }), std::vector<std::string>{S::current().copyFileFailed()});
}

TEST_F(LogPageModel, ShowingLogsNothing) {
  LogViewModel& model = make(IsolateId::main);
  logLines(1, 5);
  // Counted in the log itself rather than in the model, so a line that the view holds back would
  // be noticed as well.
  const std::size_t before = runOn(*worker_, [] { return LogCentral::instance()[IsolateId::main].lines().size(); });
  for (int i = 0; i < 10; i++) {
    // If showing lines logged anything, each redraw would cause the next. Ten rounds of selecting
    // and releasing must leave the count as it was.
    runOn(*worker_, [&model] { model.setSelectionActive(true); model.setSelectionActive(false); });
    runOn(*worker_, [] {});
  }
  EXPECT_EQ(runOn(*worker_, [] { return LogCentral::instance()[IsolateId::main].lines().size(); }), before);
}

}  // namespace
