// Restructure through the engine, as tables of cases: the values the field
// map gives the new layout (conversions, nulls, unmapped fields), the
// starts it refuses, a value that does not fit, the counter, and the bytes
// a text gives a BLOB field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "engine/rebuild_field_map.h"
#include "rebuild_test_util.h"
#include "storage/field_text.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;
using Row = std::vector<std::optional<std::string>>;

// "OLD": a number, a short text, a flag, a small number, an auto-increment.
TkvDataDictionary OldLayout() {
  TkvDataDictionary d(4096);
  d.SetTableName("OLD");
  d.AddFieldDesc("Num", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Text", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Flag", "", kvtBoolean, 0, 0, false);
  d.AddFieldDesc("Small", "", kvtInt16, 0, 0, false);
  d.AddFieldDesc("Key", "", kvtAutoInc, 0, 0, false);
  const std::int32_t byKey[] = {4};
  d.AddCompositeIndex("ByKey", "", 0, byKey, {}, false, true, false);
  return d;
}

struct Field {
  const char* name;
  TkvFieldType type;
  std::int32_t units;
};

TkvDataDictionary NewLayout(std::initializer_list<Field> fields) {
  TkvDataDictionary d(4096);
  d.SetTableName("NEW");
  for (const Field& f : fields) d.AddFieldDesc(f.name, "", f.type, f.units, 0, false);
  return d;
}

class RestructureTest : public RebuildFixture {
 protected:
  void SetUp() override {
    RebuildFixture::SetUp();
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(old), "OLD"), result::Success);
  }

  void Insert(const Row& row) {
    const std::uint32_t cursor = Cursor("OLD");
    std::vector<std::byte> record(static_cast<std::size_t>(old.RecordLength()));
    old.ClearRecord(record);
    for (std::size_t f = 0; f < row.size(); ++f) {
      if (!row[f]) continue;
      old.SetFieldNull(record, static_cast<std::int32_t>(f), false);
      ASSERT_TRUE(ParseFieldText(old.Field(static_cast<std::int32_t>(f)), *row[f], record).ok) << *row[f];
    }
    ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, record), result::Success);
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }

  // Every row of the table in physical order, as texts (nothing for null).
  std::vector<Row> Rows(const std::string& table = "OLD") {
    std::vector<std::byte> stream;
    EXPECT_EQ(engine.GetTableDictionary(caller, db, table, stream), result::Success);
    TkvDataDictionary layout;
    LoadDictionary(layout, stream);
    const std::uint32_t cursor = Cursor(table);
    std::vector<Row> rows;
    std::vector<std::byte> record;
    while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
      Row row;
      for (std::int32_t f = 0; f < layout.FieldCount(); ++f) {
        if (layout.IsFieldNull(record, f)) {
          row.push_back(std::nullopt);
        } else {
          row.push_back(FormatFieldText(layout.Field(f), record).text);
        }
      }
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
    return rows;
  }

  std::int32_t Restructure(const TkvDataDictionary& layout, const std::vector<std::string>& map,
                           TkvRebuildStatusRecord* status = nullptr) {
    std::uint32_t id = 0;
    const std::int32_t started = engine.RestructureTable(caller, db, "OLD", SaveDictionary(layout), map, id);
    if (started != result::Success) {
      EXPECT_EQ(id, kNoRebuild);
      return started;
    }
    const TkvRebuildStatusRecord finished = WaitFinished(id);
    if (status != nullptr) *status = finished;
    return finished.errorCode;
  }

  TkvDataDictionary old = OldLayout();
};

TEST_F(RestructureTest, TheMapFillsTheNewLayoutFieldByField) {
  Insert({"42", "123", "true", "-5", std::nullopt});
  Insert({std::nullopt, "", "false", "7", std::nullopt});
  struct Case {
    const char* what;
    TkvDataDictionary layout;
    std::vector<std::string> map;
    std::vector<Row> expected;
  };
  const Case cases[] = {
      {"widening keeps the value, a flag gives Y or N", NewLayout({{"Wide", kvtInt32, 0}, {"YN", kvtShortString, 2}}),
       {"Wide=Small", "YN=Flag"},
       {{"-5", "Y"}, {"7", "N"}}},
      {"an empty old name is the same name; unmapped fields stay null",
       NewLayout({{"Num", kvtInt32, 0}, {"Extra", kvtInt32, 0}, {"Text", kvtShortString, 30}}),
       {"Num=", "Text="},
       {{"42", std::nullopt, "123"}, {std::nullopt, std::nullopt, ""}}},
      {"names are matched without regard to case", NewLayout({{"NUM", kvtInt32, 0}}), {"num=NUM"},
       {{"42"}, {std::nullopt}}},
  };
  for (const Case& c : cases) {
    const TkvDataDictionary& layout = c.layout;
    EXPECT_EQ(Restructure(layout, c.map), result::Success) << c.what;
    EXPECT_EQ(Rows(), c.expected) << c.what;
    EXPECT_THAT(Leftovers(), IsEmpty()) << c.what;
    // Back to the old layout for the next case.
    ASSERT_EQ(engine.DeleteTable(caller, db, "OLD"), result::Success);
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(old), "OLD"), result::Success);
    Insert({"42", "123", "true", "-5", std::nullopt});
    Insert({std::nullopt, "", "false", "7", std::nullopt});
  }
}

TEST_F(RestructureTest, ANumberAndItsTextConvertBothWays) {
  Insert({"42", "123", "true", "-5", std::nullopt});
  Insert({std::nullopt, "-9", "false", "7", std::nullopt});
  EXPECT_EQ(Restructure(NewLayout({{"AsText", kvtShortString, 10}, {"AsNum", kvtInt32, 0}}),
                        {"AsText=Num", "AsNum=Text"}),
            result::Success);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"42", "123"}, {std::nullopt, "-9"}}));
}

TEST_F(RestructureTest, StartsThatAreRefusedLeaveNothingBehind) {
  Insert({"1", "a", "true", "1", std::nullopt});
  const auto before = FolderFiles(folder);
  struct Case {
    const char* what;
    TkvDataDictionary layout;
    std::vector<std::string> map;
    std::int32_t expected;
  };
  TkvDataDictionary withBlob = NewLayout({{"Num", kvtInt32, 0}});
  withBlob.AddFileDesc("BLOBs", "BLB", 4096, kFileBlob);
  withBlob.AddFieldDesc("Memo", "", kvtBLOBMemo, 0, 0, false);
  const Case cases[] = {
      {"an unknown new field", NewLayout({{"Num", kvtInt32, 0}}), {"Nope=Num"}, result::InvalidFieldName},
      {"an unknown old field", NewLayout({{"Num", kvtInt32, 0}}), {"Num=Nope"}, result::InvalidFieldName},
      {"a text without =", NewLayout({{"Num", kvtInt32, 0}}), {"Num"}, result::InvalidFieldName},
      {"a new field named twice", NewLayout({{"Num", kvtInt32, 0}}), {"Num=", "Num=Small"}, result::InvalidFieldName},
      // Server error 179: no number becomes a flag.
      {"an incompatible pair", NewLayout({{"Bad", kvtBoolean, 0}}), {"Bad=Num"}, result::TranslateError},
      {"no map and another record layout", NewLayout({{"Num", kvtInt32, 0}}), {}, result::InvalidRestructureOperation},
      // A BLOB field takes a text, a character or a BLOB, never a number.
      {"a number into a BLOB field", withBlob, {"Num=", "Memo=Num"}, result::TranslateError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Restructure(c.layout, c.map), c.expected) << c.what;
    EXPECT_EQ(FolderFiles(folder), before) << c.what;
  }
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// Mend: the Part copied raw records into any layout without a map; only a
// layout that holds the records as they are may do without one.
TEST_F(RestructureTest, WithoutAMapACompatibleLayoutTakesTheRecordsAsTheyAre) {
  Insert({"1", "one", "true", "10", std::nullopt});
  Insert({"2", "two", "false", "20", std::nullopt});
  TkvDataDictionary same = OldLayout();
  same.SetTableName("NEW");
  const std::int32_t byText[] = {1};
  same.AddCompositeIndex("ByText", "", 0, byText, {}, true, true, true);
  EXPECT_EQ(Restructure(same, {}), result::Success);
  EXPECT_EQ(Rows(), (std::vector<Row>{{"1", "one", "true", "10", "1"}, {"2", "two", "false", "20", "2"}}));
  const std::uint32_t textCursor = Cursor("OLD", "ByText");
  std::uint32_t count = 0;
  std::vector<std::byte> record;
  while (engine.RecordGetNext(caller, textCursor, kLockNone, record) == result::Success) ++count;
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(engine.CursorClose(caller, textCursor), result::Success);
}

TEST_F(RestructureTest, AValueThatDoesNotFitEndsTheRunWith10002AndTheSourceUntouched) {
  Insert({"1", "a", "true", "1", std::nullopt});
  Insert({"123456", "b", "true", "1", std::nullopt});
  const auto before = FolderFiles(folder);
  TkvRebuildStatusRecord status;
  // Five characters fit a short text of 6: "123456" does not.
  EXPECT_EQ(Restructure(NewLayout({{"Short", kvtShortString, 5}}), {"Short=Num"}, &status),
            result::InvalidFieldTransformation);
  EXPECT_EQ(status.recordsRead, 2u);
  EXPECT_EQ(FolderFiles(folder), before);
  EXPECT_THAT(Leftovers(), IsEmpty());
  // The log names the record and the fields.
  EXPECT_TRUE(log.Contains("record 2, field Num to Short")) << "no log line";
}

// Mend: the counter is kept past deleted numbers when the new layout's
// auto-increment field is filled from the old one's; otherwise it counts
// the records the copy numbers.
TEST_F(RestructureTest, TheCounterCarriesOverWhenTheKeyIsMapped) {
  for (int i = 0; i < 6; ++i) Insert({std::to_string(i), "t", "true", "1", std::nullopt});
  // Keys 1 to 6; 5 and 6 go.
  const std::uint32_t cursor = Cursor("OLD", "ByKey");
  std::vector<std::byte> record;
  while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
    std::uint32_t key = 0;
    std::memcpy(&key, record.data() + old.FieldOffset(4), 4);
    if (key > 4) {
      ASSERT_EQ(engine.RecordDelete(caller, cursor, 0, record), result::Success);
    }
  }
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  struct Case {
    std::vector<std::string> map;
    const char* nextKey;
  };
  const Case cases[] = {
      {{"Key=", "Num="}, "7"},  // carried over: 5 and 6 are never issued again
      {{"Num="}, "5"},          // numbered afresh: 1 to 4 by the copy
  };
  for (const Case& c : cases) {
    TkvDataDictionary layout = NewLayout({{"Num", kvtInt32, 0}, {"Key", kvtAutoInc, 0}});
    ASSERT_EQ(Restructure(layout, c.map), result::Success);
    const std::uint32_t inserting = Cursor("OLD");
    std::vector<std::byte> fresh(static_cast<std::size_t>(layout.RecordLength()));
    layout.ClearRecord(fresh);
    ASSERT_EQ(engine.RecordInsert(caller, inserting, kLockNone, fresh), result::Success);
    ASSERT_EQ(engine.CursorClose(caller, inserting), result::Success);
    EXPECT_EQ(Rows().back()[1], std::optional<std::string>(c.nextKey)) << c.map.size();
    // The old layout again, with keys 1 to 4 and the counter at 6.
    ASSERT_EQ(engine.DeleteTable(caller, db, "OLD"), result::Success);
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(old), "OLD"), result::Success);
    for (int i = 0; i < 6; ++i) Insert({std::to_string(i), "t", "true", "1", std::nullopt});
    const std::uint32_t again = Cursor("OLD", "ByKey");
    while (engine.RecordGetNext(caller, again, kLockNone, record) == result::Success) {
      std::uint32_t key = 0;
      std::memcpy(&key, record.data() + old.FieldOffset(4), 4);
      if (key > 4) {
        ASSERT_EQ(engine.RecordDelete(caller, again, 0, record), result::Success);
      }
    }
    ASSERT_EQ(engine.CursorClose(caller, again), result::Success);
  }
}

// ---- what a text gives a BLOB field --------------------------------------------------------

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> bytes;
  for (int v : values) bytes.push_back(static_cast<std::byte>(v));
  return bytes;
}

// Mend: the Part wrote a text's "stored bytes" into the BLOB, padding and
// the bytes past a short text's length included.
TEST(BlobTargetBytesTest, ATextGivesItsOwnCharactersOnly) {
  struct Case {
    const char* what;
    TkvFieldType type;
    std::vector<std::byte> field;
    std::optional<std::vector<std::byte>> expected;
  };
  const Case cases[] = {
      {"a short text: its length's characters", kvtShortString, Bytes({2, 'h', 'i', 'x', 'y'}), Bytes({'h', 'i'})},
      {"an empty short text: null", kvtShortString, Bytes({0, 'x', 'y'}), std::nullopt},
      {"a length past the field is cut", kvtShortAnsiStr, Bytes({9, 'a', 'b'}), Bytes({'a', 'b'})},
      {"a zero-terminated text: up to its zero", kvtNullString, Bytes({'a', 'b', 0, 'z', 'z'}), Bytes({'a', 'b'})},
      {"a zero-terminated text without a zero: all", kvtNullAnsiStr, Bytes({'a', 'b', 'c'}), Bytes({'a', 'b', 'c'})},
      {"an empty zero-terminated text: null", kvtNullString, Bytes({0, 'q'}), std::nullopt},
      {"a wide text: up to its zero character", kvtWideString, Bytes({'a', 0, 'b', 0, 0, 0, 'z', 0}),
       Bytes({'a', 0, 'b', 0})},
      {"an empty wide text: null", kvtWideString, Bytes({0, 0, 'x', 0}), std::nullopt},
      {"a character", kvtChar, Bytes({'Q'}), Bytes({'Q'})},
      {"a wide character", kvtWideChar, Bytes({'Q', 0}), Bytes({'Q', 0})},
      {"a byte array: all of it", kvtByteArray, Bytes({0, 1, 0}), Bytes({0, 1, 0})},
  };
  for (const Case& c : cases) {
    const std::optional<std::span<const std::byte>> got = BlobTargetBytes(c.field, c.type);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(std::vector<std::byte>(got->begin(), got->end()), *c.expected) << c.what;
    }
  }
}

TEST(FieldMapTest, PairsAreJudgedByTheirTypesAlone) {
  const TkvDataDictionary oldLayout = OldLayout();
  struct Case {
    Field target;
    const char* source;
    bool allowed;
  };
  const Case cases[] = {
      {{"T", kvtShortString, 3}, "Num", true},  // approved although 42000 would not fit
      {{"T", kvtBoolean, 0}, "Num", false},
      {{"T", kvtInt8, 0}, "Text", false},
      {{"T", kvtWord32, 0}, "Small", true},
      {{"T", kvtBLOBMemo, 0}, "Text", true},
      {{"T", kvtStDate, 0}, "Text", false},
  };
  for (const Case& c : cases) {
    const TkvDataDictionary newLayout = NewLayout({c.target});
    TkvSrFieldMapList map;
    std::string why;
    ASSERT_EQ(map.Build(oldLayout, newLayout, std::vector<std::string>{std::string("T=") + c.source}, why), 0) << why;
    EXPECT_EQ(map.FirstRefusedPair() == nullptr, c.allowed) << c.source << " to " << FieldTypeName(c.target.type);
  }
}

}  // namespace
}  // namespace tabulon::test
