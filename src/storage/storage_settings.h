// Installation-wide settings of the storage layer. They are pinned per
// installation (tabulon.ini in the home folder) because files depend on
// them: the collation decides the stored order of text keys, and the
// scrambling seeds decide the pads that scrambled files were written with.
// Set them once at start-up, before any table is opened.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tabulon {

namespace os {
class TkvCollator;
}

struct TkvStorageSettings {
  // ICU locale of the text comparisons that follow the user's locale
  // (wide characters and strings, the two ANSI string types).
  std::string collationLocale = "en_US";

  // Seeds of the four linear congruential generators that start each of the
  // two pad generators (the first pad for ordinary tables, the second for
  // the configuration tables). Scrambling hides data from casual view; it is
  // not encryption.
  std::array<std::uint32_t, 4> firstPadSeeds = {0x4B56'3253u, 0x1F2E'3D4Cu, 0x7A69'5847u, 0x0DEC'0DEDu};
  std::array<std::uint32_t, 4> secondPadSeeds = {0x5441'4255u, 0x2B3C'4D5Eu, 0x6F70'8192u, 0x0BADu};

  // Number text of the locale, for field conversions from text: the decimal
  // separator and the digit-grouping character.
  char decimalSeparator = '.';
  char groupingSeparator = ',';
};

// The settings in force. Defaults until SetStorageSettings is called.
const TkvStorageSettings& StorageSettings();

// Replaces the settings. Not safe while tables are open; call at start-up
// (or between tests). Fails with false and a message when the collation
// locale is not known to ICU.
bool SetStorageSettings(const TkvStorageSettings& settings, std::string& error);

// The collators of the settings in force: case-sensitive (tertiary) and
// case-insensitive (secondary strength). Valid until the next
// SetStorageSettings.
const os::TkvCollator& StorageCollator(bool caseInsensitive);

}  // namespace tabulon
