// Settings files are written by operators: any text must parse, keep its
// lines, and survive a change and a re-parse.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = tabulon::TkvIniFile::Parse(text);
  for (const auto& section : ini.Sections()) {
    for (const auto& key : ini.Keys(section)) (void)ini.GetInt(section, key, 0, -10, 10);
  }
  const std::string saved = ini.Text();
  auto again = tabulon::TkvIniFile::Parse(saved);
  if (again.Text() != saved) std::abort();
  if (ini.Set("fuzz", "key", "value")) {
    auto changed = tabulon::TkvIniFile::Parse(ini.Text());
    if (changed.Get("fuzz", "key") != "value") std::abort();
  }
  return 0;
}
