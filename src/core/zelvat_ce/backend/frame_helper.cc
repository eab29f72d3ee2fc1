#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "zelvat_ce/backend/frame_handoff.h"
#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/little_endian.h"
#include "zelvat_ce/io/buffered_file.h"
#include "zelvat_ce/io/file_handle.h"
#include "zelvat_ce/io/whole_file.h"
#include "zelvat_ce/util/crc32.h"
#include "zelvat_ce/util/indexable_skip_list.h"

namespace zelvat {

namespace {
// The frames of one load, in few large allocations, and the file bytes that
// the values they have not made yet lie in. The load's home (LoadHome) keeps
// it while any of its frames is held.
struct FrameBlock {
  std::optional<WholeFile> file;
  // Each filled only up to the room it was made with, so no frame moves:
  // the frames from the start of the file, and those of its second half
  // when that was parsed on a thread of its own.
  std::deque<FrameChunk> chunks;
  std::deque<FrameChunk> laterChunks;
};

// The hashes of the keys of a chunk's frames, side by side, when the index
// files keys under one (see IndexableSkipList::keyHash).
using HashChunk = std::vector<uint64_t, PageAllocator<uint64_t>>;

// From this size on a load reads, parses and indexes at once on three
// threads; below it the threads would cost more than they save.
constexpr size_t kLargeLoad = 1024 * 1024;
// From this size on the file is read in two halves at once, and its second
// half parsed on a thread of its own.
constexpr size_t kSplitLoad = 4 * 1024 * 1024;
// How far into the second half its first frame is looked for (the first
// piece its reading thread reads).
constexpr size_t kStartWindow = 32 * 1024;
// Frames handed over at a time.
constexpr size_t kRun = 1024;
constexpr size_t kNowhere = SIZE_MAX;
// Room is made at open for at most one frame per this many bytes of file.
constexpr size_t kLeastReservedFrame = 64;

// A first chunk with room for `room` frames (and their hashes), made on the
// thread that starts the load: its heap has the memory at hand, where a new
// thread's would take fresh memory from the system.
void startChunks(std::deque<FrameChunk>& chunks, std::deque<HashChunk>* hashes, size_t room) {
  chunks.emplace_back().reserve(room);
  if (hashes) hashes->emplace_back().reserve(room);
}

// Parses frames from a place in `bytes` (a whole frame's start) on, into
// the last of `chunks` (see startChunks) and on, handing them over in runs;
// `file`, when given, holds the bytes and is read on as the frames need.
class FrameParser {
 public:
  FrameParser(std::deque<FrameChunk>& chunks, std::deque<HashChunk>* hashes, FrameHandoff& handoff,
              const uint8_t* bytes, size_t size, size_t begin, WholeFile* file, bool keepEncoded,
              const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim)
      : chunks_(chunks),
        hashes_(hashes),
        handoff_(handoff),
        bytes_(bytes),
        size_(size),
        begin_(begin),
        file_(file),
        keepEncoded_(keepEncoded),
        keyCrc_(keyCrc),
        verbatim_(verbatim),
        reader_(bytes, size, registry) {
    reader_.skip(begin);
    chunk_ = &chunks_.back();
    if (hashes_) hashChunk_ = &hashes_->back();
  }

  // Parses until a frame would start at `stopAt` or later, the bytes end, or
  // the handoff is stopped. Returns where the first bad frame starts, or -1.
  int64_t parseUntil(size_t stopAt) {
    int64_t bad = -1;
    while (reader_.usedBytes() < stopAt && reader_.availableBytes() != 0 && !handoff_.stopped()) {
      auto start = static_cast<int64_t>(reader_.usedBytes());
      if (file_) {
        // This frame's bytes (as far as its length field says) must be in.
        // Fewer than 4 bytes left are no length field: the reader finds them
        // stray.
        size_t at = reader_.usedBytes();
        size_t need = std::min(size_, at + 4);
        size_t in = file_->readSpan(begin_, need);
        if (in >= need && need - at == 4) {
          need = at + std::min<size_t>(readLe32(bytes_ + at), size_ - at);
          in = file_->readSpan(begin_, need);
        }
        if (in < need) {
          bad = start;  // the file got shorter while it was read, within this frame
          break;
        }
      }
      if (chunk_->size() == chunk_->capacity()) {
        // More frames than the first ones suggested: on in a new chunk.
        publish(chunk_->size() - handed_);
        newChunk(chunk_->capacity() / 4 + 1024);
      }
      if (!reader_.readFrameInto(*chunk_, keyCrc_, false, start, verbatim_, keepEncoded_)) {
        bad = start;
        break;
      }
      if (hashChunk_) hashChunk_->push_back(IndexableSkipList::keyHash(chunk_->back().key));
      if (chunk_->size() - handed_ == kRun) publish(kRun);
    }
    publish(chunk_->size() - handed_);
    return bad;
  }
  // Where the next frame would start.
  size_t position() const { return reader_.usedBytes(); }

 private:
  void newChunk(size_t room) {
    chunk_ = &chunks_.emplace_back();
    chunk_->reserve(room);
    if (hashes_) {
      hashChunk_ = &hashes_->emplace_back();
      hashChunk_->reserve(room);
    }
    handed_ = 0;
  }
  void publish(size_t count) {
    handoff_.publish(chunk_->data() + handed_, hashChunk_ ? hashChunk_->data() + handed_ : nullptr, count);
    handed_ += count;
  }

  std::deque<FrameChunk>& chunks_;
  std::deque<HashChunk>* hashes_;
  FrameHandoff& handoff_;
  const uint8_t* bytes_;
  size_t size_;
  size_t begin_;
  WholeFile* file_;
  bool keepEncoded_;
  std::optional<uint32_t> keyCrc_;
  bool verbatim_;
  BinaryReaderImpl reader_;
  FrameChunk* chunk_ = nullptr;
  HashChunk* hashChunk_ = nullptr;
  size_t handed_ = 0;  // frames of chunk_ published
};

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
  size_t expected = average == 0 ? 1 : size / average + size / average / 8 + 16;
  // The key table is sized (and its memory touched) for this many: small
  // first frames before large ones (a call log, then values of megabytes)
  // made a 60 MB box take 132 MB to open. Past one frame per 64 bytes the
  // table grows while the frames come instead.
  return std::min(expected, size / kLeastReservedFrame + 16);
}

// The first place in [from, to) where a whole frame starts that a second
// whole frame follows (or the file's end), or kNowhere. Bytes of a value can
// look like frames: the place counts only once the frames before it are
// found to end exactly there.
size_t findFrameStart(const uint8_t* bytes, size_t from, size_t to, size_t size, std::optional<uint32_t> keyCrc) {
  for (size_t at = from; at + 8 <= to; ++at) {
    if (!FrameHelper::wholeFrameAt(bytes, to, at, keyCrc)) continue;
    size_t next = at + readLe32(bytes + at);
    if (next == size || FrameHelper::wholeFrameAt(bytes, to, next, keyCrc)) return at;
  }
  return kNowhere;
}

// The second half of a large file, parsed on a thread of its own from where
// its first frame seems to start while the first half is parsed. Its frames
// count only once the first half's frames end exactly where it began.
class LaterHalf {
 public:
  // The block's later chunks and `hashes` are started (see startChunks).
  LaterHalf(const std::shared_ptr<FrameBlock>& block, std::deque<HashChunk>* hashes, size_t from,
            const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim)
      : thread_([this, block, hashes, from, &registry, keyCrc, verbatim] {
          parse(*block, hashes, from, registry, keyCrc, verbatim);
        }) {}
  ~LaterHalf() {
    handoff_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LaterHalf(const LaterHalf&) = delete;
  LaterHalf& operator=(const LaterHalf&) = delete;

  // Where its frames begin, once looked for; kNowhere when no place was found.
  size_t begin() {
    begin_.wait(kUnknown, std::memory_order_acquire);
    return begin_.load(std::memory_order_acquire);
  }
  FrameHandoff& handoff() { return handoff_; }
  // Waits for its parse to end; returns where its first bad frame starts,
  // or -1, and throws what stopped it.
  int64_t end() {
    thread_.join();
    thread_ = std::thread();
    if (error_) std::rethrow_exception(error_);
    return bad_;
  }

 private:
  static constexpr size_t kUnknown = kNowhere - 1;
  void parse(FrameBlock& block, std::deque<HashChunk>* hashes, size_t from, const TypeRegistry& registry,
             std::optional<uint32_t> keyCrc, bool verbatim) {
    size_t begin = kNowhere;
    try {
      WholeFile& file = *block.file;
      size_t size = file.size();
      size_t window = std::min(size, from + kStartWindow);
      size_t in = std::min(window, file.readSpan(from, window));
      begin = findFrameStart(file.data(), from, in, size, keyCrc);
      publishBegin(begin);
      if (begin != kNowhere) {
        FrameParser parser(block.laterChunks, hashes, handoff_, file.data(), size, begin, &file, true, registry,
                           keyCrc, verbatim);
        bad_ = parser.parseUntil(kNowhere);
      }
    } catch (...) {
      error_ = std::current_exception();
      if (begin_.load() == kUnknown) publishBegin(kNowhere);
    }
    handoff_.finish();
  }
  void publishBegin(size_t at) {
    begin_.store(at, std::memory_order_release);
    begin_.notify_all();
  }

  FrameHandoff handoff_;
  std::atomic<size_t> begin_{kUnknown};
  int64_t bad_ = -1;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is made
};

int64_t loadFrames(const std::shared_ptr<FrameBlock>& block, const uint8_t* bytes, size_t size, WholeFile* file,
                   Keystore& keystore, const TypeRegistry& registry, std::optional<uint32_t> keyCrc, bool verbatim) {
  size_t expected = expectedFrameCount(bytes, size, file);
  Keystore::BulkLoad bulk(keystore, expected, false);
  // Keys' hashes are computed while parsing only for an index that files keys under them.
  std::deque<HashChunk> hashes, laterHashes;
  std::deque<HashChunk>* hashesOf = bulk.hashed() ? &hashes : nullptr;
  std::deque<HashChunk>* laterHashesOf = bulk.hashed() ? &laterHashes : nullptr;
  FrameHandoff handoff;
  // The load's own hold of the home ends with the load.
  HeldHome<LoadHome> home(block);
  // The frames of a large load are indexed on a thread of their own while
  // this one parses the next.
  std::thread indexer;
  if (size >= kLargeLoad) {
    try {
      indexer = std::thread([&] { handoff.indexInto(bulk, *home); });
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
  // The second half of a file read in two, parsed at once on another thread
  // (it outlives the indexing, which may go on with its frames).
  std::optional<LaterHalf> later;
  int64_t bad;
  {
    EndIndexing endIndexing{indexer, handoff};  // also when the parse fails
    std::vector<size_t> halves = file ? file->partStarts() : std::vector<size_t>{};
    size_t middle = halves.size() == 2 && size >= kSplitLoad ? halves[1] : kNowhere;
    if (middle != kNowhere) {
      try {
        startChunks(block->laterChunks, laterHashesOf, expected / 2 + 1024);
        later.emplace(block, laterHashesOf, middle, registry, keyCrc, verbatim);
      } catch (const std::system_error&) {
        // No thread to be had: the whole file on this one.
      }
    }
    startChunks(block->chunks, hashesOf, later ? expected / 2 + 1024 : expected);
    FrameParser parser(block->chunks, hashesOf, handoff, bytes, size, 0, file,
                       block->file.has_value(), registry, keyCrc, verbatim);
    bad = parser.parseUntil(later ? middle : kNowhere);
    if (later) {
      size_t laterBegin = bad == -1 && !handoff.stopped() ? later->begin() : kNowhere;
      if (laterBegin != kNowhere && parser.position() < laterBegin) bad = parser.parseUntil(laterBegin);
      if (bad == -1 && !handoff.stopped() && parser.position() == laterBegin) {
        // The halves meet: the indexing goes on with the second half's frames.
        handoff.finish(&later->handoff());
        bad = later->end();
      } else {
        // They do not (or the first half ended early): the second half's
        // frames are dropped, and this thread parses on from where it is.
        later.reset();
        block->laterChunks.clear();
        if (bad == -1) bad = parser.parseUntil(kNowhere);
      }
    }
  }
  if (!indexedAside) handoff.indexInto(bulk, *home);
  if (auto error = handoff.indexError()) std::rethrow_exception(error);
  return bad;
}
}  // namespace

bool FrameHelper::wholeFrameAt(const uint8_t* bytes, size_t size, size_t at, std::optional<uint32_t> keyCrc) {
  if (at + 8 > size) return false;
  uint32_t length = readLe32(bytes + at);
  // A frame's key starts with its type: 0 (integer) or 1 (text).
  if (length < 8 || length > size - at || bytes[at + 4] > 1) return false;
  uint32_t stored = readLe32(bytes + at + length - 4);
  if (Crc32::compute(bytes, at, length - 4, keyCrc.value_or(0)) == stored) return true;
  return keyCrc && Crc32::compute(bytes, at, length - 4, 0) == stored;
}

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
  // A large file is read on threads of their own while it is parsed.
  if (file.size() >= kLargeLoad) {
    // The first piece on this thread: a new thread takes a while to run
    // (in a virtual machine, its processor to wake).
    file.readUpTo(1);
    file.readAhead(file.size() >= kSplitLoad ? 2 : 1);
  }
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
    frames.push_back(FramePtr::make(std::move(*frame)));
    buffered.skip(length);
  }
}

}  // namespace zelvat
