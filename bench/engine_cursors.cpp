// The embedded engine against SQLite, side by side in one run: the work a
// client does through TkvServerEngine in-process (a client, a database, a
// cursor) against the same work through SQLite's C interface with prepared
// statements, on the same records and indexes.
//
//   - 100,000 inserts of records of about 100 bytes into a table with two
//     indexes (a unique one on ID and one with duplicates on Title, case
//     ignored), once with every row committed on its own, once in one
//     transaction;
//   - a full walk in ID order by RecordGetNext, and by RecordGetBatch;
//   - 100,000 point reads by ID in random order (RecordGetForKey against
//     SELECT ... WHERE id = ?);
//   - a walk filtered on the unindexed Year (SetFilter against
//     SELECT ... WHERE year = ?), once in storage order (the sequential
//     index; SQLite scans its table in its storage order too) and once in
//     ID order (against SELECT ... WHERE year = ? ORDER BY id);
//   - 1, 2 and 8 threads reading by ID while one thread inserts rows, each
//     thread with its own client (SQLite: its own connection).
//
// Both sides skip the durable flush, since 100,000 commits each waiting for
// the disk would take minutes: Tabulon runs with journal_every_commit off,
// so a non-fail-safe transaction writes its blocks to the table files at
// commit without a journal and without a flush; SQLite runs with
// journal_mode=WAL and synchronous=OFF (its commit appends to the
// write-ahead log without a flush). The server's default journals every
// commit and flushes it. Both caches are 64 MB (the Tabulon buffer
// manager's MaxRAM; SQLite's cache_size for each connection), blocks and
// pages 4096 bytes; after the load one Tabulon client keeps the table open,
// so its cached blocks stay, as SQLite's connection keeps its cache. Every
// read takes the whole record. One run of each line; prints operations per
// second for each engine and the ratio Tabulon / SQLite. A line whose
// Tabulon operation answers an error prints the error in place of the rate.
//
//   bench_engine_cursors [--records N] [--reads N] [--seconds S] [--folder DIR] [--only TEXT]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/result_codes.h"
#include "engine/api/engine_types.h"
#include "storage/filter_builder.h"
#include "engine/server_engine.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"

namespace {

using namespace tabulon;
using Clock = std::chrono::steady_clock;

// Used for both engines, as MaxRAM on one side and as cache_size on the other, so that the caches
// cannot drift apart.
constexpr std::uint32_t kCacheMB = 64;

// The defaults of the command line. main raises records to at least 100 and reads to at least 1,
// and Bench relies on neither being 0.
struct Options {
  std::uint32_t records = 100'000;
  std::uint32_t reads = 100'000;
  double seconds = 2.0;  // length of each reading-while-writing line
  std::string folder;
  std::string only;  // run only the lines whose name contains this text
};

// One record in a form that belongs to neither engine. TabulonSide::Encode and BindRow both start
// from it, so the two tables hold the same values.
struct Row {
  std::int32_t id;
  std::string title;
  std::string artist;
  std::int32_t year;
  std::int32_t length;
  std::int64_t price;
};

// The length lies between low and high, both included: 20 and 38 give 20 plus a remainder of 0 to
// 18. The last element of letters, its closing zero, is left out of the draw, and the spaces at
// the end make blanks more frequent than a single letter.
std::string RandomText(std::mt19937_64& random, std::size_t low, std::size_t high) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ      ";
  const std::size_t length = low + random() % (high - low + 1);
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += letters[random() % (sizeof letters - 1)];
  return s;
}

// The draws happen in a fixed order, so the same seed gives the same rows; both writer threads
// depend on this. The upper bounds of 38 and 28 characters stay below the field lengths 39 and 29
// in TabulonSide::Dictionary.
Row RandomRow(std::mt19937_64& random, std::int32_t id) {
  Row r;
  r.id = id;
  r.title = RandomText(random, 20, 38);
  r.artist = RandomText(random, 10, 28);
  r.year = 1950 + static_cast<std::int32_t>(random() % 75);
  r.length = 60 + static_cast<std::int32_t>(random() % 600);
  r.price = static_cast<std::int64_t>(random() % 1'000'000) * 100;
  return r;
}

// Ids 1 to n in random order.
std::vector<Row> MakeRows(std::uint32_t n) {
  // A fixed seed gives every run the same rows. Because of the shuffle the inserts reach the ID
  // index in random places, and the storage order differs from the ID order.
  std::mt19937_64 random(20261215);
  std::vector<std::int32_t> ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(i + 1);
  std::shuffle(ids.begin(), ids.end(), random);
  std::vector<Row> rows;
  rows.reserve(n);
  for (std::int32_t id : ids) rows.push_back(RandomRow(random, id));
  return rows;
}

// The clock is steady, so a change of the system time does not disturb a measurement.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The rate of one side of a line, or why there is none.
struct Rate {
  // Stays 0 when there is an error; Print then shows the error and no rate.
  double perSecond = 0;
  std::string error;  // empty: the rate counts
  // An elapsed time of 0 gives the rate 0 instead of a division by zero.
  static Rate Of(double count, double seconds) { return {seconds > 0 ? count / seconds : 0, {}}; }
  static Rate Failed(std::string why) { return {0, std::move(why)}; }
};

// A failed engine answer, carried out of a measured loop.
struct EngineError : std::runtime_error {
  // The message is made by a static function because it is needed for the base class, before any
  // member exists. A code of 10 from OpenTable reads "OpenTable answered 10 (0xA)"; the buffer
  // cuts a longer text.
  EngineError(const char* what, std::int32_t code)
      : std::runtime_error(Text(what, code)), code(code) {}
  static std::string Text(const char* what, std::int32_t code) {
    char text[96];
    std::snprintf(text, sizeof text, "%s answered %d (0x%X)", what, code, static_cast<unsigned>(code));
    return text;
  }
  std::int32_t code;
};

// Every answer but Success becomes an exception, which Measure turns into the line's error text.
// Where another answer is normal, such as AtEndOfTable in the walks, the caller must test for it
// first.
void Expect(std::int32_t code, const char* what) {
  if (code != result::Success) throw EngineError(what, code);
}

// ---- Tabulon ---------------------------------------------------------------

class TabulonSide {
 public:
  // Field numbers from 0, in the order of the AddFieldDesc calls in Dictionary; the two must be
  // changed together.
  static constexpr std::int32_t kId = 0;
  static constexpr std::int32_t kTitle = 1;
  static constexpr std::int32_t kArtist = 2;
  static constexpr std::int32_t kYear = 3;
  static constexpr std::int32_t kLength = 4;
  static constexpr std::int32_t kPrice = 5;
  static constexpr std::uint32_t kInStorageOrder = 0;  // the sequential index
  // Index 0 is the sequential one, so the first index that Dictionary adds has the number 1.
  static constexpr std::uint32_t kById = 1;

  // Brings the engine to the point where cursors can be opened: start, cache size, an
  // administrating client, the alias BENCH for the data folder and a database on it. Each step
  // needs the one before, and a failure throws.
  explicit TabulonSide(const std::string& folder) : home_(folder + "/tabulon") {
    std::filesystem::create_directories(home_ + "/data");
    TkvServerEngineOptions options;
    options.configDir = home_;
    options.configuration.txnSettings.journalEveryCommit = false;
    engine_ = std::make_unique<TkvServerEngine>(std::move(options));
    engine_->Startup();
    // Startup reports its outcome through the state, so that is what gets tested.
    if (engine_->State() != TkvComponentState::Started) throw std::runtime_error("the engine did not start");
    engine_->SetMaxRAM(kCacheMB);
    admin_ = AddClient("admin");
    Expect(engine_->DatabaseAddAlias(TkvCaller::Internal(), admin_, "BENCH", home_ + "/data", false),
           "DatabaseAddAlias");
    adminDb_ = OpenDatabase(admin_);
  }
  // The engine is shut down first and only then destroyed.
  ~TabulonSide() {
    engine_->Shutdown();
    engine_.reset();
  }
  TabulonSide(const TabulonSide&) = delete;
  TabulonSide& operator=(const TabulonSide&) = delete;

  // Static, because the initialiser of layout_ and Build both call it. Its fields follow the order
  // of Row, and its two indexes have their counterparts in CreateSqliteTable.
  static TkvDataDictionary Dictionary(const std::string& name) {
    TkvDataDictionary d(4096);
    d.SetTableName(name);
    d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
    d.AddFieldDesc("Title", "", kvtShortString, 39, 0, false);
    d.AddFieldDesc("Artist", "", kvtShortString, 29, 0, false);
    d.AddFieldDesc("Year", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("Length", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("Price", "", kvtCurrency, 0, 0, false);
    const std::int32_t byId[] = {kId};
    const std::int32_t byTitle[] = {kTitle};
    d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
    d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, true);
    return d;
  }

  TkvServerEngine& Engine() { return *engine_; }
  const TkvDataDictionary& Layout() const { return layout_; }

  // Every seat gets a client of its own, even where names repeat: the eight reader threads all
  // pass "reader" and are told apart by the returned ID. The hash is not needed here.
  std::uint32_t AddClient(const char* name) {
    std::uint32_t id = 0;
    std::uint32_t hash = 0;
    Expect(engine_->ClientAdd(name, "user", 0, id, hash), "ClientAdd");
    return id;
  }
  // Opens the alias set up by the constructor, for shared reading and writing, since several
  // clients work in the same folder at once.
  std::uint32_t OpenDatabase(std::uint32_t client) {
    std::uint32_t db = 0;
    Expect(engine_->DatabaseOpen(TkvCaller::Client(client), client, "BENCH", kOpenReadWrite, kShareShared, 0, db),
           "DatabaseOpen");
    return db;
  }
  // The index decides the order in which the cursor walks: kInStorageOrder or kById. The
  // dictionary and the number that come back are dropped, because layout_ already describes the
  // records.
  std::uint32_t OpenCursor(std::uint32_t client, std::uint32_t db, const std::string& table, std::uint32_t index) {
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t number = 0;
    Expect(engine_->OpenTable(TkvCaller::Client(client), db, table, "", index, kOpenReadWrite, kShareShared, 0,
                              cursor, dictionary, number),
           "OpenTable");
    return cursor;
  }
  // Creates the table under the administrating client, which stays for the whole run. The
  // dictionary is passed as bytes, written by SaveDictionary.
  void Build(const std::string& table) {
    Expect(engine_->BuildTable(TkvCaller::Client(admin_), adminDb_, true, SaveDictionary(Dictionary(table)), table),
           "BuildTable");
  }

  // Turns a Row into the engine's record image. It only reads layout_, so the writer thread can
  // call it while readers use the same object.
  std::vector<std::byte> Encode(const Row& r) const {
    std::vector<std::byte> record(static_cast<std::size_t>(layout_.RecordLength()));
    layout_.ClearRecord(record);
    SetInt(record, kId, r.id);
    SetText(record, kTitle, r.title);
    SetText(record, kArtist, r.artist);
    SetInt(record, kYear, r.year);
    SetInt(record, kLength, r.length);
    std::byte price[8];
    // Row already holds the price as a 64-bit integer; its eight bytes go into the field as they
    // are, and SQLite is given the same integer.
    std::memcpy(price, &r.price, 8);
    layout_.SetField(record, kPrice, price);
    return record;
  }
  // A record image with only the ID set: the record form of a key.
  std::vector<std::byte> KeyRecord(std::int32_t id) const {
    std::vector<std::byte> record(static_cast<std::size_t>(layout_.RecordLength()));
    layout_.ClearRecord(record);
    SetInt(record, kId, id);
    return record;
  }
  // Copies the field out and then into an integer with memcpy, as the bytes in a record need not
  // be aligned for one.
  std::int32_t Int(std::span<const std::byte> record, std::int32_t field) const {
    std::byte v[4]{};
    layout_.GetField(record, field, v);
    std::int32_t value = 0;
    std::memcpy(&value, v, 4);
    return value;
  }

 private:
  void SetInt(std::vector<std::byte>& record, std::int32_t field, std::int32_t value) const {
    std::byte v[4];
    std::memcpy(v, &value, 4);
    layout_.SetField(record, field, v);
  }
  // A short string starts with its length: "Song" is stored as the byte 4 and four letters, five
  // bytes in all. The buffer limits the text to 63 bytes, well above what RandomRow makes.
  void SetText(std::vector<std::byte>& record, std::int32_t field, const std::string& text) const {
    std::byte v[64]{};
    v[0] = static_cast<std::byte>(text.size());
    std::memcpy(v + 1, text.data(), text.size());
    layout_.SetField(record, field, std::span<const std::byte>(v, text.size() + 1));
  }

  std::string home_;
  std::unique_ptr<TkvServerEngine> engine_;
  // Built once and used for the records of every table, whatever the table's name, because Build
  // makes them all from the same fields.
  TkvDataDictionary layout_ = Dictionary("BENCH");
  std::uint32_t admin_ = 0;
  std::uint32_t adminDb_ = 0;
};

// One client with a database and a cursor on ByID of the read table.
struct TabulonSeat {
  // The three steps depend on each other: the database belongs to the client and the cursor to the
  // database. The seat has no destructor; the code that makes one removes its client with
  // ClientRemove when the measurement is over.
  TabulonSeat(TabulonSide& side, const char* name, const std::string& table,
              std::uint32_t index = TabulonSide::kById)
      : side(side) {
    client = side.AddClient(name);
    caller = TkvCaller::Client(client);
    db = side.OpenDatabase(client);
    cursor = side.OpenCursor(client, db, table, index);
  }
  // A reference, so the TabulonSide must live longer than the seat.
  TabulonSide& side;
  std::uint32_t client = 0;
  TkvCaller caller = TkvCaller::Client(0);
  std::uint32_t db = 0;
  std::uint32_t cursor = 0;
};

// ---- SQLite ------------------------------------------------------------------

void Check(int rc, sqlite3* db, const char* what) {
  // Lets through OK, DONE and ROW, so that one function serves open, prepare and step. A caller
  // that needs one particular answer must compare it itself, as SqliteReads does.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "?"));
  }
}

// Owns one prepared statement and finalizes it. It must be destroyed before its connection, since
// SQLite does not close a connection that still has statements; in this program it is always
// declared after the connection.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), db, sql); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Opens the database with the settings of the comparison. They are given on every open because
// synchronous and cache_size hold for one connection only, while the page size and the WAL mode
// stay with the file.
class SqliteConnection {
 public:
  explicit SqliteConnection(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db_), db_, "open");
    // Works only as long as the database is empty and not in WAL mode, so it stands first; on
    // later connections it changes nothing.
    Exec("PRAGMA page_size = 4096");
    Exec("PRAGMA journal_mode = WAL");
    Exec("PRAGMA synchronous = OFF");
    // A negative cache_size is a size in KiB and not a number of pages: 64 MB becomes -65536.
    Exec(("PRAGMA cache_size = -" + std::to_string(kCacheMB * 1024)).c_str());
    // In the lines with a writer a connection can find the database locked; it then tries for up
    // to 10 seconds before it answers SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10'000);
  }
  ~SqliteConnection() { sqlite3_close(db_); }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* get() const { return db_; }
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      // The text is copied before sqlite3_free gives it back, because the exception carries it
      // further.
      std::string message = std::string(sql) + ": " + (error ? error : "?");
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// Takes every column, as a record read takes every field; answers the year.
std::int64_t ReadRow(sqlite3_stmt* s) {
  const std::int64_t year = sqlite3_column_int(s, 3);
  // Volatile keeps the compiler from dropping the column reads, whose values are otherwise not
  // used.
  volatile std::size_t bytes = 0;
  bytes = bytes + static_cast<std::size_t>(sqlite3_column_int(s, 0));
  bytes = bytes + static_cast<std::size_t>(sqlite3_column_bytes(s, 1)) + (sqlite3_column_text(s, 1) != nullptr);
  bytes = bytes + static_cast<std::size_t>(sqlite3_column_bytes(s, 2)) + (sqlite3_column_text(s, 2) != nullptr);
  bytes = bytes + static_cast<std::size_t>(sqlite3_column_int(s, 4) + sqlite3_column_int64(s, 5));
  return year;
}

// Parameters count from 1, whereas the columns in ReadRow count from 0. SQLITE_STATIC means that
// SQLite does not copy the texts, so the row must stay alive and unchanged until the statement has
// been stepped.
void BindRow(sqlite3_stmt* s, const Row& r) {
  sqlite3_bind_int(s, 1, r.id);
  sqlite3_bind_text(s, 2, r.title.data(), static_cast<int>(r.title.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, r.artist.data(), static_cast<int>(r.artist.size()), SQLITE_STATIC);
  sqlite3_bind_int(s, 4, r.year);
  sqlite3_bind_int(s, 5, r.length);
  sqlite3_bind_int64(s, 6, r.price);
}

// Builds the counterpart of TabulonSide::Dictionary. The id is deliberately a plain column,
// because a primary key would become the rowid and leave no separate index to compare with ByID.
// The table name goes into the SQL as it is and has to be a plain identifier.
void CreateSqliteTable(SqliteConnection& c, const std::string& table) {
  c.Exec(("DROP TABLE IF EXISTS " + table).c_str());
  c.Exec(("CREATE TABLE " + table +
          " (id INTEGER NOT NULL, title TEXT, artist TEXT, year INTEGER, length INTEGER, price INTEGER)")
             .c_str());
  c.Exec(("CREATE UNIQUE INDEX " + table + "_by_id ON " + table + " (id)").c_str());
  c.Exec(("CREATE INDEX " + table + "_by_title ON " + table + " (title COLLATE NOCASE)").c_str());
}

// ---- the lines -----------------------------------------------------------------

struct Line {
  std::string name;
  Rate tabulon;
  Rate sqlite;
};

// Runs one side of a line; an engine error or an exception becomes the
// line's error text.
Rate Measure(const std::function<Rate()>& side) {
  // Catching here confines a failure to its own side of its own line: the other engine is still
  // measured and the run goes on.
  try {
    return side();
  } catch (const std::exception& e) {
    return Rate::Failed(e.what());
  }
}

void Print(const std::vector<Line>& lines) {
  std::printf("\n%-44s %14s %14s %7s\n", "operation", "Tabulon ops/s", "SQLite ops/s", "ratio");
  for (const Line& l : lines) {
    char tabulon[32];
    char sqlite[32];
    char ratio[32];
    std::snprintf(tabulon, sizeof tabulon, "%.0f", l.tabulon.perSecond);
    std::snprintf(sqlite, sizeof sqlite, "%.0f", l.sqlite.perSecond);
    // A ratio needs two valid rates and a divisor above 0; otherwise a dash is printed. 300,000
    // against 200,000 operations per second gives 1.50, so above 1 Tabulon is the faster.
    if (l.tabulon.error.empty() && l.sqlite.error.empty() && l.sqlite.perSecond > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", l.tabulon.perSecond / l.sqlite.perSecond);
    } else {
      std::snprintf(ratio, sizeof ratio, "-");
    }
    std::printf("%-44s %14s %14s %7s\n", l.name.c_str(), l.tabulon.error.empty() ? tabulon : "ERROR",
                l.sqlite.error.empty() ? sqlite : "ERROR", ratio);
    if (!l.tabulon.error.empty()) std::printf("    Tabulon: %s\n", l.tabulon.error.c_str());
    if (!l.sqlite.error.empty()) std::printf("    SQLite: %s\n", l.sqlite.error.c_str());
  }
}

// Checks that both engines did the same work. A difference is only printed as a warning, and the
// rates stand.
void Compare(const char* what, std::int64_t tabulon, std::int64_t sqlite) {
  if (tabulon != sqlite) {
    std::printf("warning: %s differ: Tabulon %" PRId64 ", SQLite %" PRId64 "\n", what, tabulon, sqlite);
  }
}

// Holds the rows, the keys and both databases for the whole run. The load writes the tables BENCH
// and t, the later lines read them, and the reader-and-writer lines add to them. A Tabulon method
// and its SQLite partner differ in the engine only, so a change to the work of one belongs in the
// other as well.
class Bench {
 public:
  // The keys come from a fixed seed and lie between 1 and the number of records, so every one of
  // them exists; a key may occur twice. The filter year is taken from a loaded row, so the filter
  // has at least one match.
  explicit Bench(const Options& options)
      : options_(options), rows_(MakeRows(options.records)), tabulon_(options.folder),
        sqlitePath_(options.folder + "/bench.db"), sqlite_(sqlitePath_) {
    std::mt19937_64 random(7);
    keys_.resize(options.reads);
    for (auto& k : keys_) k = static_cast<std::int32_t>(1 + random() % options.records);
    // The filtered walk looks for one year of 75: about 1.3% of the rows.
    filterYear_ = rows_[rows_.size() / 2].year;
  }

  // The order matters: the load comes before everything that reads, and the lines with a writer
  // come last because their new rows would change the counts of the walks. Results are collected
  // in lines_ and printed together at the end, after the messages of the single lines.
  void Run() {
    std::printf("Embedded engine against SQLite %s: %u records of %d bytes (Tabulon record length), "
                "indexes on ID (unique) and Title (duplicates, case ignored); cache %u MB each; "
                "no flush at commit on either side (Tabulon: journal_every_commit off, non-fail-safe "
                "transactions; SQLite: WAL, synchronous=OFF); one run per line\n",
                sqlite3_libversion(), options_.records, tabulon_.Layout().RecordLength(), kCacheMB);
    if (Wanted("insert, commit per row")) {
      // Uses tables of its own, AUTO and auto, so the tables that are read later hold only what
      // the load puts there. The braces guarantee that the arguments are evaluated from left to
      // right, so Tabulon runs first and the two sides do not overlap.
      lines_.push_back(Line{"insert, commit per row", Measure([&] { return TabulonInsert("AUTO", false); }),
                            Measure([&] { return SqliteInsert("auto", false); })});
    }
    // The one-transaction load fills the tables every later line reads, so
    // it always runs; it is reported only when asked for.
    Line load{"insert, one transaction", Measure([&] { return TabulonInsert("BENCH", true); }),
              Measure([&] { return SqliteInsert("t", true); })};
    if (Wanted(load.name)) lines_.push_back(load);
    // One client keeps the table open for the read lines, as SQLite's
    // connection keeps its cache: otherwise each line's client, removed at
    // its end, closes the table and its cached blocks go with it.
    TabulonSeat holder(tabulon_, "holder", "BENCH");
    if (Wanted("full walk in ID order, RecordGetNext")) {
      // Stays empty when the Tabulon walk fails, which keeps an error from also showing up as a
      // difference in the counts.
      std::optional<std::pair<std::int64_t, std::int64_t>> tabulonWalk;
      std::pair<std::int64_t, std::int64_t> sqliteWalk{};
      Line walk{"full walk in ID order, RecordGetNext", Measure([&] { return TabulonWalk(tabulonWalk); }),
                Measure([&] { return SqliteWalk(sqliteWalk); })};
      if (tabulonWalk) {
        Compare("walk counts", tabulonWalk->first, sqliteWalk.first);
        Compare("walk year sums", tabulonWalk->second, sqliteWalk.second);
      }
      lines_.push_back(walk);
    }
    if (Wanted("full walk in ID order, RecordGetBatch(100)")) {
      std::optional<std::pair<std::int64_t, std::int64_t>> batchWalk;
      std::pair<std::int64_t, std::int64_t> sqliteWalk{};
      // The SQLite walk is measured again for this line, next to the batch walk, and not taken
      // over from the line above.
      Line batch{"full walk in ID order, RecordGetBatch(100)", Measure([&] { return TabulonBatchWalk(batchWalk); }),
                 Measure([&] { return SqliteWalk(sqliteWalk); })};
      if (batchWalk) {
        Compare("batch walk counts", batchWalk->first, sqliteWalk.first);
        Compare("batch walk year sums", batchWalk->second, sqliteWalk.second);
      }
      lines_.push_back(batch);
    }
    if (Wanted("point reads by ID, random order")) {
      std::int64_t tabulonSum = 0;
      std::int64_t sqliteSum = 0;
      Line point{"point reads by ID, random order", Measure([&] { return TabulonPointReads(tabulonSum); }),
                 Measure([&] { return SqlitePointReads(sqliteSum); })};
      // The sum is complete only if the reads went through, so it is compared only without an
      // error.
      if (point.tabulon.error.empty()) Compare("point read year sums", tabulonSum, sqliteSum);
      lines_.push_back(point);
    }
    // SQLite answers the SELECT by scanning its table in storage order; the
    // first line walks Tabulon's table in its storage order too (the
    // sequential index). The second walks both in ID order, which visits the
    // records in the order the random IDs put them.
    for (const std::uint32_t index : {TabulonSide::kInStorageOrder, TabulonSide::kById}) {
      const std::string name = index == TabulonSide::kById ? "filtered walk in ID order (records)"
                                                            : "filtered walk, unindexed Year (records)";
      if (!Wanted(name)) continue;
      std::int64_t tabulonMatches = 0;
      std::int64_t sqliteMatches = 0;
      // The index on one side and the ORDER BY on the other are chosen by the same value, so both
      // walk in the same kind of order.
      Line filtered{name, Measure([&] { return TabulonFiltered(tabulonMatches, index); }),
                    Measure([&] { return SqliteFiltered(sqliteMatches, index == TabulonSide::kById); })};
      if (filtered.tabulon.error.empty()) Compare("filtered walk matches", tabulonMatches, sqliteMatches);
      std::printf("%s: %" PRId64 " of %u records match\n", name.c_str(), sqliteMatches, options_.records);
      lines_.push_back(filtered);
    }
    // Each line leaves its inserted rows in the tables. The point reads do not mind, because they
    // ask only for IDs of the load.
    for (int readers : {1, 2, 8}) {
      const std::string name = "point reads, " + std::to_string(readers) + (readers == 1 ? " reader" : " readers") +
                               " + 1 writer";
      if (!Wanted(name)) continue;
      lines_.push_back(Line{name, Measure([&] { return TabulonReadersAndWriter(readers); }),
                            Measure([&] { return SqliteReadersAndWriter(readers); })});
    }
    Expect(tabulon_.Engine().ClientRemove(holder.caller, holder.client), "ClientRemove");
    Print(lines_);
  }

 private:
  // Looks for the text anywhere in the name, with case respected; an empty text matches each line.
  // "--only walk" selects four lines, the two full walks and the two filtered ones.
  bool Wanted(const std::string& name) const {
    return options_.only.empty() || name.find(options_.only) != std::string::npos;
  }

  // ---- Tabulon lines ------------------------------------------------------------

  Rate TabulonInsert(const std::string& table, bool oneTransaction) {
    // Makes the table, encodes all rows before the clock starts, and then times the inserts alone.
    // The count taken afterwards shows that they all arrived.
    tabulon_.Build(table);
    TabulonSeat seat(tabulon_, "loader", table);
    TkvServerEngine& engine = tabulon_.Engine();
    std::vector<std::vector<std::byte>> records;
    records.reserve(rows_.size());
    for (const Row& r : rows_) records.push_back(tabulon_.Encode(r));
    const auto start = Clock::now();
    // Without this explicit transaction the engine commits every insert on its own, which is what
    // the line per row measures.
    if (oneTransaction) Expect(engine.StartTransaction(seat.caller, seat.db, false), "StartTransaction");
    for (const auto& record : records) Expect(engine.RecordInsert(seat.caller, seat.cursor, kLockNone, record), "RecordInsert");
    if (oneTransaction) Expect(engine.EndTransactionCommit(seat.caller, seat.db), "EndTransactionCommit");
    const double seconds = Seconds(start);
    std::uint32_t count = 0;
    Expect(engine.GetTableRecCount(seat.caller, seat.cursor, count), "GetTableRecCount");
    // A wrong count is thrown, so the line shows an error and not a rate for rows that are
    // missing.
    if (count != rows_.size()) throw std::runtime_error("the table holds " + std::to_string(count) + " records");
    Expect(engine.ClientRemove(seat.caller, seat.client), "ClientRemove");
    return Rate::Of(static_cast<double>(records.size()), seconds);
  }

  Rate TabulonWalk(std::optional<std::pair<std::int64_t, std::int64_t>>& out) {
    TabulonSeat seat(tabulon_, "walker", "BENCH");
    TkvServerEngine& engine = tabulon_.Engine();
    std::vector<std::byte> record;
    std::int64_t count = 0;
    std::int64_t sum = 0;
    const auto start = Clock::now();
    Expect(engine.SetToBegin(seat.caller, seat.cursor), "SetToBegin");
    for (;;) {
      const std::int32_t code = engine.RecordGetNext(seat.caller, seat.cursor, kLockNone, record);
      // The end of the table is an answer like any other and is tested before Expect, which would
      // throw on it.
      if (code == result::AtEndOfTable) break;
      Expect(code, "RecordGetNext");
      // Adding up the years forces a field of each record to be read and gives a figure to compare
      // with SQLite's.
      sum += tabulon_.Int(record, TabulonSide::kYear);
      ++count;
    }
    const double seconds = Seconds(start);
    Expect(engine.ClientRemove(seat.caller, seat.client), "ClientRemove");
    // Filled in only here, after every call has succeeded.
    out.emplace(count, sum);
    return Rate::Of(static_cast<double>(count), seconds);
  }

  Rate TabulonBatchWalk(std::optional<std::pair<std::int64_t, std::int64_t>>& out) {
    constexpr std::uint32_t kBatch = 100;
    TabulonSeat seat(tabulon_, "batcher", "BENCH");
    TkvServerEngine& engine = tabulon_.Engine();
    const auto length = static_cast<std::uint32_t>(tabulon_.Layout().RecordLength());
    std::vector<std::byte> records;
    std::int64_t count = 0;
    std::int64_t sum = 0;
    const auto start = Clock::now();
    Expect(engine.SetToBegin(seat.caller, seat.cursor), "SetToBegin");
    for (;;) {
      std::uint32_t got = 0;
      std::int32_t firstError = result::Success;
      Expect(engine.RecordGetBatch(seat.caller, seat.cursor, kBatch, length, records, got, firstError),
             "RecordGetBatch");
      // Tests the answer before the records are cut out of the buffer, since a subspan beyond its
      // end would be undefined. For 100 records the buffer must hold at least 100 record lengths.
      if (got > kBatch || records.size() < static_cast<std::size_t>(got) * length) {
        throw std::runtime_error("RecordGetBatch answered " + std::to_string(got) + " records in " +
                                 std::to_string(records.size()) + " bytes");
      }
      for (std::uint32_t i = 0; i < got; ++i) {
        // The records lie one after another without gaps, so record i starts at i times the record
        // length.
        sum += tabulon_.Int(std::span<const std::byte>(records).subspan(static_cast<std::size_t>(i) * length, length),
                            TabulonSide::kYear);
      }
      count += got;
      // A batch that is not full is the last one: 250 records come as 100, 100 and 50, and 200 as
      // 100, 100 and 0. The reason must be the end of the table; another error is thrown, so that
      // a walk broken off early does not pass for a complete one.
      if (got < kBatch) {
        if (firstError != result::AtEndOfTable) Expect(firstError, "RecordGetBatch (first error)");
        break;
      }
    }
    const double seconds = Seconds(start);
    Expect(engine.ClientRemove(seat.caller, seat.client), "ClientRemove");
    out.emplace(count, sum);
    return Rate::Of(static_cast<double>(count), seconds);
  }

  // Reads keys[from, from + n) (wrapping) through seat; answers the sum of
  // the years.
  std::int64_t TabulonReads(TabulonSeat& seat, std::size_t from, std::size_t n, const std::atomic<bool>* stop,
                            std::uint64_t* done) {
    // Serves both kinds of point reads. With a null stop it makes n reads; the reader threads pass
    // SIZE_MAX and are ended by the flag, which is looked at before each read.
    TkvServerEngine& engine = tabulon_.Engine();
    std::vector<std::byte> record;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
      // Wraps round the keys: with 100 keys a start at 7,919 begins at key 19 and returns to key 0
      // after key 99.
      const std::int32_t id = keys_[(from + i) % keys_.size()];
      const std::vector<std::byte> key = tabulon_.KeyRecord(id);
      Expect(engine.RecordGetForKey(seat.caller, seat.cursor, false, 1, 0, key, true, kLockNone, record),
             "RecordGetForKey");
      // Proves that the lookup went to the wanted record and not to a neighbour in the index.
      if (tabulon_.Int(record, TabulonSide::kId) != id) throw std::runtime_error("RecordGetForKey found another ID");
      sum += tabulon_.Int(record, TabulonSide::kYear);
      // Each thread counts in its own element, which is read only after the join, so a plain
      // integer is enough.
      if (done != nullptr) ++*done;
    }
    return sum;
  }

  Rate TabulonPointReads(std::int64_t& sum) {
    TabulonSeat seat(tabulon_, "reader", "BENCH");
    const auto start = Clock::now();
    sum = TabulonReads(seat, 0, keys_.size(), nullptr, nullptr);
    const double seconds = Seconds(start);
    Expect(tabulon_.Engine().ClientRemove(seat.caller, seat.client), "ClientRemove");
    return Rate::Of(static_cast<double>(keys_.size()), seconds);
  }

  Rate TabulonFiltered(std::int64_t& matches, std::uint32_t index) {
    TabulonSeat seat(tabulon_, "filter", "BENCH", index);
    TkvServerEngine& engine = tabulon_.Engine();
    TkvFilterBuilder builder;
    // The constant goes into the filter as the four raw bytes of the integer, the form the field
    // has in the record.
    std::byte year[4];
    std::memcpy(year, &filterYear_, 4);
    const std::vector<std::byte> filter = builder.Build(builder.Compare(
        TkvFilterOp::Equal, builder.Field(static_cast<std::uint16_t>(TabulonSide::kYear + 1)),
        builder.Constant(kvtInt32, year)));
    std::vector<std::byte> record;
    matches = 0;
    const auto start = Clock::now();
    // The filter is set before the cursor goes to the beginning, so it applies from the first
    // record on. Both calls are inside the timed part.
    Expect(engine.SetFilter(seat.caller, seat.cursor, filter, 0), "SetFilter");
    Expect(engine.SetToBegin(seat.caller, seat.cursor), "SetToBegin");
    for (;;) {
      const std::int32_t code = engine.RecordGetNext(seat.caller, seat.cursor, kLockNone, record);
      if (code == result::AtEndOfTable) break;
      Expect(code, "RecordGetNext with a filter");
      // Tests each record again, so a filter that lets others through ends in an error and not in
      // a good rate.
      if (tabulon_.Int(record, TabulonSide::kYear) != filterYear_) throw std::runtime_error("the filter let a record through");
      ++matches;
    }
    const double seconds = Seconds(start);
    Expect(engine.ClientRemove(seat.caller, seat.client), "ClientRemove");
    // The rate counts the records the walk looked at.
    return Rate::Of(static_cast<double>(options_.records), seconds);
  }

  // readers threads read by key for options_.seconds while one thread
  // inserts rows with new IDs, each committed on its own. The rate is the
  // readers' reads per second together.
  Rate TabulonReadersAndWriter(int readers) {
    std::vector<std::unique_ptr<TabulonSeat>> seats;
    // All clients and cursors are opened before the clock starts, and no two threads share one.
    for (int i = 0; i < readers; ++i) seats.push_back(std::make_unique<TabulonSeat>(tabulon_, "reader", "BENCH"));
    TabulonSeat writer(tabulon_, "writer", "BENCH");
    // A read that answers an error stops the line before it is timed.
    TabulonReads(*seats[0], 0, 1, nullptr, nullptr);
    std::atomic<bool> stop{false};
    // One element per reader, and in errors one more at the back for the writer. No lock is
    // needed, because each thread writes only its own and the main thread reads them after the
    // join.
    std::vector<std::uint64_t> done(static_cast<std::size_t>(readers), 0);
    std::vector<std::string> errors(static_cast<std::size_t>(readers) + 1);
    std::uint64_t written = 0;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        // An exception that leaves a thread's function would end the process, so its text is kept
        // and thrown again by the main thread after the join.
        try {
          // The starting points lie 7,919 keys apart, so the readers do not all ask for the same
          // records at the same time.
          TabulonReads(*seats[static_cast<std::size_t>(i)], static_cast<std::size_t>(i) * 7919, SIZE_MAX, &stop,
                       &done[static_cast<std::size_t>(i)]);
        } catch (const std::exception& e) {
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    threads.emplace_back([&] {
      try {
        std::mt19937_64 random(99);
        // The IDs start at 10,000,000, far above those of the default load, so they do not clash
        // with it in the unique index.
        std::int32_t id = nextId_;
        while (!stop.load(std::memory_order_relaxed)) {
          // There is no StartTransaction before it, so every insert is a commit of its own.
          Expect(tabulon_.Engine().RecordInsert(writer.caller, writer.cursor, kLockNone,
                                               tabulon_.Encode(RandomRow(random, id++))),
                 "RecordInsert (writer)");
          ++written;
        }
      } catch (const std::exception& e) {
        errors.back() = e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.seconds));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    // Taken after the join, because each thread still finishes the operation it was in when the
    // flag was set, and that operation is in its count.
    const double seconds = Seconds(start);
    for (const std::string& e : errors) {
      if (!e.empty()) throw std::runtime_error(e);
    }
    std::uint64_t reads = 0;
    for (std::uint64_t d : done) reads += d;
    std::printf("Tabulon, %d reader(s): %.0f reads/s, the writer %.0f inserts/s\n", readers, reads / seconds,
                written / seconds);
    for (auto& seat : seats) Expect(tabulon_.Engine().ClientRemove(seat->caller, seat->client), "ClientRemove");
    Expect(tabulon_.Engine().ClientRemove(writer.caller, writer.client), "ClientRemove");
    // Moves past the IDs just used, so that the next line can insert into the same table: after
    // 500 rows from 10,000,000 the next start is 10,000,501.
    nextId_ += static_cast<std::int32_t>(written) + 1;
    return Rate::Of(static_cast<double>(reads), seconds);
  }

  // ---- SQLite lines ---------------------------------------------------------------

  Rate SqliteInsert(const std::string& table, bool oneTransaction) {
    CreateSqliteTable(sqlite_, table);
    // Prepared once and before the clock starts, so the loop measures binding and running, not
    // parsing.
    Statement insert(sqlite_.get(), ("INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?)").c_str());
    sqlite3_stmt* s = insert.get();
    const auto start = Clock::now();
    // Without BEGIN SQLite commits each insert when its step is done.
    if (oneTransaction) sqlite_.Exec("BEGIN");
    for (const Row& r : rows_) {
      BindRow(s, r);
      Check(sqlite3_step(s), sqlite_.get(), "insert");
      // The reset makes the statement ready for the next row; values can only be bound to a
      // statement that has been reset.
      sqlite3_reset(s);
    }
    if (oneTransaction) sqlite_.Exec("COMMIT");
    const double seconds = Seconds(start);
    return Rate::Of(static_cast<double>(rows_.size()), seconds);
  }

  Rate SqliteWalk(std::pair<std::int64_t, std::int64_t>& out) {
    // The ORDER BY makes SQLite deliver the rows in the order of a Tabulon cursor on ByID.
    Statement walk(sqlite_.get(), "SELECT * FROM t ORDER BY id");
    sqlite3_stmt* s = walk.get();
    std::int64_t count = 0;
    std::int64_t sum = 0;
    const auto start = Clock::now();
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      sum += ReadRow(s);
      ++count;
    }
    // The loop ends on any answer that is not a row. Check lets DONE pass and throws on an error,
    // so a walk that broke off does not count as complete.
    Check(rc, sqlite_.get(), "walk");
    const double seconds = Seconds(start);
    out = {count, sum};
    return Rate::Of(static_cast<double>(count), seconds);
  }

  std::int64_t SqliteReads(SqliteConnection& c, std::size_t from, std::size_t n, const std::atomic<bool>* stop,
                           std::uint64_t* done) {
    // Every call prepares its own statement on the connection it is given, so the reader threads
    // share none.
    Statement lookup(c.get(), "SELECT * FROM t WHERE id = ?");
    sqlite3_stmt* s = lookup.get();
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
      sqlite3_bind_int(s, 1, keys_[(from + i) % keys_.size()]);
      const int rc = sqlite3_step(s);
      // Every key belongs to a loaded row, so an answer without a row is a failure here, and even
      // DONE is refused.
      if (rc != SQLITE_ROW) throw std::runtime_error(std::string("point read: ") + sqlite3_errmsg(c.get()));
      sum += ReadRow(s);
      sqlite3_reset(s);
      if (done != nullptr) ++*done;
    }
    return sum;
  }

  Rate SqlitePointReads(std::int64_t& sum) {
    const auto start = Clock::now();
    sum = SqliteReads(sqlite_, 0, keys_.size(), nullptr, nullptr);
    return Rate::Of(static_cast<double>(keys_.size()), Seconds(start));
  }

  Rate SqliteFiltered(std::int64_t& matches, bool byId) {
    // There is no index on year, so SQLite has to test the rows one by one. The ORDER BY variant
    // matches the Tabulon walk over ByID.
    Statement select(sqlite_.get(), byId ? "SELECT * FROM t WHERE year = ? ORDER BY id" : "SELECT * FROM t WHERE year = ?");
    sqlite3_stmt* s = select.get();
    sqlite3_bind_int(s, 1, filterYear_);
    matches = 0;
    const auto start = Clock::now();
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ReadRow(s);
      ++matches;
    }
    Check(rc, sqlite_.get(), "filtered walk");
    // As in TabulonFiltered, the rate counts the rows looked at and not the matches.
    return Rate::Of(static_cast<double>(options_.records), Seconds(start));
  }

  Rate SqliteReadersAndWriter(int readers) {
    std::vector<std::unique_ptr<SqliteConnection>> connections;
    // Each thread has its own connection to the file, with its own cache of the full size, and it
    // is opened before the clock starts.
    for (int i = 0; i < readers; ++i) connections.push_back(std::make_unique<SqliteConnection>(sqlitePath_));
    SqliteConnection writer(sqlitePath_);
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> done(static_cast<std::size_t>(readers), 0);
    std::vector<std::string> errors(static_cast<std::size_t>(readers) + 1);
    std::uint64_t written = 0;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        try {
          SqliteReads(*connections[static_cast<std::size_t>(i)], static_cast<std::size_t>(i) * 7919, SIZE_MAX, &stop,
                      &done[static_cast<std::size_t>(i)]);
        } catch (const std::exception& e) {
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    threads.emplace_back([&] {
      try {
        Statement insert(writer.get(), "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)");
        // The same seed as in the Tabulon writer, so both insert the same sequence of titles,
        // artists and numbers.
        std::mt19937_64 random(99);
        std::int32_t id = sqliteNextId_;
        while (!stop.load(std::memory_order_relaxed)) {
          // Kept in a variable because BindRow does not copy the texts: the row has to exist until
          // the step is over.
          const Row r = RandomRow(random, id++);
          BindRow(insert.get(), r);
          Check(sqlite3_step(insert.get()), writer.get(), "insert (writer)");
          sqlite3_reset(insert.get());
          ++written;
        }
      } catch (const std::exception& e) {
        errors.back() = e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.seconds));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    const double seconds = Seconds(start);
    for (const std::string& e : errors) {
      if (!e.empty()) throw std::runtime_error(e);
    }
    std::uint64_t reads = 0;
    for (std::uint64_t d : done) reads += d;
    std::printf("SQLite, %d reader(s): %.0f reads/s, the writer %.0f inserts/s\n", readers, reads / seconds,
                written / seconds);
    // Counts separately from nextId_, because the two writers do not get equally far in the same
    // time.
    sqliteNextId_ += static_cast<std::int32_t>(written) + 1;
    return Rate::Of(static_cast<double>(reads), seconds);
  }

  Options options_;
  std::vector<Row> rows_;
  std::vector<std::int32_t> keys_;
  std::int32_t filterYear_ = 0;
  // The order of these members is the order in which they are built. sqlitePath_ must stand before
  // sqlite_, which opens the file it names.
  TabulonSide tabulon_;
  std::string sqlitePath_;
  SqliteConnection sqlite_;
  std::vector<Line> lines_;
  std::int32_t nextId_ = 10'000'000;
  std::int32_t sqliteNextId_ = 10'000'000;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and moves i on, so the loop does not read the value as
    // an option. A missing value ends the program with 2, as an unknown option does.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--records") {
      options.records = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--reads") {
      options.reads = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--seconds") {
      options.seconds = std::stod(value());
    } else if (arg == "--folder") {
      options.folder = value();
    } else if (arg == "--only") {
      options.only = value();
    } else {
      std::fprintf(stderr, "usage: bench_engine_cursors [--records N] [--reads N] [--seconds S] [--folder DIR] [--only TEXT]\n"
                           "  --only TEXT  run only the lines whose name contains TEXT (the load always runs)\n");
      return 2;
    }
  }
  // The keys are drawn modulo the number of records and read modulo the number of keys, so neither
  // may be 0.
  options.records = std::max<std::uint32_t>(options.records, 100);
  options.reads = std::max<std::uint32_t>(options.reads, 1);
  bool ownFolder = false;
  if (options.folder.empty()) {
    options.folder = (std::filesystem::temp_directory_path() /
                      ("tabulon_bench_cursors_" + std::to_string(std::random_device()())))
                         .string();
    // Only a folder this program made up itself is deleted at the end; one given with --folder
    // stays, with the databases in it.
    ownFolder = true;
  }
  std::filesystem::create_directories(options.folder);
  int rc = 0;
  try {
    // Lives inside the try block, so both engines have closed their files before the folder is
    // removed below, even after an exception.
    Bench bench(options);
    bench.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_cursors: %s\n", e.what());
    // An error on a single line is printed in the table and leaves the exit code at 0. What
    // arrives here is a failure outside the measurements, for example an engine that did not
    // start.
    rc = 1;
  }
  if (ownFolder) std::filesystem::remove_all(options.folder);
  return rc;
}
