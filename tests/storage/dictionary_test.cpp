#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/data_dictionary.h"
#include "storage/field_type.h"
#include "storage/index_helper.h"
#include "dictionary_test_util.h"

namespace tabulon {
namespace {

using testing::Bytes;
using testing::Raised;
using testing::ValueBytes;

TkvDataDictionary Named(std::int32_t blockSize = 4096) {
  TkvDataDictionary d(blockSize);
  d.SetTableName("ORDERS");
  return d;
}

TEST(DataDictionary, OneInt32FieldHasLengthNineAndNullFlagAtByteFour) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
  EXPECT_EQ(d.LogicalRecordLength(), 4);
  EXPECT_EQ(d.RecordLength(), 9);
  EXPECT_EQ(d.NullFlagBytes(), 1);

  Bytes record(9, std::byte{0xAA});
  d.ClearRecord(record);
  EXPECT_EQ(record[4], std::byte{0x01});
  EXPECT_TRUE(d.IsFieldNull(record, 0));
  d.SetField(record, 0, ValueBytes<std::int32_t>(-2));
  EXPECT_EQ(record[4], std::byte{0x00});
  EXPECT_FALSE(d.IsFieldNull(record, 0));
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), ValueBytes<std::int32_t>(-2));
}

TEST(DataDictionary, FieldsLieBackToBackAndNullBitsFollowFieldNumbers) {
  // Field lengths by type as the record holds them.
  struct Case {
    TkvFieldType type;
    std::int32_t units;
    std::int32_t length;
  };
  const Case cases[] = {
      {kvtBoolean, 0, 1},     {kvtChar, 0, 1},         {kvtWideChar, 0, 2},      {kvtByte, 0, 1},
      {kvtWord16, 0, 2},      {kvtWord32, 0, 4},       {kvtInt8, 0, 1},          {kvtInt16, 0, 2},
      {kvtInt32, 0, 4},       {kvtAutoInc, 0, 4},      {kvtSingle, 7, 4},        {kvtDouble, 15, 8},
      {kvtExtended, 19, 10},  {kvtComp, 0, 8},         {kvtCurrency, 0, 8},      {kvtStDate, 0, 4},
      {kvtStTime, 0, 4},      {kvtDateTime, 0, 8},     {kvtBLOB, 0, 8},          {kvtBLOBFile, 0, 8},
      {kvtByteArray, 5, 5},   {kvtShortString, 10, 11}, {kvtShortAnsiStr, 3, 4}, {kvtNullString, 10, 11},
      {kvtNullAnsiStr, 0, 1}, {kvtWideString, 10, 22}};
  TkvDataDictionary d = Named(8192);
  std::int32_t offset = 0;
  for (const Case& c : cases) {
    const std::int32_t f = d.AddFieldDesc("F" + std::to_string(d.FieldCount()), "", c.type, c.units, 0, false);
    SCOPED_TRACE(FieldTypeName(c.type));
    EXPECT_EQ(d.FieldLength(f), c.length);
    EXPECT_EQ(d.FieldOffset(f), offset);
    offset += c.length;
  }
  const auto count = static_cast<std::int32_t>(std::size(cases));
  EXPECT_EQ(d.LogicalRecordLength(), offset);
  EXPECT_EQ(d.NullFlagBytes(), (count + 7) / 8);
  EXPECT_EQ(d.RecordLength(), offset + (count + 7) / 8);

  Bytes record(static_cast<std::size_t>(d.RecordLength()));
  d.ClearRecord(record);
  // Field 9 is bit 1 of the second null byte.
  d.SetFieldNull(record, 9, false);
  EXPECT_EQ(record[static_cast<std::size_t>(offset) + 1], std::byte{0xFD});
  EXPECT_TRUE(d.IsFieldNull(record, 8));
  EXPECT_FALSE(d.IsFieldNull(record, 9));
}

TEST(DataDictionary, ShortRecordsArePaddedToEightBytes) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("A", "", kvtBoolean, 0, 0, false);
  d.AddFieldDesc("B", "", kvtByte, 0, 0, false);
  EXPECT_EQ(d.LogicalRecordLength(), 2);
  EXPECT_EQ(d.RecordLength(), 9);
  Bytes record(9, std::byte{0x77});
  d.ClearRecord(record);
  // The null flags start at L, not at the padded length.
  EXPECT_EQ(record[2], std::byte{0x03});
}

TEST(DataDictionary, UnitsAreNormalisedForTheType) {
  struct Case {
    TkvFieldType type;
    std::int32_t units, decimals, wantUnits, wantDecimals;
  };
  const Case cases[] = {
      {kvtByte, 7, 2, 3, 0},        {kvtByte, 2, 0, 2, 0},      {kvtWord16, 9, 0, 5, 0},
      {kvtWord32, -1, 0, 10, 0},    {kvtInt8, 3, 0, 3, 0},      {kvtInt16, 6, 0, 5, 0},
      {kvtInt32, 4, 0, 4, 0},       {kvtAutoInc, 3, 0, 10, 0},  {kvtBoolean, 5, 5, 0, 0},
      {kvtChar, 9, 0, 1, 0},        {kvtDouble, 12, 3, 12, 3},  {kvtCurrency, 15, 4, 15, 4},
      {kvtStDate, 8, 0, 0, 0},      {kvtShortString, 20, 3, 20, 0},
  };
  for (const Case& c : cases) {
    TkvDataDictionary d = Named();
    d.AddFieldDesc("F", "", c.type, c.units, c.decimals, false);
    SCOPED_TRACE(FieldTypeName(c.type));
    EXPECT_EQ(d.FieldUnits(0), c.wantUnits);
    EXPECT_EQ(d.FieldDecimals(0), c.wantDecimals);
  }
}

TEST(DataDictionary, ReservedAndUnknownTypesAreRefusedWithTheirNumber) {
  for (int code : {26, 30, 44, 51, 255}) {
    TkvDataDictionary d = Named();
    const auto r = Raised([&] { d.AddFieldDesc("F", "", static_cast<TkvFieldType>(code), 0, 0, false); });
    EXPECT_EQ(r.number, 0x145) << code;
    EXPECT_NE(r.message.find(std::to_string(code)), std::string::npos) << r.message;
    EXPECT_EQ(d.FieldCount(), 0);
  }
}

TEST(DataDictionary, AutoIncIsNeverRequiredAndTakesNoDefault) {
  TkvDataDictionary d = Named();
  TkvValidityRecord v;
  v.hasDefault = true;
  v.defaultValue = ValueBytes<std::int32_t>(42);
  v.hasMinimum = true;
  v.minimum = ValueBytes<std::int32_t>(1);
  d.AddFieldDesc("Counter", "", kvtAutoInc, 0, 0, true, &v);
  EXPECT_FALSE(d.FieldRequired(0));
  EXPECT_FALSE(d.FieldValidity(0)->hasDefault);
  EXPECT_TRUE(d.FieldValidity(0)->hasMinimum);  // kept and handed back
  EXPECT_TRUE(d.DefaultFields().empty());
  EXPECT_EQ(d.AutoIncField(), 0);

  Bytes record(static_cast<std::size_t>(d.RecordLength()));
  d.ClearRecord(record);
  d.ApplyDefaults(record);
  EXPECT_TRUE(d.IsFieldNull(record, 0));
}

TEST(DataDictionary, DefaultsFillNullFieldsOnly) {
  TkvDataDictionary d = Named();
  TkvValidityRecord v;
  v.hasDefault = true;
  v.defaultValue = testing::ShortBytes("abc", 4);  // shorter than the field: zero-padded
  d.AddFieldDesc("Code", "", kvtShortString, 8, 0, true, &v);
  d.AddFieldDesc("Qty", "", kvtInt32, 0, 0, false);
  ASSERT_EQ(d.DefaultFields(), std::vector<std::int32_t>{0});
  EXPECT_EQ(d.FieldValidity(0)->defaultValue.size(), 9u);

  Bytes record(static_cast<std::size_t>(d.RecordLength()));
  d.ClearRecord(record);
  EXPECT_FALSE(d.HasRequiredFields(record));
  d.ApplyDefaults(record);
  EXPECT_TRUE(d.HasRequiredFields(record));
  Bytes value(9);
  EXPECT_TRUE(d.GetField(record, 0, value));
  EXPECT_EQ(value, testing::ShortBytes("abc", 9));
  EXPECT_TRUE(d.IsFieldNull(record, 1));

  // A value present is kept.
  d.SetField(record, 0, testing::ShortBytes("zz", 9));
  d.ApplyDefaults(record);
  d.GetField(record, 0, value);
  EXPECT_EQ(value, testing::ShortBytes("zz", 9));

  // The single-field form: the default, or null without one.
  d.ApplyDefault(record, 0);
  d.GetField(record, 0, value);
  EXPECT_EQ(value, testing::ShortBytes("abc", 9));
  d.SetField(record, 1, ValueBytes<std::int32_t>(5));
  d.ApplyDefault(record, 1);
  EXPECT_TRUE(d.IsFieldNull(record, 1));
  EXPECT_EQ(Bytes(record.begin() + 9, record.begin() + 13), Bytes(4));
}

TEST(DataDictionary, ValidityValuesMustFitTheField) {
  TkvDataDictionary d = Named(8192);
  TkvValidityRecord tooLong;
  tooLong.hasMaximum = true;
  tooLong.maximum = Bytes(5);
  EXPECT_EQ(Raised([&] { d.AddFieldDesc("A", "", kvtInt32, 0, 0, false, &tooLong); }).number, 0x152);

  // A field longer than the 256-byte value area can carry no value.
  TkvValidityRecord onBigField;
  onBigField.hasDefault = true;
  onBigField.defaultValue = Bytes(3);
  EXPECT_EQ(Raised([&] { d.AddFieldDesc("B", "", kvtNullString, 256, 0, false, &onBigField); }).number, 0x152);
  // 256 bytes is the most a value area holds.
  EXPECT_EQ(Raised([&] { d.AddFieldDesc("B", "", kvtShortString, 255, 0, false, &onBigField); }).number, -1);
  EXPECT_EQ(d.FieldValidity(0)->defaultValue.size(), 256u);
  // ...but a picture alone is fine.
  TkvValidityRecord picture;
  picture.picture = "###";
  EXPECT_EQ(Raised([&] { d.AddFieldDesc("C", "", kvtNullString, 300, 0, false, &picture); }).number, -1);

  TkvValidityRecord longPicture;
  longPicture.picture.assign(176, '#');
  EXPECT_EQ(Raised([&] { d.AddFieldDesc("D", "", kvtInt32, 0, 0, false, &longPicture); }).number, 0x152);
  EXPECT_EQ(d.FieldCount(), 2);
}

TEST(DataDictionary, RecordLengthBoundaryOfAFourKilobyteBlock) {
  // One byte array field of n bytes: record length n + 1.
  TkvDataDictionary fits = Named(4096);
  fits.AddFieldDesc("Data", "", kvtByteArray, 4059, 0, false);
  EXPECT_EQ(fits.RecordLength(), 4060);
  EXPECT_EQ(Raised([&] { fits.ValidateDictionary(); }).number, -1);

  TkvDataDictionary over = Named(4096);
  over.AddFieldDesc("Data", "", kvtByteArray, 4060, 0, false);
  EXPECT_EQ(over.RecordLength(), 4061);
  EXPECT_EQ(Raised([&] { over.ValidateDictionary(); }).number, 0x146);
  // A larger block makes room.
  over.SetBlockSize(8192);
  EXPECT_EQ(over.BlockSize(), 8192);
  EXPECT_EQ(Raised([&] { over.ValidateDictionary(); }).number, -1);
  // Shrinking below the record is ignored; a size not allowed too.
  over.SetBlockSize(4096);
  over.SetBlockSize(12000);
  EXPECT_EQ(over.BlockSize(), 8192);
}

TEST(DataDictionary, NoRecordCanOutgrowTheLargestBlock) {
  TkvDataDictionary d = Named(65536);
  d.AddFieldDesc("A", "", kvtByteArray, 65000, 0, false);
  EXPECT_EQ(Raised([&] { d.AddFieldDesc("B", "", kvtByteArray, 600, 0, false); }).number, 0x146);
  EXPECT_EQ(d.FieldCount(), 1);
}

TEST(DataDictionary, ValidationNeedsFields) {
  TkvDataDictionary d = Named();
  EXPECT_EQ(Raised([&] { d.ValidateDictionary(); }).number, 0x143);
}

TEST(DataDictionary, NamesAreUniqueWithoutRegardToCaseInWindows1252) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("\xC4rger", "", kvtInt32, 0, 0, false);  // Ärger
  const auto r = Raised([&] { d.AddFieldDesc("\xE4RGER", "", kvtInt32, 0, 0, false); });  // äRGER
  EXPECT_EQ(r.number, 0x155);
  EXPECT_NE(r.message.find("ORDERS"), std::string::npos);
  EXPECT_EQ(d.FindField("\xE4rger"), 0);
  EXPECT_EQ(d.FindField("other"), -1);

  const std::int32_t key[] = {0};
  d.AddCompositeIndex("ByName", "", 0, key, {}, false, true, false);
  EXPECT_EQ(Raised([&] { d.AddCompositeIndex("BYNAME", "", 0, key, {}, false, true, false); }).number, 0x156);
  EXPECT_EQ(d.FindIndex("byname"), 1);
  EXPECT_EQ(d.FindIndex("Sequential Access Index"), 0);
}

TEST(DataDictionary, IndexAdditionsAreChecked) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Blob", "", kvtBLOB, 0, 0, false);
  d.AddFieldDesc("Big", "", kvtByteArray, 1020, 0, false);
  d.AddFileDesc("blobs", "KVB", 4096, kFileBlob);
  const std::vector<std::int32_t> none;
  const std::vector<std::int32_t> seventeen(17, 0);
  const std::vector<std::int32_t> sixteen(16, 0);
  const std::vector<std::int32_t> missing = {0, 7};
  const std::vector<std::int32_t> tooLong = {2, 0};  // 1020 + 4 + 1 bytes
  const std::vector<std::int32_t> onBlob = {1};
  const std::vector<std::string> oneHelper = {""};

  struct Case {
    const char* name;
    std::function<void()> add;
    int number;
    bool server;
  };
  const Case cases[] = {
      {"no key fields", [&] { d.AddCompositeIndex("I", "", 0, none, {}, false, true, false); }, 0x151, false},
      {"17 key fields", [&] { d.AddCompositeIndex("I", "", 0, seventeen, {}, false, true, false); }, 0x152, false},
      {"key field 7", [&] { d.AddCompositeIndex("I", "", 0, missing, {}, false, true, false); }, 0x144, false},
      {"key of 1025 bytes", [&] { d.AddCompositeIndex("I", "", 0, tooLong, {}, false, true, false); }, 0x154, false},
      {"file 5", [&] { d.AddCompositeIndex("I", "", 5, sixteen, {}, false, true, false); }, 0x14C, false},
      {"index in the BLOB file", [&] { d.AddCompositeIndex("I", "", 1, sixteen, {}, false, true, false); }, 0x14C,
       false},
      {"helpers not matching", [&] { d.AddCompositeIndex("I", "", 0, sixteen, oneHelper, false, true, false); },
       0x152, false},
      {"BLOB key field", [&] { d.AddCompositeIndex("I", "", 0, onBlob, {}, false, true, false); }, 0x159, false},
      {"empty name", [&] { d.AddCompositeIndex("", "", 0, sixteen, {}, false, true, false); }, 0x152, false},
      {"user key of 0 bytes", [&] { d.AddUserIndex("U", "", 0, 0, false, true, false); }, 0x154, false},
      {"user key of 1025 bytes", [&] { d.AddUserIndex("U", "", 0, 1025, false, true, false); }, 0x154, false},
  };
  for (const Case& c : cases) {
    const auto r = Raised(c.add);
    EXPECT_EQ(r.number, c.number) << c.name << ": " << r.message;
    EXPECT_EQ(r.server, c.server) << c.name;
  }
  EXPECT_EQ(d.IndexCount(), 1);

  // Sixteen fields are allowed: 16 * 4 + 2 null bytes.
  const std::int32_t i = d.AddCompositeIndex("Wide", "", 0, sixteen, {}, true, true, false);
  EXPECT_EQ(d.Index(i).keyLength, 66);
  EXPECT_EQ(d.AddUserIndex("User", "", 0, 1024, false, true, false), 2);
  EXPECT_TRUE(d.IndexIsUserDefined(2));
}

TEST(DataDictionary, AtMost256IndexesIncludingTheSequentialOne) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  const std::int32_t key[] = {0};
  for (int i = 1; i < 256; ++i) d.AddCompositeIndex("I" + std::to_string(i), "", 0, key, {}, true, true, false);
  EXPECT_EQ(d.IndexCount(), 256);
  const auto r = Raised([&] { d.AddCompositeIndex("One more", "", 0, key, {}, true, true, false); });
  EXPECT_EQ(r.number, 82);
  EXPECT_TRUE(r.server);
  EXPECT_EQ(Raised([&] { d.AddUserIndex("User", "", 0, 8, true, true, false); }).number, 82);
  EXPECT_EQ(Raised([&] { d.ValidateDictionary(); }).number, -1);
}

TEST(DataDictionary, FileAdditionsAreChecked) {
  TkvDataDictionary d = Named();
  EXPECT_EQ(d.File(0).extension, "KV2");
  EXPECT_EQ(d.File(0).description, "Data/DataDict File");
  EXPECT_EQ(d.Index(0).name, "Sequential Access Index");
  EXPECT_EQ(d.Index(0).keyLength, 8);

  struct Case {
    const char* extension;
    std::int32_t blockSize;
    std::uint8_t type;
    int number;
  };
  const Case cases[] = {
      {"KV$", 4096, kFileIndex, 0x14E}, {"kv$", 4096, kFileIndex, 0x14E}, {"Kv$", 4096, kFileBlob, 0x14E},
      {"A.B", 4096, kFileIndex, 0x14E}, {"", 4096, kFileIndex, 0x14E},    {"ABCD", 4096, kFileIndex, 0x14E},
      {"kv2", 4096, kFileIndex, 0x14F}, {"IX1", 5000, kFileIndex, 0x153}, {"DAT", 4096, kFileData, 0x150},
      {"IX1", 4096, 7, 0x152},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Raised([&] { d.AddFileDesc("", c.extension, c.blockSize, c.type); }).number, c.number) << c.extension;
  }
  EXPECT_EQ(d.AddFileDesc("index", "IX1", 8192, kFileIndex), 1);
  EXPECT_EQ(d.AddFileDesc("blobs", "KVB", 4096, kFileBlob), 2);
  EXPECT_EQ(d.BlobFileNumber(), 2);
  EXPECT_EQ(Raised([&] { d.AddFileDesc("", "KVC", 4096, kFileBlob); }).number, 0x14A);
  EXPECT_EQ(d.FindFileByExtension("ix1"), 1);
  EXPECT_EQ(Raised([] { TkvDataDictionary bad(1000); }).number, 0x153);
}

TEST(DataDictionary, TableNamesFollowTheNameRule) {
  TkvDataDictionary d;
  for (const char* bad : {"", "a.b", "a/b", "a*", "x\"y", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b", "tab\tname",
                          "new\nline", "0123456789012345678901234567890X"}) {
    EXPECT_EQ(Raised([&] { d.SetTableName(bad); }).number, 0x14D) << bad;
  }
  d.SetTableName("Stra\xDF" "e_1");  // Straße_1
  EXPECT_EQ(d.TableName(), "Stra\xDF" "e_1");
}

// No name the dictionary carries may hold a control character: they reach
// file names (an extension "I\0X" would name the file "T.I"), terminals and
// logs. Other characters stay allowed in field and index names.
TEST(DataDictionary, NamesRefuseControlCharacters) {
  const std::string bad[] = {"A\x1B[31mB", std::string("I\0X", 3), "Tab\tbed", "Del\x7F", "Line\n", "C1\x9D"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(::testing::PrintToString(name));
    TkvDataDictionary d = Named();
    EXPECT_EQ(Raised([&] { d.AddFieldDesc(name, "", kvtInt32, 0, 0, false); }).number, 0x152);
    d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
    const std::int32_t key[] = {0};
    EXPECT_EQ(Raised([&] { d.AddCompositeIndex(name, "", 0, key, {}, false, true, false); }).number, 0x152);
    EXPECT_EQ(Raised([&] { d.AddUserIndex(name, "", 0, 4, false, true, false); }).number, 0x152);
    const std::string extension = name.substr(0, 3);
    if (HasControlCharacter(extension)) {
      EXPECT_EQ(Raised([&] { d.AddFileDesc("", extension, 4096, kFileIndex); }).number, 0x14E);
    }
    EXPECT_EQ(Raised([&] { d.SetTableName(name); }).number, 0x14D);
    EXPECT_EQ(d.FieldCount(), 1);
    EXPECT_EQ(d.IndexCount(), 1);
  }
  TkvDataDictionary d = Named();
  EXPECT_EQ(d.AddFieldDesc("Titel (kurz) \xE4", "", kvtInt32, 0, 0, false), 0);
  EXPECT_EQ(d.AddFileDesc("", "I\xE4X", 4096, kFileIndex), 1);
}

TEST(DataDictionary, ABuiltTableRefusesEveryChange) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  const std::int32_t key[] = {0};
  d.AddCompositeIndex("I", "", 0, key, {}, false, true, false);
  d.SetBuilt(true);
  const std::function<void()> changes[] = {
      [&] { d.AddFieldDesc("B", "", kvtInt32, 0, 0, false); },
      [&] { d.AddFileDesc("", "IX1", 4096, kFileIndex); },
      [&] { d.AddCompositeIndex("J", "", 0, key, {}, false, true, false); },
      [&] { d.AddUserIndex("U", "", 0, 4, false, true, false); },
      [&] { d.RemoveIndex(1); },
      [&] { d.SetBlockSize(8192); },
      [&] { d.SetEncrypted(true); },
      [&] { d.SetTableName("OTHER"); },
  };
  for (const auto& change : changes) EXPECT_EQ(Raised(change).number, 0x148);
  EXPECT_EQ(d.FieldCount(), 1);
  EXPECT_EQ(d.IndexCount(), 2);
}

TEST(DataDictionary, RemovingAnIndexRenumbersTheRest) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  const std::int32_t key[] = {0};
  d.AddCompositeIndex("I1", "", 0, key, {}, false, true, false);
  d.AddCompositeIndex("I2", "", 0, key, {}, false, true, false);
  d.AddUserIndex("I3", "", 0, 4, false, true, false);
  d.RemoveIndex(1);
  ASSERT_EQ(d.IndexCount(), 3);
  EXPECT_EQ(d.Index(1).name, "I2");
  EXPECT_EQ(d.Index(1).number, 1);
  EXPECT_EQ(d.Index(2).name, "I3");
  EXPECT_TRUE(d.IndexIsUserDefined(2));
  EXPECT_EQ(Raised([&] { d.RemoveIndex(0); }).number, 0x140);
  EXPECT_EQ(Raised([&] { d.RemoveIndex(3); }).number, 0x140);
}

TEST(DataDictionary, LookupsOutOfRangeNameTheTableAndItem) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  const auto r = Raised([&] { d.FieldName(3); });
  EXPECT_EQ(r.number, 0x140);
  EXPECT_NE(r.message.find("ORDERS, item 3"), std::string::npos) << r.message;
  EXPECT_EQ(Raised([&] { d.Index(-1); }).number, 0x140);
  EXPECT_EQ(Raised([&] { d.File(1); }).number, 0x140);
  EXPECT_EQ(Raised([&] { d.KeyFieldHelper(0, 0); }).number, 0x140);
}

TEST(DataDictionary, RecordOperationsCheckTheBuffer) {
  TkvDataDictionary d = Named();
  d.AddFieldDesc("A", "", kvtInt32, 0, 0, true);
  Bytes shortRecord(5);
  EXPECT_EQ(Raised([&] { d.ClearRecord(shortRecord); }).number, 0x152);
  EXPECT_EQ(Raised([&] { d.SetField(shortRecord, 0, ValueBytes<std::int32_t>(1)); }).number, 0x152);
  // No record at all: every field counts as null.
  EXPECT_TRUE(d.IsFieldNull({}, 0));
  EXPECT_FALSE(d.HasRequiredFields({}));

  Bytes record(9);
  d.ClearRecord(record);
  // A longer value is cut to the field; GetField zero-fills a larger buffer.
  d.SetField(record, 0, Bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}});
  Bytes out(6, std::byte{0xEE});
  EXPECT_TRUE(d.GetField(record, 0, out));
  EXPECT_EQ(out, (Bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{0}, std::byte{0}}));
  d.SetFieldNull(record, 0, true);
  EXPECT_FALSE(d.GetField(record, 0, out));
  EXPECT_EQ(out, Bytes(6));
}

TEST(DataDictionary, CompatibilityComparesLayoutAndCollectsBlobFields) {
  TkvDataDictionary a = Named();
  a.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  a.AddFieldDesc("Memo", "", kvtBLOBMemo, 0, 0, false);
  TkvDataDictionary b = a;
  std::vector<std::int32_t> blobs;
  EXPECT_TRUE(a.IsCompatibleWith(b, &blobs));
  EXPECT_EQ(blobs, std::vector<std::int32_t>{1});

  TkvDataDictionary c = Named();
  c.AddFieldDesc("A", "", kvtInt32, 5, 0, false);  // other units
  c.AddFieldDesc("Memo", "", kvtBLOBMemo, 0, 0, false);
  EXPECT_FALSE(a.IsCompatibleWith(c));

  TkvDataDictionary swapped = Named();
  swapped.AddFieldDesc("Memo", "", kvtBLOBMemo, 0, 0, false);
  swapped.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  EXPECT_FALSE(a.IsCompatibleWith(swapped));
  const std::int32_t map[] = {1, 0};
  EXPECT_TRUE(a.IsCompatibleWith(swapped, map, &blobs));
  EXPECT_EQ(blobs, std::vector<std::int32_t>{1});
  const std::int32_t badMap[] = {0, 1};
  EXPECT_FALSE(a.IsCompatibleWith(swapped, badMap));
}

TEST(DataDictionary, IsAValueTypeComparedByDescriptors) {
  TkvDataDictionary a = Named();
  a.AddFieldDesc("A", "", kvtInt32, 0, 0, false);
  TkvDataDictionary b = a;
  EXPECT_TRUE(a == b);
  b.AddFieldDesc("B", "", kvtInt32, 0, 0, false);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.FieldCount(), 1);
  TkvDataDictionary c = a;
  c.SetEncrypted(true);
  EXPECT_FALSE(a == c);
}

}  // namespace
}  // namespace tabulon
