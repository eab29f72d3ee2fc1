#pragma once
// An ordered map from key to frame whose links carry widths, so an entry is
// found by position as fast as by key (expected logarithmic time). With the
// default key order, under which keys are equal exactly when they are the
// same, a hash table beside it finds an entry by key in constant time, and
// new keys are linked into the list together, in key order, when the order
// is next needed (positions, iteration, removal). Each node keeps the first
// bytes of its text key so most comparisons on the way down need no other
// memory than the node itself.
#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/binary/key.h"

namespace zelvat {

class IndexableSkipList {
 public:
  static constexpr int kMaxLevel = 12;

  struct Node {
    struct Link {
      Node* next;
      int64_t width;  // level-0 steps from the predecessor at this level
    };
    // The links lie just before the node in the same allocation, level 0
    // nearest, so a step down the list touches one small stretch of memory.
    uint64_t prefix;  // see keyPrefix
    int levels;
    FramePtr value;
    Key key;
    int level() const { return levels - 1; }
    Link& link(int l) { return reinterpret_cast<Link*>(this)[-1 - l]; }
    const Link& link(int l) const { return reinterpret_cast<const Link*>(this)[-1 - l]; }
    Node* next(int l) const { return link(l).next; }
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
  // Fills an empty list at once with the frames under their keys; the
  // frames are in strictly ascending key order.
  void assignSorted(std::vector<FramePtr> frames);
  // Whether the list orders by the default key order (see above).
  bool hashed() const { return hashed_; }
  // RangeError outside 0 .. length - 1.
  Node* getNodeAt(int64_t index) const;
  void clear();
  int64_t length() const { return length_; }
  int height() const { return height_; }

  // The first 8 bytes of a text key, big-endian and padded with zeros (0 for
  // an integer key), and the default order of two keys using them.
  static uint64_t keyPrefix(const Key& key);
  static int compareDefault(const Key& a, uint64_t prefixA, const Key& b, uint64_t prefixB) {
    if (a.isString() && b.isString() && prefixA != prefixB) {
      // The first differing byte decides when both are ASCII (or one text
      // ended there): then byte order and UTF-16 order agree.
      int shift = 56 - (__builtin_clzll(prefixA ^ prefixB) & ~7);
      auto x = static_cast<uint8_t>(prefixA >> shift), y = static_cast<uint8_t>(prefixB >> shift);
      if (x < 0x80 && y < 0x80) return x < y ? -1 : 1;
    }
    return defaultKeyComparator(a, b);
  }

  // Forward iteration over the nodes in key order.
  class Iterator {
   public:
    explicit Iterator(Node* n) : node_(n) {}
    Node& operator*() const { return *node_; }
    Node* operator->() const { return node_; }
    Iterator& operator++() {
      node_ = node_->next(0);
      return *this;
    }
    bool operator==(const Iterator& o) const { return node_ == o.node_; }

   private:
    Node* node_;
  };
  Iterator begin() const {
    linkPending();
    return Iterator(head_->next(0));
  }
  Iterator end() const { return Iterator(nullptr); }
  Iterator from(Node* n) const {
    linkPending();
    return Iterator(n);
  }

 private:
  int randomLevel();
  // The level of a new node; grows the height by one at most.
  int newNodeLevel();
  void freeNodes();
  Node* findNode(const Key& key) const;
  // Links a made node into the levels of the list.
  void linkNode(Node* node);
  // Links the nodes inserted since the last ordered view (see pending_).
  void linkPending() const;
  int compare(const Key& key, uint64_t prefix, const Node* node) const {
    return hashed_ ? compareDefault(key, prefix, node->key, node->prefix) : comparator_(key, node->key);
  }
  static Node* makeNode(Key key, FramePtr value, int levels);
  static void destroyNode(Node* node);

  // The hash table holds the nodes themselves and is searched by key.
  struct NodeHash {
    using is_transparent = void;
    size_t operator()(const Node* n) const { return KeyHash()(n->key); }
    size_t operator()(const Key& k) const { return KeyHash()(k); }
  };
  struct NodeEqual {
    using is_transparent = void;
    bool operator()(const Node* a, const Node* b) const { return a == b || a->key == b->key; }
    bool operator()(const Key& k, const Node* n) const { return k == n->key; }
    bool operator()(const Node* n, const Key& k) const { return n->key == k; }
  };

  Node* head_;
  int height_ = 1;
  int64_t length_ = 0;
  KeyComparator comparator_;
  bool hashed_;
  std::unordered_set<Node*, NodeHash, NodeEqual> byKey_;
  // With the hash table, new nodes wait here (counted in length_, found by
  // key) until an ordered view or a removal links them, in key order.
  mutable std::vector<Node*> pending_;
  std::mt19937_64 random_;
};

}  // namespace zelvat
