// Every message of the catalogue, in-process, from request packets through
// assembly, the thread pool and the command handler to a real engine with
// real tables, and back through reply packets and the client's reply
// queue: one table of cases run in order against one server.
//
// The SQL operations round-trip to 0x3C66 (no SQL engine is attached to
// this engine); every other operation answers as the local engine does.
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "engine/api/wire_records.h"
#include "net_fixture.h"
#include "storage/dictionary_stream.h"

namespace tabulon {
namespace {

using test::NetFixture;
using test::SongsLayout;
using test::TestClient;
using M = TkvMessage;

// Drives a server through an ordered list of Case entries, each holding a message, a function that
// builds its request, the expected result code and an optional reply check. The checks store
// identifiers in a shared State, and later requests read them from there, so the order of the
// entries is part of the test: moving or dropping one can break those after it. Some operations
// also leave further replies in the client's queue, filed by message and cursor, which a check
// takes out or a later call uses up. After the list come the messages that get no reply, and
// finally the set of numbers sent is held against the whole catalogue.
constexpr std::int32_t kNoSql = result::NoSqlEngine;                 // 0x3C66

// Adds to the fixture what is needed to build and read records of the song layout, where field 0
// is a 32-bit ID and field 1 the title.
class RoundTripTest : public NetFixture {
 protected:
  // Builds a whole record, which also serves as a search key: with a field count of 1 only the
  // leading key field matters, so Song(20, "") is enough to look up ID 20.
  std::vector<std::byte> Song(std::uint32_t id, const std::string& title) const {
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    // Cleared first, so that whatever the two SetField calls do not cover has a defined content.
    layout.ClearRecord(record);
    std::byte number[4];
    std::memcpy(number, &id, 4);
    layout.SetField(record, 0, number);
    // The title is stored with a length byte in front: "Beta" becomes 04 42 65 74 61. The length
    // has to fit in that one byte.
    std::vector<std::byte> text(title.size() + 1);
    text[0] = static_cast<std::byte>(title.size());
    std::memcpy(text.data() + 1, title.data(), title.size());
    layout.SetField(record, 1, text);
    return record;
  }
  // The reverse of Song for the ID. It expects a full record, since the layout finds the field by
  // its position in it.
  std::uint32_t IdOf(std::span<const std::byte> record) const {
    std::byte number[4];
    layout.GetField(record, 0, number);
    std::uint32_t id = 0;
    std::memcpy(&id, number, 4);
    return id;
  }

  // Records and the dictionary sent to BuildTable both come from this one layout, so they cannot
  // disagree about field positions.
  TkvDataDictionary layout = SongsLayout();
};

// What the cases share: the identifiers the server gave and what earlier
// replies said.
struct State {
  // Identifiers start at 0 and are filled in by reply checks; a request built before its
  // identifier has arrived would address object 0.
  std::uint32_t client = 0;
  std::uint32_t session = 0;
  std::uint32_t db = 0;
  // The second database, opened by path rather than through an alias.
  std::uint32_t db2 = 0;
  std::uint32_t cursor = 0;      // SONGS along ByID
  std::uint32_t byTitle = 0;     // SONGS along ByTitle
  std::uint32_t other = 0;       // COPY along ByID
  // A copy of the ByID cursor, so that moving it leaves the original's position alone.
  std::uint32_t clone = 0;
  // Stays 0, which asks for no bookmark, until the first record has been read.
  std::uint32_t bookmarkSize = 0;
  // Marks record 10. It is compared, returned to and finally used to delete that record.
  std::vector<std::byte> bookmark;
  std::vector<std::byte> dictionary;
  std::string home;
  std::uint32_t count = 0;  // the background count's rebuild
  std::uint64_t blob = 0;  // the BLOB the BLOB cases make
};

// One step of the list: what to send, what code to expect and what to look at afterwards.
struct Case {
  M message;
  // A function and not ready bytes, because the whole list is built before the first request goes
  // out, when the identifiers in State are still 0.
  std::function<std::vector<std::byte>()> request;
  // Compared with what Call returns; a non-zero value here is a refusal the test wants to see.
  std::int32_t expected;
  // Checks the reply (and the queue after it); may be empty.
  std::function<void(TestClient&, const TkvReply&)> check = {};
  // The object the request addresses, for kept combined steps.
  std::function<std::uint32_t()> object = [] { return 0u; };
};

// Wraps a fill function into a request builder. The fill function is copied into the result, but
// what it captured by reference is read only when the step runs.
template <class Request, class Fill>
std::function<std::vector<std::byte>()> Make(Fill fill) {
  return [fill] {
    // A new request each time, so fields the fill function leaves alone have their defaults.
    Request request;
    fill(request);
    return EncodeMessage(request);
  };
}

// For requests that are sent with their defaults.
template <class Request>
std::function<std::vector<std::byte>()> Plain() {
  return [] { return EncodeMessage(Request{}); };
}

// Wraps a typed check into one that takes the raw reply, decoding the data as Reply first.
template <class Reply, class Check>
std::function<void(TestClient&, const TkvReply&)> Expect(Check check) {
  return [check](TestClient& client, const TkvReply& reply) {
    Reply decoded;
    // A fatal assertion leaves only this lambda: the typed check is skipped for a reply that does
    // not decode, and the list goes on.
    ASSERT_TRUE(DecodeMessage(reply.data, decoded));
    check(client, decoded);
  };
}

// For operations whose answer is the result code alone; data that came along would be a failure.
std::function<void(TestClient&, const TkvReply&)> NoData() {
  return [](TestClient&, const TkvReply& reply) { EXPECT_TRUE(reply.data.empty()); };
}

// Attaches a client, prepares the data, runs the list in order, then sends the messages without a
// reply and checks that the catalogue is covered.
TEST_F(RoundTripTest, EveryCatalogueMessageReachesItsOperationAndBack) {
  TestClient client(transport);
  State s;
  s.home = Home();
  // Both folders have to exist before the aliases and the path below refer to them.
  Folder("db1");
  Folder("db2");
  ASSERT_EQ(client.Attach(), 0);
  s.client = client.connection->ClientId();
  ASSERT_NE(s.client, 0u);
  // Sent to BuildTable and later compared byte for byte with the dictionaries the server returns.
  const std::vector<std::byte> songs = SaveDictionary(layout);
  const std::uint32_t recordLength = static_cast<std::uint32_t>(layout.RecordLength());

  // 1500 records of the batch insert: more than one packet's worth.
  std::vector<std::byte> batch;
  // IDs 1000 to 2499 stay clear of the single records 10 and 20, so a range from 10 to 20 finds
  // just those two.
  for (std::uint32_t id = 1000; id < 2500; ++id) {
    const std::vector<std::byte> r = Song(id, "Batch " + std::to_string(id));
    batch.insert(batch.end(), r.begin(), r.end());
  }
  // Guards the purpose of the batch: were the layout to shrink until 1500 records fitted into one
  // packet, the request would no longer test reassembly.
  ASSERT_GT(batch.size(), kNetworkMaxPacket);

  // Captured by reference, so it gives the cursor as it is when the step runs, not the 0 it is
  // now.
  const auto cursor = [&] { return s.cursor; };
  // Set by the loop before each call and read by the check that has to prove no request was sent.
  std::uint32_t requestsBefore = 0;
  // The entries hold references to the locals above, which is why they must all outlive the loop.
  const std::vector<Case> cases = {
      // ---- connection ------------------------------------------------------
      {M::CheckSecureComms, Plain<msg::CheckSecureCommsRequest>(), 0, NoData()},
      {M::GetServerDateTime, Plain<msg::GetServerDateTimeRequest>(), 0,
       Expect<msg::GetServerDateTimeReply>([](TestClient&, const auto& r) { EXPECT_GT(r.dateTime, 40000.0); })},
      {M::ClientSetTimeout, Make<msg::ClientSetTimeoutRequest>([](auto& r) { r.timeoutMs = 20000; }), 0, NoData()},
      {M::GetServerSystemTime, Plain<msg::GetServerSystemTimeRequest>(), 0,
       Expect<msg::GetServerSystemTimeReply>(
           [](TestClient&, const auto& r) { EXPECT_EQ(r.systemTime.size(), kSystemTimeSize); })},
      {M::GetServerGUID, Plain<msg::GetServerGUIDRequest>(), 0,
       Expect<msg::GetServerGUIDReply>([](TestClient&, const auto& r) { EXPECT_NE(r.guid, TkvGuid{}); })},
      {M::GetServerID, Plain<msg::GetServerIDRequest>(), 0,
       Expect<msg::GetServerIDReply>([](TestClient&, const auto& r) { EXPECT_NE(r.guid, TkvGuid{}); })},
      // Used only inside client programs; a server does not know it.
      {M::Connect, Make<msg::ConnectRequest>([](auto& r) { r.serverName = "Local"; }), 153, NoData()},
      // A 255 request has no operation.
      {M::Batch, Plain<msg::BatchRequest>(), 153, NoData()},

      // ---- sessions --------------------------------------------------------
      {M::SessionAdd, Make<msg::SessionAddRequest>([](auto& r) { r.timeoutMs = 5000; }), 0,
       Expect<msg::SessionAddReply>([&](TestClient&, const auto& r) { s.session = r.sessionId; })},
      {M::SessionGetCurrent, Plain<msg::SessionGetCurrentRequest>(), 0,
       Expect<msg::SessionGetCurrentReply>([&](TestClient&, const auto& r) { EXPECT_EQ(r.sessionId, s.session); })},
      {M::SessionSetCurrent, Make<msg::SessionSetCurrentRequest>([&](auto& r) { r.sessionId = s.session; }), 0},
      {M::SessionSetTimeout, Make<msg::SessionSetTimeoutRequest>([&](auto& r) {
         // Addresses the session by the identifier that the SessionAdd step stored.
         r.sessionId = s.session;
         r.timeoutMs = 7000;
       }),
       0},
      {M::SessionCloseInactiveTables, Plain<msg::SessionCloseInactiveTablesRequest>(), 0, NoData()},

      // ---- aliases and databases -------------------------------------------
      {M::DatabaseAddAlias, Make<msg::DatabaseAddAliasRequest>([&](auto& r) {
         r.alias = "DB1";
         r.path = s.home + "/db1";
       }),
       0},
      {M::DatabaseChgAliasPath, Make<msg::DatabaseChgAliasPathRequest>([&](auto& r) {
         // The path is changed to the folder it already had, so the message is exercised and DB1
         // still opens below.
         r.alias = "DB1";
         r.path = s.home + "/db1";
       }),
       0},
      {M::DatabaseGetAliasPath, Make<msg::DatabaseGetAliasPathRequest>([](auto& r) { r.alias = "DB1"; }), 0,
       Expect<msg::DatabaseGetAliasPathReply>([&](TestClient&, const auto& r) {
         // Looks for the folder's name only, so the exact form in which the server returns the
         // path does not matter.
         EXPECT_NE(r.path.find("db1"), std::string::npos) << r.path;
       })},
      {M::DatabaseAliasList, Plain<msg::DatabaseAliasListRequest>(), 0,
       Expect<msg::DatabaseAliasListReply>([](TestClient&, const auto& r) {
         // The list is one block of fixed-size entries, so its size has to be a whole multiple of
         // the entry size.
         EXPECT_GE(r.entries.size(), kAliasListEntrySize);
         EXPECT_EQ(r.entries.size() % kAliasListEntrySize, 0u);
       })},
      {M::DatabaseAddAlias, Make<msg::DatabaseAddAliasRequest>([&](auto& r) {
         r.alias = "SPARE";
         r.path = s.home + "/db2";
       }),
       0},
      {M::DatabaseModifyAlias, Make<msg::DatabaseModifyAliasRequest>([&](auto& r) {
         // The rename is proved at the end of the list, where the alias is deleted under its new
         // name.
         r.alias = "SPARE";
         r.newName = "DB2";
       }),
       0},
      {M::DatabaseOpen, Make<msg::DatabaseOpenRequest>([](auto& r) {
         r.alias = "DB1";
         r.openMode = kOpenReadWrite;
         r.shareMode = kShareShared;
       }),
       0, Expect<msg::DatabaseOpenReply>([&](TestClient&, const auto& r) { s.db = r.databaseId; })},
      {M::DatabaseOpenNoAlias, Make<msg::DatabaseOpenNoAliasRequest>([&](auto& r) {
         // Opening by path does not depend on the alias made above for the same folder.
         r.path = s.home + "/db2";
         r.openMode = kOpenReadWrite;
         r.shareMode = kShareShared;
       }),
       0, Expect<msg::DatabaseOpenNoAliasReply>([&](TestClient&, const auto& r) { s.db2 = r.databaseId; })},
      {M::DatabaseSetTimeout, Make<msg::DatabaseSetTimeoutRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.timeoutMs = 9000;
       }),
       0},
      {M::DatabaseGetFreespace, Make<msg::DatabaseGetFreespaceRequest>([&](auto& r) { r.databaseId = s.db; }), 0,
       Expect<msg::DatabaseGetFreespaceReply>([](TestClient&, const auto& r) { EXPECT_GT(r.freeKb, 0u); })},

      // ---- tables ------------------------------------------------------------
      {M::BuildTable, Make<msg::BuildTableRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "SONGS";
         r.dictionary = songs;
       }),
       0},
      {M::BuildTable, Make<msg::BuildTableRequest>([&](auto& r) {
         // COPY receives the copied and deleted records, so those steps leave SONGS as later ones
         // expect it.
         r.databaseId = s.db;
         r.tableName = "COPY";
         r.dictionary = songs;
       }),
       0},
      {M::BuildTable, Make<msg::BuildTableRequest>([&](auto& r) {
         // SCRATCH is there to be renamed, indexed and deleted; no cursor is opened on it.
         r.databaseId = s.db;
         r.tableName = "SCRATCH";
         r.dictionary = songs;
       }),
       0},
      {M::DatabaseTableExists, Make<msg::DatabaseTableExistsRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "SONGS";
       }),
       0, Expect<msg::DatabaseTableExistsReply>([](TestClient&, const auto& r) { EXPECT_TRUE(r.flag); })},
      {M::DatabaseTableIsLocked, Make<msg::DatabaseTableIsLockedRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "SONGS";
       }),
       0,
       [](TestClient&, const TkvReply& reply) {
         // Looked at undecoded, to pin down the size of the flag on the wire and not just its
         // value.
         ASSERT_EQ(reply.data.size(), 1u);  // one byte, like "DatabaseTableExists"
         EXPECT_EQ(reply.data[0], std::byte{0});
       }},
      {M::DatabaseTableList, Make<msg::DatabaseTableListRequest>([&](auto& r) { r.databaseId = s.db; }), 0,
       Expect<msg::DatabaseTableListReply>(
           [](TestClient&, const auto& r) { EXPECT_EQ(r.entries.size(), 3 * kTableListEntrySize); })},
      {M::GetTableDictionary, Make<msg::GetTableDictionaryRequest>([&](auto& r) {
         // Must return exactly the bytes BuildTable was given.
         r.databaseId = s.db;
         r.tableName = "SONGS";
       }),
       0, Expect<msg::GetTableDictionaryReply>([&](TestClient&, const auto& r) { EXPECT_EQ(r.dictionary, songs); })},
      {M::GetTableVersion, Make<msg::GetTableVersionRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "SONGS";
       }),
       0, Expect<msg::GetTableVersionReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.version, kServerVersion); })},
      {M::RenameTable, Make<msg::RenameTableRequest>([&](auto& r) {
         // From here on the table exists only as SCRATCH2, the name that the index and delete
         // steps use.
         r.databaseId = s.db;
         r.oldName = "SCRATCH";
         r.newName = "SCRATCH2";
       }),
       0},
      {M::OpenTable, Make<msg::OpenTableRequest>([&](auto& r) {
         // Opened by index name; the reply tells the number that belongs to it, here 1.
         r.databaseId = s.db;
         r.tableName = "SONGS";
         r.indexName = "ByID";
         r.openMode = kOpenReadWrite;
         r.shareMode = kShareShared;
       }),
       0, Expect<msg::OpenTableReply>([&](TestClient&, const auto& r) {
         s.cursor = r.cursorId;
         EXPECT_EQ(r.dictionary, songs);
         EXPECT_EQ(r.indexNumber, 1u);
       })},
      {M::OpenTable, Make<msg::OpenTableRequest>([&](auto& r) {
         // A second cursor on the same table, which works because both opens share it.
         r.databaseId = s.db;
         r.tableName = "SONGS";
         r.indexName = "ByTitle";
         r.openMode = kOpenReadWrite;
         r.shareMode = kShareShared;
       }),
       0, Expect<msg::OpenTableReply>([&](TestClient&, const auto& r) { s.byTitle = r.cursorId; })},
      {M::OpenTable, Make<msg::OpenTableRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "COPY";
         // Opened by index number with no name, the other way to choose an index; 1 is ByID, as
         // the first open showed.
         r.indexNumber = 1;
         r.openMode = kOpenReadWrite;
         r.shareMode = kShareShared;
       }),
       0, Expect<msg::OpenTableReply>([&](TestClient&, const auto& r) { s.other = r.cursorId; })},
      {M::AcqTableLock, Make<msg::AcqTableLockRequest>([&](auto& r) {
         // Taken on COPY, so the SONGS cursors are not affected. The next two steps see the lock
         // and release it again.
         r.cursorId = s.other;
         r.lockType = kLockWrite;
       }),
       0},
      {M::IsTableLocked, Make<msg::IsTableLockedRequest>([&](auto& r) {
         r.cursorId = s.other;
         r.lockType = kLockWrite;
       }),
       0, Expect<msg::IsTableLockedReply>([](TestClient&, const auto& r) { EXPECT_TRUE(r.flag); })},
      {M::RelTableLock, Make<msg::RelTableLockRequest>([&](auto& r) {
         r.cursorId = s.other;
         r.lockType = kLockWrite;
       }),
       0},
      {M::SetTableAutoIncValue, Make<msg::SetTableAutoIncValueRequest>([&](auto& r) {
         // Only stored and read back: the records inserted below bring IDs of their own.
         r.cursorId = s.cursor;
         r.value = 500;
       }),
       0},
      {M::GetTableAutoIncValue, Make<msg::GetTableAutoIncValueRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0,
       Expect<msg::GetTableAutoIncValueReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.value, 500u); })},
      {M::AddIndex, Make<msg::AddIndexRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "SCRATCH2";
         TkvIndexDesc desc;
         desc.name = "ByTitle2";
         // The count has to match the lists that follow, each with one entry; key field 1 is the
         // title.
         desc.fieldCount = 1;
         desc.keyFields = {1};
         desc.helperNames = {""};
         desc.allowDuplicates = true;
         r.indexDescriptor = SaveIndexDescriptor(desc);
       }),
       0, NoData()},
      {M::DropIndex, Make<msg::DropIndexRequest>([&](auto& r) {
         // Drops the index just added, leaving the table as it was built.
         r.databaseId = s.db;
         r.tableName = "SCRATCH2";
         r.indexName = "ByTitle2";
       }),
       0, NoData()},
      // Without range and filter the count is the header's, at once.
      {M::GetTableRecCountAsync, Make<msg::GetTableRecCountAsyncRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0,
       Expect<msg::GetTableRecCountAsyncReply>([&](TestClient&, const auto& r) {
         EXPECT_NE(r.rebuildId, kNoRebuild);
         // Kept for the status queries near the end. SONGS is still empty at this point.
         s.count = r.rebuildId;
       })},

      // ---- records -------------------------------------------------------------
      {M::RecordInsert, Make<msg::RecordInsertRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.record = Song(10, "Alpha");
       }),
       0,
       [&](TestClient& c, const TkvReply& reply) {
         // The reply proper has no data. What the combined operation also produced arrives as
         // separate kept replies, filed under their own message numbers and this cursor.
         EXPECT_TRUE(reply.data.empty());
         // The record as stored and the bookmark (none asked for) wait.
         TkvReply stored;
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::RecordGet), s.cursor, stored));
         EXPECT_EQ(stored.result, 0);
         EXPECT_EQ(IdOf(stored.data), 10u);
         TkvReply mark;
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::GetBookmark), s.cursor, mark));
         // The request left the bookmark size at 0, so the bookmark step answers 10021 while the
         // insert itself succeeds.
         EXPECT_EQ(mark.result, 10021);
       },
       cursor},
      {M::RecordInsert, Make<msg::RecordInsertRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.record = Song(20, "Beta");
       }),
       0, {}, cursor},
      {M::RecordInsertBatch, Make<msg::RecordInsertBatchRequest>([&](auto& r) {
         // Count, record length and data must agree: the data is count times the record length in
         // bytes.
         r.cursorId = s.cursor;
         r.count = 1500;
         r.recordLength = recordLength;
         r.records = batch;
       }),
       0, Expect<msg::RecordInsertBatchReply>([](TestClient&, const auto& r) {
         // One code for each record. The size is asserted first, so a short list is reported as
         // such; the loop stops at the first bad code instead of printing up to 1500 failures.
         ASSERT_EQ(r.results.size(), 1500u);
         for (std::int32_t code : r.results) ASSERT_EQ(code, 0);
       })},
      {M::GetTableRecCount, Make<msg::GetTableRecCountRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0,
       Expect<msg::GetTableRecCountReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.count, 1502u); })},
      {M::SetToBegin, Make<msg::SetToBeginRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0},
      {M::RecordGetNext, Make<msg::RecordGetNextRequest>([&](auto& r) {
         // After SetToBegin the first read along ByID gives the lowest ID, 10.
         r.cursorId = s.cursor;
         r.recordLength = recordLength;
         r.bookmarkSize = 0;
       }),
       0,
       [&](TestClient&, const TkvReply& reply) {
         EXPECT_EQ(IdOf(reply.data), 10u);
         // The cursor's bookmark size, for the cases that ask for one.
         ASSERT_EQ(engine.GetBookmarkSize(TkvCaller::Internal(), s.cursor, s.bookmarkSize), 0);
       },
       cursor},
      // The read's bookmark step (none asked for) waits in the queue and
      // answers the next bookmark query without a request...
      {M::GetBookmark, Make<msg::GetBookmarkRequest>([&](auto& r) {
         // The call succeeds in being answered only from the queue: the transport's message count
         // must equal the one taken before it.
         r.cursorId = s.cursor;
         r.bookmarkSize = s.bookmarkSize;
       }),
       10021, [&](TestClient&, const TkvReply&) { EXPECT_EQ(transport.MsgCount(), requestsBefore); }, cursor},
      // ...and the one after it is a request of its own.
      {M::GetBookmark, Make<msg::GetBookmarkRequest>([&](auto& r) {
         // The same request as before, now sent to the server because the kept answer was used up.
         // The cursor is still on record 10.
         r.cursorId = s.cursor;
         r.bookmarkSize = s.bookmarkSize;
       }),
       0,
       [&](TestClient&, const TkvReply& reply) {
         EXPECT_EQ(reply.data.size(), s.bookmarkSize);
         // Taken while the cursor stands on record 10; the later steps depend on it meaning that
         // record.
         s.bookmark = reply.data;
       },
       cursor},
      {M::RecordGetNext, Make<msg::RecordGetNextRequest>([&](auto& r) {
         // This read asks for a bookmark, so its second step succeeds where the first read's
         // answered 10021.
         r.cursorId = s.cursor;
         r.recordLength = recordLength;
         r.bookmarkSize = s.bookmarkSize;
       }),
       0,
       [&](TestClient& c, const TkvReply& reply) {
         EXPECT_EQ(IdOf(reply.data), 20u);
         TkvReply mark;
         // Takes the reply out of the queue, where it could otherwise answer a later bookmark
         // query.
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::GetBookmark), s.cursor, mark));
         EXPECT_EQ(mark.result, 0);
         EXPECT_EQ(mark.data.size(), s.bookmarkSize);
       },
       cursor},
      {M::RecordGet, Make<msg::RecordGetRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.recordLength = 3;  // not the record's: the reply carries the engine's
       }),
       0, [&](TestClient&, const TkvReply& reply) { EXPECT_EQ(reply.data.size(), recordLength); }, cursor},
      {M::RecordGetPrev, Make<msg::RecordGetPrevRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0,
       [&](TestClient&, const TkvReply& reply) { EXPECT_EQ(IdOf(reply.data), 10u); }, cursor},
      {M::CompareBookmarks, Make<msg::CompareBookmarksRequest>([&](auto& r) {
         // A bookmark compared with itself must give 0.
         r.cursorId = s.cursor;
         r.bookmarkSize = s.bookmarkSize;
         r.bookmark1 = s.bookmark;
         r.bookmark2 = s.bookmark;
       }),
       0, Expect<msg::CompareBookmarksReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.comparison, 0); })},
      {M::SetToBookmark, Make<msg::SetToBookmarkRequest>([&](auto& r) {
         // Moves the cursor back to record 10, the record the next step is to change.
         r.cursorId = s.cursor;
         r.bookmark = s.bookmark;
       }),
       0},
      {M::RecordModify, Make<msg::RecordModifyRequest>([&](auto& r) {
         // Only the title changes. The ID stays 10, so lookups and ranges along ByID still find
         // the record.
         r.cursorId = s.cursor;
         r.record = Song(10, "Alpha changed");
         r.bookmarkSize = s.bookmarkSize;
       }),
       0,
       [&](TestClient& c, const TkvReply&) {
         TkvReply stored;
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::RecordGet), s.cursor, stored));
         EXPECT_EQ(IdOf(stored.data), 10u);
         TkvReply mark;
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::GetBookmark), s.cursor, mark));
         // A bookmark size was given, so this step gives 0, unlike the plain insert above.
         EXPECT_EQ(mark.result, 0);
       },
       cursor},
      {M::RecordIsLocked, Make<msg::RecordIsLockedRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0,
       Expect<msg::RecordIsLockedReply>([](TestClient&, const auto& r) { EXPECT_FALSE(r.flag); })},
      {M::RecordRelLock, Make<msg::RecordRelLockRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0},
      {M::RecordExtractKey, Make<msg::RecordExtractKeyRequest>([&](auto& r) {
         // The key comes from the record in the request; ID 77 is not in the table and need not
         // be.
         r.cursorId = s.cursor;
         r.keyLength = 1;  // not the key's: the reply carries the engine's
         r.record = Song(77, "Key");
       }),
       0, Expect<msg::RecordExtractKeyReply>([&](TestClient&, const auto& r) { EXPECT_GT(r.key.size(), 1u); })},
      {M::RecordGetForKey, Make<msg::RecordGetForKeyRequest>([&](auto& r) {
         // Only the ID in this record counts as the key, and it must find the record titled
         // "Beta".
         r.cursorId = s.cursor;
         r.fieldCount = 1;
         r.key = Song(20, "");
         r.bookmarkSize = s.bookmarkSize;
       }),
       0,
       [&](TestClient& c, const TkvReply& reply) {
         EXPECT_EQ(IdOf(reply.data), 20u);
         TkvReply mark;
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::GetBookmark), s.cursor, mark));
         EXPECT_EQ(mark.result, 0);
       },
       cursor},
      {M::RecordGetForKey2, Make<msg::RecordGetForKey2Request>([&](auto& r) {
         // Searches along ByTitle, so the title decides and the ID 0 is ignored: "Beta" leads to
         // record 20.
         r.cursorId = s.byTitle;
         r.fieldCount = 1;
         r.key = Song(0, "Beta");
         r.firstCall = true;
       }),
       0, [&](TestClient&, const TkvReply& reply) { EXPECT_EQ(IdOf(reply.data), 20u); },
       [&] { return s.byTitle; }},
      {M::SetToKey, Make<msg::SetToKeyRequest>([&](auto& r) {
         // Places the cursor for the batch read that follows; 1000 exists, so greater-or-equal
         // finds it exactly.
         r.cursorId = s.cursor;
         r.searchAction = kSearchGreaterOrEqual;
         r.fieldCount = 1;
         r.key = Song(1000, "");
       }),
       0},
      {M::RecordGetBatch, Make<msg::RecordGetBatchRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.count = 100;
         r.recordLength = recordLength;
       }),
       0, Expect<msg::RecordGetBatchReply>([&](TestClient&, const auto& r) {
         // The batch starts with the record the search found and does not skip it, so its first ID
         // is 1000.
         EXPECT_EQ(r.countGot, 100u);
         ASSERT_EQ(r.records.size(), 100u * recordLength);
         EXPECT_EQ(IdOf(std::span(r.records).first(recordLength)), 1000u);
       })},
      {M::SwitchToIndex, Make<msg::SwitchToIndexRequest>([&](auto& r) {
         // Without a wish to keep the position, the switch also rewinds the cursor, and that
         // step's result waits as a kept SetToBegin reply.
         r.cursorId = s.cursor;
         r.indexName = "ByTitle";
       }),
       0,
       [&](TestClient& c, const TkvReply& reply) {
         EXPECT_TRUE(reply.data.empty());
         TkvReply begin;
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::SetToBegin), s.cursor, begin));
         EXPECT_EQ(begin.result, 0);
       },
       cursor},
      {M::RecordGetNext, Make<msg::RecordGetNextRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0, {}, cursor},
      {M::SwitchToIndex, Make<msg::SwitchToIndexRequest>([&](auto& r) {
         // Keeping the position takes the place of the rewind, so no kept reply may be left over.
         // The read before it puts the cursor on a record, which this needs.
         r.cursorId = s.cursor;
         r.indexName = "ByID";
         r.positionOnRecord = true;
       }),
       0, [](TestClient& c, const TkvReply&) { EXPECT_EQ(c.replies.Count(), 0u); }, cursor},
      {M::SetRange, Make<msg::SetRangeRequest>([&](auto& r) {
         // Both ends are inclusive, so the count in the next step but one sees IDs 10 and 20, a
         // total of 2. With one end open it would be 1. The range has to be lifted again before
         // the copy below.
         r.cursorId = s.cursor;
         r.fieldCount1 = 1;
         r.key1 = Song(10, "");
         r.inclusive1 = true;
         r.fieldCount2 = 1;
         r.key2 = Song(20, "");
         r.inclusive2 = true;
       }),
       0,
       [&](TestClient& c, const TkvReply&) {
         TkvReply begin;
         // Like the plain index switch, setting a range rewinds the cursor as a second, kept step.
         ASSERT_TRUE(c.replies.TakeKept(MessageNumber(M::SetToBegin), s.cursor, begin));
         EXPECT_EQ(begin.result, 0);
       },
       cursor},
      {M::GetTableRecCount, Make<msg::GetTableRecCountRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0,
       Expect<msg::GetTableRecCountReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.count, 2u); })},
      {M::ResetRange, Make<msg::ResetRangeRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0},
      {M::SetFilter, Make<msg::SetFilterRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0},
      {M::OverrideFilter, Make<msg::OverrideFilterRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0},
      {M::RestoreFilter, Make<msg::RestoreFilterRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0},
      {M::CursorSetTimeout, Make<msg::CursorSetTimeoutRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.timeoutMs = 4000;
       }),
       0},
      {M::CursorClone, Make<msg::CursorCloneRequest>([&](auto& r) {
         // Opened on the same table and position-independent of the original, so the SetToEnd
         // below moves the clone only.
         r.cursorId = s.cursor;
         r.openMode = kOpenReadWrite;
       }),
       0, Expect<msg::CursorCloneReply>([&](TestClient&, const auto& r) { s.clone = r.newCursorId; })},
      {M::SetToCursor, Make<msg::SetToCursorRequest>([&](auto& r) {
         // Destination and source are easily swapped: here the clone is moved to where the
         // original stands.
         r.destinationCursorId = s.clone;
         r.sourceCursorId = s.cursor;
       }),
       0},
      {M::SetToEnd, Make<msg::SetToEndRequest>([&](auto& r) { r.cursorId = s.clone; }), 0},
      {M::CopyRecords, Make<msg::CopyRecordsRequest>([&](auto& r) {
         // The range is gone by now and COPY was empty, so the count that follows has to be 2 +
         // 1500 = 1502.
         r.sourceCursorId = s.cursor;
         r.destinationCursorId = s.other;
       }),
       0},
      {M::GetTableRecCount, Make<msg::GetTableRecCountRequest>([&](auto& r) { r.cursorId = s.other; }), 0,
       Expect<msg::GetTableRecCountReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.count, 1502u); })},
      {M::SetToBegin, Make<msg::SetToBeginRequest>([&](auto& r) { r.cursorId = s.other; }), 0},
      {M::RecordGetNext, Make<msg::RecordGetNextRequest>([&](auto& r) { r.cursorId = s.other; }), 0, {},
       [&] { return s.other; }},
      {M::RecordDelete, Make<msg::RecordDeleteRequest>([&](auto& r) {
         // A record length asks for the deleted record in the reply. After the rewind and one read
         // that is ID 10.
         r.cursorId = s.other;
         r.recordLength = recordLength;
       }),
       0, Expect<msg::RecordDeleteReply>([&](TestClient&, const auto& r) { EXPECT_EQ(IdOf(r.record), 10u); })},
      {M::RecordGetNext, Make<msg::RecordGetNextRequest>([&](auto& r) { r.cursorId = s.other; }), 0, {},
       [&] { return s.other; }},
      {M::RecordDelete, Make<msg::RecordDeleteRequest>([&](auto& r) { r.cursorId = s.other; }), 0,
       // A record length of 0 asks for no record.
       NoData()},
      {M::RecordDeleteBatch, Make<msg::RecordDeleteBatchRequest>([&](auto& r) {
         // Removes record 10 from SONGS by the bookmark taken earlier. The data holds count times
         // the bookmark length, here a single bookmark.
         r.cursorId = s.cursor;
         r.count = 1;
         r.bookmarkLength = s.bookmarkSize;
         r.bookmarks = s.bookmark;
       }),
       0, Expect<msg::RecordDeleteBatchReply>([](TestClient&, const auto& r) {
         // Asserted before the element is read, since an empty list would make the access invalid.
         ASSERT_EQ(r.results.size(), 1u);
         EXPECT_EQ(r.results[0], 0);
       })},
      {M::DeleteRecords, Make<msg::DeleteRecordsRequest>([&](auto& r) { r.cursorId = s.other; }), 0},
      {M::EmptyTable, Make<msg::EmptyTableRequest>([&](auto& r) {
         // Names the table by its open cursor along with the database, and must also accept a
         // table whose records were just deleted.
         r.databaseId = s.db;
         r.cursorId = s.other;
       }),
       0},

      // ---- transactions ----------------------------------------------------------
      {M::StartTransaction, Make<msg::StartTransactionRequest>([&](auto& r) { r.databaseId = s.db; }), 0},
      {M::EndTransaction, Make<msg::EndTransactionRequest>([&](auto& r) {
         // The transaction has to be ended before the next one starts on the same database.
         r.databaseId = s.db;
         r.commit = true;
       }),
       0},
      {M::StartTransactionWith, Make<msg::StartTransactionWithRequest>([&](auto& r) {
         r.databaseId = s.db;
         // Opens the transaction on the tables of these two cursors, SONGS and COPY.
         r.cursorIds = {s.cursor, s.other};
       }),
       0},
      {M::EndTransaction, Make<msg::EndTransactionRequest>([&](auto& r) {
         // Rolled back this time. With this one closed too, the next EndTransaction has nothing to
         // end and answers NoTransaction.
         r.databaseId = s.db;
         r.commit = false;
       }),
       0},
      {M::EndTransaction, Make<msg::EndTransactionRequest>([&](auto& r) { r.databaseId = s.db; }),
       result::NoTransaction},

      // ---- BLOBs (kept in SONGS's data file, which has no BLOB file) --------------
      {M::CreateBLOB, Make<msg::CreateBLOBRequest>([&](auto& r) { r.cursorId = s.cursor; }), 0,
       Expect<msg::CreateBLOBReply>([&](TestClient&, const auto& r) {
         EXPECT_NE(r.blobNumber, 0u);
         // The steps that follow all work on this one BLOB, from writing to freeing it.
         s.blob = r.blobNumber;
       })},
      {M::WriteBLOB, Make<msg::WriteBLOBRequest>([&](auto& r) {
         // Two bytes, which the length, read and segment checks below each expect to find again.
         r.cursorId = s.cursor;
         r.blobNumber = s.blob;
         r.data = {std::byte{1}, std::byte{2}};
       }),
       0, NoData()},
      {M::GetBLOBLength, Make<msg::GetBLOBLengthRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.blobNumber = s.blob;
       }),
       0, Expect<msg::GetBLOBLengthReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.length, 2u); })},
      // A length far past the end reads what there is.
      {M::ReadBLOB, Make<msg::ReadBLOBRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.blobNumber = s.blob;
         r.length = 0xFFFF'FFFFu;
       }),
       0, Expect<msg::ReadBLOBReply>([](TestClient&, const auto& r) {
         EXPECT_EQ(r.data, (std::vector<std::byte>{std::byte{1}, std::byte{2}}));
       })},
      {M::ListBLOBSegments, Make<msg::ListBLOBSegmentsRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.blobNumber = s.blob;
       }),
       0, Expect<msg::ListBLOBSegmentsReply>([](TestClient&, const auto& r) {
         // The listing is raw bytes with no terminator to rely on, so the length is passed along.
         const std::string text(reinterpret_cast<const char*>(r.listing.data()), r.listing.size());
         // Searching backwards from position 0 can only match at the very start, which makes this
         // a prefix test.
         EXPECT_EQ(text.rfind("Segment list for BLOB 0:", 0), 0u) << text;
         // The segment's length is the two bytes written above.
         EXPECT_NE(text.find(", Len 2\r\n"), std::string::npos) << text;
       })},
      {M::CursorGetBLOBFreeSpace, Make<msg::CursorGetBLOBFreeSpaceRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.inMemory = true;
       }),
       0, Expect<msg::CursorGetBLOBFreeSpaceReply>([](TestClient&, const auto& r) {
         const std::string text(reinterpret_cast<const char*>(r.listing.data()), r.listing.size());
         // The listing is headed by the table's data file, where these BLOBs are kept.
         EXPECT_EQ(text.rfind("SONGS.KV2\r\nIn-memory deleted chain:\r\n", 0), 0u) << text;
       })},
      {M::TruncateBLOB, Make<msg::TruncateBLOBRequest>([&](auto& r) {
         // Cuts the BLOB to length 0, which the next step needs to see the case of an empty BLOB.
         r.cursorId = s.cursor;
         r.blobNumber = s.blob;
       }),
       0, NoData()},
      // An empty BLOB is freed, and the client told so.
      {M::FreeBLOB, Make<msg::FreeBLOBRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.blobNumber = s.blob;
       }),
       result::BlobModified},
      {M::DeleteBLOB, Make<msg::DeleteBLOBRequest>([&](auto& r) {
         // The BLOB is gone after the step before, so its number is refused here.
         r.cursorId = s.cursor;
         r.blobNumber = s.blob;
       }),
       result::GeneralBlobError},
      // No such file in the home folder's tree.
      {M::AddFileBLOB, Make<msg::AddFileBLOBRequest>([&](auto& r) {
         r.cursorId = s.cursor;
         r.fileName = "a.wav";
       }),
       result::FileBlobOpenFailed},

      // ---- rebuilds ----------------------------------------------------------------
      // A table of their own, which nothing else uses meanwhile: each start
      // waits for the run before it to let go of the table.
      {M::BuildTable, Make<msg::BuildTableRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "REBUILT";
         r.dictionary = songs;
       }),
       0},
      {M::ReindexTable, Make<msg::ReindexTableRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "REBUILT";
         // Names one index; as with the two rebuilds after it, the check only asks that a rebuild
         // was started and not how it ended.
         r.indexName = "ByTitle";
       }),
       0, Expect<msg::ReindexTableReply>([](TestClient&, const auto& r) { EXPECT_NE(r.rebuildId, kNoRebuild); })},
      {M::PackTable, Make<msg::PackTableRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "REBUILT";
       }),
       0, Expect<msg::PackTableReply>([](TestClient&, const auto& r) { EXPECT_NE(r.rebuildId, kNoRebuild); })},
      {M::RestructureTable, Make<msg::RestructureTableRequest>([&](auto& r) {
         r.databaseId = s.db;
         r.tableName = "REBUILT";
         r.dictionary = songs;
         // Each entry pairs a field with itself and the dictionary is unchanged, so the
         // restructure runs through without altering the layout.
         r.fieldMap = {"ID=ID", "Title=Title"};
       }),
       0, Expect<msg::RestructureTableReply>([](TestClient&, const auto& r) { EXPECT_NE(r.rebuildId, kNoRebuild); })},
      {M::GetRebuildStatus, Make<msg::GetRebuildStatusRequest>([&](auto& r) { r.rebuildId = s.count; }), 0,
       Expect<msg::GetRebuildStatusReply>([](TestClient&, const auto& r) {
         // Decoding can fail and give no value, so that is asserted before the fields are read.
         const std::optional<TkvRebuildStatusRecord> status = ReadRebuildStatus(r.status);
         ASSERT_TRUE(status.has_value());
         EXPECT_TRUE(status->finished);
         EXPECT_EQ(status->errorCode, 0);
         // The count was started on an empty table, so both figures may well be 0; what matters is
         // that they agree once it is finished.
         EXPECT_EQ(status->recordsWritten, status->totalRecords);
       })},
      // A finished status is reported once.
      {M::GetRebuildStatus, Make<msg::GetRebuildStatusRequest>([&](auto& r) { r.rebuildId = s.count; }),
       result::ObjectNotFound, NoData()},

      // ---- SQL (no SQL engine attached) -------------------------------------------
      {M::SQLAlloc, Make<msg::SQLAllocRequest>([&](auto& r) { r.databaseId = s.db; }), kNoSql},
      {M::SQLExec, Make<msg::SQLExecRequest>([](auto& r) { r.statementId = 1; }), kNoSql},
      {M::SQLExecDirect, Make<msg::SQLExecDirectRequest>([&](auto& r) {
         // The database is open and the table exists, so the missing engine is the only thing left
         // to refuse. The other SQL steps use statement 1, which was not allocated, and still have
         // to answer with the same code.
         r.databaseId = s.db;
         r.text = "SELECT * FROM SONGS";
       }),
       kNoSql},
      {M::SQLFree, Make<msg::SQLFreeRequest>([](auto& r) { r.statementId = 1; }), kNoSql},
      {M::SQLPrepare, Make<msg::SQLPrepareRequest>([](auto& r) {
         r.statementId = 1;
         r.text = "SELECT 1";
       }),
       kNoSql},
      {M::SQLSetParams, Make<msg::SQLSetParamsRequest>([](auto& r) { r.statementId = 1; }), kNoSql},

      // ---- statistics ---------------------------------------------------------------
      {M::ServerIsReadOnly, Plain<msg::ServerIsReadOnlyRequest>(), 0,
       Expect<msg::ServerIsReadOnlyReply>([](TestClient&, const auto& r) { EXPECT_FALSE(r.readOnly); })},
      {M::ServerStatistics, Plain<msg::ServerStatisticsRequest>(), 0,
       Expect<msg::ServerStatisticsReply>(
           [](TestClient&, const auto& r) { EXPECT_EQ(r.record.size(), kServerStatisticsSize); })},
      {M::CmdHandlerStatistics, Plain<msg::CmdHandlerStatisticsRequest>(), 0,
       Expect<msg::CmdHandlerStatisticsReply>([](TestClient&, const auto& r) { EXPECT_EQ(r.transportCount, 1u); })},
      {M::TransportStatistics, Plain<msg::TransportStatisticsRequest>(), 0,
       Expect<msg::TransportStatisticsReply>([&](TestClient&, const auto& r) {
         // The size is checked on its own, so a wrong record length is told apart from a record
         // that cannot be read.
         ASSERT_EQ(r.record.size(), kTransportStatisticsSize);
         const std::optional<TkvTransportStatisticsRecord> figures = ReadTransportStatistics(r.record);
         ASSERT_TRUE(figures.has_value());
         EXPECT_EQ(figures->name, "Test");
         EXPECT_EQ(figures->state, "Started");
         EXPECT_EQ(figures->address, "in-process");
         // The statistics request counts itself on both sides, and the client has sent nothing
         // since, so the two numbers match.
         EXPECT_EQ(figures->messageCount, transport.MsgCount());
       })},
      // No plug-in registered: nobody claims the plug-in message.
      {M::Plugin, Make<msg::PluginRequest>([](auto& r) { r.body = {std::byte{1}}; }), 153, NoData()},

      // ---- closing ------------------------------------------------------------------
      {M::CursorClose, Make<msg::CursorCloseRequest>([&](auto& r) { r.cursorId = s.clone; }), 0},
      {M::DeleteTable, Make<msg::DeleteTableRequest>([&](auto& r) {
         // By now no cursor is open on this table. Closing goes from the inside out: cursor,
         // table, database, alias and, last, the session they were used in.
         r.databaseId = s.db;
         r.tableName = "SCRATCH2";
       }),
       0},
      {M::DatabaseClose, Make<msg::DatabaseCloseRequest>([&](auto& r) { r.databaseId = s.db2; }), 0},
      {M::DatabaseDeleteAlias, Make<msg::DatabaseDeleteAliasRequest>([](auto& r) { r.alias = "DB2"; }), 0},
      {M::SessionClose, Make<msg::SessionCloseRequest>([&](auto& r) { r.sessionId = s.session; }), 0},
  };

  // Collects message numbers, so a message that appears in several cases counts once.
  std::set<std::uint32_t> covered;
  for (const Case& c : cases) {
    // Has to be read before the call, or the request's own message would already be included.
    requestsBefore = transport.MsgCount();
    const std::uint32_t number = MessageNumber(c.message);
    // Names the message in failures from inside the checks, which do not know which case they
    // belong to.
    SCOPED_TRACE(std::string(MessageName(number)));
    TkvReply reply;
    // Built only now, when the earlier checks have filled in the identifiers it uses.
    const std::vector<std::byte> request = c.request();
    const std::int32_t code = client.Call(number, request, reply, c.object());
    EXPECT_EQ(code, c.expected);
    // A check runs only on the expected code, so a refused request does not lead to follow-up
    // failures from decoding its reply.
    if (code == c.expected && c.check) c.check(client, reply);
    covered.insert(number);
  }

  // The messages no reply answers: the keep-alive (a bare packet), the
  // engine manager's (posted to the main thread, none drained here), then
  // "DetachServer" and remove client, which end the client.
  client.SendPacket(KeepAlivePacket());
  covered.insert(MessageNumber(M::KeepAlive));
  for (M manager : {M::EngineRestart, M::EngineShutDown, M::EngineStartUp, M::EngineStop}) {
    // Sent without waiting, since Call would wait for a reply that these messages do not get.
    client.SendRaw(MessageNumber(manager), {});
    covered.insert(MessageNumber(manager));
  }
  // A pause with two uses: it shows that nothing comes back, and it gives the four manager
  // messages time to reach the main queue before they are counted.
  EXPECT_FALSE(client.AnyReplyWithin(std::chrono::milliseconds(200)));
  // One entry for each manager message. They stay pending, so the engine is neither stopped nor
  // restarted under the test.
  EXPECT_EQ(mainQueue.Pending(), 4u);
  client.SendRaw(MessageNumber(M::DetachServer), {});
  covered.insert(MessageNumber(M::DetachServer));
  // With no reply to wait for, the effect is watched instead: the engine must have let the client
  // go before the next message is sent.
  ASSERT_TRUE(test::Eventually([&] { return engine.ClientCount() == 0; }));
  client.SendRaw(MessageNumber(M::RemoveClient), {});
  covered.insert(MessageNumber(M::RemoveClient));
  EXPECT_FALSE(client.AnyReplyWithin(std::chrono::milliseconds(200)));
  // Sent by Attach at the very start and not by a case, so it is entered by hand.
  covered.insert(MessageNumber(M::Attach));

  // A message added to the catalogue without a case here fails by name.
  for (M message : Messages()) {
    EXPECT_TRUE(covered.contains(MessageNumber(message))) << "not round-tripped: " << MessageName(MessageNumber(message));
  }
}

}  // namespace
}  // namespace tabulon
