#include "zelvat_ce/util/indexable_skip_list.h"

#include <algorithm>
#include <new>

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
  const std::string& text = key.asString();
  uint64_t prefix = 0;
  size_t n = text.size() < 8 ? text.size() : 8;
  for (size_t i = 0; i < n; ++i) prefix |= uint64_t(static_cast<uint8_t>(text[i])) << (56 - 8 * i);
  return prefix;
}

IndexableSkipList::Node* IndexableSkipList::makeNode(Key key, FramePtr value, int levels) {
  static_assert(sizeof(Node::Link) % alignof(Node) == 0, "the node must stay aligned after its links");
  void* memory = ::operator new(sizeof(Node::Link) * static_cast<size_t>(levels) + sizeof(Node));
  auto* links = static_cast<Node::Link*>(memory);
  for (int l = 0; l < levels; ++l) links[l] = Node::Link{nullptr, 0};
  uint64_t prefix = keyPrefix(key);
  return new (links + levels) Node{prefix, levels, std::move(value), std::move(key)};
}

void IndexableSkipList::destroyNode(Node* node) {
  int levels = node->levels;
  node->~Node();
  ::operator delete(reinterpret_cast<Node::Link*>(node) - levels);
}

IndexableSkipList::IndexableSkipList(KeyComparator comparator)
    : head_(makeNode(Key(), nullptr, kMaxLevel)),
      comparator_(std::move(comparator)),
      hashed_(isDefault(comparator_)),
      random_(std::random_device{}()) {}

IndexableSkipList::~IndexableSkipList() {
  freeNodes();
  destroyNode(head_);
}

void IndexableSkipList::freeNodes() {
  for (Node* node : pending_) destroyNode(node);
  pending_.clear();
  Node* n = head_->next(0);
  while (n) {
    Node* next = n->next(0);
    destroyNode(n);
    n = next;
  }
}

int IndexableSkipList::randomLevel() {
  int level = 0;
  while ((random_() & 1) == 0 && level < kMaxLevel - 1) ++level;
  return level;
}

int IndexableSkipList::newNodeLevel() {
  int level = randomLevel();
  if (level >= height_) {
    level = height_;
    ++height_;
  }
  return level;
}

IndexableSkipList::Node* IndexableSkipList::getNode(const Key& key) const {
  if (hashed_) {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : *it;
  }
  return findNode(key);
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
    while (n && i >= n->link(l).width) {
      i -= n->link(l).width;
      current = n;
      n = n->next(l);
    }
  }
  return n;
}

FramePtr IndexableSkipList::insert(const Key& key, FramePtr frame) {
  if (Node* existing = getNode(key)) {
    FramePtr old = std::move(existing->value);
    existing->value = std::move(frame);
    return old;
  }
  int level = newNodeLevel();
  Node* node = makeNode(key, std::move(frame), level + 1);
  ++length_;
  if (hashed_) {
    // Found by key at once; linked in key order with the other new nodes
    // when an ordered view is next needed.
    byKey_.insert(node);
    pending_.push_back(node);
    return nullptr;
  }
  linkNode(node);
  return nullptr;
}

void IndexableSkipList::linkNode(Node* node) {
  const Key& key = node->key;
  const int level = node->level();
  // Walk down keeping, per level, the last node before the new one and its
  // position (the head is at -1).
  uint64_t prefix = node->prefix;
  Node* current = head_;
  int64_t position = -1;
  for (int l = height_ - 1; l >= 0; --l) {
    // Fetch where a step down would lead while the step forward is decided.
    if (l > 0 && current->next(l - 1)) __builtin_prefetch(current->next(l - 1));
    while (current->next(l) && compare(key, prefix, current->next(l)) >= 0) {
      current = current->next(l);
      position += current->link(l).width;
      if (l > 0 && current->next(l - 1)) __builtin_prefetch(current->next(l - 1));
    }
    Node* successor = current->next(l);
    if (l > level) {
      if (successor) successor->link(l).width += 1;
      continue;
    }
    // Filled in below once the new node's position is known (at level 0).
    node->link(l).next = successor;
    current->link(l).next = node;
    node->link(l).width = position;  // for now: the predecessor's position
  }
  int64_t at = node->link(0).width + 1;
  for (int l = 0; l <= level; ++l) {
    int64_t predecessor = node->link(l).width;
    node->link(l).width = at - predecessor;
    if (Node* successor = node->next(l)) successor->link(l).width -= node->link(l).width - 1;
  }
}

void IndexableSkipList::linkPending() const {
  if (pending_.empty()) return;
  auto* self = const_cast<IndexableSkipList*>(this);
  std::vector<Node*> fresh = std::move(self->pending_);
  self->pending_.clear();
  std::sort(fresh.begin(), fresh.end(),
            [](const Node* a, const Node* b) { return compareDefault(a->key, a->prefix, b->key, b->prefix) < 0; });
  int64_t linked = length_ - static_cast<int64_t>(fresh.size());
  if (static_cast<int64_t>(fresh.size()) * 8 < linked) {
    for (Node* node : fresh) self->linkNode(node);
    return;
  }
  // Many new nodes: merge them with the linked ones and relink everything in
  // one pass, keeping every node's level.
  std::vector<Node*> all;
  all.reserve(static_cast<size_t>(length_));
  Node* old = head_->next(0);
  size_t f = 0;
  while (old || f < fresh.size()) {
    if (!old || (f < fresh.size() && compareDefault(fresh[f]->key, fresh[f]->prefix, old->key, old->prefix) < 0)) {
      all.push_back(fresh[f++]);
    } else {
      all.push_back(old);
      old = old->next(0);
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
      node->link(l).width = static_cast<int64_t>(position) - lastPosition[l];
      last[l]->link(l).next = node;
      last[l] = node;
      lastPosition[l] = static_cast<int64_t>(position);
    }
  }
  for (int l = 0; l < kMaxLevel; ++l) last[l]->link(l).next = nullptr;
}

FramePtr IndexableSkipList::remove(const Key& key) {
  Node* target = getNode(key);
  if (!target) return nullptr;
  linkPending();
  uint64_t prefix = target->prefix;
  Node* current = head_;
  for (int l = height_ - 1; l >= 0; --l) {
    while (current->next(l) && compare(key, prefix, current->next(l)) > 0) current = current->next(l);
    if (l > target->level()) {
      if (current->next(l)) current->next(l)->link(l).width -= 1;
    } else {
      current->link(l).next = target->next(l);
      if (Node* successor = target->next(l)) successor->link(l).width += target->link(l).width - 1;
    }
  }
  if (height_ == target->level() + 1 && height_ > 1 && head_->next(height_ - 1) == nullptr) --height_;
  if (hashed_) byKey_.erase(target);
  --length_;
  FramePtr removed = std::move(target->value);
  destroyNode(target);
  return removed;
}

void IndexableSkipList::assignSorted(std::vector<FramePtr> frames) {
  if (length_ != 0) throw ZelvatError("assignSorted needs an empty index");
  Node* last[kMaxLevel];
  int64_t lastPosition[kMaxLevel];
  for (int l = 0; l < kMaxLevel; ++l) {
    last[l] = head_;
    lastPosition[l] = -1;
  }
  if (hashed_) byKey_.reserve(frames.size());
  int64_t position = 0;
  for (auto& frame : frames) {
    int level = newNodeLevel();
    Key key = frame->key;
    Node* node = makeNode(std::move(key), std::move(frame), level + 1);
    for (int l = 0; l <= level; ++l) {
      node->link(l).width = position - lastPosition[l];
      last[l]->link(l).next = node;
      last[l] = node;
      lastPosition[l] = position;
    }
    if (hashed_) byKey_.insert(node);
    ++position;
  }
  length_ = position;
}

void IndexableSkipList::clear() {
  byKey_.clear();
  freeNodes();
  height_ = 1;
  for (int l = 0; l < kMaxLevel; ++l) head_->link(l).next = nullptr;
  length_ = 0;
}

}  // namespace zelvat
