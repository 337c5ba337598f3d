// The cost of one commit: a transaction that inserts one row of about 100
// bytes into a table with a unique integer index and a case-insensitive text
// index, committed durably, again and again.
//
//   Tabulon/journaled     through the transaction manager with a journal
//                         (the default: every commit is crash-atomic)
//   Tabulon/journaled/8writers  eight threads, each committing rows into a
//                         table of its own, all tables in one folder (one
//                         transaction manager: commits share journal writes)
//   Tabulon/unjournaled   the same with journal_every_commit off (no sync
//                         at all: the blocks reach the operating system only)
//   SQLite/<journal>/<sync> journal_mode WAL or DELETE, synchronous FULL,
//                         NORMAL or OFF, prepared statements, exclusive
//                         locking, the same 4096-byte pages
//   SQLite/WAL/FULL/8connections  eight threads, each with its own
//                         connection to one database file, each committing
//                         into a table of its own (normal locking, BEGIN
//                         IMMEDIATE, a busy time-out)
//   Disk/sync             one 4096-byte write and its fdatasync: what the
//                         disk allows at most
//   Recovery/checked      recovery (policy commit) of the journal of one
//                         large commit (kRecoveryRows rows added to a table
//                         of as many: 1,769 blocks, 15 MB of journal) left beside the
//                         tables as a crash at the commit's first table write
//                         leaves them, with the checks of every image's
//                         content that recovery makes before it applies
//   Recovery/unchecked    the same recovery without those checks (the
//                         journal's checksum and layout still checked); the
//                         two differ only by the checks. Items are journal
//                         blocks; only the recovery itself is timed. Nine
//                         repetitions each; compare their medians, run with
//                         --benchmark_enable_random_interleaving=true so
//                         that the disk's moods fall on both lines alike
//
// Counters per commit: "syncs" (fdatasync/fsync calls, a folder sync and a
// write-through write count one each) and "bytes" written. For Tabulon they
// are counted by a file-system wrapper, with "group" the commits per journal
// write; SQLite's bytes come from the process's I/O account (wchar of
// /proc/self/io), and its syncs are counted outside the program (strace -c
// -f -e trace=fsync,fdatasync, divided by the commits the program reports on
// stderr at exit). "syncs/s" is the rate the line asks of the disk, to
// compare with Disk/sync. The multi-writer lines run eight threads for
// every iteration, each committing kRowsPerWriter rows; items are commits.
//
//   bench_commit [--benchmark_filter=...] (folders go under $TABULON_BENCH_DIR
//   or the current folder)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/file_system.h"
#include "os/forwarding_file_system.h"
#include "storage/buffer_manager.h"
#include "storage/data_dictionary.h"
#include "storage/file_header.h"
#include "storage/table_store.h"
#include "txn/journal_file.h"
#include "txn/lock_manager.h"
#include "txn/recovery_engine.h"
#include "txn/transaction_mgr.h"
#include "txn/txn_settings.h"

namespace {

using namespace tabulon;

// ---- counting -------------------------------------------------------------------

struct IoCount {
  // Atomic because the eight threads of TabulonWriters can write and sync through one file system
  // at the same moment. The counts only grow. A line that wants its own share reads them before
  // its loop and subtracts.
  std::atomic<std::uint64_t> syncs{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Forwards to the real file and adds to a count it does not own. The IoCount lives in the
// CountingFileSystem that opened the file, so that object must outlive its files; the benchmarks
// declare it before the buffer manager for this reason.
class CountingFile final : public os::TkvForwardingFile {
 public:
  CountingFile(std::unique_ptr<os::TkvFile> file, bool writeThrough, IoCount& count)
      : TkvForwardingFile(std::move(file)), writeThrough_(writeThrough), count_(count) {}
  // Adds the byte count that the write's status reports, not data.size(), so a write cut short
  // counts with what it reports. On a write-through file the write itself is the wait for the
  // disk, and so it counts as a sync too.
  os::TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) override {
    const os::TkvIoStatus status = TkvForwardingFile::Write(offset, data);
    count_.bytes += status.bytes;
    if (writeThrough_) ++count_.syncs;
    return status;
  }
  // However many parts it gathers, the call is one write: on a write-through file three parts of
  // 4096 bytes add 12,288 bytes but a single sync.
  os::TkvIoStatus WriteGather(std::uint64_t offset, std::span<const std::span<const std::byte>> parts) override {
    const os::TkvIoStatus status = TkvForwardingFile::WriteGather(offset, parts);
    count_.bytes += status.bytes;
    if (writeThrough_) ++count_.syncs;
    return status;
  }
  // The sync is counted before it is forwarded, so one that fails is counted as well.
  os::TkvIoStatus Sync() override {
    ++count_.syncs;
    return TkvForwardingFile::Sync();
  }

 private:
  // Fixed when the file is opened, from the open options; it decides whether each write also
  // counts as a sync.
  bool writeThrough_;
  IoCount& count_;
};

// Counts syncs and bytes written through the real file system.
class CountingFileSystem final : public os::TkvForwardingFileSystem {
 public:
  using TkvForwardingFileSystem::TkvForwardingFileSystem;

  IoCount count;

  // Opens through the base file system and wraps the result. When the base gives no file, the
  // caller gets null and the status the base filled in; there is nothing to count then.
  std::unique_ptr<os::TkvFile> Open(const std::string& path, const os::TkvOpenOptions& options,
                                    os::TkvIoStatus& status) override {
    auto file = Base().Open(path, options, status);
    if (file == nullptr) return nullptr;
    return std::make_unique<CountingFile>(std::move(file), options.writeThrough, count);
  }
  // Makes new or renamed folder entries durable, which costs a disk wait like a file's sync, so it
  // goes into the same counter.
  os::TkvIoStatus SyncFolder(const std::string& folder) override {
    ++count.syncs;
    return Base().SyncFolder(folder);
  }
};

// Bytes this process has handed to write calls so far.
std::uint64_t ProcessBytesWritten() {
  // The account is a list of pairs such as "rchar: 120 wchar: 45". The key is read with its colon,
  // hence the comparison with "wchar:"; here 45 would be returned. It covers all threads of the
  // process, so a caller must take differences. Where the account cannot be read the answer is 0,
  // and the differences are 0 too.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Commits per line over every run of it, printed at the end for the
// outside sync count.
std::mutex totalsMutex;
// Guarded by totalsMutex while benchmarks run; main reads it without the lock after the last one
// has ended.
std::map<std::string, std::uint64_t> totals;

// Adds instead of assigning, because the library calls a benchmark function several times with
// growing iteration counts before it settles on one. A line run with 1, 100 and 5,000 iterations
// of one commit each shows 5,101.
void AddCommits(const std::string& line, std::uint64_t commits) {
  std::lock_guard lock(totalsMutex);
  totals[line] += commits;
}

// Gives an empty folder <base>/bench_commit_<run>/<name>. The run number is drawn once per
// process, so all folders of a run share one parent and two processes do not normally meet in one
// place.
std::string FreshFolder(const std::string& name) {
  const char* base = std::getenv("TABULON_BENCH_DIR");
  static const std::string run = std::to_string(std::random_device{}());
  const std::filesystem::path folder =
      std::filesystem::path(base != nullptr ? base : ".") / ("bench_commit_" + run) / name;
  // A line's function is called more than once with the same name, so whatever the last call left
  // must go first: a table found there would change the cost of the commits or clash with the new
  // one.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder.string();
}

// Removes the parent, which is the folder of the whole run, and not just the one named: for
// ./bench_commit_123/disk that is ./bench_commit_123. A failure lands in the error code and is
// ignored, so cleaning up does not throw.
void RemoveFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::path(folder).parent_path(), error);
}

// Turns the totals of a run into figures per commit: 655,360 bytes over 160 commits show as 4,096.
// Callers that cannot see the syncs pass syncsKnown as false, and the two sync counters are then
// left out instead of shown as 0.
void SetCounters(benchmark::State& state, std::uint64_t commits, std::uint64_t syncs, std::uint64_t bytes,
                 bool syncsKnown) {
  // Without a commit there is nothing to divide by.
  if (commits == 0) return;
  const double n = static_cast<double>(commits);
  state.SetItemsProcessed(static_cast<std::int64_t>(commits));
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes) / n);
  if (syncsKnown) {
    state.counters["syncs"] = benchmark::Counter(static_cast<double>(syncs) / n);
    // Takes the whole count and not the share per commit, because kIsRate makes the library divide
    // it by the elapsed time.
    state.counters["syncs/s"] = benchmark::Counter(static_cast<double>(syncs), benchmark::Counter::kIsRate);
  }
}

// ---- Tabulon --------------------------------------------------------------------

TkvDataDictionary BenchDictionary() {
  // The block size equals the page size set for SQLite, so that both sides write units of one
  // size.
  TkvDataDictionary d(4096);
  d.SetTableName("BENCH");
  // The order of these calls fixes the field numbers 0 to 3 that FillRecord and the two index
  // arrays use; a field put in between would shift them.
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  // The longest title, with a ten-digit ID, has 21 + 10 = 31 characters and so fits the 47 given
  // here; the longest artist, "Artist 96", fits its 31.
  d.AddFieldDesc("Title", "", kvtShortString, 47, 0, false);
  d.AddFieldDesc("Artist", "", kvtShortString, 31, 0, false);
  d.AddFieldDesc("Year", "", kvtInt32, 0, 0, false);
  const std::int32_t byId[] = {0};
  const std::int32_t byTitle[] = {1};
  // ID is the unique key. Title allows duplicates and ignores case, as the NOCASE index of the
  // SQLite tables does.
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, true);
  return d;
}

// Lays the text out as a short string: a length byte, then the characters, so "abc" becomes the
// four bytes 3, 'a', 'b', 'c'. The buffer has 64 bytes, which limits the text to 63.
void SetText(const TkvDataDictionary& d, std::vector<std::byte>& record, std::int32_t field, const std::string& text) {
  std::byte v[64]{};
  v[0] = static_cast<std::byte>(text.size());
  std::memcpy(v + 1, text.data(), text.size());
  d.SetField(record, field, std::span<const std::byte>(v, text.size() + 1));
}

// SetField takes a field as raw bytes, so the number is first stored in its four-byte form.
void SetInt(const TkvDataDictionary& d, std::vector<std::byte>& record, std::int32_t field, std::int32_t value) {
  std::byte v[4];
  StoreI32(v, value);
  d.SetField(record, field, v);
}

// Builds a row from its ID alone, with the same formulas as the SQLite lines: ID 100 gives "Title
// of song number 100", "Artist 3" and the year 1975. The record is cleared first because callers
// reuse one buffer, where a longer old text would otherwise leave its tail.
void FillRecord(const TkvDataDictionary& d, std::vector<std::byte>& record, std::int32_t id) {
  d.ClearRecord(record);
  SetInt(d, record, 0, id);
  SetText(d, record, 1, "Title of song number " + std::to_string(id));
  SetText(d, record, 2, "Artist " + std::to_string(id % 97));
  SetInt(d, record, 3, 1950 + id % 75);
}

// Runs one thread against one table. The table is created and committed before the counters are
// read; then each iteration fills a record, starts a transaction, inserts and commits. Filling the
// record is timed too, as building the texts is on the SQLite side.
void TabulonCommit(benchmark::State& state, bool journaled) {
  const std::string folder = FreshFolder(journaled ? "tabulon_journaled" : "tabulon_unjournaled");
  CountingFileSystem fs(os::TkvFileSystem::Default());
  TkvTxnSettings settings;
  // The only setting in which the two lines differ.
  settings.journalEveryCommit = journaled;
  {
    // The inner scope ends the managers and closes their files before the folder is removed. The
    // order of declaration matters as well: the transaction manager is given the other two and
    // must be destroyed before them.
    TkvBufferManager bm(folder, fs);
    TkvLockManager lm;
    TkvSrTransactionMgr tm(bm, lm, folder, settings, {}, fs);
    tm.Open();
    // Only the address is passed on, to tell the transaction manager which database a transaction
    // belongs to; the value is not used here.
    int database = 0;
    std::unique_ptr<TkvTableStore> table;
    {
      TkvSrTransaction& txn = tm.StartTransaction(&database, false, false);
      table = TkvTableStore::Create(bm, folder, BenchDictionary(), txn.Block(), false, fs);
      if (tm.CommitTransaction(txn.Id()).result != 0) throw std::runtime_error("create failed");
    }
    const TkvDataDictionary& d = table->Dictionary();
    std::vector<std::byte> record(table->RecordLength());
    std::int32_t id = 0;
    // Read after the commit that created the table, so that its writes and syncs are not charged
    // to the rows.
    const std::uint64_t syncs = fs.count.syncs;
    const std::uint64_t bytes = fs.count.bytes;
    for (auto _ : state) {
      // The ID rises with every row and is not reused, as the unique index demands.
      FillRecord(d, record, ++id);
      TkvSrTransaction& txn = tm.StartTransaction(&database, false, true);
      if (!table->InsertRecord(txn.Block(), record).ok()) throw std::runtime_error("insert refused");
      const TkvTxnCommitAnswer answer = tm.CommitTransaction(txn.Id());
      if (answer.result != 0) {
        // SkipWithError only marks the run as failed; a range-for loop has to be left by hand,
        // hence the break.
        state.SkipWithError("commit failed");
        break;
      }
    }
    const auto commits = static_cast<std::uint64_t>(state.iterations());
    SetCounters(state, commits, fs.count.syncs - syncs, fs.count.bytes - bytes, true);
    AddCommits(journaled ? "Tabulon/journaled" : "Tabulon/unjournaled", commits);
    table.reset();
  }
  RemoveFolder(folder);
}

// One iteration of a multi-writer line is 8 times 20, or 160 commits. The eight is also written
// out in the names of the two lines, so a change here needs new names there.
constexpr int kWriters = 8;
constexpr int kRowsPerWriter = 20;

// Measures commits that can share a journal write. Each iteration starts eight threads, lets each
// commit its rows into its own table through the one transaction manager, and joins them, so
// starting and joining threads is part of the time, spread over 160 commits.
void TabulonWriters(benchmark::State& state) {
  const std::string folder = FreshFolder("tabulon_writers");
  CountingFileSystem fs(os::TkvFileSystem::Default());
  {
    TkvBufferManager bm(folder, fs);
    bm.SetMaxRAM(64);
    TkvLockManager lm;
    // The empty settings keep the default, a journal for every commit.
    TkvSrTransactionMgr tm(bm, lm, folder, {}, {}, fs);
    tm.Open();
    std::vector<std::unique_ptr<TkvTableStore>> tables;
    {
      int database = 0;
      TkvSrTransaction& txn = tm.StartTransaction(&database, false, false);
      for (int w = 0; w < kWriters; ++w) {
        TkvDataDictionary d = BenchDictionary();
        // Each table needs a name of its own, since all of them lie in one folder. One transaction
        // creates them all.
        d.SetTableName("BENCH" + std::to_string(w));
        tables.push_back(TkvTableStore::Create(bm, folder, d, txn.Block(), false, fs));
      }
      if (tm.CommitTransaction(txn.Id()).result != 0) throw std::runtime_error("create failed");
    }
    // Shared by the threads without a lock, because thread w touches only element w. It lives
    // outside the loop so that the IDs of a table go on from one iteration to the next.
    std::vector<std::int32_t> ids(kWriters, 0);
    // Set by a writer that fails and looked at by all of them before each row, so the others stop
    // soon. A flag is used because an exception that leaves a thread's function would end the
    // process.
    std::atomic<bool> failed{false};
    const std::uint64_t syncs = fs.count.syncs;
    const std::uint64_t bytes = fs.count.bytes;
    const TkvJournalStats before = tm.JournalStats();
    for (auto _ : state) {
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop variable moves on while the
        // thread runs. The rest can go by reference, as the threads are joined before any of it
        // leaves scope.
        threads.emplace_back([&, w] {
          TkvTableStore& table = *tables[static_cast<std::size_t>(w)];
          std::vector<std::byte> record(table.RecordLength());
          // Each thread has its own variable, so the address that stands for the database differs
          // from thread to thread.
          int database = 0;
          for (int r = 0; r < kRowsPerWriter && !failed; ++r) {
            FillRecord(table.Dictionary(), record, ++ids[static_cast<std::size_t>(w)]);
            TkvSrTransaction& txn = tm.StartTransaction(&database, false, true);
            if (!table.InsertRecord(txn.Block(), record).ok() || tm.CommitTransaction(txn.Id()).result != 0) {
              failed = true;
            }
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      if (failed) {
        state.SkipWithError("commit failed");
        break;
      }
    }
    // Counts full iterations: 3 of them give 3 * 8 * 20 = 480 commits.
    const auto commits = static_cast<std::uint64_t>(state.iterations()) * kWriters * kRowsPerWriter;
    SetCounters(state, commits, fs.count.syncs - syncs, fs.count.bytes - bytes, true);
    const TkvJournalStats after = tm.JournalStats();
    // The journal statistics grow over the manager's life, so the group size is a quotient of
    // differences: 160 commits in 40 writes give 4. Without a write there is no quotient and no
    // counter.
    if (after.writes > before.writes) {
      state.counters["group"] = benchmark::Counter(static_cast<double>(after.commits - before.commits) /
                                                   static_cast<double>(after.writes - before.writes));
    }
    AddCommits("Tabulon/journaled/8writers", commits);
    // Closes the tables while the managers they work with still exist.
    tables.clear();
  }
  RemoveFolder(folder);
}

// ---- SQLite ---------------------------------------------------------------------

void Exec(sqlite3* db, const std::string& sql) {
  // SQLite allocates the message and the caller must free it. It is copied into a string first
  // because the exception needs the text after sqlite3_free; the pointer can also stay null, which
  // gives "?".
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + text);
  }
}

void SqliteCommit(benchmark::State& state, const char* journalMode, const char* synchronous) {
  const std::string folder = FreshFolder(std::string("sqlite_") + journalMode + "_" + synchronous);
  const std::string path = folder + "/bench.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  Exec(db, "PRAGMA page_size = 4096");
  // Set before the journal mode: when WAL is entered under exclusive locking, SQLite keeps the WAL
  // index in its own memory and needs no shared-memory file.
  Exec(db, "PRAGMA locking_mode = EXCLUSIVE");
  Exec(db, std::string("PRAGMA journal_mode = ") + journalMode);
  Exec(db, std::string("PRAGMA synchronous = ") + synchronous);
  // The id is not declared as a primary key, since SQLite would then use it as the rowid and keep
  // no separate index. This way by_id is an index of its own, like ByID.
  Exec(db, "CREATE TABLE t (id INTEGER NOT NULL, title TEXT, artist TEXT, year INTEGER)");
  Exec(db, "CREATE UNIQUE INDEX by_id ON t (id)");
  Exec(db, "CREATE INDEX by_title ON t (title COLLATE NOCASE)");
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::int32_t id = 0;
  const std::uint64_t bytes = ProcessBytesWritten();
  for (auto _ : state) {
    ++id;
    const std::string title = "Title of song number " + std::to_string(id);
    const std::string artist = "Artist " + std::to_string(id % 97);
    // The answer to BEGIN is not kept: without an open transaction COMMIT fails, and the test
    // below sees that.
    sqlite3_step(begin);
    // A stepped statement has to be reset before it can be bound again and run for the next row.
    sqlite3_reset(begin);
    sqlite3_bind_int(insert, 1, id);
    // SQLITE_TRANSIENT makes SQLite copy the text, since the strings end with the iteration.
    sqlite3_bind_text(insert, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, artist.data(), static_cast<int>(artist.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, 1950 + id % 75);
    const int inserted = sqlite3_step(insert);
    sqlite3_reset(insert);
    const int committed = sqlite3_step(commit);
    sqlite3_reset(commit);
    if (inserted != SQLITE_DONE || committed != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  const auto commits = static_cast<std::uint64_t>(state.iterations());
  // The syncs cannot be seen from inside the process, so 0 is passed together with false and no
  // sync counter appears.
  SetCounters(state, commits, 0, ProcessBytesWritten() - bytes, false);
  AddCommits(std::string("SQLite/") + journalMode + "/" + synchronous, commits);
  // The statements go before the connection, because sqlite3_close refuses to close while one of
  // them is left.
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  RemoveFolder(folder);
}

// The SQLite counterpart of TabulonWriters, with the same rows per thread. A first connection
// makes the tables and closes; then each writer gets a connection and prepared statements that it
// keeps over all iterations.
void SqliteWriters(benchmark::State& state) {
  const std::string folder = FreshFolder("sqlite_writers");
  const std::string path = folder + "/bench.db";
  {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec(db, "PRAGMA page_size = 4096");
    // The WAL mode is stored in the database file, so the connections opened later find it there.
    // The synchronous setting belongs to a connection and is therefore set on each.
    Exec(db, "PRAGMA journal_mode = WAL");
    for (int w = 0; w < kWriters; ++w) {
      std::string t = "t";
      t += std::to_string(w);
      Exec(db, "CREATE TABLE " + t + " (id INTEGER NOT NULL, title TEXT, artist TEXT, year INTEGER)");
      Exec(db, "CREATE UNIQUE INDEX " + t + "_by_id ON " + t + " (id)");
      Exec(db, "CREATE INDEX " + t + "_by_title ON " + t + " (title COLLATE NOCASE)");
    }
    sqlite3_close(db);
  }
  // Used by one thread at a time, so it needs no lock. The ID lives here to go on rising over the
  // iterations.
  struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* commit = nullptr;
    std::int32_t id = 0;
  };
  std::vector<Connection> connections(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    Connection& c = connections[static_cast<std::size_t>(w)];
    if (sqlite3_open(path.c_str(), &c.db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    // WAL admits one writer at a time. The others wait up to 60 seconds for their turn instead of
    // getting SQLITE_BUSY at once.
    sqlite3_busy_timeout(c.db, 60000);
    Exec(c.db, "PRAGMA synchronous = FULL");
    // Takes the write lock at the start, so the waiting happens in this statement and the insert
    // need not turn a read transaction into a write transaction.
    sqlite3_prepare_v2(c.db, "BEGIN IMMEDIATE", -1, &c.begin, nullptr);
    std::string insert = "INSERT INTO t";
    insert += std::to_string(w);
    insert += " VALUES (?, ?, ?, ?)";
    sqlite3_prepare_v2(c.db, insert.c_str(), -1, &c.insert, nullptr);
    sqlite3_prepare_v2(c.db, "COMMIT", -1, &c.commit, nullptr);
  }
  std::atomic<bool> failed{false};
  const std::uint64_t bytes = ProcessBytesWritten();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        Connection& c = connections[static_cast<std::size_t>(w)];
        for (int r = 0; r < kRowsPerWriter && !failed; ++r) {
          const std::int32_t id = ++c.id;
          const std::string title = "Title of song number " + std::to_string(id);
          const std::string artist = "Artist " + std::to_string(id % 97);
          const int begun = sqlite3_step(c.begin);
          sqlite3_reset(c.begin);
          sqlite3_bind_int(c.insert, 1, id);
          sqlite3_bind_text(c.insert, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
          sqlite3_bind_text(c.insert, 3, artist.data(), static_cast<int>(artist.size()), SQLITE_TRANSIENT);
          sqlite3_bind_int(c.insert, 4, 1950 + id % 75);
          const int inserted = sqlite3_step(c.insert);
          sqlite3_reset(c.insert);
          const int committed = sqlite3_step(c.commit);
          sqlite3_reset(c.commit);
          // Here the answer to BEGIN counts too, since it is the step that can run into the busy
          // time-out.
          if (begun != SQLITE_DONE || inserted != SQLITE_DONE || committed != SQLITE_DONE) failed = true;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (failed) {
      state.SkipWithError("sqlite commit failed");
      break;
    }
  }
  const auto commits = static_cast<std::uint64_t>(state.iterations()) * kWriters * kRowsPerWriter;
  SetCounters(state, commits, 0, ProcessBytesWritten() - bytes, false);
  AddCommits("SQLite/WAL/FULL/8connections", commits);
  for (Connection& c : connections) {
    sqlite3_finalize(c.begin);
    sqlite3_finalize(c.insert);
    sqlite3_finalize(c.commit);
    sqlite3_close(c.db);
  }
  RemoveFolder(folder);
}

// ---- the disk -------------------------------------------------------------------

void DiskSync(benchmark::State& state) {
  const std::string folder = FreshFolder("disk");
  CountingFileSystem fs(os::TkvFileSystem::Default());
  os::TkvOpenOptions options;
  // Starts from an empty file, which then grows to 16 blocks.
  options.create = os::TkvFileCreate::CreateAlways;
  os::TkvIoStatus status;
  auto file = fs.Open(folder + "/sync.bin", options, status);
  if (file == nullptr) throw std::runtime_error("cannot create the sync file");
  std::vector<std::byte> block(4096, std::byte{0x5A});
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Goes round 16 blocks: the offsets run from 0 to 61,440 and then start again at 0. After the
    // first round the file stays at 65,536 bytes and the writes only replace blocks.
    file->Write((n++ % 16) * block.size(), block);
    file->Sync();
  }
  // No starting values are subtracted, because this file system is new and only the loop has
  // written through it.
  SetCounters(state, static_cast<std::uint64_t>(state.iterations()), fs.count.syncs, fs.count.bytes, true);
  AddCommits("Disk/sync", static_cast<std::uint64_t>(state.iterations()));
  file->Close();
  RemoveFolder(folder);
}

// ---- recovery --------------------------------------------------------------------

constexpr int kRecoveryRows = 40000;
std::string recoveryFolder;  // removed at the end of the run

std::vector<std::byte> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses round the first argument are needed: without them the line would declare
  // a function instead of a vector.
  const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  if (!bytes.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

void WriteWhole(const std::string& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The crash state: the tables before the large commit and its journal.
struct RecoveryCase {
  std::string folder;
  // File contents by name, held in memory because a recovery changes the files on disk and the
  // next iteration must start from the same state.
  std::map<std::string, std::vector<std::byte>> files;
  std::size_t blocks = 0;
};

// Built once, on the first call, and shared by both recovery lines. It loads and closes the table,
// keeps a copy of it, commits as many rows again and copies the journal of that commit. The old
// table together with the new journal is what the crash would have left.
const RecoveryCase& LargeJournal() {
  static RecoveryCase c = [] {
    RecoveryCase made;
    made.folder = FreshFolder("recovery");
    // Both fills go on with one ID counter, so the first adds 1 to 40,000 and the second 40,001 to
    // 80,000, and the unique index accepts them all.
    int database = 0;
    std::int32_t id = 0;
    const auto fill = [&](TkvSrTransactionMgr& tm, TkvTableStore& table) {
      std::vector<std::byte> record(table.RecordLength());
      TkvSrTransaction& txn = tm.StartTransaction(&database, true, false);
      for (int i = 0; i < kRecoveryRows; ++i) {
        FillRecord(table.Dictionary(), record, ++id);
        if (!table.InsertRecord(txn.Block(), record).ok()) throw std::runtime_error("insert refused");
      }
      if (tm.CommitTransaction(txn.Id()).result != 0) throw std::runtime_error("commit failed");
    };
    {
      TkvBufferManager bm(made.folder);
      TkvLockManager lm;
      TkvSrTransactionMgr tm(bm, lm, made.folder);
      tm.Open();
      TkvSrTransaction& txn = tm.StartTransaction(&database, false, false);
      auto table = TkvTableStore::Create(bm, made.folder, BenchDictionary(), txn.Block(), false);
      if (tm.CommitTransaction(txn.Id()).result != 0) throw std::runtime_error("create failed");
      fill(tm, *table);
      table.reset();
      tm.Close();
    }
    // Read only after the manager has closed and before the second fill, so the copy holds exactly
    // the first 40,000 rows.
    for (const char* name : {"BENCH.KV2"}) made.files[name] = ReadWhole(made.folder + "/" + name);
    {
      TkvBufferManager bm(made.folder);
      TkvLockManager lm;
      TkvSrTransactionMgr tm(bm, lm, made.folder);
      tm.Open();
      auto table = TkvTableStore::Open(bm, made.folder, "BENCH", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
      fill(tm, *table);
      // The slot keeps the commit's journal until the manager closes.
      made.files["J1.KV$"] = ReadWhole(made.folder + "/J1.KV$");
      table.reset();
      tm.Close();
    }
    const std::vector<std::byte>& journal = made.files.at("J1.KV$");
    const std::uint64_t length = LoadU64(journal.data() + kJournalHeaderSize + kJournalLengthOffset);
    // Every block takes two records in the journal, each a record header and 4,096 bytes. The
    // length without the file header, divided by the size of such a pair, gives the blocks; 1,769
    // blocks are 3,538 records.
    made.blocks = static_cast<std::size_t>((length - kJournalHeaderSize) / (2 * (kJournalRecordHeaderSize + 4096)));
    recoveryFolder = made.folder;
    return made;
  }();
  return c;
}

// Each iteration puts the crash state back, runs one recovery and reports the time of that call
// alone. Building the case and rewriting the files therefore stay out of the result.
void TabulonRecovery(benchmark::State& state, bool checks) {
  const RecoveryCase& c = LargeJournal();
  for (auto _ : state) {
    // The last recovery left a changed table and perhaps other files, so the folder is emptied
    // before the saved files are written.
    for (const auto& entry : std::filesystem::directory_iterator(c.folder)) std::filesystem::remove(entry.path());
    for (const auto& [name, bytes] : c.files) WriteWhole(c.folder + "/" + name, bytes);
    TkvRecoveryEngine engine(os::TkvFileSystem::Default(), TkvRecoveryPolicy::Commit, nullptr, false);
    engine.SetImageChecks(checks);
    const auto start = std::chrono::steady_clock::now();
    const TkvFolderRecovery report = engine.RecoverFolder({"", c.folder});
    const auto end = std::chrono::steady_clock::now();
    // A recovery that found nothing to do would look very fast, so the time counts only if exactly
    // one journal was found and committed.
    if (!report.Clean() || report.journals.size() != 1 || report.journals[0].action != TkvJournalAction::Committed) {
      state.SkipWithError("recovery did not commit the journal");
      break;
    }
    // The library uses this time because the lines are registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.blocks));
  state.counters["blocks"] = static_cast<double>(c.blocks);
}

// The names given here are what --benchmark_filter matches. The commit lines use real time because
// a thread that waits for the disk uses no processor time, and because the work of the writer
// threads is not in the main thread's account.
void Register() {
  benchmark::RegisterBenchmark("Disk/sync", DiskSync)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Tabulon/journaled", [](benchmark::State& s) { TabulonCommit(s, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Tabulon/journaled/8writers", TabulonWriters)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Tabulon/unjournaled", [](benchmark::State& s) { TabulonCommit(s, false); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  for (const char* mode : {"WAL", "DELETE"}) {
    for (const char* sync : {"FULL", "NORMAL", "OFF"}) {
      // The lambda copies two pointers to string literals, which stay valid when the benchmark
      // runs long after these loops have ended.
      benchmark::RegisterBenchmark((std::string("SQLite/") + mode + "/" + sync).c_str(),
                                   [mode, sync](benchmark::State& s) { SqliteCommit(s, mode, sync); })
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("SQLite/WAL/FULL/8connections", SqliteWriters)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  // Both variants get the same nine repetitions, and only their aggregates are printed.
  for (const bool checks : {true, false}) {
    benchmark::RegisterBenchmark(checks ? "Recovery/checked" : "Recovery/unchecked",
                                 [checks](benchmark::State& s) { TabulonRecovery(s, checks); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  // Initialize has taken its own flags out of argv, so what is left is unknown and ends the
  // program with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The name stays empty when no recovery line built its case. The folder can go only now, because
  // its lines share it between their runs.
  if (!recoveryFolder.empty()) RemoveFolder(recoveryFolder);
  // Goes to stderr so that it does not mix with the results on stdout.
  for (const auto& [name, commits] : totals) std::cerr << "commits " << name << " " << commits << "\n";
  return 0;
}
