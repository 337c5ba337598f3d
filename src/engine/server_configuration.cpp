/*
 * Holds a server's configuration in memory (general settings, aliases, users and key procedures)
 * and moves it between the tables of one folder, optional scripts and the running engine. A load
 * reads the tables, lets the scripts change settings and aliases, then saves those two parts
 * again; an in-memory configuration skips all of that. The lists lock themselves and hand out
 * copies, while the alias list also has Locked methods for callers that hold its portal over
 * several steps. Saves go through SaveTable, which decides whether anything is written and uses a
 * transaction manager made on first need. Path questions are answered on canonical paths or folder
 * identities.
 */
#include "engine/server_configuration.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/elf_hash.h"
#include "base/exceptions.h"
#include "base/log_sink.h"
#include "base/result_codes.h"
#include "engine/config_script.h"
#include "engine/config_tables.h"
#include "engine/user_index_library.h"
#include "storage/buffer_manager.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace {

// Raised both when no entry matches an index and when its library cannot be loaded; only the log
// note tells the two apart.
constexpr int kServerNoUserRoutines = 171;

// Alias paths are UTF-8, where the bytes HasControlCharacter also refuses
// occur inside characters; only C0 and DEL are controls here.
bool HasAsciiControl(std::string_view text) {
  // The cast matters where char is signed: the UTF-8 byte C3 would be -61 there, below 0x20, and
  // every accented letter would count as a control character.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The table name of a key procedure entry without a ".KV2" extension.
std::string_view TableStem(std::string_view table) {
  // "ORDERS.KV2" and "ORDERS" both give "ORDERS". A name that is nothing but ".KV2" has size 4 and
  // is kept, so the stem of a non-empty name is never empty.
  if (table.size() > 4 && NamesEqual(table.substr(table.size() - 4), ".KV2")) table.remove_suffix(4);
  return table;
}

// What a save of a list writes: one record per item, in the list's order.
template <class Item>
std::function<void(TkvConfigRowSink&)> RowsOf(const std::vector<Item>& items,
                                              void (*write)(TkvConfigRow&, const Item&)) {
  // The vector is captured by reference, so it has to outlive the returned function. The save
  // methods keep it in a local variable until SaveTable is done.
  return [&items, write](TkvConfigRowSink& sink) {
    for (const Item& item : items) sink.Add([&](TkvConfigRow& row) { write(row, item); });
  };
}

// Passes the transaction manager's lines on to the configuration's log.
class LogForwarder final : public TkvLogSink {
 public:
  explicit LogForwarder(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void WriteLine(std::string_view text) override {
    try {
      if (write_) write_(text);
    } catch (...) {
      // A log must not break the work it reports on.
    }
  }

 private:
  std::function<void(std::string_view)> write_;
};

}  // namespace

// ---- rights and hashes ----------------------------------------------------------------

std::string_view RightName(std::uint8_t bit) {
  // Expects exactly one bit; a combination of rights or 0 matches no case and gives an empty name.
  switch (bit) {
    case user_rights::Admin: return "Admin";
    case user_rights::Read: return "Read";
    case user_rights::Insert: return "Insert";
    case user_rights::Update: return "Update";
    case user_rights::Delete: return "Delete";
    default: return "";
  }
}

std::uint32_t PasswordHash(std::string_view password) { return ElfHash(password); }

// ---- aliases ------------------------------------------------------------------------

std::int32_t TkvAliasList::Check(const TkvAliasItem& item) {
  // The limits count bytes, so a name with multi-byte characters reaches them with fewer
  // characters than a plain ASCII one.
  if (item.name.empty() || item.name.size() > TkvAliasItem::kMaxNameLength || HasAsciiControl(item.name)) {
    return result::InvalidParameter;
  }
  if (item.path.empty() || item.path.size() > TkvAliasItem::kMaxPathLength || HasAsciiControl(item.path)) {
    return result::InvalidParameter;
  }
  return result::Success;
}

// The caller holds the write side of the portal. An invalid item or a name already present leaves
// the list as it was and is told apart by the result code.
std::int32_t TkvAliasList::AddLocked(TkvAliasItem item) {
  if (const std::int32_t bad = Check(item); bad != result::Success) return bad;
  if (FindLocked(item.name)) return result::NameNotUnique;
  items_.push_back(std::move(item));
  return result::Success;
}

// Adds or replaces under the caller's write lock. An existing alias keeps its place in the list
// and the spelling of its name; just the path and the disk check flag are taken over.
std::int32_t TkvAliasList::SetLocked(TkvAliasItem item) {
  if (const std::int32_t bad = Check(item); bad != result::Success) return bad;
  for (TkvAliasItem& existing : items_) {
    if (NamesEqual(existing.name, item.name)) {
      existing.path = std::move(item.path);
      existing.checkDisk = item.checkDisk;
      return result::Success;
    }
  }
  items_.push_back(std::move(item));
  return result::Success;
}

bool TkvAliasList::RemoveLocked(std::string_view name) {
  const auto it =
      std::find_if(items_.begin(), items_.end(), [&](const TkvAliasItem& item) { return NamesEqual(item.name, name); });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

// Returns a copy, so the result stays usable after the caller lets go of the portal.
std::optional<TkvAliasItem> TkvAliasList::FindLocked(std::string_view name) const {
  for (const TkvAliasItem& item : items_) {
    if (NamesEqual(item.name, name)) return item;
  }
  return std::nullopt;
}

// Takes the portal for this one change. Work that needs several steps to appear as one holds the
// portal itself and calls the Locked methods, as LoadTables does.
std::int32_t TkvAliasList::Add(TkvAliasItem item) {
  TkvPortalWriteLock lock(portal_);
  return AddLocked(std::move(item));
}

bool TkvAliasList::Remove(std::string_view name) {
  TkvPortalWriteLock lock(portal_);
  return RemoveLocked(name);
}

std::optional<TkvAliasItem> TkvAliasList::Find(std::string_view name) const {
  TkvPortalReadLock lock(portal_);
  return FindLocked(name);
}

// An empty result means the alias does not exist, because Check refuses to store an empty path.
std::string TkvAliasList::Path(std::string_view name) const {
  std::optional<TkvAliasItem> item = Find(name);
  return item ? item->path : std::string();
}

// False for an unknown alias as well as for one whose check is switched off.
bool TkvAliasList::CheckDisk(std::string_view name) const {
  std::optional<TkvAliasItem> item = Find(name);
  return item && item->checkDisk;
}

std::vector<TkvAliasItem> TkvAliasList::Items() const {
  TkvPortalReadLock lock(portal_);
  return items_;
}

std::size_t TkvAliasList::Count() const {
  TkvPortalReadLock lock(portal_);
  return items_.size();
}

// ---- users ---------------------------------------------------------------------------

bool TkvUserList::Add(TkvUserItem user) {
  // The id is the only text judged here, in bytes, and it must be unique under NamesEqual. Unlike
  // the alias list this one answers with a plain false for either reason.
  if (user.userId.empty() || user.userId.size() > TkvUserItem::kMaxTextLength) return false;
  std::lock_guard lock(mutex_);
  for (const TkvUserItem& existing : items_) {
    if (NamesEqual(existing.userId, user.userId)) return false;
  }
  // Bits outside the known rights are dropped rather than refused, so a stored value with extra
  // bits still gives a usable user.
  user.rights &= user_rights::All;
  items_.push_back(std::move(user));
  return true;
}

bool TkvUserList::Set(TkvUserItem user) {
  if (user.userId.empty() || user.userId.size() > TkvUserItem::kMaxTextLength) return false;
  user.rights &= user_rights::All;
  std::lock_guard lock(mutex_);
  for (TkvUserItem& existing : items_) {
    if (NamesEqual(existing.userId, user.userId)) {
      // The whole record is replaced, including the spelling of the id, the rights and the
      // password hash. A caller changing one field must start from what Find returned, as
      // LoadTables does for the administrator.
      existing = std::move(user);
      return true;
    }
  }
  items_.push_back(std::move(user));
  return true;
}

bool TkvUserList::Remove(std::string_view userId) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(items_.begin(), items_.end(),
                               [&](const TkvUserItem& item) { return NamesEqual(item.userId, userId); });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

std::optional<TkvUserItem> TkvUserList::Find(std::string_view userId) const {
  std::lock_guard lock(mutex_);
  for (const TkvUserItem& item : items_) {
    if (NamesEqual(item.userId, userId)) return item;
  }
  return std::nullopt;
}

std::size_t TkvUserList::Count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<TkvUserItem> TkvUserList::At(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // The list may shrink between a caller's Count and this call, so an index past the end is
  // answered with nothing instead of being a precondition.
  if (index >= items_.size()) return std::nullopt;
  return items_[index];
}

std::vector<TkvUserItem> TkvUserList::Items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void TkvUserList::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

// An empty id gives 0, whereas an unknown id gives kNoPasswordHash, the same value a user without
// a password has. The caller cannot tell those last two apart from the result.
std::uint32_t TkvUserList::PasswordHashOf(std::string_view userId) const {
  if (userId.empty()) return 0;
  std::optional<TkvUserItem> user = Find(userId);
  return user ? user->pwdHash : kNoPasswordHash;
}

// ---- key procedures -----------------------------------------------------------------------

TkvKeyProcList::TkvKeyProcList(os::TkvFileSystem& fileSystem, std::string libraryFolder)
    : fs_(fileSystem), libraryFolder_(std::move(libraryFolder)) {}

TkvKeyProcList::~TkvKeyProcList() = default;

// Affects libraries resolved from now on; routines an entry already holds stay until Unload, or
// until the entry is replaced.
void TkvKeyProcList::SetLibraryFolder(std::string folder) {
  std::lock_guard lock(mutex_);
  libraryFolder_ = std::move(folder);
}

// Called with the list locked and with a folder that is already canonical. The index number and
// folder are compared first, then the table names without their extension, so an entry for
// "ORDERS.KV2" also serves "ORDERS".
bool TkvKeyProcList::Matches(const Entry& entry, const std::string& canonicalFolder, std::string_view table,
                             std::int32_t index) const {
  return entry.item.indexId == index && entry.canonicalPath == canonicalFolder &&
         NamesEqual(TableStem(entry.item.table), TableStem(table));
}

void TkvKeyProcList::Add(TkvKeyProcItem item) {
  // The path is resolved before the lock is taken, which keeps file system work from holding up
  // other users of the list. The same order is used in Remove, Find and Routines.
  const std::string canonical = fs_.Canonical(item.path);
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (Matches(entry, canonical, item.table, item.indexId)) {
      entry.item = std::move(item);
      // The cached routines came from the old library and procedure names; keeping them would make
      // the replaced entry go on using the old code.
      entry.routines.reset();
      return;
    }
  }
  entries_.push_back(Entry{std::move(item), canonical, nullptr});
}

bool TkvKeyProcList::Remove(const std::string& folder, std::string_view table, std::int32_t index) {
  const std::string canonical = fs_.Canonical(folder);
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return Matches(entry, canonical, table, index); });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::optional<TkvKeyProcItem> TkvKeyProcList::Find(const std::string& folder, std::string_view table,
                                                   std::int32_t index) const {
  const std::string canonical = fs_.Canonical(folder);
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (Matches(entry, canonical, table, index)) return entry.item;
  }
  return std::nullopt;
}

// Gives the items as they were added, with the path in its original form. The canonical path and
// loaded routines stay behind, since they are derived again when needed.
std::vector<TkvKeyProcItem> TkvKeyProcList::Items() const {
  std::lock_guard lock(mutex_);
  std::vector<TkvKeyProcItem> items;
  items.reserve(entries_.size());
  for (const Entry& entry : entries_) items.push_back(entry.item);
  return items;
}

std::size_t TkvKeyProcList::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TkvKeyProcList::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// Drops the list's own references only. A caller still holding routines keeps them alive through
// its shared pointer, and the next request resolves the library afresh.
void TkvKeyProcList::Unload() {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) entry.routines.reset();
}

// Finds the entry and loads its routines at the first request; later requests get the cached ones.
// It returns a usable pointer or raises an error, never null.
std::shared_ptr<const TkvUserKeyRoutines> TkvKeyProcList::Routines(
    const std::string& folder, std::string_view table, std::int32_t index,
    const std::function<void(const std::string&)>& logNote) {
  const std::string canonical = fs_.Canonical(folder);
  // Held during the library load too, so two threads cannot resolve the same entry at once.
  // logNote also runs under this lock; the configuration's Log then takes its own mutex, so the
  // order is list first, configuration second.
  std::lock_guard lock(mutex_);
  Entry* found = nullptr;
  for (Entry& entry : entries_) {
    if (Matches(entry, canonical, table, index)) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr) {
    if (logNote) {
      logNote("No user-defined index routines are configured for index " + std::to_string(index) + " of table " +
              std::string(table) + " in " + canonical + ".");
    }
    RaiseServerError(kServerNoUserRoutines);
  }
  // A failed load leaves the pointer null, so the next request tries again and succeeds once the
  // library can be loaded.
  if (found->routines == nullptr) {
    std::string error;
    const std::string path = TkvUserIndexLibrary::LibraryPath(found->item.library, libraryFolder_);
    found->routines = TkvUserIndexLibrary::Resolve(path, found->item.buildKey, found->item.compareKey, error);
    if (found->routines == nullptr) {
      if (logNote) {
        logNote("The user-defined index routines of table " + std::string(table) + " (library " + path +
                ") cannot be loaded: " + error);
      }
      RaiseServerError(kServerNoUserRoutines);
    }
  }
  return found->routines;
}

// ---- the configuration -------------------------------------------------------------------

TkvServerConfiguration::TkvServerConfiguration(TkvBufferManager& bufferManager, TkvConfigurationOptions options)
    : bm_(bufferManager),
      environment_(options.environment != nullptr ? *options.environment : os::TkvEnvironment::Default()),
      fs_(environment_.FileSystem()),
      options_(std::move(options)),
      keyProcs_(fs_, ".") {}

// The manager is closed while the lock manager and log forwarder it works with still exist.
TkvServerConfiguration::~TkvServerConfiguration() {
  if (txnManager_ != nullptr) txnManager_->Close();
}

void TkvServerConfiguration::SetConfigDir(std::string folder) {
  {
    std::lock_guard lock(mutex_);
    configDir_ = std::move(folder);
    // The cached identity belongs to the previous folder and would make the configuration table
    // checks protect the wrong place.
    configIdentity_.reset();
  }
  // Done after the block because Folder takes mutex_ itself, and because a key procedure request
  // locks the list before mutex_; holding them the other way round here could deadlock.
  keyProcs_.SetLibraryFolder(Folder());
}

std::string TkvServerConfiguration::ConfigDir() const {
  std::lock_guard lock(mutex_);
  return configDir_;
}

// An unset folder means the current directory. Code that needs a real path uses this instead of
// ConfigDir, which returns the setting as given.
std::string TkvServerConfiguration::Folder() const {
  std::lock_guard lock(mutex_);
  return configDir_.empty() ? std::string(".") : configDir_;
}

void TkvServerConfiguration::SetLog(TkvConfigurationLog log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

// Copies the log function under the lock but calls it after release, so the function may ask the
// configuration something or replace the log without blocking itself.
void TkvServerConfiguration::Log(std::string_view text) const {
  TkvConfigurationLog log;
  {
    std::lock_guard lock(mutex_);
    log = log_;
  }
  if (!log) return;
  try {
    log(text);
  } catch (...) {
    // Logging never stops the configuration's work.
  }
}

bool TkvServerConfiguration::Loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

bool TkvServerConfiguration::Loading() const {
  std::lock_guard lock(mutex_);
  return loading_;
}

TkvGeneralSettings TkvServerConfiguration::General() const {
  std::lock_guard lock(mutex_);
  return general_;
}

// Replaces all settings at once. Reading with General and writing back here can lose a change made
// in between; ChangeGeneral edits in one step.
void TkvServerConfiguration::SetGeneral(const TkvGeneralSettings& settings) {
  std::lock_guard lock(mutex_);
  general_ = settings;
}

// The function runs while mutex_ is held, so it should work only on the settings it is given and
// not call back into this configuration.
void TkvServerConfiguration::ChangeGeneral(const std::function<void(TkvGeneralSettings&)>& change) {
  std::lock_guard lock(mutex_);
  change(general_);
}

bool TkvServerConfiguration::IsSecure() const {
  std::lock_guard lock(mutex_);
  return general_.IsSecure;
}

bool TkvServerConfiguration::IsReadOnly() const {
  std::lock_guard lock(mutex_);
  return general_.ReadOnly;
}

bool TkvServerConfiguration::NoAutoSaveCfg() const {
  std::lock_guard lock(mutex_);
  return general_.NoAutoSaveCfg;
}

TkvUserItem TkvServerConfiguration::DefaultAdministrator() const {
  TkvUserItem admin;
  // Cut to the length TkvUserList accepts, since Add would refuse a longer id and leave the server
  // with no user at all.
  admin.userId = options_.adminUserId.substr(0, TkvUserItem::kMaxTextLength);
  admin.lastName = "Administrator";
  admin.rights = user_rights::All;
  // Without a configured hash the administrator gets the marker for "no password", which
  // LoadTables looks for when it reports or fills in the password.
  admin.pwdHash = options_.adminPasswordHash.value_or(kNoPasswordHash);
  return admin;
}

// ---- loading ----------------------------------------------------------------------------

std::string UnreadableConfigTableText(std::string_view table, const std::string& file, const std::string& why,
                                      const std::string& folder) {
  return "The configuration table " + std::string(table) + " (" + file + ") cannot be read: " + why +
         ". Nothing was changed. If config_scramble_seeds in the [storage] section of tabulon.ini was changed "
         "since the table was written, set it back; if the table is damaged, \"kvtool --home " +
         (folder.empty() ? std::string(".") : folder) + " repair-config\" moves it aside.";
}

// Loads once: a further call after success returns at once. A second caller during a load waits on
// loadMutex_ and then finds the work done, while Loading and Loaded stay answerable because mutex_
// is held only briefly.
void TkvServerConfiguration::Load(const std::string& scriptFile, std::string_view componentName) {
  std::lock_guard load(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    loading_ = true;
  }
  try {
    if (options_.inMemory) {
      // Nothing is read: the general settings set before loading stand, and
      // the default administrator is the only user.
      ApplyBufferLimits(General());
      users_.Clear();
      users_.Add(DefaultAdministrator());
      std::lock_guard lock(mutex_);
      loading_ = false;
      loaded_ = true;
      return;
    }
    // A crash during a save may have left a journal in the folder: opening
    // the folder's transaction manager recovers it, and that must happen
    // before the tables are read. Without a journal nothing is written
    // here (a read-only configuration leaves the folder untouched).
    if (FolderHasJournal()) TransactionManager();
    TkvConfigTables tables(bm_, fs_, Folder());
    tables.SetNote([this](const std::string& text) { Log(text); });
    LoadTables(tables);
    ApplyScripts(scriptFile, componentName);
    // Scripts may have changed the settings and aliases, so both are written back. A failed save
    // is logged and does not fail the load, since the values in memory are complete. Users and key
    // procedures are not touched by scripts and are not saved here.
    if (const std::int32_t code = SaveGeneralSettings(); code != result::Success) {
      Log("The general settings could not be saved (result " + std::to_string(code) + ").");
    }
    if (const std::int32_t code = SaveAliases(); code != result::Success) {
      Log("The aliases could not be saved (result " + std::to_string(code) + ").");
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    // loaded_ stays false, so Load can be called again once the cause is removed.
    loading_ = false;
    throw;
  }
  // After the saves, which may have made the folder.
  TkvFolderIdentity identity = FolderIdentity(fs_, Folder());
  std::lock_guard lock(mutex_);
  configIdentity_ = std::move(identity);
  loading_ = false;
  loaded_ = true;
}

// Applies the limits to the buffer manager the configuration was given. The temporary storage is
// resized only when its size differs, and a failed resize is logged so that the load can go on.
void TkvServerConfiguration::ApplyBufferLimits(const TkvGeneralSettings& general) {
  bm_.SetMaxRAM(general.MaxRAM);
  if (bm_.TempStorageSizeMB() != static_cast<std::uint32_t>(general.TempStoreSize)) {
    try {
      bm_.SetTempStorageSize(static_cast<std::uint32_t>(general.TempStoreSize));
    } catch (...) {
      Log("The temporary storage size could not be changed: " + CurrentExceptionText() + ".");
    }
  }
}

void TkvServerConfiguration::LoadTables(TkvConfigTables& tables) {
  // Reads one table. A table that exists but cannot be read (damaged, or
  // scrambled with other config_scramble_seeds than tabulon.ini gives now)
  // stops the load before anything is changed: starting with its part
  // empty would let the next save replace what it holds.
  auto readTable = [&](TkvConfigTable table, const std::function<void(const TkvConfigRow&)>& onRow) {
    const std::string name = ConfigTableName(table);
    try {
      tables.Read(table, onRow);
    } catch (...) {
      // Starts with the name the table would be created under, so the message can name a file even
      // if looking for the existing one fails.
      std::string file = tables.FileName(name);
      try {
        file = tables.ExistingFile(name).value_or(file);
      } catch (...) {
        // The name as it would be created is named instead.
      }
      const std::string text = UnreadableConfigTableText(name, file, CurrentExceptionText(), Folder());
      Log(text);
      throw std::runtime_error(text);
    }
  };

  // 1. The general settings (values set before loading stay where the
  // table has none).
  TkvGeneralSettings general = General();
  bool first = true;
  readTable(TkvConfigTable::Info, [&](const TkvConfigRow& row) {
    // The first row alone counts; further rows are read and ignored. If the table has no row, the
    // settings made before loading remain.
    if (!first) return;
    ReadGeneralRow(row, general);
    first = false;
  });
  SetGeneral(general);

  // 2. The buffer manager's limits.
  ApplyBufferLimits(general);

  // 3. The aliases.
  std::vector<TkvAliasItem> aliases;
  readTable(TkvConfigTable::Alias, [&](const TkvConfigRow& row) { aliases.push_back(ReadAliasRow(row)); });
  {
    TkvPortalWriteLock lock(aliases_.Portal());
    aliases_.ClearLocked();
    for (TkvAliasItem& alias : aliases) {
      // Copied first because the item is moved into AddLocked and its name could no longer be
      // relied on for the log.
      const std::string name = alias.name;
      if (aliases_.AddLocked(std::move(alias)) != result::Success) {
        Log("The stored alias \"" + name + "\" is invalid or named twice; it is skipped.");
      }
    }
  }

  // 4. The users; nobody at all gets the default administrator, in memory
  // until the users are saved.
  std::vector<TkvUserItem> users;
  readTable(TkvConfigTable::User, [&](const TkvConfigRow& row) { users.push_back(ReadUserRow(row)); });
  users_.Clear();
  for (TkvUserItem& user : users) {
    const std::string id = user.userId;
    if (!users_.Add(std::move(user))) Log("The stored user \"" + id + "\" is invalid or named twice; it is skipped.");
  }
  const TkvUserItem admin = DefaultAdministrator();
  // Counts the users accepted, not the rows read: a table whose rows were all skipped also gets
  // the default administrator.
  if (users_.Count() == 0) {
    users_.Add(admin);
    if (admin.pwdHash == kNoPasswordHash) {
      Log("The administrator " + admin.userId +
          " has no password and cannot log in until one is set (TABULON_ADMIN_PASSWORD or the "
          "admin_password_file of tabulon.ini).");
    }
  } else if (options_.adminPasswordHash) {
    // An administrator stored before any password was set takes the one
    // the operator has set since.
    std::optional<TkvUserItem> stored = users_.Find(admin.userId);
    // A password already stored wins over the configured one; only the "no password" marker is
    // replaced. The change is in memory until the users are saved.
    if (stored && stored->pwdHash == kNoPasswordHash) {
      stored->pwdHash = *options_.adminPasswordHash;
      users_.Set(*stored);
      Log("The administrator " + admin.userId + " takes the initial password now set.");
    }
  }

  // 5. The key procedures.
  std::vector<TkvKeyProcItem> procs;
  readTable(TkvConfigTable::Index, [&](const TkvConfigRow& row) { procs.push_back(ReadKeyProcRow(row)); });
  keyProcs_.Clear();
  // Of two rows for the same folder, table and index the later one wins, because Add replaces a
  // matching entry.
  for (TkvKeyProcItem& item : procs) keyProcs_.Add(std::move(item));
}

// The alias script in the configuration folder goes first, so the given script file can override
// its aliases. The alias script is optional and its absence is not logged.
void TkvServerConfiguration::ApplyScripts(const std::string& scriptFile, std::string_view componentName) {
  ApplyScriptText(os::JoinPath(Folder(), kAliasScriptName), false, componentName);
  if (!scriptFile.empty()) ApplyScriptText(scriptFile, true, componentName);
}

void TkvServerConfiguration::ApplyScriptText(const std::string& path, bool isScriptFile,
                                             std::string_view componentName) {
  if (!fs_.Exists(path)) {
    if (isScriptFile) Log("The script file " + path + " does not exist.");
    return;
  }
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadOnly;
  options.share = os::TkvFileShare::Shared;
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> file = fs_.Open(path, options, status);
  std::uint64_t size = 0;
  // The size is checked before the buffer is allocated, so an oversized file costs no memory. The
  // order of the tests also keeps Size from being called on a file that did not open.
  if (file == nullptr || !file->Size(size).ok() || size > kMaxScriptSize) {
    Log("The script " + path + " cannot be read or is larger than 1 MiB; it is ignored.");
    return;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  const os::TkvIoStatus read = file->Read(0, {reinterpret_cast<std::byte*>(text.data()), text.size()});
  // Closed before the text is applied, as the script may ask for its own file to be removed below.
  file->Close();
  if (!read.ok()) {
    Log("The script " + path + " cannot be read; it is ignored.");
    return;
  }
  // The file may have become shorter since its size was taken; without this the rest of the text
  // would be zero bytes.
  text.resize(read.bytes);

  // The script works on a copy of the settings, stored back after it has run. Aliases take another
  // route: they go into the list at once through the callback.
  TkvGeneralSettings general = General();
  TkvScriptContext context{general, [this](const std::string& name, const std::string& aliasPath) {
                             SetScriptAlias(name, aliasPath);
                           }};
  context.scriptFile = isScriptFile;
  ApplyScript(isScriptFile ? ParseScriptFile(text, componentName) : ParseAliasScript(text), context);
  SetGeneral(general);
  // Only a script file can be deleted, and only after its settings are in place; a failed deletion
  // is logged and the script stays for the next load.
  if (isScriptFile && context.deleteScript) {
    if (!fs_.Remove(path).ok()) Log("The script file " + path + " could not be deleted.");
  }
}

void TkvServerConfiguration::SetScriptAlias(const std::string& name, const std::string& path) {
  // Paths with wildcards, and below those that are not existing folders, are passed over without a
  // log line.
  if (path.find_first_of("*?") != std::string::npos) return;
  const std::string normal = NormalPath(path);
  os::TkvFileInfo info;
  if (!fs_.Info(normal, info).ok() || !info.isFolder) return;
  // The canonical path is tested, so a path such as "../x" is judged by where it leads, not by how
  // it is written.
  if (!IsInsideDataRoots(normal)) {
    Log("The script alias \"" + name + "\" is ignored: " + normal + " lies outside the data roots.");
    return;
  }
  TkvPortalWriteLock lock(aliases_.Portal());
  // A script alias replaces one of the same name and switches its disk check off.
  if (aliases_.SetLocked(TkvAliasItem{name, normal, false}) != result::Success) {
    Log("The script alias \"" + name + "\" is invalid; it is ignored.");
  }
}

// ---- saving -------------------------------------------------------------------------------

bool TkvServerConfiguration::ShouldSave() const {
  // Every table save asks this, so NoAutoSaveCfg and ReadOnly also stop saves requested directly
  // through SaveUsers or SaveKeyProcs.
  std::lock_guard lock(mutex_);
  return !options_.inMemory && !general_.ReadOnly && !general_.NoAutoSaveCfg;
}

// Success also means "nothing to do" when saving is switched off, so it is no proof that a table
// was written. Exceptions are turned into result codes, so callers need to look only at the code.
std::int32_t TkvServerConfiguration::SaveTable(int table, const std::function<void(TkvConfigRowSink&)>& fill) {
  if (!ShouldSave()) return result::Success;
  const auto which = static_cast<TkvConfigTable>(table);
  // One save at a time. The lock is taken before the transaction manager's txnMutex_, and fill
  // runs while it is held.
  std::lock_guard save(saveMutex_);
  std::int32_t code = result::Success;
  try {
    TkvSrTransactionMgr& txns = TransactionManager();
    TkvConfigTables tables(bm_, fs_, Folder());
    tables.SetNote([this](const std::string& text) { Log(text); });
    code = tables.Save(which, General().UseEncrypt, txns, fill);
  } catch (...) {
    code = ExceptionToResult(std::current_exception());
  }
  if (code != result::Success) {
    Log("The configuration table " + ConfigTableName(which) + " could not be saved (result " + std::to_string(code) +
        "); the previous table stays.");
  }
  return code;
}

std::int32_t TkvServerConfiguration::SaveGeneralSettings() {
  // The copy is taken once, so the row is written from one consistent set of settings even if they
  // change during the save.
  const TkvGeneralSettings general = General();
  return SaveTable(static_cast<int>(TkvConfigTable::Info), [&](TkvConfigRowSink& sink) {
    sink.Add([&](TkvConfigRow& row) { WriteGeneralRow(row, general); });
  });
}

std::int32_t TkvServerConfiguration::SaveAliases() {
  // The portal before the save lock, in the order the alias operations
  // take them (they hold the write side around their save).
  TkvPortalReadLock lock(aliases_.Portal());
  // Uses the Locked variant because the portal is already held, and it stays held until the save
  // is done.
  const std::vector<TkvAliasItem> aliases = aliases_.ItemsLocked();
  return SaveTable(static_cast<int>(TkvConfigTable::Alias), RowsOf(aliases, WriteAliasRow));
}

std::int32_t TkvServerConfiguration::SaveUsers() {
  const std::vector<TkvUserItem> users = users_.Items();
  return SaveTable(static_cast<int>(TkvConfigTable::User), RowsOf(users, WriteUserRow));
}

std::int32_t TkvServerConfiguration::SaveKeyProcs() {
  const std::vector<TkvKeyProcItem> procs = keyProcs_.Items();
  return SaveTable(static_cast<int>(TkvConfigTable::Index), RowsOf(procs, WriteKeyProcRow));
}

bool TkvServerConfiguration::FolderHasJournal() {
  std::vector<os::TkvFolderEntry> entries;
  // A folder that cannot be listed, for instance because it does not exist yet, counts as having
  // no journal.
  if (!fs_.ListFolder(Folder(), entries).ok()) return false;
  return std::any_of(entries.begin(), entries.end(), [](const os::TkvFolderEntry& entry) {
    return entry.isRegular && IsJournalFileName(entry.name);
  });
}

// Makes the manager at the first call and returns the same one afterwards. It is bound to the
// folder of that moment, so the folder must be set before the first load or save.
TkvSrTransactionMgr& TkvServerConfiguration::TransactionManager() {
  std::lock_guard lock(txnMutex_);
  if (txnManager_ == nullptr) {
    if (lockManager_ == nullptr) lockManager_ = std::make_unique<TkvLockManager>();
    if (logForwarder_ == nullptr) {
      logForwarder_ = std::make_unique<LogForwarder>([this](std::string_view text) { Log(text); });
    }
    TkvTxnManagerOptions txnOptions;
    txnOptions.takeFolderLock = options_.takeFolderLock;
    txnOptions.name = "configuration";
    auto manager = std::make_unique<TkvSrTransactionMgr>(bm_, *lockManager_, Folder(), options_.txnSettings,
                                                         txnOptions, fs_, environment_.Clock(),
                                                         logForwarder_.get());
    // Opened before it is stored: if Open throws, txnManager_ stays null and the next call starts
    // over, reusing the lock manager and log forwarder already made.
    manager->Open();
    txnManager_ = std::move(manager);
  }
  return *txnManager_;
}

// ---- user-defined indexes -------------------------------------------------------------------

std::shared_ptr<const TkvUserKeyRoutines> TkvServerConfiguration::UserKeyRoutines(const std::string& folder,
                                                                                  std::string_view table,
                                                                                  std::int32_t index) {
  return keyProcs_.Routines(folder, table, index, [this](const std::string& text) { Log(text); });
}

TkvUserRoutineSource TkvServerConfiguration::UserRoutineSource(const std::string& folder) {
  // The folder is copied into the function but the configuration is held by pointer, so it must
  // outlive the source it returns.
  return [this, folder](const TkvDataDictionary& dictionary, std::int32_t index) {
    return UserKeyRoutines(folder, dictionary.TableName(), index);
  };
}

void TkvServerConfiguration::AttachUserKeyRoutines(TkvDataDictionary& dictionary, const std::string& folder) {
  // Index 0 is left out. A user-defined index without loadable routines raises an error here and
  // ends the loop, with the indexes before it already attached.
  for (std::int32_t i = 1; i < dictionary.IndexCount(); ++i) {
    if (dictionary.IndexIsUserDefined(i)) {
      dictionary.SetUserKeyRoutines(i, UserKeyRoutines(folder, dictionary.TableName(), i));
    }
  }
}

// ---- paths and protection ----------------------------------------------------------------------

bool TkvServerConfiguration::IsConfigurationTable(const std::string& folder, std::string_view tableName) const {
  // The name is tested first, so for ordinary tables no folder identity has to be looked up.
  if (options_.inMemory || !IsConfigurationTableName(tableName)) return false;
  return SameFolder(FolderIdentity(fs_, folder), ConfigFolderIdentity());
}

TkvFolderIdentity TkvServerConfiguration::ConfigFolderIdentity() const {
  {
    std::lock_guard lock(mutex_);
    // The cached value is set at the end of a load from tables and dropped by SetConfigDir.
    // Without it the identity is looked up on each call and not stored.
    if (configIdentity_) return *configIdentity_;
  }
  return FolderIdentity(fs_, Folder());
}

// A relative path is taken from the configuration folder, not the current directory: with the
// folder "/srv/data", "sales" becomes "/srv/data/sales" before links are resolved.
std::string TkvServerConfiguration::NormalPath(const std::string& path) const {
  if (!path.empty() && path.front() == '/') return fs_.Canonical(path);
  return fs_.Canonical(os::JoinPath(Folder(), path));
}

std::vector<std::string> TkvServerConfiguration::DataRoots() const {
  // Configured roots replace the default completely; the configuration folder is then a data root
  // only if it is listed.
  if (!options_.dataRoots.empty()) return options_.dataRoots;
  return {Folder()};
}

namespace {

// Whether normal is base or lies below it (both canonical).
bool AtOrBelow(const std::string& normal, const std::string& base) {
  if (normal == base) return true;
  // The character after the base must be a slash: for base "/srv/data", "/srv/data/a" passes, but
  // "/srv/database" has a "b" at position 9 and fails. The root "/" needs its own case because it
  // already ends in the slash.
  return base == "/" ||
         (normal.size() > base.size() && normal.compare(0, base.size(), base) == 0 && normal[base.size()] == '/');
}

}  // namespace

bool TkvServerConfiguration::IsInsideDataRoots(const std::string& path) const {
  const std::string normal = NormalPath(path);
  for (const std::string& root : DataRoots()) {
    if (AtOrBelow(normal, NormalPath(root))) return true;
  }
  return false;
}

// Without configured roots, file blobs may lie in the data roots or any alias folder, so adding or
// removing an alias changes the answer at once.
std::vector<std::string> TkvServerConfiguration::FileBlobRoots() const {
  if (!options_.fileBlobRoots.empty()) return options_.fileBlobRoots;
  std::vector<std::string> roots = DataRoots();
  for (const TkvAliasItem& alias : aliases_.Items()) roots.push_back(alias.path);
  return roots;
}

bool TkvServerConfiguration::IsInsideFileBlobRoots(const std::string& path) const {
  const std::string normal = NormalPath(path);
  for (const std::string& root : FileBlobRoots()) {
    // An empty root is skipped, because NormalPath would take it relative to the configuration
    // folder and so open that folder to file blobs.
    if (!root.empty() && AtOrBelow(normal, NormalPath(root))) return true;
  }
  return false;
}

bool TkvServerConfiguration::IsConfigurationFolder(const std::string& folder) const {
  if (options_.inMemory) return false;
  // Compares folder identities rather than path text, the same test IsConfigurationTable makes
  // once the table name has matched.
  return SameFolder(FolderIdentity(fs_, folder), ConfigFolderIdentity());
}

}  // namespace tabulon
