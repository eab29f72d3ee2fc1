#pragma once
// An ordered map from key to frame whose links carry widths, so an entry is
// found by position as fast as by key (expected logarithmic time). With the
// default key order, under which keys are equal exactly when they are the
// same, a hash table beside it finds an entry by key in constant time, and
// new keys are linked into the list together, in key order, when the order
// is next needed (positions, iteration, removal). A node is kept small (a
// box has one per entry): it holds its frame, whose key it compares by, and
// no copy of any part of the key; linking many new keys at once sorts them
// by the first bytes of their keys.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/util/page_memory.h"
#include "zelvat_ce/util/slab_pool.h"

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
    // Level 0 keeps only its successor: its width is always 1. While the
    // node waits to be linked (pending), that word holds the next waiting node.
    // The low half of the key's hash (keyHash), set by the hash table: where
    // the key belongs in it.
    uint32_t hash;
    int8_t levels;
    // Waiting to be linked; with a null value, removed while waiting.
    bool pending;
    bool inArena;  // memory of the load's arena, freed with the list (else of the pool)
    FramePtr value;
    // The frame's own key: a node keeps no copy of it.
    const Key& key() const { return value->key; }
    int level() const { return levels - 1; }
    Node* next(int l) const { return l == 0 ? next0() : upper(l).next; }
    void setNext(int l, Node* n) {
      if (l == 0) next0() = n;
      else upper(l).next = n;
    }
    int64_t width(int l) const { return l == 0 ? 1 : upper(l).width; }
    // Level 1 and above only.
    int64_t& widthAt(int l) { return upper(l).width; }
    // Bytes of a node with `levels` levels, its links included.
    static size_t bytesFor(int levels) {
      return sizeof(Node*) + sizeof(Link) * static_cast<size_t>(levels - 1) + sizeof(Node);
    }

   private:
    Node*& next0() const { return const_cast<Node**>(reinterpret_cast<Node* const*>(this))[-1]; }
    Link& upper(int l) const {
      auto* base = reinterpret_cast<const std::byte*>(this) - sizeof(Node*);
      return const_cast<Link*>(reinterpret_cast<const Link*>(base))[-l];
    }
  };

  explicit IndexableSkipList(KeyComparator comparator);
  ~IndexableSkipList();
  IndexableSkipList(const IndexableSkipList&) = delete;
  IndexableSkipList& operator=(const IndexableSkipList&) = delete;

  // Stores the frame under its key; returns the frame previously stored
  // there, or null.
  FramePtr insert(FramePtr frame) {
    uint64_t hash = hashOf(frame->key);
    return insert(std::move(frame), hash);
  }
  // Returns the frame that was stored under the key, or null.
  FramePtr remove(const Key& key) { return remove(key, hashOf(key)); }
  Node* getNode(const Key& key) const { return getNode(key, hashOf(key)); }
  // The same with the key's hash (keyHash) computed ahead, as a load does on
  // the thread that parses the key, while its bytes are at hand.
  FramePtr insert(FramePtr frame, uint64_t hash);
  FramePtr remove(const Key& key, uint64_t hash);
  Node* getNode(const Key& key, uint64_t hash) const;
  // What the hash table files a key under; 0 when the list has no table.
  uint64_t hashOf(const Key& key) const { return hashed_ ? keyHash(key) : 0; }
  static uint64_t keyHash(const Key& key);
  // Brings the table slot of a hash into the cache, for a lookup soon after.
  void prefetch(uint64_t hash) const { byKey_.prefetch(hash); }
  // Room for `count` keys in the hash table without growing.
  void reserve(size_t count) {
    if (hashed_) byKey_.reserve(count);
  }
  // While on, new nodes come from one arena instead of one allocation each
  // (for the many nodes of a load; the memory of such a node removed later
  // comes back only when the list is cleared or destroyed).
  void setBulkLoad(bool on, size_t expectedNodes = 0);
  // Whether the list orders by the default key order (see above).
  bool hashed() const { return hashed_; }
  // RangeError outside 0 .. length - 1.
  Node* getNodeAt(int64_t index) const;
  void clear();
  int64_t length() const { return length_; }
  int height() const { return height_; }
  // Where the nodes come from; the frames of the list's owner may share it.
  const std::shared_ptr<SlabPool>& pool() const { return pool_; }

  // The first 8 bytes of a text key, big-endian and padded with zeros (0 for
  // an integer key), and the default order of two keys using them.
  static uint64_t keyPrefix(const Key& key);
  static int compareDefault(const Key& a, uint64_t prefixA, const Key& b, uint64_t prefixB) {
    if (a.isString() && b.isString())
      if (int c = comparePrefixes(prefixA, prefixB)) return c;
    return defaultKeyComparator(a, b);
  }
  // The order of two text keys as far as their prefixes decide it, or 0.
  static int comparePrefixes(uint64_t prefixA, uint64_t prefixB) {
    if (prefixA == prefixB) return 0;
    // The first differing byte decides when both are ASCII (or one text
    // ended there): then byte order and UTF-16 order agree.
    int shift = 56 - (__builtin_clzll(prefixA ^ prefixB) & ~7);
    auto x = static_cast<uint8_t>(prefixA >> shift), y = static_cast<uint8_t>(prefixB >> shift);
    if (x < 0x80 && y < 0x80) return x < y ? -1 : 1;
    return 0;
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
    return hashed_ ? compareDefault(key, prefix, node->key(), keyPrefix(node->key())) : comparator_(key, node->key());
  }
  class Arena {
   public:
    void* allocate(size_t bytes);
    // At least `bytes` at hand without another allocation.
    void reserve(size_t bytes);
    void setChunkSize(size_t bytes) { chunkSize_ = bytes; }
    void clear();

   private:
    std::vector<PageBlock> chunks_;
    std::byte* next_ = nullptr;
    size_t left_ = 0;
    size_t chunkSize_ = 64 * 1024;
  };
  // From `arena` when given, else from the pool.
  Node* makeNode(FramePtr value, int levels, Arena* arena = nullptr);
  void destroyNode(Node* node) const;

  // The hash table beside the list: open addressing with linear probing over
  // one array of slots, so finding, adding and removing a key allocate
  // nothing. A slot is one word: the node's address with the top 16 bits of
  // the key's hash above it (user addresses take 47 bits), so a probe rarely
  // touches a node whose hash differs, and the table takes half the memory
  // of (hash, node) pairs. The low half of the hash is kept in the node.
  class KeyTable {
   public:
    Node* find(const Key& key, uint64_t hash) const;
    // Without a condition: GCC drops a prefetch that is one. An empty
    // table (mask 0) fetches its own start, which is harmless.
    void prefetch(uint64_t hash) const { __builtin_prefetch(slots_.data() + (hash & mask_)); }
    void insert(Node* node, uint64_t hash);
    void erase(const Node* node);
    // Room for `count` entries without growing.
    void reserve(size_t count);
    void clear();

   private:
    using Slot = uint64_t;  // 0 when free
    static constexpr int kTagShift = 48;
    static Slot slotOf(const Node* node, uint64_t hash) {
      return (hash >> kTagShift << kTagShift) | reinterpret_cast<uintptr_t>(node);
    }
    static Node* nodeOf(Slot slot) { return reinterpret_cast<Node*>(slot & ((Slot{1} << kTagShift) - 1)); }
    void placeNew(Slot slot, uint32_t home);
    // At most 4/5 full: a probe reads the tags of eight slots in one cache
    // line, so runs of that length cost little, and a table a quarter
    // fuller than 5/8 takes half the memory for as many keys.
    static bool roomFor(size_t count, size_t slots) { return count * 5 <= slots * 4; }
    std::vector<Slot, PageAllocator<Slot>> slots_;
    size_t mask_ = 0;  // slots_.size() - 1, or 0 when empty
    size_t used_ = 0;
  };

  std::shared_ptr<SlabPool> pool_;
  Node* head_;
  int height_ = 1;
  int64_t length_ = 0;
  KeyComparator comparator_;
  bool hashed_;
  KeyTable byKey_;
  // With the hash table, new nodes wait in a list threaded through their
  // level-0 links (counted in length_, found by key) until an ordered view
  // links them, in key order. A waiting node that is removed stays in it
  // without its frame until then.
  mutable Node* pending_ = nullptr;
  mutable size_t pendingCount_ = 0;
  std::mt19937_64 random_;
  Arena arena_;
  bool bulk_ = false;
};

}  // namespace zelvat
