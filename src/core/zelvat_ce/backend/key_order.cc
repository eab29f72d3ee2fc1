/*
 * Sums up each chain of frames by its key range, then finds, by dynamic programming over the
 * chains in the order given, the run with the most frames whose keys go on from one chain to the
 * next. The chains must come in file order without overlap, as the byte gap between two of them is
 * an unsigned difference.
 */
#include "zelvat_ce/backend/key_order.h"

#include <algorithm>

namespace zelvat {

ChainKeys ChainKeys::of(const std::vector<Frame>& frames, size_t begin, size_t end) {
  ChainKeys keys;
  keys.frames = frames.size();
  keys.begin = begin;
  keys.end = end;
  keys.lo = INT64_MAX;
  keys.hi = -1;
  for (const Frame& frame : frames) {
    // With 10 as the highest key so far, 6 still passes, while 5 ends the check and leaves ordered
    // false.
    if (!frame.key.isInt() || frame.key.asInt() < keys.hi - kKeySlack) return keys;
    keys.lo = std::min(keys.lo, frame.key.asInt());
    keys.hi = std::max(keys.hi, frame.key.asInt());
  }
  keys.ordered = !frames.empty();
  return keys;
}

KeyRun heaviestKeyRun(const std::vector<ChainKeys>& chains, const std::vector<bool>& excluded, int64_t keyBefore,
                      bool tight, size_t leastFrame) {
  const size_t n = chains.size();
  KeyRun run{std::vector<bool>(n, false), std::vector<size_t>(n, KeyRun::kNone), std::vector<size_t>(n, KeyRun::kNone),
             0};
  // After key 10, a chain starting at 14 skips 3 keys, so with tight it needs at least 3 times
  // leastFrame bytes in between.
  auto follows = [&](int64_t hi, size_t end, const ChainKeys& chain) {
    if (hi > chain.lo + kKeySlack) return false;
    return !tight || chain.lo - hi - 1 <= static_cast<int64_t>((chain.begin - end) / leastFrame);
  };
  // The heaviest run ending at each chain, from those before it.
  std::vector<size_t> weight(n, 0);
  size_t heaviest = KeyRun::kNone;
  for (size_t k = 0; k < n; ++k) {
    // A chain passed over here keeps weight 0, so the strict comparison below never picks it as a
    // predecessor.
    if (!chains[k].ordered || excluded[k] || !follows(keyBefore, 0, chains[k])) continue;
    size_t best = 0;
    for (size_t j = 0; j < k; ++j)
      if (weight[j] > best && follows(chains[j].hi, chains[j].end, chains[k])) {
        best = weight[j];
        run.previous[k] = j;
      }
    weight[k] = best + chains[k].frames;
    if (heaviest == KeyRun::kNone || weight[k] > weight[heaviest]) heaviest = k;
  }
  if (heaviest == KeyRun::kNone) return run;
  run.frames = weight[heaviest];
  for (size_t k = heaviest, next = KeyRun::kNone; k != KeyRun::kNone; next = k, k = run.previous[k]) {
    run.in[k] = true;
    run.next[k] = next;
  }
  // Only the chains of the run keep their links.
  for (size_t k = 0; k < n; ++k)
    if (!run.in[k]) run.previous[k] = KeyRun::kNone;
  return run;
}

}  // namespace zelvat
