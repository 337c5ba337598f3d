/*
 * Reads the station's databases from an ini section into a list, replacing what is missing or
 * unreadable with defaults instead of failing. The entry count is read and limited first, and it
 * decides which numbered keys are looked up; each entry then does the same for its modules. Small
 * helpers fetch the integers, counts and date-times, so the limits on outside input are applied
 * before a loop or an allocation depends on them.
 */
#include "app/database_list.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/ini_file.h"

namespace tabulon {

namespace {

std::string Key(std::string_view prefix, std::int64_t n) { return std::string(prefix) + std::to_string(n); }

std::int32_t Int(const TkvIniFile& ini, const std::string& key, std::int32_t fallback) {
  return static_cast<std::int32_t>(ini.GetInt(kDatabasesSection, key, fallback, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()));
}

// A count: missing or malformed gives fallback, negative 0, above limit limit.
std::int64_t Count(const TkvIniFile& ini, const std::string& key, std::int64_t fallback, std::int64_t limit) {
  // The full 64-bit range is asked for so that an oversized count reaches the clamp instead of
  // being turned down here: DCount=5000 becomes 1000 and DCount=-3 becomes 0.
  const std::int64_t value = ini.GetInt(kDatabasesSection, key, fallback, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max());
  return std::clamp<std::int64_t>(value, 0, limit);
}

// A decimal number written with a point (the scientific form the list is
// written in, or any other); nothing when the text is not one.
std::optional<double> DateTime(const TkvIniFile& ini, const std::string& key) {
  const std::optional<std::string> text = ini.Get(kDatabasesSection, key);
  if (!text) return std::nullopt;
  std::string_view view = *text;
  // std::from_chars accepts a leading minus but no plus.
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be used up, so "45000,5" is refused at its comma. The finiteness test is
  // needed because from_chars also reads "inf" and "nan".
  if (error != std::errc() || end != view.data() + view.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

TkvDatabaseList LoadDatabaseList(const TkvIniFile& ini) {
  TkvDatabaseList list;
  const std::int64_t count = Count(ini, "DCount", TkvDatabaseList::kDefaultCount, TkvDatabaseList::kMaxEntries);
  list.entries.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = 1; n <= count; ++n) {
    TDatabaseItem item;
    // Keys count from 1 but sets from 0. Entry 3 therefore defaults to set 2 of log, book, rota,
    // blok and jour, while stan and bookBlok default to set 0 for every entry.
    const auto base = static_cast<std::int32_t>(n - 1);
    item.name = ini.GetString(kDatabasesSection, Key("DName", n), "Database " + std::to_string(n));
    if (item.name.size() > TDatabaseItem::kMaxNameLength) item.name.resize(TDatabaseItem::kMaxNameLength);
    item.stan = Int(ini, Key("DStan", n), 0);
    item.log = Int(ini, Key("DLog", n), base);
    item.book = Int(ini, Key("DBook", n), base);
    item.rota = Int(ini, Key("DRota", n), base);
    item.blok = Int(ini, Key("DBlok", n), base);
    item.jour = Int(ini, Key("DJour", n), base);
    item.bookBlok = Int(ini, Key("DBookBlok", n), 0);
    item.central = Int(ini, Key("DCentral", n), -1);
    const std::int64_t modules = Count(ini, Key("EAntal", n), 0, TkvDatabaseList::kMaxModules);
    // EAntal2=3 reads E2_1, E2_2 and E2_3. A missing one still takes its place as "*", so the
    // later modules keep their positions.
    for (std::int64_t m = 1; m <= modules; ++m) {
      item.modules.push_back(ini.GetString(kDatabasesSection, "E" + std::to_string(n) + "_" + std::to_string(m), "*"));
    }
    item.keepWeeks = Int(ini, Key("KeepWeeks", n), TDatabaseItem::kDefaultKeepWeeks);
    item.lastReduceTime = DateTime(ini, Key("LastReduceTime", n));
    list.entries.push_back(std::move(item));
  }
  return list;
}

}  // namespace tabulon
