// A call log of 200 calls with damage in its box file, opened through the
// application's store helper: every intact call is listed after the reopen
// and no call is made up, the user is told how many calls were lost (or that
// the number is not known), the rewritten file holds exactly the intact calls
// (read back by the tests' own frame reader), no key of a lost call is given
// again, also after a restart, and the next start finds the box whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "app/stored_data_notices.h"
#include "call_log_steps.h"
#include "config/call_data.h"
#include "config/stored_adapters.h"
#include "config/zelvat_registrar.h"
#include "helper/zelvat_helper.h"
#include "helper/zelvat_init.h"
#include "isolate_test_util.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "random_damage.h"
#include "test_util.h"
#include "zelvat_ce/binary/little_endian.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::addCall;
using zelvat_test::bannerTexts;
using zelvat_test::callOf;
using zelvat_test::frameOf;
using zelvat_test::listCalls;
using zelvat_test::Listing;
using zelvat_test::StorageWorkerTest;
using zelvat_test::storeCalls;
using zelvat_test::uriOf;

namespace {

constexpr int kCalls = 200;
std::vector<CallData> plainCalls() {
  std::vector<CallData> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(callOf(i, uriOf(i)));
  return calls;
}

bool ascii(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x80; });
}
std::optional<int64_t> intKeyOf(const std::vector<uint8_t>& frame) {
  if (frame.size() < 9 || frame[4] != 0) return std::nullopt;
  return int64_t{frame[5]} | int64_t{frame[6]} << 8 | int64_t{frame[7]} << 16 | int64_t{frame[8]} << 24;
}

// The frame of a call whose bytes are all ASCII, so that a call's text can
// hold it (as a value holds a file copied whole). Its call starts at 0, a
// number of zero bytes.
std::vector<uint8_t> asciiFrame(int64_t key, const std::string& uri) {
  for (int variant = 0; variant < 100000; ++variant) {
    CallData call(uri + " " + std::to_string(variant), Direction::incoming);
    call.start = 0;
    auto frame = frameOf(key, call);
    if (ascii(frame)) return frame;
  }
  ADD_FAILURE() << "no frame of ASCII bytes for " << uri;
  return {};
}
// The deletion frame of the first key from `from` on whose bytes are ASCII.
std::vector<uint8_t> asciiDeletion(uint32_t from) {
  for (uint32_t key = from; key < 0x7f7f; ++key)
    if (auto deletion = zelvat_test::deletionFrame(key); ascii(deletion)) return deletion;
  ADD_FAILURE() << "no deletion frame of ASCII bytes";
  return {};
}
std::string text(std::initializer_list<std::vector<uint8_t>> frames) {
  std::string out;
  for (const auto& frame : frames) out.append(frame.begin(), frame.end());
  return out;
}

// Three frames that, if they were taken for records, would change call 5,
// delete another call and add a key no call ever had.
std::string framesInAText() {
  return text({asciiFrame(5, "\"Intruder\" <sip:intruder@evil>"), asciiDeletion(6),
               asciiFrame(0x7f7f, "<sip:never@written>")});
}
// Call 2 would read "INVENTED", key 777 would appear and a call would be
// deleted.
std::string inventingFrames() {
  return text({asciiFrame(2, "INVENTED"), asciiFrame(777, "<sip:777@evil>"), asciiDeletion(70)});
}
// A copy of a box file of twelve calls, of keys no call here has.
std::string boxFileInAText() {
  std::string copy;
  for (int64_t key = 300; key < 312; ++key)
    copy += text({asciiFrame(key, "<sip:copy" + std::to_string(key) + "@pbx>")});
  return copy;
}

// A call log as written, and where each call's frame lies in it.
struct CallLog {
  std::vector<CallData> calls;  // by key
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;
  size_t end(int call) const { return call + 1 < kCalls ? starts[call + 1] : bytes.size(); }
  std::vector<uint8_t> frame(int call) const {
    return {bytes.begin() + static_cast<long>(starts[call]), bytes.begin() + static_cast<long>(end(call))};
  }
  // The calls whose frames hold a byte of [from, to).
  std::set<int> callsIn(size_t from, size_t to) const {
    std::set<int> out;
    for (int i = 0; i < kCalls; ++i)
      if (starts[i] < to && end(i) > from) out.insert(i);
    return out;
  }
};

// What the banner says: how many calls could not be read, that how many is
// not known, that intact ones may be hidden with them (the copy holds frames
// that pass their checks), or nothing.
enum class Told { counted, uncounted, hidden, nothing };

class DamagedCallLogTest : public StorageWorkerTest {
 protected:
  // A worker that tells its user of damage (in English) and reaches the
  // store through its helper.
  std::shared_ptr<rt::Worker> mainWorker() {
    auto w = worker("main");
    std::string path = dir.path().string();
    runOn(w, [this, path] {
      S::load("en_US");
      installStoredDataNotices();
      ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, std::chrono::seconds(5)));
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        if (r.level != logging::Level::WARNING) return;
        std::lock_guard lock(warningsMutex);
        warnings.push_back(r.message);
      });
    });
    return w;
  }
  // The least number of records lost that the engine's warning gives ("at
  // least N"), or nothing.
  std::optional<int64_t> leastTold() {
    std::lock_guard lock(warningsMutex);
    for (const auto& line : warnings) {
      auto at = line.find("(at least ");
      if (at != std::string::npos) return std::stoll(line.substr(at + 10));
    }
    return std::nullopt;
  }
  void forgetWarnings() {
    std::lock_guard lock(warningsMutex);
    warnings.clear();
  }
  std::mutex warningsMutex;
  std::vector<std::string> warnings;
  fs::path boxFile() const { return dir.path() / "call_log.zelvat"; }
  std::vector<fs::path> copies() const { return zelvat_test::rescueCopies(dir.path(), "call_log"); }
  void removeCopies() {
    for (const auto& copy : copies()) fs::remove(copy);
  }

  CallLog writeCallLog(std::vector<CallData> calls) {
    fs::remove(boxFile());
    removeCopies();
    {
      auto w = mainWorker();
      awaitOn(w, [calls] { return storeCalls(calls); });
      stopWorkers();
    }
    CallLog log{std::move(calls), zelvat_test::readFile(boxFile()), {}};
    log.starts = zelvat_test::frameStarts(log.bytes);
    EXPECT_EQ(log.starts.size(), static_cast<size_t>(kCalls));
    return log;
  }

  // The key of a call added now; -1 (and a failure) when the add fails.
  int64_t add(const std::shared_ptr<rt::Worker>& w, const std::string& uri) {
    try {
      return awaitOn(w, [uri] { return addCall(uri); });
    } catch (const std::exception& e) {
      ADD_FAILURE() << "adding a call failed: " << e.what();
      return -1;
    }
  }

  // What the user is told of the lost calls, in the worker's language, with
  // `shown` calls listed.
  std::string told(const std::shared_ptr<rt::Worker>& w, Told how, size_t lost, size_t shown, const std::string& copy) {
    return runOn(w, [&] {
      auto listed = static_cast<int64_t>(shown);
      switch (how) {
        case Told::counted: return S::current().storedDataRecordsLost(static_cast<int64_t>(lost), listed, copy);
        case Told::hidden: return S::current().storedDataRecordsHidden(listed, copy);
        default: return S::current().storedDataRecordsLostUncounted(listed, copy);
      }
    });
  }

  // What a start on a damaged call log shows: the calls listed, and what the
  // engine's warning and its copy say of the rest.
  struct Shown {
    Listing listed;
    bool told = false;
    std::vector<std::pair<size_t, size_t>> dropped;
    std::optional<std::vector<uint8_t>> copy;
    std::optional<int64_t> count;  // calls told lost, when told exactly
    std::optional<int64_t> least;  // the least number, when not
    bool hidden = false;           // frames that pass their checks are among them
  };
  Shown showDamaged(const std::shared_ptr<rt::Worker>& w, const std::vector<uint8_t>& bytes) {
    removeCopies();
    forgetWarnings();
    zelvat_test::writeFile(boxFile(), bytes);
    Shown shown;
    shown.listed = awaitOn(w, [] { return listCalls(); });
    auto kept = copies();
    if (kept.size() == 1) shown.copy = zelvat_test::readFile(kept[0]);
    EXPECT_LE(kept.size(), 1u);
    auto warning = [&]() -> std::optional<std::string> {
      std::lock_guard lock(warningsMutex);
      for (const auto& line : warnings)
        if (line.find("The damaged part of") != std::string::npos) return line;
      return std::nullopt;
    };
    if (!kept.empty()) {
      EXPECT_TRUE(waitUntil([&] { return warning().has_value(); }));
    }
    if (auto line = warning()) {
      shown.told = true;
      shown.hidden = line->find("frames that pass their checks are hidden") != std::string::npos;
      shown.dropped = zelvat_test::droppedRanges(*line);
      if (auto at = line->find("(at least "); at != std::string::npos) shown.least = std::stoll(line->substr(at + 10));
      if (line->find("how many is not known") == std::string::npos) {
        auto at = line->find(" record");
        auto digits = line->rfind(", ", at);
        if (at != std::string::npos && digits != std::string::npos)
          shown.count = std::stoll(line->substr(digits + 2, at - digits - 2));
      }
    }
    return shown;
  }
  zelvat_test::Verdict judgeCalls(const CallLog& log, const zelvat_test::WrittenBox& box,
                                  const zelvat_test::DamagedBox& d, const Shown& shown) {
    std::map<int64_t, bool> listed;
    for (const auto& [key, uri] : shown.listed)
      listed[key] = key >= 0 && key < kCalls && log.calls[static_cast<size_t>(key)].uri == uri;
    return zelvat_test::judge(box, d, listed, shown.dropped, shown.copy);
  }
  // The banner tells how many calls are listed and what the warning said:
  // that intact calls may be hidden, whenever one is; the calls lost at
  // least, never more than are not listed; or that how many is not known,
  // with a least number no greater.
  void expectTold(const std::shared_ptr<rt::Worker>& w, const Shown& shown, const zelvat_test::Verdict& verdict) {
    if (!shown.told) {
      EXPECT_EQ(verdict.hidden, 0u);
      EXPECT_TRUE(runOn(w, bannerTexts).empty());
      return;
    }
    ASSERT_TRUE(shown.copy.has_value());
    std::string copy = copies().at(0).string();
    EXPECT_TRUE(waitUntil([&] { return !runOn(w, bannerTexts).empty(); }));
    const size_t listed = shown.listed.size();
    if (verdict.hidden > 0) {
      EXPECT_TRUE(shown.hidden) << "intact calls hidden, not told";
    }
    if (shown.hidden) {
      EXPECT_EQ(runOn(w, bannerTexts), std::vector<std::string>{told(w, Told::hidden, 0, listed, copy)});
    } else if (shown.count) {
      EXPECT_GE(*shown.count, static_cast<int64_t>(verdict.hidden));
      EXPECT_LE(*shown.count, static_cast<int64_t>(verdict.notListed));
      EXPECT_EQ(runOn(w, bannerTexts),
                std::vector<std::string>{told(w, Told::counted, static_cast<size_t>(*shown.count), listed, copy)});
    } else {
      EXPECT_LE(shown.least.value_or(0), static_cast<int64_t>(verdict.notListed));
      EXPECT_EQ(runOn(w, bannerTexts), std::vector<std::string>{told(w, Told::uncounted, 0, listed, copy)});
    }
  }

  // Every frame of the box file is an intact call's frame as it was written,
  // a deletion frame that keeps a lost call's key, or a call added since
  // (its key in `added`); every listed call is there once.
  void expectFileHolds(const CallLog& log, const Listing& listed, const std::set<int64_t>& added) {
    auto frames = zelvat_test::frameBytes(zelvat_test::readFile(boxFile()));
    ASSERT_FALSE(frames.empty()) << "the box file does not pass the frame reader";
    std::set<int64_t> seen;
    std::set<int64_t> listedKeys;
    for (const auto& [key, uri] : listed) listedKeys.insert(key);
    for (const auto& frame : frames) {
      auto key = intKeyOf(frame);
      ASSERT_TRUE(key.has_value());
      if (added.count(*key)) continue;
      if (frame == zelvat_test::deletionFrame(static_cast<uint32_t>(*key))) {
        EXPECT_FALSE(listedKeys.count(*key)) << "a deletion frame of a listed call " << *key;
        continue;
      }
      ASSERT_LT(*key, kCalls);
      EXPECT_EQ(frame, log.frame(static_cast<int>(*key))) << "call " << *key << " is not as it was written";
      EXPECT_TRUE(seen.insert(*key).second) << "call " << *key << " twice";
    }
    std::set<int64_t> expected;
    for (int64_t key : listedKeys)
      if (!added.count(key)) expected.insert(key);
    EXPECT_EQ(seen, expected);
  }
};

struct Case {
  const char* name;
  const CallLog* log;
  std::function<void(std::vector<uint8_t>&)> damage;
  std::set<int> lost;
  Told told = Told::counted;
  // Whether a call is added at the first start after the damage; without,
  // the first call added is after a restart.
  bool addAtFirstStart = true;
  int64_t nextKey = kCalls;
  // The bytes of the damaged file the copy holds, when not the lost calls'.
  std::vector<std::pair<size_t, size_t>> kept = {};
};

// The calls one listing has and the other has not, for a failure message.
std::string difference(const Listing& listed, const Listing& expected) {
  std::string out;
  for (const auto& call : listed)
    if (std::find(expected.begin(), expected.end(), call) == expected.end()) out += " extra " + std::to_string(call.first);
  for (const auto& call : expected)
    if (std::find(listed.begin(), listed.end(), call) == listed.end()) out += " missing " + std::to_string(call.first);
  return out;
}

Listing listingWithout(const CallLog& log, const std::set<int>& lost) {
  Listing out;
  for (int i = 0; i < kCalls; ++i)
    if (!lost.count(i)) out.emplace_back(i, log.calls[static_cast<size_t>(i)].uri);
  return out;
}

}  // namespace

TEST_F(DamagedCallLogTest, EveryIntactCallIsListedNoneIsMadeUpAndNoKeyIsGivenTwice) {
  const CallLog plain = writeCallLog(plainCalls());

  // Call 60 holds the bytes of three frames in its text.
  auto withFrames = plainCalls();
  const std::string held = framesInAText();
  withFrames[60] = callOf(60, "\"Caller 60\" <sip:60@pbx> " + held);
  const CallLog holding = writeCallLog(withFrames);
  const size_t heldAt = [&] {
    auto it = std::search(holding.bytes.begin() + static_cast<long>(holding.starts[60]), holding.bytes.end(),
                          held.begin(), held.end());
    return static_cast<size_t>(it - holding.bytes.begin());
  }();
  // Where the second of them (the deletion frame) starts.
  const size_t secondHeldFrame = heldAt + readLe32(reinterpret_cast<const uint8_t*>(held.data()));

  // The last call's CRC ends in a zero byte (the file's last byte).
  auto zeroEnded = plainCalls();
  for (int variant = 0; variant < 100000; ++variant) {
    zeroEnded[kCalls - 1] = callOf(kCalls - 1, uriOf(kCalls - 1) + " " + std::to_string(variant));
    if (frameOf(kCalls - 1, zeroEnded[kCalls - 1]).back() == 0) break;
  }
  const CallLog zeroCrc = writeCallLog(zeroEnded);
  ASSERT_EQ(zeroCrc.frame(kCalls - 1), frameOf(kCalls - 1, zeroEnded[kCalls - 1]));
  ASSERT_EQ(zeroCrc.bytes.back(), 0);

  // Call 110 holds frames that would invent records; where each of them ends.
  auto withInventing = plainCalls();
  const std::string inventing = inventingFrames();
  withInventing[110] = callOf(110, uriOf(110) + " " + inventing);
  const CallLog inventingLog = writeCallLog(withInventing);
  std::vector<size_t> inventingEnds;
  {
    auto it = std::search(inventingLog.bytes.begin(), inventingLog.bytes.end(), inventing.begin(), inventing.end());
    size_t at = static_cast<size_t>(it - inventingLog.bytes.begin());
    for (size_t i = 0; i < 3; ++i) inventingEnds.push_back(at += readLe32(inventingLog.bytes.data() + at));
  }

  // Call 160 holds a frame and then a length field that leads from there to
  // the end of its own frame (as if the frames went on behind it).
  auto withCrafted = plainCalls();
  {
    const std::string frame = text({asciiFrame(9, "<sip:crafted@evil>")});
    for (int variant = 0; variant < 1000; ++variant) {
      std::string head = uriOf(160) + " " + frame;
      std::string tail = std::to_string(variant);
      auto size = [&](const std::string& field) { return frameOf(160, callOf(160, head + field + tail)).size(); };
      // Where the field starts in the frame, and what is left from there.
      auto probe = frameOf(160, callOf(160, head + "XXXX" + tail));
      size_t headEnd = probe.size();
      auto at = static_cast<size_t>(std::search(probe.begin(), probe.end(), frame.begin(), frame.end()) - probe.begin()) +
                frame.size();
      auto rest = static_cast<uint32_t>(headEnd - at);
      std::string field;
      for (int i = 0; i < 4; ++i) field.push_back(static_cast<char>(rest >> (8 * i)));
      if (!ascii(std::vector<uint8_t>(field.begin(), field.end())) || size(field) != headEnd) continue;
      withCrafted[160] = callOf(160, head + field + tail);
      break;
    }
  }
  const CallLog crafted = writeCallLog(withCrafted);

  // A bit inside a call's record (past its length field and key).
  auto flipInside = [](const CallLog& log, std::vector<uint8_t>& bytes, int call) {
    bytes[(log.starts[call] + 9 + log.end(call)) / 2] ^= 0x10;
  };
  auto zeroPage = [](std::vector<uint8_t>& bytes, size_t at) {
    std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 4096), 0);
  };
  auto setLength = [](const CallLog& log, std::vector<uint8_t>& bytes, int call, uint32_t length) {
    for (int i = 0; i < 4; ++i) bytes[log.starts[call] + i] = static_cast<uint8_t>(length >> (8 * i));
  };
  auto setKey = [](const CallLog& log, std::vector<uint8_t>& bytes, int call, uint32_t key) {
    for (int i = 0; i < 4; ++i) bytes[log.starts[call] + 5 + i] = static_cast<uint8_t>(key >> (8 * i));
  };
  const int last = kCalls - 1;
  auto pageCalls = [&](std::initializer_list<size_t> pages) {
    std::set<int> out;
    for (size_t page : pages)
      for (int call : plain.callsIn(page, page + 4096)) out.insert(call);
    return out;
  };
  auto callsFrom = [](int first, std::set<int> more) {
    for (int call = first; call < kCalls; ++call) more.insert(call);
    return more;
  };
  std::set<int> tornBatch;  // the calls not whole before the file's end at 12288
  for (int call = 0; call < kCalls; ++call)
    if (plain.end(call) > 3 * 4096) tornBatch.insert(call);
  // The call the zeroed page starts in keeps its head, and its length leads
  // into the page, where no frame starts: bytes put in inside it would read
  // the same, so every call behind it is kept in the copy, not listed (and
  // the banner tells that intact ones may be among them). A run of intact
  // calls between two damaged places that no length field leads to and
  // from could be a value's contents too.
  const std::set<int> pageAndFlip = callsFrom(*pageCalls({8192}).begin(), {});

  std::vector<Case> cases = {
      {"a flip inside the first call", &plain, [&](auto& b) { flipInside(plain, b, 0); }, {0}},
      {"a flip inside the 100th call", &plain, [&](auto& b) { flipInside(plain, b, 99); }, {99}},
      {"a flip inside the last call, no call added before a restart", &plain,
       [&](auto& b) { flipInside(plain, b, last); }, {last}, Told::counted, false},
      {"a damaged length field of the 50th call", &plain, [&](auto& b) { b[plain.starts[49] + 2] ^= 0x40; }, {49}},
      {"three flips at once, two in neighbouring calls", &plain,
       [&](auto& b) {
         flipInside(plain, b, 20);
         flipInside(plain, b, 21);
         flipInside(plain, b, 150);
       },
       {20, 21, 150}},
      {"a damaged length field and a flip in the call after it", &plain,
       [&](auto& b) {
         b[plain.starts[80]] ^= 0x02;
         flipInside(plain, b, 81);
       },
       {80, 81}},
      // Never made records of a call's text.
      // (Good frames inside a dropped call may be records its damaged length
      // field leads over: how many were lost is not known.)
      {"a call holding frames, its length one byte longer", &holding, [&](auto& b) { b[holding.starts[60]] += 1; },
       {60}, Told::hidden},
      {"a call holding frames, its length leading onto the second of them", &holding,
       [&](auto& b) { setLength(holding, b, 60, static_cast<uint32_t>(secondHeldFrame - holding.starts[60])); }, {60},
       Told::hidden},
      {"a call holding frames, its first bytes zeroed", &holding,
       [&](auto& b) { std::fill_n(b.begin() + static_cast<long>(holding.starts[60]), 9, 0); }, {60}, Told::hidden},
      // Never dropped an intact call, nor counted wrongly.
      {"a length field leading onto a later call's start", &plain,
       [&](auto& b) { setLength(plain, b, 50, static_cast<uint32_t>(plain.starts[53] - plain.starts[50])); }, {50}},
      {"a zeroed 4 KB page", &plain, [&](auto& b) { zeroPage(b, 8192); }, pageAndFlip, Told::hidden},
      {"a zeroed 4 KB page and a flip in a later call", &plain,
       [&](auto& b) {
         zeroPage(b, 8192);
         flipInside(plain, b, 170);
       },
       // The next call gets a key above every call in the copy, also above
       // those whose heads the page zeroed (no key of them can be read).
       pageAndFlip, Told::hidden, true, kCalls},
      // Good frames between two stretches whose length fields are both broken
      // are kept in the copy (see `pageAndFlip`).
      {"two zeroed pages: the calls between them (and here behind them) are kept in the copy", &plain,
       [&](auto& b) {
         zeroPage(b, 4096);
         zeroPage(b, 12288);
       },
       callsFrom(*pageCalls({4096}).begin(), {}), Told::hidden, true, kCalls},
      {"a call holding frames and a length field that leads to its end, its first bytes zeroed", &crafted,
       [&](auto& b) { std::fill_n(b.begin() + static_cast<long>(crafted.starts[160]), 9, 0); }, {160},
       Told::hidden},
      // No key read in a dropped stretch is given again. The calls between
      // the damaged places (11-28, 30-42) are no run to the end of the file
      // that no length field leads to and from: kept in the copy, not shown.
      {"a byte put in inside call 10, a flip in call 29, the file cut inside call 43", &plain,
       [&](auto& b) {
         flipInside(plain, b, 29);
         b.resize(plain.starts[43] + 40);
         b.insert(b.begin() + static_cast<long>(plain.starts[10] + 40), 0x5a);
       },
       callsFrom(10, {}), Told::hidden, true, 44, {{plain.starts[10], plain.starts[43] + 41}}},
      // Bytes put in again between two calls: the head of call 52 they end
      // in leads into the middle of call 121; the copy of call 51 they hold
      // is not read again. The calls from 121 on are kept in the copy, not
      // listed: behind bytes put in they cannot be told from frames a call's
      // text holds (see FramesACallHoldsNeverBecomeCalls).
      {"the bytes from inside call 50 to inside call 52 put in again between calls 120 and 121", &plain,
       [&](auto& b) {
         std::vector<uint8_t> run(b.begin() + static_cast<long>(plain.starts[50] + 30),
                                  b.begin() + static_cast<long>(plain.starts[52] + 30));
         b.insert(b.begin() + static_cast<long>(plain.starts[121]), run.begin(), run.end());
       },
       callsFrom(121, {}), Told::hidden, true, kCalls,
       {{plain.starts[121], plain.bytes.size() + plain.starts[52] - plain.starts[50]}}},
      // A key read from a damaged frame never makes the box unusable.
      {"a damaged call whose key reads FF FF FF FF", &plain,
       [&](auto& b) { setKey(plain, b, 100, 0xFFFFFFFFu); }, {100}},
      {"a damaged call whose key reads FE FF FF FF", &plain,
       [&](auto& b) { setKey(plain, b, 100, 0xFFFFFFFEu); }, {100}},
      // Only a torn tail is cut in silence.
      {"a flip inside the last call, whose CRC ends in a zero byte", &zeroCrc,
       [&](auto& b) { flipInside(zeroCrc, b, last); }, {last}, Told::counted, false},
      {"the last call's length field running past the end of the file", &plain,
       [&](auto& b) { b[plain.starts[last] + 3] = 0x40; }, {last}, Told::counted, false},
      {"the end of the file cut off, not at a page's end", &plain,
       [&](auto& b) { b.resize(plain.starts[last] + 30); }, {last}, Told::uncounted, false},
      // A write cut by a crash: through the appender's mapping it leaves a
      // start of the frame in the space reserved for it; a batch written with
      // pwrite ends the file at a page's end.
      {"a torn last call and the appender's reserve behind it", &plain,
       [&](auto& b) {
         b.resize(plain.starts[last] + 30);
         b.resize(b.size() + 65536, 0);
       },
       {last}, Told::nothing, true, last},
      {"a batch of calls torn at a page's end", &plain, [&](auto& b) { b.resize(3 * 4096); }, tornBatch,
       Told::nothing, true, *tornBatch.begin()},
  };
  // The file cut inside call 110, right behind each frame it holds and at
  // two other places: no frame it holds is made a record.
  std::vector<size_t> cuts = inventingEnds;
  cuts.push_back(inventingEnds[0] - 5);
  cuts.push_back(inventingEnds[1] + 1);
  for (size_t cut : cuts) {
    if (cut % 4096 == 0) continue;  // a file ending at a page's end reads as a torn write
    cases.push_back({"the file cut inside a call holding frames", &inventingLog, [cut](auto& b) { b.resize(cut); },
                     // The frames in the copy pass their checks from the first held one on.
                     callsFrom(110, {}), cut < inventingEnds[0] ? Told::uncounted : Told::hidden, true, 111});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallLog& log = *c.log;
    removeCopies();
    forgetWarnings();
    auto bytes = log.bytes;
    c.damage(bytes);
    zelvat_test::writeFile(boxFile(), bytes);

    auto w = mainWorker();
    Listing expected = listingWithout(log, c.lost);
    Listing listed = awaitOn(w, [] { return listCalls(); });
    EXPECT_EQ(listed, expected) << difference(listed, expected);

    // The user is told what was lost, and where its bytes are: the lost
    // calls' frames as the damage left them.
    auto kept = copies();
    if (c.told == Told::nothing) {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(runOn(w, bannerTexts).empty());
    } else if (kept.size() != 1u) {
      ADD_FAILURE() << kept.size() << " copies, not one";  // the next rows still run
    } else {
      std::string text = told(w, c.told, c.lost.size(), listed.size(), kept[0].string());
      EXPECT_TRUE(waitUntil([&] { return !runOn(w, bannerTexts).empty(); }));
      EXPECT_EQ(runOn(w, bannerTexts), std::vector<std::string>{text});
      std::vector<uint8_t> lostBytes;
      for (int call : c.lost)
        if (c.kept.empty() && log.starts[call] < bytes.size())
          lostBytes.insert(lostBytes.end(), bytes.begin() + static_cast<long>(log.starts[call]),
                           bytes.begin() + static_cast<long>(std::min(log.end(call), bytes.size())));
      for (auto [from, to] : c.kept)
        lostBytes.insert(lostBytes.end(), bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
      EXPECT_EQ(zelvat_test::readFile(kept[0]), lostBytes);
      // A least number told is one: never more than were lost.
      EXPECT_LE(leastTold().value_or(0), static_cast<int64_t>(c.lost.size()));
    }

    // A new call gets a key that no call had, also not a lost one.
    std::set<int64_t> added;
    if (c.addAtFirstStart) {
      EXPECT_EQ(add(w, "<sip:first@pbx>"), c.nextKey);
      expected.emplace_back(c.nextKey, "<sip:first@pbx>");
      added.insert(c.nextKey);
    }
    stopWorkers();
    expectFileHolds(log, expected, added);

    // The next start finds the box whole: no damage again, nothing lost, and
    // the lost calls' keys are still not given.
    auto again = mainWorker();
    EXPECT_EQ(awaitOn(again, [] { return listCalls(); }), expected);
    int64_t next = c.nextKey + static_cast<int64_t>(added.size());
    EXPECT_EQ(add(again, "<sip:second@pbx>"), next);
    expected.emplace_back(next, "<sip:second@pbx>");
    added.insert(next);
    EXPECT_EQ(copies().size(), kept.size());
    EXPECT_TRUE(runOn(again, bannerTexts).empty());
    stopWorkers();
    expectFileHolds(log, expected, added);
  }
}

// The call log as the random damage sees it: its frames, and where the
// frames its calls' texts hold start and end.
zelvat_test::WrittenBox writtenBox(const CallLog& log, const std::vector<std::string>& heldTexts) {
  zelvat_test::WrittenBox box{log.bytes, log.starts, {}};
  for (const auto& held : heldTexts) {
    auto it = std::search(log.bytes.begin(), log.bytes.end(), held.begin(), held.end());
    if (it == log.bytes.end()) continue;
    size_t at = static_cast<size_t>(it - log.bytes.begin());
    size_t end = at + held.size();
    while (at + 4 <= end) {
      uint32_t length = readLe32(log.bytes.data() + at);
      if (length < 10 || at + length > end) break;
      box.heldFrames.emplace_back(at, at + length);
      at += length;
    }
  }
  return box;
}

// A damaged call log as written, for the cases below.
zelvat_test::DamagedBox unchanged(const CallLog& log) {
  zelvat_test::DamagedBox d{log.bytes, {}, ""};
  for (size_t i = 0; i < d.bytes.size(); ++i) d.origin.push_back(i);
  return d;
}

// Where `held` lies in the call log, and where each frame in it ends.
std::vector<size_t> heldEnds(const CallLog& log, const std::string& held) {
  auto it = std::search(log.bytes.begin(), log.bytes.end(), held.begin(), held.end());
  std::vector<size_t> ends;
  if (it == log.bytes.end()) return ends;
  size_t at = static_cast<size_t>(it - log.bytes.begin());
  ends.push_back(at);
  for (size_t end = at + held.size(); at + 4 <= end;) {
    uint32_t length = readLe32(log.bytes.data() + at);
    if (length < 10 || at + length > end) break;
    ends.push_back(at += length);
  }
  return ends;
}

// A call log damaged at random (see damageAtRandom), seeded
// (ZELVAT_DAMAGE_SEEDS "first-last", ZELVAT_DAMAGE_TRIES for a long run), of
// which many calls hold frames of every kind in their texts: copies of
// earlier calls, frames of the next keys and of their own, deletions, a copy
// of a box file of twelve calls and one of calls with the first keys, a
// frame followed by a length field that leads to the end of the call's own
// frame, and a frame whose length field runs past any file. Every try:
// nothing is made up (every call listed is one written, with its remote
// party), nothing is lost (every call whose frame is whole is listed or lies
// in a stretch the copy keeps), the copy is exactly the stretches the
// warning names, the banner tells exactly how many calls are not listed or
// that this is not known (with a least number no greater), a new call gets
// a key no whole call has, and the rewritten file holds exactly the listed
// calls.
TEST_F(DamagedCallLogTest, RandomDamageLosesNoCallAndMakesNoneUp) {
  auto calls = plainCalls();
  // Calls 10 and 11 are written in ASCII, so that a later text can hold a
  // copy of them.
  for (int call : {10, 11}) {
    for (int variant = 0; variant < 100000; ++variant) {
      CallData c(uriOf(call) + " " + std::to_string(variant), Direction::incoming);
      c.start = 0;
      if (!ascii(frameOf(call, c))) continue;
      calls[static_cast<size_t>(call)] = c;
      break;
    }
  }
  std::string firstKeys;
  for (int64_t key = 0; key < 12; ++key) firstKeys += text({asciiFrame(key, "<sip:FAKE-" + std::to_string(key) + "@evil>")});
  std::string tornHead = text({asciiFrame(126, "<sip:torn@evil>")});
  tornHead[0] = tornHead[1] = tornHead[2] = tornHead[3] = 0x7f;
  tornHead.resize(16);
  const std::vector<std::pair<int, std::string>> holders = {
      {30, boxFileInAText()},
      {45, firstKeys},
      {60, framesInAText()},
      {110, inventingFrames()},
      {120, text({frameOf(10, calls[10]), frameOf(11, calls[11])})},
      {100, text({asciiFrame(101, "<sip:FAKE-101@evil>"), asciiFrame(102, "<sip:FAKE-102@evil>")})},
      {95, text({asciiFrame(95, "<sip:own@evil>"), asciiDeletion(90), asciiDeletion(20)})},
      {125, tornHead},
  };
  std::vector<std::string> heldTexts;
  for (const auto& [call, held] : holders) {
    calls[static_cast<size_t>(call)] = callOf(call, uriOf(call) + " " + held);
    heldTexts.push_back(held);
  }
  const CallLog log = writeCallLog(calls);
  const zelvat_test::WrittenBox box = writtenBox(log, heldTexts);

  std::vector<unsigned> seeds = {20250611u, 7u, 8u};
  int tries = 100;
  if (const char* seedText = std::getenv("ZELVAT_DAMAGE_SEEDS")) {
    seeds.clear();
    unsigned first = static_cast<unsigned>(std::strtoul(seedText, nullptr, 10));
    const char* dash = std::strchr(seedText, '-');
    unsigned last = dash ? static_cast<unsigned>(std::strtoul(dash + 1, nullptr, 10)) : first;
    for (unsigned seed = first; seed <= last; ++seed) seeds.push_back(seed);
  }
  if (const char* triesText = std::getenv("ZELVAT_DAMAGE_TRIES")) tries = std::atoi(triesText);

  for (unsigned seed : seeds) {
    std::mt19937 random(seed);
    zelvat_test::RunFigures figures;
    for (int attempt = 0; attempt < tries && !HasFailure(); ++attempt) {
      zelvat_test::DamagedBox d = zelvat_test::damageAtRandom(box, random);
      if (d.bytes == log.bytes) continue;
      SCOPED_TRACE("seed " + std::to_string(seed) + ", try " + std::to_string(attempt) + ":" + d.what);
      ++figures.tries;
      auto w = mainWorker();
      Shown shown = showDamaged(w, d.bytes);
      auto verdict = judgeCalls(log, box, d, shown);
      if (!verdict.ok()) {
        // Files no reader can tell from ones written so (see random_damage.h).
        if (int why = zelvat_test::untellable(box, d, verdict)) {
          ++(why == 1 ? figures.readWhole : figures.headless);
          stopWorkers();
          continue;
        }
      }
      figures.madeUp += verdict.madeUp.size();
      figures.lost += verdict.lost.size();
      figures.hidden += verdict.hidden;
      if (verdict.hidden > 0) ++figures.triesHiding;
      ASSERT_TRUE(verdict.ok()) << verdict.text();
      if (shown.count) ++figures.counted;
      else if (shown.told) ++figures.uncounted;
      expectTold(w, shown, verdict);

      // No key of a whole call is given to a new one.
      std::set<int64_t> whole;
      for (size_t call = 0; call < box.records(); ++call)
        if (zelvat_test::wholeAt(box, d, call)) whole.insert(static_cast<int64_t>(call));
      int64_t key = add(w, "<sip:new@pbx>");
      EXPECT_FALSE(whole.count(key)) << key;
      Listing listed = shown.listed;
      listed.emplace_back(key, "<sip:new@pbx>");
      stopWorkers();
      expectFileHolds(log, listed, {key});
      if (attempt % 8 == 0) {
        auto again = mainWorker();
        EXPECT_EQ(awaitOn(again, [] { return listCalls(); }), listed);
        int64_t next = add(again, "<sip:again@pbx>");
        EXPECT_FALSE(whole.count(next) || next == key) << next;
        stopWorkers();
      }
    }
    std::cout << figures.text(seed) << std::endl;
  }
}

// Calls whose texts hold frames (as a caller's name can), the call log
// damaged around them: no frame a text holds becomes a call, changes one or
// deletes one; every call whose frame is whole is listed or kept in the
// copy; and the calls behind a single damage are listed.
TEST_F(DamagedCallLogTest, FramesACallHoldsNeverBecomeCalls) {
  auto withText = [](int call, const std::string& held) {
    auto calls = plainCalls();
    calls[static_cast<size_t>(call)] = callOf(call, uriOf(call) + " " + held);
    return calls;
  };
  const std::string twoCalls =
      text({asciiFrame(121, "<sip:FAKE-121@evil>"), asciiFrame(122, "<sip:FAKE-122@evil>")});
  const CallLog call120 = writeCallLog(withText(120, twoCalls));
  const std::string inventing = inventingFrames();
  const CallLog call5 = writeCallLog(withText(5, inventing));
  const std::string nextKeys = text({asciiFrame(6, "<sip:never-6@evil>"), asciiFrame(7, "<sip:never-7@evil>")});
  const CallLog call5Next = writeCallLog(withText(5, nextKeys));
  std::string smallBox;
  for (int64_t key = 0; key < 12; ++key) smallBox += text({asciiFrame(key, "<sip:FAKE-" + std::to_string(key) + "@evil>")});
  const CallLog call2 = writeCallLog(withText(2, smallBox));
  const std::vector<uint8_t> firstDeletion = asciiDeletion(76);
  const std::vector<uint8_t> secondDeletion = asciiDeletion(static_cast<uint32_t>(*intKeyOf(firstDeletion)) + 1);
  const std::string deleting = text({firstDeletion, secondDeletion, asciiFrame(0x7f7e, "<sip:far@evil>")});
  const CallLog call33 = writeCallLog(withText(33, deleting));
  // The last frame call 163's text holds (a key of ASCII bytes): a bit
  // flipped in its length field makes it run past the end of the file.
  const std::string lastHeld = text({asciiFrame(0x7f, "<sip:copy@pbx>")});
  const CallLog call163 = writeCallLog(withText(163, lastHeld));
  ASSERT_FALSE(HasFailure());

  auto range = [](int from, int to) {
    std::set<int> out;
    for (int call = from; call < to; ++call) out.insert(call);
    return out;
  };
  struct Row {
    const char* name;
    const CallLog* log;
    std::string held;
    std::function<void(zelvat_test::DamagedBox&)> damage;
    std::set<int> shown;  // calls that must be listed
  };
  auto cut = [](zelvat_test::DamagedBox& d, size_t at) {
    d.bytes.resize(at);
    d.origin.resize(at);
  };
  // Letters put in (as a sender may add them to a name) at `at`.
  auto putIn = [](zelvat_test::DamagedBox& d, size_t at, size_t count) {
    d.bytes.insert(d.bytes.begin() + static_cast<long>(at), count, 'x');
    d.origin.insert(d.origin.begin() + static_cast<long>(at), count, zelvat_test::kNoOrigin);
  };
  auto zero = [](zelvat_test::DamagedBox& d, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (d.bytes[i] != 0) d.origin[i] = zelvat_test::kNoOrigin;
      d.bytes[i] = 0;
    }
  };
  const auto held120 = heldEnds(call120, twoCalls);
  const auto held5 = heldEnds(call5, inventing);
  const auto held5Next = heldEnds(call5Next, nextKeys);
  const auto held2 = heldEnds(call2, smallBox);
  const auto held33 = heldEnds(call33, deleting);
  const auto held163 = heldEnds(call163, lastHeld);
  std::vector<Row> rows = {
      {"a call holding two calls' frames, the call log cut right after them", &call120, twoCalls,
       [&](auto& d) { cut(d, held120[2]); }, range(0, 120)},
      // Bytes of calls put in again before the frames call 120's text holds,
      // its length leading into them: the head of call 52 they end in (its
      // first 12 bytes), behind copies of calls read before, leads into the
      // middle of the first frame. Neither frame becomes a call.
      {"the bytes from inside call 47 to call 52's head put in again before the frames call 120's text holds, the "
       "call log cut right after them",
       &call120, twoCalls,
       [&](auto& d) {
         const size_t from = call120.starts[47] + 30, to = call120.starts[52] + 12;
         std::vector<uint8_t> run(d.bytes.begin() + static_cast<long>(from), d.bytes.begin() + static_cast<long>(to));
         std::vector<size_t> origins(d.origin.begin() + static_cast<long>(from), d.origin.begin() + static_cast<long>(to));
         d.bytes.insert(d.bytes.begin() + static_cast<long>(held120[0]), run.begin(), run.end());
         d.origin.insert(d.origin.begin() + static_cast<long>(held120[0]), origins.begin(), origins.end());
         cut(d, held120[2] + run.size());
         EXPECT_LT(call120.end(120), held120[0] + run.size() - 12);
         const size_t reach = held120[0] + run.size() - 12 + (call120.end(52) - call120.starts[52]);
         EXPECT_GT(reach, held120[0] + run.size());
         EXPECT_LT(reach, held120[1] + run.size());
       },
       range(0, 120)},
      // Bytes put in inside call 120's remote party, before the frames it
      // holds, more than lie between them and its end: its length ends in
      // them, where no frame starts, and the log is cut right after the
      // frames. Neither becomes a call.
      {"300 bytes put in inside call 120's remote party before the frames it holds, the call log cut right after "
       "them",
       &call120, twoCalls,
       [&](auto& d) {
         putIn(d, held120[0], 300);
         cut(d, held120[2] + 300);
         EXPECT_LT(call120.end(120), held120[0] + 300);
       },
       range(0, 120)},
      {"600 bytes put in inside call 120's remote party before the frames it holds, the call log cut right after "
       "them",
       &call120, twoCalls,
       [&](auto& d) {
         putIn(d, held120[0], 600);
         cut(d, held120[2] + 600);
       },
       range(0, 120)},
      {"the call log cut right after the second frame call 5's text holds", &call5, inventing,
       [&](auto& d) { cut(d, held5[2]); }, range(0, 5)},
      {"call 5's text holding frames of calls 6 and 7, the call log cut right after them", &call5Next, nextKeys,
       [&](auto& d) { cut(d, held5Next[2]); }, range(0, 5)},
      // Call 1 keeps its head, and its length leads into the zeroed range:
      // the calls behind it are kept in the copy.
      {"one zeroed range over call 2's first bytes, its text holding a small box file", &call2, smallBox,
       [&](auto& d) { zero(d, call2.starts[1] + 40, held2[0] - 2); }, range(0, 1)},
      {"a zeroed range and a swap that puts call 33's held frames on a call's start", &call33, deleting,
       [&](auto& d) {
         zero(d, 8192, 8192 + 512);
         size_t length = held33.back() - held33.front();
         std::swap_ranges(d.bytes.begin() + static_cast<long>(held33.front()),
                          d.bytes.begin() + static_cast<long>(held33.back()),
                          d.bytes.begin() + static_cast<long>(call33.starts[150]));
         std::swap_ranges(d.origin.begin() + static_cast<long>(held33.front()),
                          d.origin.begin() + static_cast<long>(held33.back()),
                          d.origin.begin() + static_cast<long>(call33.starts[150]));
         (void)length;
       },
       // Call 33, whose held frames the swap took out, keeps its head: the
       // calls from it on are kept in the copy.
       range(0, 33)},
      {"a swap that puts call 33's held frames right before a call", &call33, deleting,
       [&](auto& d) {
         size_t length = held33.back() - held33.front();
         size_t to = call33.starts[150] - length;
         std::swap_ranges(d.bytes.begin() + static_cast<long>(held33.front()),
                          d.bytes.begin() + static_cast<long>(held33.back()), d.bytes.begin() + static_cast<long>(to));
         std::swap_ranges(d.origin.begin() + static_cast<long>(held33.front()),
                          d.origin.begin() + static_cast<long>(held33.back()), d.origin.begin() + static_cast<long>(to));
       },
       // The deletions lead the run to the end: it is kept in the copy.
       range(0, 33)},
      {"a bit flipped in the length field of the last frame call 163's text holds", &call163, lastHeld,
       [&](auto& d) {
         d.bytes[held163[0] + 2] ^= 0x40;
         d.origin[held163[0] + 2] = zelvat_test::kNoOrigin;
       },
       range(164, kCalls)},
      // Call 165's length field leads into the middle of call 166, moved
      // 48 bytes ahead: the calls behind are kept in the copy (bytes put in
      // before frames a call's text holds read the same, see call 120's).
      {"48 bytes taken out of call 165", &call163, lastHeld,
       [&](auto& d) {
         auto from = static_cast<long>(call163.starts[165] + 20);
         d.bytes.erase(d.bytes.begin() + from, d.bytes.begin() + from + 48);
         d.origin.erase(d.origin.begin() + from, d.origin.begin() + from + 48);
       },
       range(0, 165)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CallLog& log = *row.log;
    const auto box = writtenBox(log, {row.held});
    zelvat_test::DamagedBox d = unchanged(log);
    row.damage(d);
    auto w = mainWorker();
    Shown shown = showDamaged(w, d.bytes);
    auto verdict = judgeCalls(log, box, d, shown);
    EXPECT_TRUE(verdict.ok()) << verdict.text();
    std::set<int64_t> listed;
    for (const auto& [key, uri] : shown.listed) listed.insert(key);
    for (int call : row.shown) EXPECT_TRUE(listed.count(call)) << "call " << call << " is not listed";
    expectTold(w, shown, verdict);
    std::set<int64_t> whole;
    for (size_t call = 0; call < box.records(); ++call)
      if (zelvat_test::wholeAt(box, d, call)) whole.insert(static_cast<int64_t>(call));
    int64_t key = add(w, "<sip:new@pbx>");
    EXPECT_FALSE(whole.count(key) || listed.count(key)) << key;
    stopWorkers();
  }
}

// The data folder replaced by a file of the same name while the program
// runs: no call added after that is acknowledged (it cannot be kept), and
// the user is told.
TEST_F(DamagedCallLogTest, CallsAddedAfterTheFolderBecameAFileFailAndTheUserIsTold) {
  fs::path folder = dir.path();
  auto w = mainWorker();
  auto calls = plainCalls();
  calls.erase(calls.begin() + 20, calls.end());
  awaitOn(w, [calls] { return storeCalls(calls); });
  fs::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  int acknowledged = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      awaitOn(w, [] { return addCall("<sip:after@pbx>"); });
      ++acknowledged;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(acknowledged, 0);
  std::string file = (folder / "call_log.zelvat").string();
  ASSERT_TRUE(waitUntil([&] { return !runOn(w, bannerTexts).empty(); }));
  auto shown = runOn(w, bannerTexts);
  ASSERT_EQ(shown.size(), 1u);
  std::string told = runOn(w, [&] { return S::current().storedDataNotWritten(file, ""); });
  EXPECT_EQ(shown[0].rfind(told, 0), 0u) << shown[0];
  stopWorkers();
  fs::remove(folder);
  fs::create_directory(folder);
}
