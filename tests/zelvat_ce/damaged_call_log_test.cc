// A call log of 200 calls with damage in its box file, opened through the
// application's store helper: every intact call is listed after the reopen
// and no call is made up, the user is told how many calls were lost (or that
// the number is not known), the rewritten file holds exactly the intact calls
// (read back by the tests' own frame reader), no key of a lost call is given
// again, also after a restart, and the next start finds the box whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "app/stored_data_notices.h"
#include "config/call_data.h"
#include "config/stored_adapters.h"
#include "config/zelvat_registrar.h"
#include "helper/zelvat_helper.h"
#include "helper/zelvat_init.h"
#include "isolate_test_util.h"
#include "l10n/s.h"
#include "test_util.h"
#include "zelvat_ce/binary/little_endian.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::StorageWorkerTest;

namespace {

constexpr int kCalls = 200;
using Listing = std::vector<std::pair<int64_t, std::string>>;

std::string uriOf(int call) { return "\"Caller " + std::to_string(call) + "\" <sip:" + std::to_string(call) + "@pbx>"; }

// Calls with fixed start times, so that their frames can be made here too.
CallData callOf(int call, std::string uri) {
  CallData c(std::move(uri), Direction::incoming);
  c.start = 1700000000000 + int64_t{call} * 1000;
  return c;
}
std::vector<CallData> plainCalls() {
  std::vector<CallData> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(callOf(i, uriOf(i)));
  return calls;
}

// The frame the store writes for a call, made with the application's adapters.
std::vector<uint8_t> frameOf(int64_t key, const CallData& call) {
  TypeRegistryImpl registry;
  IsolatedZelvatRegistrar::registerAdapters(registry);
  BinaryWriterImpl writer(registry);
  writer.writeFrame(Frame(Key(key), toStoredValue(call)), std::nullopt);
  return writer.toBytes();
}
bool ascii(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x80; });
}
std::optional<int64_t> intKeyOf(const std::vector<uint8_t>& frame) {
  if (frame.size() < 9 || frame[4] != 0) return std::nullopt;
  return int64_t{frame[5]} | int64_t{frame[6]} << 8 | int64_t{frame[7]} << 16 | int64_t{frame[8]} << 24;
}

// Three frames that, if they were taken for records, would change call 5,
// delete another call and add a key no call ever had; all their bytes are
// ASCII, so a call's text can hold them (as a value holds a file copied
// whole). Their calls start at 0, a number of zero bytes.
std::string framesInAText() {
  auto asciiFrame = [](int64_t key, const std::string& uri) {
    for (int variant = 0; variant < 100000; ++variant) {
      CallData call(uri + " " + std::to_string(variant), Direction::incoming);
      call.start = 0;
      auto frame = frameOf(key, call);
      if (ascii(frame)) return frame;
    }
    ADD_FAILURE() << "no frame of ASCII bytes for " << uri;
    return std::vector<uint8_t>{};
  };
  std::vector<uint8_t> bytes = asciiFrame(5, "\"Intruder\" <sip:intruder@evil>");
  for (uint32_t key = 6; key < 200; ++key) {
    auto deletion = zelvat_test::deletionFrame(key);
    if (!ascii(deletion)) continue;
    bytes.insert(bytes.end(), deletion.begin(), deletion.end());
    break;
  }
  auto added = asciiFrame(0x7f7f, "<sip:never@written>");
  bytes.insert(bytes.end(), added.begin(), added.end());
  return std::string(bytes.begin(), bytes.end());
}

// Coroutines take their inputs by value.
rt::Task<void> storeCalls(std::vector<CallData> calls) {
  auto log = co_await ZelvatHelper::instance().callLog();
  for (const auto& call : calls) {
    auto adding = log->add(toStoredValue(call));
    (void)co_await adding;
  }
}

// The call log as the call-log view lists it: key and remote party.
rt::Task<Listing> listCalls() {
  auto log = co_await ZelvatHelper::instance().callLog();
  auto reading = log->toMap();
  Entries entries = co_await reading;
  Listing calls;
  for (const auto& [key, value] : entries) calls.emplace_back(key.asInt(), fromStoredValue<CallData>(value)->uri);
  co_return calls;
}

rt::Task<int64_t> addCall(std::string uri) {
  auto log = co_await ZelvatHelper::instance().callLog();
  auto adding = log->add(toStoredValue(CallData(uri, Direction::outgoing)));
  co_return co_await adding;
}

std::vector<std::string> bannerTexts() {
  std::vector<std::string> texts;
  for (const auto& toast : navigatorKey().toasts()) texts.push_back(toast.text);
  return texts;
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

enum class Told { counted, uncounted, nothing };

class DamagedCallLogTest : public StorageWorkerTest {
 protected:
  // A worker that tells its user of damage (in English) and reaches the
  // store through its helper.
  std::shared_ptr<rt::Worker> mainWorker() {
    auto w = worker("main");
    std::string path = dir.path().string();
    runOn(w, [path] {
      S::load("en_US");
      installStoredDataNotices();
      ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, std::chrono::seconds(5)));
    });
    return w;
  }
  fs::path boxFile() const { return dir.path() / "call_log.zelvat"; }
  std::vector<fs::path> copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("call_log.zelvat.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  }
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

  // What the user is told of the lost calls, in the worker's language.
  std::string told(const std::shared_ptr<rt::Worker>& w, Told how, size_t lost, const std::string& copy) {
    return runOn(w, [&] {
      return how == Told::counted ? S::current().storedDataRecordsLost(static_cast<int64_t>(lost), copy)
                                  : S::current().storedDataRecordsLostUncounted(copy);
    });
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
  std::set<int> twoPages = pageCalls({4096, 12288});
  for (int call = *plain.callsIn(4096, 8192).rbegin(); call <= *plain.callsIn(12288, 16384).begin(); ++call)
    twoPages.insert(call);
  std::set<int> tornBatch;  // the calls not whole before the file's end at 12288
  for (int call = 0; call < kCalls; ++call)
    if (plain.end(call) > 3 * 4096) tornBatch.insert(call);
  std::set<int> pageAndFlip = pageCalls({8192});
  pageAndFlip.insert(170);

  const Case cases[] = {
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
      {"a call holding frames, its length one byte longer", &holding, [&](auto& b) { b[holding.starts[60]] += 1; },
       {60}},
      {"a call holding frames, its length leading onto the second of them", &holding,
       [&](auto& b) { setLength(holding, b, 60, static_cast<uint32_t>(secondHeldFrame - holding.starts[60])); }, {60}},
      {"a call holding frames, its first bytes zeroed", &holding,
       [&](auto& b) { std::fill_n(b.begin() + static_cast<long>(holding.starts[60]), 9, 0); }, {60}, Told::uncounted},
      // Never dropped an intact call, nor counted wrongly.
      {"a length field leading onto a later call's start", &plain,
       [&](auto& b) { setLength(plain, b, 50, static_cast<uint32_t>(plain.starts[53] - plain.starts[50])); }, {50}},
      {"a zeroed 4 KB page", &plain, [&](auto& b) { zeroPage(b, 8192); }, pageCalls({8192}), Told::uncounted},
      {"a zeroed 4 KB page and a flip in a later call", &plain,
       [&](auto& b) {
         zeroPage(b, 8192);
         flipInside(plain, b, 170);
       },
       pageAndFlip, Told::uncounted},
      // Good frames between two stretches whose length fields are both broken
      // may be a value's contents: they stay in the copy.
      {"two zeroed pages: the calls between them stay in the copy", &plain,
       [&](auto& b) {
         zeroPage(b, 4096);
         zeroPage(b, 12288);
       },
       twoPages, Told::uncounted},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallLog& log = *c.log;
    removeCopies();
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
      std::string text = told(w, c.told, c.lost.size(), kept[0].string());
      EXPECT_TRUE(waitUntil([&] { return !runOn(w, bannerTexts).empty(); }));
      EXPECT_EQ(runOn(w, bannerTexts), std::vector<std::string>{text});
      std::vector<uint8_t> lostBytes;
      for (int call : c.lost)
        lostBytes.insert(lostBytes.end(), bytes.begin() + static_cast<long>(log.starts[call]),
                         bytes.begin() + static_cast<long>(std::min(log.end(call), bytes.size())));
      EXPECT_EQ(zelvat_test::readFile(kept[0]), lostBytes);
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

// Random damage, seeded (ZELVAT_DAMAGE_SEED, ZELVAT_DAMAGE_TRIES for a long
// run): one to three damages, each in calls of its own (and not next to
// another's), at most one of them wide (a zeroed range of up to 4 KB, or a
// few random bytes over a length field and more), none of those at the very
// end (a zeroed end reads as a write a crash cut). Every intact call is
// listed and nothing else, the notice gives the number lost (always when
// each damage is one byte or a length field), no key whose bytes the copy
// holds is given again, and the rewritten file holds exactly the listed calls.
TEST_F(DamagedCallLogTest, RandomDamageKeepsEveryIntactCallAndMakesNoneUp) {
  auto withFrames = plainCalls();
  withFrames[60] = callOf(60, "\"Caller 60\" <sip:60@pbx> " + framesInAText());
  const CallLog log = writeCallLog(withFrames);
  const char* seedText = std::getenv("ZELVAT_DAMAGE_SEED");
  const char* triesText = std::getenv("ZELVAT_DAMAGE_TRIES");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 20250611u;
  const int tries = triesText ? std::atoi(triesText) : 300;
  std::mt19937 random(seed);
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(random); };
  const int last = kCalls - 1;

  for (int attempt = 0; attempt < tries && !HasFailure(); ++attempt) {
    auto bytes = log.bytes;
    std::set<int> touched;  // calls damaged, and their neighbours
    bool oneByteEach = true;
    std::string what;
    int events = static_cast<int>(uniform(1, 3));
    // The wide damage, if any, first: the others go where it did not.
    bool wide = uniform(0, 1) == 1;
    for (int e = 0; e < events; ++e) {
      int call = 0;
      do call = static_cast<int>(uniform(0, wide && e == 0 ? last - 2 : last));
      while (touched.count(call));
      size_t at = uniform(log.starts[call], log.end(call) - 1);
      int kind = wide && e == 0 ? static_cast<int>(uniform(4, 5)) : static_cast<int>(uniform(0, 3));
      size_t from = at, to = at + 1;
      switch (kind) {
        case 0:
          bytes[at] ^= static_cast<uint8_t>(1u << uniform(0, 7));
          what += " flip@" + std::to_string(at);
          break;
        case 1:
          bytes[at] = static_cast<uint8_t>(bytes[at] + uniform(1, 255));
          what += " byte@" + std::to_string(at);
          break;
        case 2:
          from = log.starts[call] + uniform(0, 3);
          to = from + 1;
          bytes[from] ^= static_cast<uint8_t>(1u << uniform(0, 7));
          what += " length-bit@" + std::to_string(from);
          break;
        case 3: {
          from = log.starts[call];
          to = from + 4;
          auto length = static_cast<uint32_t>(uniform(0, 2 * log.bytes.size()));
          for (int i = 0; i < 4; ++i) bytes[from + i] = static_cast<uint8_t>(length >> (8 * i));
          what += " length@" + std::to_string(from);
          break;
        }
        case 4:
        case 5: {
          // Wide: up to the start of the call before the last.
          size_t limit = log.starts[last - 1];
          if (kind == 4) {
            to = std::min(limit, at + uniform(16, 4096));
            std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(to), 0);
            what += " zeroed@" + std::to_string(at) + "-" + std::to_string(to);
          } else {
            from = log.starts[call] + uniform(0, 3);
            to = std::min(limit, from + uniform(5, 32));
            for (size_t i = from; i < to; ++i) bytes[i] = static_cast<uint8_t>(uniform(0, 255));
            what += " random@" + std::to_string(from) + "-" + std::to_string(to);
          }
          oneByteEach = false;
          break;
        }
      }
      for (int hit : log.callsIn(from, to))
        for (int n = hit - 1; n <= hit + 1; ++n) touched.insert(n);
    }
    std::set<int> lost;
    for (int i = 0; i < kCalls; ++i)
      if (!std::equal(log.bytes.begin() + static_cast<long>(log.starts[i]),
                      log.bytes.begin() + static_cast<long>(log.end(i)),
                      bytes.begin() + static_cast<long>(log.starts[i])))
        lost.insert(i);
    if (lost.empty()) continue;  // a random byte the same as before
    SCOPED_TRACE("seed " + std::to_string(seed) + ", try " + std::to_string(attempt) + ":" + what);

    removeCopies();
    zelvat_test::writeFile(boxFile(), bytes);
    auto w = mainWorker();
    Listing expected = listingWithout(log, lost);
    Listing listed = awaitOn(w, [] { return listCalls(); });
    ASSERT_EQ(listed, expected) << difference(listed, expected);
    auto kept = copies();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return !runOn(w, bannerTexts).empty(); }));
    auto shown = runOn(w, bannerTexts);
    std::string counted = told(w, Told::counted, lost.size(), kept[0].string());
    if (oneByteEach) {
      EXPECT_EQ(shown, std::vector<std::string>{counted});
    } else if (shown != std::vector<std::string>{counted}) {
      EXPECT_EQ(shown, std::vector<std::string>{told(w, Told::uncounted, 0, kept[0].string())});
    }

    // No key of a listed call, nor of a lost call whose key the copy holds.
    std::set<int64_t> taken;
    for (const auto& [key, uri] : expected) taken.insert(key);
    for (int call : lost)
      if (std::equal(log.bytes.begin() + static_cast<long>(log.starts[call] + 4),
                     log.bytes.begin() + static_cast<long>(log.starts[call] + 9),
                     bytes.begin() + static_cast<long>(log.starts[call] + 4)))
        taken.insert(call);
    int64_t key = add(w, "<sip:new@pbx>");
    EXPECT_FALSE(taken.count(key)) << key;
    expected.emplace_back(key, "<sip:new@pbx>");
    stopWorkers();
    expectFileHolds(log, expected, {key});
    if (attempt % 8 == 0) {
      auto again = mainWorker();
      int64_t next = add(again, "<sip:again@pbx>");
      EXPECT_FALSE(taken.count(next) || next == key) << next;
      stopWorkers();
    }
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
