#include "zelvat_ce/box/keystore.h"

#include <algorithm>

namespace zelvat {

Keystore::Keystore(KeyComparator comparator, ChangeNotifier::Scheduler scheduler)
    : index_(std::move(comparator)), notifier_(std::make_shared<ChangeNotifier>(std::move(scheduler))) {}

FramePtr Keystore::get(const Key& key) const {
  auto* node = index_.getNode(key);
  return node ? node->value : nullptr;
}

FramePtr Keystore::insert(const FramePtr& frame, bool lazy, bool notify) {
  FramePtr result;
  if (frame->deleted) {
    result = index_.remove(frame->key);
  } else {
    if (frame->key.isInt()) {
      raiseAutoIncrement(frame->key.asInt());
      if (!reserved_.empty()) reserved_.erase(frame->key.asInt());
    }
    result = index_.insert(lazy ? makeFrame(frame->toLazy()) : frame);
  }
  if (result) ++deletedEntries_;
  if (!notify || (frame->deleted && !result) || !notifier_->hasListeners()) return result;
  if (frame->deleted) {
    notifier_->notify(BoxEvent{frame->key, result->copyValue(), true});
  } else {
    notifier_->notify(BoxEvent{frame->key, frame->copyValue(), false});
  }
  return result;
}

void Keystore::load(std::vector<FramePtr> frames, bool lazy) {
  BulkLoad bulk(*this, frames.size(), lazy);
  for (auto& f : frames) bulk.apply(std::move(f));
}

Keystore::BulkLoad::BulkLoad(Keystore& keystore, size_t expectedFrames, bool lazy) : keystore_(keystore), lazy_(lazy) {
  // Replayed in file order: the hash table finds earlier frames of a key at
  // once, and new keys wait to be put in key order until an ordered view is
  // needed, so opening sorts nothing.
  auto& index = keystore_.index_;
  index.reserve(static_cast<size_t>(index.length()) + expectedFrames);
  index.setBulkLoad(true, expectedFrames);
}

Keystore::BulkLoad::~BulkLoad() { keystore_.index_.setBulkLoad(false); }

void Keystore::BulkLoad::apply(FramePtr f, uint64_t hash) {
  FramePtr obsolete;
  if (f->deleted) {
    obsolete = keystore_.index_.remove(f->key, hash);
    // A deletion of a key without an entry keeps a reserved key. Its frame is
    // copied: a frame of the load would hold all of the load's memory.
    if (!obsolete && f->key.isInt()) {
      FramePtr kept = keystore_.makeFrame(Frame::deletion(f->key, f->length));
      kept->offset = f->offset;
      keystore_.reserved_[f->key.asInt()] = std::move(kept);
    }
  } else {
    // A key written once counts for the auto-increment even if deleted later.
    if (f->key.isInt()) {
      keystore_.raiseAutoIncrement(f->key.asInt());
      if (!keystore_.reserved_.empty()) keystore_.reserved_.erase(f->key.asInt());
    }
    obsolete = keystore_.index_.insert(lazy_ && !f->lazy ? keystore_.makeFrame(f->toLazy()) : std::move(f), hash);
  }
  if (obsolete) {
    ++keystore_.deletedEntries_;
    // Nothing else holds a frame replaced while loading: drop its value now
    // (its frame may share a block with live ones, see FrameHelper).
    obsolete->dropValue();
  }
}

std::vector<FramePtr> Keystore::frames() const {
  std::vector<FramePtr> out;
  out.reserve(static_cast<size_t>(index_.length()));
  for (const auto& node : index_) out.push_back(node.value);
  return out;
}

void Keystore::reserveKey(int64_t key) {
  if (key > autoIncrement_ && !index_.getNode(Key(key))) reserved_.try_emplace(key);
}

std::vector<FramePtr> Keystore::unwrittenReservations() {
  std::vector<FramePtr> out;
  for (auto& [key, frame] : reserved_) {
    if (frame) continue;
    frame = makeFrame(Frame::deletion(Key(key)));
    out.push_back(frame);
  }
  return out;
}

std::vector<FramePtr> Keystore::fileFrames() const {
  std::vector<FramePtr> out = frames();
  for (const auto& [key, frame] : reserved_)
    if (frame && key > autoIncrement_) out.push_back(frame);
  return out;
}

std::vector<Key> Keystore::getKeys() const {
  std::vector<Key> out;
  out.reserve(static_cast<size_t>(index_.length()));
  for (const auto& node : index_) out.push_back(node.key());
  return out;
}

std::vector<Value> Keystore::getValues() const {
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(index_.length()));
  for (const auto& node : index_) out.push_back(node.value->copyValue());
  return out;
}

void Keystore::forEachValueBetween(const std::optional<Key>& startKey, const std::optional<Key>& endKey,
                                   const std::function<bool(const Value&)>& consumer) const {
  auto it = index_.begin();
  if (startKey) {
    auto* node = index_.getNode(*startKey);
    if (!node) return;
    it = index_.from(node);
  }
  for (; it != index_.end(); ++it) {
    if (!consumer(it->value->copyValue())) return;
    if (endKey && it->key() == *endKey) return;
  }
}

int64_t Keystore::clear() {
  std::vector<FramePtr> all = frames();
  index_.clear();
  for (const auto& f : all) notifier_->notify(BoxEvent{f->key, f->copyValue(), true});
  deletedEntries_ = 0;
  autoIncrement_ = -1;
  // The file is emptied too: what was reserved is given up with the rest.
  reserved_.clear();
  return static_cast<int64_t>(all.size());
}

ChangeNotifier::Subscription Keystore::watch(ChangeNotifier::Listener listener, ChangeNotifier::DoneListener onDone) {
  return notifier_->watch(std::move(listener), std::move(onDone));
}

bool Keystore::beginTransaction(const std::vector<FramePtr>& frames) {
  KeyTransaction t = std::move(spare_);
  t.clear();
  for (const auto& frame : frames) {
    if (!frame->deleted) t.added.push_back(frame);
    FramePtr obsolete = insert(frame);
    // The first frame of a key in this transaction holds its state before it.
    if (obsolete) t.recordPrevious(frame->key, obsolete);
  }
  if (t.empty()) {
    spare_ = std::move(t);
    return false;
  }
  transactions_.push_back(std::move(t));
  return true;
}

void Keystore::commitTransaction() {
  if (transactions_.empty()) return;
  KeyTransaction& done = transactions_.front();
  // Kept only while small: clearing a large hash table costs each write.
  if (done.deleted.bucket_count() <= 64 && done.added.capacity() <= 1024) {
    done.clear();
    spare_ = std::move(done);
  }
  transactions_.erase(transactions_.begin());
}

namespace {
bool names(const KeyTransaction& t, const Key& key) {
  if (t.deleted.count(key)) return true;
  for (const auto& f : t.added)
    if (f->key == key) return true;
  return false;
}
}  // namespace

void Keystore::cancelTransaction() {
  if (transactions_.empty()) return;
  KeyTransaction t = std::move(transactions_.front());
  transactions_.erase(transactions_.begin());
  auto laterNaming = [this](const Key& key) -> KeyTransaction* {
    for (auto& later : transactions_)
      if (names(later, key)) return &later;
    return nullptr;
  };
  for (const auto& key : t.deletedOrder) {
    const FramePtr& previous = t.deleted.at(key);
    if (KeyTransaction* later = laterNaming(key)) {
      if (!later->deleted.count(key)) later->deletedOrder.push_back(key);
      later->deleted[key] = previous;
    } else {
      index_.insert(previous);
      notifier_->notify(BoxEvent{key, previous->copyValue(), false});
    }
  }
  for (const auto& frame : t.added) {
    const Key& key = frame->key;
    bool restored = t.deleted.count(key) > 0;
    if (KeyTransaction* later = laterNaming(key)) {
      if (later->deleted.count(key) && !restored) {
        later->deleted.erase(key);
        std::erase(later->deletedOrder, key);
      }
    } else if (!restored) {
      if (FramePtr removed = index_.remove(key))
        notifier_->notify(BoxEvent{key, removed->copyValue(), true});
    }
  }
}

}  // namespace zelvat
