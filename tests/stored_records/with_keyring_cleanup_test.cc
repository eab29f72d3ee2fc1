// with_keyring.sh leaves nothing behind: its private folder (HOME, runtime
// folder, keyring) is removed and the program's status passed on, also when
// the program runs past the wrapper's time limit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_home.h"

namespace {

namespace fs = std::filesystem;

std::string wrapper() { return std::string(std::getenv("SOFTPHONE_SOURCE_DIR")) + "/tests/stored_records/with_keyring.sh"; }

struct Outcome {
  int status = -1;
  int entriesLeft = -1;
};

// Runs `program` (a shell command) through the wrapper with TMPDIR in a
// fresh folder; counts what the wrapper left there.
Outcome runWrapped(const std::string& program, int timeLimit) {
  TempDir tmp;
  const std::string command = "TMPDIR='" + tmp.path().string() + "' SOFTPHONE_KEYRING_TIMEOUT=" +
                              std::to_string(timeLimit) + " '" + wrapper() + "' sh -c '" + program + "'";
  Outcome run;
  int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.entriesLeft = static_cast<int>(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()));
  return run;
}

struct Case {
  const char* name;
  const char* program;
  int timeLimit;
  int status;
};

TEST(WithKeyring, RemovesItsFolderAndPassesTheStatusOn) {
  if (!std::getenv("SOFTPHONE_SOURCE_DIR")) GTEST_SKIP() << "run through CTest";
  const Case cases[] = {
      // The keyring answered inside: the program saw its private HOME.
      {"ends well", "test -d \"$HOME\" && test \"$SOFTPHONE_TEST_KEYRING\" = 1", 60, 0},
      {"fails", "exit 3", 60, 3},
      // timeout's status when the limit ends the session.
      {"runs too long", "sleep 30", 3, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = runWrapped(c.program, c.timeLimit);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.entriesLeft, 0) << "the wrapper left its folder behind";
  }
}

}  // namespace
