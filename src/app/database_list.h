// The database list: the station's named databases, each choosing one set
// of every station database kind, kept in "settings.ini" in the home folder,
// section [Databases]. The server reads it read-only at each start to
// publish it in the status file "tabhost.ini" (status_file.h); the
// maintenance and the list's window (later) write it.
//
// Keys, n counting entries from 1: "DCount" (missing: 2), "DName"n (missing:
// "Database " n; at most 50 characters, longer names are cut), "DStan"n (0),
// "DLog"n, "DBook"n, "DRota"n, "DBlok"n, "DJour"n (n - 1), "DBookBlok"n (0),
// "DCentral"n (-1), "EAntal"n (0) and "E"n"_"m for m = 1 to EAntal (a missing
// text reads "*"), "KeepWeeks"n (261), "LastReduceTime"n (a date-time, days
// since 1899-12-30; missing or unreadable: the caller's current time).
//
// The file is outside input: DCount is at most 1000 and each EAntal at most
// 100 (larger counts are cut to those), a negative count is 0, a number that
// does not read gives the key's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tabulon {

class TkvIniFile;

inline constexpr std::string_view kSettingsFileName = "settings.ini";
inline constexpr std::string_view kDatabasesSection = "Databases";

struct TDatabaseItem {
  static constexpr std::size_t kMaxNameLength = 50;
  static constexpr std::int32_t kDefaultKeepWeeks = 261;

  std::string name;
  std::int32_t stan = 0;      // music library set
  std::int32_t log = 0;       // play log set
  std::int32_t book = 0;      // booking set
  std::int32_t rota = 0;      // rotation set
  std::int32_t blok = 0;      // block set
  std::int32_t jour = 0;      // journal set
  std::int32_t bookBlok = 0;  // block set inside the booking set
  std::int32_t central = -1;  // 0-based entry of the central database, -1 none
  std::vector<std::string> modules;
  std::int32_t keepWeeks = kDefaultKeepWeeks;
  std::optional<double> lastReduceTime;  // nothing: not recorded

  bool operator==(const TDatabaseItem&) const = default;
};

struct TkvDatabaseList {
  static constexpr std::int64_t kMaxEntries = 1000;
  static constexpr std::int64_t kMaxModules = 100;
  static constexpr std::int64_t kDefaultCount = 2;

  std::vector<TDatabaseItem> entries;
};

// Reads the list from the [Databases] section of ini. Never fails: what does
// not read gives the defaults above.
TkvDatabaseList LoadDatabaseList(const TkvIniFile& ini);

}  // namespace tabulon
