#pragma once
// All live entries of one open box: the ordered index, the count of obsolete
// frames in the file, the auto-increment counter, change events and the
// write transactions that let a box undo an index change when its write fails.
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zelvat_ce/binary/compact_frame.h"
#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/box/box_event.h"
#include "zelvat_ce/util/indexable_skip_list.h"

namespace zelvat {

struct KeyTransaction {
  std::vector<FramePtr> added;                        // frames written (not deletions), in frame order
  std::unordered_map<Key, FramePtr, KeyHash> deleted;  // previous frame of each key touched
  std::vector<Key> deletedOrder;                       // keys of `deleted` in the order recorded

  void recordPrevious(const Key& key, FramePtr frame) {
    if (deleted.emplace(key, std::move(frame)).second) deletedOrder.push_back(key);
  }
  bool empty() const { return added.empty() && deleted.empty(); }
  void clear() {
    added.clear();
    deleted.clear();
    deletedOrder.clear();
  }
};

class Keystore {
 public:
  explicit Keystore(KeyComparator comparator = defaultKeyComparator,
                    ChangeNotifier::Scheduler scheduler = nullptr);

  // Applies one frame; returns the frame it made obsolete, or null.
  FramePtr insert(const FramePtr& frame, bool lazy = false, bool notify = true);
  // Applies the frames of a box file in file order, without events; the
  // same as inserting them one by one. The frames are the load's own: the
  // values of frames that later ones replace are dropped.
  void load(std::vector<FramePtr> frames, bool lazy);
  // The same, a frame at a time, for frames that arrive while the file is
  // still being read. Its memory is taken when it is made; `apply` may run
  // on another thread, as long as nothing else uses the keystore meanwhile.
  class BulkLoad {
   public:
    BulkLoad(Keystore& keystore, size_t expectedFrames, bool lazy);
    ~BulkLoad();
    BulkLoad(const BulkLoad&) = delete;
    BulkLoad& operator=(const BulkLoad&) = delete;
    void apply(FramePtr frame) {
      uint64_t hash = keystore_.index_.hashOf(frame->key);
      apply(std::move(frame), hash);
    }
    // With the hash of the frame's key (keyHash) computed ahead.
    void apply(FramePtr frame, uint64_t hash);
    // Whether apply needs a key's hash, and where a frame with this hash
    // will be looked up (to be fetched a few frames ahead).
    bool hashed() const { return keystore_.index_.hashed(); }
    void prefetch(uint64_t hash) const { keystore_.index_.prefetch(hash); }

   private:
    Keystore& keystore_;
    bool lazy_;
  };
  // A new frame, in the memory of this keystore's index.
  template <typename... Args>
  FramePtr makeFrame(Args&&... args) const {
    return frames_->make(Frame(std::forward<Args>(args)...));
  }
  // The frame of a write, its value kept encoded beside it where it can be.
  FramePtr makeWriteFrame(Key key, Value value) const { return frames_->makeCompact(std::move(key), std::move(value)); }
  int64_t autoIncrement() {
    ++autoIncrement_;
    while (!reserved_.empty() && reserved_.count(autoIncrement_)) ++autoIncrement_;
    return autoIncrement_;
  }
  bool containsKey(const Key& key) const { return index_.getNode(key) != nullptr; }
  FramePtr get(const Key& key) const;
  FramePtr getAt(int64_t index) const { return index_.getNodeAt(index)->value; }
  Key keyAt(int64_t index) const { return index_.getNodeAt(index)->key(); }
  int64_t length() const { return index_.length(); }

  // Views in key order.
  const IndexableSkipList& index() const { return index_; }
  std::vector<FramePtr> frames() const;
  std::vector<Key> getKeys() const;
  std::vector<Value> getValues() const;
  // From the entry with exactly startKey (or the first) through the entry
  // equal to endKey (or the last); empty when startKey has no entry.
  void forEachValueBetween(const std::optional<Key>& startKey, const std::optional<Key>& endKey,
                           const std::function<bool(const Value&)>& consumer) const;

  int64_t clear();
  ChangeNotifier::Subscription watch(ChangeNotifier::Listener listener, ChangeNotifier::DoneListener onDone = nullptr);
  void deliverEvents() { notifier_->deliver(); }

  bool beginTransaction(const std::vector<FramePtr>& frames);
  void commitTransaction();
  void cancelTransaction();
  size_t pendingTransactions() const { return transactions_.size(); }

  int64_t deletedEntries() const { return deletedEntries_; }
  void resetDeletedEntries() { deletedEntries_ = 0; }
  int64_t autoIncrementValue() const { return autoIncrement_; }
  void raiseAutoIncrement(int64_t key) {
    if (key > autoIncrement_) autoIncrement_ = key;
  }
  // An integer key that a dropped (damaged) record had: its bytes are kept in
  // a rescue copy, so `autoIncrement()` steps over it instead of handing it
  // out. It does not raise the auto-increment: a damaged key byte can make up
  // any key, also one near the last there is. Only a key above the
  // auto-increment needs reserving (one below it is behind the counter
  // already, as a deleted entry's is); one that has an entry needs none, and
  // a put of a reserved key ends it. A reserved key lasts in the box file as
  // a deletion frame (a deletion of a key without an entry, which no write
  // makes otherwise); loading one reserves its key again.
  void reserveKey(int64_t key);
  bool reserved(int64_t key) const { return reserved_.count(key) > 0; }
  // Deletion frames for the reserved keys that have none in the file yet
  // (to be written), and kept with the reservations.
  std::vector<FramePtr> unwrittenReservations();
  // The frames a rewritten box file holds: those of the entries, in key
  // order, then the deletion frames of the reserved keys still above the
  // auto-increment.
  std::vector<FramePtr> fileFrames() const;
  void close() { notifier_->close(); }

 private:
  IndexableSkipList index_;
  // Frames share the pool of the index's nodes.
  HeldHome<FramePool> frames_{index_.pool()};
  std::shared_ptr<ChangeNotifier> notifier_;
  // Oldest first; a box writes one at a time, so there is rarely more than one.
  std::vector<KeyTransaction> transactions_;
  // The last one committed, cleared, so the next takes no new memory.
  KeyTransaction spare_;
  int64_t deletedEntries_ = 0;
  int64_t autoIncrement_ = -1;
  // Reserved keys and their deletion frames (null until written).
  std::map<int64_t, FramePtr> reserved_;
};

}  // namespace zelvat
