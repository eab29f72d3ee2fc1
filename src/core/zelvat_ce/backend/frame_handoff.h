#pragma once
// Hands the frames parsed at open, a run at a time, from a thread that parses
// the file to the one that indexes them, so both work at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/cpu_relax.h"
#include "zelvat_ce/binary/frame.h"
#include "zelvat_ce/box/keystore.h"

namespace zelvat {

// The home of the frames of one load: they lie in the load's chunks, which
// `owner` holds and which go with the last of them (or with the load, when
// it kept none). The load holds it through a HeldHome.
class LoadHome final : public FrameHome {
 public:
  explicit LoadHome(std::shared_ptr<void> owner) : owner_(std::move(owner)) {}
  // A holder of a frame of the load. Without a home number, a copy on the
  // heap with its value made (the load's bytes go with the load): slower,
  // only while more boxes are open than there are numbers.
  FramePtr hold(Frame* frame) {
    if (number() == 0) return FramePtr::make(static_cast<const Frame&>(*frame));
    return adopt(frame);
  }
  // The frame stays in its chunk until the chunk goes; a value made of it
  // goes now.
  void giveBack(Frame* frame) noexcept override {
    frame->dropValue();
    release();
  }

 private:
  ~LoadHome() override = default;
  std::shared_ptr<void> owner_;
};

class FrameHandoff {
 public:
  struct Run {
    Frame* first;
    const uint64_t* hashes;  // of the run's keys (IndexableSkipList::keyHash), or null
    size_t count;
  };
  void publish(Frame* first, const uint64_t* hashes, size_t count) {
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    runs_.push_back(Run{first, hashes, count});
    news_.store(true, std::memory_order_release);
    if (waiting_) ready_.notify_one();
  }
  // No more runs come; with `next`, the frames go on with its runs (the
  // frames of the file after these, parsed on another thread).
  void finish(FrameHandoff* next = nullptr) {
    std::lock_guard lock(mutex_);
    if (!done_) next_ = next;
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
  // Applies every run to `bulk` until the parse ends, then those of the
  // handoff it goes on with. Each frame is held through `home` (what holds
  // the frames' memory). When that fails, the parse is asked to stop and
  // the error kept for the parsing thread.
  void indexInto(Keystore::BulkLoad& bulk, LoadHome& home) {
    try {
      std::vector<Run> runs;
      while (take(runs)) {
        // Without hashes the index has no table and takes 0 for each.
        // The table is larger than the cache: its slot for a key is
        // fetched while the frames before it are applied.
        for (const auto& run : runs)
          for (size_t i = 0; i < run.count; ++i) {
            if (run.hashes && i + kAhead < run.count) bulk.prefetch(run.hashes[i + kAhead]);
            bulk.apply(home.hold(run.first + i), run.hashes ? run.hashes[i] : 0);
          }
      }
    } catch (...) {
      indexError_ = std::current_exception();
      stopped_ = true;
      return;
    }
    if (next_) next_->indexInto(bulk, home);
  }
  // Asks the parse to end early (its frames are not wanted).
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // The error that stopped the indexing, here or in a handoff gone on with.
  std::exception_ptr indexError() const {
    if (indexError_ || !next_) return indexError_;
    return next_->indexError();
  }

 private:
  // Frames between a table slot's fetch and its use.
  static constexpr size_t kAhead = 16;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Run> runs_;
  bool waiting_ = false;
  bool done_ = false;
  FrameHandoff* next_ = nullptr;
  // Whether runs (or the end) came since the last take; read without the lock.
  std::atomic<bool> news_{false};
  std::atomic<bool> stopped_{false};
  std::exception_ptr indexError_;
};

}  // namespace zelvat
