// The settings this build adds to the server engine, kept in "tabulon.ini"
// in the home folder (sections [engine] and [storage]; [journal] belongs to
// the transaction layer, txn_settings.h):
//
//   [engine]
//   data_roots          folders that aliases may lead into, separated by
//                       ":"; relative ones are taken from the home folder.
//                       Default: the home folder.
//   file_blob_roots     folders whose files clients may name as file BLOBs
//                       ("AddFileBLOB"), separated by ":"; relative ones
//                       are taken from the home folder. Default: the data
//                       roots and the folders of the aliases.
//   admin_user_id       user id of the default administrator (1 to 31
//                       characters). Default: ADMIN.
//   admin_password_file file holding the initial administrator password on
//                       its first line; read only when no group or other
//                       permission bit is set (mode 0600 or stricter).
//                       Default: admin.password in the home folder.
//   [storage]
//   collation_locale    ICU locale of locale-aware text order, pinned per
//                       installation. Default: en_US.
//   scramble_seeds      four hex words seeding the scrambling pad of
//                       ordinary tables. Default: 4B563253,1F2E3D4C,
//                       7A695847,0DEC0DED.
//   config_scramble_seeds
//                       the same for the configuration tables. Default:
//                       54414255,2B3C4D5E,6F708192,00000BAD.
//
//   [sql]
//   trace_file          the file the SQL engine appends its trace of
//                       statement rewriting to (mode 0600, never through a
//                       symbolic link); relative to the home folder; empty:
//                       no trace. Default: kvtrlog.txt.
//
// [journal] (journal_every_commit, recovery_policy) is read with the rest
// and governs the configuration's own commits too.
//
// The environment variable TABULON_ADMIN_PASSWORD, when set and not empty,
// gives the initial administrator password instead of the file. Passwords
// are never read from the command line or the INI file and never logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"
#include "engine/server_configuration.h"
#include "storage/storage_settings.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace os {
class TkvFileSystem;
}
struct TkvServerEngineOptions;

inline constexpr std::string_view kBuildSettingsFileName = "tabulon.ini";
inline constexpr std::string_view kEngineSection = "engine";
inline constexpr std::string_view kStorageSection = "storage";
inline constexpr std::string_view kDataRootsKey = "data_roots";
inline constexpr std::string_view kFileBlobRootsKey = "file_blob_roots";
inline constexpr std::string_view kAdminUserIdKey = "admin_user_id";
inline constexpr std::string_view kAdminPasswordFileKey = "admin_password_file";
inline constexpr std::string_view kCollationLocaleKey = "collation_locale";
inline constexpr std::string_view kScrambleSeedsKey = "scramble_seeds";
inline constexpr std::string_view kConfigScrambleSeedsKey = "config_scramble_seeds";
inline constexpr std::string_view kSqlSection = "sql";
inline constexpr std::string_view kSqlTraceFileKey = "trace_file";
inline constexpr std::string_view kDefaultSqlTraceFile = "kvtrlog.txt";
inline constexpr std::string_view kAdminPasswordEnvironment = "TABULON_ADMIN_PASSWORD";
inline constexpr std::string_view kDefaultAdminUserId = "ADMIN";
inline constexpr std::string_view kDefaultAdminPasswordFile = "admin.password";
// Password files larger than this are refused.
inline constexpr std::size_t kMaxPasswordFileSize = 4096;

struct TkvBuildSettings {
  std::string homeFolder;
  std::vector<std::string> dataRoots;  // absolute
  // Absolute; empty: the data roots and the alias folders.
  std::vector<std::string> fileBlobRoots;
  std::string adminUserId = std::string(kDefaultAdminUserId);
  std::string adminPasswordFile;        // absolute
  TkvStorageSettings storage;
  TkvTxnSettings txn;
  std::string sqlTraceFile;             // absolute; empty: no trace
};

// The settings of ini for the home folder. A missing key gives its default;
// a value that is not understood gives the default and a line in problems.
TkvBuildSettings ReadBuildSettings(const TkvIniFile& ini, const std::string& homeFolder,
                                   std::vector<std::string>* problems = nullptr);

// The keys ReadBuildSettings reads from [engine], [storage] and [sql]; [journal]'s
// are TxnSettingKeys().
std::span<const TkvIniKey> BuildSettingKeys();

// Reads "tabulon.ini" of the home folder (a missing file gives every
// default), applies the overrides that name one of knownKeys, and reads the
// settings. knownKeys lists every key the program reads from the file (its
// callers join the readers' lists: BuildSettingKeys, TxnSettingKeys and
// those of the subsystems above the engine). Problems of the file and of the
// values are added to problems.
TkvBuildSettings LoadBuildSettings(os::TkvFileSystem& fileSystem, const std::string& homeFolder,
                                   std::span<const std::string> overrides, std::span<const TkvIniKey> knownKeys,
                                   std::vector<std::string>& problems);

// Puts the storage settings in force (collation and both scrambling pads).
// Call at start-up before any table is opened. False with error when the
// collation locale is unknown.
bool ApplyStorageSettings(const TkvBuildSettings& settings, std::string& error);

// Applies command-line overrides "section.key=value" to ini before it is
// read. A malformed override, or one of a key that knownKeys does not hold,
// is refused with a line in problems.
void ApplySettingOverrides(TkvIniFile& ini, std::span<const std::string> overrides,
                           std::span<const TkvIniKey> knownKeys, std::vector<std::string>& problems);

// "4B563253,1F2E3D4C,7A695847,0DEC0DED": four hex words of up to eight
// digits, separated by commas (blanks allowed); nothing otherwise.
std::optional<std::array<std::uint32_t, 4>> ParseSeeds(std::string_view text);
std::string FormatSeeds(const std::array<std::uint32_t, 4>& seeds);

// Where the initial administrator password came from.
enum class TkvPasswordSource : std::uint8_t { None, Environment, File };

struct TkvInitialPassword {
  TkvPasswordSource source = TkvPasswordSource::None;
  // The ELF hash of the password (converted from UTF-8 to the stored code
  // page); set when source is not None.
  std::optional<std::uint32_t> hash;
  // A line for the log about the outcome; never contains the password.
  std::string note;
};

// Reads the initial administrator password: environmentValue (the
// variable's value, nothing when unset) when not empty, else the first line
// of settings.adminPasswordFile when that is a regular file (not a link)
// without group or other permission bits and at most 4096 bytes. Only the
// hash leaves this function.
TkvInitialPassword ReadInitialPassword(os::TkvFileSystem& fileSystem, const TkvBuildSettings& settings,
                                       std::optional<std::string> environmentValue);
// The same with the process's environment.
TkvInitialPassword ReadInitialPassword(os::TkvFileSystem& fileSystem, const TkvBuildSettings& settings);

// The configuration options of the settings: the default administrator's
// user id and initial password hash, the data roots, the journaling.
TkvConfigurationOptions ConfigurationOptionsFor(const TkvBuildSettings& settings, const TkvInitialPassword& password);

// The options of a server engine working on the home folder of settings:
// ConfigurationOptionsFor (so the [journal] settings, overrides included,
// reach the configuration and every database folder), the configuration
// folder = the home folder, the SQL trace file. The folder lock is the
// caller's: a program working on a home folder takes "tabulon.lock" before
// it reads anything there, so the configuration does not take it again.
TkvServerEngineOptions ServerEngineOptionsFor(const TkvBuildSettings& settings, const TkvInitialPassword& password);

}  // namespace tabulon
