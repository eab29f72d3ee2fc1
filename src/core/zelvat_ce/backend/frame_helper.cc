#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/cpu_relax.h"
#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/little_endian.h"
#include "zelvat_ce/io/buffered_file.h"
#include "zelvat_ce/io/file_handle.h"
#include "zelvat_ce/io/whole_file.h"
#include "zelvat_ce/util/indexable_skip_list.h"

namespace zelvat {

namespace {
// The frames of one load, in few large allocations, and the file bytes that
// the values they have not made yet lie in. Every frame pointer of the load
// shares the block, which lives as long as any of its frames does.
struct FrameBlock {
  std::optional<WholeFile> file;
  // Each filled only up to the room it was made with, so no frame moves.
  std::deque<FrameChunk> chunks;
};

// The hashes of the keys of a chunk's frames, side by side, when the index
// files keys under one (see IndexableSkipList::keyHash).
using HashChunk = std::vector<uint64_t, PageAllocator<uint64_t>>;

// Hands the parsed frames, a run at a time, from the thread that parses the
// file to the one that indexes them, so both work at once.
class FrameHandoff {
 public:
  struct Run {
    Frame* first;
    const uint64_t* hashes;  // of the run's keys, or null
    size_t count;
  };
  void publish(Frame* first, const uint64_t* hashes, size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    runs_.push_back(Run{first, hashes, count});
    news_.store(true, std::memory_order_release);
    if (waiting_) ready_.notify_one();
  }
  // No more runs come.
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    news_.store(true, std::memory_order_release);
    if (waiting_) ready_.notify_one();
  }
  // Moves the runs published so far into `out`, waiting for one; false once
  // the parse has ended and every run was taken.
  bool take(std::vector<Run>& out) {
    out.clear();
    // A run comes about every tenth of a millisecond: waited for awake, the
    // thread (and, in a virtual machine, its processor) need not be woken.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    for (int spin = 1; !news_.load(std::memory_order_acquire); ++spin) {
      rt::cpuRelax();
      if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    std::unique_lock lock(mutex_);
    waiting_ = true;
    ready_.wait(lock, [&] { return done_ || !runs_.empty(); });
    waiting_ = false;
    out.swap(runs_);
    news_.store(done_, std::memory_order_relaxed);
    return !out.empty();
  }
  // Applies every run to `bulk` until the parse ends. When that fails, the
  // parse is asked to stop and the error kept for the parsing thread.
  void indexInto(Keystore::BulkLoad& bulk, const std::shared_ptr<FrameBlock>& block) {
    try {
      std::vector<Run> runs;
      while (take(runs)) {
        for (const auto& run : runs) {
          if (!run.hashes) {
            for (size_t i = 0; i < run.count; ++i) bulk.apply(FramePtr(block, run.first + i));
            continue;
          }
          // The table is larger than the cache: its slot for a key is
          // fetched while the frames before it are applied.
          for (size_t i = 0; i < run.count; ++i) {
            if (i + kAhead < run.count) bulk.prefetch(run.hashes[i + kAhead]);
            bulk.apply(FramePtr(block, run.first + i), run.hashes[i]);
          }
        }
      }
    } catch (...) {
      indexError_ = std::current_exception();
      stopped_ = true;
    }
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // Frames between a table slot's fetch and its use.
  static constexpr size_t kAhead = 16;
  const std::exception_ptr& indexError() const { return indexError_; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Run> runs_;
  bool waiting_ = false;
  bool done_ = false;
  // Whether runs (or the end) came since the last take; read without the lock.
  std::atomic<bool> news_{false};
  std::atomic<bool> stopped_{false};
  std::exception_ptr indexError_;
};

// From this size on a load reads, parses and indexes at once on three
// threads; below it the threads would cost more than they save.
constexpr size_t kLargeLoad = 1024 * 1024;
// Frames handed over at a time.
constexpr size_t kRun = 1024;

// Parses the frames of `bytes` into the block's first chunk (made with room
// for the expected frames) and on; `file`, when given, holds the bytes and
// is read on as the frames need. With `hashes` (its first chunk made like
// the block's), each key's hash is kept beside its frame. Returns where the
// first bad frame starts, or -1.
int64_t parseFrames(FrameBlock& block, std::deque<HashChunk>* hashes, const uint8_t* bytes, size_t size,
                    WholeFile* file, FrameHandoff& handoff, const TypeRegistry& registry,
                    std::optional<uint32_t> keyCrc, bool verbatim) {
  auto available = [&](size_t end) { return file ? file->readUpTo(end) : size; };
  bool keepEncoded = block.file.has_value();
  BinaryReaderImpl reader(bytes, size, registry);
  auto* chunk = &block.chunks.back();
  HashChunk* hashChunk = hashes ? &hashes->back() : nullptr;
  auto publish = [&](size_t from, size_t count) {
    handoff.publish(chunk->data() + from, hashChunk ? hashChunk->data() + from : nullptr, count);
  };
  size_t handed = 0;  // frames of `chunk` published
  int64_t bad = -1;
  while (reader.availableBytes() != 0 && !handoff.stopped()) {
    auto start = static_cast<int64_t>(reader.usedBytes());
    if (file) {
      // This frame's bytes (as far as its length field says) must be in.
      size_t at = reader.usedBytes();
      if (available(at + 4) >= at + 4) available(at + std::min<size_t>(readLe32(bytes + at), size - at));
      if (file->size() < size) {
        bad = start;  // the file got shorter while it was read
        break;
      }
    }
    if (chunk->size() == chunk->capacity()) {
      // More frames than the first ones suggested: on in a new chunk.
      publish(handed, chunk->size() - handed);
      size_t room = chunk->capacity() / 4 + 1024;
      chunk = &block.chunks.emplace_back();
      chunk->reserve(room);
      if (hashes) {
        hashChunk = &hashes->emplace_back();
        hashChunk->reserve(room);
      }
      handed = 0;
    }
    if (!reader.readFrameInto(*chunk, keyCrc, false, start, verbatim, keepEncoded)) {
      bad = start;
      break;
    }
    if (hashChunk) hashChunk->push_back(IndexableSkipList::keyHash(chunk->back().key));
    if (chunk->size() - handed == kRun) {
      publish(handed, kRun);
      handed = chunk->size();
    }
  }
  publish(handed, chunk->size() - handed);
  return bad;
}

// About as many frames as the first ones suggest (a pass over all length
// fields would read the whole file once more).
size_t expectedFrameCount(const uint8_t* bytes, size_t size, WholeFile* file) {
  size_t in = file ? file->readUpTo(1) : size;
  size_t sampled = 0, sampledBytes = 0;
  for (size_t at = 0; sampled < 64 && in - at >= 4; ++sampled) {
    uint32_t length = readLe32(bytes + at);
    if (length < 8 || length > in - at) break;
    at += length;
    sampledBytes += length;
  }
  size_t average = sampled == 0 ? 0 : sampledBytes / sampled;
  return average == 0 ? 1 : size / average + size / average / 8 + 16;
}

int64_t loadFrames(const std::shared_ptr<FrameBlock>& block, const uint8_t* bytes, size_t size, WholeFile* file,
                   Keystore& keystore, const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim) {
  size_t expected = expectedFrameCount(bytes, size, file);
  // Memory of the load comes from this thread, whose heap has it at hand.
  block->chunks.emplace_back().reserve(expected);
  Keystore::BulkLoad bulk(keystore, expected, false);
  std::deque<HashChunk> hashes;
  if (bulk.hashed()) hashes.emplace_back().reserve(expected);
  FrameHandoff handoff;
  // The frames of a large load are indexed on a thread of their own while
  // this one parses the next.
  std::thread indexer;
  if (size >= kLargeLoad) {
    try {
      indexer = std::thread([&] { handoff.indexInto(bulk, block); });
    } catch (const std::system_error&) {
      // No thread to be had: all on this one.
    }
  }
  const bool indexedAside = indexer.joinable();
  struct EndIndexing {
    std::thread& indexer;
    FrameHandoff& handoff;
    ~EndIndexing() {
      handoff.finish();
      if (indexer.joinable()) indexer.join();
    }
  };
  int64_t bad;
  {
    EndIndexing endIndexing{indexer, handoff};  // also when the parse fails
    bad = parseFrames(*block, bulk.hashed() ? &hashes : nullptr, bytes, size, file, handoff, registry, keyCrc,
                      verbatim);
  }
  if (!indexedAside) handoff.indexInto(bulk, block);
  if (handoff.indexError()) std::rethrow_exception(handoff.indexError());
  return bad;
}
}  // namespace

int64_t FrameHelper::framesFromBytes(const uint8_t* bytes, size_t size, Keystore& keystore,
                                     const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim) {
  return loadFrames(std::make_shared<FrameBlock>(), bytes, size, nullptr, keystore, registry, keyCrc, verbatim);
}

int64_t FrameHelper::framesFromFile(const std::string& path, Keystore& keystore, const TypeRegistry& registry,
                                    std::optional<uint32_t> keyCrc, bool verbatim) {
  // The file's bytes stay with the frames: texts and verbatim values are made
  // when first read, not all at open.
  auto block = std::make_shared<FrameBlock>();
  WholeFile& file = block->file.emplace(path);
  // A large file is read on a thread of its own while it is parsed here.
  if (file.size() >= kLargeLoad) file.readAhead();
  int64_t bad = loadFrames(block, file.data(), file.size(), &file, keystore, registry, keyCrc, verbatim);
  file.stopReading();
  return bad;
}

int64_t FrameHelper::keysFromFile(const std::string& path, Keystore& keystore, std::optional<uint32_t> keyCrc) {
  FileHandle file(path, O_RDONLY);
  BufferedFileReader buffered(file);
  std::vector<FramePtr> frames;
  int64_t bad = scanKeys(file, buffered, keyCrc, frames);
  keystore.load(std::move(frames), true);
  return bad;
}

int64_t FrameHelper::scanKeys(const FileHandle& file, BufferedFileReader& buffered, std::optional<uint32_t> keyCrc,
                              std::vector<FramePtr>& frames) {
  NullTypeRegistry noAdapters;
  while (true) {
    int64_t frameOffset = buffered.filePosition();
    if (buffered.remaining() < 4) {
      size_t got = buffered.loadBytes(4);
      if (got == 0) return -1;
      if (got < 4) return frameOffset;
    }
    const uint8_t* p = buffered.peek();
    uint32_t length = readLe32(p);
    if (length < 8) return frameOffset;
    if (buffered.remaining() < length) {
      // Never grow the buffer beyond what the file still holds.
      int64_t left = file.length() - frameOffset;
      if (left < static_cast<int64_t>(length)) return frameOffset;
      if (buffered.loadBytes(length) < length) return frameOffset;
    }
    BinaryReaderImpl reader(buffered.peek(), length, noAdapters);
    auto frame = reader.readFrame(keyCrc, true, frameOffset);
    if (!frame) return frameOffset;
    frames.push_back(std::make_shared<Frame>(std::move(*frame)));
    buffered.skip(length);
  }
}

}  // namespace zelvat
