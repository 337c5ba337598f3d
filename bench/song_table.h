// The table the request-path benchmarks read: "SONGS" with a required
// 32-bit "ID" under the unique index "ByID" and a 95-character "Title",
// and its records ("Title of song <id>").
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon::bench {

inline TkvDataDictionary SongLayout() {
  TkvDataDictionary d(4096);
  d.SetTableName("SONGS");
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  d.AddFieldDesc("Title", "", kvtShortString, 95, 0, false);
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  return d;
}

inline std::vector<std::byte> SongRecord(const TkvDataDictionary& layout, std::uint32_t id) {
  std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
  layout.ClearRecord(record);
  std::byte number[4];
  std::memcpy(number, &id, 4);
  layout.SetField(record, 0, number);
  const std::string title = "Title of song " + std::to_string(id);
  std::vector<std::byte> text(title.size() + 1);
  text[0] = static_cast<std::byte>(title.size());
  std::memcpy(text.data() + 1, title.data(), title.size());
  layout.SetField(record, 1, text);
  return record;
}

}  // namespace tabulon::bench
