#pragma once
// A named set of entries kept in one box file. Box keeps every value in
// memory; LazyBox keeps keys and file places and reads values on demand.
// All calls are synchronous and belong to the thread that opened the box;
// change events go to watchers when an operation ends (or through the
// store's event scheduler).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/box/keystore.h"

namespace zelvat {

class ZelvatImpl;

// Decides from (entries, deleted entries) whether a box should compact.
using CompactionStrategy = std::function<bool(int64_t entries, int64_t deletedEntries)>;
// More than 60 obsolete frames that make up more than 15 % of the entries.
bool defaultCompactionStrategy(int64_t entries, int64_t deletedEntries);

using Entries = std::vector<std::pair<Key, Value>>;

class BoxBase : public std::enable_shared_from_this<BoxBase> {
 public:
  BoxBase(ZelvatImpl* store, std::string name, KeyComparator comparator, CompactionStrategy strategy,
          std::unique_ptr<StorageBackend> backend, bool verbatim, ChangeNotifier::Scheduler scheduler);
  virtual ~BoxBase();
  BoxBase(const BoxBase&) = delete;
  BoxBase& operator=(const BoxBase&) = delete;

  const std::string& name() const { return name_; }
  virtual bool lazy() const = 0;
  std::optional<std::string> path() const { return backend_->path(); }
  bool isOpen() const { return open_; }
  bool verbatim() const { return verbatim_; }

  std::vector<Key> keys() const;
  int64_t length() const;
  bool isEmpty() const { return length() == 0; }
  bool isNotEmpty() const { return length() != 0; }
  Key keyAt(int64_t index) const;
  bool containsKey(const Key& key) const;

  void put(Key key, Value value);
  void putAt(int64_t index, Value value);
  void putAll(Entries entries);
  int64_t add(Value value);
  std::vector<int64_t> addAll(std::vector<Value> values);
  void deleteKey(const Key& key);
  void deleteAt(int64_t index);
  void deleteAll(const std::vector<Key>& keys);

  void compact();
  int64_t clear();
  void close();
  void deleteFromDisk();
  void flush();

  ChangeNotifier::Subscription watch(ChangeNotifier::Listener listener, ChangeNotifier::DoneListener onDone = nullptr);

  // Obsolete frames in the box file (what the compaction policy looks at).
  int64_t deletedEntries() const { return keystore_.deletedEntries(); }
  StorageBackend& backend() { return *backend_; }
  Keystore& keystore() { return keystore_; }

  // Loads the frames; called once by the store while opening.
  void initialize();

 protected:
  virtual void writeEntries(std::vector<FramePtr> frames) = 0;
  void checkOpen() const;
  void applyCompactionPolicy();
  // When the box file was removed from its path while open, writes it anew
  // there from the entries in memory; when it cannot,
  // tells the user (the damage notice) and throws a ZelvatError that says so.
  void keepFileAfterWrite();
  void deliverEvents();
  void markClosed();

  ZelvatImpl* store_;
  std::string name_;
  Keystore keystore_;
  CompactionStrategy strategy_;
  std::unique_ptr<StorageBackend> backend_;
  bool verbatim_;
  bool deliverAtOnce_;
  bool open_ = true;
  // After a failed compaction: the obsolete frames at which the policy tries
  // again.
  int64_t compactionRetryAt_ = 0;
};

class Box : public BoxBase {
 public:
  using BoxBase::BoxBase;
  bool lazy() const override { return false; }
  Value get(const Key& key, Value defaultValue = Value()) const;
  Value getAt(int64_t index) const;
  std::vector<Value> values() const;
  // From exactly startKey (or the first entry) through endKey (or the last),
  // both inclusive; empty when startKey has no entry.
  std::vector<Value> valuesBetween(const std::optional<Key>& startKey = std::nullopt,
                                   const std::optional<Key>& endKey = std::nullopt) const;
  Entries toMap() const;

 protected:
  void writeEntries(std::vector<FramePtr> frames) override;
};

class LazyBox : public BoxBase {
 public:
  using BoxBase::BoxBase;
  bool lazy() const override { return true; }
  // Reads the value from the file.
  Value get(const Key& key, Value defaultValue = Value());
  Value getAt(int64_t index);

 protected:
  void writeEntries(std::vector<FramePtr> frames) override;
};

}  // namespace zelvat
