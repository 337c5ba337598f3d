/*
 * Turns table names into file names and back, and matches client masks against names. The mask
 * functions work in sequence: IsTableMask checks the text, TableFilePattern gives it the table
 * extension, and MatchesFilePattern compares the result with a name. Nothing here touches the disk
 * or keeps state.
 */
#include "engine/table_names.h"

#include <vector>

#include "base/exceptions.h"
#include "os/code_page.h"
#include "storage/data_dictionary.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace {

constexpr std::size_t kMaxMaskLength = 255;
constexpr int kInvalidTableNameError = 193;

bool SameLetter(char a, char b) {
  return os::Cp1252Upper(static_cast<std::uint8_t>(a)) == os::Cp1252Upper(static_cast<std::uint8_t>(b));
}

}  // namespace

bool IsTableName(std::string_view name) { return IsValidTableName(name); }

void RequireTableName(std::string_view name) {
  if (!IsTableName(name)) RaiseServerError(kInvalidTableNameError, {std::string(name)});
}

bool IsReservedFolderFileName(std::string_view fileName) { return NamesEqual(fileName, kTransactionConfigName); }

std::string TableFileName(std::string_view name) {
  std::string file(name);
  file += '.';
  file += kTableExtension;
  return file;
}

std::optional<std::string> TableNameOfFileName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the last extension is cut: "orders.dat" gives "orders", while "a.b.dat" gives "a.b",
  // which the name rule refuses for its full stop.
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (!IsTableName(stem)) return std::nullopt;
  return std::string(stem);
}

bool IsTableMask(std::string_view mask) {
  if (mask.empty()) return true;
  if (mask.size() > kMaxMaskLength || HasControlCharacter(mask)) return false;
  if (mask.find_first_of("/\\:") != std::string_view::npos) return false;
  if (mask.find("..") != std::string_view::npos) return false;
  return true;
}

std::string TableFilePattern(std::string_view mask) {
  if (mask.empty()) return "*." + std::string(kTableExtension);
  const std::size_t dot = mask.rfind('.');
  // Whatever extension the client gave is replaced, so "ord*.dat" and "ord*" both become
  // "ord*.KV2".
  std::string pattern(dot == std::string_view::npos ? mask : mask.substr(0, dot));
  pattern += '.';
  pattern += kTableExtension;
  return pattern;
}

bool MatchesFilePattern(std::string_view pattern, std::string_view name) {
  // Iterative wildcard match with one back-tracking point per star.
  std::size_t p = 0, n = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && SameLetter(pattern[p], name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // Lets the latest star take one more character and retries. With "*ab" against "aab", the b
      // fails on the second a, so the star takes the first a and "ab" then matches the rest.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tabulon
