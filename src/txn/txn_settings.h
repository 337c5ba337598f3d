// Settings of transactions and journal recovery that live in "tabulon.ini"
// in the home folder, section [journal], and the names of the files the
// transaction layer keeps in a database folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"

namespace tabulon {

// What recovery does with a complete journal found in a folder:
//   Commit    applies its after images (the transaction happened);
//   Rollback  applies its before images (it did not);
//   Keep      applies nothing, keeps the journal and leaves the folder
//             refusing writes until recovery runs with another policy.
enum class TkvRecoveryPolicy : std::uint8_t { Commit, Rollback, Keep };

// "commit", "rollback", "keep".
std::string_view RecoveryPolicyName(TkvRecoveryPolicy policy);
// The policy of a name (any case, surrounding blanks ignored); nothing for
// another text.
std::optional<TkvRecoveryPolicy> ParseRecoveryPolicy(std::string_view text);

struct TkvTxnSettings {
  // An outermost commit that changed blocks of disk files goes through a
  // journal even when its transaction was not started fail-safe. Turning it
  // off trades crash atomicity for speed.
  bool journalEveryCommit = true;
  TkvRecoveryPolicy recoveryPolicy = TkvRecoveryPolicy::Commit;
};

inline constexpr std::string_view kJournalSection = "journal";
inline constexpr std::string_view kJournalEveryCommitKey = "journal_every_commit";
inline constexpr std::string_view kRecoveryPolicyKey = "recovery_policy";

// The keys ReadTxnSettings reads.
std::span<const TkvIniKey> TxnSettingKeys();

// Reads [journal] from ini. A missing key gives its default; a value that
// is not understood gives the default and a line in problems (for the log).
TkvTxnSettings ReadTxnSettings(const TkvIniFile& ini, std::vector<std::string>* problems = nullptr);

// ---- files of a database folder ----

// The folder's transaction numbering.
inline constexpr std::string_view kTransactionConfigName = "KVSTRAN.CFG";
// Extension of journal files ("<number>.KV$").
inline constexpr std::string_view kJournalExtension = "KV$";
// The lock file a process holds while it may write the folder: a running
// server (through its transaction managers), "kvtool recover", "kvtool load".
inline constexpr std::string_view kFolderLockName = "tabulon.lock";

// "<number>.KV$".
std::string JournalFileName(std::uint32_t number);
// Whether a file name (no folder) has the journal extension, in any case.
bool IsJournalFileName(std::string_view name);

}  // namespace tabulon
