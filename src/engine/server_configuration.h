// TkvServerConfiguration: the server engine's configuration. It holds the
// general settings, the alias list, the user list and the user-defined
// index key procedures, loads them once from the configuration tables of
// the configuration folder (the home folder), applies the two start-up
// scripts, and writes each part back to its table when it changes.
//
// Locks: the general settings are guarded by the configuration's own mutex;
// the alias list has a reader/writer portal that the engine's alias
// operations hold around their whole change, the save included; the user
// and key procedure lists guard themselves. Saves are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_write_portal.h"
#include "engine/api/engine_types.h"
#include "engine/path_policy.h"
#include "os/environment.h"
#include "os/file_system.h"
#include "storage/data_dictionary.h"
#include "storage/table_store.h"
#include "txn/txn_settings.h"

namespace tabulon {

class TkvBufferManager;
class TkvLockManager;
class TkvSrTransactionMgr;
class TkvConfigTables;
class TkvConfigRowSink;
class TkvLogSink;

// ---- rights -------------------------------------------------------------------
// The rights bits (user_rights) are in engine/api/engine_types.h.

// "Admin", "Read", "Insert", "Update", "Delete" for the five bits; "" for
// anything else.
std::string_view RightName(std::uint8_t bit);

// The stored password hash of a user who has no password yet (the initial
// administrator when no initial password is set). The ELF hash never has
// the top four bits set, so no password hashes to it and nobody holding
// this entry can log in.
inline constexpr std::uint32_t kNoPasswordHash = 0xFFFF'FFFFu;

// The password hash: the ELF hash of the password's bytes as stored (no case
// folding); "" gives 0.
std::uint32_t PasswordHash(std::string_view password);

// ---- general settings ------------------------------------------------------------

// The one record of general settings, under the names of its table fields.
struct TkvGeneralSettings {
  static constexpr std::size_t kMaxServerNameLength = 31;

  std::string ServerName;
  std::uint32_t MaxRAM = 10;  // MB
  bool UseSingleUser = true;
  bool UseIPXSPX = false;
  bool IPXSPXLFB = true;
  bool UseTCPIP = false;
  bool TCPIPLFB = true;
  std::int32_t TCPPort = 25445;
  std::int32_t UDPPortSr = 25445;
  std::int32_t UDPPortCl = 25701;
  std::int32_t IPXSocketSr = 25445;
  std::int32_t IPXSocketCl = 25701;
  std::int32_t SPXSocket = 25957;
  bool IsSecure = false;
  bool AutoUp = false;
  bool AutoMini = false;
  bool DebugLog = false;
  bool UseEncrypt = true;
  bool ReadOnly = false;
  std::int32_t LstMsgIntvl = 30000;  // ms
  std::int32_t KAInterval = 5000;    // ms
  std::int32_t KARetries = 5;
  std::int32_t Priority = 2;         // -2 to 2
  std::int32_t TCPInterface = 0;
  bool NoAutoSaveCfg = false;
  std::int32_t TempStoreSize = 20;   // MB, 1 to 2048
  bool CollectEnabld = false;
  std::int32_t CollectFreq = 300000; // ms

  bool operator==(const TkvGeneralSettings&) const = default;
};

// ---- aliases -----------------------------------------------------------------------

struct TkvAliasItem {
  static constexpr std::size_t kMaxNameLength = 31;
  static constexpr std::size_t kMaxPathLength = 219;

  std::string name;  // compared without regard to case
  std::string path;  // canonical path of the folder
  bool checkDisk = false;

  bool operator==(const TkvAliasItem&) const = default;
};

// The aliases, in the order they were added. The caller brackets every use
// with the portal: the write side for changes, the read side for lookups
// (the "Locked" members); the other members take the portal themselves.
class TkvAliasList {
 public:
  TkvAliasList() = default;
  TkvAliasList(const TkvAliasList&) = delete;
  TkvAliasList& operator=(const TkvAliasList&) = delete;

  TkvReadWritePortal& Portal() const { return portal_; }

  // 10009 when an alias of the name exists; result::InvalidParameter for a
  // name of 0 or more than 31 characters, a control character in it, or a
  // path that is empty or longer than 219 characters; 0 when added.
  std::int32_t AddLocked(TkvAliasItem item);
  // Adds the alias or, when the name exists, replaces that entry's path and
  // flag (keeping its position). Checks as AddLocked.
  std::int32_t SetLocked(TkvAliasItem item);
  // False when there is no such alias.
  bool RemoveLocked(std::string_view name);
  std::optional<TkvAliasItem> FindLocked(std::string_view name) const;
  std::vector<TkvAliasItem> ItemsLocked() const { return items_; }
  std::size_t CountLocked() const { return items_.size(); }
  void ClearLocked() { items_.clear(); }

  std::int32_t Add(TkvAliasItem item);
  bool Remove(std::string_view name);
  std::optional<TkvAliasItem> Find(std::string_view name) const;
  // The path of the alias; "" when unknown.
  std::string Path(std::string_view name) const;
  // The check-disk flag of the alias; false when unknown.
  bool CheckDisk(std::string_view name) const;
  std::vector<TkvAliasItem> Items() const;
  std::size_t Count() const;

  // The alias check of AddLocked.
  static std::int32_t Check(const TkvAliasItem& item);

 private:
  mutable TkvReadWritePortal portal_;
  std::vector<TkvAliasItem> items_;
};

// ---- users --------------------------------------------------------------------------

struct TkvUserItem {
  static constexpr std::size_t kMaxTextLength = 31;

  std::string userId;  // compared without regard to case
  std::string lastName;
  std::string firstName;
  std::uint32_t pwdHash = kNoPasswordHash;
  std::uint8_t rights = 0;

  bool operator==(const TkvUserItem&) const = default;
};

// The users. Thread-safe.
class TkvUserList {
 public:
  TkvUserList() = default;
  TkvUserList(const TkvUserList&) = delete;
  TkvUserList& operator=(const TkvUserList&) = delete;

  // False (nothing added) for an empty user id, one over 31 characters, or
  // one already in the list.
  bool Add(TkvUserItem user);
  // Replaces the entry of the same user id, or adds it.
  bool Set(TkvUserItem user);
  bool Remove(std::string_view userId);
  std::optional<TkvUserItem> Find(std::string_view userId) const;
  std::size_t Count() const;
  // The entry at index (0 to Count() - 1); nothing past the end.
  std::optional<TkvUserItem> At(std::size_t index) const;
  std::vector<TkvUserItem> Items() const;
  void Clear();
  // The stored hash of userId: 0 for "", kNoPasswordHash for an unknown id.
  std::uint32_t PasswordHashOf(std::string_view userId) const;

 private:
  mutable std::mutex mutex_;
  std::vector<TkvUserItem> items_;
};

// ---- user-defined index key procedures -------------------------------------------------

struct TkvKeyProcItem {
  static constexpr std::size_t kMaxPathLength = 219;
  static constexpr std::size_t kMaxTableLength = 31;
  static constexpr std::size_t kMaxLibraryLength = 255;
  static constexpr std::size_t kMaxRoutineLength = 31;

  std::string path;        // folder of the table
  std::string table;       // table name (an extension ".KV2" is tolerated)
  std::int32_t indexId = 0;
  std::string library;     // shared object; a name without "/" lies in the configuration folder
  std::string buildKey;    // routine names
  std::string compareKey;

  bool operator==(const TkvKeyProcItem&) const = default;
};

// The key procedures. Thread-safe. An entry is found by its folder (both
// sides canonical), its table name (without regard to case) and its index
// number; once used it keeps its loaded library and routines until Unload.
class TkvKeyProcList {
 public:
  // fileSystem resolves folders; libraryFolder is where library names
  // without "/" are looked for. fileSystem must outlive the list.
  TkvKeyProcList(os::TkvFileSystem& fileSystem, std::string libraryFolder);
  TkvKeyProcList(const TkvKeyProcList&) = delete;
  TkvKeyProcList& operator=(const TkvKeyProcList&) = delete;
  ~TkvKeyProcList();

  void SetLibraryFolder(std::string folder);

  // Replaces the entry with the same lookup key, or adds it.
  void Add(TkvKeyProcItem item);
  bool Remove(const std::string& folder, std::string_view table, std::int32_t index);
  std::optional<TkvKeyProcItem> Find(const std::string& folder, std::string_view table, std::int32_t index) const;
  std::vector<TkvKeyProcItem> Items() const;
  std::size_t Count() const;
  void Clear();

  // The routines of the entry, loading its library on first use. A missing
  // entry, library or routine raises server error 171 ("A table needed some
  // user defined routines but they were not found in the server
  // configuration"); why is told to logNote when given.
  std::shared_ptr<const TkvUserKeyRoutines> Routines(const std::string& folder, std::string_view table,
                                                     std::int32_t index,
                                                     const std::function<void(const std::string&)>& logNote = {});
  // Forgets the loaded routines; a library goes when the last table using
  // it closes.
  void Unload();

 private:
  struct Entry {
    TkvKeyProcItem item;
    std::string canonicalPath;
    std::shared_ptr<const TkvUserKeyRoutines> routines;
  };
  bool Matches(const Entry& entry, const std::string& canonicalFolder, std::string_view table,
               std::int32_t index) const;

  os::TkvFileSystem& fs_;
  mutable std::mutex mutex_;
  std::string libraryFolder_;
  std::vector<Entry> entries_;
};

// ---- the configuration -----------------------------------------------------------------

struct TkvConfigurationOptions {
  // The file layer of every configuration read and write and the clock of
  // its transaction manager. Null: the process's. Must outlive the
  // configuration.
  os::TkvEnvironment* environment = nullptr;
  // The default administrator's user id.
  std::string adminUserId = "ADMIN";
  // The hash of the initial administrator password; none: the
  // administrator has no password (kNoPasswordHash) and cannot log in.
  std::optional<std::uint32_t> adminPasswordHash;
  // Folders that aliases may lead into (the folder itself or below it).
  // Empty: the configuration folder.
  std::vector<std::string> dataRoots;
  // Folders whose files clients may name as file BLOBs ("AddFileBLOB"),
  // absolute. Empty: the data roots and the folders of the aliases.
  std::vector<std::string> fileBlobRoots;
  // Journaling of the configuration's commits.
  TkvTxnSettings txnSettings;
  // Whether the configuration's transaction manager takes the folder's lock
  // file; off when the process already holds it for the home folder.
  bool takeFolderLock = true;
  // A configuration held in memory only (a tool working on one folder):
  // Load reads no table and no script, nothing is ever saved, and the
  // configuration folder is never read or written; it is then no
  // configuration folder (its tables are ordinary tables and its databases
  // get managers of their own).
  bool inMemory = false;
};

// Where the configuration reports what it does (never a password or hash).
using TkvConfigurationLog = std::function<void(std::string_view text)>;

// The refusal of a configuration table that exists but cannot be read: its
// name and file, why, that nothing was changed, the setting that may be
// wrong (config_scramble_seeds) and the operator's action
// ("kvtool --home <folder> repair-config").
std::string UnreadableConfigTableText(std::string_view table, const std::string& file, const std::string& why,
                                      const std::string& folder);

class TkvServerConfiguration {
 public:
  // The buffer manager must outlive the configuration.
  explicit TkvServerConfiguration(TkvBufferManager& bufferManager, TkvConfigurationOptions options = {});
  ~TkvServerConfiguration();
  TkvServerConfiguration(const TkvServerConfiguration&) = delete;
  TkvServerConfiguration& operator=(const TkvServerConfiguration&) = delete;

  // The configuration folder (the home folder); "" is the working folder.
  // Set before loading.
  void SetConfigDir(std::string folder);
  std::string ConfigDir() const;
  void SetLog(TkvConfigurationLog log);
  os::TkvFileSystem& FileSystem() const { return fs_; }

  // ---- loading ----

  // Loads once: the general settings (MaxRAM and TempStoreSize go to the
  // buffer manager), the aliases, the users (an empty list gets the default
  // administrator, in memory only), the key procedures; then the alias
  // script "KVAlias.sc$" of the configuration folder and, when scriptFile
  // is not empty, the script file (its sections for componentName); then
  // saves the general settings and the aliases. A missing table leaves its
  // part empty. A table that exists but cannot be read stops the load
  // before anything is written: the log gets, and the raised error
  // carries, UnreadableConfigTableText (the file, the setting that may be
  // wrong, and the operator's action). Raises when loading failed; the
  // configuration then stays unloaded and a later call tries again.
  void Load(const std::string& scriptFile, std::string_view componentName);
  bool Loaded() const;
  // Whether Load is running (changes made meanwhile are not saved).
  bool Loading() const;

  // ---- general settings ----

  TkvGeneralSettings General() const;
  // Replaces the record (no save).
  void SetGeneral(const TkvGeneralSettings& settings);
  // Changes the record under its lock (no save).
  void ChangeGeneral(const std::function<void(TkvGeneralSettings&)>& change);
  bool IsSecure() const;
  bool IsReadOnly() const;
  bool NoAutoSaveCfg() const;
  bool InMemory() const { return options_.inMemory; }

  // ---- lists ----

  TkvAliasList& Aliases() { return aliases_; }
  const TkvAliasList& Aliases() const { return aliases_; }
  TkvUserList& Users() { return users_; }
  const TkvUserList& Users() const { return users_; }
  TkvKeyProcList& KeyProcs() { return keyProcs_; }
  const TkvKeyProcList& KeyProcs() const { return keyProcs_; }

  // The default administrator: the configured user id, last name
  // "Administrator", all rights, the initial password's hash or
  // kNoPasswordHash.
  TkvUserItem DefaultAdministrator() const;

  // ---- saving ----
  // Each writes one table and answers its result code; nothing is written
  // (and 0 answered) while ReadOnly or NoAutoSaveCfg is set. SaveAliases
  // takes the alias list's read side (the caller may hold its write side).
  std::int32_t SaveGeneralSettings();
  std::int32_t SaveAliases();
  std::int32_t SaveUsers();
  std::int32_t SaveKeyProcs();

  // ---- user-defined indexes ----

  // The routines of a user-defined index of the table in folder (raises
  // server error 171 when they cannot be found or loaded).
  std::shared_ptr<const TkvUserKeyRoutines> UserKeyRoutines(const std::string& folder, std::string_view table,
                                                            std::int32_t index);
  // For TkvTableStore::Open of a table in folder.
  TkvUserRoutineSource UserRoutineSource(const std::string& folder);
  // Attaches the routines of every user-defined index of dictionary (a
  // table in folder). Raises server error 171 as above.
  void AttachUserKeyRoutines(TkvDataDictionary& dictionary, const std::string& folder);

  // ---- paths and protection ----

  // Whether tableName in folder is one of the configuration's own tables:
  // folder is the configuration folder (SameFolder: the same canonical path,
  // or the same device and inode, so a bind mount does not lead past it) and
  // the name is a configuration table name (IsConfigurationTableName).
  // Client operations refuse such tables with 10498.
  bool IsConfigurationTable(const std::string& folder, std::string_view tableName) const;
  // The canonical form of path (what alias entries store).
  std::string NormalPath(const std::string& path) const;
  // Whether path (canonical) is a data root or lies below one.
  bool IsInsideDataRoots(const std::string& path) const;
  std::vector<std::string> DataRoots() const;
  // The folders file BLOBs may lie in (at or below one): the setting, or
  // the data roots and every alias's folder.
  std::vector<std::string> FileBlobRoots() const;
  // Whether path (canonical) is a file BLOB root or lies below one.
  bool IsInsideFileBlobRoots(const std::string& path) const;
  // Whether folder is the configuration folder (never for a configuration
  // held in memory).
  bool IsConfigurationFolder(const std::string& folder) const;

  // The transaction manager of the configuration folder, opened on first
  // use (its journals are recovered then). Other users of that folder must
  // share it.
  TkvSrTransactionMgr& TransactionManager();

 private:
  // Whether the configuration folder holds a journal a crash left.
  bool FolderHasJournal();
  void LoadTables(TkvConfigTables& tables);
  // MaxRAM and TempStoreSize of general go to the buffer manager.
  void ApplyBufferLimits(const TkvGeneralSettings& general);
  void ApplyScripts(const std::string& scriptFile, std::string_view componentName);
  void ApplyScriptText(const std::string& path, bool isScriptFile, std::string_view componentName);
  // Sets an alias named by a script when path is an existing folder inside
  // the data roots.
  void SetScriptAlias(const std::string& name, const std::string& path);
  bool ShouldSave() const;
  std::int32_t SaveTable(int table, const std::function<void(TkvConfigRowSink&)>& fill);
  void Log(std::string_view text) const;
  std::string Folder() const;
  // The configuration folder's identity: the one taken when loading, else
  // read now.
  TkvFolderIdentity ConfigFolderIdentity() const;

  TkvBufferManager& bm_;
  os::TkvEnvironment& environment_;
  os::TkvFileSystem& fs_;
  TkvConfigurationOptions options_;

  mutable std::mutex mutex_;  // general settings, folder, flags
  std::string configDir_;
  // Taken when loading; the folder does not move while the server runs.
  std::optional<TkvFolderIdentity> configIdentity_;
  TkvGeneralSettings general_;
  bool loaded_ = false;
  bool loading_ = false;
  TkvConfigurationLog log_;

  std::mutex loadMutex_;
  std::mutex saveMutex_;  // one save at a time
  std::mutex txnMutex_;   // the transaction manager's making
  // Declared before the transaction manager, which uses them until it goes.
  std::unique_ptr<TkvLogSink> logForwarder_;
  std::unique_ptr<TkvLockManager> lockManager_;
  std::unique_ptr<TkvSrTransactionMgr> txnManager_;

  TkvAliasList aliases_;
  TkvUserList users_;
  TkvKeyProcList keyProcs_;
};

}  // namespace tabulon
