// The cost of the request path against the engine calls it makes, side by
// side in one run, on a table of 10,000 records of 100 bytes:
//   - direct: the engine operations called in-process, doing the same work
//     the request asks for (a record read also reads the bookmark);
//   - inline: the request's bytes decoded, dispatched to the engine and the
//     reply encoded into packets, by the command handler on the calling
//     thread; and the same with the request record made for each request,
//     as assembly makes it;
//   - pool: the request's packet handed to the transport, assembled, run on
//     a pooled worker, and its reply packets waited for, one request at a
//     time (the round trip a client sees, less the network);
//   - inline with a log attached but EventLogEnabled off.
// For "SetToBegin", "RecordGetNext" with its bookmark step, "RecordGetForKey"
// and "RecordGetBatch" of 100. Prints each line's rate and, at the end, the
// ratios inline / direct, pool / direct and log-off / inline (by time per
// operation).
//
//   bench_net_dispatch [--benchmark_min_time=...] [--benchmark_repetitions=N]
// (with repetitions the table takes each line's median).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/event_log.h"
#include "engine/server_engine.h"
#include "net/base_connection.h"
#include "net/base_transport.h"
#include "net/messages.h"
#include "net/server_command_handler.h"
#include "net/thread_pool.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"
#include "song_table.h"

namespace {

using namespace tabulon;
using M = TkvMessage;

constexpr std::uint32_t kRecords = 10'000;

// Takes replies and throws them away, counting bytes.
class DiscardConnection : public TkvBaseConnection {
 public:
  std::int32_t SendPacket(std::span<const std::byte> packet) override {
    bytes += packet.size();
    return 0;
  }
  bool Closed() const override { return false; }
  std::size_t MaxPacketSize() const override { return kNetworkMaxPacket; }
  std::uint32_t ConnectionCode() const override { return 0; }
  std::uint64_t bytes = 0;
};

// Tells a waiting client when the last packet of a reply has come.
class WaitConnection : public TkvBaseConnection {
 public:
  std::int32_t SendPacket(std::span<const std::byte> packet) override {
    if (packet.size() >= kPacketHeaderSize && packet[29] != std::byte{0}) {
      std::lock_guard lock(mutex_);
      ++replies_;
      changed_.notify_one();
    }
    return 0;
  }
  bool Closed() const override { return false; }
  std::size_t MaxPacketSize() const override { return kNetworkMaxPacket; }
  std::uint32_t ConnectionCode() const override { return 0; }
  void WaitFor(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return replies_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t replies_ = 0;
};

class BenchTransport : public TkvBaseTransport {
 public:
  ~BenchTransport() override { Destroy(); }
  std::string TransportName() const override { return "Bench"; }
};

class NullLog : public TkvBaseLog {
 public:
  NullLog() : TkvBaseLog(os::TkvClock::Default()) { SetEnabled(true); }
  void WriteBlock(std::string_view, std::span<const std::byte>) override {}
  void WriteRaw(std::string_view) override {}
  void Flush() override {}
};

// The server, its one client and table, made once.
struct Server {
  Server() {
    home = std::filesystem::temp_directory_path() /
           ("tabulon_bench_net_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(home / "db");
    TkvServerEngineOptions options;
    options.configDir = home.string();
    options.shutdownWaitMs = 0;
    engine = std::make_unique<TkvServerEngine>(std::move(options));
    engine->SetMaxRAM(64);
    handler.SetServerEngine(engine.get());
    transport.SetEnabled(true);
    transport.SetThreadPool(&pool);
    transport.SetCommandHandler(&handler);
    pool.SetMaxCount(256);
    engine->Startup();

    std::uint32_t hash = 0;
    engine->ClientAdd("bench", "user", 0, client, hash);
    caller = TkvCaller::Client(client);
    const std::string folder = (home / "db").string();
    engine->DatabaseAddAlias(TkvCaller::Internal(), client, "DB", folder, false);
    engine->DatabaseOpen(caller, client, "DB", kOpenReadWrite, kShareShared, 0, db);
    engine->BuildTable(caller, db, false, SaveDictionary(layout), "SONGS");
    const std::uint32_t loader = Cursor();
    engine->StartTransaction(caller, db, false);
    for (std::uint32_t id = 1; id <= kRecords; ++id) engine->RecordInsert(caller, loader, kLockNone, Record(id));
    engine->EndTransactionCommit(caller, db);
    engine->GetBookmarkSize(caller, loader, bookmarkSize);
    recordLength = static_cast<std::uint32_t>(layout.RecordLength());
  }
  ~Server() {
    pool.Destroy();
    engine->Shutdown();
    transport.SetCommandHandler(nullptr);
    handler.SetServerEngine(nullptr);
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  std::uint32_t Cursor() {
    std::uint32_t cursor = 0, index = 0;
    std::vector<std::byte> dictionary;
    engine->OpenTable(caller, db, "SONGS", "ByID", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary, index);
    return cursor;
  }
  std::vector<std::byte> Record(std::uint32_t id) const { return bench::SongRecord(layout, id); }

  std::filesystem::path home;
  TkvDataDictionary layout = bench::SongLayout();
  std::unique_ptr<TkvServerEngine> engine;
  TkvServerCommandHandler handler;
  TkvThreadPool pool;
  BenchTransport transport;
  std::uint32_t client = 0;
  TkvCaller caller = TkvCaller::Client(0);
  std::uint32_t db = 0;
  std::uint32_t bookmarkSize = 0;
  std::uint32_t recordLength = 0;
};

// Made on first use and destroyed by main before the program's
// thread-local state goes (the engine's locks keep per-thread records).
std::unique_ptr<Server> g_server;
Server& TheServer() {
  if (!g_server) g_server = std::make_unique<Server>();
  return *g_server;
}

enum class Path { Direct, Inline, InlineNewRecord, Pool, InlineLogOff };

// One unit of work: what the request asks and how the direct side does it.
struct Work {
  std::uint32_t number = 0;
  // The request's data for the cursor and the step i.
  std::function<std::vector<std::byte>(std::uint32_t cursor, std::uint64_t i)> request;
  // The same work on the engine.
  std::function<void(std::uint32_t cursor, std::uint64_t i)> direct;
  // Run between steps when the cursor needs putting back (end reached).
  std::uint64_t rewindEvery = 0;
};

Work MakeWork(const std::string& name) {
  Server& s = TheServer();
  Work w;
  if (name == "SetToBegin") {
    w.number = MessageNumber(M::SetToBegin);
    w.request = [](std::uint32_t cursor, std::uint64_t) {
      msg::SetToBeginRequest r;
      r.cursorId = cursor;
      return EncodeMessage(r);
    };
    w.direct = [&s](std::uint32_t cursor, std::uint64_t) { s.engine->SetToBegin(s.caller, cursor); };
  } else if (name == "RecordGetNext") {
    w.number = MessageNumber(M::RecordGetNext);
    w.request = [&s](std::uint32_t cursor, std::uint64_t) {
      msg::RecordGetNextRequest r;
      r.cursorId = cursor;
      r.recordLength = s.recordLength;
      r.bookmarkSize = s.bookmarkSize;
      return EncodeMessage(r);
    };
    w.direct = [&s](std::uint32_t cursor, std::uint64_t) {
      std::vector<std::byte> record, bookmark;
      std::uint32_t size = 0;
      if (s.engine->RecordGetNext(s.caller, cursor, kLockNone, record) == 0 &&
          s.engine->GetBookmarkSize(s.caller, cursor, size) == 0 && size == s.bookmarkSize) {
        s.engine->GetBookmark(s.caller, cursor, bookmark);
      }
      benchmark::DoNotOptimize(bookmark.data());
    };
    w.rewindEvery = kRecords - 1;
  } else if (name == "RecordGetForKey") {
    w.number = MessageNumber(M::RecordGetForKey);
    w.request = [&s](std::uint32_t cursor, std::uint64_t i) {
      msg::RecordGetForKeyRequest r;
      r.cursorId = cursor;
      r.fieldCount = 1;
      r.recordLength = s.recordLength;
      r.bookmarkSize = s.bookmarkSize;
      r.key = s.Record(static_cast<std::uint32_t>(i * 7919 % kRecords + 1));
      return EncodeMessage(r);
    };
    w.direct = [&s](std::uint32_t cursor, std::uint64_t i) {
      const std::vector<std::byte> key = s.Record(static_cast<std::uint32_t>(i * 7919 % kRecords + 1));
      std::vector<std::byte> record, bookmark;
      std::uint32_t size = 0;
      if (s.engine->RecordGetForKey(s.caller, cursor, false, 1, 0, key, true, kLockNone, record) == 0 &&
          s.engine->GetBookmarkSize(s.caller, cursor, size) == 0 && size == s.bookmarkSize) {
        s.engine->GetBookmark(s.caller, cursor, bookmark);
      }
      benchmark::DoNotOptimize(bookmark.data());
    };
  } else {
    w.number = MessageNumber(M::RecordGetBatch);
    w.request = [&s](std::uint32_t cursor, std::uint64_t) {
      msg::RecordGetBatchRequest r;
      r.cursorId = cursor;
      r.count = 100;
      r.recordLength = s.recordLength;
      return EncodeMessage(r);
    };
    w.direct = [&s](std::uint32_t cursor, std::uint64_t) {
      std::vector<std::byte> records;
      std::uint32_t got = 0;
      std::int32_t error = 0;
      s.engine->RecordGetBatch(s.caller, cursor, 100, s.recordLength, records, got, error);
      benchmark::DoNotOptimize(records.data());
    };
    w.rewindEvery = kRecords / 100 - 1;
  }
  return w;
}

std::vector<std::byte> Packet(std::uint32_t number, std::uint32_t clientId, std::uint32_t requestId,
                              std::span<const std::byte> data) {
  TkvPacketHeader h;
  h.messageNumber = number;
  h.clientId = clientId;
  h.requestId = requestId;
  h.totalLength = static_cast<std::uint32_t>(data.size());
  h.packetLength = static_cast<std::uint32_t>(kPacketHeaderSize + data.size());
  std::vector<std::byte> packet(kPacketHeaderSize);
  EncodePacketHeader(h, std::span<std::byte, kPacketHeaderSize>(packet.data(), kPacketHeaderSize));
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

void Run(benchmark::State& state, const std::string& name, Path path) {
  Server& s = TheServer();
  const Work work = MakeWork(name);
  const std::uint32_t cursor = s.Cursor();
  NullLog log;
  s.handler.SetEventLogEnabled(false);
  s.handler.SetEventLog(path == Path::InlineLogOff ? &log : nullptr);
  auto discard = std::make_shared<DiscardConnection>();
  discard->BindClient(s.client);
  auto waiting = std::make_shared<WaitConnection>();
  waiting->BindClient(s.client);
  TkvTransportContextScope context({&s.transport, discard, s.client, 1});

  // Requests are made ahead, outside the timing, as a client holds them.
  std::vector<std::vector<std::byte>> requests;
  for (std::uint64_t i = 0; i < 64; ++i) requests.push_back(work.request(cursor, i));
  // The inline lines reuse one record per request, as decode, dispatch and
  // encode see it; the "new record" line makes it per request, as assembly
  // does on the transport thread.
  std::vector<TkvRequestRecord> made(requests.size());
  for (std::size_t r = 0; r < requests.size(); ++r) {
    made[r].messageNumber = work.number;
    made[r].clientId = s.client;
    made[r].requestId = static_cast<std::uint32_t>(r);
    made[r].data = requests[r];
    made[r].connection = discard;
    made[r].boundClientId = s.client;
  }
  std::uint64_t i = 0;
  std::uint64_t replies = 0;
  s.engine->SetToBegin(s.caller, cursor);
  for (auto _ : state) {
    if (work.rewindEvery != 0 && i % work.rewindEvery == 0) s.engine->SetToBegin(s.caller, cursor);
    const std::vector<std::byte>& data = requests[i % requests.size()];
    switch (path) {
      case Path::Direct:
        work.direct(cursor, i);
        break;
      case Path::Inline:
      case Path::InlineLogOff:
        s.handler.Process(made[i % made.size()]);
        break;
      case Path::InlineNewRecord: {
        // What the assembler hands over for a request in one packet.
        auto record = std::make_unique<TkvRequestRecord>();
        record->messageNumber = work.number;
        record->clientId = s.client;
        record->requestId = static_cast<std::uint32_t>(i);
        record->data.assign(data.begin(), data.end());
        record->connection = discard;
        record->boundClientId = s.client;
        s.handler.Process(std::move(record));
        break;
      }
      case Path::Pool: {
        const std::vector<std::byte> packet = Packet(work.number, s.client, static_cast<std::uint32_t>(i), data);
        s.transport.ReceivePacket(waiting, packet, 0);
        waiting->WaitFor(++replies);
        break;
      }
    }
    ++i;
  }
  s.handler.SetEventLog(nullptr);
  s.engine->CursorClose(s.caller, cursor);
  state.SetItemsProcessed(state.iterations());
}

const char* kWorks[] = {"SetToBegin", "RecordGetNext", "RecordGetForKey", "RecordGetBatch"};
// The pool runs last: its workers free what the bench thread allocated,
// which leaves the allocator in another state for the lines after it.
const std::pair<Path, const char*> kPaths[] = {
    {Path::Direct, "direct"},
    {Path::Inline, "inline"},
    {Path::InlineNewRecord, "inline_new_record"},
    {Path::InlineLogOff, "inline_log_off"},
    {Path::Pool, "pool"}};

// Keeps each line's time per operation for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      nsPerOp[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerOp;
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* work : kWorks) {
    for (const auto& [path, label] : kPaths) {
      const std::string name = std::string(work) + "/" + label;
      benchmark::RegisterBenchmark(name.c_str(), [work = std::string(work), path = path](benchmark::State& state) {
        Run(state, work, path);
      })->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-16s %11s %11s %11s %11s %11s %8s %8s %8s %10s\n", "operation", "direct/s", "inline/s",
              "+record/s", "logoff/s", "pool/s", "inl/dir", "rec/dir", "pool/dir", "logoff/inl");
  for (const char* work : kWorks) {
    // With --benchmark_repetitions the medians count.
    const auto time = [&](const char* label) {
      const std::string name = std::string(work) + "/" + label;
      auto it = reporter.nsPerOp.find(name + "_median");
      if (it == reporter.nsPerOp.end()) it = reporter.nsPerOp.find(name);
      return it == reporter.nsPerOp.end() ? 0.0 : it->second;
    };
    const double direct = time("direct"), inl = time("inline"), rec = time("inline_new_record"),
                 pool = time("pool"), off = time("inline_log_off");
    // Times are in the benchmarks' unit (microseconds).
    const auto rate = [](double us) { return us > 0 ? 1e6 / us : 0.0; };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-16s %11.0f %11.0f %11.0f %11.0f %11.0f %8.2f %8.2f %8.2f %10.2f\n", work, rate(direct), rate(inl),
                rate(rec), rate(off), rate(pool), ratio(inl, direct), ratio(rec, direct), ratio(pool, direct),
                ratio(off, inl));
  }
  g_server.reset();
  return 0;
}
