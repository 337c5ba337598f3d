// Pack and reindex against SQLite's VACUUM and REINDEX, side by side in one
// run: the table of bench/storage.cpp (1,000,000 records of about 100
// bytes, a unique integer index and a case-insensitive text index), 30% of
// its records deleted, then packed (VACUUM) and its text index rebuilt
// (REINDEX). The Tabulon side runs the server engine's own rebuilds in this
// process, as kvtool does: started by a client, followed through their
// status, ending with the swap of the packed table.
//
// Both get the same cache size, 4096-byte pages, and durable writes
// (SQLite: synchronous FULL with its journal in memory; Tabulon: its
// journaled final commit and the swap's syncs). Prints per line the
// records per second of each and their ratio, the table's size before and
// after, and each side's peak resident memory above what it had when the
// operation started.
//
//   bench_rebuild [--records N] [--cache-mb N] [--repeats N] [--folder DIR]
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
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.h"
#include "engine/api/wire_records.h"
#include "engine/server_engine.h"
#include "storage/buffer_manager.h"
#include "storage/file_header.h"
#include "storage/key_path.h"
#include "storage/table_store.h"

namespace {

using namespace tabulon;
using Clock = std::chrono::steady_clock;
using bench::Row;

// Settings from the command line; the values here apply when a flag is absent. An empty folder
// makes main create one under the system's temporary directory and delete it at the end, while a
// folder named by the user is kept. cacheMB counts units of 1,048,576 bytes and is applied to both
// engines.
struct Options {
  std::uint32_t records = 1'000'000;
  std::uint64_t cacheMB = 64;
  std::uint32_t repeats = 2;
  std::string folder;
};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The process's resident memory now, and its peak since the last reset, in
// bytes (from /proc/self/status; 0 when it cannot be read).
std::uint64_t StatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must open the line and include its colon. strtoull skips the blanks after it and
    // stops at the unit, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2,097,152.
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
  }
  return 0;
}

// Starts a new peak at the memory resident now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Measures one operation: its seconds and its peak resident memory above
// the start.
struct Measure {
  double seconds = 0;
  std::uint64_t peakAbove = 0;
};

template <class Work>
Measure Measured(Work&& work) {
  // The peak is reset before the starting level is read, so a high mark left by the loading or by
  // an earlier operation does not count against this one. The clock starts after both, which keeps
  // these steps out of the timing.
  ResetPeak();
  const std::uint64_t before = StatusBytes("VmRSS:");
  const auto start = Clock::now();
  work();
  Measure m;
  m.seconds = Seconds(start);
  const std::uint64_t peak = StatusBytes("VmHWM:");
  // The guard keeps the unsigned subtraction from wrapping to a huge number when the peak is
  // unreadable (0) or no higher than the start.
  m.peakAbove = peak > before ? peak - before : 0;
  return m;
}

// Adds up the files directly in the folder whose names start with the prefix. The comparison is
// case-sensitive, so "BENCH." counts BENCH.KV2 and leaves out the bench.db that SQLite keeps in
// the same folder.
std::uint64_t FilesBytes(const std::string& folder, const std::string& prefix) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) total += entry.file_size();
  }
  return total;
}

// For positive ids, true when the last digit is 0, 1 or 2. It must select the same ids as the
// DELETE in SqliteSide::Load, or the two sides would rebuild different numbers of records.
bool Deleted(std::int32_t id) { return id % 10 < 3; }

// ---- Tabulon ---------------------------------------------------------------

class TabulonSide {
 public:
  explicit TabulonSide(std::string folder) : folder_(std::move(folder)) {}

  // The table with every row, then 30% of them deleted, each in one
  // transaction, written at the storage level.
  void Load(const std::vector<Row>& rows, std::uint64_t cacheBytes) {
    // Each repeat starts from nothing; remove answers false for an absent file, so the first run
    // passes too. The engine must be stopped by now, because this method works on the files
    // through its own buffer manager.
    for (const char* file : {"BENCH.KV2", "KVSTRAN.CFG"}) std::filesystem::remove(folder_ + "/" + file);
    TkvBufferManager bm(folder_);
    bm.SetMaxRAMBytes(cacheBytes);
    // Declared after the buffer manager and outside the transaction's block, so the store outlives
    // the transaction that creates it and is destroyed before the manager it was created on.
    std::unique_ptr<TkvTableStore> store;
    {
      TkvBlockTransaction txn(1);
      store = TkvTableStore::Create(bm, folder_, bench::RowsDictionary("BENCH"), txn);
      bm.Commit(txn);
    }
    const TkvDataDictionary& d = store->Dictionary();
    std::vector<std::byte> record(store->RecordLength());
    {
      TkvBlockTransaction txn(2);
      for (const Row& r : rows) {
        // One buffer serves all rows, so it is cleared each time to keep values of the previous
        // row out of the next record.
        d.ClearRecord(record);
        std::byte v[64]{};
        StoreI32(v, r.id);
        d.SetField(record, 0, std::span<const std::byte>(v, 4));
        SetText(d, record, 1, r.title);
        SetText(d, record, 2, r.artist);
        StoreI32(v, r.year);
        d.SetField(record, 3, std::span<const std::byte>(v, 4));
        StoreI32(v, r.length);
        d.SetField(record, 4, std::span<const std::byte>(v, 4));
        StoreU64(v, static_cast<std::uint64_t>(r.price));
        d.SetField(record, 5, std::span<const std::byte>(v, 8));
        if (!store->InsertRecord(txn, record).ok()) throw std::runtime_error("insert refused");
      }
      bm.Commit(txn);
    }
    {
      TkvBlockTransaction txn(3);
      std::vector<std::uint64_t> gone;
      std::uint64_t ref = 0;
      // The scan starts at reference 0 and ends when NextRecord answers 0. References are gathered
      // first and deleted afterwards, so the scan does not have to continue from a record that is
      // already gone. The id is field 0 and is read from the first four bytes of the record.
      while ((ref = store->Records().NextRecord(&txn, ref, record)) != 0) {
        if (Deleted(LoadI32(record.data()))) gone.push_back(ref);
      }
      for (std::uint64_t r : gone) store->DeleteRecord(txn, r);
      bm.Commit(txn);
    }
    // The engine started next works on the same files, so each one is flushed and the store closed
    // before Load returns.
    for (std::int32_t f = 0; f < store->FileCount(); ++f) store->File(f).Flush();
    store->Close();
  }

  std::uint64_t Size() const { return FilesBytes(folder_, "BENCH."); }

  // Starts the engine on the folder (its configuration in memory) with the
  // cache size, and a client with the folder open as a database.
  void Start(std::uint64_t cacheMB) {
    TkvServerEngineOptions options;
    options.configDir = folder_;
    options.configuration.inMemory = true;
    options.configuration.dataRoots = {folder_};
    engine_ = std::make_unique<TkvServerEngine>(std::move(options));
    engine_->SetName("ServerEngine");
    engine_->SetMaxRAM(static_cast<std::uint32_t>(cacheMB));
    engine_->Startup();
    std::uint32_t hash = 0;
    // ClientAdd fills client_, which Caller() reads in the next call, so the client has to exist
    // before the database is opened.
    Check(engine_->ClientAdd("bench", engine_->Configuration().DefaultAdministrator().userId, 0, client_, hash),
          "client");
    Check(engine_->DatabaseOpenNoAlias(Caller(), client_, folder_, kOpenReadWrite, kShareShared, 0, database_),
          "database");
  }

  // Does nothing without a running engine, and the reset at the end makes a second call do nothing
  // as well.
  void Stop() {
    if (engine_ == nullptr) return;
    engine_->ClientRemove(TkvCaller::Internal(), client_);
    engine_->Shutdown();
    engine_.reset();
  }

  // Runs a pack (or a reindex of the title index) to its end; answers the
  // records it read.
  std::uint32_t Pack() { return Wait(Started(engine_->PackTable(Caller(), database_, "BENCH", id_))); }
  // The engine call stores the new rebuild's number in id_ while the argument is evaluated, before
  // the body of Started reads it; Wait then follows that number to the end.
  std::uint32_t Reindex() {
    return Wait(Started(engine_->ReindexTable(Caller(), database_, "BENCH", "ByTitle", 0, id_)));
  }

 private:
  TkvCaller Caller() const { return TkvCaller::Client(client_); }
  static void Check(std::int32_t code, const char* what) {
    if (code != 0) throw std::runtime_error(std::string(what) + " failed with " + std::to_string(code));
  }
  std::uint32_t Started(std::int32_t code) {
    Check(code, "the start");
    return id_;
  }
  // Polls until the run is finished, then answers its record count or throws on its error code.
  // The 2 ms sleep keeps the polling from occupying a processor, and can lengthen the measured
  // time by about as much.
  std::uint32_t Wait(std::uint32_t id) {
    for (;;) {
      std::vector<std::byte> bytes;
      bool present = false;
      Check(engine_->GetRebuildStatus(Caller(), id, client_, bytes, present), "status");
      const std::optional<TkvRebuildStatusRecord> status = ReadRebuildStatus(bytes);
      // A status that is absent or cannot be decoded counts as not finished and is asked for
      // again.
      if (present && status && status->finished) {
        Check(status->errorCode, "the run");
        return status->recordsRead;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static void SetText(const TkvDataDictionary& d, std::vector<std::byte>& record, std::int32_t field,
                      const std::string& text) {
    // The text is stored as a length byte followed by its characters: "Abc" becomes 3, 'A', 'b',
    // 'c', passed as 4 bytes. It may hold at most 63 bytes, the room left in the buffer after the
    // length.
    std::byte v[64]{};
    v[0] = static_cast<std::byte>(text.size());
    std::memcpy(v + 1, text.data(), text.size());
    d.SetField(record, field, std::span<const std::byte>(v, text.size() + 1));
  }

  std::string folder_;
  std::unique_ptr<TkvServerEngine> engine_;
  std::uint32_t client_ = 0;
  std::uint32_t database_ = 0;
  std::uint32_t id_ = 0;
};

// ---- SQLite ------------------------------------------------------------------

class SqliteSide {
 public:
  explicit SqliteSide(std::string folder) : path_(folder + "/bench.db") {}
  ~SqliteSide() { Close(); }

  void Open(std::uint64_t cacheBytes) {
    Close();
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    // SQLite fixes the page size when the database is first written, so this has to come before
    // Load creates the table in the new file.
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA journal_mode = MEMORY");
    Exec("PRAGMA synchronous = FULL");
    // A negative cache_size is a number of KiB rather than of pages: 64 MB gives 67,108,864 / 1024
    // = 65,536, so the value is -65536.
    Exec("PRAGMA cache_size = -" + std::to_string(cacheBytes / 1024));
  }

  void Close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  void Load(const std::vector<Row>& rows, std::uint64_t cacheBytes) {
    Close();
    std::filesystem::remove(path_);
    Open(cacheBytes);
    // The id is not declared as the primary key, which would make it an alias of SQLite's row id.
    // It therefore needs the separate unique index below.
    Exec("CREATE TABLE t (id INTEGER NOT NULL, title TEXT, artist TEXT, year INTEGER, length INTEGER, "
         "price INTEGER)");
    Exec("CREATE UNIQUE INDEX by_id ON t (id)");
    Exec("CREATE INDEX by_title ON t (title COLLATE NOCASE)");
    // One transaction spans all inserts; otherwise each row would be committed and synced by
    // itself.
    Exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", -1, &s, nullptr);
    for (const Row& r : rows) {
      sqlite3_bind_int(s, 1, r.id);
      // SQLITE_STATIC tells SQLite not to copy the text, which requires the strings in rows to
      // stay unchanged while they are bound.
      sqlite3_bind_text(s, 2, r.title.data(), static_cast<int>(r.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 3, r.artist.data(), static_cast<int>(r.artist.size()), SQLITE_STATIC);
      sqlite3_bind_int(s, 4, r.year);
      sqlite3_bind_int(s, 5, r.length);
      sqlite3_bind_int64(s, 6, r.price);
      if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      // A stepped statement must be reset before it can be bound again. The old bindings need no
      // clearing, since all six are replaced for the next row.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Exec("COMMIT");
    // Runs after COMMIT as a transaction of its own. The file keeps the freed space, which is what
    // VACUUM then has to reclaim.
    Exec("DELETE FROM t WHERE id % 10 < 3");
  }

  std::uint64_t Size() const { return std::filesystem::file_size(path_); }
  std::uint64_t Count() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM t", -1, &s, nullptr);
    sqlite3_step(s);
    const auto count = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    return count;
  }
  // VACUUM cannot run inside an open transaction; Load has ended its own by the time Run calls
  // this.
  void Vacuum() { Exec("VACUUM"); }
  void Reindex() { Exec("REINDEX by_title"); }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied into a string before the text allocated by SQLite is freed.
      const std::string message = sql + ": " + (error ? error : "?");
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

// ---- the run -----------------------------------------------------------------

struct Line {
  std::string name;
  double tabulon = 0;  // records per second
  double sqlite = 0;
  // Peaks in bytes, taken from the run that gave the best rate; they are not the highest peaks of
  // all runs.
  std::uint64_t tabulonPeak = 0;
  std::uint64_t sqlitePeak = 0;
};

double MB(std::uint64_t bytes) { return bytes / 1048576.0; }

int Run(const Options& options) {
  std::printf("Rebuilds against SQLite %s: %u records of about 100 bytes, 30%% deleted, 4096-byte blocks and "
              "pages, cache %" PRIu64 " MB, best of %u runs per line\n",
              sqlite3_libversion(), options.records, options.cacheMB, options.repeats);
  const std::vector<Row> rows = bench::MakeRows(options.records);
  const std::uint64_t cache = options.cacheMB * 1'048'576;
  TabulonSide tabulon(options.folder);
  SqliteSide sqlite(options.folder);
  Line pack{"pack / VACUUM"};
  Line reindex{"reindex text index / REINDEX"};
  std::uint64_t tabulonBefore = 0;
  std::uint64_t tabulonAfter = 0;
  std::uint64_t sqliteBefore = 0;
  std::uint64_t sqliteAfter = 0;
  for (std::uint32_t run = 0; run < options.repeats; ++run) {
    // Each repeat loads afresh, since the previous pack left no deleted records to reclaim.
    tabulon.Load(rows, cache);
    tabulonBefore = tabulon.Size();
    tabulon.Start(options.cacheMB);
    std::uint32_t live = 0;
    const Measure tp = Measured([&] { live = tabulon.Pack(); });
    tabulonAfter = tabulon.Size();
    const Measure tr = Measured([&] { tabulon.Reindex(); });
    // The engine is gone before SQLite's turn, so the two do not run at the same time. Both
    // reindex measurements work on a table that has just been packed or vacuumed.
    tabulon.Stop();

    sqlite.Load(rows, cache);
    sqliteBefore = sqlite.Size();
    const std::uint64_t sqliteLive = sqlite.Count();
    const Measure sp = Measured([&] { sqlite.Vacuum(); });
    sqliteAfter = sqlite.Size();
    const Measure sr = Measured([&] { sqlite.Reindex(); });
    sqlite.Close();
    // Differing counts mean the two sides did not do the same work. The run only warns, and the
    // rates are still reported.
    if (live != sqliteLive) std::printf("warning: live records differ: Tabulon %u, SQLite %" PRIu64 "\n", live, sqliteLive);

    std::printf("run %u: pack %.2f s (peak +%.1f MB), VACUUM %.2f s (peak +%.1f MB); reindex %.2f s (peak +%.1f "
                "MB), REINDEX %.2f s (peak +%.1f MB)\n",
                run + 1, tp.seconds, MB(tp.peakAbove), sp.seconds, MB(sp.peakAbove), tr.seconds, MB(tr.peakAbove),
                sr.seconds, MB(sr.peakAbove));
    // Takes the rate and the peak together, so both figures describe one run. The best rate starts
    // at 0, so the first positive rate is accepted, and a tie keeps the earlier run.
    const auto keep = [](double rate, const Measure& m, double& best, std::uint64_t& peak) {
      if (rate <= best) return;
      best = rate;
      peak = m.peakAbove;
    };
    // Rates count live records, not loaded ones: 700,000 live records packed in 3.5 s make 200,000
    // per second.
    keep(live / tp.seconds, tp, pack.tabulon, pack.tabulonPeak);
    keep(sqliteLive / sp.seconds, sp, pack.sqlite, pack.sqlitePeak);
    keep(live / tr.seconds, tr, reindex.tabulon, reindex.tabulonPeak);
    keep(sqliteLive / sr.seconds, sr, reindex.sqlite, reindex.sqlitePeak);
  }
  // The sizes are those of the last repeat, whichever run was the fastest.
  std::printf("\nsizes: Tabulon %.1f MB before, %.1f MB after the pack; SQLite %.1f MB before, %.1f MB after VACUUM\n",
              MB(tabulonBefore), MB(tabulonAfter), MB(sqliteBefore), MB(sqliteAfter));
  std::printf("RAM limit plus a tenth: %.1f MB\n", MB(cache + cache / 10));
  std::printf("\n%-30s %14s %14s %7s %16s %16s\n", "operation", "Tabulon rec/s", "SQLite rec/s", "ratio",
              "Tabulon peak MB", "SQLite peak MB");
  for (const Line& line : {pack, reindex}) {
    std::printf("%-30s %14.0f %14.0f %7.2f %16.1f %16.1f\n", line.name.c_str(), line.tabulon, line.sqlite,
                line.tabulon / line.sqlite, MB(line.tabulonPeak), MB(line.sqlitePeak));
  }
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
      // Advancing i here consumes the value, so the loop goes on with the next flag.
      return argv[++i];
    };
    if (arg == "--records") {
      options.records = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--cache-mb") {
      options.cacheMB = std::stoull(value());
    } else if (arg == "--repeats") {
      // At least one run is needed: with none, both rates would stay 0 and the ratio would be 0 /
      // 0.
      options.repeats = static_cast<std::uint32_t>(std::max(1ul, std::stoul(value())));
    } else if (arg == "--folder") {
      options.folder = value();
    } else {
      std::fprintf(stderr, "usage: bench_rebuild [--records N] [--cache-mb N] [--repeats N] [--folder DIR]\n");
      return 2;
    }
  }
  bool made = false;
  if (options.folder.empty()) {
    options.folder = (std::filesystem::temp_directory_path() / ("bench_rebuild_" + std::to_string(::time(nullptr))))
                         .string();
    made = true;
  }
  std::filesystem::create_directories(options.folder);
  try {
    const int code = Run(options);
    // Run has returned, so both sides are destroyed and their files closed before the folder is
    // removed. Only a folder named by this program is deleted.
    if (made) std::filesystem::remove_all(options.folder);
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rebuild: %s\n", e.what());
    if (made) std::filesystem::remove_all(options.folder);
    return 1;
  }
}
