// A writer process killed with SIGKILL at random moments, again and again,
// on one box file: while it opens (and recovers), while it writes, while it
// compacts. After each kill the box is reopened and must hold every write
// the writer had acknowledged, and the write in flight either whole or not
// at all. ZELVAT_KILL_CYCLES sets the number of cycles (default 40).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/box/zelvat.h"

using namespace zelvat;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kKeys = 64;
constexpr uint32_t kBatch = 3;

Key keyOf(uint32_t seq) { return Key("k" + std::to_string(seq % kKeys)); }

// The record of one write; its length varies so frames straddle pages.
Value record(uint32_t seq) {
  std::string text = std::to_string(seq) + ":";
  text.append(40 + (seq * 7919) % 400, static_cast<char>('a' + seq % 26));
  return Value(text);
}

uint32_t seqOf(const Value& v) { return static_cast<uint32_t>(std::stoul(v.asString())); }

// Writes from `seq` on until killed: single puts, every fifth write a batch
// of kBatch; reports each acknowledged sequence number on `fd`.
[[noreturn]] void writer(const std::string& dir, uint32_t seq, int fd) {
  try {
    ZelvatImpl z;
    z.init(dir, "test_suite_kill");
    auto box = z.openBox("cycle");
    for (uint32_t op = 0;; ++op) {
      uint32_t last = seq;
      if (op % 5 == 4) {
        Entries batch;
        for (uint32_t i = 0; i < kBatch; ++i) batch.emplace_back(keyOf(seq + i), record(seq + i));
        box->putAll(batch);
        last = seq + kBatch - 1;
      } else {
        box->put(keyOf(seq), record(seq));
      }
      if (write(fd, &last, sizeof last) != sizeof last) _exit(2);
      seq = last + 1;
    }
  } catch (...) {
    _exit(3);
  }
}

int cycles() {
  const char* text = std::getenv("ZELVAT_KILL_CYCLES");
  return text ? std::max(1, std::atoi(text)) : 40;
}

}  // namespace

TEST(KillCycleTest, EveryAcknowledgedWriteSurvivesSigkill) {
  TempDir tmp;
  zelvat_test::LogCapture log;
  const std::string dir = tmp.path().string();
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  std::map<std::string, uint32_t> stored;  // key text -> sequence number known to be in the box
  uint32_t next = 0;
  int killedInCompaction = 0, killedEarly = 0;
  const int total = cycles();
  for (int cycle = 0; cycle < total; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint32_t first = next;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(dir, first, fds[1]);
    }
    close(fds[1]);
    // Mostly while writing; now and then right at the start (open, recovery).
    auto delay = std::chrono::microseconds(cycle % 8 == 0 ? random() % 1500 : 1000 + random() % 25000);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);
    if (fs::exists(tmp.path() / "cycle.zelvatc")) ++killedInCompaction;

    uint32_t acked = 0;
    bool any = false;
    for (uint32_t got; read(fds[0], &got, sizeof got) == sizeof got;) {
      acked = got;
      any = true;
    }
    close(fds[0]);
    if (!any) ++killedEarly;
    // Writes up to `acked` completed; at most one write (a put or a batch) was in flight after it.
    const uint32_t firstOpen = any ? acked + 1 : first;
    const uint32_t inFlightEnd = firstOpen + kBatch;  // exclusive
    if (any) {
      for (uint32_t s = first; s <= acked; ++s) stored[keyOf(s).asString()] = s;
    }

    ZelvatImpl z;
    z.init(dir, "test_suite_kill");
    auto box = z.openBox("cycle");
    for (const auto& key : box->keys()) {
      Value v = box->get(key);
      uint32_t s = seqOf(v);
      ASSERT_EQ(v, record(s)) << key.asString() << " holds a torn record";
      ASSERT_EQ(keyOf(s), key);
      auto known = stored.find(key.asString());
      if (s >= firstOpen) {
        ASSERT_LT(s, inFlightEnd) << key.asString() << " holds a write that was never made";
      } else {
        ASSERT_NE(known, stored.end()) << key.asString();
        ASSERT_EQ(s, known->second) << key.asString() << " lost its acknowledged write";
      }
      stored[key.asString()] = s;
    }
    ASSERT_EQ(box->length(), static_cast<int64_t>(stored.size())) << "an acknowledged key is missing";
    box->close();
    // A kill tears at most the last write: nothing is taken for damage, and
    // once closed the file ends at its last frame.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      ASSERT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
    ASSERT_GE(zelvat_test::verifyFrames(zelvat_test::readFile(tmp.path() / "cycle.zelvat")), 0);
    next = inFlightEnd;
  }
  std::printf("%d kill cycles, %d during a compaction, %d before the first acknowledgement, %u writes\n", total,
              killedInCompaction, killedEarly, next);
}
