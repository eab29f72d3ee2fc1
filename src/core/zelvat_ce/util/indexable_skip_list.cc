#include "zelvat_ce/util/indexable_skip_list.h"

#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

IndexableSkipList::IndexableSkipList(KeyComparator comparator)
    : head_(new Node{Key(), nullptr, std::vector<Node*>(kMaxLevel, nullptr), std::vector<int64_t>(kMaxLevel, 0)}),
      comparator_(std::move(comparator)),
      random_(std::random_device{}()) {}

IndexableSkipList::~IndexableSkipList() {
  freeNodes();
  delete head_;
}

void IndexableSkipList::freeNodes() {
  Node* n = head_->next[0];
  while (n) {
    Node* next = n->next[0];
    delete n;
    n = next;
  }
}

int IndexableSkipList::randomLevel() {
  int level = 0;
  while ((random_() & 1) == 0 && level < kMaxLevel - 1) ++level;
  return level;
}

IndexableSkipList::Node* IndexableSkipList::getNode(const Key& key) const {
  Node* current = head_;
  for (int l = height_ - 1; l >= 0; --l) {
    Node* n = current->next[l];
    while (n && comparator_(key, n->key) > 0) {
      current = n;
      n = current->next[l];
    }
  }
  Node* candidate = current->next[0];
  return candidate && comparator_(key, candidate->key) == 0 ? candidate : nullptr;
}

IndexableSkipList::Node* IndexableSkipList::getNodeAt(int64_t index) const {
  if (index < 0 || index >= length_)
    throw RangeError("RangeError (index): Invalid value: Not in inclusive range 0.." + std::to_string(length_ - 1) +
                     ": " + std::to_string(index));
  Node* current = head_;
  int64_t i = index;
  Node* n = nullptr;
  for (int l = height_ - 1; l >= 0; --l) {
    n = current->next[l];
    while (n && i >= n->width[l]) {
      i -= n->width[l];
      current = n;
      n = n->next[l];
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
  int level = randomLevel();
  if (level >= height_) {
    level = height_;
    ++height_;
  }
  Node* node = new Node{key, std::move(frame), std::vector<Node*>(level + 1, nullptr),
                        std::vector<int64_t>(level + 1, 0)};
  Node* current = head_;
  for (int l = height_ - 1; l >= 0; --l) {
    while (current->next[l] && comparator_(key, current->next[l]->key) >= 0) current = current->next[l];
    if (l > level) {
      if (current->next[l]) current->next[l]->width[l] += 1;
      continue;
    }
    if (l > 0) {
      // Steps at level l - 1 from the current node to the new node's place.
      int64_t width = 0;
      Node* n = current->next[l - 1];
      while (n && comparator_(n->key, key) <= 0) {
        width += n->width[l - 1];
        n = n->next[l - 1];
      }
      for (int j = l; j <= level; ++j) node->width[j] += width;
      node->width[l] += 1;
    } else {
      node->width[0] = 1;
    }
    node->next[l] = current->next[l];
    current->next[l] = node;
  }
  for (int j = 1; j <= level; ++j) {
    if (Node* successor = node->next[j]) successor->width[j] = successor->width[j] - node->width[j] + 1;
  }
  ++length_;
  return nullptr;
}

FramePtr IndexableSkipList::remove(const Key& key) {
  Node* target = getNode(key);
  if (!target) return nullptr;
  Node* current = head_;
  for (int l = height_ - 1; l >= 0; --l) {
    while (current->next[l] && comparator_(key, current->next[l]->key) > 0) current = current->next[l];
    if (l > target->level()) {
      if (current->next[l]) current->next[l]->width[l] -= 1;
    } else {
      current->next[l] = target->next[l];
      if (Node* successor = target->next[l]) successor->width[l] = successor->width[l] + target->width[l] - 1;
    }
  }
  if (height_ == target->level() + 1 && height_ > 1 && head_->next[height_ - 1] == nullptr) --height_;
  --length_;
  FramePtr removed = std::move(target->value);
  delete target;
  return removed;
}

void IndexableSkipList::clear() {
  freeNodes();
  height_ = 1;
  for (auto& link : head_->next) link = nullptr;
  length_ = 0;
}

}  // namespace zelvat
