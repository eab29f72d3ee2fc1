// The ordered index, auto-increment keys, change events and transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "zelvat_ce/box/keystore.h"
#include "zelvat_ce/util/indexable_skip_list.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;

namespace {

// Checks the ordered index and the key store on top of it against simple models: a sorted vector
// for positions, a std::map for contents, and a store filled frame by frame for bulk loading.
// Entries go in as frames, and a removal from the store is itself an inserted deletion frame.
// Change events are read through a recorder that first has the store deliver what is pending. The
// random tests use fixed seeds, so a failure comes back on the next run of the same build.
FramePtr put(Key k, Value v) { return FramePtr::make(std::move(k), std::move(v)); }
FramePtr del(Key k) { return FramePtr::make(Frame::deletion(std::move(k))); }

// Collects a store's events in batches: take() returns those since the previous take(). The
// callback holds this object's address, so a recorder must stay where it was built, and the store
// it refers to must outlive it.
struct Recorder {
  explicit Recorder(Keystore& ks) : ks_(ks) {
    sub = ks.watch([this](const BoxEvent& e) { events.push_back(e); });
  }
  std::vector<BoxEvent> take() {
    ks_.deliverEvents();
    auto out = std::move(events);
    // A moved-from vector is in an unspecified state; clearing it makes the next batch start
    // empty.
    events.clear();
    return out;
  }
  Keystore& ks_;
  ChangeNotifier::Subscription sub;
  std::vector<BoxEvent> events;
};

// Checks every node's width against its real distance from its predecessor.
void expectConsistent(const IndexableSkipList& list, const std::vector<Key>& sorted) {
  // The length is settled first, because a position past the end would make getNodeAt() throw
  // instead of failing the check. A wrong width then shows up as a wrong key at some position.
  ASSERT_EQ(list.length(), static_cast<int64_t>(sorted.size()));
  for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(list.getNodeAt(static_cast<int64_t>(i))->key(), sorted[i]) << i;
}

}  // namespace

// Texts up to 22 bytes live in the key, longer ones on the heap: copies,
// moves and assignments across both keep the text, equality and hash.
TEST(KeyText, SurvivesCopiesMovesAndAssignmentsInPlaceAndOnTheHeap) {
  // 22 and 23 bytes lie on either side of the in-place limit. The last text has 5 characters in 10
  // bytes, so a length counted in characters would cut it.
  const std::vector<std::string> texts = {"", "a", std::string(22, 'p'), std::string(23, 'h'), std::string(255, 'x'),
                                          "gr\xC3\xBC\xC3\x9F\xF0\x9F\x98\x80"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    Key key(text);
    ASSERT_TRUE(key.isString());
    EXPECT_EQ(key.text(), text);
    EXPECT_EQ(key.asString(), text);
    EXPECT_EQ(KeyHash()(key), std::hash<std::string>()(text));
    Key copy(key);
    EXPECT_EQ(copy, key);
    Key moved(std::move(copy));
    EXPECT_EQ(moved.text(), text);
    // Reading the source after the move is intended: a moved-from key is an integer key.
    EXPECT_TRUE(copy.isInt()) << "a moved-from key holds no text";
    // Every pair of texts is tried, so short text replaces long, long replaces short, and each
    // replaces itself. The target goes from integer to text to another text, by move assignment.
    for (const std::string& other : texts) {
      Key assigned(other);
      assigned = key;
      EXPECT_EQ(assigned.text(), text);
      Key target(int64_t{5});
      target = Key(other);
      target = std::move(assigned);
      EXPECT_EQ(target.text(), text);
      EXPECT_EQ(defaultKeyComparator(Key(other), key), compareUtf16(other, text));
    }
    EXPECT_NE(key, Key(int64_t{0}));
  }
  // The largest unsigned 32-bit number; passed through a signed 32-bit int it would come back as
  // -1.
  Key number(int64_t{0xFFFFFFFF});
  EXPECT_EQ(Key(number), number);
  EXPECT_EQ(number.asInt(), 0xFFFFFFFF);
  // Pins the size: 22 bytes of in-place text and two more.
  EXPECT_EQ(sizeof(Key), 24u);
}

TEST(SkipList, MixedKeysSortIntegersFirst) {
  IndexableSkipList list(defaultKeyComparator);
  for (Key k : {Key(3), Key("b"), Key(1), Key("a")}) list.insert(put(k, Value(1)));
  std::vector<Key> order;
  for (const auto& n : list) order.push_back(n.key());
  EXPECT_EQ(order, (std::vector<Key>{Key(1), Key(3), Key("a"), Key("b")}));
  EXPECT_EQ(list.getNodeAt(2)->key(), Key("a"));
  // With four entries, 4 is the first position out of range; the message must name the valid range
  // and then the position asked for.
  try {
    list.getNodeAt(4);
    ADD_FAILURE();
  } catch (const RangeError& e) {
    EXPECT_NE(std::string(e.what()).find("0..3: 4"), std::string::npos) << e.what();
  }
  EXPECT_THROW(list.getNodeAt(-1), RangeError);
}

TEST(SkipList, TextKeysCompareByUtf16Units) {
  // U+FF5E sorts after U+1F600 in UTF-16 (surrogates come first) but before it by code point.
  EXPECT_LT(defaultKeyComparator(Key("\xF0\x9F\x98\x80"), Key("\xEF\xBD\x9E")), 0);
  EXPECT_LT(defaultKeyComparator(Key("ab"), Key("abc")), 0);
  EXPECT_GT(defaultKeyComparator(Key("b"), Key("abc")), 0);
  EXPECT_EQ(defaultKeyComparator(Key("x"), Key("x")), 0);
  // Even the largest unsigned 32-bit integer sorts before the empty text, the smallest text key.
  EXPECT_LT(defaultKeyComparator(Key(4294967295u), Key("")), 0);
}

TEST(SkipList, PositionsStayRightUnderRandomInsertsAndDeletes) {
  IndexableSkipList list(defaultKeyComparator);
  std::vector<int> keys(1000);
  // Multiples of three leave gaps, so Key(1) further down is certain to be absent.
  for (int i = 0; i < 1000; ++i) keys[i] = i * 3;
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  // insert() returns the frame it replaced, so null means that the key was new.
  for (int k : keys) ASSERT_EQ(list.insert(put(Key(k), Value(k))), nullptr);
  std::sort(keys.begin(), keys.end());
  std::vector<Key> sorted(keys.begin(), keys.end());
  expectConsistent(list, sorted);
  std::vector<Key> kept;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Positions 0, 3, 6 and so on go, 334 of 1000, which leaves 666 keys whose positions have all
    // shifted except where nothing before them was removed.
    if (i % 3 == 0) {
      ASSERT_TRUE(list.remove(sorted[i]));
    } else {
      kept.push_back(sorted[i]);
    }
  }
  expectConsistent(list, kept);
  EXPECT_EQ(list.remove(Key(1)), nullptr);
  // Overwriting keeps length and positions.
  auto old = list.insert(put(kept[5], Value("new")));
  ASSERT_TRUE(old);
  expectConsistent(list, kept);
  EXPECT_EQ(*list.getNodeAt(5)->value->value(), Value("new"));
  // A removal lowers the height by one level at most, never below 1.
  for (const auto& k : kept) {
    int before = list.height();
    list.remove(k);
    EXPECT_GE(list.height(), std::max(1, before - 1));
  }
  EXPECT_GE(list.height(), 1);
  EXPECT_EQ(list.length(), 0);
  // The loop above has emptied the list, so an entry is put back to give clear() something to
  // remove.
  list.insert(put(Key(1), Value(1)));
  list.clear();
  EXPECT_EQ(list.length(), 0);
  EXPECT_EQ(list.begin(), list.end());
}

TEST(SkipList, FindsByKeyExactlyWhatWasKeptUnderChurn) {
  // Many removals in a table that grows and wraps: every key kept must stay
  // findable, every key removed must be gone, whatever the probe runs hold.
  IndexableSkipList list(defaultKeyComparator);
  std::map<std::string, int> model;
  // Odd numbers become integer keys and even ones texts such as "k4", so both kinds share one
  // table.
  auto keyOf = [](int n) { return n % 2 ? Key(n) : Key("k" + std::to_string(n)); };
  std::mt19937 rng(16);
  for (int step = 0; step < 40000; ++step) {
    int n = static_cast<int>(rng() % 3000);
    Key key = keyOf(n);
    if (rng() % 3 == 0) {
      // remove() must report a hit exactly when the model held the key, so removals of absent keys
      // are tested along with the others.
      EXPECT_EQ(list.remove(key) != nullptr, model.erase(key.toString()) == 1) << n;
    } else {
      list.insert(put(key, Value(step)));
      model[key.toString()] = step;
    }
    // Runs at steps 4999, 9999 and so on up to 39999, the last step. It asks for all 3000 possible
    // keys, not just those in the model, so a removed key that can still be found fails too.
    if (step % 5000 == 4999) {
      for (int m = 0; m < 3000; ++m) {
        auto it = model.find(keyOf(m).toString());
        auto* node = list.getNode(keyOf(m));
        ASSERT_EQ(node != nullptr, it != model.end()) << m;
        if (node) {
          ASSERT_EQ(node->key(), keyOf(m));
          ASSERT_EQ(node->value->value()->asInt(), it->second);
        }
      }
      ASSERT_EQ(list.length(), static_cast<int64_t>(model.size()));
    }
  }
}

TEST(Keystore, InsertReplaceDeleteAndEvents) {
  Keystore ks;
  Recorder rec(ks);
  EXPECT_EQ(ks.insert(put(Key("a"), Value(1))), nullptr);
  EXPECT_EQ(ks.insert(put(Key("b"), Value(2))), nullptr);
  auto replaced = ks.insert(put(Key("a"), Value(3)));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced->value(), Value(1));
  EXPECT_EQ(ks.length(), 2);
  EXPECT_EQ(ks.keyAt(0), Key("a"));
  // The count is of entries made obsolete: replacing "a" gives 1, deleting the absent "zz" adds
  // nothing, and deleting "b" gives 2.
  EXPECT_EQ(ks.deletedEntries(), 1);
  EXPECT_EQ(ks.insert(del(Key("zz"))), nullptr);
  EXPECT_EQ(ks.deletedEntries(), 1);
  ks.insert(del(Key("b")));
  EXPECT_EQ(ks.deletedEntries(), 2);
  auto events = rec.take();
  // Two new keys, one replacement and one real deletion make four; the deletion of "zz" changed
  // nothing and is not announced.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].value, Value(3));
  EXPECT_FALSE(events[2].deleted);
  EXPECT_EQ(events[3].key, Key("b"));
  EXPECT_EQ(events[3].value, Value(2));  // the removed value
  EXPECT_TRUE(events[3].deleted);
  // Loading without events.
  ks.insert(put(Key("c"), Value(1)), false, false);
  EXPECT_TRUE(rec.take().empty());
  // Equality of events ignores the deleted flag, so tests must check that flag on its own.
  EXPECT_EQ(BoxEvent({Key("k"), Value(1), false}), BoxEvent({Key("k"), Value(1), true}));
}

TEST(Keystore, LazyFormKeepsPlaceOnly) {
  Keystore ks;
  Recorder rec(ks);
  auto f = FramePtr::make(Key(1), Value("v"), 20u, 40);
  // The second argument asks for the lazy form: the stored frame drops its value and keeps its
  // offset, while the event still carries the value that was inserted.
  ks.insert(f, true);
  auto stored = ks.get(Key(1));
  EXPECT_TRUE(stored->lazy);
  EXPECT_FALSE(stored->value());
  EXPECT_EQ(stored->offset, 40);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, Value("v"));
  ks.insert(del(Key(1)));
  events = rec.take();
  ASSERT_EQ(events.size(), 1u);
  // The value was no longer in memory when the key was deleted, so the event has null in its
  // place.
  EXPECT_TRUE(events[0].value.isNull());
}

TEST(Keystore, AutoIncrement) {
  Keystore ks;
  EXPECT_EQ(ks.autoIncrement(), 0);
  EXPECT_EQ(ks.autoIncrement(), 1);
  EXPECT_EQ(ks.autoIncrement(), 2);
  ks.insert(put(Key(41), Value(1)));
  // An explicit integer key moves the counter past itself: 41 makes the next one 42. Deleting 41
  // does not move it back, and a text key has no effect, so 43 follows. Only clear() starts again
  // from 0 here.
  EXPECT_EQ(ks.autoIncrement(), 42);
  ks.insert(put(Key("x"), Value(1)));
  ks.insert(del(Key(41)));
  EXPECT_EQ(ks.autoIncrement(), 43);
  ks.clear();
  EXPECT_EQ(ks.autoIncrement(), 0);
}

TEST(Keystore, ValuesBetween) {
  Keystore ks;
  for (int i = 1; i <= 10; ++i) ks.insert(put(Key(i), Value(i * 10)));
  auto collect = [&](std::optional<Key> a, std::optional<Key> b) {
    std::vector<int64_t> out;
    ks.forEachValueBetween(a, b, [&](const Value& v) {
      out.push_back(v.asInt());
      return true;
    });
    return out;
  };
  // Both ends are included, and a missing bound leaves that side open. A bound need not exist as a
  // key: up to 99 still gives all ten values.
  EXPECT_EQ(collect(Key(5), Key(9)), (std::vector<int64_t>{50, 60, 70, 80, 90}));
  EXPECT_TRUE(collect(Key(11), Key(12)).empty());
  EXPECT_EQ(collect(std::nullopt, Key(99)).size(), 10u);
  EXPECT_EQ(collect(Key(9), std::nullopt), (std::vector<int64_t>{90, 100}));
}

TEST(Keystore, ClearAnnouncesDeletionsInKeyOrder) {
  Keystore ks;
  for (Key k : {Key("c"), Key(2), Key("a")}) ks.insert(put(k, Value(1)));
  Recorder rec(ks);
  // The replacement leaves one obsolete entry, so the zero at the end shows that clear() resets
  // the count. The following take() discards its event, leaving the three deletions alone in the
  // next batch.
  ks.insert(put(Key("c"), Value(2)));
  rec.take();
  EXPECT_EQ(ks.clear(), 3);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].key, Key(2));
  EXPECT_EQ(events[1].key, Key("a"));
  EXPECT_EQ(events[2].key, Key("c"));
  EXPECT_TRUE(events[2].deleted);
  EXPECT_EQ(ks.deletedEntries(), 0);
}

// Cancelling takes the oldest pending transaction first. With k=1 and then writers of 2 and 3, the
// first cancel leaves 3, since the later writer still stands; the second must give 1, not the 2
// that the second writer had found there.
TEST(Keystore, TransactionsAndTheirCancelRules) {
  struct Step {
    enum { begin, commit, cancel } op;
    std::vector<FramePtr> frames;
  };
  struct Case {
    const char* name;
    std::map<std::string, int> before;
    std::vector<Step> steps;
    std::map<std::string, int> after;
  } cases[] = {
      {"second writer survives first cancel, then back to original",
       {{"k", 1}},
       {{Step::begin, {put(Key("k"), Value(2))}}, {Step::begin, {put(Key("k"), Value(3))}}, {Step::cancel, {}}},
       {{"k", 3}}},
      {"both cancelled restores the original",
       {{"k", 1}},
       {{Step::begin, {put(Key("k"), Value(2))}},
        {Step::begin, {put(Key("k"), Value(3))}},
        {Step::cancel, {}},
        {Step::cancel, {}}},
       {{"k", 1}}},
      {"new key overwritten later, both cancelled: absent",
       {},
       {{Step::begin, {put(Key("n"), Value(1))}},
        {Step::begin, {put(Key("n"), Value(2))}},
        {Step::cancel, {}},
        {Step::cancel, {}}},
       {}},
      {"deletion cancelled brings the value back",
       {{"k", 1}, {"j", 5}},
       {{Step::begin, {del(Key("k"))}}, {Step::cancel, {}}},
       {{"k", 1}, {"j", 5}}},
      {"commit keeps, later cancel only undoes its own",
       {},
       {{Step::begin, {put(Key("a"), Value(1))}},
        {Step::commit, {}},
        {Step::begin, {put(Key("a"), Value(2)), put(Key("b"), Value(2))}},
        {Step::cancel, {}}},
       {{"a", 1}}},
      {"one key twice in a transaction returns to the state before it",
       {{"k", 1}},
       {{Step::begin, {put(Key("k"), Value(2)), put(Key("k"), Value(3))}}, {Step::cancel, {}}},
       {{"k", 1}}},
  };
  for (const auto& c : cases) {
    Keystore ks;
    // The starting entries go in directly and without events, so they belong to no transaction and
    // a cancel cannot remove them.
    for (const auto& [k, v] : c.before) ks.insert(put(Key(k), Value(v)), false, false);
    for (const auto& s : c.steps) {
      if (s.op == Step::begin) {
        EXPECT_TRUE(ks.beginTransaction(s.frames)) << c.name;
      }
      if (s.op == Step::commit) ks.commitTransaction();
      if (s.op == Step::cancel) ks.cancelTransaction();
    }
    std::map<std::string, int> now;
    for (const auto& n : ks.index()) now[n.key().asString()] = static_cast<int>(n.value->value()->asInt());
    // The whole contents are compared, so a key left behind fails as surely as one that is
    // missing.
    EXPECT_EQ(now, c.after) << c.name;
  }
  Keystore ks;
  // A transaction that would change nothing is refused and not queued, so no commit or cancel is
  // owed for it.
  EXPECT_FALSE(ks.beginTransaction({del(Key("absent"))}));
  EXPECT_EQ(ks.pendingTransactions(), 0u);
}

TEST(Keystore, CancelAnnouncesCompensatingEvents) {
  Keystore ks;
  ks.insert(put(Key("k"), Value(1)), false, false);
  Recorder rec(ks);
  ks.beginTransaction({put(Key("k"), Value(2)), put(Key("new"), Value(9))});
  ks.cancelTransaction();
  auto events = rec.take();
  // Two events for the writes and two for undoing them: a key that existed before is announced
  // with its old value as an ordinary change, a key the transaction created as a deletion.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].value, Value(2));
  EXPECT_EQ(events[2].key, Key("k"));
  EXPECT_EQ(events[2].value, Value(1));
  EXPECT_FALSE(events[2].deleted);
  EXPECT_EQ(events[3].key, Key("new"));
  EXPECT_TRUE(events[3].deleted);
}

TEST(Keystore, CloseEndsTheStream) {
  Keystore ks;
  int done = 0;
  std::vector<BoxEvent> seen;
  auto sub = ks.watch([&](const BoxEvent& e) { seen.push_back(e); }, [&] { ++done; });
  ks.insert(put(Key(1), Value(1)));
  ks.close();
  // By the time close() returns, the pending event has arrived and the end has been signalled
  // once. The insert after it reaches no watcher, even when delivery is asked for.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(done, 1);
  ks.insert(put(Key(2), Value(1)));
  ks.deliverEvents();
  EXPECT_EQ(seen.size(), 1u);
}

namespace {
// Text keys that share prefixes, run past 8 bytes, and mix ASCII, NUL and
// characters whose UTF-16 order differs from their byte order.
Key randomTextKey(std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "b", "ab", "\x01", "" /* a NUL byte */, "\xC3\xA9",
                                        "\xEF\xBD\x9E", "\xF0\x9F\x98\x80", "zzzzzzz"};
  std::string text;
  // From none to six pieces: none gives the empty key, and six of the longest give 42 bytes, so
  // texts fall on both sides of the 22 that fit in a key.
  int pieces = static_cast<int>(rng() % 7);
  for (int i = 0; i < pieces; ++i) {
    size_t which = rng() % 9;
    // Appending a C string stops at its first NUL and would add nothing, so this piece is pushed
    // as a single character.
    if (which == 4) {
      text.push_back('\0');
    } else {
      text += kPieces[which];
    }
  }
  return Key(text);
}
}  // namespace

TEST(SkipList, TextKeysStayInDefaultOrderUnderInsertsAndRemovals) {
  std::mt19937 rng(11);
  for (bool defaultOrder : {true, false}) {
    // A comparator that is not the default function takes the plain path.
    KeyComparator order = defaultOrder ? KeyComparator(defaultKeyComparator)
                                       : KeyComparator([](const Key& a, const Key& b) { return defaultKeyComparator(a, b); });
    IndexableSkipList list(order);
    std::map<std::string, int> model;
    auto sortedModel = [&model] {
      std::vector<Key> keys;
      for (const auto& [text, _] : model) keys.emplace_back(text);
      // The map holds its texts in byte order, which differs from UTF-16 order for some of the
      // pieces, so the expected keys are sorted again with the key comparator.
      std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return defaultKeyComparator(a, b) < 0; });
      return keys;
    };
    for (int step = 0; step < 4000; ++step) {
      Key k = randomTextKey(rng);
      // Positions asked after runs of inserts of every length: new keys are
      // linked one by one or all at once.
      if (step % 97 == 0 || step == 1500) expectConsistent(list, sortedModel());
      // Inserts alone for a while, then mixed with removals.
      if (step > 1500 && rng() % 4 == 0) {
        EXPECT_EQ(list.remove(k) != nullptr, model.erase(k.asString()) > 0);
      } else {
        list.insert(put(k, Value(step)));
        model[k.asString()] = step;
      }
    }
    expectConsistent(list, sortedModel());
    // Values are step numbers, so a key written more than once must hold its latest write.
    for (const auto& [text, step] : model) ASSERT_EQ(*list.getNode(Key(text))->value->value(), Value(step)) << text;
  }
}

TEST(Keystore, LoadingAFileEqualsInsertingItsFramesOneByOne) {
  std::mt19937 rng(5);
  std::vector<FramePtr> frames;
  for (int i = 0; i < 3000; ++i) {
    // With only 500 integer keys and many short texts, keys recur often, so the frames include
    // replacements, deletions of present keys and deletions of absent ones.
    Key k = rng() % 3 == 0 ? Key(static_cast<int64_t>(rng() % 500)) : randomTextKey(rng);
    frames.push_back(rng() % 5 == 0 ? del(k) : put(k, Value(i)));
  }
  // The highest integer key is deleted at the end: it still counts for add().
  frames.push_back(put(Key(9000), Value(1)));
  frames.push_back(del(Key(9000)));
  for (bool lazy : {false, true}) {
    Keystore one, all;
    for (const auto& f : frames) one.insert(f, lazy, false);
    all.load(frames, lazy);
    // Equal key lists also mean equal lengths, so the positions taken from one store are valid in
    // the other.
    ASSERT_EQ(all.getKeys(), one.getKeys());
    for (int64_t i = 0; i < one.length(); ++i) {
      ASSERT_EQ(all.getAt(i)->value(), one.getAt(i)->value()) << i;
      ASSERT_EQ(all.getAt(i)->lazy, lazy);
    }
    EXPECT_EQ(all.deletedEntries(), one.deletedEntries());
    // 9000 lies above the random integer keys, which stay below 500, so the counters agree only if
    // load() also counts a key that is deleted by the end.
    EXPECT_EQ(all.autoIncrementValue(), one.autoIncrementValue());
    expectConsistent(all.index(), one.getKeys());
  }
}
