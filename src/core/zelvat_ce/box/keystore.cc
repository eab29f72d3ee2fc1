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
    if (frame->key.isInt()) raiseAutoIncrement(frame->key.asInt());
    result = index_.insert(frame->key, lazy ? std::make_shared<Frame>(frame->toLazy()) : frame);
  }
  if (result) ++deletedEntries_;
  if (!notify || (frame->deleted && !result) || !notifier_->hasListeners()) return result;
  if (frame->deleted) {
    notifier_->notify(BoxEvent{frame->key, result->value.value_or(Value()), true});
  } else {
    notifier_->notify(BoxEvent{frame->key, frame->value.value_or(Value()), false});
  }
  return result;
}

void Keystore::load(std::vector<FramePtr> frames, bool lazy) {
  if (!index_.hashed() || index_.length() != 0) {
    for (const auto& f : frames) insert(f, lazy, false);
    return;
  }
  // Sorting by key and then file order puts the frames of each key side by
  // side, in the order in which inserting them would apply them. The items
  // carry what the sort and the replay need, read in file order, so they
  // rarely have to look at a frame again.
  struct Item {
    uint64_t prefix;  // the integer of an integer key, else the text prefix
    uint32_t order;
    bool isInt;
    bool deleted;
  };
  std::vector<Item> items(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = *frames[i];
    bool isInt = f.key.isInt();
    items[i] = Item{isInt ? static_cast<uint64_t>(f.key.asInt()) : IndexableSkipList::keyPrefix(f.key),
                    static_cast<uint32_t>(i), isInt, f.deleted};
  }
  auto compareKeys = [&frames](const Item& a, const Item& b) {
    if (a.isInt != b.isInt) return a.isInt ? -1 : 1;
    if (a.isInt) return a.prefix < b.prefix ? -1 : a.prefix > b.prefix ? 1 : 0;
    return IndexableSkipList::compareDefault(frames[a.order]->key, a.prefix, frames[b.order]->key, b.prefix);
  };
  std::sort(items.begin(), items.end(), [&compareKeys](const Item& a, const Item& b) {
    int c = compareKeys(a, b);
    return c != 0 ? c < 0 : a.order < b.order;
  });
  std::vector<FramePtr> live;
  live.reserve(frames.size());
  for (size_t i = 0; i < items.size();) {
    const Item& first = items[i];
    bool exists = false, written = false;
    size_t survivor = 0;
    for (; i < items.size() && items[i].isInt == first.isInt && items[i].prefix == first.prefix &&
           (first.isInt || compareKeys(items[i], first) == 0);
         ++i) {
      if (exists) ++deletedEntries_;
      exists = !items[i].deleted;
      written = written || exists;
      survivor = items[i].order;
    }
    // A key written once counts for the auto-increment even if deleted later.
    if (written && first.isInt) raiseAutoIncrement(static_cast<int64_t>(first.prefix));
    if (!exists) continue;
    FramePtr& f = frames[survivor];
    live.push_back(lazy && !f->lazy ? std::make_shared<Frame>(f->toLazy()) : std::move(f));
  }
  index_.assignSorted(std::move(live));
}

std::vector<FramePtr> Keystore::frames() const {
  std::vector<FramePtr> out;
  out.reserve(static_cast<size_t>(index_.length()));
  for (const auto& node : index_) out.push_back(node.value);
  return out;
}

std::vector<Key> Keystore::getKeys() const {
  std::vector<Key> out;
  out.reserve(static_cast<size_t>(index_.length()));
  for (const auto& node : index_) out.push_back(node.key);
  return out;
}

std::vector<Value> Keystore::getValues() const {
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(index_.length()));
  for (const auto& node : index_) out.push_back(node.value->value.value_or(Value()));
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
    if (!consumer(it->value->value.value_or(Value()))) return;
    if (endKey && it->key == *endKey) return;
  }
}

int64_t Keystore::clear() {
  std::vector<FramePtr> all = frames();
  index_.clear();
  for (const auto& f : all) notifier_->notify(BoxEvent{f->key, f->value.value_or(Value()), true});
  deletedEntries_ = 0;
  autoIncrement_ = -1;
  return static_cast<int64_t>(all.size());
}

ChangeNotifier::Subscription Keystore::watch(ChangeNotifier::Listener listener, ChangeNotifier::DoneListener onDone) {
  return notifier_->watch(std::move(listener), std::move(onDone));
}

bool Keystore::beginTransaction(const std::vector<FramePtr>& frames) {
  KeyTransaction t;
  for (const auto& frame : frames) {
    if (!frame->deleted) t.added.push_back(frame);
    FramePtr obsolete = insert(frame);
    // The first frame of a key in this transaction holds its state before it.
    if (obsolete) t.recordPrevious(frame->key, obsolete);
  }
  if (t.added.empty() && t.deleted.empty()) return false;
  transactions_.push_back(std::move(t));
  return true;
}

void Keystore::commitTransaction() {
  if (!transactions_.empty()) transactions_.pop_front();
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
  transactions_.pop_front();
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
      index_.insert(key, previous);
      notifier_->notify(BoxEvent{key, previous->value.value_or(Value()), false});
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
        notifier_->notify(BoxEvent{key, removed->value.value_or(Value()), true});
    }
  }
}

}  // namespace zelvat
