// SQL over one table in process, Tabulon's SQL engine through the server
// engine's statement operations against SQLite's C interface, side by side
// in one run on the same rows and indexes:
//
//   - a GROUP BY over every row (SELECT G, COUNT(*), SUM(N), AVG(X) ...);
//   - an ORDER BY of every row on an unindexed field, which does not fit the
//     memory the sort may use (Tabulon prints the temporary storage it took);
//   - an UPDATE of a tenth of the rows;
//   - the prepare rate of a statement with an OR to rewrite, with the trace
//     of statement rewriting off and on (SQLite has no such trace; both lines
//     hold its plain prepare rate);
//   - a point select by key (a parameter per execution), a range select of
//     100 rows by key, and a join of two 100k-row tables on an indexed key,
//     each printing the plan Tabulon chose.
//
// Statements are prepared once and every result row is read (Tabulon:
// RecordGetBatch on the result cursor; SQLite: sqlite3_step). Caches,
// durability and layout follow bench_engine_cursors: 64 MB caches, 4096-byte
// blocks and pages, no durable flush on either side (journal_every_commit
// off; WAL with synchronous=OFF). Rates are rows (or prepares) per second;
// the ratio is Tabulon / SQLite.
//
//   bench_sql [--rows N] [--prepares N] [--folder DIR] [--only PART]
//
// PART runs one part alone: group, order, update, prepare, point, range,
// join, or keys (point, range and join).
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_codes.h"
#include "engine/api/wire_records.h"
#include "engine/server_engine.h"
#include "engine/simple_table.h"
#include "sql/sql_engine.h"
#include "sql/sql_value.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"

namespace {

using namespace tabulon;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCacheMB = 64;
// G is drawn from 0 to 99. The update part relies on this: its condition G < 10 picks 10 of the
// 100 values, about a tenth of the rows.
constexpr std::int32_t kGroups = 100;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Turns any code other than Success into an exception that names the step. main catches it and
// ends the program with 1.
void Expect(std::int32_t code, const char* what) {
  if (code != result::Success) throw std::runtime_error(std::string(what) + ": result " + std::to_string(code));
}

struct Row {
  std::int32_t id, g, n;
  double x;
  std::string s;
};

// The seed is fixed, so the same count gives the same rows on every call. The join part uses this
// to build two tables with equal contents. IDs run from 1 to count without gaps, which the key
// look-ups need in order to find every row they ask for.
std::vector<Row> Rows(std::uint32_t count) {
  std::mt19937 random(42);
  std::vector<Row> rows;
  rows.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A braced list is evaluated from left to right, so the generator is drawn on for g, n, x and
    // s in that order. Reordering the draws changes the data of every part.
    rows.push_back({static_cast<std::int32_t>(i + 1), static_cast<std::int32_t>(random() % kGroups),
                    static_cast<std::int32_t>(random() % 1'000'000), static_cast<double>(random() % 100'000) / 100.0,
                    "s" + std::to_string(random() % 50'000)});
  }
  return rows;
}

// Holds an engine running in this process with one client and one open database. A statement goes
// through Prepare, then Bind if it has parameters, then Run as often as wanted, and last Free. The
// tables must be loaded before a statement that names them is prepared.
class TabulonSide {
 public:
  explicit TabulonSide(const std::string& folder) : home_(folder + "/tabulon") {
    std::filesystem::create_directories(home_ + "/data");
    TkvServerEngineOptions options;
    options.configDir = home_;
    options.configuration.txnSettings.journalEveryCommit = false;
    engine_ = std::make_unique<TkvServerEngine>(std::move(options));
    // The engine is given a plain pointer to the member sql_, which therefore has to outlive the
    // engine's use of it.
    engine_->SetSQLEngine(&sql_);
    engine_->Startup();
    // The outcome of the start is read from the component's state, so a failed start ends the run
    // before a client is added.
    if (engine_->State() != TkvComponentState::Started) throw std::runtime_error("the engine did not start");
    engine_->SetMaxRAM(kCacheMB);
    engine_->Configuration().ChangeGeneral([](TkvGeneralSettings& g) { g.TempStoreSize = 1024; });
    std::uint32_t hash = 0;
    Expect(engine_->ClientAdd("bench", "user", 0, client_, hash), "ClientAdd");
    // The client number exists only after ClientAdd, so caller_ is replaced here. The database and
    // statement calls that follow are made in this client's name.
    caller_ = TkvCaller::Client(client_);
    Expect(engine_->DatabaseAddAlias(TkvCaller::Internal(), client_, "BENCH", home_ + "/data", false), "alias");
    Expect(engine_->DatabaseOpen(caller_, client_, "BENCH", kOpenReadWrite, kShareShared, 0, db_), "DatabaseOpen");
  }
  // Takes the constructor's steps back in reverse: the client goes first, then the engine stops,
  // and only then is the SQL engine detached and the server engine destroyed.
  ~TabulonSide() {
    engine_->ClientRemove(TkvCaller::Internal(), client_);
    engine_->Shutdown();
    engine_->SetSQLEngine(nullptr);
    engine_.reset();
  }

  // Builds the table and fills it through one cursor in a single transaction. The index is part of
  // the layout, so it exists before the first record goes in, as on the SQLite side.
  void Load(const std::vector<Row>& rows, const std::string& name = "T") {
    TkvDataDictionary d(4096);
    d.SetTableName(name);
    d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
    d.AddFieldDesc("G", "", kvtInt16, 0, 0, false);
    d.AddFieldDesc("N", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("X", "", kvtDouble, 0, 0, false);
    d.AddFieldDesc("S", "", kvtShortString, 15, 0, false);
    // Index fields are given by their position in the layout: 0 is ID, the first field added.
    const std::int32_t byId[] = {0};
    d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
    Expect(engine_->BuildTable(caller_, db_, true, SaveDictionary(d), name), "BuildTable");
    std::uint32_t cursor = 0;
    std::vector<std::byte> stream;
    std::uint32_t index = 0;
    Expect(engine_->OpenTable(caller_, db_, name, "", 0, kOpenReadWrite, kShareShared, 0, cursor, stream, index),
           "OpenTable");
    const std::size_t length = static_cast<std::size_t>(d.RecordLength());
    Expect(engine_->StartTransaction(caller_, db_, false), "StartTransaction");
    std::vector<std::byte> batch;
    std::vector<std::int32_t> results;
    // The batch is fixed-length records laid end to end, so its size divided by the record length
    // gives the count. clear leaves the vector empty for the next batch and keeps its memory.
    auto flush = [&] {
      Expect(engine_->RecordInsertBatch(caller_, cursor, static_cast<std::uint32_t>(batch.size() / length), batch,
                                        static_cast<std::uint32_t>(length), results),
             "RecordInsertBatch");
      batch.clear();
    };
    for (const Row& r : rows) {
      std::vector<std::byte> record(length);
      d.ClearRecord(record);
      StoreFieldValue(TkvSqlValue::Int(r.id), d.Field(0), record, d);
      StoreFieldValue(TkvSqlValue::Int(r.g), d.Field(1), record, d);
      StoreFieldValue(TkvSqlValue::Int(r.n), d.Field(2), record, d);
      StoreFieldValue(TkvSqlValue::Float(r.x), d.Field(3), record, d);
      StoreFieldValue(TkvSqlValue::Text(r.s), d.Field(4), record, d);
      batch.insert(batch.end(), record.begin(), record.end());
      // Sends a batch at 1000 records. With 2500 rows the loop sends two full batches, and the
      // call after the loop sends the last 500.
      if (batch.size() >= 1000 * length) flush();
    }
    if (!batch.empty()) flush();
    Expect(engine_->EndTransactionCommit(caller_, db_), "commit");
    // One cursor keeps the table open, so its cached blocks stay.
    keep_.push_back(cursor);
  }

  // Answers a statement number that the caller must give back with Free.
  std::uint32_t Prepare(const std::string& text) {
    std::uint32_t statement = 0;
    Expect(engine_->SQLAlloc(caller_, db_, 0, statement), "SQLAlloc");
    std::vector<std::byte> reply;
    Expect(engine_->SQLPrepare(caller_, statement, text, reply), "SQLPrepare");
    return statement;
  }
  // Executes and reads every result row; answers the rows read.
  std::uint64_t Run(std::uint32_t statement) {
    std::vector<std::byte> reply;
    Expect(engine_->SQLExec(caller_, statement, 0, reply), "SQLExec");
    std::uint32_t cursor = 0;
    // The reply starts with a 4-byte cursor number. Zero means there is no result to read, as
    // after an UPDATE, and the next 4 bytes are then the count of affected rows.
    std::memcpy(&cursor, reply.data(), 4);
    if (cursor == 0) {
      std::uint32_t affected = 0;
      std::memcpy(&affected, reply.data() + 4, 4);
      return affected;
    }
    TkvDataDictionary layout;
    // With a cursor, the result's layout lies between the 4 bytes of the cursor number and the
    // last 5 bytes, hence the 9. In a reply of 209 bytes it is the 200 bytes from offset 4. It is
    // needed here for the record length that the batch reads take.
    LoadDictionary(layout, std::span(reply).subspan(4, reply.size() - 9));
    const std::uint32_t length = static_cast<std::uint32_t>(layout.RecordLength());
    std::vector<std::byte> records;
    std::uint64_t rows = 0;
    for (;;) {
      std::uint32_t got = 0;
      std::int32_t first = 0;
      Expect(engine_->RecordGetBatch(caller_, cursor, 1000, length, records, got, first), "RecordGetBatch");
      // The rows are added before the stop test, so a last batch that brings rows along with a
      // stopping code still counts. A result of 2300 rows may come as 1000, 1000 and 300.
      rows += got;
      if (first != result::Success || got == 0) break;
    }
    // Each execution with a result hands out its own cursor. The key look-ups run one statement
    // thousands of times, so the cursor is closed before the next run.
    Expect(engine_->CursorClose(caller_, cursor), "CursorClose");
    return rows;
  }
  void Free(std::uint32_t statement) { engine_->SQLFree(caller_, statement); }
  // Gives the statement's parameters integer values.
  void Bind(std::uint32_t statement, std::initializer_list<std::int32_t> values) {
    parameters_.clear();
    // Parameters are numbered from 1, and after the loop number is also their count. Two values
    // give parameters 1 and 2 and a count of 2.
    std::uint16_t number = 0;
    for (const std::int32_t v : values) {
      TkvSqlParameter p;
      p.number = ++number;
      p.fieldType = kvtInt32;
      p.value.resize(4);
      std::memcpy(p.value.data(), &v, 4);
      parameters_.push_back(std::move(p));
    }
    std::vector<std::byte> reply;
    Expect(engine_->SQLSetParams(caller_, statement, number, WriteSqlParameterBlock(parameters_), reply), "SQLSetParams");
  }
  std::vector<std::string> Plan(std::uint32_t statement) {
    std::vector<std::string> plan;
    // Asks the SQL engine directly instead of going through the server engine. The statement must
    // not have been freed yet.
    Expect(sql_.Plan(caller_, statement, plan), "Plan");
    return plan;
  }
  // Prepares again on a statement that already exists, so the timed loop of the prepare part does
  // not include SQLAlloc or SQLFree.
  void PrepareOnly(std::uint32_t statement, const std::string& text) {
    std::vector<std::byte> reply;
    Expect(engine_->SQLPrepare(caller_, statement, text, reply), "SQLPrepare");
  }
  TkvServerEngine& Engine() { return *engine_; }
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
  std::vector<TkvSqlParameter> parameters_;
  TkvSqlEngine sql_;
  // Declared after sql_ and so destroyed before it. This keeps the pointer given to the engine
  // valid even when the constructor throws and the destructor does not run.
  std::unique_ptr<TkvServerEngine> engine_;
  std::uint32_t client_ = 0;
  std::uint32_t db_ = 0;
  std::vector<std::uint32_t> keep_;
  TkvCaller caller_ = TkvCaller::Client(0);
};

// Owns one connection. Statements from Prepare belong to the caller and must be finalized before
// this object goes, because sqlite3_close refuses to close a connection that still has open
// statements.
class SqliteSide {
 public:
  explicit SqliteSide(const std::string& folder) {
    const std::string path = folder + "/sqlite.db";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    // The page size has to come before WAL mode, since SQLite cannot change it once the database
    // is in that mode.
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA journal_mode = WAL");
    Exec("PRAGMA synchronous = OFF");
    // A negative cache_size counts in KiB, a positive one in pages: 64 MB becomes -65536.
    Exec("PRAGMA cache_size = -" + std::to_string(kCacheMB * 1024));
  }
  ~SqliteSide() { sqlite3_close(db_); }
  void Exec(const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied into the string before SQLite's buffer is freed.
      std::string message = text + ": " + (error ? error : "?");
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  void Load(const std::vector<Row>& rows, const std::string& name = "T") {
    // Lets a folder given with --folder be used again while it still holds the tables of an
    // earlier run.
    Exec("DROP TABLE IF EXISTS " + name);
    // ID is not declared INTEGER PRIMARY KEY, which would make it another name for SQLite's rowid.
    // A search by ID therefore goes through the separate index and then to the row.
    Exec("CREATE TABLE " + name + " (ID INTEGER NOT NULL, G INTEGER, N INTEGER, X REAL, S TEXT)");
    // Index names are shared by the whole SQLite database, so each carries its table's name:
    // TByID, J1ByID, J2ByID.
    Exec("CREATE UNIQUE INDEX " + name + "ByID ON " + name + "(ID)");
    // Without an explicit transaction SQLite would commit every insert on its own.
    Exec("BEGIN");
    sqlite3_stmt* insert = Prepare("INSERT INTO " + name + " VALUES (?, ?, ?, ?, ?)");
    for (const Row& r : rows) {
      sqlite3_bind_int(insert, 1, r.id);
      sqlite3_bind_int(insert, 2, r.g);
      sqlite3_bind_int(insert, 3, r.n);
      sqlite3_bind_double(insert, 4, r.x);
      sqlite3_bind_text(insert, 5, r.s.c_str(), static_cast<int>(r.s.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  // Expects a fresh or reset statement. Run resets at its end, which is what lets Bind and Run
  // alternate on one statement.
  void Bind(sqlite3_stmt* stmt, std::initializer_list<std::int32_t> values) {
    int at = 0;
    for (const std::int32_t v : values) sqlite3_bind_int(stmt, ++at, v);
  }
  sqlite3_stmt* Prepare(const std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(text + ": " + sqlite3_errmsg(db_));
    }
    return stmt;
  }
  // Steps to the end reading every column; answers the rows (or changes).
  std::uint64_t Run(sqlite3_stmt* stmt) {
    std::uint64_t rows = 0;
    int rc = 0;
    // A statement that returns no rows, such as an UPDATE, has no columns. That is how the end of
    // this method tells a count of changes from a count of rows.
    const int columns = sqlite3_column_count(stmt);
    // Being volatile, it keeps the compiler from dropping the column reads, whose values are not
    // used otherwise.
    volatile std::int64_t sink = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) sink = sink + sqlite3_column_int64(stmt, c);
      ++rows;
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
    return columns == 0 ? static_cast<std::uint64_t>(sqlite3_changes(db_)) : rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One line of the printed table. The two numbers are rates, so larger is faster, and plan holds
// Tabulon's plan only.
struct Line {
  std::string name;
  double tabulon = 0;
  double sqlite = 0;
  std::string note;
  std::vector<std::string> plan;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t rowCount = 1'000'000;
  std::uint32_t prepares = 20'000;
  std::string folder;
  std::string only;  // empty: every part
  // Options come in pairs of name and value, hence the step of 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--rows") rowCount = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (arg == "--prepares") prepares = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (arg == "--folder") folder = argv[i + 1];
    else if (arg == "--only") only = argv[i + 1];
  }
  constexpr std::string_view kParts[] = {"group", "order", "update", "prepare", "point", "range", "join", "keys"};
  if (!only.empty() && std::find(std::begin(kParts), std::end(kParts), only) == std::end(kParts)) {
    std::fprintf(stderr, "bench_sql: --only takes group, order, update, prepare, point, range, join or keys\n");
    return 2;
  }
  // Maps the --only argument to parts. With "keys" it answers true for point, range and join and
  // false for the rest; with no argument it is true for every part.
  auto wanted = [&only](std::string_view part) {
    if (only.empty() || only == part) return true;
    return only == "keys" && (part == "point" || part == "range" || part == "join");
  };
  // Only a folder made here is removed at the end. One given with --folder keeps its files.
  const bool ownFolder = folder.empty();
  if (ownFolder) folder = (std::filesystem::temp_directory_path() / ("bench_sql_" + std::to_string(std::random_device{}()))).string();
  std::filesystem::create_directories(folder);
  std::vector<Line> lines;
  // Both sides live inside this block, so they are closed before the folder is removed below.
  // lines stands outside it because it is printed afterwards.
  try {
    const std::vector<Row> rows = Rows(rowCount);
    TabulonSide tabulon(folder);
    SqliteSide lite(folder);
    tabulon.Load(rows);
    lite.Load(rows);
    const double n = rowCount;

    // Times one execution on each side, leaving the prepare out. work is the number of rows
    // credited, not the rows returned: the GROUP BY gives at most 100 rows but counts as reading
    // the whole table, so 1,000,000 rows in 0.5 s make 2,000,000 rows/s.
    auto both = [&](const std::string& name, const std::string& text, double work, const std::string& sqliteText = "") {
      Line line{name};
      const std::uint32_t statement = tabulon.Prepare(text);
      auto start = Clock::now();
      tabulon.Run(statement);
      line.tabulon = work / Seconds(start);
      tabulon.Free(statement);
      sqlite3_stmt* stmt = lite.Prepare(sqliteText.empty() ? text : sqliteText);
      start = Clock::now();
      lite.Run(stmt);
      line.sqlite = work / Seconds(start);
      sqlite3_finalize(stmt);
      return line;
    };

    if (wanted("group")) {
      lines.push_back(both("GROUP BY G over every row (rows/s)", "SELECT G, COUNT(*), SUM(N), AVG(X) FROM T GROUP BY G", n));
    }
    if (wanted("order")) {
      TkvSimpleTableSpace& space = tabulon.Engine().SimpleTableSpace();
      // Resets the peak so that the note covers this sort and not what ran before it.
      space.ResetPeak();
      Line order = both("ORDER BY N, every row read (rows/s)", "SELECT ID, N, S FROM T ORDER BY N", n);
      char note[96];
      std::snprintf(note, sizeof note, "temporary storage used: %.1f MB", space.PeakParkedBytes() / 1048576.0);
      order.note = note;
      lines.push_back(order);
    }
    if (wanted("update")) {
      // n / 10 is the expected number of changed rows, not a counted one. The part stands after
      // the sort because it changes N, the field sorted on.
      lines.push_back(both("UPDATE of a tenth of the rows (rows/s)", "UPDATE T SET N = N + 1 WHERE G < 10", n / 10));
    }
    if (wanted("prepare")) {
      const std::string prepared = "SELECT ID, N FROM T WHERE G = 1 AND (N > 5 OR X < 2.0) AND S <> 'x'";
      for (const bool trace : {false, true}) {
        tabulon.Engine().SetSqlTraceFile(trace ? tabulon.Home() + "/kvtrlog.txt" : "");
        Line line{trace ? "prepare, trace on (prepares/s)" : "prepare, trace off (prepares/s)"};
        // This first prepare supplies the statement number and stays outside the timed loop.
        std::uint32_t statement = tabulon.Prepare(prepared);
        auto start = Clock::now();
        for (std::uint32_t i = 0; i < prepares; ++i) tabulon.PrepareOnly(statement, prepared);
        line.tabulon = prepares / Seconds(start);
        tabulon.Free(statement);
        start = Clock::now();
        for (std::uint32_t i = 0; i < prepares; ++i) sqlite3_finalize(lite.Prepare(prepared));
        line.sqlite = prepares / Seconds(start);
        lines.push_back(line);
      }
      // Puts back the setting of the first pass, so the parts below are timed under the same
      // condition as that pass.
      tabulon.Engine().SetSqlTraceFile("");
    }

    // Key look-ups, prepared once and run with a parameter per execution.
    std::mt19937 pick(7);
    // Runs one prepared statement once per key, with the same keys on both sides. A width of 0
    // binds one parameter, any other width the two ends of a range. Both uses draw from the one
    // generator, so the range part gets other keys when it runs alone than when it follows the
    // point part.
    auto keyed = [&](const std::string& name, const std::string& text, std::uint32_t runs, std::uint32_t width) {
      Line line{name};
      std::vector<std::int32_t> keys(runs);
      // Keeps the whole range inside the table. With 1,000,000 rows and a width of 100 the start
      // lies in 1 to 999,900 and the end at 999,999 at most. rowCount must be greater than width,
      // or the modulus is zero or wraps.
      for (std::int32_t& k : keys) k = static_cast<std::int32_t>(pick() % (rowCount - width)) + 1;
      const std::uint32_t statement = tabulon.Prepare(text);
      std::uint64_t rowsRead = 0;
      auto start = Clock::now();
      for (const std::int32_t k : keys) {
        if (width == 0) {
          tabulon.Bind(statement, {k});
        } else {
          // BETWEEN includes both ends, hence the minus 1: a start of 5 gives 5 to 104, which is
          // 100 rows.
          tabulon.Bind(statement, {k, k + static_cast<std::int32_t>(width) - 1});
        }
        rowsRead += tabulon.Run(statement);
      }
      // The rate counts executions, not rows, and includes binding the parameters.
      line.tabulon = runs / Seconds(start);
      // Read after the clock has been taken and before the statement is freed.
      line.plan = tabulon.Plan(statement);
      tabulon.Free(statement);
      sqlite3_stmt* stmt = lite.Prepare(text);
      std::uint64_t liteRows = 0;
      start = Clock::now();
      for (const std::int32_t k : keys) {
        if (width == 0) {
          lite.Bind(stmt, {k});
        } else {
          lite.Bind(stmt, {k, k + static_cast<std::int32_t>(width) - 1});
        }
        liteRows += lite.Run(stmt);
      }
      line.sqlite = runs / Seconds(start);
      sqlite3_finalize(stmt);
      // The rates can only be compared if both sides read the same rows, so a difference in the
      // totals ends the run.
      if (rowsRead != liteRows) {
        throw std::runtime_error(name + ": the two sides read different row counts (" + std::to_string(rowsRead) + ", " +
                                 std::to_string(liteRows) + ")");
      }
      char note[64];
      std::snprintf(note, sizeof note, "%.1f rows each", static_cast<double>(rowsRead) / runs);
      line.note = note;
      return line;
    };
    if (wanted("point")) {
      lines.push_back(keyed("point select by key (selects/s)", "SELECT ID, G, N, X, S FROM T WHERE ID = ?", 20'000, 0));
    }
    if (wanted("range")) {
      lines.push_back(keyed("range of 100 rows by key (selects/s)", "SELECT ID, N, S FROM T WHERE ID BETWEEN ? AND ?",
                            5'000, 100));
    }

    const std::uint32_t joinRows = std::min<std::uint32_t>(rowCount, 100'000);
    if (wanted("join")) {
      const std::vector<Row> left = Rows(joinRows);
      std::vector<Row> right = Rows(joinRows);
      // Both tables hold the same rows, and only the load order of the second differs. Its matches
      // are thus scattered instead of lying in step with the first table. Each ID has exactly one
      // partner, so the join gives joinRows rows.
      std::shuffle(right.begin(), right.end(), std::mt19937(9));
      tabulon.Load(left, "J1");
      tabulon.Load(right, "J2");
      lite.Load(left, "J1");
      lite.Load(right, "J2");
      const std::string text = "SELECT J1.ID, J1.G, J2.N, J2.S FROM J1 JOIN J2 ON J2.ID = J1.ID";
      Line line = both("join of 100k x 100k on a key (rows/s)", text, joinRows);
      // both has already freed its statement, so the plan comes from a second one, prepared and
      // run outside the timing.
      const std::uint32_t statement = tabulon.Prepare(text);
      tabulon.Run(statement);
      line.plan = tabulon.Plan(statement);
      tabulon.Free(statement);
      lines.push_back(line);
    }
  } catch (const std::exception& e) {
    // An error in one part ends the program before the table is printed, so the lines gathered
    // until then are not shown.
    std::fprintf(stderr, "bench_sql: %s\n", e.what());
    return 1;
  }
  std::printf("\n%u rows\n%-42s %14s %14s %7s\n", rowCount, "operation", "Tabulon", "SQLite", "ratio");
  for (const Line& l : lines) {
    // A ratio above 1 means Tabulon was faster: 300,000 against 200,000 prints 1.50.
    std::printf("%-42s %14.0f %14.0f %7.2f %s\n", l.name.c_str(), l.tabulon, l.sqlite, l.tabulon / l.sqlite,
                l.note.c_str());
    for (const std::string& p : l.plan) std::printf("%-42s plan: %s\n", "", p.c_str());
  }
  if (ownFolder) std::filesystem::remove_all(folder);
  return 0;
}
