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
#include <mutex>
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
#include "logging/logger.h"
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
  std::set<int> pageAndFlip = pageCalls({8192});
  pageAndFlip.insert(170);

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
      // Good frames between two stretches whose length fields are both broken:
      // their keys go on from the calls before them and lead to those after.
      {"two zeroed pages: the calls between them are listed", &plain,
       [&](auto& b) {
         zeroPage(b, 4096);
         zeroPage(b, 12288);
       },
       pageCalls({4096, 12288}), Told::uncounted},
      {"a call holding frames and a length field that leads to its end, its first bytes zeroed", &crafted,
       [&](auto& b) { std::fill_n(b.begin() + static_cast<long>(crafted.starts[160]), 9, 0); }, {160},
       Told::uncounted},
      // No key read in a dropped stretch is given again.
      {"a byte put in inside call 10, a flip in call 29, the file cut inside call 43", &plain,
       [&](auto& b) {
         flipInside(plain, b, 29);
         b.resize(plain.starts[43] + 40);
         b.insert(b.begin() + static_cast<long>(plain.starts[10] + 40), 0x5a);
       },
       callsFrom(43, {10, 29}), Told::uncounted, true, 44,
       {{plain.starts[10], plain.starts[11] + 1},
        {plain.starts[29] + 1, plain.starts[30] + 1},
        {plain.starts[43] + 1, plain.starts[43] + 41}}},
      // Bytes put in again between two calls: nothing lost, and nothing told
      // as lost.
      {"the bytes from inside call 50 to inside call 52 put in again between calls 120 and 121", &plain,
       [&](auto& b) {
         std::vector<uint8_t> run(b.begin() + static_cast<long>(plain.starts[50] + 30),
                                  b.begin() + static_cast<long>(plain.starts[52] + 30));
         b.insert(b.begin() + static_cast<long>(plain.starts[121]), run.begin(), run.end());
       },
       {}, Told::uncounted, true, kCalls,
       {{plain.starts[121], plain.starts[121] + plain.starts[52] - plain.starts[50]}}},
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
                     callsFrom(110, {}), Told::uncounted, true, 111});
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
      std::string text = told(w, c.told, c.lost.size(), kept[0].string());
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

// A call log damaged at random, with the origin of each byte (its offset in
// the log as written) and whether it was moved.
struct RandomDamage {
  std::vector<uint8_t> bytes;
  std::vector<size_t> origin;
  std::vector<bool> moved;
  std::string what;
  bool oneByteEach = true;  // every damage one byte or a length field
};

// One to three damages, at least two calls apart: flips, random length
// fields, two runs of bytes swapped, a run of bytes put in again elsewhere,
// the file cut inside a call (ten bytes in at least: fewer read as a write a
// crash cut), and at most one wide one (a zeroed range of up to 4 KB, or a
// few random bytes over a length field and more), not at the very end (a
// zeroed end reads as a write a crash cut).
RandomDamage damageAtRandom(const CallLog& log, std::mt19937& random) {
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(random); };
  RandomDamage d{log.bytes, {}, std::vector<bool>(log.bytes.size(), false), "", true};
  for (size_t i = 0; i < log.bytes.size(); ++i) d.origin.push_back(i);
  const int last = kCalls - 1;
  std::set<int> touched;  // calls damaged, and two on either side
  auto touch = [&](size_t from, size_t to) {
    for (int call : log.callsIn(from, to))
      for (int n = call - 2; n <= call + 2; ++n) touched.insert(n);
  };
  auto freeCall = [&](int hi) {
    int call = 0;
    do call = static_cast<int>(uniform(0, static_cast<size_t>(hi)));
    while (touched.count(call));
    return call;
  };
  struct Insert {
    size_t at, from, length;
  };
  std::vector<Insert> inserts;  // applied last, from the back, at offsets as written
  std::optional<size_t> cut;
  int events = static_cast<int>(uniform(1, 3));
  bool wide = uniform(0, 1) == 1;
  for (int e = 0; e < events; ++e) {
    int kind = wide && e == 0 ? static_cast<int>(uniform(5, 6)) : static_cast<int>(uniform(0, 4));
    int call = freeCall(kind >= 5 ? last - 2 : last);
    size_t at = uniform(log.starts[call], log.end(call) - 1);
    size_t from = at, to = at + 1;
    switch (kind) {
      case 0:
        d.bytes[at] ^= static_cast<uint8_t>(1u << uniform(0, 7));
        d.what += " flip@" + std::to_string(at);
        break;
      case 1: {
        from = log.starts[call];
        to = from + 4;
        auto length = static_cast<uint32_t>(uniform(0, 2 * log.bytes.size()));
        for (int i = 0; i < 4; ++i) d.bytes[from + i] = static_cast<uint8_t>(length >> (8 * i));
        d.what += " length@" + std::to_string(from);
        break;
      }
      case 2: {
        size_t length = std::min(uniform(1, 256), log.bytes.size() - at);
        touch(at, at + length);
        int otherCall = freeCall(last);
        size_t other = uniform(log.starts[otherCall], log.end(otherCall) - 1);
        size_t first = std::min(at, other), second = std::max(at, other);
        length = std::min({length, second - first, log.bytes.size() - second});
        for (size_t i = 0; i < length; ++i) {
          std::swap(d.bytes[first + i], d.bytes[second + i]);
          std::swap(d.origin[first + i], d.origin[second + i]);
          d.moved[first + i] = d.moved[second + i] = true;
        }
        from = other;
        to = other + length;
        d.oneByteEach = false;
        d.what += " swap@" + std::to_string(first) + "," + std::to_string(second) + "x" + std::to_string(length);
        break;
      }
      case 3: {
        touch(at, at + 1);
        int sourceCall = freeCall(last);
        size_t source = uniform(log.starts[sourceCall], log.end(sourceCall) - 1);
        size_t length = std::min(uniform(1, 512), log.bytes.size() - source);
        inserts.push_back({at, source, length});
        from = source;
        to = source + length;
        d.oneByteEach = false;
        d.what += " again" + std::to_string(source) + "x" + std::to_string(length) + "@" + std::to_string(at);
        break;
      }
      case 4:
        if (cut) continue;
        cut = std::max(at, log.starts[call] + 10);
        d.oneByteEach = false;
        d.what += " cut@" + std::to_string(*cut);
        break;
      case 5: {
        to = std::min(log.starts[last - 1], at + uniform(16, 4096));
        std::fill(d.bytes.begin() + static_cast<long>(at), d.bytes.begin() + static_cast<long>(to), 0);
        d.oneByteEach = false;
        d.what += " zeroed@" + std::to_string(at) + "-" + std::to_string(to);
        break;
      }
      case 6: {
        from = log.starts[call] + uniform(0, 3);
        to = std::min(log.starts[last - 1], from + uniform(5, 32));
        for (size_t i = from; i < to; ++i) d.bytes[i] = static_cast<uint8_t>(uniform(0, 255));
        d.oneByteEach = false;
        d.what += " random@" + std::to_string(from) + "-" + std::to_string(to);
        break;
      }
    }
    touch(from, to);
  }
  if (cut) {
    d.bytes.resize(*cut);
    d.origin.resize(*cut);
    d.moved.resize(*cut);
  }
  std::sort(inserts.begin(), inserts.end(), [](const Insert& x, const Insert& y) { return x.at > y.at; });
  for (const auto& in : inserts) {
    if (in.at > d.bytes.size()) continue;
    auto at = static_cast<long>(in.at);
    d.bytes.insert(d.bytes.begin() + at, log.bytes.begin() + static_cast<long>(in.from),
                   log.bytes.begin() + static_cast<long>(in.from + in.length));
    std::vector<size_t> origins(in.length);
    for (size_t i = 0; i < in.length; ++i) origins[i] = in.from + i;
    d.origin.insert(d.origin.begin() + at, origins.begin(), origins.end());
    d.moved.insert(d.moved.begin() + at, in.length, true);
  }
  return d;
}

// Random damage, seeded (ZELVAT_DAMAGE_SEED, ZELVAT_DAMAGE_TRIES for a long
// run; see damageAtRandom), to a call log of which three calls hold frames in
// their texts (frames that would invent records, and a copy of a box file).
// Every call whose frame is whole where it was written is listed, and every
// call listed is one as it was written, whole in the file; the notice gives
// the number lost (always when each damage is one byte or a length field) or
// a least number no greater; no key of a listed call, nor of a lost call
// whose key bytes are still in place, is given again; and the rewritten file
// holds exactly the listed calls.
TEST_F(DamagedCallLogTest, RandomDamageKeepsEveryIntactCallAndMakesNoneUp) {
  auto withFrames = plainCalls();
  withFrames[30] = callOf(30, uriOf(30) + " " + boxFileInAText());
  withFrames[60] = callOf(60, uriOf(60) + " " + framesInAText());
  withFrames[110] = callOf(110, uriOf(110) + " " + inventingFrames());
  const CallLog log = writeCallLog(withFrames);
  const char* seedText = std::getenv("ZELVAT_DAMAGE_SEED");
  const char* triesText = std::getenv("ZELVAT_DAMAGE_TRIES");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 20250611u;
  const int tries = triesText ? std::atoi(triesText) : 400;
  std::mt19937 random(seed);

  for (int attempt = 0; attempt < tries && !HasFailure(); ++attempt) {
    RandomDamage d = damageAtRandom(log, random);
    // Where each byte as written now is (not moved), and which calls are
    // whole in place, and whole anywhere.
    std::vector<long> where(log.bytes.size(), -1);
    for (size_t i = 0; i < d.bytes.size(); ++i)
      if (!d.moved[i] && d.bytes[i] == log.bytes[d.origin[i]]) where[d.origin[i]] = static_cast<long>(i);
    auto inPlace = [&](size_t from, size_t to) {
      if (where[from] < 0) return false;
      for (size_t i = from + 1; i < to; ++i)
        if (where[i] != where[from] + static_cast<long>(i - from)) return false;
      return true;
    };
    std::set<int> lost;
    std::set<int64_t> wholeSomewhere;
    std::set<int64_t> keyInPlace;  // lost calls whose key bytes are still in place
    for (int i = 0; i < kCalls; ++i) {
      if (!inPlace(log.starts[i], log.end(i))) lost.insert(i);
      auto frame = log.frame(i);
      if (std::search(d.bytes.begin(), d.bytes.end(), frame.begin(), frame.end()) != d.bytes.end())
        wholeSomewhere.insert(i);
      if (inPlace(log.starts[i] + 4, log.starts[i] + 9)) keyInPlace.insert(i);
    }
    if (d.bytes == log.bytes) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", try " + std::to_string(attempt) + ":" + d.what);

    removeCopies();
    forgetWarnings();
    zelvat_test::writeFile(boxFile(), d.bytes);
    auto w = mainWorker();
    Listing intact = listingWithout(log, lost);
    Listing listed = awaitOn(w, [] { return listCalls(); });
    for (const auto& call : intact)
      ASSERT_NE(std::find(listed.begin(), listed.end(), call), listed.end()) << "missing " << call.first;
    for (const auto& [key, uri] : listed) {
      ASSERT_TRUE(key >= 0 && key < kCalls && wholeSomewhere.count(key)) << "made up " << key;
      ASSERT_EQ(uri, log.calls[static_cast<size_t>(key)].uri) << "made up " << key;
    }
    int64_t lostCount = kCalls - static_cast<int64_t>(listed.size());
    auto kept = copies();
    if (lostCount > 0 || !kept.empty()) {
      ASSERT_EQ(kept.size(), 1u);
      ASSERT_TRUE(waitUntil([&] { return !runOn(w, bannerTexts).empty(); }));
      auto shown = runOn(w, bannerTexts);
      std::string counted = told(w, Told::counted, static_cast<size_t>(lostCount), kept[0].string());
      if (d.oneByteEach) {
        EXPECT_EQ(shown, std::vector<std::string>{counted});
      } else if (shown != std::vector<std::string>{counted}) {
        EXPECT_EQ(shown, std::vector<std::string>{told(w, Told::uncounted, 0, kept[0].string())});
        EXPECT_LE(leastTold().value_or(0), lostCount);
      }
    }

    // No key of a listed call, nor of a lost call whose key is in place.
    std::set<int64_t> taken;
    for (const auto& [key, uri] : listed) taken.insert(key);
    for (int call : lost)
      if (keyInPlace.count(call)) taken.insert(call);
    int64_t key = add(w, "<sip:new@pbx>");
    EXPECT_FALSE(taken.count(key)) << key;
    listed.emplace_back(key, "<sip:new@pbx>");
    stopWorkers();
    expectFileHolds(log, listed, {key});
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
