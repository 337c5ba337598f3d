// INI files: "tabulon.ini" with the settings this build adds, and the
// console's and maintenance's settings files.
//
// The text is kept line by line, so comments, blank lines and the order of
// sections and keys survive a load, a change and a save. Section and key
// names compare without regard to ASCII case. Lines that are neither a
// section, a key=value pair, a comment (";" or "#") nor blank are kept as
// they are and reported by Problems(), never fatal: a settings file with a
// typo must not stop the server, it must say so.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon {

namespace os {
class TkvFileSystem;
}

// One setting a subsystem reads from an INI file: its section and key.
// Each subsystem's settings reader lists its own keys, so that a program
// that accepts "section.key=value" overrides knows every key it may take.
struct TkvIniKey {
  std::string_view section;
  std::string_view key;
};

// The keys of several readers, in order.
std::vector<TkvIniKey> JoinIniKeys(std::initializer_list<std::span<const TkvIniKey>> lists);
// Whether keys holds section.key (compared without regard to ASCII case).
bool HasIniKey(std::span<const TkvIniKey> keys, std::string_view section, std::string_view key);

class TkvIniFile {
 public:
  TkvIniFile() = default;

  // Parses text (UTF-8 or plain ASCII; a leading byte-order mark is skipped).
  static TkvIniFile Parse(std::string_view text);

  // Reads path. A missing file gives an empty INI and true; a file that
  // cannot be read (or is larger than 1 MiB) gives false and error.
  static bool Load(os::TkvFileSystem& fs, const std::string& path, TkvIniFile& ini,
                   std::string& error);

  // Writes the INI to path through a temporary file in the same folder,
  // synced and renamed over the old one, so a crash leaves the old or the
  // new file, never a mix. mode gives the new file's permission bits.
  bool Save(os::TkvFileSystem& fs, const std::string& path, unsigned mode,
            std::string& error) const;

  // The value of key in section, trimmed of surrounding blanks; nullopt
  // when absent. When a key occurs twice the last one counts.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view fallback) const;
  // An integer within [min, max]; a missing, malformed or out-of-range
  // value gives fallback and, for the latter two, a note in Problems().
  std::int64_t GetInt(std::string_view section, std::string_view key, std::int64_t fallback,
                      std::int64_t min, std::int64_t max) const;
  // true/false, yes/no, on/off, 1/0 (any case); anything else gives fallback.
  bool GetBool(std::string_view section, std::string_view key, bool fallback) const;

  // Sets key in section, replacing the last occurrence, or appending the key
  // to the section (creating the section at the end when it is missing).
  // Values with a line break are refused (false).
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  // Removes every occurrence of key in section; false when there was none.
  bool Remove(std::string_view section, std::string_view key);

  // Every section name, in file order, and the keys of one section.
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;

  // The text as it would be saved (lines end with "\n").
  std::string Text() const;

  // Lines that could not be understood and values that were refused, as
  // "line N: ..." texts, for the log.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  struct Line {
    enum class Kind : std::uint8_t { Blank, Comment, Section, Pair, Other } kind = Kind::Blank;
    std::string text;     // the whole line as read or written
    std::string section;  // Section lines: the name; Pair lines: the owning section
    std::string key;      // Pair lines
    std::string value;    // Pair lines, trimmed
  };

  const Line* Find(std::string_view section, std::string_view key) const;
  void Note(std::string text) const;

  std::vector<Line> lines_;
  mutable std::vector<std::string> problems_;
};

}  // namespace tabulon
