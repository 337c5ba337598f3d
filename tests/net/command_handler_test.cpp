// The command handler's behaviour beyond the plain round trip: combined
// replies and their failing first steps, the older alias forms, the
// version gate, the unknown-message chain, logging off and on, the engine
// manager's messages, other clients' identifiers, and the engine going
// away.
#include <thread>

#include "engine/api/wire_records.h"
#include "net/base_plugin_command_handler.h"
#include "net/base_plugin_engine.h"
#include "net_fixture.h"

namespace tabulon {
namespace {

using test::Concat;
using test::Hex;
using test::NetFixture;
using test::SongsLayout;
using test::TestClient;
using M = TkvMessage;

// An identifier that no cursor of these tests has. Requests that name it are answered with
// result::UnknownCursorId, which appears as 15511 in the byte fixtures.
constexpr std::uint32_t kUnknownCursor = 999'999;

// Adds a ready-made table, a record builder and a raw reply reader to the network fixture. Tests
// that check packet headers or single steps use SendRaw with NextReply, and the others go through
// Call, which hands back a decoded reply.
class CommandHandlerTest : public NetFixture {
 protected:
  // An attached client with DB1 open and a cursor on SONGS along ByID
  // holding the records 10 and 20.
  struct Opened {
    std::uint32_t db = 0;
    std::uint32_t cursor = 0;
  };
  // With build set, it creates the alias, the table and both records; without it, the alias and
  // table must already exist and are only opened. It returns a value, so it can use EXPECT but not
  // ASSERT: a failed step is reported, yet the test runs on with whatever identifiers came back.
  Opened OpenSongs(TestClient& client, bool build = true) {
    Opened o;
    Folder("db1");
    if (build) {
      // The alias is added directly at the engine, not by a message, and has to exist before the
      // open request below names it.
      EXPECT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), client.connection->ClientId(), "DB1", Home() + "/db1",
                                        false),
                0);
    }
    msg::DatabaseOpenRequest open;
    open.alias = "DB1";
    open.openMode = kOpenReadWrite;
    open.shareMode = kShareShared;
    msg::DatabaseOpenReply opened;
    EXPECT_EQ(client.Call(open, opened), 0);
    o.db = opened.databaseId;
    if (build) {
      msg::BuildTableRequest table;
      table.databaseId = o.db;
      table.tableName = "SONGS";
      // The table is built from the same layout that Song() fills its records from. The two must
      // stay the same, or the inserted records would not fit the table.
      table.dictionary = SaveDictionary(layout);
      TkvReply reply;
      EXPECT_EQ(client.Call(table, reply), 0);
    }
    msg::OpenTableRequest cursor;
    cursor.databaseId = o.db;
    cursor.tableName = "SONGS";
    cursor.indexName = "ByID";
    cursor.openMode = kOpenReadWrite;
    cursor.shareMode = kShareShared;
    msg::OpenTableReply table;
    EXPECT_EQ(client.Call(cursor, table), 0);
    o.cursor = table.cursorId;
    if (build) {
      for (std::uint32_t id : {10u, 20u}) {
        msg::RecordInsertRequest insert;
        insert.cursorId = o.cursor;
        insert.record = Song(id);
        TkvReply reply;
        EXPECT_EQ(client.Call(insert, reply, o.cursor), 0);
        // An insert is one of the requests answered by a combined reply, so a step may still be
        // kept after the call. Clearing the queue lets the next call start with nothing left over.
        client.replies.Clear();
      }
    }
    return o;
  }
  // Gives a record of the layout's full length in which only field 0, the ID, is set.
  std::vector<std::byte> Song(std::uint32_t id) const {
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    // Clearing comes before SetField, since clearing afterwards would lose the ID.
    layout.ClearRecord(record);
    std::byte number[4];
    // The ID is copied in the machine's own byte order; on a little-endian machine, 10 becomes 0a
    // 00 00 00.
    std::memcpy(number, &id, 4);
    layout.SetField(record, 0, number);
    return record;
  }
  // The next reply's header and data, taken straight from the packets.
  bool NextReply(TestClient& client, TkvPacketHeader& header, std::vector<std::byte>& data) {
    // When no reply arrives, the result is false and both output arguments keep their old values,
    // so callers assert on it before looking at them.
    if (!client.ReceiveReply()) return false;
    header = client.lastHeader;
    TkvReply whole;
    // The queue holds the reply whole until a call splits it.
    const std::int32_t code = client.replies.TakeAnswer(kCombinedMessage, whole);
    if (code != 0) {
      // Not a combined reply: take it by its own number.
      client.replies.TakeAnswer(header.messageNumber, whole);
    }
    data = whole.data;
    return true;
  }

  // Each test runs on its own fixture object, so a test that altered the layout would not affect
  // the others.
  TkvDataDictionary layout = SongsLayout();
};

// When these requests succeed, the reply is a combined one under kCombinedMessage. When the first
// step fails there is nothing to combine, and the reply goes out under the request's own number
// with the error in its header. SetRange, tested next, differs.
TEST_F(CommandHandlerTest, ACombinedReplyWhoseFirstStepFailsIsAPlainReply) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  const struct {
    M message;
    std::vector<std::byte> request;
  } cases[] = {
      {M::RecordGet, EncodeMessage(msg::RecordGetRequest{{kUnknownCursor, 26, 28, 0}})},
      {M::RecordGetNext, EncodeMessage(msg::RecordGetNextRequest{{kUnknownCursor, 26, 28, 0}})},
      {M::RecordGetPrev, EncodeMessage(msg::RecordGetPrevRequest{{kUnknownCursor, 26, 28, 0}})},
      {M::RecordInsert, [] {
         // The lambda is called on the spot, which lets a request be filled field by field inside
         // the table's initialiser. The record can be all zeros because the expected answer
         // concerns the cursor alone.
         msg::RecordInsertRequest r;
         r.cursorId = kUnknownCursor;
         r.record = std::vector<std::byte>(26);
         return EncodeMessage(r);
       }()},
      {M::RecordModify, [] {
         msg::RecordModifyRequest r;
         r.cursorId = kUnknownCursor;
         r.record = std::vector<std::byte>(26);
         return EncodeMessage(r);
       }()},
      {M::RecordGetForKey, [] {
         msg::RecordGetForKeyRequest r;
         r.cursorId = kUnknownCursor;
         return EncodeMessage(r);
       }()},
      {M::RecordGetForKey2, [] {
         msg::RecordGetForKey2Request r;
         r.cursorId = kUnknownCursor;
         return EncodeMessage(r);
       }()},
      {M::SwitchToIndex, [] {
         msg::SwitchToIndexRequest r;
         r.cursorId = kUnknownCursor;
         return EncodeMessage(r);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(MessageName(MessageNumber(c.message))));
    // Sent raw because the message number in the reply's header is what tells a plain reply from a
    // combined one, and the test has to see that header.
    client.SendRaw(MessageNumber(c.message), c.request);
    TkvPacketHeader header;
    std::vector<std::byte> data;
    ASSERT_TRUE(NextReply(client, header, data));
    EXPECT_EQ(header.messageNumber, MessageNumber(c.message));
    EXPECT_EQ(header.result, result::UnknownCursorId);
    EXPECT_TRUE(data.empty());
  }
}

// Unlike the requests above, SetRange keeps its combined form even when its first step fails, so a
// client always has two steps to read here: 2 x 12 bytes without data.
TEST_F(CommandHandlerTest, SetRangeAnswersItsTwentyFourBytesAlsoOnFailure) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  msg::SetRangeRequest request;
  request.cursorId = kUnknownCursor;
  client.SendRaw(MessageNumber(M::SetRange), EncodeMessage(request));
  TkvPacketHeader header;
  std::vector<std::byte> data;
  ASSERT_TRUE(NextReply(client, header, data));
  EXPECT_EQ(header.messageNumber, kCombinedMessage);
  // A header result of 0 does not mean that the steps succeeded. Both failed here, and each
  // carries 15511 in its own result field, so a reader must check the steps and not just the
  // header.
  EXPECT_EQ(header.result, 0);
  EXPECT_EQ(data, Hex(R"(
    07 07 00 00  0c 00 00 00  97 3c 00 00   // 0x707, 12 bytes, 15511
    00 07 00 00  0c 00 00 00  97 3c 00 00   // 0x700, 12 bytes, 15511
  )"));
}

TEST_F(CommandHandlerTest, ARecordReadAnswersTheRecordAndItsBookmarkStep) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  const Opened o = OpenSongs(client);
  std::uint32_t size = 0;
  // The engine is asked directly for the bookmark size, which gives the test a value to compare
  // with that did not travel through the messages under test.
  ASSERT_EQ(engine.GetBookmarkSize(TkvCaller::Internal(), o.cursor, size), 0);
  const std::uint32_t recordLength = static_cast<std::uint32_t>(layout.RecordLength());

  // Only the bookmark step depends on the size asked for. A size that does not match the cursor's
  // fails that step with 10021, while the record step still succeeds.
  const struct {
    const char* what;
    std::uint32_t bookmarkSize;
    std::int32_t bookmarkResult;
  } cases[] = {
      {"the cursor's size", size, 0},
      {"no bookmark asked for", 0, 10021},
      {"a size the cursor's bookmarks do not have", size + 1, 10021},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msg::SetToBeginRequest begin;
    begin.cursorId = o.cursor;
    TkvReply ignored;
    // Going back to the start makes each case read the same record. Without it, the third case
    // would run past the two records in the table.
    ASSERT_EQ(client.Call(begin, ignored), 0);
    msg::RecordGetNextRequest next;
    next.cursorId = o.cursor;
    next.recordLength = 1;  // the reply carries the engine's record, whatever this says
    next.bookmarkSize = c.bookmarkSize;
    client.SendRaw(MessageNumber(M::RecordGetNext), EncodeMessage(next));
    TkvPacketHeader header;
    std::vector<std::byte> data;
    ASSERT_TRUE(NextReply(client, header, data));
    EXPECT_EQ(header.messageNumber, kCombinedMessage);
    std::vector<TkvSubReply> subs;
    ASSERT_EQ(SplitCombinedReply(data, [&](const TkvSubReply& s) { subs.push_back(s); }), 0);
    // Both steps are present even when the bookmark fails; the second then has a head and no data.
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].messageNumber, MessageNumber(M::RecordGetNext));
    EXPECT_EQ(subs[0].result, 0);
    EXPECT_EQ(subs[0].data.size(), recordLength);
    EXPECT_EQ(subs[1].messageNumber, MessageNumber(M::GetBookmark));
    EXPECT_EQ(subs[1].result, c.bookmarkResult);
    // With a failed bookmark the whole reply is the record plus 24 bytes, the two heads. With a
    // good one, the bookmark's own size is added to that.
    EXPECT_EQ(subs[1].data.size(), c.bookmarkResult == 0 ? size : 0u);
    // Sub-headers: 12 + the record, 12 + the bookmark.
    EXPECT_EQ(data.size(), 12 + recordLength + 12 + subs[1].data.size());
  }
}

TEST_F(CommandHandlerTest, TheOlderAliasFormsAddWithCheckDiskOffAndSayOld) {
  handler.SetEventLogEnabled(true);
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  const std::string path = Folder("old");
  msg::DatabaseAddAliasRequest add;
  add.alias = "OLD";
  add.path = path;
  add.oldForm = true;
  // Checking the encoded length before sending makes sure that the older form really goes out;
  // otherwise the test could pass on the current form.
  ASSERT_EQ(EncodeMessage(add).size(), 252u);
  TkvReply reply;
  EXPECT_EQ(client.Call(add, reply), 0);
  EXPECT_TRUE(log.Contains(" DatabaseAddAlias - Old\r\n"));
  const std::optional<TkvAliasItem> added = engine.Configuration().Aliases().Find("OLD");
  ASSERT_TRUE(added.has_value());
  // The request never sets checkDisk, and the stored alias must have it off.
  EXPECT_FALSE(added->checkDisk);

  // The path change has to come before the rename below, because no alias is called OLD after
  // that.
  msg::DatabaseChgAliasPathRequest change;
  change.alias = "OLD";
  change.path = path;
  change.oldForm = true;
  EXPECT_EQ(client.Call(change, reply), 0);
  EXPECT_TRUE(log.Contains(" DatabaseChgAliasPath - Old\r\n"));

  msg::DatabaseModifyAliasRequest modify;
  modify.clientId = 12345;  // another client's: ignored
  modify.alias = "OLD";
  modify.newName = "OLDER";
  modify.oldForm = true;
  ASSERT_EQ(EncodeMessage(modify).size(), 288u);
  EXPECT_EQ(client.Call(modify, reply), 0);
  EXPECT_TRUE(log.Contains(" DatabaseModifyAlias - Old\r\n"));
  EXPECT_TRUE(engine.Configuration().Aliases().Find("OLDER").has_value());

  // The current form is not "Old".
  add.alias = "NEW";
  add.oldForm = false;
  add.checkDisk = false;
  EXPECT_EQ(client.Call(add, reply), 0);
  // Still 1, from the first add. The next check includes the line end directly after the name, so
  // the older form's line, which goes on with " - Old", cannot satisfy it.
  EXPECT_EQ(log.Count("DatabaseAddAlias - Old"), 1);
  EXPECT_TRUE(log.Contains(" DatabaseAddAlias\r\n"));
}

// Versions match when they agree after dividing by 100: 41300 and 41399 both give 413 and pass,
// while 41299 gives 412 and 41400 gives 414, and both are refused with 12039.
TEST_F(CommandHandlerTest, TheVersionGateTakesTheSameHundredsOnly) {
  const struct {
    std::uint32_t version;
    std::int32_t expected;
  } cases[] = {{41300, 0}, {41399, 0}, {41400, 12039}, {40000, 12039}, {41299, 12039}, {0, 12039}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TestClient client(transport);
    msg::AttachReply reply;
    EXPECT_EQ(client.Attach("user", c.version, &reply), c.expected);
    // The server's version is in the reply whether the attach is accepted or refused, so a refused
    // client can still tell which version it met.
    EXPECT_EQ(reply.serverVersion, kServerVersion);
    if (c.expected == 0) {
      EXPECT_NE(reply.clientId, 0u);
      EXPECT_EQ(client.connection->ClientId(), reply.clientId);
      EXPECT_EQ(reply.connectionCode, client.connection->ConnectionCode());  // not secure: the seed itself
      EXPECT_EQ(reply.keepAliveIntervalMs, 5000u);
    } else {
      // Refused: its 25 bytes with client ID 0, code 0, not secure; the
      // connection stays unbound.
      EXPECT_EQ(reply.clientId, 0u);
      EXPECT_EQ(reply.connectionCode, 0u);
      EXPECT_FALSE(reply.secure);
      EXPECT_EQ(client.connection->ClientId(), 0u);
    }
  }
  // The two accepted clients, 41300 and 41399, are still counted although their TestClient objects
  // ended with their loop passes. The four refused ones were never added.
  EXPECT_EQ(engine.ClientCount(), 2u);
}

TEST_F(CommandHandlerTest, ASecureAttachMasksTheCodeWithTheHashAndNeverLogsIt) {
  constexpr std::uint32_t kHash = 0x0ABC'DEF1;
  // The engine has to be secure and know the user before the attach, as the reply's secure flag
  // and masked code depend on both.
  engine.secure = true;
  engine.users.push_back({"CHIEF", "Last", "First", kHash, user_rights::All});
  handler.SetEventLogEnabled(true);
  TestClient client(transport);
  msg::AttachReply reply;
  ASSERT_EQ(client.Attach("CHIEF", kServerVersion, &reply), 0);
  EXPECT_TRUE(reply.secure);
  // XOR undoes itself: a client that knows the hash applies it to the received code once more and
  // gets the connection code back, so the hash itself need not be sent.
  EXPECT_EQ(reply.connectionCode, client.connection->ConnectionCode() ^ kHash);
  EXPECT_TRUE(log.Contains(" AddClientEvent\r\n"));
  EXPECT_TRUE(log.Contains("  IsSecure 1\r\n"));
  for (const std::string& text : log.Texts()) {
    // The hash is searched for in two spellings: lower-case hex without its leading zero, and
    // decimal, 180150001. A log line that printed it in another form would not be caught here.
    EXPECT_EQ(text.find("abcdef1"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(kHash)), std::string::npos) << text;
  }
  // An unknown user is refused by the engine.
  TestClient stranger(transport);
  EXPECT_EQ(stranger.Attach("NOBODY"), result::UnknownUserOrPassword);
}

// A plug-in handler that claims one message number and answers it.
class TestPluginHandler : public TkvBasePluginCommandHandler {
 public:
  // Destroy() is called here, while the object is still a TestPluginHandler; once a base
  // destructor runs, virtual calls no longer reach this class's overrides.
  ~TestPluginHandler() override { Destroy(); }
  // Leaving handled untouched declines the message, and it moves on to the next taker. A handler
  // that sets it must also send the reply itself, as done here, or the client gets none.
  void ProcessMessage(TkvRequestRecord& record, bool& handled) override {
    ++offered;
    if (record.messageNumber != MessageNumber(M::Plugin)) return;
    handled = true;
    TkvBaseTransport::Reply(record.messageNumber, 0, record.data);
  }
  // Atomic because the count goes up on the transport's worker while the test thread reads it.
  std::atomic<int> offered{0};
};

// An unknown number is offered to the plug-ins first, then to the engine manager, and is answered
// with 153 only when none of them takes it.
TEST_F(CommandHandlerTest, UnknownMessagesGoToThePlugInsThenTheManagerThen153) {
  handler.SetEventLogEnabled(true);
  TestPluginHandler plugin;
  plugin.SetCommandHandler(&handler);
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);

  // The plug-in's message is claimed and answered by it, and never reaches
  // the manager's queue.
  TkvReply reply;
  const std::vector<std::byte> body = Hex("01 02 03");
  EXPECT_EQ(client.Call(MessageNumber(M::Plugin), body, reply), 0);
  EXPECT_EQ(reply.data, body);
  // The manager's work is posted to this queue, so an empty queue shows that the claimed message
  // went no further than the plug-in.
  EXPECT_EQ(mainQueue.Pending(), 0u);

  // 0x606 has no operation, and the plug-in does not claim it.
  EXPECT_EQ(client.Call(0x606, {}, reply), 153);
  EXPECT_TRUE(reply.data.empty());
  // The log gives the number in decimal: 0x606 is 6 x 256 + 6 = 1542.
  EXPECT_TRUE(log.Contains(" Message 1542 is not recognized by this server\r\n"));
  // Two offers: the message it claimed and 0x606. The attach was not offered to it.
  EXPECT_EQ(plugin.offered.load(), 2);

  // A number past the table, and 255, go the same way.
  EXPECT_EQ(client.Call(0x7777, {}, reply), 153);
  // As a request, kCombinedMessage has no meaning of its own; it only marks replies, so it ends up
  // as unknown too.
  EXPECT_EQ(client.Call(kCombinedMessage, {}, reply), 153);

  // Without the plug-in 0x4001 is unknown too.
  plugin.SetCommandHandler(nullptr);
  // Unlinking on the plug-in's side must also take it off the handler's list, or the handler would
  // go on offering messages to it.
  EXPECT_TRUE(handler.PluginHandlers().empty());
  EXPECT_EQ(client.Call(MessageNumber(M::Plugin), body, reply), 153);
}

TEST_F(CommandHandlerTest, WithLoggingOffNothingIsLoggedAndRepliesAreTheSame) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  const Opened o = OpenSongs(client);
  // Sends the same lock request each time and returns the whole reply packet, header included, so
  // that any difference logging made to a reply would show.
  const auto replyBytes = [&] {
    msg::AcqTableLockRequest lock;
    lock.cursorId = o.cursor;
    lock.lockType = kLockRead;
    client.SendRaw(MessageNumber(M::AcqTableLock), EncodeMessage(lock));
    // The packet is taken straight from the connection, not through the client's reply queue,
    // because the comparison needs the raw bytes.
    std::vector<std::byte> packet;
    EXPECT_TRUE(client.connection->TakePacket(packet));
    // The request ID differs from call to call; the rest must not.
    std::fill(packet.begin() + 16, packet.begin() + 20, std::byte{0});
    return packet;
  };
  // Whatever was logged while attaching and opening the table is dropped, so the counts below
  // concern this request alone.
  log.Clear();
  handler.SetEventLogEnabled(false);
  const std::vector<std::byte> quiet = replyBytes();
  EXPECT_EQ(log.Count("AcqTableLock"), 0);
  EXPECT_EQ(log.Count("*ERROR*"), 0);

  handler.SetEventLogEnabled(true);
  const std::vector<std::byte> logged = replyBytes();
  EXPECT_EQ(quiet, logged);
  const int at = log.Find(" AcqTableLock\r\n");
  ASSERT_GE(at, 0);
  const std::vector<std::string> texts = log.Texts();
  ASSERT_GE(texts.size(), static_cast<std::size_t>(at + 5));
  EXPECT_NE(texts[at + 1].find("  ClientID  "), std::string::npos);
  EXPECT_NE(texts[at + 2].find("  CursorID  " + std::to_string(o.cursor)), std::string::npos);
  EXPECT_NE(texts[at + 3].find("  LockType  1"), std::string::npos);
  // The "*ERROR*" line is written for a successful request as well, with result 0, so its presence
  // alone does not mean a failure.
  EXPECT_NE(texts[at + 4].find("*ERROR*  0"), std::string::npos);

  // A combined reply logs each step with its own "*ERROR*" line.
  msg::RecordGetRequest get;
  get.cursorId = o.cursor;
  msg::SetToBeginRequest begin;
  begin.cursorId = o.cursor;
  TkvReply reply;
  client.Call(begin, reply);
  // Starting from the beginning of the index there is a record to read, so the first step succeeds
  // and the reply goes on to its bookmark step, the one logged as multipart.
  msg::RecordGetNextRequest next;
  next.cursorId = o.cursor;
  EXPECT_EQ(client.Call(next, reply, o.cursor), 0);
  EXPECT_TRUE(log.Contains(" CursorGetBookmark (multipart)\r\n"));
}

// A server engine the manager owns, to see where a manager message runs.
class ManagedComponent : public TkvStateComponent, public TkvManagedServerEngine {
 public:
  // As in the plug-in handler above, Destroy() has to run before this class's part of the object
  // is gone.
  ~ManagedComponent() override { Destroy(); }
  void SetScriptFile(const std::string&) override {}
  void EnterStarting() override { startedOn = std::this_thread::get_id(); }
  // A plain field is enough: the test thread drains the queue itself, so it both writes and reads
  // this value.
  std::thread::id startedOn;
};

TEST_F(CommandHandlerTest, ManagerMessagesRunOnTheMainQueueAndNeedAnAttachedAdmin) {
  // The manager takes ownership of the component, and the test keeps only a reference, which is
  // valid as long as the manager holds it.
  ManagedComponent& managed = manager.AddComponent(std::make_unique<ManagedComponent>(), TkvOwnedKind::ServerEngine);

  // Not attached: refused, nothing posted, no reply.
  TestClient stranger(transport);
  stranger.SendRaw(MessageNumber(M::EngineStartUp), {});
  EXPECT_FALSE(stranger.AnyReplyWithin(std::chrono::milliseconds(100)));
  // The refusal is written by another thread, so the test polls for it. Only after it has appeared
  // does the empty queue below prove anything; checked earlier, it might just mean that the
  // message had not been handled yet.
  ASSERT_TRUE(test::Eventually([&] { return log.Contains("refused"); }));
  EXPECT_EQ(mainQueue.Pending(), 0u);

  // Attached on an open server: posted, and run by the thread that drains
  // the queue, not the worker.
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  client.SendRaw(MessageNumber(M::EngineStartUp), {});
  ASSERT_TRUE(mainQueue.WaitForTask(std::chrono::seconds(20)));
  EXPECT_FALSE(client.AnyReplyWithin(std::chrono::milliseconds(50)));
  // Still inactive although the task is waiting: the worker only posted it. The state changes when
  // Drain runs the task on the calling thread.
  EXPECT_EQ(managed.State(), TkvComponentState::Inactive);
  EXPECT_EQ(mainQueue.Drain(), 1u);
  EXPECT_EQ(managed.State(), TkvComponentState::Started);
  EXPECT_EQ(managed.startedOn, std::this_thread::get_id());

  // A secure server asks for Admin.
  engine.secure = true;
  // CLERK may only read and BOSS has every right. Both attach after the engine became secure, so
  // the same message is refused for one and posted for the other.
  engine.users.push_back({"CLERK", "", "", 0x11, user_rights::Read});
  engine.users.push_back({"BOSS", "", "", 0x22, user_rights::All});
  TestClient clerk(transport);
  ASSERT_EQ(clerk.Attach("CLERK"), 0);
  // Cleared so that the client ID looked for below cannot be found in a line from the attach or
  // from the earlier part of the test.
  log.Clear();
  clerk.SendRaw(MessageNumber(M::EngineStop), {});
  ASSERT_TRUE(test::Eventually([&] { return log.Contains("no Admin right"); }));
  EXPECT_TRUE(log.Contains(std::to_string(clerk.connection->ClientId())));
  EXPECT_EQ(mainQueue.Pending(), 0u);
  TestClient boss(transport);
  ASSERT_EQ(boss.Attach("BOSS"), 0);
  boss.SendRaw(MessageNumber(M::EngineStop), {});
  ASSERT_TRUE(mainQueue.WaitForTask(std::chrono::seconds(20)));
  mainQueue.Drain();
  // The state is read after the drain, as the stop takes effect only when the posted task runs.
  EXPECT_EQ(managed.State(), TkvComponentState::Stopped);
  manager.Shutdown();
}

// Identifiers count only for the client that owns them. Another client that names one gets the
// same answer as for an identifier that does not exist, and so cannot learn that it does.
TEST_F(CommandHandlerTest, AnotherClientsIdentifiersAreNeverUsed) {
  TestClient owner(transport);
  ASSERT_EQ(owner.Attach(), 0);
  const Opened o = OpenSongs(owner);
  msg::SessionAddReply ownerSession;
  ASSERT_EQ(owner.Call(msg::SessionAddRequest{}, ownerSession), 0);
  msg::SessionAddReply second;
  ASSERT_EQ(owner.Call(msg::SessionAddRequest{}, second), 0);

  TestClient other(transport);
  ASSERT_EQ(other.Attach(), 0);
  TkvReply reply;
  msg::SetToBeginRequest begin;
  begin.cursorId = o.cursor;
  EXPECT_EQ(other.Call(begin, reply), result::UnknownCursorId);
  msg::DatabaseSetTimeoutRequest timeout;
  timeout.databaseId = o.db;
  EXPECT_EQ(other.Call(timeout, reply), result::UnknownDatabaseId);
  msg::SessionSetCurrentRequest session;
  session.sessionId = second.sessionId;
  EXPECT_EQ(other.Call(session, reply), result::UnknownSessionId);

  // A header that names the owner's client ID on the other's connection
  // still works for the client bound to that connection.
  TkvPacketHeader header;
  // The packet is put together by hand so that its header can carry the owner's client ID on the
  // other client's connection.
  header.messageNumber = MessageNumber(M::SetToBegin);
  header.clientId = owner.connection->ClientId();
  header.requestId = 77;
  const std::vector<std::byte> body = EncodeMessage(begin);
  header.totalLength = static_cast<std::uint32_t>(body.size());
  // The packet length includes the 32-byte header and the total length does not: a body of 4 bytes
  // would give 36 and 4.
  header.packetLength = static_cast<std::uint32_t>(32 + body.size());
  std::vector<std::byte> packet(32);
  EncodePacketHeader(header, std::span<std::byte, 32>(packet.data(), 32));
  packet.insert(packet.end(), body.begin(), body.end());
  other.SendPacket(packet);
  ASSERT_TRUE(other.ReceiveReply());
  // The cursor does exist for the owner. Had the server believed the ID in the header, the call
  // would have succeeded, so this error shows that the connection decides who is calling.
  EXPECT_EQ(other.lastHeader.result, result::UnknownCursorId);
  // This reply was received without a Call to take it, so it is removed before the next request
  // looks for its own answer.
  other.replies.Clear();

  // "DatabaseModifyAlias" names a client in its body: never used.
  msg::DatabaseModifyAliasRequest modify;
  modify.clientId = owner.connection->ClientId();
  modify.alias = "DB1";
  modify.newName = "MINE";
  EXPECT_EQ(other.Call(modify, reply), 0);  // aliases are shared; the caller is the other client
  // The owner's objects still work for the owner.
  EXPECT_EQ(owner.Call(begin, reply), 0);
}

TEST_F(CommandHandlerTest, WhenTheEngineGoesAwayTheHandlerDropsItAndShutsDown) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  {
    // The second engine lives in an inner scope so that it is destroyed while the handler is still
    // linked to it, which is the case under test.
    test::TestEngine second(test::Options(nullptr, 0));
    engine.Shutdown();
    handler.SetServerEngine(&second);
    // The handler belongs to one engine at a time: linking it to the second must also take it off
    // the first engine's list.
    EXPECT_EQ(engine.CommandHandlerCount(), 0u);
    EXPECT_EQ(second.CommandHandlerCount(), 1u);
    second.Startup();
    // Only the engine was started; the handler follows its engine and brings its transport up with
    // it.
    ASSERT_EQ(transport.State(), TkvComponentState::Started);
    // Declared after the engine and therefore destroyed before it, so this client does not outlive
    // the engine it attached to.
    TestClient later(transport);
    ASSERT_EQ(later.Attach(), 0);
  }
  // The second engine is gone: the handler dropped it and walked down.
  EXPECT_EQ(handler.ServerEngine(), nullptr);
  EXPECT_EQ(handler.State(), TkvComponentState::Inactive);
  EXPECT_EQ(transport.State(), TkvComponentState::Inactive);
  handler.SetServerEngine(&engine);  // for the fixture's tear-down
}

TEST_F(CommandHandlerTest, StatisticsOfAnIndexOutOfRangeAnswer8712) {
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  TkvReply reply;
  msg::CmdHandlerStatisticsRequest handlers;
  // Indexes start at 0, and the fixture has one handler and one transport, so 1 is the first index
  // past the end for both requests.
  handlers.handlerIndex = 1;
  EXPECT_EQ(client.Call(handlers, reply), 8712);
  msg::TransportStatisticsRequest transports;
  transports.transportIndex = 1;
  EXPECT_EQ(client.Call(transports, reply), 8712);
}

TEST_F(CommandHandlerTest, DetachRemovesTheClientAndIsLogged) {
  handler.SetEventLogEnabled(true);
  TestClient client(transport);
  ASSERT_EQ(client.Attach(), 0);
  // The ID is noted while the client is still attached, for the search in the log after it has
  // been removed.
  const std::uint32_t id = client.connection->ClientId();
  client.SendRaw(MessageNumber(M::RemoveClient), {});
  // The message is sent without waiting for a reply, so the engine's client count is polled to
  // learn when the removal has happened.
  ASSERT_TRUE(test::Eventually([&] { return engine.ClientCount() == 0; }));
  EXPECT_TRUE(log.Contains(" RemoveClientEvent\r\n"));
  EXPECT_TRUE(log.Contains("  ClientID  " + std::to_string(id) + "\r\n"));
  // Reported once: the protocol's later "client gone" adds nothing.
  transport.ConnectionGone(client.connection);
  // Both a detach and a lost connection can report the same client. The second report must find it
  // already removed, or the removal would be handled twice.
  EXPECT_EQ(log.Count("RemoveClientEvent"), 1);

  // "DetachServer" removes its client, logged as such, unanswered.
  TestClient second(transport);
  ASSERT_EQ(second.Attach(), 0);
  second.SendRaw(MessageNumber(M::DetachServer), {});
  ASSERT_TRUE(test::Eventually([&] { return engine.ClientCount() == 0; }));
  EXPECT_TRUE(log.Contains(" DetachServer - just in case\r\n"));
  EXPECT_FALSE(second.AnyReplyWithin(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace tabulon
