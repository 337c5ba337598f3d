// A remote client with the database "DB1" and the table "SONGS" of the
// engine tests, reached through the remote engine.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "access/remote_fixture.h"
#include "engine/songs_fixture.h"

namespace tabulon::test {

// Extends the in-process fixture to the point where a test can work on records. SetUp logs a
// client in, adds the alias DB1, opens it and builds an empty SONGS table, all through the remote
// engine. Tests then open cursors with Cursor and turn ids and titles into raw records and back
// with Song and IdOf.
class RemoteSongs : public RemoteFixture {
 protected:
  void SetUp() override {
    // Must come first: it starts the server and creates the remote engine that AddClient uses.
    RemoteFixture::SetUp();
    client = AddClient();
    caller = TkvCaller::Client(client);
    ASSERT_EQ(remote->DatabaseAddAlias(caller, client, "DB1", server.Folder("db1"), false), 0);
    ASSERT_EQ(remote->DatabaseOpen(caller, client, "DB1", kOpenReadWrite, kShareShared, 0, db), 0);
    ASSERT_EQ(remote->BuildTable(caller, db, false, SaveDictionary(layout), "SONGS"), 0);
  }

  // A null caller stands for the fixture's own client and a database of 0 for db. A failed open is
  // recorded as a test failure, but the call still returns.
  std::uint32_t Cursor(const std::string& index, const TkvCaller* as = nullptr, std::uint32_t database = 0) {
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t number = 0;
    EXPECT_EQ(remote->OpenTable(as ? *as : caller, database ? database : db, "SONGS", index, 0, kOpenReadWrite,
                                kShareShared, 0, cursor, dictionary, number),
              0);
    return cursor;
  }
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
  // The reverse of Song for field 0: copies its four bytes back into a number.
  std::uint32_t IdOf(const std::vector<std::byte>& record) const {
    std::byte number[4];
    layout.GetField(record, 0, number);
    std::uint32_t id = 0;
    std::memcpy(&id, number, 4);
    return id;
  }

  TkvDataDictionary layout = SongsLayout();
  std::uint32_t client = 0;
  // Names client 0 until SetUp has a real id.
  TkvCaller caller = TkvCaller::Client(0);
  std::uint32_t db = 0;
};

}  // namespace tabulon::test
