// The two status files the server keeps in its home folder for the client
// modules of the station:
//
//   "halted.ini"   exists (empty) exactly while the server is down: created
//                  or truncated, write-through, when it goes down; removed
//                  when it comes up.
//   "tabhost.ini"  written after each start, in groups of lines (CR LF):
//                    1 "[System]"
//                    2 "NetName=" the TCP/IP transport's address ("" when
//                      only local)
//                    3 "Local=1" or "Local=0"
//                    4 "FailSafe=0"
//                    5 the station database counts
//                    6 the database list (database_list.h)
//                  Each group is one write, and a group is written only when
//                  the one before was written in full. The groups go into a
//                  temporary file in the home folder that is renamed over
//                  the old file after the last group written, also when a
//                  write failed, so that readers see the old file or the new
//                  one, never one being written.
//
// Failures are reported to the caller, which logs and ignores them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/database_list.h"

namespace tabulon {

namespace os {
class TkvFileSystem;
}

inline constexpr std::string_view kHaltedFileName = "halted.ini";
inline constexpr std::string_view kStatusFileName = "tabhost.ini";

// The kinds of station database, in the order of their counters.
inline constexpr std::array<std::string_view, 6> kStationKinds = {"STANDATA", "ROTADATA", "BLOKDATA",
                                                                  "LOGDATA",  "BOOKDATA", "JOURDATA"};
enum TkvStationKind : std::size_t { kStan = 0, kRota = 1, kBlok = 2, kLog = 3, kBook = 4, kJour = 5 };

// How many sets of each kind exist, and how many block sets each booking
// set has.
struct TkvStationCounts {
  static constexpr std::int32_t kBaseCount = 4;
  static constexpr std::size_t kBookingSets = 20;

  std::array<std::int32_t, 6> kinds{};
  std::array<std::int32_t, kBookingSets> blocks{};

  // The counts before the aliases are registered: 4 of each kind, 4 block
  // sets in the first 4 booking sets and 1 in the others.
  static TkvStationCounts Base();
  // The counts once the aliases are registered: 20 everywhere.
  static TkvStationCounts Registered();
};

struct TkvStatusFacts {
  std::string netName;  // the TCP/IP transport's address
  bool onlyLocal = false;
  TkvStationCounts counts = TkvStationCounts::Base();
  TkvDatabaseList databases;
};

// The six groups of "tabhost.ini", each the text of one write.
std::vector<std::string> StatusFileGroups(const TkvStatusFacts& facts);

// Writes the groups to "tabhost.ini" in home as described above. Answers
// the number of groups written in full; error names the failure when it is
// below the number of groups or the file could not be put in place.
std::size_t WriteStatusFile(os::TkvFileSystem& fs, const std::string& home, std::span<const std::string> groups,
                            std::string& error);

// Creates or truncates "halted.ini" (write-through, the folder synced).
bool WriteHaltedFile(os::TkvFileSystem& fs, const std::string& home, std::string& error);
// Removes "halted.ini"; a missing file is no failure.
bool RemoveHaltedFile(os::TkvFileSystem& fs, const std::string& home, std::string& error);

}  // namespace tabulon
