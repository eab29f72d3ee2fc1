#include <gtest/gtest.h>

#include <cstdlib>

#include "helper/preferences.h"
#include "log_test_util.h"
#include "temp_home.h"

namespace {

struct Values {
  std::optional<bool> logToFile, logPjToFile;
  bool known;
  bool operator==(const Values&) const = default;
};

Values valuesOn(ScopedWorker& w) {
  return runOn(*w, [] {
    auto& c = LogConfig::instance();
    return Values{c.logToFile(), c.logPjToFile(), c.isSettingsKnown()};
  });
}

TEST(LogConfig, FirstStartKnowsNothingUntilTheGeneralSettingsArrive) {
  TempHome home;
  ScopedWorker w("main");
  EXPECT_EQ(valuesOn(w), (Values{std::nullopt, std::nullopt, false}));
  awaitOn(*w, [] { return LogConfig::instance().takeOverGeneralSettings(Json{{"logToFile", false}, {"logPjToFile", true}}); });
  EXPECT_EQ(valuesOn(w), (Values{false, true, true}));
  EXPECT_EQ(Preferences::getBool("logToFile"), false);
  EXPECT_EQ(Preferences::getBool("logPjToFile"), true);
}

TEST(LogConfig, PreferencesGiveTheValueUntilTheSectionIsTakenOver) {
  TempHome home;
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  ScopedWorker w("main");
  EXPECT_EQ(valuesOn(w), (Values{true, std::nullopt, false}));
  awaitOn(*w, [] { return LogConfig::instance().takeOverGeneralSettings(Json{{"logToFile", false}}); });
  EXPECT_EQ(valuesOn(w), (Values{false, std::nullopt, true}));
  // Stored back: the missing value as false.
  EXPECT_EQ(Preferences::getBool("logToFile"), false);
  EXPECT_EQ(Preferences::getBool("logPjToFile"), false);
  EXPECT_EQ(permissionsOf(Preferences::path()), 0600u);
}

TEST(LogConfig, FieldsThatAreNoBooleansCountAsMissing) {
  TempHome home;
  ScopedWorker w("main");
  awaitOn(*w, [] {
    return LogConfig::instance().takeOverGeneralSettings(Json{{"logToFile", "yes"}, {"logPjToFile", nullptr}});
  });
  EXPECT_EQ(valuesOn(w), (Values{std::nullopt, std::nullopt, true}));
}

TEST(LogConfig, EachWorkerHasItsOwn) {
  TempHome home;
  ScopedWorker a("main");
  ScopedWorker b("pj");
  EXPECT_EQ(valuesOn(b), (Values{std::nullopt, std::nullopt, false}));  // made now, from the empty preferences
  awaitOn(*a, [] { return LogConfig::instance().takeOverGeneralSettings(true, true); });
  EXPECT_EQ(valuesOn(a), (Values{true, true, true}));
  EXPECT_EQ(valuesOn(b), (Values{std::nullopt, std::nullopt, false}));
  // A worker started later reads what the first one stored.
  ScopedWorker c("late");
  EXPECT_EQ(valuesOn(c), (Values{true, true, false}));
}

TEST(Preferences, MissingFileKeyOrNonBooleanGiveNone) {
  TempHome home;
  EXPECT_EQ(Preferences::getBool("logToFile"), std::nullopt);
  std::filesystem::create_directories(std::filesystem::path(Preferences::path()).parent_path());
  { std::ofstream(Preferences::path()) << "[preferences]\nlogToFile=maybe\nlogPjToFile=true\n"; }
  EXPECT_EQ(Preferences::getBool("logToFile"), std::nullopt);
  EXPECT_EQ(Preferences::getBool("logPjToFile"), true);
  // Writing one key keeps the others.
  ASSERT_TRUE(Preferences::setBool("logToFile", false));
  EXPECT_EQ(Preferences::getBool("logToFile"), false);
  EXPECT_EQ(Preferences::getBool("logPjToFile"), true);
}

TEST(Preferences, FoldersMadeOnAFreshHomeAreTheUsersAlone) {
  TempHome home;
  // No XDG_CONFIG_HOME and no ~/.config yet: the folders come from HOME.
  std::filesystem::remove_all(home.configHome());
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  const std::filesystem::path folder = home.root() / ".config" / "softphone";
  EXPECT_EQ(Preferences::path(), (folder / "preferences.ini").string());
  EXPECT_EQ(permissionsOf(folder), 0700u);
  EXPECT_EQ(permissionsOf(folder.parent_path()), 0700u);
  EXPECT_EQ(permissionsOf(folder / "preferences.ini"), 0600u);
}

}  // namespace
