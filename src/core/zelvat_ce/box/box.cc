#include "zelvat_ce/box/box.h"

#include <exception>

#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

bool defaultCompactionStrategy(int64_t entries, int64_t deletedEntries) {
  return deletedEntries > 60 && static_cast<double>(deletedEntries) / static_cast<double>(entries) > 0.15;
}

namespace {
// Hands queued change events to the watchers when an operation ends, also
// when it ends with an error (a cancelled write announces its undo).
struct DeliverOnExit {
  std::function<void()> deliver;
  ~DeliverOnExit() { deliver(); }
};
}  // namespace

BoxBase::BoxBase(ZelvatImpl* store, std::string name, KeyComparator comparator, CompactionStrategy strategy,
                 std::unique_ptr<StorageBackend> backend, bool verbatim, ChangeNotifier::Scheduler scheduler)
    : store_(store),
      name_(std::move(name)),
      keystore_(comparator ? std::move(comparator) : KeyComparator(defaultKeyComparator), scheduler),
      strategy_(strategy ? std::move(strategy) : CompactionStrategy(defaultCompactionStrategy)),
      backend_(std::move(backend)),
      verbatim_(verbatim),
      deliverAtOnce_(!scheduler) {}

BoxBase::~BoxBase() {
  try {
    if (open_) {
      markClosed();
      backend_->close();
    }
  } catch (...) {
  }
}

void BoxBase::initialize() { backend_->initialize(*store_, keystore_, lazy(), verbatim_); }

void BoxBase::checkOpen() const {
  if (!open_) throw ZelvatError("Box has already been closed.");
}

void BoxBase::deliverEvents() {
  if (deliverAtOnce_) keystore_.deliverEvents();
}

std::vector<Key> BoxBase::keys() const {
  checkOpen();
  return keystore_.getKeys();
}

int64_t BoxBase::length() const {
  checkOpen();
  return keystore_.length();
}

Key BoxBase::keyAt(int64_t index) const {
  checkOpen();
  return keystore_.keyAt(index);
}

bool BoxBase::containsKey(const Key& key) const {
  checkOpen();
  return keystore_.containsKey(key);
}

void BoxBase::put(Key key, Value value) {
  DeliverOnExit guard{[this] { deliverEvents(); }};
  checkKeyEncodable(key);
  std::vector<FramePtr> frames{keystore_.makeWriteFrame(std::move(key), std::move(value))};
  writeEntries(std::move(frames));
}

void BoxBase::putAt(int64_t index, Value value) { put(keystore_.keyAt(index), std::move(value)); }

void BoxBase::putAll(Entries entries) {
  DeliverOnExit guard{[this] { deliverEvents(); }};
  std::vector<FramePtr> frames;
  frames.reserve(entries.size());
  for (auto& [key, value] : entries) {
    // A key the file cannot hold would come back as another key.
    checkKeyEncodable(key);
    frames.push_back(keystore_.makeWriteFrame(std::move(key), std::move(value)));
  }
  writeEntries(std::move(frames));
}

int64_t BoxBase::add(Value value) {
  checkOpen();
  int64_t key = keystore_.autoIncrement();
  put(Key(key), std::move(value));
  return key;
}

std::vector<int64_t> BoxBase::addAll(std::vector<Value> values) {
  checkOpen();
  std::vector<int64_t> keys;
  Entries entries(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    int64_t key = keystore_.autoIncrement();
    keys.push_back(key);
    entries[i].first = key;
    entries[i].second = std::move(values[i]);
  }
  putAll(std::move(entries));
  return keys;
}

void BoxBase::deleteKey(const Key& key) { deleteAll({key}); }

void BoxBase::deleteAt(int64_t index) { deleteKey(keystore_.keyAt(index)); }

void BoxBase::deleteAll(const std::vector<Key>& keys) {
  DeliverOnExit guard{[this] { deliverEvents(); }};
  std::vector<FramePtr> frames;
  for (const auto& key : keys)
    if (keystore_.containsKey(key)) frames.push_back(keystore_.makeFrame(Frame::deletion(key)));
  writeEntries(std::move(frames));
}

void BoxBase::applyCompactionPolicy() {
  int64_t obsolete = keystore_.deletedEntries();
  if (obsolete < compactionRetryAt_ || !strategy_(keystore_.length(), obsolete)) return;
  try {
    compact();
  } catch (...) {
    // Tried again once as many more frames are obsolete (the disk may have
    // room by then); not at every write: each try copies the whole file.
    compactionRetryAt_ = 2 * obsolete;
    throw;
  }
}

void BoxBase::keepFileAfterWrite() {
  if (!backend_->fileGone()) return;
  try {
    backend_->writeAnew(keystore_.fileFrames());
    keystore_.resetDeletedEntries();
  } catch (const std::exception& e) {
    std::string file = backend_->path().value_or(name_);
    std::string message = "The box file " + file +
                          " was removed while the box was open and cannot be written anew, so writes to box \"" +
                          name_ + "\" are not kept: " + e.what();
    Logger::e("SEVERE: " + message);
    Logger::damaged(DamageNotice{file, "", 0, message});
    throw ZelvatError(message);
  }
}

void BoxBase::compact() {
  checkOpen();
  if (!backend_->supportsCompaction() || keystore_.deletedEntries() == 0) return;
  backend_->compact(keystore_.fileFrames());
  keystore_.resetDeletedEntries();
  compactionRetryAt_ = 0;
}

int64_t BoxBase::clear() {
  DeliverOnExit guard{[this] { deliverEvents(); }};
  checkOpen();
  backend_->clear();
  return keystore_.clear();
}

void BoxBase::markClosed() {
  open_ = false;
  keystore_.close();
}

void BoxBase::close() {
  if (!open_) return;
  // The store may hold the last reference; stay alive until done.
  auto self = weak_from_this().lock();
  // The last chance to keep what a removed box file held.
  std::exception_ptr lost;
  try {
    keepFileAfterWrite();
  } catch (...) {
    lost = std::current_exception();
  }
  markClosed();
  if (store_) store_->unregisterBox(name_);
  backend_->close();
  if (lost) std::rethrow_exception(lost);
}

void BoxBase::deleteFromDisk() {
  auto self = weak_from_this().lock();
  if (open_) {
    markClosed();
    if (store_) store_->unregisterBox(name_);
  }
  backend_->deleteFromDisk();
}

void BoxBase::flush() {
  // A removed box file is written anew (and synced) first; syncing the
  // removed one would keep nothing.
  keepFileAfterWrite();
  backend_->flush();
}

ChangeNotifier::Subscription BoxBase::watch(ChangeNotifier::Listener listener, ChangeNotifier::DoneListener onDone) {
  checkOpen();
  return keystore_.watch(std::move(listener), std::move(onDone));
}

void Box::writeEntries(std::vector<FramePtr> frames) {
  checkOpen();
  if (!keystore_.beginTransaction(frames)) return;
  try {
    backend_->writeFrames(frames, verbatim_);
    // A write to a box file whose folder was removed is kept only once the
    // file is written anew; one that cannot be kept fails. Looked at after
    // every write (one system call): a write acknowledged between two looks
    // was lost where the folder could not be made again.
    keepFileAfterWrite();
  } catch (...) {
    keystore_.cancelTransaction();
    throw;
  }
  keystore_.commitTransaction();
  try {
    applyCompactionPolicy();
  } catch (const std::exception& e) {
    // The write itself is safely in the file; a failed clean-up must not
    // make the caller believe it was lost, unless the file is gone.
    Logger::w("Compaction of box \"" + name_ + "\" failed: " + e.what());
    keepFileAfterWrite();
  }
}

Value Box::get(const Key& key, Value defaultValue) const {
  checkOpen();
  FramePtr frame = keystore_.get(key);
  return frame ? frame->copyValue() : defaultValue;
}

Value Box::getAt(int64_t index) const {
  checkOpen();
  return keystore_.getAt(index)->copyValue();
}

std::vector<Value> Box::values() const {
  checkOpen();
  return keystore_.getValues();
}

std::vector<Value> Box::valuesBetween(const std::optional<Key>& startKey, const std::optional<Key>& endKey) const {
  checkOpen();
  std::vector<Value> out;
  keystore_.forEachValueBetween(startKey, endKey, [&out](const Value& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

Entries Box::toMap() const {
  Entries out;
  for (const auto& node : keystore_.index()) out.emplace_back(node.key(), node.value->copyValue());
  return out;
}

void LazyBox::writeEntries(std::vector<FramePtr> frames) {
  checkOpen();
  for (const auto& f : frames)
    if (!f->deleted && f->key.isInt()) keystore_.raiseAutoIncrement(f->key.asInt());
  if (frames.empty()) return;
  backend_->writeFrames(frames, verbatim_);
  for (const auto& f : frames) keystore_.insert(f, true);
  keepFileAfterWrite();
  try {
    applyCompactionPolicy();
  } catch (const std::exception& e) {
    Logger::w("Compaction of box \"" + name_ + "\" failed: " + e.what());
    keepFileAfterWrite();
  }
}

Value LazyBox::get(const Key& key, Value defaultValue) {
  checkOpen();
  FramePtr frame = keystore_.get(key);
  if (!frame) return defaultValue;
  return backend_->readValue(*frame, verbatim_);
}

Value LazyBox::getAt(int64_t index) { return get(keystore_.keyAt(index)); }

}  // namespace zelvat
