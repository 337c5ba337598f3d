// The storage engine against SQLite, side by side in one run: a table of
// 1,000,000 records of about 100 bytes with a unique integer index and a
// case-insensitive text index, loaded in one transaction, then read by
// random point lookups, a full walk in the text index's order, range scans
// of 1% of the keys each, the lookups again with the cache limited to a
// tenth of the table, and a full integrity check of the table and its
// indexes (the table checker behind "kvtool check", records included, against
// PRAGMA integrity_check). Last, a larger one-transaction load with each
// engine's default cache (the buffer manager's MaxRAM as created, SQLite's
// own cache_size), at a tenth of its size and at its full size, to show
// whether the rate holds as one transaction grows past the cache.
//
// Both engines get the same work: 4096-byte blocks and pages, the same
// cache size, exclusive use of their files, prepared statements on the
// SQLite side, and one durable flush at commit (SQLite keeps its rollback
// journal in memory, as the buffer manager keeps uncommitted blocks; the
// table files are flushed once when the commit has written them). Every
// read takes the whole record. Prints operations per second for each
// engine and the ratio Tabulon / SQLite.
//
//   bench_storage [--records N] [--lookups N] [--ranges N] [--repeats N] [--cache-mb N] [--large N]
//                 [--folder DIR]
// --large N: the larger load's size (2,000,000; 0 leaves it out).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/buffer_manager.h"
#include "storage/data_dictionary.h"
#include "storage/file_header.h"
#include "storage/key_path.h"
#include "storage/table_check.h"
#include "storage/table_store.h"

#include "bench_rows.h"

namespace {

using namespace tabulon;
using Clock = std::chrono::steady_clock;
using bench::MakeRows;
using bench::Row;

struct Options {
  std::uint32_t records = 1'000'000;
  std::uint32_t lookups = 200'000;
  std::uint32_t ranges = 40;
  std::uint32_t repeats = 3;
  std::uint64_t cacheMB = 512;
  std::uint32_t large = 2'000'000;
  std::string folder;
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t FileBytes(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// Where a bulk load's time went: the inserts, then the commit (its writes,
// then the durable flush; SQLite does both in COMMIT).
struct LoadPhases {
  double inserts = 0;
  double insertsCpu = 0;  // processor time of the inserts
  double writes = 0;
  double flush = 0;
};

// ---- Tabulon ---------------------------------------------------------------

class TabulonSide {
 public:
  static constexpr std::int32_t kId = 0;
  static constexpr std::int32_t kTitle = 1;
  static constexpr std::int32_t kArtist = 2;
  static constexpr std::int32_t kYear = 3;
  static constexpr std::int32_t kLength = 4;
  static constexpr std::int32_t kPrice = 5;
  static constexpr std::int32_t kById = 1;
  static constexpr std::int32_t kByTitle = 2;

  explicit TabulonSide(std::string folder) : folder_(std::move(folder)) {}

  static TkvDataDictionary Dictionary() { return bench::RowsDictionary("BENCH"); }

  void Open(std::uint64_t cacheBytes) {
    Close();
    bm_ = std::make_unique<TkvBufferManager>(folder_);
    bm_->SetMaxRAMBytes(cacheBytes);
    store_ = TkvTableStore::Open(*bm_, folder_, "BENCH", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    record_.resize(store_->RecordLength());
    key_.resize(1024);
  }

  void Close() {
    store_.reset();
    bm_.reset();
  }

  // cacheBytes 0: the manager's MaxRAM as created.
  void Load(const std::vector<Row>& rows, std::uint64_t cacheBytes) {
    bm_ = std::make_unique<TkvBufferManager>(folder_);
    if (cacheBytes > 0) bm_->SetMaxRAMBytes(cacheBytes);
    {
      TkvBlockTransaction txn(1);
      store_ = TkvTableStore::Create(*bm_, folder_, Dictionary(), txn);
      bm_->Commit(txn);
    }
    record_.resize(store_->RecordLength());
    key_.resize(1024);
    const TkvDataDictionary& d = store_->Dictionary();
    TkvBlockTransaction txn(2);
    const auto start = Clock::now();
    const std::clock_t cpu = std::clock();
    for (const Row& r : rows) {
      d.ClearRecord(record_);
      SetInt(kId, r.id);
      SetText(kTitle, r.title);
      SetText(kArtist, r.artist);
      SetInt(kYear, r.year);
      SetInt(kLength, r.length);
      std::byte price[8];
      StoreU64(price, static_cast<std::uint64_t>(r.price));
      d.SetField(record_, kPrice, price);
      if (!store_->InsertRecord(txn, record_).ok()) throw std::runtime_error("insert refused");
    }
    phases.inserts = Seconds(start);
    phases.insertsCpu = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    examined = bm_->Stats().examined;
    const auto commit = Clock::now();
    bm_->Commit(txn);
    phases.writes = Seconds(commit);
    const auto flush = Clock::now();
    for (std::int32_t f = 0; f < store_->FileCount(); ++f) store_->File(f).Flush();
    phases.flush = Seconds(flush);
  }

  LoadPhases phases;
  std::uint64_t examined = 0;  // pages the eviction walks looked at during the inserts

  std::uint64_t FileSize() const { return FileBytes(folder_ + "/BENCH.KV2"); }
  std::uint64_t MaxRAMBytes() const { return bm_ ? bm_->MaxRAMBytes() : 0; }

  // What "kvtool check" does on the closed table: the number of findings.
  std::size_t IntegrityCheck() const { return CheckTable(folder_ + "/BENCH.KV2").size(); }

  // A point lookup by id: the record's year (0 when not found).
  std::int64_t Lookup(std::int32_t id) {
    const TkvDataDictionary& d = store_->Dictionary();
    SetInt(kId, id);
    store_->BuildIndexKey(record_, kById, key_);
    TkvKeyPath path;
    if (!store_->FindKey(nullptr, kById, key_, 0, TkvFindMode::Exact, path).exact) return 0;
    store_->ReadRecord(nullptr, path.reference, record_);
    std::byte v[4];
    d.GetField(record_, kYear, v);
    return LoadI32(v);
  }

  // Every record in title order: the count and the sum of the years.
  std::pair<std::uint64_t, std::int64_t> Walk() {
    const TkvDataDictionary& d = store_->Dictionary();
    TkvKeyPath path;
    std::uint64_t count = 0;
    std::int64_t sum = 0;
    while (store_->NextKey(nullptr, kByTitle, path)) {
      store_->ReadRecord(nullptr, path.reference, record_);
      std::byte v[4];
      d.GetField(record_, kYear, v);
      sum += LoadI32(v);
      ++count;
    }
    return {count, sum};
  }

  // Records with first <= id <= last, in id order.
  std::pair<std::uint64_t, std::int64_t> Range(std::int32_t first, std::int32_t last) {
    const TkvDataDictionary& d = store_->Dictionary();
    SetInt(kId, first);
    store_->BuildIndexKey(record_, kById, key_);
    TkvKeyPath path;
    std::uint64_t count = 0;
    std::int64_t sum = 0;
    TkvFindResult found = store_->FindKey(nullptr, kById, key_, 0, TkvFindMode::AtOrAfter, path);
    if (!found.positioned) return {0, 0};
    // On a gap the path stands before the next greater key; NextKey steps
    // onto it.
    bool on = path.state == TkvPathState::OnKey || store_->NextKey(nullptr, kById, path);
    while (on) {
      store_->ReadRecord(nullptr, path.reference, record_);
      std::byte v[4];
      d.GetField(record_, kId, v);
      if (LoadI32(v) > last) break;
      d.GetField(record_, kYear, v);
      sum += LoadI32(v);
      ++count;
      on = store_->NextKey(nullptr, kById, path);
    }
    return {count, sum};
  }

 private:
  void SetInt(std::int32_t field, std::int32_t value) {
    std::byte v[4];
    StoreI32(v, value);
    store_->Dictionary().SetField(record_, field, v);
  }
  void SetText(std::int32_t field, const std::string& text) {
    std::byte v[64]{};
    v[0] = static_cast<std::byte>(text.size());
    std::memcpy(v + 1, text.data(), text.size());
    store_->Dictionary().SetField(record_, field, std::span<const std::byte>(v, text.size() + 1));
  }

  std::string folder_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvTableStore> store_;
  std::vector<std::byte> record_;
  std::vector<std::byte> key_;
};

// ---- SQLite ------------------------------------------------------------------

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "?"));
  }
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { Check(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), db, sql); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteSide {
 public:
  explicit SqliteSide(std::string folder) : path_(folder + "/bench.db") {}
  ~SqliteSide() { Close(); }

  // cacheBytes 0: SQLite's default cache size.
  void Open(std::uint64_t cacheBytes) {
    Close();
    Check(sqlite3_open(path_.c_str(), &db_), db_, "open");
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA locking_mode = EXCLUSIVE");
    Exec("PRAGMA journal_mode = MEMORY");
    Exec("PRAGMA synchronous = FULL");
    if (cacheBytes > 0) Exec(("PRAGMA cache_size = -" + std::to_string(cacheBytes / 1024)).c_str());
  }

  // The cache size in KB (PRAGMA cache_size, negative) or pages (positive).
  std::int64_t CacheSize() {
    Statement s(db_, "PRAGMA cache_size");
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
  }

  void Close() {
    lookup_.reset();
    walk_.reset();
    range_.reset();
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  void Load(const std::vector<Row>& rows, std::uint64_t cacheBytes) {
    std::filesystem::remove(path_);
    Open(cacheBytes);
    Exec("CREATE TABLE t (id INTEGER NOT NULL, title TEXT, artist TEXT, year INTEGER, length INTEGER, "
         "price INTEGER)");
    Exec("CREATE UNIQUE INDEX by_id ON t (id)");
    Exec("CREATE INDEX by_title ON t (title COLLATE NOCASE)");
    Exec("BEGIN");
    const auto start = Clock::now();
    const std::clock_t cpu = std::clock();
    {
      Statement insert(db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)");
      sqlite3_stmt* s = insert.get();
      for (const Row& r : rows) {
        sqlite3_bind_int(s, 1, r.id);
        sqlite3_bind_text(s, 2, r.title.data(), static_cast<int>(r.title.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 3, r.artist.data(), static_cast<int>(r.artist.size()), SQLITE_STATIC);
        sqlite3_bind_int(s, 4, r.year);
        sqlite3_bind_int(s, 5, r.length);
        sqlite3_bind_int64(s, 6, r.price);
        Check(sqlite3_step(s), db_, "insert");
        sqlite3_reset(s);
      }
    }
    phases.inserts = Seconds(start);
    phases.insertsCpu = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    const auto commit = Clock::now();
    Exec("COMMIT");
    phases.writes = Seconds(commit);
  }

  LoadPhases phases;

  std::uint64_t FileSize() const { return FileBytes(path_); }

  // PRAGMA integrity_check: the number of problems it lists ("ok" is none).
  std::size_t IntegrityCheck() {
    Statement check(db_, "PRAGMA integrity_check");
    std::size_t problems = 0;
    while (sqlite3_step(check.get()) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
      if (text == nullptr || std::strcmp(text, "ok") != 0) ++problems;
    }
    return problems;
  }

  std::int64_t Lookup(std::int32_t id) {
    if (!lookup_) lookup_ = std::make_unique<Statement>(db_, "SELECT * FROM t WHERE id = ?");
    sqlite3_stmt* s = lookup_->get();
    sqlite3_bind_int(s, 1, id);
    std::int64_t year = 0;
    if (sqlite3_step(s) == SQLITE_ROW) year = ReadRow(s);
    sqlite3_reset(s);
    return year;
  }

  std::pair<std::uint64_t, std::int64_t> Walk() {
    if (!walk_) walk_ = std::make_unique<Statement>(db_, "SELECT * FROM t ORDER BY title COLLATE NOCASE");
    sqlite3_stmt* s = walk_->get();
    std::uint64_t count = 0;
    std::int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      sum += ReadRow(s);
      ++count;
    }
    sqlite3_reset(s);
    return {count, sum};
  }

  std::pair<std::uint64_t, std::int64_t> Range(std::int32_t first, std::int32_t last) {
    if (!range_) range_ = std::make_unique<Statement>(db_, "SELECT * FROM t WHERE id BETWEEN ? AND ? ORDER BY id");
    sqlite3_stmt* s = range_->get();
    sqlite3_bind_int(s, 1, first);
    sqlite3_bind_int(s, 2, last);
    std::uint64_t count = 0;
    std::int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      sum += ReadRow(s);
      ++count;
    }
    sqlite3_reset(s);
    return {count, sum};
  }

  // The plan SQLite chose for a statement, to show that it uses the index.
  std::string Plan(const char* sql) {
    Statement s(db_, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str());
    std::string plan;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      plan += (plan.empty() ? "" : "; ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 3)));
    }
    return plan;
  }

 private:
  // Takes every column, as a record read takes every field; answers the year.
  static std::int64_t ReadRow(sqlite3_stmt* s) {
    std::int64_t year = sqlite3_column_int(s, 3);
    volatile std::size_t bytes = 0;
    bytes = bytes + static_cast<std::size_t>(sqlite3_column_int(s, 0));
    bytes = bytes + static_cast<std::size_t>(sqlite3_column_bytes(s, 1)) + (sqlite3_column_text(s, 1) != nullptr);
    bytes = bytes + static_cast<std::size_t>(sqlite3_column_bytes(s, 2)) + (sqlite3_column_text(s, 2) != nullptr);
    bytes = bytes + static_cast<std::size_t>(sqlite3_column_int(s, 4) + sqlite3_column_int64(s, 5));
    return year;
  }

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = std::string(sql) + ": " + (error ? error : "?");
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> lookup_;
  std::unique_ptr<Statement> walk_;
  std::unique_ptr<Statement> range_;
};

// ---- the run -----------------------------------------------------------------

struct Line {
  std::string name;
  double tabulon = 0;
  double sqlite = 0;
};

void Print(const std::vector<Line>& lines) {
  std::printf("\n%-36s %16s %16s %8s\n", "operation", "Tabulon ops/s", "SQLite ops/s", "ratio");
  for (const Line& l : lines) {
    std::printf("%-36s %16.0f %16.0f %8.2f\n", l.name.c_str(), l.tabulon, l.sqlite, l.tabulon / l.sqlite);
  }
}

void Compare(const char* what, std::int64_t a, std::int64_t b) {
  if (a != b) std::printf("warning: %s differ: Tabulon %" PRId64 ", SQLite %" PRId64 "\n", what, a, b);
}

// The better of two rates: the machine is shared, so each line keeps the
// best of its repeats for each engine.
void Best(double& best, double rate) { best = std::max(best, rate); }

int Run(const Options& options) {
  std::printf("Storage engine against SQLite %s: %u records of about 100 bytes, 4096-byte blocks and pages, "
              "best of %u runs per line\n",
              sqlite3_libversion(), options.records, options.repeats);
  const std::vector<Row> rows = MakeRows(options.records);
  std::mt19937_64 random(7);
  std::vector<std::int32_t> keys(options.lookups);
  for (auto& k : keys) k = static_cast<std::int32_t>(1 + random() % options.records);
  const auto span = static_cast<std::int32_t>(std::max<std::uint32_t>(1, options.records / 100));
  std::vector<std::int32_t> starts(options.ranges);
  for (auto& s : starts) s = static_cast<std::int32_t>(1 + random() % (options.records - static_cast<std::uint32_t>(span) + 1));

  const std::uint64_t cache = options.cacheMB * 1'048'576;
  TabulonSide tabulon(options.folder);
  SqliteSide sqlite(options.folder);
  std::vector<Line> lines;

  // Loads alternate between the engines so that a busy spell of the machine
  // does not fall on one of them only.
  Line load{"bulk load, one transaction"};
  for (std::uint32_t run = 0; run < std::max<std::uint32_t>(1, options.repeats - 1); ++run) {
    auto start = Clock::now();
    tabulon.Load(rows, cache);
    Best(load.tabulon, rows.size() / Seconds(start));
    tabulon.Close();
    start = Clock::now();
    sqlite.Load(rows, cache);
    Best(load.sqlite, rows.size() / Seconds(start));
    sqlite.Close();
    std::printf("load %u: Tabulon inserts %.2f s (processor %.2f s), commit writes %.2f s, flush %.2f s; SQLite "
                "inserts %.2f s (processor %.2f s), commit %.2f s\n",
                run + 1, tabulon.phases.inserts, tabulon.phases.insertsCpu, tabulon.phases.writes,
                tabulon.phases.flush, sqlite.phases.inserts, sqlite.phases.insertsCpu, sqlite.phases.writes);
  }
  lines.push_back(load);
  const std::uint64_t tabulonBytes = tabulon.FileSize();
  const std::uint64_t sqliteBytes = sqlite.FileSize();
  std::printf("files: Tabulon %.1f MB, SQLite %.1f MB; cache %" PRIu64 " MB\n", tabulonBytes / 1048576.0,
              sqliteBytes / 1048576.0, options.cacheMB);

  // Reads run on the table as a reopened server finds it: the cache starts
  // empty (the operating system's file cache is warm for both).
  tabulon.Open(cache);
  sqlite.Open(cache);
  std::printf("SQLite plans: lookup %s | walk %s | range %s\n", sqlite.Plan("SELECT * FROM t WHERE id = 1").c_str(),
              sqlite.Plan("SELECT * FROM t ORDER BY title COLLATE NOCASE").c_str(),
              sqlite.Plan("SELECT * FROM t WHERE id BETWEEN 1 AND 2 ORDER BY id").c_str());

  auto lookups = [&](auto& side, double& best) {
    std::int64_t sum = 0;
    const auto begin = Clock::now();
    for (std::int32_t k : keys) sum += side.Lookup(k);
    Best(best, keys.size() / Seconds(begin));
    return sum;
  };
  auto walks = [&](auto& side, double& best) {
    const auto begin = Clock::now();
    const auto result = side.Walk();
    Best(best, result.first / Seconds(begin));
    return result;
  };
  auto ranges = [&](auto& side, double& best) {
    std::uint64_t count = 0;
    std::int64_t sum = 0;
    const auto begin = Clock::now();
    for (std::int32_t s : starts) {
      const auto [c, v] = side.Range(s, s + span - 1);
      count += c;
      sum += v;
    }
    Best(best, count / Seconds(begin));
    return std::pair{count, sum};
  };

  Line point{"point lookups by key"};
  Line walk{"full walk in title order (records)"};
  Line range{"range scans of 1% of keys (records)"};
  for (std::uint32_t run = 0; run < options.repeats; ++run) {
    Compare("lookup sums", lookups(tabulon, point.tabulon), lookups(sqlite, point.sqlite));
    const auto tw = walks(tabulon, walk.tabulon);
    const auto sw = walks(sqlite, walk.sqlite);
    Compare("walk counts", static_cast<std::int64_t>(tw.first), static_cast<std::int64_t>(sw.first));
    Compare("walk sums", tw.second, sw.second);
    const auto tr = ranges(tabulon, range.tabulon);
    const auto sr = ranges(sqlite, range.sqlite);
    Compare("range counts", static_cast<std::int64_t>(tr.first), static_cast<std::int64_t>(sr.first));
    Compare("range sums", tr.second, sr.second);
  }
  lines.push_back(point);
  lines.push_back(walk);
  lines.push_back(range);

  // The same lookups with a tenth of each table's size as the cache, which
  // starts empty.
  const std::uint64_t tabulonLow = tabulonBytes / 10;
  const std::uint64_t sqliteLow = sqliteBytes / 10;
  tabulon.Open(tabulonLow);
  sqlite.Open(sqliteLow);
  std::printf("low cache: Tabulon %.1f MB, SQLite %.1f MB\n", tabulonLow / 1048576.0, sqliteLow / 1048576.0);
  Line low{"point lookups, cache 10% of table"};
  for (std::uint32_t run = 0; run < options.repeats; ++run) {
    Compare("low-cache lookup sums", lookups(tabulon, low.tabulon), lookups(sqlite, low.sqlite));
  }
  lines.push_back(low);

  // The integrity checks, each from a cold cache of its own over the warm
  // files: the checker opens the closed table, SQLite a new connection.
  tabulon.Close();
  Line check{"integrity check (records)"};
  for (std::uint32_t run = 0; run < options.repeats; ++run) {
    auto begin = Clock::now();
    const std::size_t findings = tabulon.IntegrityCheck();
    Best(check.tabulon, options.records / Seconds(begin));
    sqlite.Open(cache);
    begin = Clock::now();
    const std::size_t problems = sqlite.IntegrityCheck();
    Best(check.sqlite, options.records / Seconds(begin));
    sqlite.Close();
    if (findings != 0 || problems != 0) {
      std::printf("warning: the checks found damage: Tabulon %zu findings, SQLite %zu problems\n", findings, problems);
    }
  }
  lines.push_back(check);

  // One transaction of a tenth of the larger load and of the whole, with
  // the default caches: the rate should not fall as the transaction grows.
  if (options.large >= 1'000) {
    double rates[2][2] = {};  // [small, large][Tabulon, SQLite]
    for (int size = 0; size < 2; ++size) {
      const std::uint32_t n = size == 0 ? options.large / 10 : options.large;
      const std::vector<Row> loadRows = MakeRows(n);
      auto start = Clock::now();
      tabulon.Load(loadRows, 0);
      rates[size][0] = n / Seconds(start);
      const std::uint64_t maxRam = tabulon.MaxRAMBytes();
      tabulon.Close();
      start = Clock::now();
      sqlite.Load(loadRows, 0);
      rates[size][1] = n / Seconds(start);
      const std::int64_t sqliteCache = sqlite.CacheSize();
      sqlite.Close();
      std::printf("default-cache load of %u: Tabulon inserts %.2f s, commit writes %.2f s, flush %.2f s (MaxRAM %.0f "
                  "MB, %" PRIu64 " pages looked at by eviction walks); SQLite inserts %.2f s, commit %.2f s "
                  "(cache_size %" PRId64 ")\n",
                  n, tabulon.phases.inserts, tabulon.phases.writes, tabulon.phases.flush, maxRam / 1048576.0,
                  tabulon.examined, sqlite.phases.inserts, sqlite.phases.writes, sqliteCache);
      char name[64];
      std::snprintf(name, sizeof name, "load %u, one txn, default cache", n);
      lines.push_back(Line{name, rates[size][0], rates[size][1]});
    }
    std::printf("rate at %u against the rate at %u: Tabulon %.2f, SQLite %.2f\n", options.large, options.large / 10,
                rates[1][0] / rates[0][0], rates[1][1] / rates[0][1]);
  }

  Print(lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--records") {
      options.records = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--lookups") {
      options.lookups = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--ranges") {
      options.ranges = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--repeats") {
      options.repeats = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::stoul(value())));
    } else if (arg == "--cache-mb") {
      options.cacheMB = std::stoull(value());
    } else if (arg == "--large") {
      options.large = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--folder") {
      options.folder = value();
    } else {
      std::fprintf(stderr,
                   "usage: bench_storage [--records N] [--lookups N] [--ranges N] [--repeats N] [--cache-mb N] "
                   "[--large N] [--folder DIR]\n");
      return 2;
    }
  }
  if (options.records < 100) options.records = 100;
  bool ownFolder = false;
  if (options.folder.empty()) {
    options.folder =
        (std::filesystem::temp_directory_path() / ("tabulon_bench_" + std::to_string(std::random_device()()))).string();
    ownFolder = true;
  }
  std::filesystem::create_directories(options.folder);
  int rc = 0;
  try {
    rc = Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_storage: %s\n", e.what());
    rc = 1;
  }
  if (ownFolder) std::filesystem::remove_all(options.folder);
  return rc;
}
