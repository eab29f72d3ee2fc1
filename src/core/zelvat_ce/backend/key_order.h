#pragma once
// Where the records of a box ascend by integer key in file order (a box
// filled by add; a record written again lies a little below the keys
// before it), which chains of good frames found behind damage keep that
// order: the heaviest run of them (most frames) that goes on from the keys
// before the damage. A chain that cannot be among them is no record of the
// box (a value's contents, bytes from elsewhere); the damage scan takes its
// decisions from it (see damage_scan.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelvat_ce/binary/frame.h"

namespace zelvat {

// How far below the highest key before it a record written again may lie.
inline constexpr int64_t kKeySlack = 4;

// The keys of one chain and where it lies.
struct ChainKeys {
  // Integer keys only, each at least the highest before it less kKeySlack.
  bool ordered = false;
  int64_t lo = 0;
  int64_t hi = 0;
  size_t frames = 0;
  size_t begin = 0;
  size_t end = 0;

  static ChainKeys of(const std::vector<Frame>& frames, size_t begin, size_t end);
};

// A run of chains in order, by index.
struct KeyRun {
  static constexpr size_t kNone = SIZE_MAX;
  std::vector<bool> in;
  std::vector<size_t> previous;  // the chain before in the run, or kNone
  std::vector<size_t> next;      // the chain after in the run, or kNone
  size_t frames = 0;             // the frames of its chains
};

// The heaviest run of the ordered chains not `excluded` whose first key is
// at least `keyBefore` less the slack (-1: nothing before). With `tight`,
// the keys a step skips must fit in the bytes between (a record takes at
// least `leastFrame` bytes), so a copy of early records in a later value
// does not pass for the records a damage took there; keys of records
// removed long ago then break a run.
KeyRun heaviestKeyRun(const std::vector<ChainKeys>& chains, const std::vector<bool>& excluded, int64_t keyBefore,
                      bool tight, size_t leastFrame);

}  // namespace zelvat
