// The remote engine's own behaviour over the in-process pair: the faults it
// mends, the settled operations without a message, and replies read as
// outside input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "access/remote_songs.h"
#include "engine/api/operation_catalogue.h"
#include "net/combined_reply.h"
#include "net/messages.h"

namespace tabulon::test {
namespace {

using M = TkvMessage;

// Looks at the numbers recorded since the last ClearSent, so a test clears the list just before
// the call it wants to observe.
bool SentAny(const InProcessSendTransport& send, M message) {
  const auto sent = send.SentNumbers();
  return std::find(sent.begin(), sent.end(), MessageNumber(message)) != sent.end();
}

// Runs on the RemoteSongs fixture. The usual pattern is to clear the sent list, call the remote
// engine, then look at the list to tell an answer given locally from one fetched from the server.
class RemoteMends : public RemoteSongs {};

// The records go as one block, laid end to end at RecordLength apart, and one result comes back
// for each. The row count is then asked of the server to show that the rows really arrived.
TEST_F(RemoteMends, BatchInsertSendsRecordInsertBatchAndInserts) {
  const std::uint32_t cursor = Cursor("ByID");
  std::vector<std::byte> records;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const auto song = Song(id, "Song " + std::to_string(id));
    records.insert(records.end(), song.begin(), song.end());
  }
  send->ClearSent();
  std::vector<std::int32_t> results;
  ASSERT_EQ(remote->RecordInsertBatch(caller, cursor, 3, records, layout.RecordLength(), results), 0);
  EXPECT_EQ(results, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_TRUE(SentAny(*send, M::RecordInsertBatch));
  EXPECT_FALSE(SentAny(*send, M::RecordDeleteBatch));
  std::uint32_t count = 0;
  ASSERT_EQ(remote->GetTableRecCount(caller, cursor, count), 0);
  EXPECT_EQ(count, 3u);
}

TEST_F(RemoteMends, OversizedBatchInsertIsRefusedWithoutARequest) {
  const std::uint32_t cursor = Cursor("ByID");
  const std::uint32_t length = static_cast<std::uint32_t>(layout.RecordLength());
  // One record more than fits in 65500 bytes. With a record length of 100, 655 records fit and 656
  // would need 65600 bytes, so the call is refused with 9500.
  const std::uint32_t count = 65500 / length + 1;
  std::vector<std::byte> records(std::size_t{count} * length);
  send->ClearSent();
  std::vector<std::int32_t> results;
  EXPECT_EQ(remote->RecordInsertBatch(caller, cursor, count, records, length, results), 9500);
  EXPECT_TRUE(send->SentNumbers().empty());
  // Exactly at the limit it goes.
  const std::uint32_t fits = 65500 / length;
  std::vector<std::byte> some;
  for (std::uint32_t id = 1; id <= fits; ++id) {
    const auto song = Song(id, "x");
    some.insert(some.end(), song.begin(), song.end());
  }
  EXPECT_EQ(remote->RecordInsertBatch(caller, cursor, fits, some, length, results), 0);
  EXPECT_EQ(results.size(), fits);
}

// Reads and writes need the server and answer 292, while closes only have to drop the local proxy
// and so succeed. Two sessions are added but one is closed, leaving the other for ClientRemove to
// deal with.
TEST_F(RemoteMends, ALostConnectionAnswers292ToWritesAndSuccessToCloses) {
  const std::uint32_t cursor = Cursor("ByID");
  ASSERT_EQ(remote->RecordInsert(caller, cursor, kLockNone, Song(1, "One")), 0);
  std::uint32_t session = 0;
  ASSERT_EQ(remote->SessionAdd(caller, client, 0, session), 0);
  std::uint32_t second = 0;
  ASSERT_EQ(remote->SessionAdd(caller, client, 0, second), 0);
  send->DropConnection(client);
  // Cleared after the drop, so the empty lists checked below show that neither the failing calls
  // nor the closes tried to send.
  send->ClearSent();
  EXPECT_EQ(remote->RecordInsert(caller, cursor, kLockNone, Song(2, "Two")), 292);
  EXPECT_EQ(remote->StartTransaction(caller, db, false), 292);
  std::vector<std::byte> record;
  EXPECT_EQ(remote->RecordGetNext(caller, cursor, kLockNone, record), 292);
  EXPECT_TRUE(send->SentNumbers().empty());
  EXPECT_EQ(remote->CursorClose(caller, cursor), 0);
  EXPECT_EQ(remote->DatabaseClose(caller, db), 0);
  EXPECT_EQ(remote->SessionClose(caller, client, second), 0);
  EXPECT_EQ(remote->ClientRemove(caller, client), 0);
  EXPECT_TRUE(send->SentNumbers().empty());
  // Closed proxies are gone.
  EXPECT_EQ(remote->CursorClose(caller, cursor), 15511);
  // A removed client answers unknown client, not 292: the proxy is looked up before the connection
  // matters.
  EXPECT_EQ(remote->ClientRemove(caller, client), 15504);
  // The server heard the client go.
  EXPECT_TRUE(Eventually([&] {
    std::vector<std::byte> stats;
    // Starts at 1 so that a failed statistics call counts as not yet gone and is tried again.
    std::uint32_t clients = 1;
    // The client count is read from byte offset 292 of the statistics (32 + 4 + 256), which has
    // nothing to do with result code 292. It is copied out as bytes, so alignment does not matter.
    if (server.engine.ServerStatistics(stats) == 0) std::memcpy(&clients, stats.data() + 32 + 4 + 256, 4);
    return clients == 0;
  }));
}

// The two cursors are left on different records, the second on 3 and the first on 1, with the
// first read last. A bookmark handed to the wrong cursor would therefore lead to record 1 instead
// of 3.
TEST_F(RemoteMends, AKeptBookmarkAnswersOnlyTheCursorThatAskedForIt) {
  const std::uint32_t first = Cursor("ByID");
  const std::uint32_t second = Cursor("ByID");
  for (std::uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(remote->RecordInsert(caller, first, kLockNone, Song(id, "t")), 0);
  ASSERT_EQ(remote->SetToBegin(caller, first), 0);
  ASSERT_EQ(remote->SetToEnd(caller, second), 0);
  std::vector<std::byte> record;
  ASSERT_EQ(remote->RecordGetPrev(caller, second, kLockNone, record), 0);
  EXPECT_EQ(IdOf(record), 3u);
  ASSERT_EQ(remote->RecordGetNext(caller, first, kLockNone, record), 0);
  EXPECT_EQ(IdOf(record), 1u);
  // The bookmark kept from the read of the first cursor must not answer the
  // second: the request goes out and answers the second's own position.
  send->ClearSent();
  std::vector<std::byte> bookmark;
  ASSERT_EQ(remote->GetBookmark(caller, second, bookmark), 0);
  EXPECT_TRUE(SentAny(*send, M::GetBookmark));
  // A bookmark cannot be checked by its bytes, so the first cursor is moved to it and the record
  // there is read.
  ASSERT_EQ(remote->SetToBookmark(caller, first, bookmark), 0);
  ASSERT_EQ(remote->RecordGet(caller, first, kLockNone, record), 0);
  EXPECT_EQ(IdOf(record), 3u);
  // The cursor that asked gets its kept bookmark without a request.
  ASSERT_EQ(remote->RecordGetNext(caller, second, kLockNone, record), 8706);
  // The read above ran off the end with 8706. Starting over and reading record 1 leaves a fresh
  // bookmark kept for this cursor, which the next call must use.
  ASSERT_EQ(remote->SetToBegin(caller, second), 0);
  ASSERT_EQ(remote->RecordGetNext(caller, second, kLockNone, record), 0);
  send->ClearSent();
  ASSERT_EQ(remote->GetBookmark(caller, second, bookmark), 0);
  EXPECT_TRUE(send->SentNumbers().empty());
}

TEST_F(RemoteMends, EditRightAfterPostLocksTheRecord) {
  const std::uint32_t cursor = Cursor("ByID");
  ASSERT_EQ(remote->RecordInsert(caller, cursor, kLockNone, Song(1, "One")), 0);
  // The insert's reply keeps the stored record; an unlocked read may take
  // it, a locking read goes to the server and locks.
  send->ClearSent();
  std::vector<std::byte> record;
  // The kept record would satisfy a plain read, but taking it here would leave the record unlocked
  // on the server. The sent RecordGet shows that the lock was really asked for.
  ASSERT_EQ(remote->RecordGet(caller, cursor, kLockWrite, record), 0);
  EXPECT_TRUE(SentAny(*send, M::RecordGet));
  // The lock is checked through a second client with its own database and cursor. That cursor is
  // moved to the same record first, since RecordIsLocked asks about the record the cursor is on.
  const std::uint32_t other = AddClient("other");
  const TkvCaller otherCaller = TkvCaller::Client(other);
  std::uint32_t otherDb = 0;
  ASSERT_EQ(remote->DatabaseOpen(otherCaller, other, "DB1", kOpenReadWrite, kShareShared, 0, otherDb), 0);
  const std::uint32_t otherCursor = Cursor("ByID", &otherCaller, otherDb);
  ASSERT_EQ(remote->SetToBegin(otherCaller, otherCursor), 0);
  ASSERT_EQ(remote->RecordGetNext(otherCaller, otherCursor, kLockNone, record), 0);
  bool locked = false;
  ASSERT_EQ(remote->RecordIsLocked(otherCaller, otherCursor, kLockWrite, locked), 0);
  EXPECT_TRUE(locked);
  // Without a lock the kept record answers.
  ASSERT_EQ(remote->RecordInsert(caller, cursor, kLockNone, Song(2, "Two")), 0);
  send->ClearSent();
  ASSERT_EQ(remote->RecordGet(caller, cursor, kLockNone, record), 0);
  EXPECT_EQ(IdOf(record), 2u);
  EXPECT_TRUE(send->SentNumbers().empty());
}

// Each call names an object that exists but belongs to another client, or an ID that was never
// given out. The answer is the code for an unknown object of that kind: 15511 for a cursor, 15508
// for a database, 15504 for a client and 15505 for a session.
TEST_F(RemoteMends, AnotherProxyClientsObjectsAnswerUnknownWithoutARequest) {
  const std::uint32_t cursor = Cursor("ByID");
  const std::uint32_t other = AddClient("other");
  const TkvCaller otherCaller = TkvCaller::Client(other);
  send->ClearSent();
  EXPECT_EQ(remote->SetToBegin(otherCaller, cursor), 15511);
  EXPECT_EQ(remote->StartTransaction(otherCaller, db, false), 15508);
  std::uint32_t session = 0;
  EXPECT_EQ(remote->SessionAdd(otherCaller, client, 0, session), 15504);
  EXPECT_EQ(remote->SessionSetCurrent(caller, client, 0), 15505);
  std::uint32_t statement = 0;
  std::vector<std::byte> reply;
  // No statement with ID 4711 was created, so the lookup fails before anything is sent.
  EXPECT_EQ(remote->SQLExec(caller, 4711, 0, reply), 0x2706);
  (void)statement;
  EXPECT_TRUE(send->SentNumbers().empty());
  // An internal caller goes through the proxy client that owns the object.
  EXPECT_EQ(remote->SetToBegin(TkvCaller::Internal(), cursor), 0);
  EXPECT_TRUE(SentAny(*send, M::SetToBegin));
}

TEST_F(RemoteMends, OperationsWithoutAMessageAreAnsweredHere) {
  const std::uint32_t cursor = Cursor("ByID");
  std::vector<std::byte> entries;
  EXPECT_EQ(remote->RecoveryAliasList(caller, client, entries), 0x3001);
  std::uint32_t size = 0;
  ASSERT_EQ(remote->GetBookmarkSize(caller, cursor, size), 0);
  std::uint32_t local = 0;
  // The cursor ID the remote engine gave out is the server's own, so the local engine can be asked
  // about the same cursor directly and the two sizes compared.
  ASSERT_EQ(server.engine.GetBookmarkSize(TkvCaller::Internal(), cursor, local), 0);
  EXPECT_EQ(size, local);
  // The size is the key length of the active index plus 24, so a 4-byte key gives 28. The cursor
  // was opened on ByID, index 1; after the switch to ByTitle the size must follow index 2.
  EXPECT_EQ(size, layout.Index(1).keyLength + 24u);
  ASSERT_EQ(remote->SwitchToIndex(caller, cursor, "ByTitle", 0, false), 0);
  ASSERT_EQ(remote->GetBookmarkSize(caller, cursor, size), 0);
  EXPECT_EQ(size, layout.Index(2).keyLength + 24u);
  // Starts at 9 so that the 0 expected below has to be written by the call.
  std::uint32_t count = 9;
  ASSERT_EQ(remote->SessionCount(caller, client, count), 0);
  EXPECT_EQ(count, 0u);
  std::uint32_t session = 0;
  ASSERT_EQ(remote->SessionAdd(caller, client, 0, session), 0);
  ASSERT_EQ(remote->SessionCount(caller, client, count), 0);
  EXPECT_EQ(count, 1u);
  std::vector<std::string> names;
  ASSERT_EQ(remote->ServerList(names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"Local"});
}

// The hash goes in as the proof and comes back as the engine's answer: 0 while the server is not
// secure, the user's hash once it is. That is why it is set again before each secure attempt.
TEST_F(RemoteMends, PasswordHashIsProvedAndAnsweredAsTheLocalEngineAnswers) {
  std::uint32_t id = 0;
  std::uint32_t hash = 1234;
  ASSERT_EQ(remote->ClientAdd("c", "anyone", 0, id, hash), 0);
  EXPECT_EQ(hash, 0u);  // not secure
  server.engine.users.push_back({"ALICE", "", "", ElfHash("secret"), user_rights::All});
  server.engine.secure = true;
  hash = ElfHash("secret");
  ASSERT_EQ(remote->ClientAdd("c", "ALICE", 0, id, hash), 0);
  EXPECT_EQ(hash, ElfHash("secret"));
  EXPECT_NE(id, 0u);
  hash = ElfHash("wrong");
  // Starts at 77 to show that a refused add sets the ID to 0 instead of leaving it alone.
  std::uint32_t refused = 77;
  EXPECT_EQ(remote->ClientAdd("c", "ALICE", 0, refused, hash), 10036);
  EXPECT_EQ(refused, 0u);
  hash = ElfHash("secret");
  // An unknown user gets the same 10036 as a wrong password, so the code does not tell the two
  // apart.
  EXPECT_EQ(remote->ClientAdd("c", "NOBODY", 0, refused, hash), 10036);
}

// ---- Replies as outside input ------------------------------------------------------

TEST_F(RemoteMends, AHostileReplyAnswers293AndCopiesNothing) {
  const std::uint32_t cursor = Cursor("ByID");
  // Four rows, so that the batch reads below have something to return and the last count has a
  // known value.
  for (std::uint32_t id = 1; id <= 4; ++id) ASSERT_EQ(remote->RecordInsert(caller, cursor, kLockNone, Song(id, "t")), 0);
  struct Case {
    const char* name;
    M message;
    std::function<void(TkvSendReply&)> tamper;
  };
  // Changes only the record inside a combined reply. The builder writes a new header with a
  // matching size, so the record's length is the one thing wrong and the size check on sub-replies
  // is not what fails.
  const auto firstSub = [](TkvSendReply& reply, const std::function<void(std::vector<std::byte>&)>& change) {
    // The record step is the first sub-reply of the combined reply.
    std::uint32_t size = 0;
    std::memcpy(&size, reply.data.data() + 4, 4);
    // The size at offset 4 includes the 12 bytes in front of the data: a size of 112 means 100
    // bytes of data at offsets 12 to 111. The next sub-reply begins at offset 112 and is carried
    // over unchanged.
    std::vector<std::byte> data(reply.data.begin() + 12, reply.data.begin() + size);
    change(data);
    std::vector<std::byte> rebuilt;
    TkvCombinedReplyBuilder builder(rebuilt);
    builder.Add(MessageNumber(M::RecordGetNext), 0, data);
    rebuilt.insert(rebuilt.end(), reply.data.begin() + size, reply.data.end());
    reply.data = rebuilt;
  };
  // The first two cases leave the framing intact and make the record one byte too short or too
  // long. The third cuts three bytes off the whole reply, so a sub-reply claims more than is
  // there.
  const Case cases[] = {
      {"short record", M::RecordGetNext,
       [&](TkvSendReply& r) { firstSub(r, [](std::vector<std::byte>& d) { d.pop_back(); }); }},
      {"long record", M::RecordGetNext,
       [&](TkvSendReply& r) { firstSub(r, [](std::vector<std::byte>& d) { d.push_back(std::byte{1}); }); }},
      {"sub-size past the data", M::RecordGetNext, [](TkvSendReply& r) { r.data.resize(r.data.size() - 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(remote->SetToBegin(caller, cursor), 0);
    send->SetTamper([&](std::uint32_t number, TkvSendReply& reply) {
      if (number == MessageNumber(c.message)) c.tamper(reply);
    });
    // The single byte 42 is a marker: finding it unchanged after the 293 shows that nothing was
    // copied before the checks had passed.
    std::vector<std::byte> record = {std::byte{42}};
    EXPECT_EQ(remote->RecordGetNext(caller, cursor, kLockNone, record), 293);
    EXPECT_EQ(record, std::vector<std::byte>{std::byte{42}});
    send->SetTamper(nullptr);
  }

  // A batch that claims more records than asked, or than it carries.
  ASSERT_EQ(remote->SetToBegin(caller, cursor), 0);
  for (const std::uint32_t claimed : {3u, 5u}) {
    SCOPED_TRACE(claimed);
    send->SetTamper([&](std::uint32_t number, TkvSendReply& reply) {
      // The record count is the first four bytes of the batch reply. It is set to 3 when 2 records
      // were asked for and to 5 when 4 were, one too many each time.
      if (number == MessageNumber(M::RecordGetBatch)) std::memcpy(reply.data.data(), &claimed, 4);
    });
    std::vector<std::byte> records = {std::byte{7}};
    std::uint32_t got = 99;
    std::int32_t firstError = 99;
    const std::uint32_t asked = claimed == 3 ? 2 : 4;
    EXPECT_EQ(remote->RecordGetBatch(caller, cursor, asked, layout.RecordLength(), records, got, firstError), 293);
    // The count keeps its 99 and the buffer its one byte, so a refused batch leaves both outputs
    // as they were.
    EXPECT_EQ(got, 99u);
    EXPECT_EQ(records.size(), 1u);
    send->SetTamper(nullptr);
  }

  // A bookmark of the wrong length.
  send->SetTamper([&](std::uint32_t number, TkvSendReply& reply) {
    if (number == MessageNumber(M::GetBookmark)) reply.data.resize(reply.data.size() + 1);
  });
  std::vector<std::byte> bookmark;
  ASSERT_EQ(remote->SetToBegin(caller, cursor), 0);
  EXPECT_EQ(remote->GetBookmark(caller, cursor, bookmark), 293);
  EXPECT_TRUE(bookmark.empty());
  send->SetTamper(nullptr);

  // A dictionary that does not load: no cursor proxy, and the server's
  // cursor is closed again.
  send->SetTamper([&](std::uint32_t number, TkvSendReply& reply) {
    // Damages one byte of the open reply after the server has already opened its cursor, which is
    // why that cursor then has to be closed.
    if (number == MessageNumber(M::OpenTable)) reply.data[8] = std::byte{0xFF};
  });
  std::uint32_t opened = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t index = 0;
  EXPECT_EQ(remote->OpenTable(caller, db, "SONGS", "", 0, kOpenReadWrite, kShareShared, 0, opened, dictionary, index),
            293);
  EXPECT_EQ(opened, 0u);
  send->SetTamper(nullptr);
  // The sent list is not cleared in this test and no cursor was closed earlier in it, so a
  // CursorClose found here comes from the failed open.
  EXPECT_TRUE(SentAny(*send, M::CursorClose));

  // A reply of another message number.
  send->SetTamper([&](std::uint32_t number, TkvSendReply& reply) {
    // The hook runs after the transport has matched the reply to its request, so the changed
    // number gets past that match and has to be caught by the remote engine.
    if (number == MessageNumber(M::GetTableRecCount)) reply.messageNumber = MessageNumber(M::SetToBegin);
  });
  std::uint32_t count = 5;
  EXPECT_EQ(remote->GetTableRecCount(caller, cursor, count), 0x2A08);
  EXPECT_EQ(count, 5u);
  send->SetTamper(nullptr);
  // With the hook gone the same call succeeds, so the refused reply did not spoil the connection
  // or the cursor.
  ASSERT_EQ(remote->GetTableRecCount(caller, cursor, count), 0);
  EXPECT_EQ(count, 4u);
}

TEST_F(RemoteMends, AStaleReplyIsDiscardedBeforeTheNextRequest) {
  const std::uint32_t cursor = Cursor("ByID");
  ASSERT_EQ(remote->RecordInsert(caller, cursor, kLockNone, Song(1, "One")), 0);
  // The insert left its record and bookmark steps kept; a request of
  // another number drops them and is answered by its own reply.
  std::uint32_t count = 0;
  ASSERT_EQ(remote->GetTableRecCount(caller, cursor, count), 0);
  EXPECT_EQ(count, 1u);
  send->ClearSent();
  std::vector<std::byte> record;
  // Straight after an insert this unlocked read would be answered from the kept record. The count
  // request in between dropped it, so now the read has to go to the server.
  ASSERT_EQ(remote->RecordGet(caller, cursor, kLockNone, record), 0);
  EXPECT_TRUE(SentAny(*send, M::RecordGet));
}

}  // namespace
}  // namespace tabulon::test
