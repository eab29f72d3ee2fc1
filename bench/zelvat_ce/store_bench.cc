// Writes and reads 100,000 small records with the storage engine, SQLite and
// LevelDB and prints the times side by side. None of the three syncs to disk
// per write (SQLite in WAL mode with synchronous=OFF), so the numbers compare
// the engines rather than the disk. Usage: zelvat_store_bench [records]
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zelvat_ce/box/zelvat.h"

namespace fs = std::filesystem;

namespace {

int records = 100000;
constexpr int kBatch = 1000;

std::string valueFor(int i) { return "record number " + std::to_string(i) + " of the run"; }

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

using Results = std::map<std::string, double>;

Results runZelvat(const fs::path& dir) {
  Results r;
  zelvat::ZelvatImpl store;
  store.init(dir.string());
  auto one = store.openBox("one");
  r["put one by one"] = timeMs([&] {
    for (int i = 0; i < records; ++i) one->put(zelvat::Key(i), zelvat::Value(valueFor(i)));
  });
  auto batch = store.openBox("batch");
  r["put in batches"] = timeMs([&] {
    for (int i = 0; i < records; i += kBatch) {
      zelvat::Entries entries;
      for (int j = i; j < i + kBatch && j < records; ++j) entries.emplace_back(zelvat::Key(j), zelvat::Value(valueFor(j)));
      batch->putAll(entries);
    }
  });
  r["read by key"] = timeMs([&] {
    for (int i = 0; i < records; ++i) check(one->get(zelvat::Key(i)).asString().size() > 10, "zelvat read");
  });
  one->close();
  r["reopen"] = timeMs([&] {
    auto again = store.openBox("one");
    check(again->get(zelvat::Key(records - 1)).asString() == valueFor(records - 1), "zelvat reopen");
  });
  return r;
}

Results runSqlite(const fs::path& dir) {
  Results r;
  std::string path = (dir / "bench.sqlite").string();
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE one(k INTEGER PRIMARY KEY, v TEXT); CREATE TABLE batch(k INTEGER PRIMARY KEY, v TEXT);",
               nullptr, nullptr, nullptr);
  auto insertAll = [&](const char* sql, bool batched) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    for (int i = 0; i < records; ++i) {
      if (batched && i % kBatch == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      std::string v = valueFor(i);
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_text(st, 2, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(st) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(st);
      if (batched && (i % kBatch == kBatch - 1 || i == records - 1)) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(st);
  };
  r["put one by one"] = timeMs([&] { insertAll("INSERT OR REPLACE INTO one VALUES(?, ?)", false); });
  r["put in batches"] = timeMs([&] { insertAll("INSERT OR REPLACE INTO batch VALUES(?, ?)", true); });
  auto readOne = [&](sqlite3* handle, sqlite3_stmt* st, int i) {
    sqlite3_bind_int(st, 1, i);
    check(sqlite3_step(st) == SQLITE_ROW, "sqlite read");
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_reset(st);
    (void)handle;
    return v;
  };
  r["read by key"] = timeMs([&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM one WHERE k = ?", -1, &st, nullptr);
    for (int i = 0; i < records; ++i) check(readOne(db, st, i).size() > 10, "sqlite read");
    sqlite3_finalize(st);
  });
  sqlite3_close(db);
  r["reopen"] = timeMs([&] {
    sqlite3* again = nullptr;
    check(sqlite3_open(path.c_str(), &again) == SQLITE_OK, "sqlite reopen");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(again, "SELECT v FROM one WHERE k = ?", -1, &st, nullptr);
    check(readOne(again, st, records - 1) == valueFor(records - 1), "sqlite reopen read");
    sqlite3_finalize(st);
    sqlite3_close(again);
  });
  return r;
}

Results runLeveldb(const fs::path& dir) {
  Results r;
  auto key = [](int i) {
    char k[16];
    std::snprintf(k, sizeof k, "%010d", i);
    return std::string(k);
  };
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* one = nullptr;
  leveldb::DB* batch = nullptr;
  check(leveldb::DB::Open(options, (dir / "one.ldb").string(), &one).ok(), "leveldb open");
  check(leveldb::DB::Open(options, (dir / "batch.ldb").string(), &batch).ok(), "leveldb open");
  r["put one by one"] = timeMs([&] {
    for (int i = 0; i < records; ++i) check(one->Put(leveldb::WriteOptions(), key(i), valueFor(i)).ok(), "leveldb put");
  });
  r["put in batches"] = timeMs([&] {
    for (int i = 0; i < records; i += kBatch) {
      leveldb::WriteBatch wb;
      for (int j = i; j < i + kBatch && j < records; ++j) wb.Put(key(j), valueFor(j));
      check(batch->Write(leveldb::WriteOptions(), &wb).ok(), "leveldb batch");
    }
  });
  r["read by key"] = timeMs([&] {
    std::string v;
    for (int i = 0; i < records; ++i) check(one->Get(leveldb::ReadOptions(), key(i), &v).ok(), "leveldb get");
  });
  delete one;
  delete batch;
  r["reopen"] = timeMs([&] {
    leveldb::DB* again = nullptr;
    check(leveldb::DB::Open(options, (dir / "one.ldb").string(), &again).ok(), "leveldb reopen");
    std::string v;
    check(again->Get(leveldb::ReadOptions(), key(records - 1), &v).ok() && v == valueFor(records - 1), "leveldb read");
    delete again;
  });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) records = std::max(1000, std::atoi(argv[1]));
  char pattern[] = "/tmp/zelvat-bench-XXXXXX";
  check(mkdtemp(pattern) != nullptr, "temp dir");
  fs::path root(pattern);
  fs::create_directories(root / "zelvat");
  fs::create_directories(root / "sqlite");
  fs::create_directories(root / "leveldb");
  Results z = runZelvat(root / "zelvat");
  Results s = runSqlite(root / "sqlite");
  Results l = runLeveldb(root / "leveldb");
  fs::remove_all(root);
  std::printf("%d records of about 30 bytes, batches of %d\n", records, kBatch);
  std::printf("%-16s %12s %12s %12s %14s %14s\n", "workload", "zelvat ms", "sqlite ms", "leveldb ms", "sqlite/zelvat",
              "leveldb/zelvat");
  for (const char* w : {"put one by one", "put in batches", "read by key", "reopen"})
    std::printf("%-16s %12.1f %12.1f %12.1f %14.2f %14.2f\n", w, z[w], s[w], l[w], s[w] / z[w], l[w] / z[w]);
  return 0;
}
