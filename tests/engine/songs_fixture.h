// A database "DB1" with the table "SONGS" and the helpers the cursor tests
// share: opening cursors on an index, making and reading song records,
// inserting and walking.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "database_test_util.h"
#include "os/clock.h"
#include "storage/dictionary_stream.h"

namespace tabulon::test {

// "SONGS": an auto-increment "ID" with a unique index "ByID", and a
// "Title" with an index "ByTitle" that allows duplicates.
inline TkvDataDictionary SongsLayout() {
  TkvDataDictionary d(4096);
  d.SetTableName("SONGS");
  d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  const std::int32_t byId[] = {0};
  const std::int32_t byTitle[] = {1};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, false);
  return d;
}

// A "SONGS" record of the id and title, and its id and title back.
inline std::vector<std::byte> SongRecord(const TkvDataDictionary& layout, std::uint32_t id, const std::string& title) {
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
inline std::uint32_t SongIdOf(const TkvDataDictionary& layout, std::span<const std::byte> record) {
  std::byte number[4];
  layout.GetField(record, 0, number);
  std::uint32_t id = 0;
  std::memcpy(&id, number, 4);
  return id;
}
inline std::string SongTitleOf(const TkvDataDictionary& layout, std::span<const std::byte> record) {
  std::byte text[21];
  layout.GetField(record, 1, text);
  return std::string(reinterpret_cast<const char*>(text + 1), static_cast<std::size_t>(text[0]));
}

class SongsFixture : public DatabaseFixture {
 protected:
  explicit SongsFixture(TkvServerEngineOptions options = Options(nullptr, 0)) : DatabaseFixture(std::move(options)) {}

  void SetUp() override {
    DatabaseFixture::SetUp();
    Alias("DB1", Folder("db1"));
    db = Open("DB1");
    ASSERT_EQ(Api().BuildTable(caller, db, false, SaveDictionary(layout), "SONGS"), result::Success);
  }

  std::uint32_t Cursor(const std::string& index, std::uint32_t database = 0, std::uint8_t openMode = kOpenReadWrite,
                       std::int32_t timeoutMs = 0) {
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t number = 0;
    EXPECT_EQ(Api().OpenTable(caller, database == 0 ? db : database, "SONGS", index, 0, openMode, kShareShared,
                              timeoutMs, cursor, dictionary, number),
              result::Success);
    return cursor;
  }

  std::vector<std::byte> Song(std::uint32_t id, const std::string& title) const {
    return SongRecord(layout, id, title);
  }
  std::uint32_t IdOf(const std::vector<std::byte>& record) const { return SongIdOf(layout, record); }
  std::string TitleOf(const std::vector<std::byte>& record) const { return SongTitleOf(layout, record); }

  std::int32_t Insert(std::uint32_t cursor, std::uint32_t id, const std::string& title) {
    return Api().RecordInsert(caller, cursor, kLockNone, Song(id, title));
  }
  // The ids the cursor meets walking from the beginning to the end.
  std::vector<std::uint32_t> Walk(std::uint32_t cursor) {
    std::vector<std::uint32_t> ids;
    EXPECT_EQ(Api().SetToBegin(caller, cursor), result::Success);
    std::vector<std::byte> record;
    std::int32_t code = result::Success;
    while ((code = Api().RecordGetNext(caller, cursor, kLockNone, record)) == result::Success) {
      ids.push_back(IdOf(record));
    }
    EXPECT_EQ(code, result::AtEndOfTable);
    return ids;
  }
  std::uint32_t Count(std::uint32_t cursor) {
    std::uint32_t count = 0;
    EXPECT_EQ(Api().GetTableRecCount(caller, cursor, count), result::Success);
    return count;
  }

  TkvDataDictionary layout = SongsLayout();
  std::uint32_t db = 0;
  std::vector<std::byte> record;
};

// A clock that moves 10 ms each time it is asked, so that a filter's
// time-out is reached after a known number of looks, whatever the machine's
// speed.
class SteppingClock final : public os::TkvClock {
 public:
  std::uint64_t TickMs() override { return tick_ += 10; }
  double Now() override { return 0.0; }

 private:
  std::atomic<std::uint64_t> tick_{1000};
};

struct SteppingClockHolder {
  SteppingClock stepping;
};

// SongsFixture on an engine that runs on a SteppingClock when asked (the
// clock is a base, so it is made before the engine and outlives it).
class ClockedSongsFixture : protected SteppingClockHolder, public SongsFixture {
 protected:
  explicit ClockedSongsFixture(bool steppingClock)
      : SongsFixture(Options(steppingClock ? &stepping : nullptr, 0)) {}
};

}  // namespace tabulon::test
