// Fuzz target for the field map of a restructure, built from a client's
// texts against the new layout the client sends. The input is a 16-bit
// length, that many bytes of a dictionary stream (the new layout), then
// map texts, one per line. The map either builds or is refused with 10038;
// a map that builds names fields of both layouts, judges its pairs as
// ConvertFieldValue does, and fills a record of the new layout from one of
// the old without reading or writing outside either record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "engine/rebuild_field_map.h"
#include "storage/dictionary_stream.h"
#include "storage/field_conversion.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The old layout: one field of each kind a map converts from.
const tabulon::TkvDataDictionary& OldLayout() {
  static const tabulon::TkvDataDictionary layout = [] {
    using namespace tabulon;
    TkvDataDictionary d(4096);
    d.SetTableName("OLD");
    d.AddFieldDesc("Num", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("Text", "", kvtShortString, 12, 0, false);
    d.AddFieldDesc("Flag", "", kvtBoolean, 0, 0, false);
    d.AddFieldDesc("Small", "", kvtInt16, 0, 0, false);
    d.AddFieldDesc("Key", "", kvtAutoInc, 0, 0, false);
    d.AddFieldDesc("Real", "", kvtDouble, 0, 0, false);
    d.AddFieldDesc("Day", "", kvtStDate, 0, 0, false);
    d.AddFieldDesc("Wide", "", kvtWideString, 8, 0, false);
    d.AddFieldDesc("Zero", "", kvtNullString, 10, 0, false);
    d.AddFieldDesc("Money", "", kvtCurrency, 0, 0, false);
    return d;
  }();
  return layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  if (size < 2) return 0;
  const std::size_t length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  TkvDataDictionary newLayout;
  newLayout.SetTableName("NEW");
  try {
    LoadDictionary(newLayout, std::span(reinterpret_cast<const std::byte*>(data + 2), length));
  } catch (const EkvException&) {
    return 0;
  }
  std::vector<std::string> texts;
  std::string text;
  for (std::size_t i = 2 + length; i < size; ++i) {
    if (data[i] == '\n') {
      texts.push_back(text);
      text.clear();
    } else {
      text.push_back(static_cast<char>(data[i]));
    }
  }
  if (!text.empty()) texts.push_back(text);

  const TkvDataDictionary& oldLayout = OldLayout();
  TkvSrFieldMapList map;
  std::string why;
  const std::int32_t built = map.Build(oldLayout, newLayout, texts, why);
  if (built != result::Success) {
    Check(built == result::InvalidFieldName && !why.empty() && map.Empty());
    return 0;
  }
  Check(map.Count() == texts.size());
  for (const TkvSrFieldMapListItem& item : map.Items()) {
    Check(item.target.field >= 0 && item.target.field < newLayout.FieldCount());
    Check(item.source.field >= 0 && item.source.field < oldLayout.FieldCount());
    Check(item.target.desc == newLayout.Field(item.target.field));
  }
  const TkvSrFieldMapListItem* refused = map.FirstRefusedPair();
  if (refused != nullptr) {
    Check(JudgeFieldConversion(refused->source.desc.type, refused->target.desc.type) != 0);
    return 0;
  }
  // A record of the old layout filled from the input's own bytes.
  std::vector<std::byte> oldRecord(static_cast<std::size_t>(oldLayout.RecordLength()));
  for (std::size_t i = 0; i < oldRecord.size(); ++i) oldRecord[i] = static_cast<std::byte>(data[i % size]);
  std::vector<std::byte> newRecord(static_cast<std::size_t>(newLayout.RecordLength()));
  std::size_t failed = 0;
  const std::int32_t applied = map.Apply(oldLayout, newLayout, oldRecord, newRecord, failed);
  Check(applied == result::Success || applied == result::InvalidFieldTransformation);
  if (applied != result::Success) {
    Check(failed < map.Count());
    return 0;
  }
  // Every field no item fills is null.
  for (std::int32_t f = 0; f < newLayout.FieldCount(); ++f) {
    bool filled = false;
    for (const TkvSrFieldMapListItem& item : map.Items()) filled = filled || item.target.field == f;
    if (!filled) Check(newLayout.IsFieldNull(newRecord, f));
  }
  return 0;
}
