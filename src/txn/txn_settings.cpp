/*
 * Turns the [journal] section of the ini file into a TkvTxnSettings, and builds and recognises
 * journal file names. Reading starts from the struct's defaults and overwrites a field only when
 * its text is understood, so a bad value costs a line in problems and nothing else. Policy texts
 * are spelled in one place, the name function, and the parser compares against it. No state is
 * kept between calls.
 */
#include "txn/txn_settings.h"

#include <cstdint>

#include "base/ini_file.h"

namespace tabulon {

namespace {

// Folds only a to z, so comparisons don't depend on the locale; other bytes must match exactly.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view RecoveryPolicyName(TkvRecoveryPolicy policy) {
  switch (policy) {
    case TkvRecoveryPolicy::Commit: return "commit";
    case TkvRecoveryPolicy::Rollback: return "rollback";
    case TkvRecoveryPolicy::Keep: return "keep";
  }
  return "commit";
}

std::optional<TkvRecoveryPolicy> ParseRecoveryPolicy(std::string_view text) {
  text = Trim(text);
  // A new policy must be added to this list as well as to the switch above, or its name would not
  // parse.
  for (auto policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback, TkvRecoveryPolicy::Keep}) {
    if (EqualsNoCase(text, RecoveryPolicyName(policy))) return policy;
  }
  return std::nullopt;
}

std::span<const TkvIniKey> TxnSettingKeys() {
  // Static storage keeps the returned span valid after the call.
  static constexpr TkvIniKey kKeys[] = {{kJournalSection, kJournalEveryCommitKey},
                                        {kJournalSection, kRecoveryPolicyKey}};
  return kKeys;
}

TkvTxnSettings ReadTxnSettings(const TkvIniFile& ini, std::vector<std::string>* problems) {
  TkvTxnSettings settings;
  if (auto value = ini.Get(kJournalSection, kJournalEveryCommitKey)) {
    const std::string_view v = Trim(*value);
    if (EqualsNoCase(v, "true") || EqualsNoCase(v, "yes") || EqualsNoCase(v, "on") || v == "1") {
      settings.journalEveryCommit = true;
    } else if (EqualsNoCase(v, "false") || EqualsNoCase(v, "no") || EqualsNoCase(v, "off") || v == "0") {
      settings.journalEveryCommit = false;
    } else if (problems != nullptr) {
      // The text says "using true" because the field still holds its default; changing that
      // default means changing this text.
      problems->push_back("[journal] journal_every_commit: \"" + *value + "\" is not true or false; using true");
    }
  }
  if (auto value = ini.Get(kJournalSection, kRecoveryPolicyKey)) {
    if (auto policy = ParseRecoveryPolicy(*value)) {
      settings.recoveryPolicy = *policy;
    } else if (problems != nullptr) {
      problems->push_back("[journal] recovery_policy: \"" + *value +
                          "\" is not commit, rollback or keep; using commit");
    }
  }
  return settings;
}

std::string JournalFileName(std::uint32_t number) {
  return std::to_string(number) + "." + std::string(kJournalExtension);
}

bool IsJournalFileName(std::string_view name) {
  // The last dot counts: "12.kv$" and "a.b.KV$" match, "KV$" without a dot does not. The part
  // before the dot isn't checked to be a number.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return EqualsNoCase(name.substr(dot + 1), kJournalExtension);
}

}  // namespace tabulon
