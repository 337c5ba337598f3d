// The remote engine against the local binding and the bare transport, in
// one run, over the single-user channel on this machine:
//
//  - the round trip of "SetToBegin" then "RecordGetNext" (one iteration,
//    two requests): through TkvRemoteServerEngine, through the bare
//    send-mode transport (the request written and the reply read as the
//    transports benchmark does, test::TransportClient), and on the local
//    engine called directly (the local binding); p50 and p99 of an
//    iteration;
//  - a scan of a 100 000-record table (100-byte records) through TkvTable:
//    by Next, and by GetRecordBatch of 1000, on the remote and on the local
//    binding, with SQLite's in-process scan of the same rows (a prepared
//    SELECT stepped to its end) as the per-record yardstick.
//
//   bench_access_remote [--benchmark_filter=...]
//
// The table at the end gives every line and the ratios.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/client.h"
#include "access/database.h"
#include "access/remote_server_engine.h"
#include "access/session.h"
#include "access/table.h"
#include "base/elf_hash.h"
#include "base/main_thread_queue.h"
#include "engine/server_engine.h"
#include "net/legacy_transport.h"
#include "net/messages.h"
#include "net/server_command_handler.h"
#include "net/thread_pool.h"
#include "song_table.h"
#include "storage/dictionary_stream.h"
#include "support/transport_client.h"

namespace {

using namespace tabulon;

// Ids 1 to kRecords are loaded into SONGS and into the SQLite table alike, and the Tabulon scans
// check their row count against this number.
constexpr std::uint32_t kRecords = 100'000;
// Records asked for per GetRecordBatch call. The "Batch1000" in the benchmark names is a literal,
// so a change here must be carried to Register and PrintTable by hand.
constexpr std::uint32_t kBatch = 1000;
// Used by the round-trip lines alone; the scans set their own repetitions.
constexpr int kRepetitions = 5;

// A whole server inside the benchmark process: the engine, the command handler and a listening
// transport, with SONGS already loaded when the constructor returns. Local lines call the engine
// directly, remote ones come in through a transport from SendTransport.
struct Server {
  Server() {
    // One folder holds the database, the socket folder and the SQLite file, so the destructor's
    // single remove_all clears them together.
    home = std::filesystem::temp_directory_path() / ("tba" + std::to_string(std::random_device{}() % 100000));
    std::filesystem::create_directories(home / "db");
    TkvServerEngineOptions engineOptions;
    engineOptions.configDir = home.string();
    engineOptions.shutdownWaitMs = 0;
    engine = std::make_unique<TkvServerEngine>(std::move(engineOptions));
    engine->SetMaxRAM(256);
    handler.SetServerEngine(engine.get());
    handler.SetEngineManager(&manager);
    handler.SetMainThreadQueue(&mainQueue);
    // SendTransport passes these same options on, which is how both ends agree on the socket
    // folder.
    options.localSocketFolder = (home / "run").string();
    sup.SetProtocol(TkvTransportProtocol::SingleUser);
    sup.SetMode(TkvTransportMode::kvtmListen);
    sup.SetProtocolOptions(options);
    sup.SetThreadPool(&pool);
    sup.SetEnabled(true);
    sup.SetCommandHandler(&handler);
    engine->Startup();

    std::uint32_t client = 0, hash = 0, db = 0;
    engine->ClientAdd("loader", "user", 0, client, hash);
    const TkvCaller caller = TkvCaller::Client(client);
    // Every later opener, local, remote or bare, names the database by this alias, so it has to
    // exist before any of them runs.
    engine->DatabaseAddAlias(TkvCaller::Internal(), client, "DB", (home / "db").string(), false);
    engine->DatabaseOpen(caller, client, "DB", kOpenReadWrite, kShareShared, 0, db);
    engine->BuildTable(caller, db, false, SaveDictionary(layout), "SONGS");
    std::uint32_t cursor = 0, index = 0;
    std::vector<std::byte> dictionary;
    engine->OpenTable(caller, db, "SONGS", "ByID", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary, index);
    // All inserts share one explicit transaction with a single commit at the end. Should the load
    // fall short, the scans report "rows missing".
    engine->StartTransaction(caller, db, false);
    for (std::uint32_t id = 1; id <= kRecords; ++id) {
      engine->RecordInsert(caller, cursor, kLockNone, bench::SongRecord(layout, id));
    }
    engine->EndTransactionCommit(caller, db);
    // Drops the loading client before anything is measured; its database and cursor are not closed
    // one by one.
    engine->ClientRemove(caller, client);
  }
  // The order matters: the engine stops and the pool ends first, then transport and handler let go
  // of their raw pointers, and only then is the engine freed. The folder goes last, with an error
  // code so that a failed removal can't throw out of the destructor.
  ~Server() {
    engine->Shutdown();
    pool.Destroy();
    sup.SetCommandHandler(nullptr);
    handler.SetServerEngine(nullptr);
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  // Returns a started client-side transport that the caller owns. It reaches this server only,
  // through the shared options; Remote shows the way to end it, Shutdown and then Destroy.
  std::unique_ptr<TkvLegacyTransport> SendTransport() {
    auto t = std::make_unique<TkvLegacyTransport>();
    t->SetProtocol(TkvTransportProtocol::SingleUser);
    t->SetProtocolOptions(options);
    t->SetMode(TkvTransportMode::kvtmSend);
    t->SetEnabled(true);
    t->Startup();
    return t;
  }

  std::filesystem::path home;
  // Built before the constructor's body, which needs it for the table and for each record; the
  // bare round trip takes its record length from here too.
  TkvDataDictionary layout = bench::SongLayout();
  std::unique_ptr<TkvServerEngine> engine;
  TkvMainThreadQueue mainQueue;
  TkvBaseEngineManager manager;
  TkvServerCommandHandler handler;
  TkvThreadPool pool;
  TkvProtocolOptions options;
  // Declared last, so it is destroyed first, while the handler and the pool it points to still
  // exist.
  TkvLegacyTransport sup;
};

std::unique_ptr<Server> g_server;
// Builds and loads the server on first use. main calls it before registering anything, so the load
// stays out of every measurement.
Server& TheServer() {
  if (!g_server) g_server = std::make_unique<Server>();
  return *g_server;
}

// The remote engine of the benchmark, over its own send-mode transport.
struct Remote {
  // The transport is declared before the engine, so it is ready when the engine gets its raw
  // pointer and outlives it at the end.
  Remote() : transport(TheServer().SendTransport()) {
    engine.SetTransport(transport.get());
    engine.Startup();
  }
  ~Remote() {
    // Detached first, so the engine no longer holds the transport while that is being shut down.
    engine.SetTransport(nullptr);
    transport->Shutdown();
    transport->Destroy();
  }
  std::unique_ptr<TkvLegacyTransport> transport;
  TkvRemoteServerEngine engine;
};
// The remote lines dereference this without a check, so main sets it before the run, and resets it
// before g_server, whose listening transport it talks to.
std::unique_ptr<Remote> g_remote;

// ---- what the lines measured -----------------------------------------------------

std::map<std::string, std::vector<double>> g_latencies;
// One rate per repetition, under the plain registered name: "RoundTrip/remote", without the
// iteration and repetition suffixes the console shows. The round-trip lines use the same string as
// their key in g_latencies.
std::map<std::string, std::vector<double>> g_rates;

// Prints as the console reporter does, but first keeps each repetition's rate for PrintTable.
class CaptureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports mean, median and the like as runs; letting those
      // in would mix summaries with samples.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // SetItemsProcessed creates this counter, and by now the library has divided it by the
      // elapsed time, wall-clock time under UseRealTime.
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) g_rates[run.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Takes a copy because it sorts. Three rates give index 1, five give index 2; an even count gives
// the upper of the two middle values.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Truncated rank, clamped to the last element. Five repetitions of 10,000 iterations make 50,000
  // samples, so p50 is index 25,000 and p99 index 49,500.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- the round trip ------------------------------------------------------------------

template <class Step>
void Timed(benchmark::State& state, const std::string& line, Step&& step) {
  // Collected locally and merged after the loop, so the map lookup and the merge are not timed and
  // the repetitions pool their samples under one line.
  std::vector<double> latencies;
  for (auto _ : state) {
    // The clock is read around the step alone. The items/s figure covers the whole loop, so it
    // also carries the clock reads and the push_back.
    const auto t0 = std::chrono::steady_clock::now();
    if (!step()) {
      // Marks the run as failed, so CaptureReporter leaves its rate out.
      state.SkipWithError("request failed");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // One item is one iteration, that is two requests.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  std::vector<double>& all = g_latencies[line];
  all.insert(all.end(), latencies.begin(), latencies.end());
}

// The engine calls of one binding: a client, DB and a cursor on SONGS.
struct EngineCursor {
  explicit EngineCursor(TkvBaseServerEngine& e) : engine(e) {
    std::uint32_t hash = ElfHash("");
    engine.ClientAdd("bench", "user", 10000, client, hash);
    // Only valid after ClientAdd has filled in the client id.
    caller = TkvCaller::Client(client);
    engine.DatabaseOpen(caller, client, "DB", kOpenReadOnly, kShareShared, 0, db);
    // OpenTable hands back the dictionary and the index number as well; the benchmark has no use
    // for them.
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    engine.OpenTable(caller, db, "SONGS", "ByID", 0, kOpenReadOnly, kShareShared, 0, cursor, dictionary, index);
  }
  ~EngineCursor() { engine.ClientRemove(caller, client); }
  // Rewinding each time means that every iteration reads the same first record. If SetToBegin
  // fails, the second request is not sent.
  bool Step() {
    return engine.SetToBegin(caller, cursor) == 0 && engine.RecordGetNext(caller, cursor, kLockNone, record) == 0;
  }
  TkvBaseServerEngine& engine;
  std::uint32_t client = 0, db = 0, cursor = 0;
  TkvCaller caller = TkvCaller::Client(0);
  std::vector<std::byte> record;
};

void BM_RoundTripEngine(benchmark::State& state, std::string line, bool remote) {
  // The cast gives both branches the common base type; two different engine classes would not
  // combine in one conditional expression.
  EngineCursor cursor(remote ? static_cast<TkvBaseServerEngine&>(g_remote->engine) : *TheServer().engine);
  // The id starts at 0 and is filled by OpenTable, so 0 here means that the open chain did not get
  // through.
  if (cursor.cursor == 0) {
    state.SkipWithError("no cursor");
    return;
  }
  Timed(state, line, [&] { return cursor.Step(); });
}

void BM_RoundTripBare(benchmark::State& state, std::string line) {
  // The sizes the remote engine's requests carry.
  std::uint32_t bookmarkSize = 0;
  {
    // Asks the local engine for the bookmark size through a short-lived cursor; the inner scope
    // removes that client before the transport is opened.
    EngineCursor local(*TheServer().engine);
    local.engine.GetBookmarkSize(local.caller, local.cursor, bookmarkSize);
  }
  std::unique_ptr<TkvLegacyTransport> transport = TheServer().SendTransport();
  std::uint32_t id = 0;
  if (test::Establish(*transport, "bench", 0, 10000, id) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  test::TransportClient client(*transport, id);
  // From here the steps of EngineCursor are repeated as plain messages: the database id from the
  // first reply goes into the table request, and the cursor id from the second into both timed
  // requests.
  msg::DatabaseOpenRequest open;
  open.alias = "DB";
  open.openMode = kOpenReadOnly;
  open.shareMode = kShareShared;
  msg::DatabaseOpenReply db;
  msg::OpenTableRequest table;
  msg::OpenTableReply opened;
  if (client.Call(open, db) != 0) {
    state.SkipWithError("no database");
    return;
  }
  table.databaseId = db.databaseId;
  table.tableName = "SONGS";
  table.indexName = "ByID";
  table.openMode = kOpenReadOnly;
  table.shareMode = kShareShared;
  if (client.Call(table, opened) != 0) {
    state.SkipWithError("no table");
    return;
  }
  // Both requests are filled once, outside the timed step, so an iteration pays only for the calls
  // themselves.
  msg::SetToBeginRequest begin;
  begin.cursorId = opened.cursorId;
  msg::RecordGetNextRequest next;
  next.cursorId = opened.cursorId;
  next.lockType = kLockNone;
  next.recordLength = static_cast<std::uint32_t>(TheServer().layout.RecordLength());
  next.bookmarkSize = bookmarkSize;
  Timed(state, line, [&] {
    TkvReply reply;
    return client.Call(begin, reply, opened.cursorId) == 0 && client.Call(next, reply, opened.cursorId) == 0;
  });
  transport->EndConnection(id);
  transport->Shutdown();
  transport->Destroy();
}

// ---- the scans -----------------------------------------------------------------------

struct AccessTable {
  // The components find each other by name, not by pointer. Tag "RN" gives client CRN, session SRN
  // and database DRN, and each scan benchmark uses its own tag, so the names don't clash.
  explicit AccessTable(TkvBaseServerEngine& engine, const std::string& tag) {
    client.SetClientName("C" + tag);
    client.SetUserName("user");
    // The only line that chooses the binding; session, database and table reach this engine
    // through the client's name.
    client.SetServerEngine(&engine);
    session.SetSessionName("S" + tag);
    session.SetClientName("C" + tag);
    db.SetDatabaseName("D" + tag);
    db.SetSessionName("S" + tag);
    db.SetAliasName("DB");
    table.SetDatabaseName("D" + tag);
    table.SetSessionName("S" + tag);
    table.SetTableName("SONGS");
    table.SetIndexName("ByID");
    table.SetReadOnly(true);
    // Opened last, once every name in the chain is set.
    table.Open();
  }
  ~AccessTable() {
    // Closed from the table outwards, each before the one it depends on.
    table.Close();
    db.Close();
    session.Close();
    client.Close();
  }
  TkvClient client;
  TkvSession session;
  TkvDatabase db;
  TkvTable table;
};

void BM_ScanNext(benchmark::State& state, bool remote) {
  // Opened before the loop, so a scan's time does not include the opening.
  AccessTable access(remote ? static_cast<TkvBaseServerEngine&>(g_remote->engine) : *TheServer().engine,
                     remote ? "RN" : "LN");
  std::uint64_t rows = 0;
  for (auto _ : state) {
    access.table.First();
    while (!access.table.Eof()) {
      ++rows;
      access.table.Next();
    }
  }
  // A scan that stops early would look fast, so the total must match exactly: 3 iterations need
  // 300,000 rows. A mismatch marks the run as failed and keeps its rate out of the table.
  if (rows != static_cast<std::uint64_t>(state.iterations()) * kRecords) state.SkipWithError("rows missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

void BM_ScanBatch(benchmark::State& state, bool remote) {
  AccessTable access(remote ? static_cast<TkvBaseServerEngine&>(g_remote->engine) : *TheServer().engine,
                     remote ? "RB" : "LB");
  std::uint64_t rows = 0;
  std::vector<std::byte> buffer;
  for (auto _ : state) {
    // The first record is the current one; the batches read the rest.
    access.table.First();
    ++rows;
    for (;;) {
      std::uint32_t got = 0;
      const std::int32_t code = access.table.GetRecordBatch(kBatch, buffer, got);
      // Counted before the code is looked at, so records that arrive with a nonzero code still
      // count. One iteration adds up to 1 + 99,999.
      rows += got;
      if (got == 0 || code != 0) break;
    }
  }
  if (rows != static_cast<std::uint64_t>(state.iterations()) * kRecords) state.SkipWithError("rows missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

struct Sqlite {
  Sqlite() {
    path = (TheServer().home / "bench.db").string();
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE songs (id INTEGER PRIMARY KEY, title TEXT)", nullptr, nullptr, nullptr);
    // Without an open transaction SQLite would commit every INSERT on its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO songs VALUES (?, ?)", -1, &insert, nullptr);
    for (std::uint32_t id = 1; id <= kRecords; ++id) {
      // The same 95-character title field, as much of it filled as Tabulon's.
      const std::string title = "Title of song " + std::to_string(id);
      sqlite3_bind_int(insert, 1, static_cast<int>(id));
      // SQLITE_TRANSIENT makes SQLite copy the text, since the string dies at the end of this pass
      // while the binding stays.
      sqlite3_bind_text(insert, 2, title.c_str(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement must be reset before it can be bound again.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Sqlite() { sqlite3_close(db); }
  sqlite3* db = nullptr;
  std::string path;
};

void BM_ScanSqlite(benchmark::State& state) {
  // Static, so the table is filled once, on the first run and before its timed loop, and later
  // repetitions reuse it.
  static Sqlite sqlite;
  sqlite3_stmt* select = nullptr;
  // id is the INTEGER PRIMARY KEY and so the row key itself; the ORDER BY follows the table's own
  // order and needs no sort.
  sqlite3_prepare_v2(sqlite.db, "SELECT id, title FROM songs ORDER BY id", -1, &select, nullptr);
  std::uint64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Keeps the compiler from dropping the column reads, whose values nothing else uses.
      benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
      ++rows;
    }
    // Rewinds the finished statement, so the next iteration scans from the first row again.
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

// PrintTable looks lines up by these exact names; a renamed line would drop out of the ratios
// without an error.
void Register() {
  for (const auto& [name, remote] : std::vector<std::pair<std::string, bool>>{{"RoundTrip/remote", true},
                                                                               {"RoundTrip/local", false}}) {
    // The name goes in twice, as the registered name that keys g_rates and as the line that keys
    // g_latencies. Real time is needed because a caller waiting for a reply uses little CPU time
    // of its own.
    benchmark::RegisterBenchmark(name.c_str(), BM_RoundTripEngine, name, remote)
        ->Iterations(10000)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("RoundTrip/bare-transport", BM_RoundTripBare, std::string("RoundTrip/bare-transport"))
      ->Iterations(10000)
      ->Repetitions(kRepetitions)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Scan/Next/remote", BM_ScanNext, true)->Iterations(1)->Repetitions(3)->UseRealTime();
  benchmark::RegisterBenchmark("Scan/Next/local", BM_ScanNext, false)->Iterations(3)->Repetitions(3)->UseRealTime();
  benchmark::RegisterBenchmark("Scan/Batch1000/remote", BM_ScanBatch, true)->Iterations(3)->Repetitions(3)->UseRealTime();
  benchmark::RegisterBenchmark("Scan/Batch1000/local", BM_ScanBatch, false)->Iterations(3)->Repetitions(3)->UseRealTime();
  benchmark::RegisterBenchmark("Scan/SQLite", BM_ScanSqlite)->Iterations(3)->Repetitions(3)->UseRealTime();
}

void PrintTable() {
  std::printf("\n%-28s %14s %10s %10s\n", "line (median of runs)", "items/s", "p50 us", "p99 us");
  std::map<std::string, double> rate;
  for (const auto& [name, rates] : g_rates) {
    rate[name] = Median(rates);
    // Scan lines record no latencies, so this lookup gives an empty vector and their percentiles
    // print as 0.0.
    const std::vector<double>& latencies = g_latencies[name];
    std::printf("%-28s %14.0f %10.1f %10.1f\n", name.c_str(), rate[name], Percentile(latencies, 0.50),
                Percentile(latencies, 0.99));
  }
  const auto p50 = [](const char* line) { return Percentile(g_latencies[line], 0.50); };
  const auto p99 = [](const char* line) { return Percentile(g_latencies[line], 0.99); };
  // A p50 of 0 means the bare transport has no samples, for instance when the filter left it out;
  // there is then nothing to divide by.
  if (p50("RoundTrip/bare-transport") > 0) {
    // A ratio of times, so lower is better: 24 us against 20 us gives 1.20. The scan ratios below
    // divide rates, where higher is better.
    std::printf("\nRound trip, remote engine / bare transport (target <= 1.20): p50 %.2f, p99 %.2f\n",
                p50("RoundTrip/remote") / p50("RoundTrip/bare-transport"),
                p99("RoundTrip/remote") / p99("RoundTrip/bare-transport"));
    std::printf("Round trip, remote engine / local binding: p50 %.1f\n", p50("RoundTrip/remote") / p50("RoundTrip/local"));
  }
  // A line that did not run has rate 0 here, and the ratio prints as 0 instead of dividing by it.
  const auto ratio = [&](const char* a, const char* b) { return rate[b] > 0 ? rate[a] / rate[b] : 0.0; };
  std::printf("Scan by batch, remote / local rate (target >= 0.50): %.2f\n",
              ratio("Scan/Batch1000/remote", "Scan/Batch1000/local"));
  std::printf("Scan by Next, remote / local rate: %.3f\n", ratio("Scan/Next/remote", "Scan/Next/local"));
  std::printf("Against SQLite's scan: batch remote %.2f, batch local %.2f, Next remote %.3f, Next local %.2f\n",
              ratio("Scan/Batch1000/remote", "Scan/SQLite"), ratio("Scan/Batch1000/local", "Scan/SQLite"),
              ratio("Scan/Next/remote", "Scan/SQLite"), ratio("Scan/Next/local", "Scan/SQLite"));
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved at random, so that a noisy neighbour on the
  // machine spreads over every line, unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  // A writable array, because Initialize takes char* arguments; static storage keeps it valid for
  // as long as the library may point at it.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  // Any mention of the flag counts, so a caller passing "=false" keeps that choice.
  for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "random_interleaving") != nullptr;
  if (!given) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // The server must be listening before Remote connects to it in its constructor.
  TheServer();
  g_remote = std::make_unique<Remote>();
  Register();
  CaptureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable();
  // Client side first: Remote shuts its transport down while the server still exists.
  g_remote.reset();
  g_server.reset();
  benchmark::Shutdown();
  return 0;
}
