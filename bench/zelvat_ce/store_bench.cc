// The storage engine side by side with LevelDB and SQLite (WAL) on the same
// shapes, in one run: 100,000 records with 16-byte keys (random texts, or
// ascending numbers) and 100-byte values; puts one at a time; puts in
// batches of 1,000; random reads in shuffled key order; 2,000 synced puts;
// reopen of the populated store (first and second time); the size on disk.
// Then the same shapes through the storage worker, from another worker, and
// the memory that one value of 100 MB takes to put and to reopen, and the
// time to open a box with damage in it. Each engine
// runs in a child process of its own (see inChild).
// Usage: zelvat_store_bench [records] [folder] [random|sequential]
//   folder: where the stores go, /tmp by default; keys: 16-byte random texts
//   (default) or 16-digit numbers written in ascending order.
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peak_memory.h"
#include "runtime/task.h"
#include "runtime/worker.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"
#include "zelvat_ce/isolate/storage_worker_start.h"

namespace fs = std::filesystem;

namespace {

int records = 100000;
bool sequentialKeys = false;
constexpr int kBatch = 1000;
constexpr int kSynced = 2000;

struct Data {
  std::vector<std::string> keys;      // insertion order
  std::vector<std::string> values;
  std::vector<size_t> readOrder;      // a shuffle of the indexes
  std::vector<std::string> syncedKeys;
};

// The batch of records that starts at `first`: kBatch of them, or the rest.
zelvat::Entries batchFrom(const Data& d, int first) {
  zelvat::Entries entries;
  entries.reserve(kBatch);
  for (int j = first; j < first + kBatch && j < records; ++j)
    entries.emplace_back(zelvat::Key(d.keys[j]), zelvat::Value(d.values[j]));
  return entries;
}

std::string randomText(std::mt19937_64& random, size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(n, ' ');
  for (auto& c : s) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
  return s;
}

// The i-th of the keys in ascending order: 16 digits.
std::string sequentialKey(int i) {
  char text[17];
  std::snprintf(text, sizeof text, "%016d", i);
  return text;
}

Data makeData() {
  std::mt19937_64 random(20261214);
  Data d;
  for (int i = 0; i < records; ++i) {
    d.keys.push_back(sequentialKeys ? sequentialKey(i) : randomText(random, 16));
    d.values.push_back(randomText(random, 100));
    d.readOrder.push_back(static_cast<size_t>(i));
  }
  std::shuffle(d.readOrder.begin(), d.readOrder.end(), random);
  for (int i = 0; i < kSynced; ++i)
    d.syncedKeys.push_back(sequentialKeys ? sequentialKey(records + i) : randomText(random, 16));
  return d;
}

// Writes out what earlier shapes left in the page cache, so a synced shape
// does not pay for them (the file system may flush them with its journal).
void settleDisk() { ::sync(); }

double timeMs(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark check failed: %s\n", what);
    std::exit(1);
  }
}

uint64_t sizeOnDisk(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

using Results = std::map<std::string, double>;

const char* kShapes[] = {"put one at a time", "put in batches",    "random reads",     "synced puts",
                         "reopen (first)",    "reopen (second)",   "size on disk (KB)", "peak memory (MB)"};

Results runZelvat(const Data& d, const fs::path& dir) {
  using namespace zelvat;
  Results r;
  {
    ZelvatImpl store;
    store.init(dir.string(), "main");
    auto one = store.openBox("one");
    r["put one at a time"] = timeMs([&] {
      for (int i = 0; i < records; ++i) one->put(Key(d.keys[i]), Value(d.values[i]));
    });
    auto batch = store.openBox("batch");
    r["put in batches"] = timeMs([&] {
      for (int i = 0; i < records; i += kBatch) batch->putAll(batchFrom(d, i));
    });
    r["random reads"] = timeMs([&] {
      for (size_t i : d.readOrder) check(one->get(Key(d.keys[i])).asString().size() == 100, "zelvat read");
    });
    auto synced = store.openBox("synced");
    settleDisk();
    r["synced puts"] = timeMs([&] {
      for (int i = 0; i < kSynced; ++i) {
        synced->put(Key(d.syncedKeys[i]), Value(d.values[i]));
        synced->flush();
      }
    });
    batch->deleteFromDisk();
    synced->deleteFromDisk();
    one->close();
  }
  for (const char* shape : {"reopen (first)", "reopen (second)"}) {
    ZelvatImpl store;
    store.init(dir.string(), "main");
    r[shape] = timeMs([&] {
      auto again = store.openBox("one");
      check(again->get(Key(d.keys[records - 1])).asString() == d.values[records - 1], "zelvat reopen");
    });
  }
  r["size on disk (KB)"] = static_cast<double>(sizeOnDisk(dir)) / 1024.0;
  return r;
}

// One value of 100 MB, kept as the storage worker keeps values (encoded,
// verbatim): the memory a put takes above the value itself, and what a
// reopen of its box takes (the file is 100 MB).
Results runLargeValue(const fs::path& dir) {
  using namespace zelvat;
  constexpr size_t kLarge = size_t{100} << 20;
  Results r;
  {
    ZelvatImpl store;
    store.init(dir.string(), "main");
    store.setIsolated(true);
    auto box = store.openBox("large");
    // A byte list as its encoding: type id 5, the count, the bytes.
    std::vector<uint8_t> bytes(kLarge + 5, 'v');
    bytes[0] = 5;
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<uint8_t>(kLarge >> (8 * i));
    Value value = Value::bytes(std::move(bytes));
    resetPeakMemory();
    double before = static_cast<double>(residentMemoryKb());
    r["100 MB value: put (ms)"] = timeMs([&] { box->put(Key("large"), std::move(value)); });
    r["100 MB value: put, peak above the value (MB)"] = (peakMemoryKb() - before) / 1024;
    box->close();
  }
  {
    ZelvatImpl store;
    store.init(dir.string(), "main");
    store.setIsolated(true);
    resetPeakMemory();
    double before = static_cast<double>(residentMemoryKb());
    std::shared_ptr<Box> box;
    r["100 MB value: reopen (ms)"] = timeMs([&] { box = store.openBox("large"); });
    r["100 MB value: reopen, peak (MB)"] = (peakMemoryKb() - before) / 1024;
    // A read gives a copy of the value.
    check(box->get(Key("large")).asBytes().size() == kLarge + 5, "large value read back");
    r["100 MB value: reopen and read, peak (MB)"] = (peakMemoryKb() - before) / 1024;
  }
  return r;
}

// Opening a box of all records with damage in it, each shape on a fresh
// copy of the undamaged file (the open writes the file anew and keeps the
// damaged bytes in a rescue copy): a flipped byte, a length field damaged
// alone, a zeroed 4 KB page (all in the middle), and the first frame's
// length field damaged (everything behind it is looked through).
Results runDamaged(const Data& d, const fs::path& dir) {
  using namespace zelvat;
  Results r;
  {
    ZelvatImpl store;
    store.init(dir.string(), "main");
    auto box = store.openBox("damaged");
    for (int i = 0; i < records; i += kBatch) box->putAll(batchFrom(d, i));
    box->close();
  }
  std::ifstream in(dir / "damaged.zelvat", std::ios::binary);
  const std::vector<uint8_t> pristine((std::istreambuf_iterator<char>(in)), {});
  // The first frame that starts after the middle.
  size_t middle = 0;
  while (middle < pristine.size() / 2)
    middle += pristine[middle] | pristine[middle + 1] << 8 | pristine[middle + 2] << 16 | size_t{pristine[middle + 3]} << 24;
  struct Shape {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    int lost;  // at most
  } shapes[] = {
      {"damaged: none", [](auto&) {}, 0},
      {"damaged: one byte in the middle", [&](auto& b) { b[middle + 40] ^= 0x10; }, 1},
      {"damaged: a length field in the middle", [&](auto& b) { b[middle + 1] ^= 0x40; }, 1},
      {"damaged: a zeroed 4 KB page in the middle",
       [&](auto& b) { std::fill(b.begin() + static_cast<long>(middle), b.begin() + static_cast<long>(middle) + 4096, 0); },
       40},
      {"damaged: the first length field", [](auto& b) { b[1] ^= 0x40; }, 1},
  };
  for (const auto& shape : shapes) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    auto bytes = pristine;
    shape.damage(bytes);
    std::ofstream(dir / "damaged.zelvat", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    settleDisk();
    ZelvatImpl store;
    store.init(dir.string(), "main");
    std::shared_ptr<Box> box;
    r[shape.name] = timeMs([&] { box = store.openBox("damaged"); });
    check(box->length() >= records - shape.lost, "damaged box opened with its intact records");
  }
  return r;
}

Results runSqlite(const Data& d, const fs::path& dir) {
  Results r;
  auto open = [](const fs::path& path, const char* sync) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    std::string pragmas = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + sync + ";";
    check(sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite pragmas");
    check(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID", nullptr, nullptr,
                       nullptr) == SQLITE_OK,
          "sqlite table");
    return db;
  };
  auto insert = [&](sqlite3* db, const std::vector<std::string>& keys, int count, int batch) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?, ?)", -1, &st, nullptr);
    for (int i = 0; i < count; ++i) {
      if (batch > 1 && i % batch == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_text(st, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, d.values[i].data(), static_cast<int>(d.values[i].size()), SQLITE_STATIC);
      check(sqlite3_step(st) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(st);
      if (batch > 1 && (i % batch == batch - 1 || i == count - 1)) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(st);
  };
  auto readOne = [](sqlite3_stmt* st, const std::string& key) {
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    check(sqlite3_step(st) == SQLITE_ROW, "sqlite read");
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_reset(st);
    return v;
  };
  // Per-write durability off, as the engine's puts without flush.
  sqlite3* one = open(dir / "one.sqlite", "OFF");
  r["put one at a time"] = timeMs([&] { insert(one, d.keys, records, 1); });
  sqlite3* batch = open(dir / "batch.sqlite", "OFF");
  r["put in batches"] = timeMs([&] { insert(batch, d.keys, records, kBatch); });
  sqlite3_close(batch);
  r["random reads"] = timeMs([&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(one, "SELECT v FROM kv WHERE k = ?", -1, &st, nullptr);
    for (size_t i : d.readOrder) check(readOne(st, d.keys[i]).size() == 100, "sqlite read");
    sqlite3_finalize(st);
  });
  sqlite3_close(one);
  sqlite3* synced = open(dir / "synced.sqlite", "FULL");
  settleDisk();
  r["synced puts"] = timeMs([&] { insert(synced, d.syncedKeys, kSynced, 1); });
  sqlite3_close(synced);
  for (const char* f : {"batch.sqlite", "synced.sqlite", "batch.sqlite-wal", "synced.sqlite-wal", "batch.sqlite-shm",
                        "synced.sqlite-shm"})
    fs::remove(dir / f);
  for (const char* shape : {"reopen (first)", "reopen (second)"}) {
    r[shape] = timeMs([&] {
      sqlite3* again = open(dir / "one.sqlite", "OFF");
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(again, "SELECT v FROM kv WHERE k = ?", -1, &st, nullptr);
      check(readOne(st, d.keys[records - 1]) == d.values[records - 1], "sqlite reopen read");
      sqlite3_finalize(st);
      sqlite3_close(again);
    });
  }
  r["size on disk (KB)"] = static_cast<double>(sizeOnDisk(dir)) / 1024.0;
  return r;
}

Results runLeveldb(const Data& d, const fs::path& dir) {
  Results r;
  leveldb::Options options;
  options.create_if_missing = true;
  auto open = [&](const char* name) {
    leveldb::DB* db = nullptr;
    check(leveldb::DB::Open(options, (dir / name).string(), &db).ok(), "leveldb open");
    return db;
  };
  leveldb::DB* one = open("one");
  r["put one at a time"] = timeMs([&] {
    for (int i = 0; i < records; ++i) check(one->Put(leveldb::WriteOptions(), d.keys[i], d.values[i]).ok(), "leveldb put");
  });
  leveldb::DB* batch = open("batch");
  r["put in batches"] = timeMs([&] {
    for (int i = 0; i < records; i += kBatch) {
      leveldb::WriteBatch wb;
      for (int j = i; j < i + kBatch && j < records; ++j) wb.Put(d.keys[j], d.values[j]);
      check(batch->Write(leveldb::WriteOptions(), &wb).ok(), "leveldb batch");
    }
  });
  delete batch;
  r["random reads"] = timeMs([&] {
    std::string v;
    for (size_t i : d.readOrder) check(one->Get(leveldb::ReadOptions(), d.keys[i], &v).ok() && v.size() == 100, "leveldb get");
  });
  delete one;
  leveldb::DB* synced = open("synced");
  leveldb::WriteOptions sync;
  sync.sync = true;
  settleDisk();
  r["synced puts"] = timeMs([&] {
    for (int i = 0; i < kSynced; ++i) check(synced->Put(sync, d.syncedKeys[i], d.values[i]).ok(), "leveldb synced put");
  });
  delete synced;
  fs::remove_all(dir / "batch");
  fs::remove_all(dir / "synced");
  for (const char* shape : {"reopen (first)", "reopen (second)"}) {
    r[shape] = timeMs([&] {
      leveldb::DB* again = open("one");
      std::string v;
      check(again->Get(leveldb::ReadOptions(), d.keys[records - 1], &v).ok() && v == d.values[records - 1],
            "leveldb reopen read");
      delete again;
    });
  }
  r["size on disk (KB)"] = static_cast<double>(sizeOnDisk(dir)) / 1024.0;
  return r;
}

// Starts the task made by `make` on `worker` and waits for it.
template <typename F>
void awaitOn(const std::shared_ptr<rt::Worker>& worker, F make) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  auto holder = std::make_shared<F>(std::move(make));
  worker->post([promise, holder] {
    auto task = (*holder)();
    task.onDone([promise, task, holder] {
      try {
        task.result();
        promise->set_value();
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  });
  future.get();
}

rt::Task<void> workerPutsAwaited(const Data& d, std::string box) {
  auto b = co_await zelvat::IsolatedZelvat().openBox(box);
  for (int i = 0; i < records; ++i) {
    auto put = b->put(zelvat::Key(d.keys[i]), zelvat::Value(d.values[i]));
    co_await put;
  }
}

rt::Task<void> workerPutsInFlight(const Data& d, std::string box) {
  auto b = co_await zelvat::IsolatedZelvat().openBox(box);
  std::vector<rt::Task<void>> inFlight;
  inFlight.reserve(static_cast<size_t>(records));
  for (int i = 0; i < records; ++i) inFlight.push_back(b->put(zelvat::Key(d.keys[i]), zelvat::Value(d.values[i])));
  for (auto& t : inFlight) co_await t;
}

rt::Task<void> workerPutAll(const Data& d, std::string box) {
  auto b = co_await zelvat::IsolatedZelvat().openBox(box);
  for (int i = 0; i < records; i += kBatch) {
    auto put = b->putAll(batchFrom(d, i));
    co_await put;
  }
}

rt::Task<void> workerReads(const Data& d, std::string box) {
  auto b = co_await zelvat::IsolatedZelvat().openBox(box);
  for (size_t i : d.readOrder) {
    auto get = b->get(zelvat::Key(d.keys[i]));
    zelvat::Value v = co_await get;
    check(v.asString().size() == 100, "worker read");
  }
}

// The same value of 100 MB put and read back through the storage worker,
// from another worker: the memory of the whole process (both workers) above
// the value, which the client holds before its put; and of a reopen of the
// box in a storage worker started again and a read (the read's value is
// the client's).
rt::Task<void> workerPutLarge(std::shared_ptr<zelvat::Value> value) {
  auto b = co_await zelvat::IsolatedZelvat().openBox("large");
  zelvat::Value moved = std::move(*value);
  value.reset();
  auto put = b->put(zelvat::Key("large"), std::move(moved));
  co_await put;
}

rt::Task<void> workerOpenLarge() { (void)co_await zelvat::IsolatedZelvat().openBox("large"); }

rt::Task<void> workerReadLarge(size_t expected) {
  auto b = co_await zelvat::IsolatedZelvat().openBox("large");
  auto get = b->get(zelvat::Key("large"));
  zelvat::Value v = co_await get;
  check(v.asBytes().size() == expected, "large value read back through the storage worker");
}

void stopStorageWorker() {
  if (auto storage = zelvat::runningStorageWorker()) {
    storage->stop();
    storage->join();
  }
}

Results runLargeValueThroughWorker(const fs::path& dir) {
  constexpr size_t kLarge = size_t{100} << 20;
  Results r;
  std::string path = dir.string();
  {
    auto client = rt::Worker::spawn("bench_client");
    awaitOn(client, [path] { return zelvat::IsolatedZelvat().init(path); });
    awaitOn(client, [] { return workerOpenLarge(); });
    auto value = std::make_shared<zelvat::Value>(zelvat::Value::bytes(std::vector<uint8_t>(kLarge, 'v')));
    resetPeakMemory();
    double before = static_cast<double>(residentMemoryKb());
    r["100 MB value through the worker: put (ms)"] = timeMs([&] { awaitOn(client, [&] { return workerPutLarge(value); }); });
    r["100 MB value through the worker: put, peak above the value (MB)"] = (peakMemoryKb() - before) / 1024;
    client->stop();
    client->join();
    stopStorageWorker();
  }
  {
    auto client = rt::Worker::spawn("bench_client");
    awaitOn(client, [path] { return zelvat::IsolatedZelvat().init(path); });
    resetPeakMemory();
    double before = static_cast<double>(residentMemoryKb());
    awaitOn(client, [] { return workerOpenLarge(); });
    r["100 MB value through the worker: reopen, peak (MB)"] = (peakMemoryKb() - before) / 1024;
    r["100 MB value through the worker: read (ms)"] =
        timeMs([&] { awaitOn(client, [&] { return workerReadLarge(kLarge); }); });
    r["100 MB value through the worker: reopen and read, peak (MB)"] = (peakMemoryKb() - before) / 1024;
    client->stop();
    client->join();
    stopStorageWorker();
  }
  return r;
}

Results runWorker(const Data& d, const fs::path& dir) {
  Results r;
  auto client = rt::Worker::spawn("bench_client");
  std::string path = dir.string();
  awaitOn(client, [path] { return zelvat::IsolatedZelvat().init(path); });
  r["worker: puts awaited one at a time"] = timeMs([&] { awaitOn(client, [&] { return workerPutsAwaited(d, "awaited"); }); });
  r["worker: puts many in flight"] = timeMs([&] { awaitOn(client, [&] { return workerPutsInFlight(d, "inflight"); }); });
  r["worker: putAll of 1,000"] = timeMs([&] { awaitOn(client, [&] { return workerPutAll(d, "putall"); }); });
  r["worker: random reads"] = timeMs([&] { awaitOn(client, [&] { return workerReads(d, "awaited"); }); });
  client->stop();
  client->join();
  if (auto storage = zelvat::runningStorageWorker()) {
    storage->stop();
    storage->join();
  }
  return r;
}

// Runs one engine's shapes in a child process made after the data, so every
// engine starts from the same memory: one that ran after another would get
// the memory that one gave back, already faulted in, while the first pays
// for fresh pages (on a virtual machine a fault per page costs a lot).
Results inChild(const std::function<Results()>& run) {
  int out[2];
  check(::pipe(out) == 0, "pipe");
  pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    ::close(out[0]);
    // A program runs threads long before it opens a store, and LevelDB starts
    // one as it opens: the first thread of a process costs milliseconds on
    // some virtual machines, which would otherwise fall into whichever
    // measurement happens to start it.
    std::thread([] {}).join();
    // Memory at its highest during the run, above what the child started
    // with (the data it shares with its parent).
    double startKb = static_cast<double>(residentMemoryKb());
    Results results = run();
    results["peak memory (MB)"] = (peakMemoryKb() - startKb) / 1024;
    std::string text;
    for (const auto& [shape, value] : results) text += shape + "\t" + std::to_string(value) + "\n";
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  check(::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, "engine run");
  Results r;
  for (size_t at = 0; at < text.size();) {
    size_t tab = text.find('\t', at), end = text.find('\n', at);
    r[text.substr(at, tab - at)] = std::stod(text.substr(tab + 1, end - tab - 1));
    at = end + 1;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) records = std::max(kSynced, std::atoi(argv[1]));
  std::string base = argc > 2 ? argv[2] : "/tmp";
  sequentialKeys = argc > 3 && std::string(argv[3]) == "sequential";
  std::string pattern = base + "/zelvat-bench-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "temp dir");
  fs::path root(pattern);
  for (const char* sub : {"zelvat", "sqlite", "leveldb", "worker", "large", "largeworker", "damaged"})
    fs::create_directories(root / sub);
  Data d = makeData();
  // ZELVAT_BENCH_ONLY=engine, =worker, =large or =damaged: that part alone (for profiling).
  std::string only = std::getenv("ZELVAT_BENCH_ONLY") ? std::getenv("ZELVAT_BENCH_ONLY") : "";
  Results z = only.empty() || only == "engine" ? inChild([&] { return runZelvat(d, root / "zelvat"); }) : Results();
  Results l = only.empty() ? inChild([&] { return runLeveldb(d, root / "leveldb"); }) : Results();
  Results s = only.empty() ? inChild([&] { return runSqlite(d, root / "sqlite"); }) : Results();
  Results w = only.empty() || only == "worker" ? inChild([&] { return runWorker(d, root / "worker"); }) : Results();
  Results large = only.empty() || only == "large" ? inChild([&] { return runLargeValue(root / "large"); }) : Results();
  Results largeWorker =
      only.empty() || only == "large" ? inChild([&] { return runLargeValueThroughWorker(root / "largeworker"); })
                                      : Results();
  Results damaged =
      only.empty() || only == "damaged" ? inChild([&] { return runDamaged(d, root / "damaged"); }) : Results();
  fs::remove_all(root);

  std::printf("%d records, 16-byte %s keys, 100-byte values; batches of %d; %d synced puts\n", records,
              sequentialKeys ? "sequential (ascending)" : "random text", kBatch, kSynced);
  std::printf("%-20s %11s %11s %11s %15s %15s\n", "shape (ms)", "zelvat", "leveldb", "sqlite", "leveldb/zelvat",
              "sqlite/zelvat");
  for (const char* shape : kShapes)
    std::printf("%-20s %11.1f %11.1f %11.1f %15.2f %15.2f\n", shape, z[shape], l[shape], s[shape], l[shape] / z[shape],
                s[shape] / z[shape]);
  std::printf("(ratios above 1: zelvat is faster, or smaller)\n\n");
  std::printf("%-36s %11s %13s %17s\n", "through the storage worker", "total ms", "per op (us)", "engine alone/this");
  auto row = [&](const char* shape, const char* engineShape, int ops) {
    double engine = engineShape ? z[engineShape] : 0;
    std::printf("%-36s %11.1f %13.2f %17s\n", shape, w[shape], w[shape] * 1000.0 / ops,
                engineShape ? std::to_string(engine / w[shape]).substr(0, 5).c_str() : "");
  };
  row("worker: puts awaited one at a time", "put one at a time", records);
  row("worker: puts many in flight", "put one at a time", records);
  row("worker: putAll of 1,000", "put in batches", records / kBatch);
  row("worker: random reads", "random reads", records);
  std::printf("\n%-44s %11s\n", "one value of 100 MB (engine)", "");
  for (const char* shape : {"100 MB value: put (ms)", "100 MB value: put, peak above the value (MB)",
                            "100 MB value: reopen (ms)", "100 MB value: reopen, peak (MB)",
                            "100 MB value: reopen and read, peak (MB)"})
    std::printf("%-44s %11.1f\n", shape + std::strlen("100 MB value: "), large[shape]);
  std::printf("\n%-44s %11s\n", "one value of 100 MB (through the storage worker)", "");
  for (const char* shape : {"put (ms)", "put, peak above the value (MB)", "reopen, peak (MB)", "read (ms)",
                            "reopen and read, peak (MB)"})
    std::printf("%-44s %11.1f\n", shape, largeWorker[std::string("100 MB value through the worker: ") + shape]);
  std::printf("\n%-44s %11s\n", "opening the box of all records (engine)", "ms");
  for (const char* shape : {"damaged: none", "damaged: one byte in the middle", "damaged: a length field in the middle",
                            "damaged: a zeroed 4 KB page in the middle", "damaged: the first length field"})
    std::printf("%-44s %11.1f\n", shape, damaged[shape]);
  return 0;
}
