// Fuzz target for the server-side filter block, which comes from clients.
// A block must either compile or be refused as an invalid filter, leaving no
// filter; one that compiles must evaluate every fixed record (values, nulls,
// damaged texts) the same way twice, and its walk time-out must answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "engine/filter.h"
#include "os/clock.h"
#include "storage/data_dictionary.h"

namespace {

using namespace tabulon;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every field type but the BLOB types, numbered 1 to 24 in the filter.
TkvDataDictionary MakeDictionary() {
  TkvDataDictionary d;
  d.SetTableName("FUZZ");
  const struct {
    const char* name;
    TkvFieldType type;
    std::int32_t units;
  } fields[] = {
      {"BOOL", kvtBoolean, 0},     {"CH", kvtChar, 0},           {"WCH", kvtWideChar, 0},
      {"B8", kvtByte, 0},          {"W16", kvtWord16, 0},        {"W32", kvtWord32, 0},
      {"I8", kvtInt8, 0},          {"I16", kvtInt16, 0},         {"I32", kvtInt32, 0},
      {"AUTO", kvtAutoInc, 0},     {"SGL", kvtSingle, 0},        {"DBL", kvtDouble, 0},
      {"EXT", kvtExtended, 0},     {"COMP", kvtComp, 0},         {"CUR", kvtCurrency, 0},
      {"DATE", kvtStDate, 0},      {"TIME", kvtStTime, 0},       {"DT", kvtDateTime, 0},
      {"BYTES", kvtByteArray, 8},  {"SS", kvtShortString, 12},   {"SA", kvtShortAnsiStr, 12},
      {"NS", kvtNullString, 12},   {"NA", kvtNullAnsiStr, 12},   {"WS", kvtWideString, 12},
  };
  for (const auto& f : fields) d.AddFieldDesc(f.name, "", f.type, f.units, 0, false);
  return d;
}

// Three records: every field null; every field with a value; and odd bytes
// (NaN, a short text whose length byte claims more than the field holds,
// texts without their terminator, a lone surrogate) with every other field
// null.
std::vector<std::vector<std::byte>> MakeRecords(const TkvDataDictionary& d) {
  std::vector<std::vector<std::byte>> records;
  const auto length = static_cast<std::size_t>(d.RecordLength());

  std::vector<std::byte> nulls(length);
  d.ClearRecord(nulls);
  records.push_back(nulls);

  std::vector<std::byte> values(length);
  d.ClearRecord(values);
  for (std::int32_t i = 0; i < d.FieldCount(); ++i) {
    std::vector<std::byte> v(static_cast<std::size_t>(d.FieldLength(i)));
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::byte>('A' + (i + k) % 26);
    if (IsShortStringType(d.FieldTypeOf(i))) v[0] = std::byte{5};
    if (d.FieldTypeOf(i) == kvtNullString || d.FieldTypeOf(i) == kvtNullAnsiStr) v[4] = std::byte{0};
    if (d.FieldTypeOf(i) == kvtWideString) v[6] = v[7] = std::byte{0};
    d.SetField(values, i, v);
  }
  records.push_back(values);

  std::vector<std::byte> odd(length);
  d.ClearRecord(odd);
  const auto put = [&](const char* name, std::vector<std::byte> v) { d.SetField(odd, d.FindField(name), v); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::byte> nanBytes(8);
  std::memcpy(nanBytes.data(), &nan, 8);
  put("DBL", nanBytes);
  put("DT", nanBytes);
  put("SS", std::vector<std::byte>(13, std::byte{0xFF}));
  put("SA", std::vector<std::byte>(13, std::byte{0xE9}));
  put("NS", std::vector<std::byte>(13, std::byte{0x7A}));
  put("NA", std::vector<std::byte>(13, std::byte{0xC6}));
  std::vector<std::byte> wide(26, std::byte{0});
  wide[0] = std::byte{0x00};
  wide[1] = std::byte{0xD8};  // a high surrogate with nothing after it
  put("WS", wide);
  put("WCH", {std::byte{0x00}, std::byte{0xDC}});
  put("EXT", std::vector<std::byte>(10, std::byte{0xFF}));
  records.push_back(odd);
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TkvDataDictionary dictionary = MakeDictionary();
  static const std::vector<std::vector<std::byte>> records = MakeRecords(dictionary);
  static os::TkvManualClock clock(1000);

  const std::span<const std::byte> block(reinterpret_cast<const std::byte*>(data), size);
  std::unique_ptr<TkvSrFilter> filter;
  TkvFilterDefect defect = TkvFilterDefect::None;
  const std::int32_t rc = TkvSrFilter::Compile(block, dictionary, 50, clock, filter, &defect);
  if (rc != result::Success) {
    Check(rc == result::InvalidFilter && defect != TkvFilterDefect::None && !filter);
    return 0;
  }
  Check(filter && defect == TkvFilterDefect::None && !FilterBlockMeansNoFilter(block));

  for (const auto& record : records) {
    const bool first = filter->Evaluate(record);
    Check(filter->Evaluate(record) == first);
  }
  const TkvSrFilter copy = *filter;
  Check(copy.Evaluate(records[1]) == filter->Evaluate(records[1]));
  Check(!filter->Evaluate(std::span<const std::byte>(records[1]).first(records[1].size() - 1)));

  clock.SetTick(1000);
  filter->StartWalk();
  Check(!filter->RecordRejected());
  clock.Advance(50);
  Check(filter->RecordRejected());
  return 0;
}
