// End to end in one process: a real engine with a table of songs, the
// server command handler, the pool, and the three listening transports
// (single-user, IPX/SPX on its emulation, TCP/IP); a send-mode transport
// per protocol attaches a client that opens the database and the table,
// walks the records and finds one by key. Then the server shuts down while
// clients of every protocol have requests in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/result_codes.h"
#include "storage/dictionary_stream.h"
#include "support/transport_client.h"
#include "transport_fixture.h"

namespace tabulon {
namespace {

using test::Eventually;
using test::SendModeTransport;
using test::TransportClient;
using test::TransportFixture;
using M = TkvMessage;

// The first test fills a table directly through the engine, then reads it back over each transport
// in turn; the second keeps plugin requests running on six clients while the engine shuts down.
// ClientOf gives a started send-mode transport aimed at the matching listener, and Establish must
// succeed on it before requests can use the client ID it returns. kSongs ties the two halves of
// the first test together: it sets how many records are written and how many the walk must find.
constexpr std::uint32_t kSongs = 50;

class EndToEndTest : public TransportFixture {
 protected:
  // The tests loop over this list too; a protocol added here that is addressed by name also needs
  // a branch in ClientOf.
  std::vector<TkvTransportProtocol> Protocols() const override {
    return {TkvTransportProtocol::SingleUser, TkvTransportProtocol::IpxSpx, TkvTransportProtocol::TcpIp};
  }

  void BeforeStart() override {}

  // DB1 with SONGS of kSongs records, made through the engine by a client
  // of its own.
  void MakeSongs() {
    // The ASSERT macros leave by a plain return, so this function has to stay void.
    const std::uint32_t local = test::AddClient(engine);
    const TkvCaller caller = TkvCaller::Client(local);
    ASSERT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), local, "DB1", Folder("db1"), false), 0);
    std::uint32_t db = 0;
    ASSERT_EQ(engine.DatabaseOpen(caller, local, "DB1", kOpenReadWrite, kShareShared, 0, db), 0);
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(layout), "SONGS"), 0);
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    ASSERT_EQ(engine.OpenTable(caller, db, "SONGS", "ByID", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary,
                               index),
              0);
    // IDs run from 1 without gaps and each title repeats its ID; the walk and the lookup of 37
    // rely on both.
    for (std::uint32_t id = 1; id <= kSongs; ++id) {
      ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, Song(id, "Song " + std::to_string(id))), 0);
    }
    // The reading test waits for the engine's client count to reach zero, which this client would
    // prevent if it stayed.
    ASSERT_EQ(engine.ClientRemove(caller, local), 0);
  }

  std::unique_ptr<TkvLegacyTransport> ClientOf(TkvTransportProtocol protocol) {
    // A copy, so setting the SPX port below leaves the fixture's own options alone.
    TkvProtocolOptions o = options;
    std::string name;
    if (protocol == TkvTransportProtocol::TcpIp) name = "127.0.0.1:" + std::to_string(Tcp().ListenPort());
    if (protocol == TkvTransportProtocol::IpxSpx) {
      name = Ipx().ServerName();
      o.ports.spx = Ipx().ListenPort();  // the offset is 0 here
    }
    auto client = SendModeTransport(protocol, o, name, &log);
    client->Startup();
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
    // macros.
    EXPECT_EQ(client->State(), TkvComponentState::Started);
    return client;
  }

  std::vector<std::byte> Song(std::uint32_t id, const std::string& title) const {
    return test::SongRecord(layout, id, title);
  }
  std::uint32_t IdOf(std::span<const std::byte> record) const { return test::SongIdOf(layout, record); }
  std::string TitleOf(std::span<const std::byte> record) const { return test::SongTitleOf(layout, record); }

  // Encodes the records written and decodes those read, so both sides must use this one layout.
  TkvDataDictionary layout = test::SongsLayout();
};

TEST_F(EndToEndTest, AClientOfEachProtocolOpensTheTableAndReadsItsRecords) {
  MakeSongs();
  for (TkvTransportProtocol protocol : Protocols()) {
    SCOPED_TRACE(std::string(TkvLegacyTransport::DisplayNameOf(protocol)));
    auto transport = ClientOf(protocol);
    std::uint32_t id = 0;
    ASSERT_EQ(test::Establish(*transport, "user", 0, 5000, id), 0) << Dump();
    TransportClient client(*transport, id);

    msg::DatabaseOpenRequest open;
    open.alias = "DB1";
    open.openMode = kOpenReadOnly;
    open.shareMode = kShareShared;
    msg::DatabaseOpenReply database;
    ASSERT_EQ(client.Call(open, database), 0);

    msg::OpenTableRequest table;
    table.databaseId = database.databaseId;
    table.tableName = "SONGS";
    table.indexName = "ByID";
    table.openMode = kOpenReadOnly;
    table.shareMode = kShareShared;
    msg::OpenTableReply cursor;
    ASSERT_EQ(client.Call(table, cursor), 0);
    EXPECT_FALSE(cursor.dictionary.empty());

    msg::SetToBeginRequest begin;
    begin.cursorId = cursor.cursorId;
    TkvReply reply;
    ASSERT_EQ(client.Call(begin, reply), 0);
    std::vector<std::uint32_t> ids;
    // One call more than there are records: the 51st should answer AtEndOfTable. The bound also
    // ends the walk if the end is never reported, and the size check then fails.
    for (std::uint32_t i = 0; i <= kSongs; ++i) {
      msg::RecordGetNextRequest next;
      next.cursorId = cursor.cursorId;
      next.recordLength = static_cast<std::uint32_t>(layout.RecordLength());
      const std::int32_t code = client.Call(next, reply, cursor.cursorId);
      if (code == result::AtEndOfTable) break;
      ASSERT_EQ(code, 0);
      ids.push_back(IdOf(reply.data));
    }
    ASSERT_EQ(ids.size(), kSongs);
    for (std::uint32_t i = 0; i < kSongs; ++i) EXPECT_EQ(ids[i], i + 1);

    msg::RecordGetForKeyRequest find;
    find.cursorId = cursor.cursorId;
    find.fieldCount = 1;
    find.recordLength = static_cast<std::uint32_t>(layout.RecordLength());
    // The key travels as a whole record with only the ID filled in. Its title is empty, so the
    // "Song 37" checked below must come from the table and not from the key sent.
    find.key = Song(37, "");
    ASSERT_EQ(client.Call(find, reply, cursor.cursorId), 0);
    EXPECT_EQ(IdOf(reply.data), 37u);
    EXPECT_EQ(TitleOf(reply.data), "Song 37");

    transport->EndConnection(id);
    // The engine may drop the client a little after EndConnection returns, hence the polling. It
    // also lets the next protocol start from a count of zero.
    ASSERT_TRUE(Eventually([&] { return engine.ClientCount() == 0; }));
    transport->Shutdown();
  }
  // Each walk alone takes 51 calls, so a lower count would mean that a protocol's requests went
  // some other way.
  EXPECT_GE(Tcp().MsgCount(), kSongs);
  EXPECT_GE(Sup().MsgCount(), kSongs);
  EXPECT_GE(Ipx().MsgCount(), kSongs);
}

TEST_F(EndToEndTest, ShuttingTheServerDownWithRequestsInFlightEndsEveryClientsWait) {
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  // The threads keep references to the transports. Growing the vector moves only the pointers, so
  // those references stay valid.
  std::vector<std::unique_ptr<TkvLegacyTransport>> clients;
  std::vector<std::thread> threads;
  for (TkvTransportProtocol protocol : Protocols()) {
    for (int k = 0; k < 2; ++k) {
      clients.push_back(ClientOf(protocol));
      TkvLegacyTransport& transport = *clients.back();
      // k is captured by value because the loop changes it while the thread runs; stop and served
      // outlive the threads, which are joined below.
      threads.emplace_back([&transport, &stop, &served, k] {
        std::uint32_t id = 0;
        if (test::Establish(transport, "user", 0, 5000, id) != 0) return;
        std::vector<std::byte> ask(4);
        StoreU32(ask.data(), k == 0 ? 100 : 80000);
        // Bounded: ends at the first failure (the server going) or after
        // 20 000 requests.
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
          TkvSendReply reply;
          // A failed request is the expected way out once the server goes, so it is not reported
          // as a test failure.
          if (transport.Request(id, test::HoldingPlugin::kBig, ask, 5000, reply) != 0) return;
          served.fetch_add(1);
        }
      });
    }
  }
  // Waits until traffic is really flowing; 200 is far below the 120000 requests the six threads
  // could make, so they are still busy at the shutdown.
  ASSERT_TRUE(Eventually([&] { return served.load() > 200; })) << Dump();
  // stop is still false here, so it is the shutdown that has to end the waits, not the flag.
  engine.Shutdown();
  EXPECT_EQ(Tcp().State(), TkvComponentState::Inactive);
  stop = true;
  // Joined before the client transports shut down, since the threads still call into them.
  for (std::thread& t : threads) t.join();
  for (auto& c : clients) c->Shutdown();
  EXPECT_EQ(engine.ClientCount(), 0u);
}

}  // namespace
}  // namespace tabulon
