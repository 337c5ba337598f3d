/*
 * Keeps the storage settings in force together with the two collators opened for their locale, and
 * hands them out by reference. The state is made on first use from the default settings, so
 * reading needs no earlier set-up call. Replacing the settings checks the separators, opens the
 * new collators and then moves the lot into that same state.
 */
#include "storage/storage_settings.h"

#include <memory>
#include <stdexcept>

#include "os/collation.h"

namespace tabulon {

namespace {

struct TkvSettingsState {
  TkvStorageSettings settings;
  std::unique_ptr<os::TkvCollator> caseSensitive;
  std::unique_ptr<os::TkvCollator> caseInsensitive;
};

bool OpenCollators(const std::string& locale, std::unique_ptr<os::TkvCollator>& sensitive,
                   std::unique_ptr<os::TkvCollator>& insensitive, std::string& error) {
  sensitive = os::TkvCollator::Create(locale, os::TkvCollationStrength::Tertiary, error);
  if (!sensitive) return false;
  insensitive = os::TkvCollator::CreateCaseInsensitive(locale, error);
  return insensitive != nullptr;
}

// A throw in the initialiser leaves the static unset, so the next call tries the default locale
// again.
TkvSettingsState& State() {
  static TkvSettingsState state = [] {
    TkvSettingsState s;
    std::string error;
    if (!OpenCollators(s.settings.collationLocale, s.caseSensitive, s.caseInsensitive, error)) {
      throw std::runtime_error("The default collation \"" + s.settings.collationLocale +
                               "\" cannot be opened: " + error);
    }
    return s;
  }();
  return state;
}

// A NUL counts as no separator, so a character left unset is refused along with digits and signs.
bool IsSeparator(char c) { return c != '\0' && !(c >= '0' && c <= '9') && c != '-' && c != '+'; }

}  // namespace

const TkvStorageSettings& StorageSettings() { return State().settings; }

bool SetStorageSettings(const TkvStorageSettings& settings, std::string& error) {
  if (!IsSeparator(settings.decimalSeparator) || !IsSeparator(settings.groupingSeparator) ||
      settings.decimalSeparator == settings.groupingSeparator) {
    error = "The decimal and grouping separators must be two different characters other than digits and signs";
    return false;
  }
  // The new collators are opened into locals, so a locale that fails leaves the settings in force
  // as they were.
  std::unique_ptr<os::TkvCollator> sensitive;
  std::unique_ptr<os::TkvCollator> insensitive;
  if (!OpenCollators(settings.collationLocale, sensitive, insensitive, error)) return false;
  TkvSettingsState& state = State();
  state.settings = settings;
  state.caseSensitive = std::move(sensitive);
  state.caseInsensitive = std::move(insensitive);
  return true;
}

const os::TkvCollator& StorageCollator(bool caseInsensitive) {
  TkvSettingsState& state = State();
  return caseInsensitive ? *state.caseInsensitive : *state.caseSensitive;
}

}  // namespace tabulon
