// The transports under load, on loopback, in one run:
//
//  - "RecordGetForKey" of a random key of a 100 000-record table over TCP/IP
//    at 1, 8 and 64 clients, one send-mode transport per client thread,
//    against a minimal echo server written here on the same event loop and
//    sockets that speaks the same framing and scrambling (it answers the
//    attach and every request at once with a reply of the real reply's
//    size): requests per second, p50 and p99 latency, and Tabulon's rate as
//    a share of the echo server's;
//    (and, for comparison, a TCP/IP transport that runs requests on its
//    own thread instead of the pool: what the pool's hand-over costs);
//  - the round trip of "CheckSecureComms" and of "RecordGetForKey" over the
//    single-user channel against TCP/IP;
//  - the CPU time the process spends over 10 s with 200 idle attached
//    connections and 50 idle send-mode transports.
//
//   bench_net_transport [--benchmark_filter=...]
//
// The table at the end gives every line and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/event_log.h"
#include "engine/server_engine.h"
#include "net/legacy_transport.h"
#include "net/messages.h"
#include "net/scrambler.h"
#include "net/server_command_handler.h"
#include "net/stream_framer.h"
#include "net/thread_pool.h"
#include "os/event_loop.h"
#include "os/network.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"
#include "song_table.h"
#include "storage/file_header.h"
#include "support/transport_client.h"

namespace {

using namespace tabulon;
using M = TkvMessage;

// The loader writes ids 1 to kRecords, and the clients draw random() % kRecords + 1, so the keys
// they ask for stay within the loaded range.
constexpr std::uint32_t kRecords = 100'000;
constexpr int kIdleConnections = 200;
constexpr int kIdleTransports = 50;
constexpr int kIdleSeconds = 10;

// ---- the server ------------------------------------------------------------

struct Server {
  // Handler, pool and transports are wired to each other before Startup runs, and the table is
  // loaded after it, through a client of its own. A benchmark session therefore finds the alias
  // "DB" and the table "SONGS" already there.
  Server() {
    home = std::filesystem::temp_directory_path() / ("tbn" + std::to_string(std::random_device{}() % 100000));
    std::filesystem::create_directories(home / "db");
    TkvServerEngineOptions engineOptions;
    engineOptions.configDir = home.string();
    engineOptions.shutdownWaitMs = 0;
    engine = std::make_unique<TkvServerEngine>(std::move(engineOptions));
    engine->SetMaxRAM(256);
    handler.SetServerEngine(engine.get());
    pool.SetMaxCount(256);
    options.bindAddress = "127.0.0.1";
    options.interfaceIndex = -1;
    // Port 0 lets the system pick a free port. Both TCP transports take these same options, so one
    // fixed number would make them compete for it; ClientTransport asks each for its ListenPort
    // instead.
    options.ports.tcp = 0;
    options.localSocketFolder = (home / "run").string();
    for (auto* t : {&tcp, &sup, &tcpInline}) {
      t->SetMode(TkvTransportMode::kvtmListen);
      t->SetProtocolOptions(options);
      t->SetThreadPool(t == &tcpInline ? nullptr : &pool);
      t->SetEnabled(true);
      t->SetCommandHandler(&handler);
    }
    tcp.SetProtocol(TkvTransportProtocol::TcpIp);
    tcpInline.SetProtocol(TkvTransportProtocol::TcpIp);
    sup.SetProtocol(TkvTransportProtocol::SingleUser);
    engine->Startup();

    std::uint32_t client = 0, hash = 0, db = 0;
    engine->ClientAdd("loader", "user", 0, client, hash);
    const TkvCaller caller = TkvCaller::Client(client);
    engine->DatabaseAddAlias(TkvCaller::Internal(), client, "DB", (home / "db").string(), false);
    engine->DatabaseOpen(caller, client, "DB", kOpenReadWrite, kShareShared, 0, db);
    engine->BuildTable(caller, db, false, SaveDictionary(layout), "SONGS");
    std::uint32_t cursor = 0, index = 0;
    std::vector<std::byte> dictionary;
    engine->OpenTable(caller, db, "SONGS", "ByID", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary, index);
    // One transaction spans all the inserts, so the load ends in a single commit rather than one
    // per record.
    engine->StartTransaction(caller, db, false);
    for (std::uint32_t id = 1; id <= kRecords; ++id) engine->RecordInsert(caller, cursor, kLockNone, Record(id));
    engine->EndTransactionCommit(caller, db);
    engine->ClientRemove(caller, client);
  }
  // The engine and the pool's workers stop first, while the handler still points at a live engine.
  // Only then are the links cut and the engine freed. The folder goes last because the database
  // lies in it, and the error_code overload keeps a failed removal from throwing out of a
  // destructor.
  ~Server() {
    engine->Shutdown();
    pool.Destroy();
    tcp.SetCommandHandler(nullptr);
    sup.SetCommandHandler(nullptr);
    tcpInline.SetCommandHandler(nullptr);
    handler.SetServerEngine(nullptr);
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  std::vector<std::byte> Record(std::uint32_t id) const { return bench::SongRecord(layout, id); }

  std::filesystem::path home;
  TkvDataDictionary layout = bench::SongLayout();
  // Members are destroyed in reverse order, so the transports declared below go before the pool
  // and the handler they point to.
  std::unique_ptr<TkvServerEngine> engine;
  TkvServerCommandHandler handler;
  TkvThreadPool pool;
  TkvProtocolOptions options;
  TkvLegacyTransport tcp;
  TkvLegacyTransport sup;
  TkvLegacyTransport tcpInline;
};

std::unique_ptr<Server> g_server;
// The lazy creation takes no lock. It relies on main calling this once before the benchmarks
// start, so that client threads only ever find the server already made.
Server& TheServer() {
  if (!g_server) g_server = std::make_unique<Server>();
  return *g_server;
}

// ---- the echo server ---------------------------------------------------------

// One thread, one event loop: attach answered with a seed, every other
// request answered at once with replyBytes bytes, framed and scrambled as
// the protocol does.
class EchoServer {
 public:
  // The listener binds to port 0 and the chosen port is read back for ClientTransport. The thread
  // starts last, because from then on the loop's callbacks use the members set up here.
  explicit EchoServer(std::size_t replyBytes) : replyBytes_(replyBytes) {
    int error = 0;
    loop_ = os::TkvEventLoop::Create(error);
    os::TkvNetwork::Default().ListenTcp(os::TkvSocketAddress::LoopbackIPv4(0), 128, listener_);
    os::TkvSocketAddress bound;
    listener_->LocalAddress(bound);
    port = bound.Port();
    os::TkvEventLoop::SourceId id = 0;
    loop_->AddSource(listener_->Handle(), os::io_events::Readable, [this](std::uint32_t) { Accept(); }, id);
    thread_ = std::thread([this] { loop_->Run(); });
  }
  ~EchoServer() {
    // Quit lets Run return so that the join can finish. Both must come before the members are
    // destroyed, since the loop thread works on the peers and the listener.
    loop_->Quit();
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  struct Peer {
    std::unique_ptr<os::TkvSocket> socket;
    TkvStreamFramer framer{kNetworkMaxPacket};
    // Seed 0 holds until the attach is answered; Serve then replaces the scrambler with one seeded
    // by the connection code.
    TkvScrambler scrambler{0};
    std::vector<std::byte> out;
    // Counts the bytes of out already handed to the socket. It stays at or below out.size() and
    // returns to 0 when out is emptied.
    std::size_t sent = 0;
    os::TkvEventLoop::SourceId id = 0;
  };

  // Takes connections until Accept reports an error, so one readable event can bring in several
  // clients.
  void Accept() {
    for (;;) {
      std::unique_ptr<os::TkvSocket> socket;
      if (listener_->Accept(socket, nullptr) != 0) return;
      auto peer = std::make_shared<Peer>();
      peer->socket = std::move(socket);
      // The callback holds the peer weakly, which leaves peers_ as the lasting owner. An event
      // that comes after Drop finds nothing to lock and does nothing, while an event being served
      // holds the peer until Serve returns.
      std::weak_ptr<Peer> weak = peer;
      loop_->AddSource(peer->socket->Handle(), os::io_events::Readable,
                       [this, weak](std::uint32_t events) {
                         if (auto p = weak.lock()) Serve(p, events);
                       },
                       peer->id);
      peers_.push_back(peer);
    }
  }

  void Drop(const std::shared_ptr<Peer>& peer) {
    // The source is removed before the socket closes, so the loop is not left watching a closed
    // handle.
    loop_->RemoveSource(peer->id);
    peer->socket->Close();
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
  }

  // Appends one framed reply to peer.out without sending it. Serve calls Flush once after
  // draining, so several requests received together are answered with as few sends as the socket
  // allows. Empty data gives a packet of just the header, with a totalLength of 0.
  void Reply(Peer& peer, const TkvPacketHeader& request, std::span<const std::byte> data) {
    TkvPacketHeader h;
    h.messageNumber = request.messageNumber;
    h.totalLength = static_cast<std::uint32_t>(data.size());
    h.packetLength = static_cast<std::uint32_t>(kPacketHeaderSize + data.size());
    h.clientId = request.clientId;
    h.requestId = request.requestId;
    h.kind = kPacketKindReply;
    const std::size_t at = peer.out.size();
    peer.out.resize(at + h.packetLength);
    EncodePacketHeader(h, std::span<std::byte, kPacketHeaderSize>(peer.out.data() + at, kPacketHeaderSize));
    std::copy(data.begin(), data.end(), peer.out.begin() + static_cast<std::ptrdiff_t>(at + kPacketHeaderSize));
    // Only the packet just appended is scrambled; those queued before it have been through the
    // scrambler already.
    peer.scrambler.Apply(std::span<std::byte>(peer.out).subspan(at));
  }

  // Sends what the socket takes and keeps the rest. With 300 bytes queued and 200 accepted before
  // the socket would block, sent stays at 200 and Writable is asked for; the next writable event
  // resumes at byte 200. Once all is sent, Writable is dropped again, so that free buffer space
  // alone does not wake the loop.
  void Flush(Peer& peer) {
    while (peer.sent < peer.out.size()) {
      const os::TkvIoResult r = peer.socket->Send(std::span<const std::byte>(peer.out).subspan(peer.sent));
      if (r.error != 0) break;
      peer.sent += r.bytes;
    }
    const bool pending = peer.sent < peer.out.size();
    if (!pending) {
      peer.out.clear();
      peer.sent = 0;
    }
    loop_->ModifySource(peer.id, os::io_events::Readable | (pending ? os::io_events::Writable : 0));
  }

  void Serve(const std::shared_ptr<Peer>& peer, std::uint32_t events) {
    if ((events & os::io_events::Writable) != 0) Flush(*peer);
    // Closed and Error also go on to Receive, whose result decides whether the peer is dropped.
    if ((events & (os::io_events::Readable | os::io_events::Closed | os::io_events::Error)) == 0) return;
    const os::TkvIoResult r = peer->socket->Receive(peer->framer.Room());
    // This comes before the error test because having nothing to read yet is no reason to drop the
    // peer. Zero bytes without an error means the other side has closed.
    if (r.WouldBlock()) return;
    if (r.error != 0 || r.bytes == 0) {
      Drop(peer);
      return;
    }
    // Commit tells the framer how much of the space from Room was filled. Drain then hands over
    // the packets it can cut from that, so one receive may yield several requests or none.
    peer->framer.Commit(r.bytes);
    peer->framer.Drain([&](TkvFrameKind kind, std::span<std::byte> frame, std::uint32_t) {
      if (kind != TkvFrameKind::Packet) return;
      // The whole frame is unscrambled in place first, since its header is scrambled too and could
      // not be decoded otherwise.
      peer->scrambler.Apply(frame);
      const TkvPacketHeader request =
          DecodePacketHeader(std::span<const std::byte, kPacketHeaderSize>(frame.data(), kPacketHeaderSize));
      if (request.messageNumber == 15) {
        msg::AttachReply attach;
        attach.clientId = ++nextClient_;
        attach.serverVersion = kServerVersion;
        // Each attach gets its own code: the first client 0x5EED0001, the second 0x5EED0002. No
        // lock guards the counter, as only the loop thread runs this.
        attach.connectionCode = 0x5EED0000u + nextClient_;
        attach.lastMessageIntervalMs = 30000;
        attach.keepAliveIntervalMs = 5000;
        attach.keepAliveRetries = 5;
        Reply(*peer, request, EncodeMessage(attach));
        // The change must follow Reply. The client learns the new code from that very packet, so
        // the packet still has to go out under the old seed; from here on both directions use the
        // new one.
        peer->scrambler = TkvScrambler(attach.connectionCode);
      } else if (request.messageNumber == 9) {
        Reply(*peer, request, {});
      } else {
        // The buffer is kept between requests, so after the first one this allocates nothing. Its
        // content is zero bytes; only the size matters to the measurement.
        reply_.resize(replyBytes_);
        Reply(*peer, request, reply_);
      }
    });
    Flush(*peer);
  }

  const std::size_t replyBytes_;
  std::unique_ptr<os::TkvEventLoop> loop_;
  std::unique_ptr<os::TkvSocket> listener_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::byte> reply_;
  std::uint32_t nextClient_ = 0;
  std::thread thread_;
};

std::unique_ptr<EchoServer> g_echo;

// ---- the clients ------------------------------------------------------------------

enum Target { kTabulonTcp = 0, kEchoTcp = 1, kTabulonLocal = 2, kTabulonInline = 3 };

// Uses the server's own options, so that for the single-user target both ends name the same local
// socket folder. The TCP targets differ only in the port they connect to. For kEchoTcp, g_echo
// must already exist.
std::unique_ptr<TkvLegacyTransport> ClientTransport(Target target) {
  Server& server = TheServer();
  auto t = std::make_unique<TkvLegacyTransport>();
  t->SetMode(TkvTransportMode::kvtmSend);
  t->SetProtocolOptions(server.options);
  if (target == kTabulonLocal) {
    t->SetProtocol(TkvTransportProtocol::SingleUser);
  } else {
    t->SetProtocol(TkvTransportProtocol::TcpIp);
    const std::uint16_t port = target == kEchoTcp         ? g_echo->port
                               : target == kTabulonInline ? server.tcpInline.ListenPort()
                                                          : server.tcp.ListenPort();
    t->SetServerName("127.0.0.1:" + std::to_string(port));
  }
  t->Startup();
  return t;
}

// One client's table cursor (the echo server needs none).
struct Session {
  std::unique_ptr<TkvLegacyTransport> transport;
  // Refers to *transport, and being declared after it, is destroyed before it.
  std::unique_ptr<test::TransportClient> client;
  std::uint32_t id = 0;
  std::uint32_t cursor = 0;

  // Stops at the first step that fails and leaves the clean-up to the destructor. For the echo
  // server it ends after the attach: cursor stays 0, and GetForKey still sends a request of the
  // same form.
  bool Open(Target target) {
    transport = ClientTransport(target);
    if (test::Establish(*transport, "bench", 0, 10000, id) != 0) return false;
    client = std::make_unique<test::TransportClient>(*transport, id);
    if (target == kEchoTcp) return true;
    msg::DatabaseOpenRequest open;
    open.alias = "DB";
    open.openMode = kOpenReadOnly;
    open.shareMode = kShareShared;
    msg::DatabaseOpenReply db;
    if (client->Call(open, db) != 0) return false;
    msg::OpenTableRequest table;
    table.databaseId = db.databaseId;
    table.tableName = "SONGS";
    table.indexName = "ByID";
    table.openMode = kOpenReadOnly;
    table.shareMode = kShareShared;
    msg::OpenTableReply opened;
    if (client->Call(table, opened) != 0) return false;
    cursor = opened.cursorId;
    return true;
  }
  std::int32_t GetForKey(std::uint32_t id32) {
    msg::RecordGetForKeyRequest find;
    find.cursorId = cursor;
    find.fieldCount = 1;
    find.recordLength = static_cast<std::uint32_t>(TheServer().layout.RecordLength());
    // The key is passed as a whole record built from the id, with fieldCount 1. It is built inside
    // the timed call, for the echo and Tabulon lines alike, so it weighs on both sides of the
    // ratio.
    find.key = TheServer().Record(id32);
    TkvReply reply;
    return client->Call(find, reply, cursor);
  }
  std::int32_t Check() {
    TkvReply reply;
    return client->Call(msg::CheckSecureCommsRequest{}, reply);
  }
  ~Session() {
    if (transport != nullptr) {
      // An id of 0 means that no connection was established, so there is none to end; the
      // transport is shut down either way.
      if (id != 0) transport->EndConnection(id);
      transport->Shutdown();
    }
  }
};

// The size of the real reply, for the echo server.
std::size_t RealReplyBytes() {
  // Sends the request through the transport itself rather than the client, to see the raw length
  // of the reply data. The header is not counted here because EchoServer::Reply adds its own. The
  // session goes to kTabulonTcp, so this can run before g_echo exists.
  Session s;
  s.Open(kTabulonTcp);
  TkvSendReply reply;
  msg::RecordGetForKeyRequest find;
  find.cursorId = s.cursor;
  find.fieldCount = 1;
  find.recordLength = static_cast<std::uint32_t>(TheServer().layout.RecordLength());
  find.key = TheServer().Record(1);
  s.transport->Request(s.id, MessageNumber(M::RecordGetForKey), EncodeMessage(find), 10000, reply);
  return reply.data.size();
}

// ---- what the lines measured ---------------------------------------------------------

// Every line runs several times, interleaved at random with the others so
// that a noisy neighbour on the machine spreads over all of them; the table
// takes each line's median rate (as Google Benchmark reports it) and the
// percentiles of all its requests' latencies.
std::mutex g_linesMutex;
// Keyed by line name. The threads and repetitions of a line all add to the same vector.
std::map<std::string, std::vector<double>> g_latencies;
// Holds one rate per repetition, under the same line names as g_latencies.
std::map<std::string, std::vector<double>> g_rates;

// LineName("RecordGetForKey", kEchoTcp, 8) gives "RecordGetForKey/echo/8". Register names the
// benchmarks with it and PrintTable looks rates up by it, so a change here keeps the two in step.
std::string LineName(const char* what, Target target, int threads) {
  const char* who = target == kEchoTcp         ? "echo"
                    : target == kTabulonLocal  ? "single-user"
                    : target == kTabulonInline ? "tabulon-no-pool"
                                               : "tabulon";
  return std::string(what) + "/" + who + "/" + std::to_string(threads);
}

class CaptureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and median. They are
      // left out so that Median works on plain runs only.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::lock_guard lock(g_linesMutex);
      // function_name is the registered name without the parts the library appends for iterations,
      // threads and real time, so it equals the key used for g_latencies.
      g_rates[run.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

enum Work { kGetForKey = 0, kCheck = 1 };

// Runs once in each client thread, with a session of its own that is opened before the timed loop.
// A session that fails to open must return here without entering the loop.
void BM_Requests(benchmark::State& state, std::string line, Target target, Work work) {
  Session session;
  if (!session.Open(target)) {
    state.SkipWithError("no connection");
    return;
  }
  // The seed depends only on the thread: thread 0 gets 1, thread 1 gets 7920. Clients thus ask for
  // different keys, while each repetition and each target sees the same sequences.
  std::mt19937 random(static_cast<unsigned>(state.thread_index() * 7919 + 1));
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::int32_t code =
        work == kCheck ? session.Check() : session.GetForKey(static_cast<std::uint32_t>(random() % kRecords + 1));
    const auto t1 = std::chrono::steady_clock::now();
    if (code != 0) {
      state.SkipWithError("request failed");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Latencies are gathered per thread and merged only after the loop, so that this lock adds no
  // waiting to the measured requests.
  std::lock_guard lock(g_linesMutex);
  std::vector<double>& all = g_latencies[line];
  all.insert(all.end(), latencies.begin(), latencies.end());
}

constexpr int kRepetitions = 5;

// The engine's own work, called directly: what the request path adds to.
void BM_Direct(benchmark::State& state) {
  Server& server = TheServer();
  std::uint32_t client = 0, hash = 0, db = 0, cursor = 0, index = 0;
  server.engine->ClientAdd("direct", "user", 0, client, hash);
  const TkvCaller caller = TkvCaller::Client(client);
  server.engine->DatabaseOpen(caller, client, "DB", kOpenReadOnly, kShareShared, 0, db);
  std::vector<std::byte> dictionary, record, bookmark;
  server.engine->OpenTable(caller, db, "SONGS", "ByID", 0, kOpenReadOnly, kShareShared, 0, cursor, dictionary, index);
  // The same seed as client thread 0 in BM_Requests, so this line looks up the same sequence of
  // keys as a single client does.
  std::mt19937 random(1);
  for (auto _ : state) {
    const std::vector<std::byte> key = server.Record(static_cast<std::uint32_t>(random() % kRecords + 1));
    if (server.engine->RecordGetForKey(caller, cursor, false, 1, 0, key, true, kLockNone, record) != 0) {
      state.SkipWithError("lookup failed");
      break;
    }
    server.engine->GetBookmark(caller, cursor, bookmark);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  server.engine->ClientRemove(caller, client);
}

void Register() {
  benchmark::RegisterBenchmark("RecordGetForKey/direct/1", BM_Direct)->Repetitions(kRepetitions)->UseRealTime();
  // Iterations count per thread, so a run makes 10,000, 24,000 or 32,000 requests in all. Fixing
  // them also spares the library its trial runs, whose latencies would otherwise end up in
  // g_latencies.
  for (const auto& [threads, iterations] : std::vector<std::pair<int, int>>{{1, 10000}, {8, 3000}, {64, 500}}) {
    for (Target target : {kEchoTcp, kTabulonTcp, kTabulonInline}) {
      const std::string line = LineName("RecordGetForKey", target, threads);
      benchmark::RegisterBenchmark(line.c_str(), BM_Requests, line, target, kGetForKey)
          ->Threads(threads)
          ->Iterations(iterations)
          ->Repetitions(kRepetitions)
          ->UseRealTime();
    }
  }
  for (Work work : {kCheck, kGetForKey}) {
    for (Target target : {kTabulonTcp, kTabulonLocal}) {
      // The prefix keeps these apart from the load lines: RecordGetForKey over TCP with one client
      // is measured under both names.
      const std::string line =
          LineName(work == kCheck ? "RoundTrip CheckSecureComms" : "RoundTrip RecordGetForKey", target, 1);
      benchmark::RegisterBenchmark(line.c_str(), BM_Requests, line, target, work)
          ->Threads(1)
          ->Iterations(10000)
          ->Repetitions(kRepetitions)
          ->UseRealTime();
    }
  }
}

// ---- idle ---------------------------------------------------------------------------------

double g_idleCpuMs = -1;

void BM_Idle(benchmark::State& state) {
  Server& server = TheServer();
  for (auto _ : state) {
    // 200 attached connections that send nothing more, and 50 send-mode
    // transports, each with its thread and its own attached connection.
    std::vector<std::unique_ptr<os::TkvSocket>> sockets;
    for (int i = 0; i < kIdleConnections; ++i) {
      std::unique_ptr<os::TkvSocket> socket;
      os::TkvNetwork::Default().ConnectTcp(os::TkvSocketAddress::LoopbackIPv4(server.tcp.ListenPort()), 5000, socket);
      msg::AttachRequest attach;
      attach.userName = "idle";
      attach.clientVersion = kServerVersion;
      const std::vector<std::byte> body = EncodeMessage(attach);
      std::vector<std::byte> packet(kPacketHeaderSize + body.size());
      TkvPacketHeader h;
      h.messageNumber = 15;
      h.packetLength = static_cast<std::uint32_t>(packet.size());
      h.totalLength = static_cast<std::uint32_t>(body.size());
      h.requestId = 1;
      EncodePacketHeader(h, std::span<std::byte, kPacketHeaderSize>(packet.data(), kPacketHeaderSize));
      std::copy(body.begin(), body.end(), packet.begin() + kPacketHeaderSize);
      socket->Send(packet);
      // Kept in the vector so that the connections stay open through the measurement; the attach
      // replies are left unread.
      sockets.push_back(std::move(socket));
    }
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kIdleTransports; ++i) {
      sessions.push_back(std::make_unique<Session>());
      // Even numbers use the single-user channel and odd ones TCP/IP, 25 of each.
      sessions.back()->Open(i % 2 == 0 ? kTabulonLocal : kTabulonTcp);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the attaches settle
    // std::clock counts the processor time of the whole process, so server and client threads are
    // both in it. Reading it on either side of the sleep leaves out the set-up and the settling
    // second.
    const std::clock_t before = std::clock();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const std::clock_t after = std::clock();
    g_idleCpuMs = 1000.0 * static_cast<double>(after - before) / CLOCKS_PER_SEC;
    state.counters["cpu_ms"] = g_idleCpuMs;
    // Counts the connections of the tcp transport alone; the single-user sessions are not among
    // them.
    state.counters["connections"] = static_cast<double>(server.tcp.ConnectionCount());
  }
}

// Takes a copy because it sorts. For 50,000 values, p = 0.50 picks index 25,000; the cap matters
// for p = 1, which would otherwise point one past the end.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With the five repetitions this is index 2, the true middle; for an even count it is the upper
  // of the two middle values.
  return values[values.size() / 2];
}

void PrintTable() {
  std::printf("\n%-44s %12s %10s %10s\n", "line (median of runs)", "requests/s", "p50 us", "p99 us");
  std::map<std::string, double> rate;
  for (const auto& [name, rates] : g_rates) {
    rate[name] = Median(rates);
    // A line without recorded latencies, such as the direct one, gets an empty vector here and
    // prints both percentiles as 0.0.
    const std::vector<double>& latencies = g_latencies[name];
    std::printf("%-44s %12.0f %10.1f %10.1f\n", name.c_str(), rate[name], Percentile(latencies, 0.50),
                Percentile(latencies, 0.99));
  }
  std::printf("\nRecordGetForKey over TCP, Tabulon / echo server (target >= 0.70), and without the pool:\n");
  for (int threads : {1, 8, 64}) {
    // A line left out by --benchmark_filter has no entry, and the lookup then yields 0. Hence the
    // test on the divisor before each ratio is printed.
    const double t = rate[LineName("RecordGetForKey", kTabulonTcp, threads)];
    const double n = rate[LineName("RecordGetForKey", kTabulonInline, threads)];
    const double e = rate[LineName("RecordGetForKey", kEchoTcp, threads)];
    if (e > 0) std::printf("  %2d clients: %.2f   (no pool: %.2f)\n", threads, t / e, n / e);
  }
  for (const char* what : {"RoundTrip CheckSecureComms", "RoundTrip RecordGetForKey"}) {
    const double local = rate[LineName(what, kTabulonLocal, 1)];
    const double tcp = rate[LineName(what, kTabulonTcp, 1)];
    if (tcp > 0) std::printf("%s, single-user / TCP rate: %.2f\n", what, local / tcp);
  }
  if (g_idleCpuMs >= 0) {
    // Ten seconds are 10,000 ms, so one percent of a core is 100 ms, which is kIdleSeconds * 10. A
    // reading of 50 ms prints as 0.500%.
    std::printf("Idle: %d connections and %d send-mode transports, %d s: %.1f ms CPU (%.3f%% of one core)\n",
                kIdleConnections, kIdleTransports, kIdleSeconds, g_idleCpuMs, g_idleCpuMs / (kIdleSeconds * 10.0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved runs unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "random_interleaving") != nullptr;
  // Goes in right after the program name and before Initialize reads the arguments. An
  // interleaving flag from the caller, on or off, keeps this one out.
  if (!given) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  TheServer();
  // The echo server needs the reply size when it is built, so the real server has to be up and
  // loaded first.
  g_echo = std::make_unique<EchoServer>(RealReplyBytes());
  Register();
  benchmark::RegisterBenchmark("Idle/200connections+50transports/10s", BM_Idle)->Iterations(1)->UseRealTime();
  CaptureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable();
  // Both servers are torn down while main still runs, so that their threads are stopped before
  // static objects are destroyed.
  g_echo.reset();
  g_server.reset();
  benchmark::Shutdown();
  return 0;
}
