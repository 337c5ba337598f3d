// Rebuilds of tables with BLOBs: a pack copies every BLOB under a new
// number, a restructure fills a BLOB field from a BLOB or from a text (its
// own characters only), and a table with BLOB fields keeps its content
// locks under the no-content-locking attribute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "rebuild_test_util.h"
#include "storage/file_header.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;
using Bytes = std::vector<std::byte>;

Bytes Filled(std::size_t n, int seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
  return out;
}

// "CLIPS": ID (auto-increment, unique), Note (short text), Data (BLOB),
// the BLOBs in a file "BLB" of their own when blobFile is set.
TkvDataDictionary ClipsLayout(bool blobFile) {
  TkvDataDictionary d(4096);
  d.SetTableName("CLIPS");
  if (blobFile) d.AddFileDesc("BLOBs", "BLB", 4096, kFileBlob);
  d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
  d.AddFieldDesc("Note", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Data", "", kvtBLOB, 0, 0, false);
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  return d;
}

struct Clip {
  std::string note;                // "" stored as an empty text
  std::optional<Bytes> data;       // none: a null field
};

class RebuildBlobTest : public RebuildFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RebuildFixture::SetUp();
    clips = ClipsLayout(GetParam());
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(clips), "CLIPS"), result::Success);
  }

  std::uint64_t FieldNumber(const TkvDataDictionary& layout, const Bytes& record, std::int32_t field) const {
    std::byte v[8]{};
    layout.GetField(record, field, v);
    return LoadU64(v);
  }

  // Inserts the clips in one transaction; answers the ids given.
  void Insert(const std::vector<Clip>& rows) {
    const std::uint32_t cursor = Cursor("CLIPS", "ByID");
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    for (const Clip& row : rows) {
      Bytes record(static_cast<std::size_t>(clips.RecordLength()));
      clips.ClearRecord(record);
      Bytes text(row.note.size() + 1);
      text[0] = static_cast<std::byte>(row.note.size());
      std::memcpy(text.data() + 1, row.note.data(), row.note.size());
      clips.SetField(record, 1, text);
      if (row.data) {
        std::uint64_t number = 0;
        ASSERT_EQ(engine.CreateBLOB(caller, cursor, number), result::Success);
        if (!row.data->empty()) {
          ASSERT_EQ(engine.WriteBLOB(caller, cursor, number, 0, *row.data), result::Success);
        }
        std::byte v[8];
        StoreU64(v, number);
        clips.SetField(record, 2, v);
      }
      ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, record), result::Success);
    }
    ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }

  // The content of each record's BLOB field (none when null), in id order.
  std::vector<std::optional<Bytes>> Contents(std::int32_t field, std::vector<std::uint64_t>* numbers = nullptr) {
    std::vector<std::byte> stream;
    EXPECT_EQ(engine.GetTableDictionary(caller, db, "CLIPS", stream), result::Success);
    TkvDataDictionary layout;
    LoadDictionary(layout, stream);
    const std::uint32_t cursor = Cursor("CLIPS", "ByID");
    std::vector<std::optional<Bytes>> contents;
    Bytes record;
    while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
      if (layout.IsFieldNull(record, field)) {
        contents.push_back(std::nullopt);
        continue;
      }
      const std::uint64_t number = FieldNumber(layout, record, field);
      if (numbers != nullptr) numbers->push_back(number);
      Bytes data;
      EXPECT_EQ(engine.ReadBLOB(caller, cursor, number, 0, 1u << 30, data), result::Success);
      contents.push_back(std::move(data));
    }
    EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
    return contents;
  }

  TkvDataDictionary clips;
};

TEST_P(RebuildBlobTest, APackCopiesEveryBlobAndDropsTheDeletedOnes) {
  Insert({{"a", Filled(10, 1)},
          {"b", std::nullopt},
          {"c", Filled(0, 2)},
          {"d", Filled(5000, 3)},
          {"e", Filled(1'600'000, 4)},  // more than one piece of the copy
          {"f", Filled(70, 5)}});
  // The second and fifth go, their BLOBs with them.
  const std::uint32_t cursor = Cursor("CLIPS", "ByID");
  Bytes record;
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
    std::uint32_t id = 0;
    std::memcpy(&id, record.data(), 4);
    if (id == 2 || id == 5) {
      ASSERT_EQ(engine.RecordDelete(caller, cursor, 0, record), result::Success);
    }
  }
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  const std::vector<std::optional<Bytes>> before = Contents(2);
  ASSERT_EQ(before.size(), 4u);

  EXPECT_EQ(WaitFinished(Pack("CLIPS")).errorCode, result::Success);
  std::vector<std::uint64_t> numbers;
  EXPECT_EQ(Contents(2, &numbers), before);
  EXPECT_THAT(CheckFolder(), IsEmpty());
  EXPECT_THAT(Leftovers(), IsEmpty());
  // The copies are BLOBs of their own: changing one leaves the others.
  const std::uint32_t writer = Cursor("CLIPS", "ByID");
  ASSERT_EQ(engine.WriteBLOB(caller, writer, numbers[0], 0, Filled(3, 9)), result::Success);
  ASSERT_EQ(engine.CursorClose(caller, writer), result::Success);
  const std::vector<std::optional<Bytes>> after = Contents(2);
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(after[2], before[2]);
}

// Mend: the Part wrote a text's stored bytes into the BLOB, the padding
// after a short text's characters included.
TEST_P(RebuildBlobTest, ARestructureFillsBlobFieldsFromBlobsAndFromTextsOwnCharacters) {
  Insert({{"hi", Filled(40, 1)}, {"", std::nullopt}, {"longer text", Filled(0, 3)}});
  TkvDataDictionary wider = ClipsLayout(true);
  wider.SetBuilt(false);
  wider.AddFieldDesc("NoteBlob", "", kvtBLOBMemo, 0, 0, false);
  const std::vector<std::string> map = {"ID=", "Note=", "Data=", "NoteBlob=Note"};
  std::uint32_t id = 0;
  ASSERT_EQ(engine.RestructureTable(caller, db, "CLIPS", SaveDictionary(wider), map, id), result::Success);
  ASSERT_EQ(WaitFinished(id).errorCode, result::Success);
  const auto text = [](const std::string& s) {
    Bytes bytes(s.size());
    std::memcpy(bytes.data(), s.data(), s.size());
    return bytes;
  };
  EXPECT_EQ(Contents(3), (std::vector<std::optional<Bytes>>{text("hi"), std::nullopt, text("longer text")}));
  EXPECT_EQ(Contents(2), (std::vector<std::optional<Bytes>>{Filled(40, 1), std::nullopt, Bytes{}}));
  EXPECT_THAT(CheckFolder(), IsEmpty());
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// A table whose files carry the no-content-locking attribute still takes
// content locks when it has BLOB fields: the engine settles a transaction's
// pending segment changes per table it holds. (The block transaction settles
// them too, so this checks the outcome rather than a fault without locks.)
TEST_P(RebuildBlobTest, ARolledBackTransactionOnADestinationLeavesEveryLiveBlobOffTheFreeList) {
  Insert({{"kept", Filled(9000, 1)}, {"also", Filled(300, 2)}});
  const std::uint32_t cursor = Cursor("CLIPS", "ByID");
  engine.TableOfCursor(cursor)->SetNoContentLocking(true);
  // A transaction frees both BLOBs (their records deleted) and rolls back.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  Bytes record;
  while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
    ASSERT_EQ(engine.RecordDelete(caller, cursor, 0, record), result::Success);
  }
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  // New BLOBs must not take the segments the kept ones still use.
  std::uint64_t fresh = 0;
  ASSERT_EQ(engine.CreateBLOB(caller, cursor, fresh), result::Success);
  ASSERT_EQ(engine.WriteBLOB(caller, cursor, fresh, 0, Filled(12000, 7)), result::Success);
  engine.TableOfCursor(cursor)->SetNoContentLocking(false);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  EXPECT_EQ(Contents(2), (std::vector<std::optional<Bytes>>{Filled(9000, 1), Filled(300, 2)}));
  EXPECT_THAT(CheckFolder(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(BlobFile, RebuildBlobTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InTheirOwnFile" : "InTheDataFile";
                         });

}  // namespace
}  // namespace tabulon::test
