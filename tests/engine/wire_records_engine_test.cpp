// The fixed records as the engine writes them, read back through the
// readers of wire_records.h and compared field by field with what the
// engine was given or holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/fixed_command_handler.h"
#include "engine/api/wire_records.h"
#include "os/clock.h"
#include "songs_fixture.h"
#include "storage/buffer_manager.h"

namespace tabulon {
namespace {

// Has the engine produce its fixed binary records, decodes them with the matching readers and
// compares the fields with the configuration, the files on disk, the engine's own counters or a
// fixed clock. The clock is part of the options handed to the fixture's constructor, so the engine
// has it from the start. The bookmark and GUID tests also go the other way, encoding the decoded
// fields again and expecting the same bytes.
TkvServerEngineOptions AtFixedUtc() {
  TkvServerEngineOptions options = test::Options(nullptr, 0);
  // The moment lies 1.001 seconds before the new year, so applying a time zone ahead of UTC would
  // change even the year, and dropping the milliseconds would show as well.
  options.utcNow = [] {
    using namespace std::chrono;
    return sys_days{year{2031} / 12 / 31} + hours{23} + minutes{59} + seconds{58} + milliseconds{999};
  };
  return options;
}

class WireRecordsEngineTest : public test::SongsFixture {
 protected:
  WireRecordsEngineTest() : SongsFixture(AtFixedUtc()) {}
};

TEST_F(WireRecordsEngineTest, AliasListReadsBackAsTheAliases) {
  Alias("Station Data", Folder("station"));
  std::vector<std::byte> entries;
  ASSERT_EQ(engine.DatabaseAliasList(caller, client, entries), result::Success);
  const auto list = ReadAliasList(entries);
  ASSERT_TRUE(list);
  std::vector<TkvAliasListEntry> expected;
  // Collected in the configuration's own order, so the comparison below checks the order of the
  // entries as well as their contents.
  for (const TkvAliasItem& item : engine.Configuration().Aliases().Items()) expected.push_back({item.name, item.path});
  // One alias is added here and the other is already present from the fixture.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*list, expected);
  EXPECT_TRUE(std::ranges::any_of(*list, [&](const TkvAliasListEntry& e) {
    return e.name == "Station Data" && e.path == Folder("station");
  }));
}

TEST_F(WireRecordsEngineTest, TableListReadsBackAsTheFiles) {
  ASSERT_EQ(Build(db, "ALBUMS"), result::Success);
  std::vector<std::byte> entries;
  ASSERT_EQ(engine.DatabaseTableList(caller, db, "", entries), result::Success);
  const auto list = ReadTableList(entries);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const TkvTableListEntry& entry : *list) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(entry.name == "ALBUMS" || entry.name == "SONGS");
    EXPECT_EQ(entry.extension, "KV2");
    const std::string file = Folder("db1") + "/" + entry.name + ".KV2";
    EXPECT_EQ(entry.size, std::filesystem::file_size(file));
    using namespace std::chrono;
    // The file clock's epoch is not fixed by the standard, so the time is converted to the system
    // clock before Unix seconds are taken from it.
    const auto written = file_clock::to_sys(std::filesystem::last_write_time(file));
    // Fractions of a second are cut off, not rounded, and the parts are in local time, as the list
    // entry is expected to hold.
    const auto parts = os::LocalPartsOfUnixTime(duration_cast<seconds>(written.time_since_epoch()).count());
    ASSERT_TRUE(parts);
    // DOS packed: year - 1980, month, day in the high word; hour, minute,
    // seconds / 2 in the low word.
    const std::uint32_t date = static_cast<std::uint32_t>(parts->year - 1980) << 9 |
                               static_cast<std::uint32_t>(parts->month) << 5 | static_cast<std::uint32_t>(parts->day);
    // For 2031-12-31 23:59:58 the date is 51 << 9 | 12 << 5 | 31 = 0x679F and the time is 23 << 11
    // | 59 << 5 | 29 = 0xBF7D, giving 0x679FBF7D. Halving the seconds makes 58 and 59 equal, so
    // the precision is two seconds.
    const std::uint32_t time = static_cast<std::uint32_t>(parts->hour) << 11 |
                               static_cast<std::uint32_t>(parts->minute) << 5 |
                               static_cast<std::uint32_t>(parts->second / 2);
    EXPECT_EQ(entry.lastWrite, date << 16 | time);
  }
}

TEST_F(WireRecordsEngineTest, StatisticsReadBackAsTheEnginesFigures) {
  test::FixedCommandHandler handler;
  // Fixed figures for one transport, read back further down: 4 clients and 0 messages.
  handler.transports = {{"TCP/IP", "Started", "127.0.0.1:25445", 4, 0}};
  engine.AttachCommandHandler(handler);
  // The open cursor is what makes the table and cursor counts 1.
  const std::uint32_t cursor = Cursor("ByID");
  ASSERT_NE(cursor, 0u);

  std::vector<std::byte> bytes;
  ASSERT_EQ(engine.ServerStatistics(bytes), result::Success);
  const auto server = ReadServerStatistics(bytes);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->serverName, engine.ServerName());
  EXPECT_EQ(server->version, kServerVersion);
  EXPECT_EQ(server->state, "Started");
  EXPECT_EQ(server->clients, engine.ClientCount());
  EXPECT_EQ(server->sessions, engine.SessionListCount());
  EXPECT_EQ(server->databases, engine.DatabaseCount());
  EXPECT_EQ(server->tables, 1u);  // SONGS, under the cursor
  EXPECT_EQ(server->cursors, engine.CursorCount());
  EXPECT_EQ(server->cursors, 1u);
  EXPECT_EQ(server->ramInUseMb, static_cast<std::uint32_t>(engine.BufferManager().RAMInUseMB()));
  EXPECT_EQ(server->ramLimitMb, engine.MaxRAM());
  EXPECT_EQ(server->commandHandlers, 1u);

  ASSERT_EQ(engine.TransportStatistics(0, 0, bytes), result::Success);
  const auto transport = ReadTransportStatistics(bytes);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->name, "TCP/IP");
  EXPECT_EQ(transport->state, "Started");
  EXPECT_EQ(transport->address, "127.0.0.1:25445");
  EXPECT_EQ(transport->clientCount, 4u);
  EXPECT_EQ(transport->messageCount, 0u);
  EXPECT_EQ(transport->messagesPerSecond, 0.0);
  // The handler is a local object and the engine belongs to the fixture, so it must be detached
  // before the test returns and destroys it.
  engine.DetachCommandHandler(handler);
}

TEST_F(WireRecordsEngineTest, BookmarkReadsBackAsTheCursorsPosition) {
  const std::uint32_t cursor = Cursor("ByID");
  for (std::uint32_t id : {5u, 6u, 7u}) ASSERT_EQ(Insert(cursor, id, "Song"), result::Success);
  // The cursor now stands before the first record, so the two reads that follow pass id 5 and stop
  // on id 6, the record the bookmark must remember.
  ASSERT_EQ(engine.SetToBegin(caller, cursor), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);

  std::vector<std::byte> bookmark;
  ASSERT_EQ(engine.GetBookmark(caller, cursor, bookmark), result::Success);
  std::uint32_t size = 0;
  ASSERT_EQ(engine.GetBookmarkSize(caller, cursor, size), result::Success);
  ASSERT_EQ(bookmark.size(), size);
  ASSERT_TRUE(BookmarkIsWhole(bookmark));
  const auto header = ReadBookmarkHeader(bookmark);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->indexNumber, 1u);  // ByID follows the sequential index 0
  EXPECT_EQ(header->position, 4u);     // on a record
  EXPECT_TRUE(header->keyValid);
  EXPECT_NE(header->reference, 0u);
  // The key fills everything after the 24 bytes of the header, so a bookmark of 28 bytes would
  // carry a key of 4.
  EXPECT_EQ(header->keyLength, size - 24);
  std::vector<std::byte> key;
  ASSERT_EQ(engine.RecordExtractKey(caller, cursor, true, {}, key), result::Success);
  EXPECT_TRUE(std::ranges::equal(BookmarkKey(bookmark), key));

  // The header read back writes the same bookmark again, and the engine
  // takes it.
  std::vector<std::byte> again;
  TkvBookmarkWriter(again).Write(*header, key);
  EXPECT_EQ(again, bookmark);
  // Moves the cursor away first; otherwise it would still be on id 6 and the last check would pass
  // even if SetToBookmark did nothing.
  ASSERT_EQ(engine.SetToBegin(caller, cursor), result::Success);
  ASSERT_EQ(engine.SetToBookmark(caller, cursor, again), result::Success);
  ASSERT_EQ(engine.RecordGet(caller, cursor, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 6u);
}

TEST_F(WireRecordsEngineTest, SystemTimeAndGuidsReadBack) {
  std::vector<std::byte> bytes;
  ASSERT_EQ(engine.GetServerSystemTime(bytes), result::Success);
  const auto time = ReadSystemTime(bytes);
  // The weekday stands between month and day and counts from Sunday as 0, which makes Wednesday 3.
  ASSERT_TRUE(time);
  // 2031-12-31 was a Wednesday.
  EXPECT_EQ(*time, (TkvSystemTimeRecord{2031, 12, 3, 31, 23, 59, 58, 999}));

  for (const bool serverId : {false, true}) {
    TkvGuid guid{};
    ASSERT_EQ(serverId ? engine.GetServerID(guid) : engine.GetServerGUID(guid), result::Success);
    const auto fields = ReadGuid(guid);
    ASSERT_TRUE(fields);
    // The top four bits of data3 hold the version, so a value such as 0x4ABC gives 4. The mask
    // below keeps the top two bits of the next byte, which must be binary 10: 0xA3 & 0xC0 is 0x80.
    EXPECT_EQ(fields->data3 >> 12, 4);               // a random GUID
    EXPECT_EQ(fields->data4[0] & 0xC0, 0x80);        // of the standard variant
    EXPECT_EQ(GuidOf(*fields), guid);
  }
}

}  // namespace
}  // namespace tabulon
