// Select by key over TCP against the real tabulon process, the Tabulon
// side of bench/server_vs_pgbench.sh (which runs pgbench -S against
// PostgreSQL on the same machine in the same run and prints the ratios):
//
//   bench_server_select load HOME ROWS
//       makes STANDATA/ACCOUNTS in the home folder (no server running): the
//       four fields of pgbench_accounts (AID, BID, ABALANCE, FILLER of 84
//       characters), ROWS rows, AID 1..ROWS under the unique index "ByAID";
//   bench_server_select --port=P --rows=ROWS --seconds=S [benchmark flags]
//       with the server running: at 1, 8 and 64 clients, each client a
//       thread with its own connection (a send-mode TCP/IP transport),
//       "RecordGetForKey" of a uniformly random AID per request, 2 s of
//       warm-up before each line. Prints requests per second per line ("RESULT clients
//       N rps X") for the script.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/server_engine.h"
#include "net/legacy_transport.h"
#include "net/messages.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"
#include "support/transport_client.h"

namespace {

using namespace tabulon;

// The one description of the table, used by Load to build it and by the clients to form keys and
// the record length. A changed field therefore needs the table loaded again, or the clients would
// disagree with the stored records.
TkvDataDictionary AccountsLayout() {
  TkvDataDictionary d(4096);
  d.SetTableName("ACCOUNTS");
  d.AddFieldDesc("AID", "", kvtInt32, 0, 0, true);
  d.AddFieldDesc("BID", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("ABALANCE", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("FILLER", "", kvtShortString, 84, 0, false);
  // Lists the index's fields by number; 0 is AID, the first field added.
  const std::int32_t byAid[] = {0};
  d.AddCompositeIndex("ByAID", "", 0, byAid, {}, false, true, false);
  return d;
}

// Makes a full record for one account. Load stores it as a row, and BM_SelectByKey sends the same
// form as its search key.
std::vector<std::byte> AccountRecord(const TkvDataDictionary& layout, std::int32_t aid) {
  std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
  layout.ClearRecord(record);
  // Accounts are grouped by 100,000 through integer division: AID 1 to 100000 get BID 1, and
  // 100001 gets 100000 / 100000 + 1 = 2. The balance is 0.
  const std::int32_t values[3] = {aid, (aid - 1) / 100000 + 1, 0};
  for (int f = 0; f < 3; ++f) {
    std::byte number[4];
    std::memcpy(number, &values[f], 4);
    layout.SetField(record, f, number);
  }
  // One length byte holding 84, then 84 spaces, 85 bytes in all.
  std::vector<std::byte> filler(85, std::byte{' '});
  filler[0] = std::byte{84};
  layout.SetField(record, 3, filler);
  return record;
}

// Runs an engine in this process to build and fill the table, and answers 0, or 1 at the first
// call whose code it finds to be nonzero. Each step uses a number filled in by an earlier one:
// client, then database, then cursor.
int Load(const std::string& home, std::int32_t rows) {
  TkvServerEngineOptions options;
  options.configDir = home;
  TkvServerEngine engine(std::move(options));
  engine.SetMaxRAM(1024);
  engine.Startup();
  std::uint32_t client = 0, hash = 0, db = 0, cursor = 0, index = 0;
  if (engine.ClientAdd("loader", "ADMIN", 0, client, hash) != 0) return 1;
  const TkvCaller caller = TkvCaller::Client(client);
  if (engine.DatabaseOpenNoAlias(caller, client, home + "/STANDATA", kOpenReadWrite, kShareExclusive, 0, db) != 0) {
    std::fprintf(stderr, "cannot open %s/STANDATA\n", home.c_str());
    return 1;
  }
  const TkvDataDictionary layout = AccountsLayout();
  if (engine.BuildTable(caller, db, true, SaveDictionary(layout), "ACCOUNTS") != 0) return 1;
  std::vector<std::byte> dictionary;
  if (engine.OpenTable(caller, db, "ACCOUNTS", "ByAID", 0, kOpenReadWrite, kShareExclusive, 0, cursor, dictionary,
                       index) != 0) {
    return 1;
  }
  // Rows are committed in batches, which bounds the size of a transaction. With 50,000 rows there
  // are three: 20,000, 20,000 and 10,000, the last cut short by the test against rows.
  constexpr std::int32_t kPerCommit = 20000;
  for (std::int32_t first = 1; first <= rows; first += kPerCommit) {
    engine.StartTransaction(caller, db, false);
    for (std::int32_t aid = first; aid < first + kPerCommit && aid <= rows; ++aid) {
      if (engine.RecordInsert(caller, cursor, kLockNone, AccountRecord(layout, aid)) != 0) return 1;
    }
    if (engine.EndTransactionCommit(caller, db) != 0) return 1;
  }
  engine.ClientRemove(caller, client);
  engine.Shutdown();
  std::printf("loaded %d rows\n", rows);
  return 0;
}

int g_port = 0;
std::int32_t g_rows = 1000000;
// Atomic because all client threads add to it. The port and row count above are set by main before
// the threads start and are only read afterwards.
std::atomic<int> g_failures{0};

// One client's connection and open cursor. The client is built on the transport and is declared
// after it, so it is destroyed first.
struct Session {
  std::unique_ptr<TkvLegacyTransport> transport;
  std::unique_ptr<test::TransportClient> client;
  std::uint32_t id = 0;
  std::uint32_t cursor = 0;
  std::uint32_t recordLength = 0;

  bool Open() {
    transport = std::make_unique<TkvLegacyTransport>();
    transport->SetMode(TkvTransportMode::kvtmSend);
    transport->SetProtocol(TkvTransportProtocol::TcpIp);
    transport->SetServerName("127.0.0.1:" + std::to_string(g_port));
    transport->Startup();
    // Establish fills id, which the client below needs for its calls. If this or a later step
    // fails, Open answers false and the destructor cleans up what was reached.
    if (test::Establish(*transport, "bench", 0, 10000, id) != 0) return false;
    client = std::make_unique<test::TransportClient>(*transport, id);
    msg::DatabaseOpenRequest open;
    open.alias = "STANDATA";
    open.openMode = kOpenReadOnly;
    open.shareMode = kShareShared;
    msg::DatabaseOpenReply db;
    if (client->Call(open, db) != 0) return false;
    msg::OpenTableRequest table;
    table.databaseId = db.databaseId;
    table.tableName = "ACCOUNTS";
    table.indexName = "ByAID";
    table.openMode = kOpenReadOnly;
    table.shareMode = kShareShared;
    msg::OpenTableReply opened;
    if (client->Call(table, opened) != 0) return false;
    cursor = opened.cursorId;
    // Taken from the local layout, not from the server's reply, so it is right only for a table
    // made by Load with the same layout.
    recordLength = static_cast<std::uint32_t>(AccountsLayout().RecordLength());
    return true;
  }
  ~Session() {
    if (transport != nullptr) {
      // An id of 0 means no connection was established, so there is none to end; the transport is
      // shut down either way.
      if (id != 0) transport->EndConnection(id);
      transport->Shutdown();
    }
  }
};

// The library calls this once per thread for each measurement, so each client has its own session.
// Connecting and opening happen before the loop and stay out of the timing.
void BM_SelectByKey(benchmark::State& state) {
  Session session;
  if (!session.Open()) {
    state.SkipWithError("cannot connect or open the table");
    return;
  }
  // The thread index is added to the seed so that clients do not depend on the random device alone
  // to draw different keys.
  std::mt19937 random(std::random_device{}() + static_cast<unsigned>(state.thread_index()));
  std::uniform_int_distribution<std::int32_t> aid(1, g_rows);
  msg::RecordGetForKeyRequest find;
  find.cursorId = session.cursor;
  find.fieldCount = 1;
  find.recordLength = session.recordLength;
  const TkvDataDictionary layout = AccountsLayout();
  TkvReply reply;
  for (auto _ : state) {
    // Building the key is part of the timed request. A failed request is counted and the loop goes
    // on; main reports the total.
    find.key = AccountRecord(layout, aid(random));
    if (session.client->Call(find, reply, session.cursor) != 0) ++g_failures;
  }
  state.SetItemsProcessed(state.iterations());
}

class ResultReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the script reads the RESULT lines from a file.
  ResultReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A run that could not connect gets no RESULT line, so no rate is reported for it.
      if (run.error_occurred) continue;
      const double seconds = run.GetAdjustedRealTime() * 1e-9;  // per iteration, ns
      // The rate is the inverse of the time per iteration: 50,000 ns is 0.00005 s, or 20,000
      // requests per second. A time of zero gives 0 instead of a division by zero.
      const double rate = seconds > 0 ? 1.0 / seconds : 0;
      std::printf("RESULT clients %lld rps %.0f\n", static_cast<long long>(run.threads), rate);
      std::fflush(stdout);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "load") return Load(argv[2], std::atoi(argv[3]));
  double seconds = 10;
  // Starts with the program name and collects the arguments not recognized here, which are handed
  // to the benchmark library below.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--port=", 0) == 0) {
      g_port = std::atoi(arg.c_str() + 7);
    } else if (arg.rfind("--rows=", 0) == 0) {
      g_rows = std::atoi(arg.c_str() + 7);
    } else if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(arg.c_str() + 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // atoi answers 0 for text that is not a number, so an unreadable port ends here just like a
  // missing one.
  if (g_port == 0) {
    std::fprintf(stderr, "usage: bench_server_select load HOME ROWS | --port=P --rows=N --seconds=S\n");
    return 2;
  }
  // Registered at run time because the minimum time comes from the command line. Each client count
  // becomes a benchmark of its own.
  for (int clients : {1, 8, 64}) {
    benchmark::RegisterBenchmark("SelectByKey", BM_SelectByKey)
        ->Threads(clients)
        ->UseRealTime()
        ->MinWarmUpTime(2)
        ->MinTime(seconds);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  ResultReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_failures.load() != 0) std::fprintf(stderr, "%d requests failed\n", g_failures.load());
  // Any failed request makes the exit code 1, even though the rates have been printed.
  return g_failures.load() == 0 ? 0 : 1;
}
