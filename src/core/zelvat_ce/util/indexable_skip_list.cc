#include "zelvat_ce/util/indexable_skip_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "zelvat_ce/util/page_memory.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
using DefaultComparator = int (*)(const Key&, const Key&);

bool isDefault(const KeyComparator& comparator) {
  if (!comparator) return true;
  auto* target = comparator.target<DefaultComparator>();
  return target && *target == &defaultKeyComparator;
}
}  // namespace

uint64_t IndexableSkipList::keyPrefix(const Key& key) {
  if (key.isInt()) return 0;
  std::string_view text = key.text();
  if (text.size() >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data(), sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
  }
  uint64_t prefix = 0;
  for (size_t i = 0; i < text.size(); ++i) prefix |= uint64_t(static_cast<uint8_t>(text[i])) << (56 - 8 * i);
  return prefix;
}

uint64_t IndexableSkipList::keyHash(const Key& key) {
  // Integer keys hash to themselves; mix every hash so neighbouring keys
  // spread over the table.
  uint64_t h = KeyHash()(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

IndexableSkipList::Node* IndexableSkipList::KeyTable::find(const Key& key, uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const Slot tag = hash >> kTagShift;
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot slot = slots_[i];
    if (!slot) return nullptr;
    if (slot >> kTagShift == tag && nodeOf(slot)->key() == key) return nodeOf(slot);
  }
}

void IndexableSkipList::KeyTable::placeNew(Slot slot, uint32_t home) {
  size_t i = home & mask_;
  while (slots_[i]) i = (i + 1) & mask_;
  slots_[i] = slot;
}

void IndexableSkipList::KeyTable::reserve(size_t count) {
  size_t wanted = 16;
  while (!roomFor(count, wanted)) wanted *= 2;
  if (wanted <= slots_.size()) return;
  // The table's size stays within the node's half of the hash.
  if (wanted > (size_t{1} << 32)) throw std::bad_alloc();
  auto old = std::exchange(slots_, decltype(slots_)(wanted, Slot{0}));
  mask_ = wanted - 1;
  // Each node is read for its home; fetch a few ahead, the nodes lie
  // scattered in the table's order.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < old.size(); ++i) {
    if (i + kAhead < old.size()) __builtin_prefetch(nodeOf(old[i + kAhead]));
    if (old[i]) placeNew(old[i], nodeOf(old[i])->hash);
  }
}

void IndexableSkipList::KeyTable::insert(Node* node, uint64_t hash) {
  if (!roomFor(used_ + 1, slots_.size())) reserve(used_ + 1);
  // Never seen on Linux, which hands out addresses above 47 bits only when asked.
  if (reinterpret_cast<uintptr_t>(node) >> kTagShift) throw std::bad_alloc();
  node->hash = static_cast<uint32_t>(hash);
  placeNew(slotOf(node, hash), node->hash);
  ++used_;
}

void IndexableSkipList::KeyTable::erase(const Node* node) {
  if (slots_.empty()) return;
  const size_t mask = mask_;
  size_t i = node->hash & mask;
  while (nodeOf(slots_[i]) != node) {
    if (!slots_[i]) return;
    i = (i + 1) & mask;
  }
  // Move later entries of the probe run back into the gap, so every entry
  // stays reachable from its home slot without markers for removed ones.
  for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    size_t home = nodeOf(slots_[j])->hash & mask;
    bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{0};
  --used_;
}

void IndexableSkipList::KeyTable::clear() {
  slots_.clear();
  mask_ = 0;
  used_ = 0;
}

void* IndexableSkipList::Arena::allocate(size_t bytes) {
  bytes = (bytes + alignof(Node) - 1) & ~(alignof(Node) - 1);
  reserve(bytes);
  void* memory = next_;
  next_ += bytes;
  left_ -= bytes;
  return memory;
}

void IndexableSkipList::Arena::reserve(size_t bytes) {
  if (left_ >= bytes) return;
  size_t size = std::max(bytes, chunkSize_);
  next_ = chunks_.emplace_back(size).data();
  left_ = size;
}

void IndexableSkipList::Arena::clear() {
  chunks_.clear();
  next_ = nullptr;
  left_ = 0;
}

void IndexableSkipList::setBulkLoad(bool on, size_t expectedNodes) {
  bulk_ = on;
  if (!on) return;
  // A node with its links takes 29 bytes on average (4/3 links). The memory
  // is taken now, on the thread that starts the load (see Keystore::BulkLoad).
  constexpr size_t kAverageNode = 32;
  arena_.setChunkSize(std::max<size_t>(4096, expectedNodes * kAverageNode + 4096));
  arena_.reserve(expectedNodes * kAverageNode);
}

IndexableSkipList::Node* IndexableSkipList::makeNode(FramePtr value, int levels, Arena* arena) {
  static_assert(sizeof(Node::Link) % alignof(Node) == 0 && sizeof(Node*) % alignof(Node) == 0,
                "the node must stay aligned after its links");
  size_t bytes = Node::bytesFor(levels);
  void* memory = arena ? arena->allocate(bytes) : pool_->allocate(bytes);
  auto* links = static_cast<Node::Link*>(memory);
  for (int l = 1; l < levels; ++l) links[l - 1] = Node::Link{nullptr, 0};
  auto* next0 = reinterpret_cast<Node**>(links + (levels - 1));
  *next0 = nullptr;
  return new (next0 + 1) Node{0, static_cast<int8_t>(levels), false, arena != nullptr, std::move(value)};
}

void IndexableSkipList::destroyNode(Node* node) const {
  int levels = node->levels;
  bool inArena = node->inArena;
  node->~Node();
  if (!inArena) {
    size_t bytes = Node::bytesFor(levels);
    pool_->deallocate(reinterpret_cast<std::byte*>(node) + sizeof(Node) - bytes, bytes);
  }
}

IndexableSkipList::IndexableSkipList(KeyComparator comparator)
    : pool_(std::make_shared<SlabPool>()),
      head_(makeNode(nullptr, kMaxLevel)),
      comparator_(std::move(comparator)),
      hashed_(isDefault(comparator_)),
      random_(std::random_device{}()) {}

IndexableSkipList::~IndexableSkipList() {
  freeNodes();
  destroyNode(head_);
}

void IndexableSkipList::freeNodes() {
  for (Node* node = pending_; node;) {
    Node* next = node->next(0);
    destroyNode(node);
    node = next;
  }
  pending_ = nullptr;
  pendingCount_ = 0;
  Node* n = head_->next(0);
  while (n) {
    Node* next = n->next(0);
    destroyNode(n);
    n = next;
  }
}

int IndexableSkipList::randomLevel() {
  // Each pair of low zero bits of one draw is one more level: a node has a
  // link on a level with a chance of one in four, so a node carries 4/3
  // links on average (a list searched by key through the hash table needs
  // no more; one in two would cost two).
  return __builtin_ctzll(random_() | (uint64_t{1} << (2 * (kMaxLevel - 1)))) / 2;
}

int IndexableSkipList::newNodeLevel() {
  int level = randomLevel();
  if (level >= height_) {
    level = height_;
    ++height_;
  }
  return level;
}

IndexableSkipList::Node* IndexableSkipList::getNode(const Key& key, uint64_t hash) const {
  return hashed_ ? byKey_.find(key, hash) : findNode(key);
}

IndexableSkipList::Node* IndexableSkipList::findNode(const Key& key) const {
  uint64_t prefix = keyPrefix(key);
  Node* current = head_;
  for (int l = height_ - 1; l >= 0; --l) {
    Node* n = current->next(l);
    while (n && compare(key, prefix, n) > 0) {
      current = n;
      n = current->next(l);
    }
  }
  Node* candidate = current->next(0);
  return candidate && compare(key, prefix, candidate) == 0 ? candidate : nullptr;
}

IndexableSkipList::Node* IndexableSkipList::getNodeAt(int64_t index) const {
  if (index < 0 || index >= length_)
    throw RangeError("RangeError (index): Invalid value: Not in inclusive range 0.." + std::to_string(length_ - 1) +
                     ": " + std::to_string(index));
  linkPending();
  Node* current = head_;
  int64_t i = index;
  Node* n = nullptr;
  for (int l = height_ - 1; l >= 0; --l) {
    n = current->next(l);
    while (n && i >= n->width(l)) {
      i -= n->width(l);
      current = n;
      n = n->next(l);
    }
  }
  return n;
}

FramePtr IndexableSkipList::insert(FramePtr frame, uint64_t hash) {
  const Key& key = frame->key;
  if (Node* existing = getNode(key, hash)) {
    FramePtr old = std::move(existing->value);
    existing->value = std::move(frame);
    return old;
  }
  int level = newNodeLevel();
  Node* node = makeNode(std::move(frame), level + 1, bulk_ ? &arena_ : nullptr);
  ++length_;
  if (hashed_) {
    // Found by key at once; linked in key order with the other new nodes
    // when an ordered view is next needed.
    byKey_.insert(node, hash);
    node->pending = true;
    node->setNext(0, pending_);
    pending_ = node;
    ++pendingCount_;
    return nullptr;
  }
  linkNode(node);
  return nullptr;
}

void IndexableSkipList::linkNode(Node* node) {
  const Key& key = node->key();
  const int level = node->level();
  // Walk down keeping, per level, the last node before the new one and its
  // position (the head is at -1).
  uint64_t prefix = keyPrefix(key);
  Node* current = head_;
  int64_t position = -1;
  int64_t predecessors[kMaxLevel] = {};
  for (int l = height_ - 1; l >= 0; --l) {
    // Fetch where a step down would lead while the step forward is decided.
    if (l > 0 && current->next(l - 1)) __builtin_prefetch(current->next(l - 1));
    while (current->next(l) && compare(key, prefix, current->next(l)) >= 0) {
      current = current->next(l);
      position += current->width(l);
      if (l > 0 && current->next(l - 1)) __builtin_prefetch(current->next(l - 1));
    }
    Node* successor = current->next(l);
    if (l > level) {
      if (successor) successor->widthAt(l) += 1;
      continue;
    }
    node->setNext(l, successor);
    current->setNext(l, node);
    // Filled in below once the new node's position is known (at level 0):
    // for now the predecessor's position.
    predecessors[l] = position;
  }
  int64_t at = predecessors[0] + 1;
  for (int l = 1; l <= level; ++l) {
    node->widthAt(l) = at - predecessors[l];
    if (Node* successor = node->next(l)) successor->widthAt(l) -= node->widthAt(l) - 1;
  }
}

void IndexableSkipList::linkPending() const {
  if (!pending_) return;
  auto* self = const_cast<IndexableSkipList*>(this);
  Node* waiting = std::exchange(self->pending_, nullptr);
  size_t waitingCount = std::exchange(self->pendingCount_, 0);
  // Sorted by an integer key's number or a text key's first bytes (see
  // keyPrefix), taken once per node, so most comparisons read no key.
  struct Waiting {
    uint64_t order;
    bool isInt;
    Node* node;
  };
  std::vector<Waiting> sorted;
  sorted.reserve(waitingCount);
  for (Node* node = waiting, *next; node; node = next) {
    next = node->next(0);
    node->setNext(0, nullptr);
    if (!node->value) {
      destroyNode(node);
      continue;
    }
    node->pending = false;
    const Key& key = node->key();
    // Integer keys map to an unsigned order that keeps their sign order.
    uint64_t order = key.isInt() ? static_cast<uint64_t>(key.asInt()) ^ (uint64_t{1} << 63) : keyPrefix(key);
    sorted.push_back(Waiting{order, key.isInt(), node});
  }
  std::sort(sorted.begin(), sorted.end(), [](const Waiting& a, const Waiting& b) {
    if (a.isInt != b.isInt) return a.isInt;
    if (a.isInt) return a.order < b.order;
    if (int c = comparePrefixes(a.order, b.order)) return c < 0;
    return compareDefault(a.node->key(), a.order, b.node->key(), b.order) < 0;
  });
  int64_t linked = length_ - static_cast<int64_t>(sorted.size());
  if (static_cast<int64_t>(sorted.size()) * 8 < linked) {
    for (const Waiting& w : sorted) self->linkNode(w.node);
    return;
  }
  // Many new nodes: merge them with the linked ones and relink everything in
  // one pass, keeping every node's level.
  std::vector<Node*> all;
  all.reserve(static_cast<size_t>(length_));
  Node* old = head_->next(0);
  uint64_t oldPrefix = old ? keyPrefix(old->key()) : 0;
  size_t f = 0;
  while (old || f < sorted.size()) {
    if (!old || (f < sorted.size() && compareDefault(sorted[f].node->key(), sorted[f].order, old->key(), oldPrefix) < 0)) {
      all.push_back(sorted[f++].node);
    } else {
      all.push_back(old);
      old = old->next(0);
      if (old) oldPrefix = keyPrefix(old->key());
    }
  }
  Node* last[kMaxLevel];
  int64_t lastPosition[kMaxLevel];
  for (int l = 0; l < kMaxLevel; ++l) {
    last[l] = head_;
    lastPosition[l] = -1;
  }
  for (size_t position = 0; position < all.size(); ++position) {
    Node* node = all[position];
    for (int l = 0; l < node->levels; ++l) {
      if (l > 0) node->widthAt(l) = static_cast<int64_t>(position) - lastPosition[l];
      last[l]->setNext(l, node);
      last[l] = node;
      lastPosition[l] = static_cast<int64_t>(position);
    }
  }
  for (int l = 0; l < kMaxLevel; ++l) last[l]->setNext(l, nullptr);
}

FramePtr IndexableSkipList::remove(const Key& key, uint64_t hash) {
  Node* target = getNode(key, hash);
  if (!target) return nullptr;
  if (target->pending) {
    // Not linked yet: no links to mend. It leaves the hash table now and
    // the pending nodes at the next ordered view; many such removals (a
    // file replayed at open) force that view before they pile up.
    byKey_.erase(target);
    --length_;
    FramePtr removed = std::move(target->value);
    if (pendingCount_ > 2 * static_cast<size_t>(length_) + 64) linkPending();
    return removed;
  }
  linkPending();
  uint64_t prefix = keyPrefix(key);
  Node* current = head_;
  for (int l = height_ - 1; l >= 0; --l) {
    while (current->next(l) && compare(key, prefix, current->next(l)) > 0) current = current->next(l);
    if (l > target->level()) {
      if (current->next(l)) current->next(l)->widthAt(l) -= 1;
    } else {
      current->setNext(l, target->next(l));
      if (Node* successor = target->next(l); successor && l > 0) successor->widthAt(l) += target->widthAt(l) - 1;
    }
  }
  if (height_ == target->level() + 1 && height_ > 1 && head_->next(height_ - 1) == nullptr) --height_;
  if (hashed_) byKey_.erase(target);
  --length_;
  FramePtr removed = std::move(target->value);
  destroyNode(target);
  return removed;
}

void IndexableSkipList::clear() {
  byKey_.clear();
  freeNodes();
  arena_.clear();
  height_ = 1;
  for (int l = 0; l < kMaxLevel; ++l) head_->setNext(l, nullptr);
  length_ = 0;
}

}  // namespace zelvat
