/*
 * Checks how the LC_TIME value printed by the locale command is turned into date and time
 * patterns. A fake command placed first on PATH supplies the output for each table row, and a last
 * test leaves PATH without any such command. PATH belongs to the whole process, so each change is
 * undone before the next test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "method_channel.h"
#include "temp_home.h"

namespace {
// Puts a fake "locale" command first on PATH that prints the given text.
class FakeLocale {
 public:
  explicit FakeLocale(const std::string& output) {
    auto script = dir_.path() / "locale";
    // The quoted 'OUT' keeps the shell from expanding the text. The text must be empty or end in a
    // newline: "LC_TIME=C" without one would become "LC_TIME=COUT" and leave the here-document
    // unclosed.
    std::ofstream(script) << "#!/bin/sh\ncat <<'OUT'\n" << output << "OUT\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    oldPath_ = getenv("PATH");
    // The old PATH stays behind the new folder because the script itself needs cat.
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeLocale() { setenv("PATH", oldPath_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

// Empty date and time stand for a locale that gets no formats.
struct LocaleCase {
  const char* output;
  const char* date;
  const char* time;
};

class LocaleFormatsTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleFormatsTest, AnswersTheFormatsOfTheLcTimeValue) {
  FakeLocale fake(GetParam().output);
  ChannelMap formats = getLocaleFormatStrings();
  // Checked before the lookups, since indexing a map adds a missing key.
  EXPECT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats["date_format"], GetParam().date);
  EXPECT_EQ(formats["time_format"], GetParam().time);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocaleFormatsTest,
    ::testing::Values(
        LocaleCase{"LANG=C\nLC_TIME=\"de_DE.UTF-8\"\nLC_ALL=\n", "dd.MM.yyyy", "HH:mm:ss"},
        LocaleCase{"LC_TIME=en_US.UTF-8\n", "MM/dd/yyyy", "hh:mm:ss a"},
        LocaleCase{"LC_TIME=\"el_GR.UTF-8\"\n", "dd/MM/yyyy", "HH:mm:ss"},
        LocaleCase{"LC_TIME=nl_NL.UTF-8\n", "dd-MM-yyyy", "HH:mm:ss"},
        LocaleCase{"LC_TIME=sv_SE.UTF-8\n", "yyyy-MM-dd", "HH:mm:ss"},
        // The last LC_TIME line wins.
        LocaleCase{"LC_TIME=en_US.UTF-8\nLC_TIME=\"de_DE.UTF-8\"\n", "dd.MM.yyyy", "HH:mm:ss"},
        LocaleCase{"LC_TIME=de_DE.UTF-8\nLC_TIME=C\n", "", ""},
        // Values are matched exactly.
        LocaleCase{"LC_TIME=de_DE.utf8\n", "", ""},
        LocaleCase{"LC_TIME=C\n", "", ""},
        LocaleCase{"LANG=de_DE.UTF-8\n", "", ""},
        LocaleCase{"", "", ""}));

TEST(LocaleFormats, MissingLocaleCommandGivesEmptyFormats) {
  TempDir empty;
  std::string oldPath = getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  ChannelMap formats = getLocaleFormatStrings();
  // Restored before the checks, so their outcome cannot affect it.
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(formats["date_format"], "");
  EXPECT_EQ(formats["time_format"], "");
}
}  // namespace
