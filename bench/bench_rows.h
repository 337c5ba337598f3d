// The table the storage benchmarks work on: records of about 100 bytes with
// a unique integer id, mixed-case titles, artists and numbers, and the
// layout that holds them (a unique index on the id, a case-insensitive one
// on the title), with the SQLite side's equivalent beside it in each
// program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon::bench {

struct Row {
  std::int32_t id;
  std::string title;
  std::string artist;
  std::int32_t year;
  std::int32_t length;
  std::int64_t price;
};

// The records: ids 1 to n in random order, titles of mixed case (many
// share their first letters), artists, and numbers.
inline std::vector<Row> MakeRows(std::uint32_t n) {
  std::mt19937_64 random(20240611);
  std::vector<Row> rows(n);
  std::vector<std::int32_t> ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(i + 1);
  std::shuffle(ids.begin(), ids.end(), random);
  auto text = [&](std::size_t low, std::size_t high) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ      ";
    const std::size_t length = low + random() % (high - low + 1);
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += letters[random() % (sizeof letters - 1)];
    return s;
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    Row& r = rows[i];
    r.id = ids[i];
    r.title = text(20, 44);
    r.artist = text(10, 30);
    r.year = 1950 + static_cast<std::int32_t>(random() % 75);
    r.length = 60 + static_cast<std::int32_t>(random() % 600);
    r.price = static_cast<std::int64_t>(random() % 1'000'000) * 100;
  }
  return rows;
}

// Fields 0 to 5: ID, Title, Artist, Year, Length, Price; index 1 "ByID",
// index 2 "ByTitle".
inline TkvDataDictionary RowsDictionary(const std::string& tableName) {
  TkvDataDictionary d(4096);
  d.SetTableName(tableName);
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  d.AddFieldDesc("Title", "", kvtShortString, 47, 0, false);
  d.AddFieldDesc("Artist", "", kvtShortString, 31, 0, false);
  d.AddFieldDesc("Year", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Length", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("Price", "", kvtCurrency, 0, 0, false);
  const std::int32_t byId[] = {0};
  const std::int32_t byTitle[] = {1};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, true);
  return d;
}

}  // namespace tabulon::bench
