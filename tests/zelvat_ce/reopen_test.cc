// What opening keeps of a box file: texts and verbatim values stay encoded in
// the loaded bytes until first read, the index is built by replaying the
// frames, and all of it must read back exactly what was written, also after
// compaction, damage and copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <utility>

#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/box/keystore.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/isolate/channel_protocol.h"

using namespace zelvat;
namespace fs = std::filesystem;

namespace {

class ReopenTest : public ::testing::Test {
 protected:
  std::unique_ptr<ZelvatImpl> store(bool isolated = false) {
    auto z = std::make_unique<ZelvatImpl>();
    z->init(tmp.path().string(), "test_suite_storage");
    z->setIsolated(isolated);
    return z;
  }
  fs::path file(const std::string& name) const { return tmp.path() / (name + ".zelvat"); }
  TempDir tmp;
  zelvat_test::LogCapture log;
};

// Texts of every shape a reader could get wrong, and values that are not texts.
Value valueFor(int i) {
  switch (i % 6) {
    case 0: return Value("plain " + std::to_string(i) + std::string(static_cast<size_t>(i % 120), 'x'));
    case 1: return Value(std::string("gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\x9E ") + std::to_string(i));
    case 2: return Value(std::string("nul\0inside", 10) + std::to_string(i));
    case 3: return Value("");
    case 4: return Value(int64_t{i} * 7);
    default: return Value::map({{Value("n"), Value(i)}, {Value("t"), Value(std::to_string(i))}});
  }
}

Key keyFor(int i) { return i % 4 == 0 ? Key(static_cast<int64_t>(i)) : Key("key-" + std::to_string(i)); }

void expectContents(Box& box, const std::map<std::string, std::pair<Key, Value>>& model) {
  ASSERT_EQ(box.length(), static_cast<int64_t>(model.size()));
  for (const auto& [_, entry] : model) ASSERT_EQ(box.get(entry.first), entry.second) << entry.first.toString();
}

}  // namespace

// A small file is loaded on one thread; a large one is read, parsed and
// indexed on three at once, and a larger one read and parsed in two halves
// (whose second half holds the overwrites and deletions of keys first
// written in the first). All must replay to the same entries.
TEST_F(ReopenTest, ValuesReadBackAfterReopenAndCompaction) {
  for (int count : {600, 30000, 110000}) {
    SCOPED_TRACE(count);
    const std::string name = "mixed" + std::to_string(count);
    std::map<std::string, std::pair<Key, Value>> model;
    int64_t obsolete = 0;
    {
      auto z = store();
      auto box = z->openBox(name);
      for (int i = 0; i < count; ++i) {
        box->put(keyFor(i), valueFor(i));
        model[keyFor(i).toString()] = {keyFor(i), valueFor(i)};
      }
      // Overwrites and deletions leave obsolete frames in the file.
      for (int i = 0; i < count; i += 3) {
        box->put(keyFor(i), valueFor(i + 1));
        model[keyFor(i).toString()] = {keyFor(i), valueFor(i + 1)};
      }
      for (int i = 1; i < count; i += 10) {
        box->deleteKey(keyFor(i));
        model.erase(keyFor(i).toString());
      }
      obsolete = box->deletedEntries();
      box->close();
    }
    if (count > 600) {
      ASSERT_GT(fs::file_size(file(name)), 1u << 20) << "large enough for the threads";
    }
    if (count > 30000) {
      ASSERT_GT(fs::file_size(file(name)), 4u << 20) << "large enough to be read in two halves";
    }
    auto z = store();
    auto box = z->openBox(name);
    expectContents(*box, model);
    EXPECT_EQ(box->deletedEntries(), obsolete);
    // In key order: integers first, then texts.
    std::vector<Key> keys = box->keys();
    ASSERT_EQ(keys.size(), model.size());
    for (size_t i = 1; i < keys.size(); ++i) ASSERT_LT(defaultKeyComparator(keys[i - 1], keys[i]), 0) << i;
    // A deletion event carries the value loaded from the file.
    std::vector<BoxEvent> events;
    auto sub = box->watch([&](const BoxEvent& e) { events.push_back(e); });
    box->deleteKey(keyFor(2));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, valueFor(2));
    model.erase(keyFor(2).toString());
    // The next automatic key follows the highest integer key ever written.
    int64_t next = box->add(Value("added"));
    EXPECT_EQ(next, (count - 1) / 4 * 4 + 1);
    model[Key(next).toString()] = {Key(next), Value("added")};
    // The compaction moves every frame; values not read yet still come from the loaded bytes.
    box->compact();
    EXPECT_EQ(box->deletedEntries(), 0);
    expectContents(*box, model);
    box->close();
    auto z2 = store();
    auto again = z2->openBox(name);
    expectContents(*again, model);
    again->close();
  }
}

TEST_F(ReopenTest, VerbatimValuesOfTheStorageWorkerReadBackAfterReopen) {
  TypeRegistryImpl registry;
  registry.registerDefaultAdapters();
  for (int count : {200, 30000}) {
    SCOPED_TRACE(count);
    const std::string name = "raw" + std::to_string(count);
    std::map<std::string, std::pair<Key, Value>> model;
    {
      auto z = store(true);
      auto box = z->openBox(name);
      for (int i = 0; i < count; ++i) {
        Value encoded = Value::bytes(encodeValue(valueFor(i), registry));
        box->put(keyFor(i), encoded);
        model[keyFor(i).toString()] = {keyFor(i), encoded};
      }
      box->close();
    }
    if (count > 200) {
      ASSERT_GT(fs::file_size(file(name)), 1u << 20) << "large enough for the threads";
    }
    auto z = store(true);
    auto box = z->openBox(name);
    expectContents(*box, model);
    for (const auto& [_, entry] : model)
      ASSERT_EQ(decodeValue(box->get(entry.first).asBytes(), registry), decodeValue(entry.second.asBytes(), registry));
    box->compact();
    box->close();
    auto z2 = store(true);
    auto again = z2->openBox(name);
    expectContents(*again, model);
    again->close();
  }
}

TEST_F(ReopenTest, FramesAroundDamageReadBackAfterTheDamagedOneIsDropped) {
  {
    auto z = store();
    auto box = z->openBox("damaged");
    for (int i = 0; i < 50; ++i) box->put(Key("k" + std::to_string(i)), Value("value " + std::to_string(i)));
    box->close();
  }
  auto bytes = zelvat_test::readFile(file("damaged"));
  auto offsets = zelvat_test::frameStarts(bytes);
  size_t frame30 = offsets[31] - offsets[30];
  // A byte inside frame 30's text: its CRC fails, so it alone is dropped.
  bytes[offsets[30] + 12] ^= 0x5A;
  zelvat_test::writeFile(file("damaged"), bytes);
  auto z = store();
  auto box = z->openBox("damaged");
  ASSERT_EQ(box->length(), 49);
  for (int i = 0; i < 50; ++i)
    if (i != 30) {
      ASSERT_EQ(box->get(Key("k" + std::to_string(i))), Value("value " + std::to_string(i)));
    }
  EXPECT_FALSE(box->containsKey(Key("k30")));
  EXPECT_EQ(fs::file_size(file("damaged")), bytes.size() - frame30);
  // Writing on appends where the good frames end.
  box->put(Key("k30"), Value("again"));
  box->close();
  auto z2 = store();
  auto again = z2->openBox("damaged");
  EXPECT_EQ(again->length(), 50);
  EXPECT_EQ(again->get(Key("k30")), Value("again"));
  EXPECT_EQ(again->get(Key("k29")), Value("value 29"));
  EXPECT_EQ(again->get(Key("k49")), Value("value 49"));
  again->close();
}

// A file of many read pieces, whose first frames are far larger than the
// rest (so the room made for frames from the first ones runs out), damaged
// near its end: every frame but the damaged one reads back.
TEST_F(ReopenTest, ALargeFileOfMixedFrameSizesReadsBackAllButItsDamage) {
  constexpr int kLarge = 64, kSmall = 40000;
  {
    auto z = store();
    auto box = z->openBox("pieces");
    for (int i = 0; i < kLarge; ++i) box->put(Key("big" + std::to_string(i)), Value(std::string(4000, char('a' + i % 26))));
    for (int i = 0; i < kSmall; ++i) box->put(Key(int64_t{i}), Value(i));
    box->close();
  }
  ASSERT_GT(fs::file_size(file("pieces")), 1u << 20);
  auto bytes = zelvat_test::readFile(file("pieces"));
  auto starts = zelvat_test::frameStarts(bytes);
  size_t damagedAt = starts[kLarge + kSmall - 10];
  size_t damagedLength = starts[kLarge + kSmall - 9] - damagedAt;
  bytes[damagedAt + 6] ^= 0x5A;
  zelvat_test::writeFile(file("pieces"), bytes);
  auto z = store();
  auto box = z->openBox("pieces");
  ASSERT_EQ(box->length(), kLarge + kSmall - 1);
  for (int i = 0; i < kLarge; ++i) ASSERT_EQ(box->get(Key("big" + std::to_string(i))).asString().size(), 4000u) << i;
  for (int i = 0; i < kSmall; ++i)
    if (i != kSmall - 10) {
      ASSERT_EQ(box->get(Key(int64_t{i})), Value(i)) << i;
    }
  EXPECT_FALSE(box->containsKey(Key(int64_t{kSmall - 10})));
  box->close();
  // Written anew without the damaged frame, and with a deletion frame that
  // keeps the key its damaged bytes read as (above every key there is).
  auto deletion = zelvat_test::deletionFrame((kSmall - 10) ^ 0x5A00);
  EXPECT_EQ(fs::file_size(file("pieces")), bytes.size() - damagedLength + deletion.size());
  EXPECT_EQ(zelvat_test::frameBytes(zelvat_test::readFile(file("pieces"))).back(), deletion);
}

namespace {
// Fills a box with `count` frames of one size (keys "k0000000" on, values of
// 40 characters) and returns that size.
size_t putSameSizeFrames(Box& box, int from, int count) {
  Entries entries;
  for (int i = from; i < from + count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%07d", i);
    entries.emplace_back(Key(std::string(key)), Value(std::string(40, char('a' + i % 26))));
    if (entries.size() == 1000) box.putAll(std::exchange(entries, {}));
  }
  if (!entries.empty()) box.putAll(std::move(entries));
  return 4 + 1 + 1 + 8 + 1 + 4 + 40 + 4;
}
}  // namespace

// A large file is parsed from its middle on at once, from the first place
// there that looks like frames. Inside a value that holds a box file's bytes
// that place is not a frame: the value must read back as it was written,
// and nothing in it may become an entry.
TEST_F(ReopenTest, AValueHoldingFramesAcrossTheMiddleStaysOneValue) {
  std::vector<uint8_t> frames;
  {
    auto z = store();
    auto inner = z->openBox("inner");
    for (int i = 0; i < 2000; ++i) inner->put(Key("fake" + std::to_string(i)), Value("x"));
    inner->close();
    auto one = zelvat_test::readFile(file("inner"));
    while (frames.size() < 512 * 1024) frames.insert(frames.end(), one.begin(), one.end());
  }
  size_t valueStart = 0, valueEnd = 0;
  {
    auto z = store();
    auto box = z->openBox("outer");
    putSameSizeFrames(*box, 0, 30000);
    box->put(Key("box file"), Value::bytes(frames));
    putSameSizeFrames(*box, 30000, 30000);
    box->close();
  }
  auto starts = zelvat_test::frameStarts(zelvat_test::readFile(file("outer")));
  valueStart = starts[30000];
  valueEnd = starts[30001];
  size_t size = fs::file_size(file("outer"));
  ASSERT_GT(size, 4u << 20) << "large enough to be read in two halves";
  ASSERT_LT(valueStart, size / 2);
  ASSERT_GT(valueEnd, size / 2 + 1) << "the value lies across the middle";
  auto z = store();
  auto box = z->openBox("outer");
  EXPECT_EQ(box->length(), 60001);
  EXPECT_EQ(box->get(Key("box file")), Value::bytes(frames));
  EXPECT_FALSE(box->containsKey(Key("fake0")));
  EXPECT_EQ(box->get(Key("k0029999")), Value(std::string(40, char('a' + 29999 % 26))));
  EXPECT_EQ(box->get(Key("k0059999")), Value(std::string(40, char('a' + 59999 % 26))));
  EXPECT_EQ(fs::file_size(file("outer")), size) << "nothing was cut";
  box->close();
}

// Damage in a large file read in two halves: wherever it lies (before the
// middle, in the frame across it, just after it, near the end), every frame
// but the damaged one reads back and the file loses exactly that frame, as
// when the file is read front to back.
TEST_F(ReopenTest, ALargeFileDamagedInEitherHalfLosesOnlyTheDamagedFrame) {
  constexpr int kCount = 90000;
  size_t frameSize = 0;
  {
    auto z = store();
    auto box = z->openBox("halves");
    frameSize = putSameSizeFrames(*box, 0, kCount);
    box->close();
  }
  const auto pristine = zelvat_test::readFile(file("halves"));
  ASSERT_EQ(pristine.size(), frameSize * kCount);
  ASSERT_GT(pristine.size(), 4u << 20) << "large enough to be read in two halves";
  // The middle, where the second half is read from.
  size_t middle = (pristine.size() + 1) / 2;
  int acrossMiddle = static_cast<int>(middle / frameSize);
  for (int damaged : {kCount / 10, acrossMiddle - 1, acrossMiddle, acrossMiddle + 1, kCount - kCount / 10}) {
    SCOPED_TRACE(damaged);
    auto bytes = pristine;
    bytes[static_cast<size_t>(damaged) * frameSize + 20] ^= 0x5A;  // in the value
    zelvat_test::writeFile(file("halves"), bytes);
    auto z = store();
    auto box = z->openBox("halves");
    ASSERT_EQ(box->length(), kCount - 1);
    char key[16];
    for (int i : {0, damaged - 1, damaged + 1, kCount - 1}) {
      std::snprintf(key, sizeof key, "k%07d", i);
      EXPECT_EQ(box->get(Key(std::string(key))), Value(std::string(40, char('a' + i % 26)))) << i;
    }
    std::snprintf(key, sizeof key, "k%07d", damaged);
    EXPECT_FALSE(box->containsKey(Key(std::string(key))));
    EXPECT_EQ(fs::file_size(file("halves")), static_cast<size_t>(kCount - 1) * frameSize);
    box->close();
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      if (entry.path().filename().string().rfind("halves.zelvat.corrupt-", 0) == 0) fs::remove(entry.path());
  }
}

// A box in an order of its own has no hash table: its large file is still
// read in two halves, and the frames of both are linked in its order.
TEST_F(ReopenTest, ALargeBoxInAnOrderOfItsOwnReadsBackInThatOrder) {
  OpenOptions reversed;
  reversed.keyComparator = [](const Key& a, const Key& b) { return defaultKeyComparator(b, a); };
  constexpr int kCount = 80000;
  {
    auto z = store();
    auto box = z->openBox("reversed", reversed);
    putSameSizeFrames(*box, 0, kCount);
    box->deleteKey(Key("k0000001"));
    box->put(Key("k0000002"), Value("again"));
    box->close();
  }
  ASSERT_GT(fs::file_size(file("reversed")), 4u << 20) << "large enough to be read in two halves";
  auto z = store();
  auto box = z->openBox("reversed", reversed);
  ASSERT_EQ(box->length(), kCount - 1);
  EXPECT_EQ(box->keyAt(0), Key("k0079999"));
  EXPECT_EQ(box->keyAt(kCount - 2), Key("k0000000"));
  EXPECT_EQ(box->get(Key("k0000002")), Value("again"));
  EXPECT_FALSE(box->containsKey(Key("k0000001")));
  EXPECT_EQ(box->get(Key("k0040000")), Value(std::string(40, char('a' + 40000 % 26))));
  box->close();
}

TEST_F(ReopenTest, ATextThatIsNotUtf8StillFailsTheOpen) {
  // The check runs at open although the text is made later: a frame with
  // the text FF (key "k", CRC correct), alone or after 1.5 MB of good frames
  // (then it fails while the frames before it are being indexed).
  std::vector<uint8_t> frame = {0, 0, 0, 0, 1, 1, 'k', 4, 1, 0, 0, 0, 0xFF};
  uint32_t length = static_cast<uint32_t>(frame.size() + 4);
  frame[0] = static_cast<uint8_t>(length);
  uint32_t crc = zelvat_test::referenceCrc32(frame.data(), frame.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  {
    auto z = store();
    auto box = z->openBox("good");
    for (int i = 0; i < 15000; ++i) box->put(Key(int64_t{i}), Value(std::string(90, 'g')));
    box->close();
  }
  std::vector<uint8_t> good = zelvat_test::readFile(file("good"));
  ASSERT_GT(good.size(), 1u << 20);
  for (bool afterGoodFrames : {false, true}) {
    SCOPED_TRACE(afterGoodFrames ? "after good frames" : "alone");
    std::vector<uint8_t> bytes = afterGoodFrames ? good : std::vector<uint8_t>();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    zelvat_test::writeFile(file("badtext"), bytes);
    auto z = store();
    EXPECT_THROW(z->openBox("badtext"), std::exception);
    // The store goes on: the failed box's name is free, other boxes open.
    EXPECT_EQ(z->openBox("good")->length(), 15000);
  }
}

TEST(FrameValue, AnEncodedValueIsMadeOnceAndCopiesOwnTheirs) {
  std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
  Frame text = Frame::withEncodedValue(Key("t"), Frame::Encoded::text, bytes.data(), 5);
  Frame raw = Frame::withEncodedValue(Key(1), Frame::Encoded::bytes, bytes.data(), 5);
  Frame copy = text;  // made now, from the bytes as they are
  EXPECT_EQ(raw.value(), Value::bytes(bytes));
  EXPECT_EQ(text.value(), Value("hello"));
  bytes.assign(bytes.size(), '!');
  // Both were made before the bytes changed; neither looks at them again.
  EXPECT_EQ(copy.value(), Value("hello"));
  EXPECT_EQ(text.value(), Value("hello"));
  EXPECT_EQ(raw.value(), Value::bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(text, copy);
}

TEST(Keystore, LoadingWithManyDeletionsEqualsInsertingOneByOne) {
  // Keys written and deleted over and over pile up removed nodes among the
  // new ones until an ordered view is forced; the result must not differ.
  std::mt19937 rng(11);
  std::vector<FramePtr> frames;
  for (int i = 0; i < 20000; ++i) {
    Key k = rng() % 2 ? Key(static_cast<int64_t>(rng() % 40)) : Key("t" + std::to_string(rng() % 40));
    if (rng() % 2) {
      frames.push_back(FramePtr::make(k, Value(i)));
    } else {
      frames.push_back(FramePtr::make(Frame::deletion(k)));
    }
  }
  Keystore one, all;
  for (const auto& f : frames) one.insert(f, false, false);
  std::vector<FramePtr> copies;
  for (const auto& f : frames) copies.push_back(FramePtr::make(*f));
  all.load(copies, false);
  ASSERT_EQ(all.getKeys(), one.getKeys());
  for (int64_t i = 0; i < one.length(); ++i) ASSERT_EQ(all.getAt(i)->value(), one.getAt(i)->value()) << i;
  EXPECT_EQ(all.deletedEntries(), one.deletedEntries());
  EXPECT_EQ(all.autoIncrementValue(), one.autoIncrementValue());
  // Removing and adding after the load keeps the order and the positions.
  for (int i = 0; i < 40; i += 3) {
    all.insert(FramePtr::make(Frame::deletion(Key("t" + std::to_string(i)))));
    one.insert(FramePtr::make(Frame::deletion(Key("t" + std::to_string(i)))));
    all.insert(FramePtr::make(Key("n" + std::to_string(i)), Value(i)));
    one.insert(FramePtr::make(Key("n" + std::to_string(i)), Value(i)));
  }
  ASSERT_EQ(all.getKeys(), one.getKeys());
  for (int64_t i = 0; i < one.length(); ++i) ASSERT_EQ(all.keyAt(i), one.keyAt(i)) << i;
}

TEST(PackedBoxCall, RoundTripsAndRefusesWhatItCannotHold) {
  std::vector<uint8_t> value = {4, 2, 0, 0, 0, 'h', 'i'};
  struct Case {
    char op;
    Key key;
    bool withValue;
  };
  for (const Case& c : {Case{'p', Key("sip"), true}, Case{'p', Key(int64_t{0xFFFFFFFF}), true},
                        Case{'g', Key(int64_t{0}), false}, Case{'d', Key(std::string(255, 'k')), false},
                        Case{'g', Key(""), false}}) {
    auto packed = packBoxCall(c.op, "config", c.key, c.withValue ? &value : nullptr);
    ASSERT_TRUE(packed) << c.key.toString();
    PackedBoxCall call = unpackBoxCall(*packed);
    EXPECT_EQ(call.op, c.op);
    EXPECT_EQ(call.box, "config");
    EXPECT_EQ(call.key, c.key);
    EXPECT_EQ(std::vector<uint8_t>(call.value, call.value + call.valueSize),
              c.withValue ? value : std::vector<uint8_t>());
  }
  // Keys and names the form cannot hold go the long way.
  EXPECT_FALSE(packBoxCall('g', "config", Key(int64_t{-1})));
  EXPECT_FALSE(packBoxCall('g', "config", Key(int64_t{0x100000000})));
  EXPECT_FALSE(packBoxCall('g', "config", Key(std::string(256, 'k'))));
  EXPECT_FALSE(packBoxCall('g', std::string(256, 'b'), Key("k")));
  // So does a large value: moved into a call of its own, not copied into a run.
  std::vector<uint8_t> large(kAsideSize, 'v');
  EXPECT_FALSE(packBoxCall('p', "config", Key("sip"), &large));
  large.pop_back();
  EXPECT_TRUE(packBoxCall('p', "config", Key("sip"), &large));
  // Damaged bytes are refused, never read past their end.
  auto good = *packBoxCall('p', "config", Key("sip"), &value);
  for (size_t cut = 0; cut < 2 + 6 + 2 + 3; ++cut) {
    std::vector<uint8_t> shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(unpackBoxCall(shorter), ChannelError) << cut;
  }
  for (uint8_t op : {uint8_t{0}, uint8_t{'x'}}) {
    auto bad = good;
    bad[0] = op;
    EXPECT_THROW(unpackBoxCall(bad), ChannelError);
  }
  auto getWithValue = *packBoxCall('g', "config", Key("sip"));
  getWithValue.push_back(1);
  EXPECT_THROW(unpackBoxCall(getWithValue), ChannelError);
  auto badKeyType = good;
  badKeyType[2 + 6] = 7;
  EXPECT_THROW(unpackBoxCall(badKeyType), ChannelError);
}

// A batch of puts in the short form: every entry back in order; damaged
// bytes refused; what the form cannot hold goes the long way.
TEST(PackedBoxCall, BatchesOfPutsRoundTripAndRefuseDamage) {
  auto encode = [](const Value& v) {
    std::string text = v.asString();
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  Entries entries = {{Key("sip"), Value("one")}, {Key(int64_t{0xFFFFFFFF}), Value("")}, {Key(""), Value("three")}};
  auto packed = packPutAll("config", entries, encode);
  ASSERT_TRUE(packed);
  PackedBoxCall call = unpackBoxCall(*packed);
  EXPECT_EQ(call.op, 'a');
  EXPECT_EQ(call.box, "config");
  Entries back = putAllEntries(call);
  ASSERT_EQ(back.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(back[i].first, entries[i].first) << i;
    EXPECT_EQ(back[i].second, Value::bytes(encode(entries[i].second))) << i;
  }
  EXPECT_TRUE(putAllEntries(unpackBoxCall(*packPutAll("config", {}, encode))).empty());
  // Cut anywhere inside an entry, the batch is refused whole.
  size_t header = 2 + 6;
  for (size_t cut = 0; cut < packed->size(); ++cut) {
    std::vector<uint8_t> shorter(packed->begin(), packed->begin() + static_cast<std::ptrdiff_t>(cut));
    bool entryEnds = cut == header || cut == header + 2 + 3 + 4 + 3 || cut == header + 2 + 3 + 4 + 3 + 5 + 4;
    if (entryEnds) continue;
    EXPECT_THROW(putAllEntries(unpackBoxCall(shorter)), ChannelError) << cut;
  }
  auto longValue = *packed;
  longValue[header + 2 + 3] = 0xFF;  // the first value's length runs past the end
  EXPECT_THROW(putAllEntries(unpackBoxCall(longValue)), ChannelError);
  EXPECT_FALSE(packPutAll(std::string(256, 'b'), entries, encode));
  EXPECT_FALSE(packPutAll("config", {{Key(int64_t{-1}), Value("x")}}, encode));
  EXPECT_FALSE(packPutAll("config", {{Key(std::string(256, 'k')), Value("x")}}, encode));
  EXPECT_FALSE(packPutAll("config", {{Key("sip"), Value("x")}, {Key("large"), Value(std::string(kAsideSize, 'v'))}},
                          encode));
}

// Runs of calls and of answers: read back whole and in order; a run cut
// anywhere hands on only the entries it holds whole.
TEST(PackedBoxCall, RunsOfCallsAndAnswersReadBackAndStopAtACut) {
  std::vector<uint8_t> value = {4, 2, 0, 0, 0, 'h', 'i'};
  std::vector<uint8_t> run;
  appendRunCall(run, 7, 'p', "config", Key("sip"), &value);
  appendRunCall(run, 8, 'g', "config", Key(int64_t{3}));
  appendRunCall(run, 1LL << 40, 'd', "log", Key(""));
  std::vector<std::pair<int64_t, PackedBoxCall>> calls;
  EXPECT_TRUE(forEachRunEntry(run, [&](int64_t id, RunEntryKind kind, const uint8_t* b, size_t n) {
    EXPECT_EQ(kind, RunEntryKind::call);
    calls.emplace_back(id, unpackBoxCall(b, n));
  }));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, 7);
  EXPECT_EQ(calls[0].second.key, Key("sip"));
  EXPECT_EQ(std::vector<uint8_t>(calls[0].second.value, calls[0].second.value + calls[0].second.valueSize), value);
  EXPECT_EQ(calls[1].second.op, 'g');
  EXPECT_EQ(calls[2].first, 1LL << 40);
  EXPECT_EQ(calls[2].second.box, "log");

  std::vector<uint8_t> answers;
  appendRunAnswer(answers, 7, Json(nullptr));
  appendRunAnswer(answers, 8, Json::binary({1, 2, 3}));
  appendRunAnswer(answers, 9, Json(kDefaultValueMarker));
  appendRunError(answers, 10, ChannelError("no_box_handler", "gone").toJson());
  std::vector<std::pair<int64_t, RunEntryKind>> kinds;
  std::vector<std::string> payloads;
  EXPECT_TRUE(forEachRunEntry(answers, [&](int64_t id, RunEntryKind kind, const uint8_t* b, size_t n) {
    kinds.emplace_back(id, kind);
    payloads.emplace_back(reinterpret_cast<const char*>(b), n);
  }));
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], std::make_pair(int64_t{7}, RunEntryKind::null));
  EXPECT_EQ(kinds[1], std::make_pair(int64_t{8}, RunEntryKind::binary));
  EXPECT_EQ(payloads[1], std::string("\x01\x02\x03"));
  EXPECT_EQ(kinds[2].second, RunEntryKind::json);
  EXPECT_EQ(Json::parse(payloads[2]), kDefaultValueMarker);
  EXPECT_EQ(kinds[3].second, RunEntryKind::error);
  EXPECT_EQ(ChannelError::fromJson(Json::parse(payloads[3])).code(), "no_box_handler");

  for (const auto* whole : {&run, &answers}) {
    size_t entries = whole == &run ? 3 : 4;
    for (size_t cut = 0; cut < whole->size(); ++cut) {
      std::vector<uint8_t> shorter(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(cut));
      size_t seen = 0, bytes = 0;
      bool complete = forEachRunEntry(shorter, [&](int64_t, RunEntryKind, const uint8_t* b, size_t n) {
        seen++;
        bytes = static_cast<size_t>(b - shorter.data()) + n;
      });
      EXPECT_LT(seen, entries) << cut;
      EXPECT_LE(bytes, cut) << cut;
      // An empty run is whole; any other cut shows.
      EXPECT_EQ(complete, cut == bytes) << cut;
    }
  }
}
