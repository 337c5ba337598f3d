#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/dictionary_stream.h"
#include "storage/index_helper.h"
#include "dictionary_test_util.h"

namespace tabulon {
namespace {

using testing::Bytes;
using testing::Raised;

// --- a test-side writer of the stored form, independent of SaveDictionary ---

struct FileM {
  std::string description, extension;
  std::int32_t blockSize = 4096, type = 0;
};
struct FieldM {
  std::string name, description;
  std::int32_t units = 0, decimals = 0, offset = 0, length = 0, type = 0;
  bool required = false;
  bool hasValidity = false;
  std::string picture;
  bool hasMin = false, hasMax = false, hasDefault = false;
  Bytes minimum, maximum, defaultValue;
};
FieldM MakeField(std::string name, std::int32_t units, std::int32_t decimals, std::int32_t offset, std::int32_t length,
                 std::int32_t type, bool required = false, bool hasValidity = false) {
  FieldM f;
  f.name = std::move(name);
  f.units = units;
  f.decimals = decimals;
  f.offset = offset;
  f.length = length;
  f.type = type;
  f.required = required;
  f.hasValidity = hasValidity;
  return f;
}

struct KeyM {
  std::int32_t field = 0;
  std::optional<std::string> helper;
};
struct IndexM {
  std::string name, description;
  std::int32_t file = 0, keyLength = 0, count = 0;
  std::vector<KeyM> keys;
  bool duplicates = false, ascending = true, caseInsensitive = false;
};
struct Model {
  bool encrypted = false;
  std::optional<std::int32_t> fileCount, fieldCount, indexCount;  // overrides of the counts written
  std::vector<FileM> files;
  std::vector<FieldM> fields;
  std::int32_t logical = 0;
  std::vector<IndexM> indexes;  // from index 1
  Bytes trailing;
};

class Enc {
 public:
  void Int(std::int32_t v) {
    if (v >= -128 && v <= 127) {
      Put(2);
      Put(static_cast<std::uint8_t>(v));
    } else if (v >= -32768 && v <= 32767) {
      Put(3);
      Put(static_cast<std::uint8_t>(v));
      Put(static_cast<std::uint8_t>(v >> 8));
    } else {
      Put(4);
      for (int i = 0; i < 4; ++i) Put(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    }
  }
  void Bool(bool b) { Put(b ? 9 : 8); }
  void Str(const std::string& s) {
    Put(6);
    Put(static_cast<std::uint8_t>(s.size()));
    for (char c : s) Put(static_cast<std::uint8_t>(c));
  }
  void Raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  void Put(std::uint8_t b) { out.push_back(static_cast<std::byte>(b)); }
  Bytes out;
};

Bytes Emit(const Model& m) {
  Enc e;
  e.Bool(m.encrypted);
  e.Int(m.fileCount.value_or(static_cast<std::int32_t>(m.files.size())));
  for (const FileM& f : m.files) {
    e.Str(f.description);
    e.Str(f.extension);
    e.Int(f.blockSize);
    e.Int(f.type);
  }
  e.Int(m.fieldCount.value_or(static_cast<std::int32_t>(m.fields.size())));
  for (const FieldM& f : m.fields) {
    e.Str(f.name);
    e.Str(f.description);
    e.Int(f.units);
    e.Int(f.decimals);
    e.Int(f.offset);
    e.Int(f.length);
    e.Int(f.type);
    e.Bool(f.required);
    e.Bool(f.hasValidity);
    if (f.hasValidity) {
      e.Str(f.picture);
      e.Bool(f.hasMin);
      e.Bool(f.hasMax);
      e.Bool(f.hasDefault);
      if (f.hasMin) e.Raw(f.minimum);
      if (f.hasMax) e.Raw(f.maximum);
      if (f.hasDefault) e.Raw(f.defaultValue);
    }
  }
  e.Int(m.logical);
  e.Int(m.indexCount.value_or(static_cast<std::int32_t>(m.indexes.size() + 1)));
  for (const IndexM& i : m.indexes) {
    e.Str(i.name);
    e.Str(i.description);
    e.Int(i.file);
    e.Int(i.keyLength);
    e.Int(i.count);
    for (const KeyM& k : i.keys) {
      e.Int(k.field);
      if (k.helper) e.Str(*k.helper);
    }
    e.Bool(i.duplicates);
    e.Bool(i.ascending);
    e.Bool(i.caseInsensitive);
  }
  e.Raw(m.trailing);
  return e.out;
}

// The small table: ID kvtInt32, Code kvtShortString(6) required with a
// default, Amount kvtDouble(300, -2); ByID over ID, ByCode over Code with
// "NumbersOnly", descending, case-insensitive, duplicates; 65536-byte blocks.
Model SmallModel() {
  Model m;
  m.files = {{"Data/DataDict File", "KV2", 65536, 0}};
  FieldM id = MakeField("ID", 10, 0, 0, 4, kvtInt32);
  FieldM code = MakeField("Code", 6, 0, 4, 7, kvtShortString, true, true);
  code.hasDefault = true;
  code.defaultValue = testing::ShortBytes("abc", 7);
  FieldM amount = MakeField("Amount", 300, -2, 11, 8, kvtDouble);
  m.fields = {id, code, amount};
  m.logical = 19;
  m.indexes = {{"ByID", "", 0, 5, 1, {{0, std::nullopt}}, false, true, false},
               {"ByCode", "digits", 0, 8, 1, {{1, "NumbersOnly"}}, true, false, true}};
  return m;
}

TkvDataDictionary SmallDictionary() {
  TkvDataDictionary d(65536);
  d.SetTableName("SMALL");
  d.AddFieldDesc("ID", "", kvtInt32, 10, 0, false);
  TkvValidityRecord v;
  v.hasDefault = true;
  v.defaultValue = testing::ShortBytes("abc", 7);
  d.AddFieldDesc("Code", "", kvtShortString, 6, 0, true, &v);
  d.AddFieldDesc("Amount", "", kvtDouble, 300, -2, false);
  const std::int32_t byId[] = {0};
  const std::int32_t byCode[] = {1};
  const std::string numbersOnly[] = {"NumbersOnly"};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByCode", "digits", 0, byCode, numbersOnly, true, false, true);
  return d;
}

Bytes Hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<std::byte>(v));
  return b;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
void AppendText(Bytes& to, std::string_view s) { Append(to, testing::ToBytes(s)); }

TEST(DictionaryStream, SmallTableBytesAreExactlyAsDerivedByHand) {
  Bytes want;
  Append(want, Hex({0x08}));                                 // not encrypted
  Append(want, Hex({0x02, 0x01}));                           // one file
  Append(want, Hex({0x06, 0x12}));                           // "Data/DataDict File"
  AppendText(want, "Data/DataDict File");
  Append(want, Hex({0x06, 0x03, 'K', 'V', '2'}));            // extension
  Append(want, Hex({0x04, 0x00, 0x00, 0x01, 0x00}));         // 65536: four bytes
  Append(want, Hex({0x02, 0x00}));                           // type data
  Append(want, Hex({0x02, 0x03}));                           // three fields
  Append(want, Hex({0x06, 0x02, 'I', 'D', 0x06, 0x00}));     // ID, ""
  Append(want, Hex({0x02, 10, 0x02, 0, 0x02, 0, 0x02, 4, 0x02, 8, 0x08, 0x08}));
  Append(want, Hex({0x06, 0x04, 'C', 'o', 'd', 'e', 0x06, 0x00}));
  Append(want, Hex({0x02, 6, 0x02, 0, 0x02, 4, 0x02, 7, 0x02, 46, 0x09, 0x09}));  // required, validity
  Append(want, Hex({0x06, 0x00, 0x08, 0x08, 0x09}));        // picture "", default only
  Append(want, Hex({0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00}));  // the default: 7 raw bytes
  Append(want, Hex({0x06, 0x06, 'A', 'm', 'o', 'u', 'n', 't', 0x06, 0x00}));
  Append(want, Hex({0x03, 0x2C, 0x01, 0x02, 0xFE, 0x02, 11, 0x02, 8, 0x02, 11, 0x08, 0x08}));  // 300, -2
  Append(want, Hex({0x02, 19}));                              // L
  Append(want, Hex({0x02, 0x03}));                            // three indexes with index 0
  Append(want, Hex({0x06, 0x04, 'B', 'y', 'I', 'D', 0x06, 0x00}));
  Append(want, Hex({0x02, 0, 0x02, 5, 0x02, 1, 0x02, 0, 0x08, 0x09, 0x08}));
  Append(want, Hex({0x06, 0x06, 'B', 'y', 'C', 'o', 'd', 'e', 0x06, 0x06, 'd', 'i', 'g', 'i', 't', 's'}));
  Append(want, Hex({0x02, 0, 0x02, 8, 0x02, 1, 0x02, 1, 0x06, 0x0B}));
  AppendText(want, "NumbersOnly");
  Append(want, Hex({0x09, 0x08, 0x09}));

  EXPECT_EQ(SaveDictionary(SmallDictionary()), want);
  EXPECT_EQ(Emit(SmallModel()), want);

  TkvDataDictionary loaded;
  loaded.SetTableName("SMALL");
  LoadDictionary(loaded, want);
  EXPECT_TRUE(loaded == SmallDictionary());
  EXPECT_EQ(loaded.KeyFieldHelper(2, 0).Name(), "NumbersOnly");
  EXPECT_EQ(loaded.DefaultFields(), std::vector<std::int32_t>{1});
}

TkvDataDictionary RichDictionary() {
  TkvDataDictionary d(8192);
  d.SetTableName("RICH");
  d.SetEncrypted(true);
  d.AddFileDesc("the indexes", "IX1", 16384, kFileIndex);
  d.AddFileDesc("the BLOBs", "KVB", 4096, kFileBlob);
  std::int32_t n = 0;
  for (int code = 0; code < kFieldTypeCount; ++code) {
    if (!IsValidFieldType(code)) continue;
    const auto type = static_cast<TkvFieldType>(code);
    const std::int32_t units = IsStringType(code) || code == kvtByteArray ? 12 : (IsFloatType(code) ? 15 : 0);
    std::optional<TkvValidityRecord> v;
    if (n % 3 == 0) {
      const std::size_t length = static_cast<std::size_t>(*FieldLengthFor(code, NormaliseFieldUnits(code, units, 2).units));
      v.emplace();
      v->picture = "pic " + std::to_string(n);
      v->hasMinimum = true;
      v->minimum = Bytes(length, std::byte{0x01});
      v->hasMaximum = n % 2 == 0;
      if (v->hasMaximum) v->maximum = Bytes(length, std::byte{0x7F});
      v->hasDefault = true;
      v->defaultValue = Bytes(length, std::byte{0x02});
    } else if (n % 3 == 1) {
      v.emplace();  // a validity record with nothing in it
    }
    d.AddFieldDesc(std::string(FieldTypeName(code)), "field " + std::to_string(n), type, units, 2, n % 2 == 0,
                   v ? &*v : nullptr);
    ++n;
  }
  const std::int32_t intField = d.FindField("kvtInt32");
  const std::int32_t shortField = d.FindField("kvtShortString");
  const std::int32_t ansiField = d.FindField("kvtShortAnsiStr");
  const std::int32_t wideField = d.FindField("kvtWideString");
  const std::int32_t k1[] = {intField, shortField, wideField};
  const std::string h1[] = {"", "NumbersOnly", ""};
  d.AddCompositeIndex("Mixed", "three fields", 1, k1, h1, true, false, true);
  const std::int32_t k2[] = {ansiField};
  const std::string h2[] = {"numbersonly"};
  d.AddCompositeIndex("Digits", "", 0, k2, h2, false, true, false);
  d.AddUserIndex("Custom", "user routines", 1, 37, true, true, true);
  std::vector<std::int32_t> many;
  for (std::int32_t f = 0; f < 16; ++f) many.push_back(f);
  d.AddCompositeIndex("Sixteen", "", 0, many, {}, true, true, false);
  return d;
}

TEST(DictionaryStream, RichDictionarySurvivesSaveAndLoad) {
  const TkvDataDictionary rich = RichDictionary();
  const Bytes stream = SaveDictionary(rich);
  TkvDataDictionary loaded;
  loaded.SetTableName("RICH");
  LoadDictionary(loaded, stream);
  EXPECT_TRUE(loaded == rich);
  EXPECT_EQ(SaveDictionary(loaded), stream);
  EXPECT_EQ(loaded.BlobFileNumber(), 2);
  EXPECT_EQ(loaded.DefaultFields(), rich.DefaultFields());
  EXPECT_FALSE(loaded.DefaultFields().empty());
  EXPECT_TRUE(loaded.Encrypted());
  EXPECT_EQ(loaded.Index(1).helperNames[1], "NumbersOnly");
  EXPECT_EQ(loaded.KeyFieldHelper(1, 1).Name(), "NumbersOnly");
  EXPECT_TRUE(loaded.KeyFieldHelper(1, 0).IsDefault());
  EXPECT_TRUE(loaded.IndexIsUserDefined(3));
  EXPECT_EQ(loaded.Index(3).keyLength, 37);
  EXPECT_EQ(loaded.Index(4).fieldCount, 16);
  EXPECT_EQ(loaded.BlockSize(), 8192);
  EXPECT_FALSE(loaded.IsBuilt());
}

void ExpectEmptied(const TkvDataDictionary& d, const std::string& name) {
  EXPECT_EQ(d.FieldCount(), 0);
  EXPECT_EQ(d.IndexCount(), 1);
  EXPECT_EQ(d.FileCount(), 1);
  EXPECT_EQ(d.TableName(), name);
}

TEST(DictionaryStream, EveryTruncationIsRefused) {
  for (const Bytes& full : {Emit(SmallModel()), SaveDictionary(RichDictionary())}) {
    for (std::size_t n = 0; n < full.size(); ++n) {
      TkvDataDictionary d = SmallDictionary();
      const auto r = Raised([&] { LoadDictionary(d, std::span(full).first(n)); });
      ASSERT_EQ(r.number, 32) << "cut at " << n << ": " << r.message;
      ASSERT_TRUE(r.server);
      ExpectEmptied(d, "SMALL");
    }
  }
}

TEST(DictionaryStream, ItsLengthIsFoundAtTheStartOfABuffer) {
  // A message carries the stream followed by more data: its length is the
  // stream's own, whatever follows; a stream cut anywhere has none.
  for (const Bytes& full : {Emit(SmallModel()), SaveDictionary(RichDictionary())}) {
    for (const Bytes& tail : {Bytes{}, Bytes{std::byte{4}, std::byte{0}, std::byte{0}, std::byte{0}},
                              Bytes(300, std::byte{0xFF})}) {
      Bytes message = full;
      message.insert(message.end(), tail.begin(), tail.end());
      EXPECT_EQ(DictionaryStreamLength(message), full.size());
    }
    for (std::size_t n = 0; n < full.size(); ++n) {
      ASSERT_FALSE(DictionaryStreamLength(std::span(full).first(n)).has_value()) << "cut at " << n;
    }
  }
  // A count past its bound ends the walk at once instead of reading on:
  // not encrypted, then a file count of 4096 as a 4-byte integer.
  Bytes hugeCount = {std::byte{8}, std::byte{4}, std::byte{0x00}, std::byte{0x10}, std::byte{0}, std::byte{0}};
  hugeCount.resize(100000, std::byte{6});
  EXPECT_FALSE(DictionaryStreamLength(hugeCount).has_value());
}

TEST(DictionaryStream, HostileStreamsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Model&)> damage;
    int number = 32;
  };
  auto addIndexFile = [](Model& m, const char* extension) { m.files.push_back({"ix", extension, 4096, 1}); };
  const Case cases[] = {
      {"file count 300", [](Model& m) { m.fileCount = 300; }},
      {"file count past the end", [](Model& m) { m.fileCount = 5; }},
      {"no files", [](Model& m) { m.fileCount = 0; }},
      {"field count past the end", [](Model& m) { m.fieldCount = 200; }},
      {"field count 0", [](Model& m) { m.fieldCount = 0; }},
      {"field count 5000", [](Model& m) { m.fieldCount = 5000; }},
      {"negative field count", [](Model& m) { m.fieldCount = -3; }},
      {"index count past the end", [](Model& m) { m.indexCount = 1000; }},
      {"index count 0", [](Model& m) { m.indexCount = 0; }},
      {"17 key fields",
       [](Model& m) {
         m.indexes[0].count = 17;
         m.indexes[0].keys.assign(17, {0, std::nullopt});
         m.indexes[0].keyLength = 17 * 4 + 3;
       }},
      {"0 key fields", [](Model& m) { m.indexes[0].count = 0, m.indexes[0].keys.clear(); }},
      {"key field 99", [](Model& m) { m.indexes[0].keys[0].field = 99; }},
      {"key field -1", [](Model& m) { m.indexes[0].keys[0].field = -1; }},
      {"key length 1025", [](Model& m) { m.indexes[0].keyLength = 1025; }},
      {"key length that disagrees", [](Model& m) { m.indexes[0].keyLength = 6; }},
      {"user key of length 0", [](Model& m) { m.indexes[0].count = -1, m.indexes[0].keys.clear(), m.indexes[0].keyLength = 0; }},
      {"user key of length 2000",
       [](Model& m) { m.indexes[0].count = -1, m.indexes[0].keys.clear(), m.indexes[0].keyLength = 2000; }},
      {"index in file 5", [](Model& m) { m.indexes[0].file = 5; }},
      {"offset that disagrees", [](Model& m) { m.fields[1].offset = 5; }},
      {"length that disagrees", [](Model& m) { m.fields[1].length = 8; }},
      {"huge length", [](Model& m) { m.fields[1].length = 0x7FFFFFFF; }},
      {"units not normalised", [](Model& m) { m.fields[0].units = 12; }},
      {"negative units of a text", [](Model& m) { m.fields[1].units = -2, m.fields[1].length = -1; }},
      {"short string of 300", [](Model& m) { m.fields[1].units = 300, m.fields[1].length = 301; }},
      {"logical length that disagrees", [](Model& m) { m.logical = 20; }},
      {"journal extension", [&](Model& m) { addIndexFile(m, "KV$"); }},
      {"journal extension in lower case", [&](Model& m) { addIndexFile(m, "kv$"); }},
      {"journal extension on file 0", [](Model& m) { m.files[0].extension = "Kv$"; }},
      {"duplicate extension", [&](Model& m) { addIndexFile(m, "kv2"); }},
      {"extension with a dot", [&](Model& m) { addIndexFile(m, "A.B"); }},
      {"file 0 of type index", [](Model& m) { m.files[0].type = 1; }},
      {"second data file", [&](Model& m) { m.files.push_back({"", "DAT", 4096, 0}); }},
      {"file type 258", [&](Model& m) { m.files.push_back({"", "IXX", 4096, 258}); }},
      {"two BLOB files",
       [&](Model& m) {
         m.files.push_back({"", "KB1", 4096, 2});
         m.files.push_back({"", "KB2", 4096, 2});
       }},
      {"block size 5000", [](Model& m) { m.files[0].blockSize = 5000; }},
      {"field type 30", [](Model& m) { m.fields[2].type = 30; }},
      {"field type 300", [](Model& m) { m.fields[2].type = 300; }},
      {"auto-increment stored as required",
       [](Model& m) {
         m.fields[0] = MakeField("ID", 10, 0, 0, 4, kvtAutoInc, true);
       }},
      {"default on a BLOB field",
       [](Model& m) {
         FieldM& f = m.fields[2];
         f = MakeField("Amount", 0, 0, 11, 8, kvtBLOB, false, true);
         f.hasDefault = true;
         f.defaultValue = Bytes(8);
       }},
      {"values on a 300-byte field",
       [](Model& m) {
         FieldM& f = m.fields[2];
         f = MakeField("Amount", 300, 0, 11, 301, kvtNullString, false, true);
         f.hasMin = true;
         f.minimum = Bytes(301);
         m.logical = 312;
       }},
      {"name of 40 characters", [](Model& m) { m.fields[0].name.assign(40, 'N'); }},
      {"picture of 200 characters", [](Model& m) { m.fields[1].picture.assign(200, '#'); }},
      {"empty field name", [](Model& m) { m.fields[0].name.clear(); }},
      {"field name with ESC", [](Model& m) { m.fields[0].name = "I\x1B[2JD"; }},
      {"field name with NUL", [](Model& m) { m.fields[1].name = std::string("Na\0me", 5); }},
      {"field name with DEL", [](Model& m) { m.fields[2].name = "Amo\x7Funt"; }},
      {"index name with a line break", [](Model& m) { m.indexes[1].name = "By\nID"; }},
      {"index name with an undefined Windows-1252 byte", [](Model& m) { m.indexes[0].name = "By\x81Name"; }},
      {"extension with NUL", [](Model& m) { m.files.push_back({"ix", std::string("I\0X", 3), 4096, 1}); }},
      {"extension with a tab", [&](Model& m) { addIndexFile(m, "I\tX"); }},
      {"duplicate field name", [](Model& m) { m.fields[2].name = "id"; }},
      {"duplicate index name", [](Model& m) { m.indexes[1].name = "BYID"; }},
      {"index named like index 0", [](Model& m) { m.indexes[1].name = "Sequential Access Index"; }},
      {"record longer than the block",
       [](Model& m) {
         m.files[0].blockSize = 4096;
         m.fields[2] = MakeField("Amount", 4100, 0, 11, 4100, kvtByteArray);
         m.logical = 4111;
       }},
      {"trailing byte", [](Model& m) { m.trailing = Hex({0x08}); }},
      {"helper not registered", [](Model& m) { m.indexes[1].keys[0].helper = "NoSuchHelper"; }, 0x158},
      {"helper that does not take the type", [](Model& m) { m.indexes[0].keys[0].helper = "NumbersOnly"; }, 0x159},
  };
  for (const Case& c : cases) {
    Model m = SmallModel();
    c.damage(m);
    const Bytes stream = Emit(m);
    TkvDataDictionary d = SmallDictionary();
    const auto r = Raised([&] { LoadDictionary(d, stream); });
    EXPECT_EQ(r.number, c.number) << c.what << ": " << r.message;
    EXPECT_EQ(r.server, c.number == 32) << c.what;
    if (c.number == 32) {
      EXPECT_NE(r.message.find("SMALL: data dictionary stream, byte "), std::string::npos) << r.message;
    }
    ExpectEmptied(d, "SMALL");
  }
}

TEST(DictionaryStream, TagsOtherThanTheExpectedOneAreRefused) {
  const Bytes good = Emit(SmallModel());
  // Replace each tag of the stream with every other tag value in turn; none
  // may be read as something else silently or crash.
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (int tag : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF}) {
      Bytes damaged = good;
      if (damaged[at] == static_cast<std::byte>(tag)) continue;
      damaged[at] = static_cast<std::byte>(tag);
      TkvDataDictionary d;
      try {
        LoadDictionary(d, damaged);
        // Some damage still forms a valid dictionary (a changed character
        // of a name, a value written with a wider tag): then it must save
        // and load back to the same dictionary.
        TkvDataDictionary again;
        LoadDictionary(again, SaveDictionary(d));
        EXPECT_TRUE(again == d) << at << " " << tag;
      } catch (const EkvException& e) {
        EXPECT_TRUE(e.ErrorNumber() == 32 || e.ErrorNumber() == 0x158 || e.ErrorNumber() == 0x159) << e.what();
        ExpectEmptied(d, "");
      }
    }
  }
}

TEST(DictionaryStream, LargerIntegerTagsReadTheSameValue) {
  // A writer may use a wider tag than needed; the value is what counts.
  Bytes stream = Emit(SmallModel());
  // The logical length 19 written as tag 4: find "02 13 02 03" (L, index count).
  const Bytes pattern = Hex({0x02, 19, 0x02, 0x03});
  auto it = std::search(stream.begin(), stream.end(), pattern.begin(), pattern.end());
  ASSERT_NE(it, stream.end());
  const auto at = static_cast<std::size_t>(it - stream.begin());
  Bytes wide(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
  Append(wide, Hex({0x04, 19, 0, 0, 0}));
  wide.insert(wide.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 2), stream.end());
  TkvDataDictionary d;
  d.SetTableName("SMALL");
  LoadDictionary(d, wide);
  EXPECT_TRUE(d == SmallDictionary());
  EXPECT_EQ(SaveDictionary(d), stream);
}

TEST(DictionaryStream, SavingValidatesFirst) {
  TkvDataDictionary empty;
  EXPECT_EQ(Raised([&] { SaveDictionary(empty); }).number, 0x143);
  TkvDataDictionary tooLong(4096);
  tooLong.AddFieldDesc("Data", "", kvtByteArray, 4060, 0, false);
  EXPECT_EQ(Raised([&] { SaveDictionary(tooLong); }).number, 0x146);
}

}  // namespace
}  // namespace tabulon
