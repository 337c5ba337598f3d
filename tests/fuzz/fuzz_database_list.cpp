// The database list comes from "settings.ini", a file operators and older
// tools write: any text must load within the list's bounds, and its status
// file group must carry exactly the entries loaded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/database_list.h"
#include "app/status_files.h"
#include "base/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tabulon::TkvIniFile ini = tabulon::TkvIniFile::Parse(text);
  const tabulon::TkvDatabaseList list = tabulon::LoadDatabaseList(ini);
  if (list.entries.size() > static_cast<std::size_t>(tabulon::TkvDatabaseList::kMaxEntries)) std::abort();
  for (const tabulon::TDatabaseItem& item : list.entries) {
    if (item.modules.size() > static_cast<std::size_t>(tabulon::TkvDatabaseList::kMaxModules)) std::abort();
    if (item.name.size() > tabulon::TDatabaseItem::kMaxNameLength) std::abort();
  }
  tabulon::TkvStatusFacts facts;
  facts.databases = list;
  const std::vector<std::string> groups = tabulon::StatusFileGroups(facts);
  if (groups.size() != 6) std::abort();
  const std::string expected = "DCount=" + std::to_string(list.entries.size()) + "\r\n";
  if (groups[5].compare(0, expected.size(), expected) != 0) std::abort();
  return 0;
}
