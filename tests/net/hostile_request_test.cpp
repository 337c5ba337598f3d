// Requests from a peer that lies: each is answered 9986 without data, or
// dropped, with the connection's unfinished messages kept within the caps,
// and the next honest request is served.
#include <limits>

#include "net_fixture.h"

namespace tabulon {
namespace {

using test::Concat;
using test::Hex;
using test::NetFixture;
using test::TestClient;
using M = TkvMessage;

// Used for both the transport's assembly limit and the handler's message limit, so a total of kCap
// + 1 is one byte over either of them.
constexpr std::size_t kCap = 1 << 20;
constexpr std::int32_t kBad = 9986;

class HostileRequestTest : public NetFixture {
 protected:
  // NetFixture::SetUp calls this before engine.Startup, so the limits hold before the first packet
  // arrives.
  void BeforeStart() override {
    transport.SetAssemblyLimits({kCap, 16});
    handler.SetMaxMessageBytes(kCap);
  }
};

std::vector<std::byte> Zeros(std::size_t n) { return std::vector<std::byte>(n); }

// A first packet announcing total bytes and carrying data.
std::vector<std::byte> FirstPacket(std::uint32_t number, std::uint32_t requestId, std::uint32_t clientId,
                                   std::uint32_t total, std::span<const std::byte> data) {
  // Total is taken as given and not compared with data.size(), which lets a case announce far more
  // than it sends.
  TkvPacketHeader h;
  h.messageNumber = number;
  h.requestId = requestId;
  h.clientId = clientId;
  h.totalLength = total;
  // The packet length counts the 32-byte header too: 10 data bytes give 42.
  h.packetLength = static_cast<std::uint32_t>(32 + data.size());
  h.first = true;
  // With last unset the message stays unfinished until further packets come, and the cases rely on
  // that.
  h.last = false;
  std::vector<std::byte> packet(32);
  EncodePacketHeader(h, std::span<std::byte, 32>(packet.data(), 32));
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// The cases share one attached connection and run in order, so each also shows that the lies
// before it did not spoil the connection for later requests.
TEST_F(HostileRequestTest, EachLieIsRefusedAndTheNextRequestIsServed) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  const std::uint32_t me = client.connection->ClientId();
  // Builds a sender that runs only when the loop reaches its case. It copies the message and bytes
  // but refers to client. SendRaw frames the bytes with correct headers, so the lie sits in the
  // body alone.
  const auto body = [&](M message, std::vector<std::byte> bytes) {
    return [&client, message, bytes] { client.SendRaw(MessageNumber(message), bytes); };
  };
  // A real stored dictionary, so the restructure cases fail because of the cut or the field map
  // behind it, not because of made-up dictionary bytes.
  const std::vector<std::byte> songs = [] {
    TkvDataDictionary d = test::SongsLayout();
    return SaveDictionary(d);
  }();

  struct Case {
    const char* what;
    std::function<void()> send;
    std::optional<std::int32_t> reply;  // nothing: dropped without a reply
  };
  // Numbers in the bodies are little-endian, and several products are chosen to wrap in 32 bits.
  // For RecordInsertBatch, 65536 x 65536 becomes 0; for RecordDeleteBatch, 0x80000001 x 2 becomes
  // 2, exactly the bytes that follow. A size check done in 32 bits would accept both. The
  // GetBookmark body is well formed, so it gets past decoding and fails on the cursor instead.
  const Case cases[] = {
      {"a fixed field cut short", body(M::SessionSetTimeout, Hex("01 00 00")), kBad},
      {"a short string's length byte of its whole field",
       body(M::DatabaseOpen, Concat({Hex("20"), Zeros(31), Hex("01 01 00 00 00 00")})), kBad},
      {"a NUL inside a short string",
       body(M::DatabaseOpen, Concat({Hex("03 41 00 42"), Zeros(28), Hex("01 01 00 00 00 00")})), kBad},
      {"a bookmark size past the data", body(M::SetToBookmark, Hex("01 00 00 00  ff ff ff ff  00 00")), kBad},
      {"a cursor count past the data",
       body(M::StartTransactionWith, Hex("01 00 00 00  00  00 00 00 40  01 00 00 00")), kBad},
      {"records count x length past the data",
       body(M::RecordInsertBatch, Hex("01 00 00 00  00 00 01 00  00 00 01 00  00 00")), kBad},
      {"bookmarks count x length past 2^32",
       body(M::RecordDeleteBatch, Hex("01 00 00 00  01 00 00 80  02 00 00 00  00 00")), kBad},
      {"two bookmarks of a size past the data",
       body(M::CompareBookmarks, Hex("01 00 00 00  08 00 00 00  01 02 03 04 05 06 07 08")), kBad},
      {"range keys past the data",
       body(M::SetRange, Hex("01 00 00 00 00  01 00 00 00  00 00 00 00  10 00 00 00  01"
                             "01 00 00 00  00 00 00 00  10 00 00 00  01  aa bb")),
       kBad},
      {"a dictionary cut short",
       body(M::RestructureTable,
            Concat({Hex("01 00 00 00  01 54"), Zeros(30), std::span(songs).first(songs.size() / 2)})),
       kBad},
      {"a field map counting texts that are not there",
       body(M::RestructureTable, Concat({Hex("01 00 00 00  01 54"), Zeros(30), songs, Hex("ff 00 00 00  01 41")})),
       kBad},
      {"a file name past the data", body(M::AddFileBLOB, Hex("01 00 00 00  40 61 62 63")), kBad},
      {"an attach one byte short", body(M::Attach, Zeros(71)), kBad},
      {"a bookmark of a size no cursor has", body(M::GetBookmark, Hex("01 00 00 00  ff ff ff ff")),
       result::UnknownCursorId},
      {"a total above max_message_bytes, then its later packet",
       [&] {
         // The refusal has to come from this packet's announced total, as only 100 bytes of data
         // are sent.
         client.SendPacket(FirstPacket(MessageNumber(M::BuildTable), 9001, me, kCap + 1, Zeros(100)));
         // Built by hand because FirstPacket always sets first. The same message number, request
         // ID and client ID tie it to the refused message.
         TkvPacketHeader h;
         h.messageNumber = MessageNumber(M::BuildTable);
         h.requestId = 9001;
         h.clientId = me;
         h.totalLength = kCap + 1;
         h.first = false;
         h.packetLength = 32 + 100;
         std::vector<std::byte> packet(32);
         EncodePacketHeader(h, std::span<std::byte, 32>(packet.data(), 32));
         // Adds 100 zero bytes behind the encoded header, so the real size matches the
         // packetLength of 132 and the packet is not dropped for its length.
         packet.resize(132);
         client.SendPacket(packet);  // ignored: no partial holds it
       },
       kBad},
      {"a total of 4 GiB - 1 in one small packet",
       [&] {
         // Only 16 bytes arrive, so the answer must rest on the announced total and not on what
         // has been received.
         client.SendPacket(FirstPacket(MessageNumber(M::BuildTable), 9002, me,
                                       std::numeric_limits<std::uint32_t>::max(), Zeros(16)));
       },
       kBad},
      {"sixteen unfinished messages, then a seventeenth",
       [&] {
         // Different request IDs make these seventeen separate messages. Together they announce 17
         // x 1000 = 17000 bytes, far below kCap, so it is the limit of 16 messages that is hit.
         // The first sixteen get no reply, the seventeenth gets one.
         for (std::uint32_t id = 0; id < 17; ++id) {
           client.SendPacket(FirstPacket(MessageNumber(M::BuildTable), 9100 + id, me, 1000, Zeros(10)));
         }
       },
       kBad},
      {"a malformed packet (its length says 16)",
       [&] {
         std::vector<std::byte> packet = FirstPacket(MessageNumber(M::CheckSecureComms), 9200, me, 0, {});
         // Overwrites the low byte of the packet length, turning 32 into 16, which is less than
         // the header itself.
         packet[4] = std::byte{16};
         // Calls the transport directly because SendPacket discards the return value, and here the
         // false is part of what is tested.
         EXPECT_FALSE(transport.ReceivePacket(client.connection, packet, 0));
       },
       std::nullopt},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case with a cleared connection, so a packet read below belongs to this case.
    client.connection->Clear();
    c.send();
    if (c.reply) {
      ASSERT_TRUE(client.ReceiveReply());
      EXPECT_EQ(client.lastHeader.result, *c.reply);
      EXPECT_EQ(client.lastHeader.totalLength, 0u);  // without data
    }
    // After a refusal this proves there was exactly one reply; for a dropped packet it is the
    // check that none came.
    EXPECT_FALSE(client.AnyReplyWithin(std::chrono::milliseconds(30)));
    // ReceiveReply has queued the refusal, and Call looks for kept replies before it sends, so the
    // queue is emptied before the honest request.
    client.replies.Clear();
    // What the connection may hold of unfinished messages stays bounded.
    EXPECT_LE(transport.MessageQueue().PartialCount(client.connection.get()), 16u);
    // This counts what the messages announce, not what has arrived, so a peer cannot reserve more
    // than the cap with small packets.
    EXPECT_LE(transport.MessageQueue().AnnouncedBytes(client.connection.get()), kCap);
    // The next honest request is served.
    TkvReply reply;
    // After the case with seventeen messages this request must still get through, although the
    // unfinished ones were never completed.
    EXPECT_EQ(client.Call(msg::CheckSecureCommsRequest{}, reply), 0);
  }
  // The connection goes: every unfinished message of it goes too.
  transport.ConnectionGone(client.connection);
  // The client still owns the connection, so the pointer remains a valid key for the lookup after
  // ConnectionGone.
  EXPECT_EQ(transport.MessageQueue().PartialCount(client.connection.get()), 0u);
}

// Oversized counts and lengths are not refused here: the calls succeed and the reply is cut to
// size.
TEST_F(HostileRequestTest, CountsAndLengthsAskedForAreCutToWhatAReplyCarries) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  Folder("db1");
  ASSERT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), client.connection->ClientId(), "DB1", Home() + "/db1", false), 0);
  msg::DatabaseOpenRequest open;
  open.alias = "DB1";
  open.openMode = kOpenReadWrite;
  open.shareMode = kShareShared;
  msg::DatabaseOpenReply db;
  ASSERT_EQ(client.Call(open, db), 0);
  const TkvDataDictionary layout = test::SongsLayout();
  // Uses the client's own ID, because the database was opened by that client over the wire.
  ASSERT_EQ(engine.BuildTable(TkvCaller::Client(client.connection->ClientId()), db.databaseId, false,
                              SaveDictionary(layout), "SONGS"),
            0);
  msg::OpenTableRequest table;
  table.databaseId = db.databaseId;
  table.tableName = "SONGS";
  table.openMode = kOpenReadWrite;
  table.shareMode = kShareShared;
  msg::OpenTableReply cursor;
  ASSERT_EQ(client.Call(table, cursor), 0);
  const std::uint32_t recordLength = static_cast<std::uint32_t>(layout.RecordLength());
  std::vector<std::byte> records;
  // A reply cap of 64 KiB: 3000 records are more than it holds.
  constexpr std::size_t kReplyCap = 64 * 1024;
  handler.SetMaxMessageBytes(kReplyCap);
  constexpr std::uint32_t kRecords = 3000;
  for (std::uint32_t id = 1; id <= kRecords; ++id) {
    std::vector<std::byte> r(recordLength);
    // ClearRecord comes first; after SetField it would wipe the number just stored.
    layout.ClearRecord(r);
    std::byte number[4];
    std::memcpy(number, &id, 4);
    layout.SetField(r, 0, number);
    records.insert(records.end(), r.begin(), r.end());
  }
  std::vector<std::int32_t> results;
  // Goes straight to the engine, so the lowered message cap does not apply to this large batch.
  ASSERT_EQ(engine.RecordInsertBatch(TkvCaller::Client(client.connection->ClientId()), cursor.cursorId, kRecords,
                                     records, recordLength, results),
            0);

  msg::SetToBeginRequest begin;
  begin.cursorId = cursor.cursorId;
  TkvReply reply;
  ASSERT_EQ(client.Call(begin, reply), 0);
  msg::RecordGetBatchRequest batch;
  batch.cursorId = cursor.cursorId;
  // Multiplied by the record length this passes 2^32, so the handler has to limit the count before
  // it sizes a buffer.
  batch.count = std::numeric_limits<std::uint32_t>::max();
  batch.recordLength = recordLength;
  msg::RecordGetBatchReply got;
  ASSERT_EQ(client.Call(batch, got), 0);
  // Eight bytes of the reply are not records, and only whole records count. With records of 100
  // bytes it would be (65536 - 8) / 100 = 655.
  EXPECT_EQ(got.countGot, (kReplyCap - 8) / recordLength);
  EXPECT_LE(got.records.size() + 8, kReplyCap);

  // A record length of 0 asks for no record back, and a huge one gets the
  // engine's record, not a buffer of that size.
  ASSERT_EQ(client.Call(begin, reply), 0);
  msg::RecordGetNextRequest next;
  next.cursorId = cursor.cursorId;
  next.recordLength = std::numeric_limits<std::uint32_t>::max();
  ASSERT_EQ(client.Call(next, reply, cursor.cursorId), 0);
  EXPECT_EQ(reply.data.size(), recordLength);
  // Drops whatever is still queued after the read, so the delete below is answered by its own
  // reply.
  client.replies.Clear();
  msg::RecordDeleteRequest del;
  del.cursorId = cursor.cursorId;
  del.recordLength = 0;
  ASSERT_EQ(client.Call(del, reply), 0);
  EXPECT_TRUE(reply.data.empty());
}

TEST_F(HostileRequestTest, AnUnknownKindByteIsLoggedAndTakenAsARequest) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  TkvPacketHeader h;
  h.messageNumber = MessageNumber(M::CheckSecureComms);
  h.clientId = client.connection->ClientId();
  h.requestId = 5;
  h.kind = 7;
  std::vector<std::byte> packet(32);
  EncodePacketHeader(h, std::span<std::byte, 32>(packet.data(), 32));
  // The fixture gives the transport no log, so this test attaches one, after Attach and just
  // before the odd packet.
  transport.SetEventLog(&log);
  client.SendPacket(packet);
  ASSERT_TRUE(client.ReceiveReply());
  EXPECT_EQ(client.lastHeader.result, 0);
  EXPECT_TRUE(log.Contains(" Bad msg type 7, Clnt " + std::to_string(h.clientId) + ", Msg 9\r\n"));
  // TearDown detaches the log from the engine, handler and pool but not from the transport, so it
  // is undone here.
  transport.SetEventLog(nullptr);
}

}  // namespace
}  // namespace tabulon
