#pragma once
// An ordered map from key to frame whose links carry widths, so an entry is
// found by position as fast as by key (expected logarithmic time).
#include <cstdint>
#include <random>
#include <vector>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/binary/key.h"

namespace zelvat {

class IndexableSkipList {
 public:
  static constexpr int kMaxLevel = 12;

  struct Node {
    Key key;
    FramePtr value;
    std::vector<Node*> next;
    std::vector<int64_t> width;
    int level() const { return static_cast<int>(next.size()) - 1; }
  };

  explicit IndexableSkipList(KeyComparator comparator);
  ~IndexableSkipList();
  IndexableSkipList(const IndexableSkipList&) = delete;
  IndexableSkipList& operator=(const IndexableSkipList&) = delete;

  // Returns the frame previously stored under the key, or null.
  FramePtr insert(const Key& key, FramePtr frame);
  // Returns the frame that was stored under the key, or null.
  FramePtr remove(const Key& key);
  Node* getNode(const Key& key) const;
  // RangeError outside 0 .. length - 1.
  Node* getNodeAt(int64_t index) const;
  void clear();
  int64_t length() const { return length_; }
  int height() const { return height_; }

  // Forward iteration over the nodes in key order.
  class Iterator {
   public:
    explicit Iterator(Node* n) : node_(n) {}
    Node& operator*() const { return *node_; }
    Node* operator->() const { return node_; }
    Iterator& operator++() {
      node_ = node_->next[0];
      return *this;
    }
    bool operator==(const Iterator& o) const { return node_ == o.node_; }

   private:
    Node* node_;
  };
  Iterator begin() const { return Iterator(head_->next[0]); }
  Iterator end() const { return Iterator(nullptr); }
  Iterator from(Node* n) const { return Iterator(n); }

 private:
  int randomLevel();
  void freeNodes();

  Node* head_;
  int height_ = 1;
  int64_t length_ = 0;
  KeyComparator comparator_;
  std::mt19937_64 random_;
};

}  // namespace zelvat
