// BLOB throughput against SQLite's incremental blob I/O, side by side in
// one run: BLOBs of 1 MB, each written in 64 KB pieces inside one durable
// transaction of its own (with the record that names it), and read back in
// 64 KB pieces outside a transaction, each BLOB's pieces in one read view.
//
//   Tabulon/write  the table store in a transaction of the folder's
//                  transaction manager, committed with its journal (the
//                  default: crash-atomic, journal and tables synced)
//   SQLite/write   INSERT of a zeroblob(1 MB), then sqlite3_blob_write in
//                  64 KB pieces, COMMIT; journal_mode DELETE, synchronous
//                  FULL (journal and database synced), exclusive locking
//   Tabulon/read   ReadBLOB without a transaction, in one read view of the
//                  transaction manager across the BLOB's pieces, as the
//                  engine's read access holds it
//   SQLite/read    sqlite3_blob_open read-only, sqlite3_blob_read in pieces
//
// Both use 4096-byte pages and the same cache (--cache-mb, default 16), so
// the read set (--blobs, default 64 BLOBs) does not fit either cache. Prints
// MB/s per line and, at the end, the ratio Tabulon / SQLite for each
// direction.
//
//   bench_blob [--blobs N] [--cache-mb N] [--benchmark_filter=...]
//   (folders go under $TABULON_BENCH_DIR or the current folder)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/blob_engine.h"
#include "storage/buffer_manager.h"
#include "storage/data_dictionary.h"
#include "storage/file_header.h"
#include "storage/table_store.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace {

using namespace tabulon;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlobSize = 1 << 20;
constexpr std::size_t kPiece = 64 << 10;
std::uint32_t gBlobs = 64;
std::uint32_t gCacheMB = 16;

// MB/s per line, for the ratios printed at the end.
std::map<std::string, double> gRates;

void Record(benchmark::State& state, const std::string& name, std::uint64_t bytes, double seconds) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (seconds > 0) gRates[name] = static_cast<double>(bytes) / 1'048'576.0 / seconds;
}

std::string FreshFolder(const std::string& name) {
  const char* base = std::getenv("TABULON_BENCH_DIR");
  const std::filesystem::path path = std::filesystem::path(base != nullptr ? base : ".") / ("bench_blob_" + name);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path.string();
}

std::vector<std::byte> Content(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> bytes(kBlobSize);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t v = random();
    std::memcpy(bytes.data() + i, &v, 4);
  }
  return bytes;
}

// ---- Tabulon -------------------------------------------------------------------------

TkvDataDictionary Layout() {
  TkvDataDictionary d(4096);
  d.SetTableName("Blobs");
  d.AddFileDesc("BLOBs", "BLB", 4096, kFileBlob);
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  d.AddFieldDesc("Data", "", kvtBLOB, 0, 0, false);
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  return d;
}

class TabulonBlobs {
 public:
  explicit TabulonBlobs(const std::string& name)
      : folder_(FreshFolder(name)), bm_(folder_), tm_(bm_, lm_, folder_) {
    bm_.SetMaxRAM(gCacheMB);
    tm_.Open();
    TkvSrTransaction& txn = tm_.StartTransaction(&database_, false, false);
    store_ = TkvTableStore::Create(bm_, folder_, Layout(), txn.Block());
    Commit(txn);
  }
  ~TabulonBlobs() {
    store_.reset();
    tm_.Close();
    std::filesystem::remove_all(folder_);
  }

  // One BLOB in 64 KB pieces and its record, in a durable transaction.
  std::uint64_t Write(std::int32_t id, const std::vector<std::byte>& content) {
    TkvSrTransaction& txn = tm_.StartTransaction(&database_, true, false);
    TkvBaseBLOBEngine& blobs = store_->Blobs();
    const std::uint64_t number = blobs.CreateBLOB(txn.Block());
    for (std::size_t at = 0; at < content.size(); at += kPiece) {
      blobs.WriteBLOB(txn.Block(), number, static_cast<std::uint32_t>(at),
                      std::span<const std::byte>(content).subspan(at, kPiece));
    }
    std::vector<std::byte> record(static_cast<std::size_t>(store_->Dictionary().RecordLength()));
    store_->Dictionary().ClearRecord(record);
    std::byte value[8];
    StoreU32(value, static_cast<std::uint32_t>(id));
    store_->Dictionary().SetField(record, 0, std::span<const std::byte>(value, 4));
    StoreU64(value, number);
    store_->Dictionary().SetField(record, 1, value);
    if (!store_->InsertRecord(txn.Block(), record).ok()) throw std::runtime_error("insert refused");
    Commit(txn);
    return number;
  }

  // One BLOB in 64 KB pieces without a transaction, in one read view.
  void Read(std::uint64_t number, std::vector<std::byte>& out) {
    const TkvSrReadView view = tm_.BeginRead();
    for (std::size_t at = 0; at < kBlobSize; at += kPiece) {
      if (store_->Blobs().ReadBLOB(nullptr, number, static_cast<std::uint32_t>(at),
                                   std::span(out).subspan(at, kPiece), nullptr) != kPiece) {
        throw std::runtime_error("short read");
      }
    }
  }

 private:
  void Commit(TkvSrTransaction& txn) {
    if (tm_.CommitTransaction(txn.Id()).result != 0) throw std::runtime_error("commit failed");
  }

  std::string folder_;
  TkvBufferManager bm_;
  TkvLockManager lm_;
  TkvSrTransactionMgr tm_;
  int database_ = 0;
  std::unique_ptr<TkvTableStore> store_;
};

void TabulonWrite(benchmark::State& state) {
  TabulonBlobs table("tabulon_write");
  const std::vector<std::byte> content = Content(1);
  std::int32_t id = 0;
  const auto start = Clock::now();
  for (auto _ : state) table.Write(++id, content);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Record(state, "write/Tabulon", static_cast<std::uint64_t>(state.iterations()) * kBlobSize, seconds);
}

void TabulonRead(benchmark::State& state) {
  TabulonBlobs table("tabulon_read");
  std::vector<std::uint64_t> numbers;
  for (std::uint32_t i = 0; i < gBlobs; ++i) numbers.push_back(table.Write(static_cast<std::int32_t>(i + 1), Content(i)));
  std::vector<std::byte> out(kBlobSize);
  std::size_t next = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    table.Read(numbers[next++ % numbers.size()], out);
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Record(state, "read/Tabulon", static_cast<std::uint64_t>(state.iterations()) * kBlobSize, seconds);
  if (out != Content(static_cast<unsigned>((next - 1) % numbers.size()))) throw std::runtime_error("bytes differ");
}

// ---- SQLite ---------------------------------------------------------------------------

class SqliteBlobs {
 public:
  explicit SqliteBlobs(const std::string& name) : folder_(FreshFolder(name)) {
    if (sqlite3_open((folder_ + "/blobs.db").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA locking_mode = EXCLUSIVE");
    Exec("PRAGMA journal_mode = DELETE");
    Exec("PRAGMA synchronous = FULL");
    Exec("PRAGMA cache_size = -" + std::to_string(gCacheMB * 1024));
    Exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB)");
    sqlite3_prepare_v2(db_, "INSERT INTO blobs (id, data) VALUES (?, zeroblob(?))", -1, &insert_, nullptr);
  }
  ~SqliteBlobs() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    std::filesystem::remove_all(folder_);
  }

  void Write(std::int64_t id, const std::vector<std::byte>& content) {
    Exec("BEGIN");
    sqlite3_bind_int64(insert_, 1, id);
    sqlite3_bind_int(insert_, 2, static_cast<int>(content.size()));
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "blobs", "data", id, 1, &blob) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    for (std::size_t at = 0; at < content.size(); at += kPiece) {
      if (sqlite3_blob_write(blob, content.data() + at, static_cast<int>(kPiece), static_cast<int>(at)) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_));
      }
    }
    sqlite3_blob_close(blob);
    Exec("COMMIT");
  }

  void Read(std::int64_t id, std::vector<std::byte>& out) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "blobs", "data", id, 0, &blob) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    for (std::size_t at = 0; at < kBlobSize; at += kPiece) {
      if (sqlite3_blob_read(blob, out.data() + at, static_cast<int>(kPiece), static_cast<int>(at)) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_));
      }
    }
    sqlite3_blob_close(blob);
  }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  std::string folder_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

void SqliteWrite(benchmark::State& state) {
  SqliteBlobs table("sqlite_write");
  const std::vector<std::byte> content = Content(1);
  std::int64_t id = 0;
  const auto start = Clock::now();
  for (auto _ : state) table.Write(++id, content);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Record(state, "write/SQLite", static_cast<std::uint64_t>(state.iterations()) * kBlobSize, seconds);
}

void SqliteRead(benchmark::State& state) {
  SqliteBlobs table("sqlite_read");
  for (std::uint32_t i = 0; i < gBlobs; ++i) table.Write(i + 1, Content(i));
  std::vector<std::byte> out(kBlobSize);
  std::size_t next = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    table.Read(static_cast<std::int64_t>(next++ % gBlobs) + 1, out);
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Record(state, "read/SQLite", static_cast<std::uint64_t>(state.iterations()) * kBlobSize, seconds);
  if (out != Content(static_cast<unsigned>((next - 1) % gBlobs))) throw std::runtime_error("bytes differ");
}

// Takes the program's own options out of argv.
void ParseOwnOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--blobs" || arg == "--cache-mb") && i + 1 < argc) {
      const auto value = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      (arg == "--blobs" ? gBlobs : gCacheMB) = std::max<std::uint32_t>(value, 1);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  ParseOwnOptions(argc, argv);
  for (const auto& [name, function] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"Tabulon/write", TabulonWrite},
           {"SQLite/write", SqliteWrite},
           {"Tabulon/read", TabulonRead},
           {"SQLite/read", SqliteRead}}) {
    benchmark::RegisterBenchmark(name, function)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-8s %14s %14s %10s\n", "", "Tabulon MB/s", "SQLite MB/s", "ratio");
  for (const char* direction : {"write", "read"}) {
    const auto tabulon = gRates.find(std::string(direction) + "/Tabulon");
    const auto sqlite = gRates.find(std::string(direction) + "/SQLite");
    if (tabulon == gRates.end() || sqlite == gRates.end()) continue;
    std::printf("%-8s %14.1f %14.1f %10.2f\n", direction, tabulon->second, sqlite->second,
                tabulon->second / sqlite->second);
  }
  return 0;
}
