// The remote engine over the real transports, the single-user channel and
// TCP/IP on loopback, to a server in this process: a refused log-in, no
// server, a connection the server drops (292 to every later write, success
// to the closes), several proxy clients on one transport losing their
// connections mid-way, and a client bound to this process's own server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "access/access_error.h"
#include "access/client.h"
#include "access/database.h"
#include "access/loopback_front.h"
#include "access/own_server.h"
#include "access/remote_server_engine.h"
#include "access/session.h"
#include "access/table.h"
#include "base/elf_hash.h"
#include "engine/engine_test_util.h"
#include "engine/songs_fixture.h"

namespace tabulon::test {
namespace {

// Runs a remote engine against a real server engine in the same process, once for each transport
// protocol given as the test parameter. SetUp prepares DB1 and an empty SONGS table directly on
// the server engine, then joins the remote engine to the front through a sending transport. The
// tests act through the remote engine and check its return codes, its proxy count and the server's
// own client count. That count includes the client SetUp adds, so an otherwise idle server shows
// 1, not 0. TearDown takes the client side down before the server side.
class RemoteOverTransport : public ::testing::TestWithParam<TkvTransportProtocol> {
 protected:
  void SetUp() override {
    engine.Startup();
    ASSERT_EQ(engine.State(), TkvComponentState::Started);
    std::uint32_t hash = 0;
    ASSERT_EQ(engine.ClientAdd("setup", "", 0, setup, hash), 0);
    const std::string folder = home + "/db1";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), setup, "DB1", folder, false), 0);
    std::uint32_t database = 0;
    ASSERT_EQ(engine.DatabaseOpen(TkvCaller::Client(setup), setup, "DB1", kOpenReadWrite, kShareShared, 0, database), 0);
    ASSERT_EQ(engine.BuildTable(TkvCaller::Client(setup), database, false, SaveDictionary(layout), "SONGS"), 0);
    // Only the database is closed; the setup client itself stays logged in until TearDown and is
    // part of every client count the tests read.
    ASSERT_EQ(engine.DatabaseClose(TkvCaller::Client(setup), database), 0);
    send = front.SendTransport(GetParam(), &log);
    send->Startup();
    ASSERT_EQ(send->State(), TkvComponentState::Started);
    remote = std::make_unique<TkvRemoteServerEngine>();
    remote->SetTransport(send.get());
    remote->Startup();
  }
  // The remote engine was given a plain pointer to the transport, so it goes first. The pool ends
  // before the engine it serves. One test has already destroyed the pool and shut the engine down,
  // so these calls must bear being made a second time.
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& text : log.Texts()) std::cerr << "log: " << text;
    }
    remote.reset();
    send->Shutdown();
    send->Destroy();
    send.reset();
    engine.ClientRemove(TkvCaller::Internal(), setup);
    front.pool.Destroy();
    engine.Shutdown();
  }

  // Returns the remote engine's code and leaves the new client in id. The hash needs a variable of
  // its own because ClientAdd takes it by reference; 5000 is the time-out.
  std::int32_t AddClient(const std::string& user, const std::string& password, std::uint32_t& id) {
    std::uint32_t hash = ElfHash(password);
    return remote->ClientAdd("remote", user, 5000, id, hash);
  }
  // Builds a raw record: field 0 takes the four bytes of the id, field 1 a length byte followed by
  // the characters. "one" becomes the byte 3 and then o, n, e. One length byte means a title can
  // have at most 255 characters.
  std::vector<std::byte> Song(std::uint32_t id, const std::string& title) const {
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    layout.ClearRecord(record);
    std::byte number[4];
    std::memcpy(number, &id, 4);
    layout.SetField(record, 0, number);
    std::vector<std::byte> text(title.size() + 1);
    text[0] = static_cast<std::byte>(title.size());
    std::memcpy(text.data() + 1, title.data(), title.size());
    layout.SetField(record, 1, text);
    return record;
  }
  // A client of the remote engine with DB1 and a cursor on SONGS.
  struct Opened {
    std::uint32_t client = 0, database = 0, cursor = 0;
  };
  // Stops at the first step that fails and undoes nothing, so after a false result the ids already
  // stored in o may still be live. The cursor is on the ByTitle index.
  bool Open(Opened& o, const std::string& user = "user") {
    if (AddClient(user, "", o.client) != 0) return false;
    const TkvCaller me = TkvCaller::Client(o.client);
    if (remote->DatabaseOpen(me, o.client, "DB1", kOpenReadWrite, kShareShared, 0, o.database) != 0) return false;
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    return remote->OpenTable(me, o.database, "SONGS", "ByTitle", 0, kOpenReadWrite, kShareShared, 0, o.cursor,
                             dictionary, index) == 0;
  }

  CaptureLog log{os::TkvClock::Default()};
  TestEngine engine{Options(nullptr, 0)};
  // Taken from the engine's configuration folder, so it must be declared after engine and before
  // front, which receives it.
  std::string home = std::filesystem::canonical(engine.ConfigFolder().path()).string();
  LoopbackFront front{engine, home, &log};
  TkvDataDictionary layout = SongsLayout();
  std::uint32_t setup = 0;
  // Declared before remote, so that destruction in reverse order also drops the remote engine
  // before the transport it points to.
  std::unique_ptr<TkvLegacyTransport> send;
  std::unique_ptr<TkvRemoteServerEngine> remote;
};

TEST_P(RemoteOverTransport, ARefusedLogInAnswers10036AndLeavesNoClient) {
  engine.users.push_back({"ALICE", "", "", ElfHash("secret"), user_rights::All});
  engine.secure = true;
  const std::uint32_t before = engine.ClientCount();
  // Starts away from zero so that the check below proves a refused log-in clears the id.
  std::uint32_t id = 77;
  EXPECT_EQ(AddClient("ALICE", "wrong", id), 10036);
  EXPECT_EQ(id, 0u);
  // An unknown user gets the same code as a wrong password.
  EXPECT_EQ(AddClient("NOBODY", "secret", id), 10036);
  EXPECT_EQ(remote->ProxyClientCount(), 0u);
  // The refusal can reach the caller before the server has dropped its client entry, hence a wait
  // and not a plain comparison.
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == before; }));
  ASSERT_EQ(AddClient("ALICE", "secret", id), 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(engine.ClientCount(), before + 1);
  EXPECT_EQ(remote->ClientRemove(TkvCaller::Client(id), id), 0);
}

TEST_P(RemoteOverTransport, WithoutAServerTheLogInFailsWithinItsTimeOut) {
  // The server goes away only after SetUp has started the sending transport, so the log-in itself
  // has to find out that nobody answers.
  front.pool.Destroy();
  engine.Shutdown();
  std::uint32_t id = 77;
  std::uint32_t hash = ElfHash("");
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t code = remote->ClientAdd("remote", "user", 1500, id, hash);
  EXPECT_NE(code, 0);
  EXPECT_EQ(id, 0u);
  // The limit is far above the time-out of 1500 passed in; it catches a call that hangs without
  // failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(remote->ProxyClientCount(), 0u);
}

TEST_P(RemoteOverTransport, AConnectionTheServerDropsAnswers292ToWritesAndSuccessToTheCloses) {
  Opened o;
  ASSERT_TRUE(Open(o));
  const TkvCaller me = TkvCaller::Client(o.client);
  ASSERT_EQ(remote->RecordInsert(me, o.cursor, kLockNone, Song(1, "one")), 0);
  front.HangUpAll(GetParam());
  // The loss is seen by the next call at the latest.
  ASSERT_TRUE(Eventually([&] { return remote->RecordInsert(me, o.cursor, kLockNone, Song(2, "two")) == 292; }));
  EXPECT_EQ(remote->StartTransaction(me, o.database, false), 292);
  std::vector<std::byte> record;
  EXPECT_EQ(remote->SetToBegin(me, o.cursor), 292);
  // The closes run in the usual order, cursor, database, client, and each reports success although
  // the server can no longer be reached, so ordinary clean-up code needs no special case.
  EXPECT_EQ(remote->CursorClose(me, o.cursor), 0);
  EXPECT_EQ(remote->DatabaseClose(me, o.database), 0);
  EXPECT_EQ(remote->ClientRemove(me, o.client), 0);
  // The server let the client go; the first record stayed, the second never came.
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
  // Logs in anew through the same remote engine and transport, which shows that a lost connection
  // does not spoil them for later clients.
  Opened again;
  ASSERT_TRUE(Open(again));
  const TkvCaller me2 = TkvCaller::Client(again.client);
  ASSERT_EQ(remote->SetToBegin(me2, again.cursor), 0);
  ASSERT_EQ(remote->RecordGetNext(me2, again.cursor, kLockNone, record), 0);
  EXPECT_EQ(remote->RecordGetNext(me2, again.cursor, kLockNone, record), result::AtEndOfTable);
  EXPECT_EQ(remote->ClientRemove(me2, again.client), 0);
}

TEST_P(RemoteOverTransport, EveryCallOfSeveralClientsEndsWhenTheServerDropsThemMidWay) {
  constexpr int kClients = 4;
  constexpr int kMaxRounds = 2000;
  std::atomic<int> rounds{0};
  std::atomic<bool> unexpected{false};
  std::vector<std::future<int>> workers;
  for (int c = 0; c < kClients; ++c) {
    // Each worker has its own client, database and cursor. The number c is captured by value
    // because the loop goes on changing it while the workers run; the shared flags are atomic. A
    // failed Open gives -1, which the main thread turns into a test failure.
    workers.push_back(std::async(std::launch::async, [&, c]() -> int {
      Opened o;
      if (!Open(o, "worker" + std::to_string(c))) return -1;
      const TkvCaller me = TkvCaller::Client(o.client);
      int done = 0;
      for (int i = 0; i < kMaxRounds; ++i) {
        // Gives every worker its own range of ids: worker 2 starts at 200001 and, with at most
        // 2000 rounds, ends at 202000, well short of worker 3's 300001.
        const std::uint32_t songId = static_cast<std::uint32_t>(c * 100000 + i + 1);
        std::int32_t code = remote->RecordInsert(me, o.cursor, kLockNone, Song(songId, "t" + std::to_string(c)));
        std::vector<std::byte> record;
        // Each step runs only if the one before gave 0, so code ends up holding the first failure
        // of the round.
        if (code == 0) code = remote->RecordGet(me, o.cursor, kLockNone, record);
        if (code == 0) code = remote->SetToBegin(me, o.cursor);
        if (code == 0) code = remote->RecordGetNext(me, o.cursor, kLockNone, record);
        ++rounds;
        // 292 is the expected end of the loop. Another failure is noted and the loop goes on.
        if (code == 292) break;
        if (code != 0) unexpected = true;
        ++done;
      }
      if (remote->CursorClose(me, o.cursor) != 0 || remote->DatabaseClose(me, o.database) != 0 ||
          remote->ClientRemove(me, o.client) != 0) {
        unexpected = true;
      }
      return done;
    }));
  }
  const auto started = std::chrono::steady_clock::now();
  // Waits until the workers have done 40 rounds between them, so the drop falls amid running
  // calls; after 20 seconds it goes ahead anyway.
  while (rounds.load() < 40 && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  front.HangUpAll(GetParam());
  for (auto& worker : workers) {
    // A call that never returned after the drop would show here as a future that is not ready.
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GE(worker.get(), 0);
  }
  EXPECT_FALSE(unexpected.load());
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(remote->ProxyClientCount(), 0u);
  // The one client left is the one SetUp added.
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteOverTransport,
                         ::testing::Values(TkvTransportProtocol::SingleUser, TkvTransportProtocol::TcpIp),
                         [](const ::testing::TestParamInfo<TkvTransportProtocol>& info) {
                           return std::string(info.param == TkvTransportProtocol::TcpIp ? "TcpIp" : "SingleUser");
                         });

// A client bound to this process's own server logs in with what its caller
// gives and works on the tables as any client does.
class OwnServer : public RemoteOverTransport {};

TEST_P(OwnServer, AClientBoundToTheOwnServerLogsInAndReadsAndWritesTables) {
  engine.users.push_back({"MAINT", "", "", ElfHash("pw"), user_rights::All});
  engine.secure = true;
  const std::uint32_t before = engine.ClientCount();
  {
    TkvClient client;
    client.SetClientName("Own");
    // Without retries the first refusal comes straight out of Open as an exception.
    client.SetPasswordRetries(0);
    BindToOwnServer(client, front.Listening(TkvTransportProtocol::SingleUser));
    // Empty by default: refused on a secure server.
    try {
      client.Open();
      ADD_FAILURE() << "an empty log-in was taken";
    } catch (const EkvDataAccessError& e) {
      EXPECT_EQ(e.Code(), result::UnknownUserOrPassword);
    }
    // Binding the same client again replaces the empty log-in that was just refused.
    BindToOwnServer(client, front.Listening(TkvTransportProtocol::SingleUser), "MAINT", "pw");
    // The components find each other by name: the table names Own1 and OwnSession, the database
    // OwnSession, the session the client Own.
    TkvSession session;
    session.SetSessionName("OwnSession");
    session.SetClientName("Own");
    TkvDatabase db;
    db.SetDatabaseName("Own1");
    db.SetSessionName("OwnSession");
    db.SetAliasName("DB1");
    TkvTable table;
    table.SetDatabaseName("Own1");
    table.SetSessionName("OwnSession");
    table.SetTableName("SONGS");
    table.SetIndexName("ByID");
    // Nothing was opened before this, so opening the table has to bring up the client too, which
    // the next two checks confirm with one more client on the server.
    table.Open();
    EXPECT_TRUE(client.Active());
    EXPECT_EQ(engine.ClientCount(), before + 1);
    table.Append();
    table.SetFieldValue("ID", TkvValue::Integer(5));
    table.SetFieldValue("Title", TkvValue::Text("Five"));
    table.Post();
    // SONGS was empty, so the first record can only be the one just posted.
    table.First();
    EXPECT_EQ(table.FieldValue("Title").AsText(), "Five");
    table.Close();
    db.Close();
    session.Close();
    client.Close();
  }
  ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == before; }));
  // A transport that is not the server's single-user one is refused.
  TkvClient other;
  EXPECT_THROW(BindToOwnServer(other, front.Listening(TkvTransportProtocol::TcpIp)), EkvException);
}

// OwnServer is a type of its own so that its test runs with the single-user transport only and not
// with both protocols.
INSTANTIATE_TEST_SUITE_P(SingleUser, OwnServer, ::testing::Values(TkvTransportProtocol::SingleUser),
                         [](const ::testing::TestParamInfo<TkvTransportProtocol>&) { return std::string("Channel"); });

}  // namespace
}  // namespace tabulon::test
