// What reading a damaged box file costs: the scan behind the first bad
// frame over a store of 5 to 50 MB of records (100-byte values, every tenth
// holding frames of other keys, as a value holding a copied file does),
// with a few damages (a zeroed page, flipped bits, a cut inside the last
// record) or many (one flipped bit every 48 KB). The cost must grow with
// the size, not with the size times the number of damages.
//
//   build/bin/zelvat_damage_scan_bench [--benchmark_filter=<part>]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelvat_ce/backend/damage_scan.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/registry/type_registry.h"

using namespace zelvat;

namespace {

const TypeRegistryImpl& registry() {
  static TypeRegistryImpl r;
  return r;
}

std::vector<uint8_t> frameOf(int64_t key, const std::vector<uint8_t>& value) {
  BinaryWriterImpl writer(registry());
  writer.writeFrame(Frame(Key(key), Value::bytes(value)), std::nullopt);
  return writer.toBytes();
}

// A box file of about `megabytes` MB: records 0.. with 100-byte values.
std::vector<uint8_t> boxOf(size_t megabytes) {
  std::vector<uint8_t> file;
  file.reserve(megabytes << 20);
  std::mt19937 random(7);
  for (int64_t key = 0; file.size() < (megabytes << 20); ++key) {
    std::vector<uint8_t> value(100);
    for (auto& b : value) b = static_cast<uint8_t>('a' + random() % 26);
    if (key % 10 == 0) {
      // Frames of the next keys inside the value.
      value.resize(20);
      for (int64_t held = 1; held <= 2; ++held) {
        auto f = frameOf(key + held, {'h', 'e', 'l', 'd'});
        value.insert(value.end(), f.begin(), f.end());
      }
    }
    auto f = frameOf(key, value);
    file.insert(file.end(), f.begin(), f.end());
  }
  return file;
}

// Damage: a zeroed page at a tenth, bits flipped at a third and at two
// thirds and `flips` more spread evenly; the last record cut short.
std::vector<uint8_t> damaged(size_t megabytes, size_t flips) {
  std::vector<uint8_t> file = boxOf(megabytes);
  size_t size = file.size();
  std::fill(file.begin() + static_cast<long>(size / 10), file.begin() + static_cast<long>(size / 10 + 4096), 0);
  file[size / 3] ^= 0x10;
  file[2 * size / 3] ^= 0x01;
  for (size_t i = 1; i <= flips; ++i) file[size / 10 + 4096 + i * (size * 8 / 10 / (flips + 1))] ^= 0x04;
  file.resize(size - 40);
  return file;
}

void scanBehindFirstDamage(benchmark::State& state, size_t flips) {
  auto megabytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> file = damaged(megabytes, flips);
  // The scan begins at the frame the zeroed page hits: the frame before it
  // starts at most a record's length earlier; find it by the lengths.
  size_t bad = 0;
  while (bad + 4 <= file.size()) {
    uint32_t length = file[bad] | file[bad + 1] << 8 | file[bad + 2] << 16 | uint32_t{file[bad + 3]} << 24;
    if (bad + length > file.size() / 10) break;
    bad += length;
  }
  size_t taken = 0, dropped = 0;
  for (auto _ : state) {
    DamageScan scan(file.data() + bad, file.size() - bad, static_cast<int64_t>(bad), std::nullopt, registry(), false,
                    true, [](const Key&) { return false; });
    taken = 0;
    DamageScanResult result = scan.run([&](Frame&&) { ++taken; });
    dropped = result.dropped.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["taken"] = static_cast<double>(taken);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size() - bad));
  state.SetComplexityN(static_cast<int64_t>(megabytes));
}

void BM_ScanFewDamages(benchmark::State& state) { scanBehindFirstDamage(state, 0); }
void BM_ScanManyDamages(benchmark::State& state) {
  scanBehindFirstDamage(state, static_cast<size_t>(state.range(0)) * 20);
}

}  // namespace

BENCHMARK(BM_ScanFewDamages)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ScanManyDamages)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
