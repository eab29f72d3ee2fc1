// The store's promises under damage, through the engine with byte-list
// values (as the storage worker keeps them), on real box files: a record
// written is never lost (listed, or whole in the rescue copy), none is made
// up (no frame a value holds becomes a record, changes one or deletes one),
// and what is not shown is counted. A table of damages to values that hold
// frames, and a seeded random run of damage anywhere (ZELVAT_PROMISE_SEEDS,
// ZELVAT_PROMISE_TRIES for a long run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "random_damage.h"
#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/box/zelvat.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::DamagedBox;
using zelvat_test::WrittenBox;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Records are keyed by numbers (as the call log's are) or by texts (as the
// messages box's conversations are); record i has the i-th key either way.
enum class Keys { numbers, texts };
const char* nameOf(Keys keys) { return keys == Keys::numbers ? "number keys" : "text keys"; }
Key keyOf(Keys keys, int64_t record) {
  if (keys == Keys::numbers) return Key(record);
  return Key("caller" + std::to_string(record) + "@pbx.example");
}

Bytes frame(const Key& key, const Bytes& value) { return zelvat_test::encodeFrames({Frame(key, Value::bytes(value))}); }
Bytes frame(int64_t key, const Bytes& value) { return frame(Key(key), value); }
Bytes deletion(const Key& key) { return zelvat_test::encodeFrames({Frame::deletion(key)}); }
Bytes deletion(uint32_t key) { return zelvat_test::deletionFrame(key); }
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A record's value: bytes around frames it holds (as a value holds a file
// copied whole, or a caller's name made of frames).
struct Held {
  Bytes before, frames, after;
  std::vector<size_t> lengths;  // of each frame in `frames`
};

// Frames back to back, with their lengths.
Held holding(std::initializer_list<Bytes> frames, Bytes before = bytesOf("held: "), Bytes after = bytesOf(" end")) {
  Held held{std::move(before), {}, std::move(after), {}};
  for (const auto& f : frames) {
    held.frames.insert(held.frames.end(), f.begin(), f.end());
    held.lengths.push_back(f.size());
  }
  return held;
}

Bytes plainValue(size_t record) {
  std::string text = "\"Caller " + std::to_string(record) + "\" <sip:" + std::to_string(record) + "@pbx>";
  Bytes value = bytesOf(text);
  // A start time and a duration, as numbers are stored.
  for (int i = 0; i < 16; ++i) value.push_back(static_cast<uint8_t>((record * 131 + static_cast<size_t>(i) * 7) & 0xff));
  return value;
}

// Records with keys 0.. (or their texts) in file order, each a byte list;
// `held` values hold frames. The value of record i is values[i].
struct WrittenRecords {
  WrittenBox file;
  std::vector<Bytes> values;
  Keys keys = Keys::numbers;
};

WrittenRecords writeBox(size_t records, const std::map<size_t, Held>& held, Keys keys = Keys::numbers) {
  WrittenRecords box;
  box.keys = keys;
  for (size_t i = 0; i < records; ++i) {
    Bytes value = plainValue(i);
    size_t heldAt = 0;
    if (auto it = held.find(i); it != held.end()) {
      const Held& h = it->second;
      heldAt = value.size() + h.before.size();
      value = joined({value, h.before, h.frames, h.after});
    }
    box.file.starts.push_back(box.file.bytes.size());
    // Length field, key (5 bytes, or 2 and its text), type and byte count
    // (5 bytes): where the value's bytes start in the frame.
    Key key = keyOf(keys, static_cast<int64_t>(i));
    size_t valueAt = box.file.bytes.size() + 4 + (key.isInt() ? 5 : 2 + key.asString().size()) + 5;
    Bytes written = frame(key, value);
    box.file.bytes.insert(box.file.bytes.end(), written.begin(), written.end());
    if (auto it = held.find(i); it != held.end()) {
      size_t at = valueAt + heldAt;
      for (size_t length : it->second.lengths) {
        box.file.heldFrames.emplace_back(at, at + length);
        at += length;
      }
    }
    box.values.push_back(std::move(value));
  }
  return box;
}

// What an open of the damaged file shows: every entry, the engine's notice,
// the rescue copy, and the key a record added then gets.
struct Opened {
  std::map<int64_t, Bytes> listed;  // by record (see recordOf)
  std::vector<std::string> unknownKeys;  // listed keys that no record has
  std::vector<std::pair<size_t, size_t>> dropped;
  std::optional<Bytes> copy;
  std::optional<int64_t> count;  // records told lost, when told exactly
  std::optional<int64_t> least;  // the least number, when not
  bool told = false;
  bool toldHidden = false;  // that frames passing their checks are among them
  int64_t added = -1;
};

class DamagePromiseTest : public ::testing::Test {
 protected:
  fs::path boxFile() const { return tmp.path() / "box.zelvat"; }
  std::vector<fs::path> copies() const { return zelvat_test::rescueCopies(tmp.path(), "box"); }

  // Which record a key belongs to: the number of a number key, the record
  // whose text a text key is; -1 for none.
  static int64_t recordOf(Keys keys, const Key& key) {
    if (keys == Keys::numbers) return key.isInt() ? key.asInt() : -1;
    if (key.isInt()) return -1;
    const std::string text = key.asString();
    const std::string prefix = "caller", suffix = "@pbx.example";
    if (text.size() <= prefix.size() + suffix.size() || text.rfind(prefix, 0) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
      return -1;
    std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
    return keyOf(keys, std::stoll(digits)) == key ? std::stoll(digits) : -1;
  }

  // Opens the damaged bytes as box "box"; with `addOne`, a record is added
  // (by `add`, a number key) and closed.
  Opened open(const Bytes& bytes, bool addOne = true, Keys keys = Keys::numbers) {
    for (const auto& copy : copies()) fs::remove(copy);
    zelvat_test::writeFile(boxFile(), bytes);
    zelvat_test::LogCapture log;
    Opened o;
    {
      ZelvatImpl store;
      store.init(tmp.path().string());
      auto box = store.openBox("box");
      for (const auto& key : box->keys()) {
        int64_t record = recordOf(keys, key);
        if (record < 0) o.unknownKeys.push_back(key.isInt() ? std::to_string(key.asInt()) : key.asString());
        else o.listed[record] = box->get(key).asBytes();
      }
      if (addOne) o.added = box->add(Value::bytes(bytesOf("added")));
      box->close();
    }
    for (const auto& line : log.lines) {
      if (line.find("The damaged part of") == std::string::npos) continue;
      o.told = true;
      o.toldHidden = line.find("frames that pass their checks are hidden") != std::string::npos;
      o.dropped = zelvat_test::droppedRanges(line);
      if (auto at = line.find("(at least "); at != std::string::npos) o.least = std::stoll(line.substr(at + 10));
      if (line.find("how many is not known") != std::string::npos) continue;
      auto at = line.find(" record");
      auto digits = line.rfind(", ", at);
      if (at != std::string::npos && digits != std::string::npos) o.count = std::stoll(line.substr(digits + 2, at - digits - 2));
    }
    auto kept = copies();
    if (kept.size() == 1) o.copy = zelvat_test::readFile(kept[0]);
    return o;
  }

  zelvat_test::Verdict judge(const WrittenRecords& box, const DamagedBox& d, const Opened& o) {
    std::map<int64_t, bool> listed;
    for (const auto& [key, value] : o.listed)
      listed[key] = key >= 0 && static_cast<size_t>(key) < box.values.size() && box.values[static_cast<size_t>(key)] == value;
    auto verdict = zelvat_test::judge(box.file, d, listed, o.dropped, o.copy);
    for (const auto& key : o.unknownKeys) verdict.madeUp.push_back("a key never written: " + key);
    return verdict;
  }

  TempDir tmp;
};

DamagedBox unchanged(const WrittenRecords& box) {
  DamagedBox d{box.file.bytes, {}, ""};
  for (size_t i = 0; i < d.bytes.size(); ++i) d.origin.push_back(i);
  return d;
}

// Edits of a damaged copy that keep track of where its bytes came from.
void cutAt(DamagedBox& d, size_t at) {
  d.bytes.resize(at);
  d.origin.resize(at);
}
void zero(DamagedBox& d, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (d.bytes[i] != 0) d.origin[i] = zelvat_test::kNoOrigin;
    d.bytes[i] = 0;
  }
}
void flip(DamagedBox& d, size_t at, uint8_t bits) {
  d.bytes[at] ^= bits;
  d.origin[at] = zelvat_test::kNoOrigin;
}
void takeOut(DamagedBox& d, size_t from, size_t length) {
  d.bytes.erase(d.bytes.begin() + static_cast<long>(from), d.bytes.begin() + static_cast<long>(from + length));
  d.origin.erase(d.origin.begin() + static_cast<long>(from), d.origin.begin() + static_cast<long>(from + length));
}
void putIn(DamagedBox& d, size_t at, const Bytes& bytes) {
  d.bytes.insert(d.bytes.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
  d.origin.insert(d.origin.begin() + static_cast<long>(at), bytes.size(), zelvat_test::kNoOrigin);
}
void setLength(DamagedBox& d, size_t at, uint32_t length) {
  for (size_t i = 0; i < 4; ++i) {
    d.bytes[at + i] = static_cast<uint8_t>(length >> (8 * i));
    d.origin[at + i] = zelvat_test::kNoOrigin;
  }
}
void swapRuns(DamagedBox& d, size_t first, size_t second, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    std::swap(d.bytes[first + i], d.bytes[second + i]);
    std::swap(d.origin[first + i], d.origin[second + i]);
  }
}

}  // namespace

// Values holding frames that, taken for records, would change or delete
// records written before the damage, or add ones never written; the file
// damaged around them. Every record whose frame is whole is listed or kept
// in the copy, none is made up, and the records behind a single damage are
// listed.
TEST_F(DamagePromiseTest, FramesHeldInValuesNeverBecomeRecords) {
  const size_t kRecords = 40;
  const Held inventing = holding({frame(2, bytesOf("INVENTED")), frame(777, bytesOf("made up"))});
  const Held nextKeys = holding({frame(6, bytesOf("never written 6")), frame(7, bytesOf("never written 7"))});
  Held smallBox = holding({});
  for (int64_t key = 0; key < 12; ++key) {
    Bytes f = frame(key, bytesOf("FAKE-" + std::to_string(key)));
    smallBox.frames.insert(smallBox.frames.end(), f.begin(), f.end());
    smallBox.lengths.push_back(f.size());
  }
  const Held deletions = holding({deletion(20), deletion(17), frame(32766, bytesOf("far away"))});
  const WrittenRecords box5 = writeBox(kRecords, {{5, inventing}});
  const WrittenRecords box5Next = writeBox(kRecords, {{5, nextKeys}});
  const WrittenRecords box2 = writeBox(kRecords, {{2, smallBox}});
  const WrittenRecords box13 = writeBox(kRecords, {{13, deletions}});
  // Record 30's value ends in a frame whose length field had a bit flipped:
  // it runs past the end of the file.
  Held flippedHeld = holding({frame(31, bytesOf("a copy of 31"))}, bytesOf("held: "), {});
  const WrittenRecords box30 = writeBox(kRecords, {{30, flippedHeld}});
  // Record 1's value: frames, then a long text (its frame is longer than
  // the file up to the end of the frames).
  const WrittenRecords box1Long =
      writeBox(kRecords, {{1, holding({frame(2, bytesOf("INVENTED")), frame(777, bytesOf("made up"))}, bytesOf("held: "),
                                      Bytes(400, 'x'))}});
  // Key 5's value holding frames of keys 6 and 7, then the first bytes of
  // one of key 8 (a frame whose end is cut off).
  const WrittenRecords box5Three = writeBox(
      kRecords, {{5, holding({frame(6, bytesOf("never written 6")), frame(7, bytesOf("never written 7")),
                              frame(8, bytesOf("never written 8, a longer value"))})}});
  // Record 5's value holds the frame of key 6, then a length field that
  // leads to the end of its own frame (as if the frames went on behind it).
  Held nextAndOn = holding({frame(6, bytesOf("never written 6"))}, bytesOf("held: "), bytesOf(" end"));
  {
    auto toEnd = static_cast<uint32_t>(4 + nextAndOn.after.size() + 4);
    for (int b = 0; b < 4; ++b) nextAndOn.frames.push_back(static_cast<uint8_t>(toEnd >> (8 * b)));
  }
  const WrittenRecords box5On = writeBox(kRecords, {{5, nextAndOn}});
  // Text keys, as the messages box has: record 5's value holds the frames of
  // the next two records' keys.
  const WrittenRecords box5Texts =
      writeBox(kRecords,
               {{5, holding({frame(keyOf(Keys::texts, 6), bytesOf("never written 6")),
                             frame(keyOf(Keys::texts, 7), bytesOf("never written 7"))})}},
               Keys::texts);
  auto heldEnd = [](const WrittenRecords& box, size_t index) { return box.file.heldFrames[index].second; };
  auto heldStart = [](const WrittenRecords& box, size_t index) { return box.file.heldFrames[index].first; };

  struct Case {
    const char* name;
    const WrittenRecords* box;
    std::function<void(DamagedBox&)> damage;
    // Records that must be listed (those behind the damage that can be).
    std::set<size_t> shown;
  };
  auto range = [](size_t from, size_t to) {
    std::set<size_t> out;
    for (size_t i = from; i < to; ++i) out.insert(i);
    return out;
  };
  std::vector<Case> cases = {
      {"the file cut right after the second frame key 5's value holds", &box5,
       [&](DamagedBox& d) { cutAt(d, heldEnd(box5, 1)); }, range(0, 5)},
      {"the file cut right after the first frame key 5's value holds", &box5,
       [&](DamagedBox& d) { cutAt(d, heldEnd(box5, 0)); }, range(0, 5)},
      {"key 5's value holding frames of keys 6 and 7, the file cut right after them", &box5Next,
       [&](DamagedBox& d) { cutAt(d, heldEnd(box5Next, 1)); }, range(0, 5)},
      {"one zeroed range over record 2's first bytes, its value holding a small box file", &box2,
       [&](DamagedBox& d) { zero(d, box2.file.starts[2], heldStart(box2, 0) - 2); }, range(3, kRecords)},
      // Record 1's head survives and its length leads into the zeroed bytes,
      // where no frame starts: bytes put in inside it would read the same, so
      // it claims every frame behind (kept in the copy, not shown).
      {"one zeroed range from record 1 into record 2's value, which holds a small box file", &box2,
       [&](DamagedBox& d) { zero(d, box2.file.starts[1] + 20, heldStart(box2, 0)); }, range(0, 1)},
      // The same for record 8 (its length leads into the zeroed range).
      {"a zeroed range and a swap that puts record 13's held frames on a record boundary", &box13,
       [&](DamagedBox& d) {
         zero(d, box13.file.starts[8] + 10, box13.file.starts[9] + 10);
         size_t length = heldEnd(box13, 2) - heldStart(box13, 0);
         swapRuns(d, heldStart(box13, 0), box13.file.starts[25], length);
       },
       range(0, 8)},
      // The held deletions of records read before lie back to back with the
      // records from 25 on: the run is a value's as far as can be told, and
      // kept in the copy.
      {"a swap that puts record 13's held frames right before a record", &box13,
       [&](DamagedBox& d) {
         size_t length = heldEnd(box13, 2) - heldStart(box13, 0);
         swapRuns(d, heldStart(box13, 0), box13.file.starts[25] - length, length);
       },
       range(0, 13)},
      {"a bit flipped in the length field of the last frame record 30's value holds", &box30,
       [&](DamagedBox& d) { flip(d, heldStart(box30, 0) + 3, 0x40); }, range(31, kRecords)},
      // No length field leads to record 1's head (record 0's is zeroed): it
      // still claims the frames its value holds, though its length runs
      // past the whole file (its value's count agrees with it).
      {"record 0's head zeroed, the file cut right after the frames record 1's value holds", &box1Long,
       [&](DamagedBox& d) {
         zero(d, 0, 9);
         cutAt(d, heldEnd(box1Long, 1));
       },
       {}},
      // Record 5's head, which no length field leads to, has lost its
      // value's count and now leads into the frames its value holds: it
      // still claims them (its key is one a record behind the damage could
      // have).
      {"record 4's head and record 5's value count zeroed, bytes put in before the frames of keys 6 and 7 record "
       "5's value holds, the file cut right after them",
       &box5Next,
       [&](DamagedBox& d) {
         zero(d, box5Next.file.starts[4], box5Next.file.starts[4] + 9);
         zero(d, box5Next.file.starts[5] + 9, box5Next.file.starts[5] + 14);
         cutAt(d, heldEnd(box5Next, 1));
         putIn(d, heldStart(box5Next, 0), Bytes(10, 'y'));
       },
       range(0, 4)},
      // Record 5's length field set to lead exactly onto the first frame
      // its value holds, the bytes from inside the second one zeroed to the
      // end (they read as a write a crash cut): no length field leads from
      // that frame to the end of the data.
      {"record 5's length field set to lead onto the first frame (key 6) its value holds, the rest zeroed from "
       "inside the second",
       &box5Next,
       [&](DamagedBox& d) {
         setLength(d, box5Next.file.starts[5], static_cast<uint32_t>(heldStart(box5Next, 0) - box5Next.file.starts[5]));
         zero(d, heldStart(box5Next, 1) + 12, d.bytes.size());
       },
       range(0, 5)},
      // A run of frames behind damage that a cut frame follows is no run up
      // to the end of the data: the cut frame may be one its value holds.
      {"key 5's head zeroed, the file cut inside the third frame its value holds, zero bytes behind", &box5Three,
       [&](DamagedBox& d) {
         zero(d, box5Three.file.starts[5], box5Three.file.starts[5] + 9);
         cutAt(d, heldStart(box5Three, 2) + 20);
         d.bytes.resize(d.bytes.size() + 100, 0);
         d.origin.resize(d.bytes.size(), zelvat_test::kNoOrigin);
       },
       range(0, 5)},
      // Record 25's length field leads into the middle of record 26, moved
      // 24 bytes ahead: the records from 26 on are kept in the copy, not
      // shown, as they cannot be told from frames its value holds that bytes
      // put in moved past its end (the rows below).
      {"24 bytes taken out of record 25's value", &box5,
       [&](DamagedBox& d) { takeOut(d, box5.file.starts[25] + 16, 24); }, range(0, 25)},
      // Frames a value holds moved so that they end the file, their record's
      // head leading into the middle of the first: none of them is taken.
      {"50 bytes put in before the frames of keys 6 and 7 record 5's value holds, the file cut right after them",
       &box5Next,
       [&](DamagedBox& d) {
         putIn(d, heldStart(box5Next, 0), Bytes(50, 'y'));
         cutAt(d, heldEnd(box5Next, 1) + 50);
         // Where record 5's length leads: inside the frame of key 6.
         EXPECT_GT(box5Next.file.end(5), heldStart(box5Next, 0) + 50);
         EXPECT_LT(box5Next.file.end(5), heldEnd(box5Next, 0) + 50);
       },
       range(0, 5)},
      // The same behind records that no length field leads to (record 2's
      // first bytes zeroed), record 5's length leading exactly onto the
      // frame of key 7: the frame of key 6 it leads over is a value's, and
      // so is the one back to back with it.
      {"record 2's first bytes zeroed, 41 bytes put in before the frames record 5's value holds, the file cut right "
       "after them",
       &box5Next,
       [&](DamagedBox& d) {
         zero(d, box5Next.file.starts[2], box5Next.file.starts[2] + 20);
         putIn(d, heldStart(box5Next, 0), Bytes(41, 'y'));
         cutAt(d, heldEnd(box5Next, 1) + 41);
         // Where record 5's length leads: the start of the frame of key 7.
         EXPECT_EQ(box5Next.file.end(5), heldStart(box5Next, 1) + 41);
       },
       range(0, 2)},
  };
  // Bytes put in inside a value before the frames it holds, more than lie
  // between them and the value's end: its length ends in the bytes put in,
  // where no frame starts, and the file is cut right after them. Its length,
  // the frames behind and the end of the file disagree: none is taken.
  for (size_t put : {size_t{300}, size_t{600}})
    for (const WrittenRecords* box : {&box5Next, &box5Texts})
      cases.push_back({"bytes put in before the frames record 5's value holds, its length ending in them, the file cut "
                       "right after them",
                       box,
                       [&, box, put](DamagedBox& d) {
                         putIn(d, heldStart(*box, 0), Bytes(put, 'y'));
                         cutAt(d, heldEnd(*box, 1) + put);
                         EXPECT_LT(box->file.end(5), heldStart(*box, 0) + put);
                       },
                       range(0, 5)});
  // Bytes put in so that record 5's length ends exactly on the frame of key
  // 6 its value holds, and a length field behind that frame leads to where
  // record 5 now ends, onto record 6: neither the held frame nor the records
  // behind it can be told from a value's, so all are kept in the copy.
  cases.push_back({"bytes put in so that record 5's length ends exactly on the frame its value holds, a length field "
                   "behind it leading on to record 6",
                   &box5On,
                   [&](DamagedBox& d) {
                     size_t put = box5On.file.end(5) - heldStart(box5On, 0);
                     putIn(d, heldStart(box5On, 0), Bytes(put, 'y'));
                   },
                   range(0, 5)});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + nameOf(c.box->keys));
    DamagedBox d = unchanged(*c.box);
    c.damage(d);
    Opened o = open(d.bytes, c.box->keys == Keys::numbers, c.box->keys);
    auto verdict = judge(*c.box, d, o);
    EXPECT_TRUE(verdict.ok()) << verdict.text();
    for (size_t record : c.shown) EXPECT_TRUE(o.listed.count(static_cast<int64_t>(record))) << "not shown: " << record;
    // What is hidden is in the copy (the verdict) and told.
    if (verdict.hidden > 0) {
      EXPECT_TRUE(o.told);
      if (o.count) {
        EXPECT_GE(*o.count, static_cast<int64_t>(verdict.hidden));
      }
    }
    EXPECT_FALSE(o.listed.count(o.added) > 0 && o.listed.at(o.added) != bytesOf("added"));
  }
}

// The seeds and tries of a random run: a short run in the suite, or
// ZELVAT_PROMISE_SEEDS ("first-last") and ZELVAT_PROMISE_TRIES for a long one.
std::pair<std::vector<unsigned>, size_t> seedsAndTries(std::vector<unsigned> seeds, size_t tries) {
  if (const char* text = std::getenv("ZELVAT_PROMISE_SEEDS")) {
    seeds.clear();
    unsigned first = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    const char* dash = std::strchr(text, '-');
    unsigned last = dash ? static_cast<unsigned>(std::strtoul(dash + 1, nullptr, 10)) : first;
    for (unsigned s = first; s <= last; ++s) seeds.push_back(s);
  }
  if (const char* text = std::getenv("ZELVAT_PROMISE_TRIES")) tries = std::strtoul(text, nullptr, 10);
  return {seeds, tries};
}

// A box of 120 records of which many hold frames of every kind (keyed as
// `keys` says): copies of earlier records, frames of the next keys and of
// their own key, deletions, a small box file, a frame followed by a length
// field that leads to the end of the value's own frame, and a frame whose
// length field runs past any file.
WrittenRecords boxHoldingFramesOfEveryKind(std::mt19937& random, Keys keys) {
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(random); };
  auto key = [&](size_t record) { return keyOf(keys, static_cast<int64_t>(record)); };
  const size_t kRecords = 120;
  std::map<size_t, Held> held;
  for (size_t i = 0; i < kRecords; ++i) {
    if (uniform(0, 4) != 0) continue;
    std::vector<Bytes> frames;
    for (size_t n = uniform(1, 4); n-- > 0;) {
      switch (uniform(0, 6)) {
        case 0:
          if (i > 0) frames.push_back(frame(key(uniform(0, i - 1)), plainValue(uniform(0, i - 1))));
          break;
        case 1: frames.push_back(frame(key(i + uniform(1, 3)), bytesOf("next " + std::to_string(i)))); break;
        case 2: frames.push_back(frame(key(i), bytesOf("own key, not the value written"))); break;
        case 3: frames.push_back(deletion(key(uniform(0, kRecords - 1)))); break;
        case 4:
          for (size_t k = 0; k < 8; ++k) frames.push_back(frame(key(k), bytesOf("FAKE-" + std::to_string(k))));
          break;
        case 5: frames.push_back(frame(key(uniform(0, 40000)), bytesOf("far"))); break;
        default: {
          // A frame head whose length runs past any file.
          Bytes head = frame(key(i + 1), bytesOf("torn"));
          head[3] = 0x7f;
          head.resize(std::min<size_t>(head.size(), 12 + (keys == Keys::texts ? 24 : 0)));
          frames.push_back(head);
          break;
        }
      }
    }
    Held h{bytesOf("<sip:"), {}, uniform(0, 1) ? bytesOf("@evil>") : Bytes{}, {}};
    for (const auto& f : frames) {
      h.frames.insert(h.frames.end(), f.begin(), f.end());
      h.lengths.push_back(f.size());
    }
    if (uniform(0, 3) == 0) {
      // A length field that leads from here over the rest of the value to
      // the end of the record's own frame (its CRC), as if the frames went
      // on behind it.
      h.after = bytesOf(" and more");
      auto toEnd = static_cast<uint32_t>(4 + h.after.size() + 4);
      for (int b = 0; b < 4; ++b) h.frames.push_back(static_cast<uint8_t>(toEnd >> (8 * b)));
    }
    held[i] = std::move(h);
  }
  return writeBox(kRecords, held, keys);
}

// Random damage anywhere (see damageAtRandom, which puts runs in and takes
// them out inside values that hold frames too) to boxes of frames of every
// kind (see boxHoldingFramesOfEveryKind), with number keys and with text
// keys. Every try: nothing made up, nothing lost, the copy is exactly the
// stretches named, the notice counts exactly what is not listed (or gives a
// least number no greater), a record added gets a key no whole record has
// (number keys), and the next open finds the box as the first left it.
// Files no reader can tell from ones written so (see random_damage.h) are
// counted apart.
class RandomDamageTest : public DamagePromiseTest, public ::testing::WithParamInterface<Keys> {};

TEST_P(RandomDamageTest, LosesNothingAndMakesNothingUp) {
  const Keys keys = GetParam();
  // A short run of several seeds (a bounded time); the figures of the long
  // run are in docs/storage.md.
  auto [seeds, tries] = seedsAndTries({1, 2, 3, 4}, 200);
  const bool numbers = keys == Keys::numbers;
  for (unsigned seed : seeds) {
    std::mt19937 random(seed);
    const WrittenRecords box = boxHoldingFramesOfEveryKind(random, keys);
    const size_t records = box.values.size();
    ASSERT_EQ(zelvat_test::verifyFrames(box.file.bytes), static_cast<long>(records));

    zelvat_test::RunFigures figures;
    for (size_t attempt = 0; attempt < tries && !HasFailure(); ++attempt) {
      DamagedBox d = zelvat_test::damageAtRandom(box.file, random);
      if (d.bytes == box.file.bytes) continue;
      if (const char* only = std::getenv("ZELVAT_PROMISE_ONLY_TRY"); only && std::to_string(attempt) != only) continue;
      SCOPED_TRACE(std::string(nameOf(keys)) + ", seed " + std::to_string(seed) + ", try " + std::to_string(attempt) +
                   ":" + d.what);
      ++figures.tries;
      Opened o = open(d.bytes, numbers, keys);
      auto verdict = judge(box, d, o);
      if (!verdict.ok()) {
        // Files no reader can tell from ones written so (see random_damage.h).
        if (int why = zelvat_test::untellable(box.file, d, verdict)) {
          ++(why == 1 ? figures.readWhole : figures.headless);
          continue;
        }
      }
      figures.madeUp += verdict.madeUp.size();
      figures.lost += verdict.lost.size();
      figures.hidden += verdict.hidden;
      if (verdict.hidden > 0) ++figures.triesHiding;
      ASSERT_TRUE(verdict.ok()) << verdict.text();
      if (verdict.hidden > 0) {
        ASSERT_TRUE(o.copy.has_value()) << "whole records hidden without a copy";
      }
      if (o.told) {
        // Whole records hidden are counted; records the damage removed
        // without a trace (a cut) cannot be.
        if (o.count) {
          ++figures.counted;
          EXPECT_GE(*o.count, static_cast<int64_t>(verdict.hidden)) << "the count told";
          EXPECT_LE(*o.count, static_cast<int64_t>(verdict.notListed)) << "the count told";
        } else {
          ++figures.uncounted;
          EXPECT_LE(o.least.value_or(0), static_cast<int64_t>(verdict.notListed)) << "the least number told";
        }
        // Whole records hidden are told as such.
        if (verdict.hidden > 0) {
          EXPECT_TRUE(o.toldHidden) << "whole records hidden, not told";
        }
      }
      // No whole record's key is given to a new one.
      if (numbers)
        for (size_t record = 0; record < records; ++record)
          if (zelvat_test::wholeAt(box.file, d, record)) {
            EXPECT_NE(o.added, static_cast<int64_t>(record));
          }
      if (attempt % 4 == 0) {
        // The next open finds what the first left: no damage, nothing else.
        auto listedBefore = o.listed;
        if (numbers) listedBefore[o.added] = bytesOf("added");
        Bytes rewritten = zelvat_test::readFile(boxFile());
        Opened again = open(rewritten, false, keys);
        EXPECT_EQ(again.listed, listedBefore);
        EXPECT_FALSE(again.told);
      }
    }
    std::cout << nameOf(keys) << ", " << figures.text(seed) << std::endl;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyKinds, RandomDamageTest, ::testing::Values(Keys::numbers, Keys::texts),
                         [](const auto& info) { return std::string(info.param == Keys::numbers ? "Numbers" : "Texts"); });
