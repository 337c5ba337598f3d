// Database operations of the server engine: opening by alias and by path,
// closing, time-out, free space, the table list and table tests; the folder
// list and the table cache's clean-ups.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "engine/folder.h"
#include "engine/path_policy.h"
#include "engine/api/wire_records.h"
#include "engine/server_engine.h"
#include "engine/simple_cursor.h"
#include "engine/table_cache.h"
#include "engine/table_names.h"
#include "os/clock.h"
#include "os/file_system.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

// Relies on kOpenReadWrite and kShareShared being the highest valid values. The parameters are
// unsigned, so no lower bound is needed.
bool ValidModes(std::uint8_t openMode, std::uint8_t shareMode) {
  return openMode <= kOpenReadWrite && shareMode <= kShareShared;
}

// A DOS packed date and time (date in the high word) of a local time;
// times before 1980 give 1980-01-01 00:00.
std::uint32_t DosDateTime(std::int64_t unixSeconds) {
  // A time that cannot be turned into local parts is treated like one before 1980. The constant
  // below has year 0, month 1 and day 1, and a time of 0.
  const std::optional<os::TkvDateTimeParts> parts = os::LocalPartsOfUnixTime(unixSeconds);
  if (!parts || parts->year < 1980) return (1u << 5 | 1u) << 16;
  // The year has seven bits, so it stops at 1980 + 127 = 2107. Only the year is held back: 4 March
  // 2150 becomes 4 March 2107.
  const auto year = static_cast<std::uint32_t>(std::min(parts->year, 2107) - 1980);
  // For 15 March 2024: 44 << 9 is 22528, 3 << 5 is 96, and with the day 15 that makes 22639, or
  // 0x586F.
  const std::uint32_t date = year << 9 | static_cast<std::uint32_t>(parts->month) << 5 |
                             static_cast<std::uint32_t>(parts->day);
  // For 13:45:30: 26624 + 1440 + 15 = 28079, or 0x6DAF. Seconds are halved to fit five bits, so 31
  // also gives 15 and reads back as 30.
  const std::uint32_t time = static_cast<std::uint32_t>(parts->hour) << 11 |
                             static_cast<std::uint32_t>(parts->minute) << 5 |
                             static_cast<std::uint32_t>(parts->second / 2);
  return date << 16 | time;
}

}  // namespace

// ---- Folders ----------------------------------------------------------------------

std::shared_ptr<TkvSrFolder> TkvServerEngine::AcquireFolder(const std::string& canonicalPath) {
  // The path must already be canonical, since it is compared with the configuration folder's
  // canonical path. The lambda builds the folder when the list asks for one. The caller receives a
  // use of the folder, which must be given back or handed to a database.
  return folders_->Acquire(canonicalPath, [&](const std::string& path) -> std::shared_ptr<TkvSrFolder> {
    os::TkvFileSystem& fs = configuration_->FileSystem();
    // An empty configuration directory stands for the current one, hence the "." below.
    const std::string configDir = configuration_->ConfigDir();
    // The configuration folder has one transaction manager, the
    // configuration's; its databases share it. A configuration held in
    // memory has no folder.
    if (!configuration_->InMemory() && fs.Canonical(configDir.empty() ? "." : configDir) == path) {
      return std::make_shared<TkvSrFolder>(path, configuration_->TransactionManager());
    }
    // The transaction manager keeps to this lock manager, so the two travel into the folder
    // together. Moving the pointer does not move the object, so the reference passed below stays
    // good.
    auto locks = std::make_unique<TkvLockManager>();
    TkvTxnManagerOptions options;
    options.readOnly = IsReadOnly();
    options.name = path;
    auto txns = std::make_unique<TkvSrTransactionMgr>(*bufferManager_, *locks, path, txnSettings_, options, fs,
                                                      clock_, nullptr);
    // Recovers the folder's journals before anything of it is read.
    txns->Open();
    // Reached only if Open succeeded. If it throws, both managers are destroyed and no folder
    // comes into being.
    return std::make_shared<TkvSrFolder>(path, std::move(locks), std::move(txns));
  });
}

// The callback logs the text of an exception met while a table is being removed.
void TkvServerEngine::CleanTableCache() {
  tables_->Clean([this](const std::string& text) { LogError("Exception removing unused table: %s", {text}); });
}

void TkvServerEngine::CleanFolderList() { folders_->Clean(); }

// Counts what the cache holds, so a table nobody uses any more is included until a clean-up
// removes it.
std::uint32_t TkvServerEngine::OpenTableCount() const { return static_cast<std::uint32_t>(tables_->Count()); }

// Gives up what an object holds in storage when it is freed. Clients and sessions hold nothing of
// the kind and pass through untouched.
void TkvServerEngine::ReleaseStorageObject(TkvServerObject& object) {
  if (object.Kind() == TkvServerObjectKind::Database) {
    auto& database = static_cast<TkvSrDatabase&>(object);
    // The order is needed: statements go while the database still stands, and the rollback comes
    // before ReleaseFolder because the transaction manager belongs to the folder. Without an SQL
    // engine there are no statements to free.
    if (TkvBaseSqlEngine* sql = SQLEngine()) sql->FreeDatabaseStatements(database.Id());
    database.RollbackOpenTransaction();
    database.ReleaseFolder();
    return;
  }
  if (auto* cursor = dynamic_cast<TkvSrCursor*>(&object)) {
    // A table the cursor held exclusively may have been opened for it
    // alone.
    if (cursor->Release()) CleanTableCache();
  } else if (auto* simple = dynamic_cast<TkvSrSimpleCursor*>(&object)) {
    simple->Release();
  }
}

// ---- Opening ------------------------------------------------------------------------

std::int32_t TkvServerEngine::OpenDatabasePrim(TkvSrClient& client, const std::string& canonicalPath,
                                               const std::string* aliasName, bool checkDisk, std::uint8_t openMode,
                                               std::uint8_t shareMode, std::int32_t timeoutMs,
                                               std::uint32_t& databaseId) {
  // Tested before AcquireFolder, which would otherwise set up managers and open journals for a
  // folder that is not there.
  if (!IsExistingFolder(*configuration_, canonicalPath)) return result::AliasDirectoryMissing;
  std::shared_ptr<TkvSrSession> session;
  {
    // Picks the current session, or the default one if that is unusable. The lock covers the
    // choice only, so the session is tested again before the database is linked to it.
    std::lock_guard tree(client.TreeMutex());
    session = client.CurrentSessionLocked();
    if (session == nullptr || !session->UsableLocked()) session = client.DefaultSessionLocked();
  }
  if (session == nullptr) return result::UnknownSessionId;

  // From here a use of the folder is held. Every way out must give it back until the database has
  // taken it over.
  std::shared_ptr<TkvSrFolder> folder = AcquireFolder(canonicalPath);
  std::shared_ptr<TkvSrDatabase> database;
  try {
    // Held from the scan to the listing. Otherwise two exclusive opens of one folder could both
    // find it free and both succeed.
    std::lock_guard open(databaseOpenMutex_);
    // A null aliasName means the folder was opened by path. Such a database starts without a name
    // and with the space check on, unless the scan finds another one to copy from.
    std::string name = aliasName != nullptr ? *aliasName : std::string();
    bool checkSpace = aliasName != nullptr ? checkDisk : true;
    bool named = aliasName != nullptr;
    for (const TkvServerObject::Ptr& entry : databases_.Snapshot()) {
      auto other = std::static_pointer_cast<TkvSrDatabase>(entry);
      // Compares pointers, not paths, so it relies on the folder list giving out one object for
      // each canonical path.
      if (other->Folder() != folder) continue;
      {
        std::lock_guard tree(other->Client().TreeMutex());
        // A database already marked freed but still listed neither blocks an exclusive open nor
        // lends its name.
        if (other->FreedLocked()) continue;
      }
      // The first live database of the folder lends its name and space check to an open by path;
      // later ones are not asked. If the folder is open as "Sales", opening it by path also gives
      // "Sales".
      if (!named) {
        name = other->Name();
        checkSpace = other->CheckSpace();
        named = true;
      }
      const bool exclusive = other->Exclusive() || shareMode == kShareExclusive;
      // Exclusiveness works both ways: an exclusive holder stops others, and an exclusive request
      // fails while others have the folder open. Only the same session of the same client is let
      // through: if session 5 holds it, session 5 may open it again, while session 6 gets
      // ExclusiveUseDenied.
      if (exclusive && (other->OwnerClientId() != client.Id() || other->SessionId() != session->Id())) {
        // Given back by hand, as a return does not pass through the catch below.
        folder->ReleaseUse();
        return result::ExclusiveUseDenied;
      }
    }
    if (name.size() > TkvSrDatabase::kMaxNameLength) name.resize(TkvSrDatabase::kMaxNameLength);
    auto owner = std::static_pointer_cast<TkvSrClient>(client.shared_from_this());
    // From here the database owns the folder's use.
    database = std::make_shared<TkvSrDatabase>(owner, timeoutMs, std::move(name), openMode, shareMode, checkSpace,
                                               folder, session->Id());
    // The database's statements take part in its closing protocol.
    database->SetStatementsMayClose([this](std::uint32_t databaseId, bool mark) {
      // The engine is asked for at each call, not remembered. Without one, no statement stands in
      // the way of closing. The lambda holds this, so the server engine must outlive the database.
      TkvBaseSqlEngine* sql = SQLEngine();
      return sql == nullptr || sql->DatabaseStatementsMayClose(databaseId, mark);
    });
    PrepareObject(*database, "seDatabaseOpenPrim");
    bool added = false;
    {
      std::lock_guard tree(client.TreeMutex());
      // The session may have been closed since it was chosen. Test and linking share the lock, so
      // no database is hung under a freed session.
      if (session->UsableLocked()) {
        session->AddChildLocked(database);
        added = true;
      }
    }
    if (!added) {
      ids_.Release(database->Id());
      return result::UnknownSessionId;
    }
    // Listed while databaseOpenMutex_ is still held, so the next open finds it in its scan.
    databases_.Add(database);
  } catch (...) {
    // The pointer tells who owns the folder's use: null means this function still does, otherwise
    // the database has it and a release here would be one too many.
    if (database == nullptr) folder->ReleaseUse();
    throw;
  }
  // A session freed between the listing and now took the database with it
  // unlisted; make sure it does not stay listed.
  bool freed;
  {
    std::lock_guard tree(client.TreeMutex());
    freed = database->FreedLocked();
  }
  if (freed) {
    databases_.Remove(*database);
    return result::UnknownSessionId;
  }
  databaseId = database->Id();
  return result::Success;
}

// Takes the folder from the configuration's alias list. The alias's registered name, not the
// caller's spelling, becomes the database's name, and its checkDisk setting goes along.
std::int32_t TkvServerEngine::DatabaseOpen(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                           std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs,
                                           std::uint32_t& databaseId) {
  return RunOperation<TkvSrClient>(
      caller, clientId, TkvFrame{}.Action(engine_action::ClientRead), [&](TkvSrClient& client) -> std::int32_t {
        if (!ValidModes(openMode, shareMode)) return result::InvalidParameter;
        // Kept in a local until the open is done, because a pointer to its name is passed on.
        const std::optional<TkvAliasItem> item = configuration_->Aliases().Find(alias);
        if (!item) return result::UnknownDatabase;
        // Registered aliases are trusted, but the folder is still known by
        // its canonical path.
        std::string canonical;
        const std::int32_t code = CanonicalDatabasePath(*configuration_, item->path, false, {}, canonical);
        if (code != result::Success) return code;
        return OpenDatabasePrim(client, canonical, &item->name, item->checkDisk, openMode, shareMode, timeoutMs,
                                databaseId);
      });
}

std::int32_t TkvServerEngine::DatabaseOpenNoAlias(const TkvCaller& caller, std::uint32_t clientId,
                                                  std::string_view path, std::uint8_t openMode,
                                                  std::uint8_t shareMode, std::int32_t timeoutMs,
                                                  std::uint32_t& databaseId) {
  return RunOperation<TkvSrClient>(
      caller, clientId, TkvFrame{}.Action(engine_action::ClientRead), [&](TkvSrClient& client) -> std::int32_t {
        if (!ValidModes(openMode, shareMode)) return result::InvalidParameter;
        // Gathered anew at each call, so an alias added or removed counts from the next open.
        // Together with whether the caller is internal, the list goes to CanonicalDatabasePath,
        // whose code decides if the path is accepted.
        std::vector<std::string> aliasFolders;
        for (const TkvAliasItem& item : configuration_->Aliases().Items()) aliasFolders.push_back(item.path);
        std::string canonical;
        const std::int32_t code =
            CanonicalDatabasePath(*configuration_, path, !caller.IsInternal(), aliasFolders, canonical);
        if (code != result::Success) return code;
        return OpenDatabasePrim(client, canonical, nullptr, false, openMode, shareMode, timeoutMs, databaseId);
      });
}

// Runs in the frame made for closing, unlike the other operations on a database, which use an
// ordinary one.
std::int32_t TkvServerEngine::DatabaseClose(const TkvCaller& caller, std::uint32_t databaseId) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, TkvFrame::ForClosing(), [&](TkvSrDatabase& database) {
    // Freeing a database cleans the table cache (FreeTree).
    CloseObject(database.shared_from_this());
    return result::Success;
  });
}

std::int32_t TkvServerEngine::DatabaseSetTimeout(const TkvCaller& caller, std::uint32_t databaseId,
                                                 std::int32_t timeoutMs) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) {
    database.SetTimeout(timeoutMs);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::DatabaseGetFreespace(const TkvCaller& caller, std::uint32_t databaseId,
                                                   std::uint32_t& freeKb) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) -> std::int32_t {
    std::shared_ptr<TkvSrFolder> folder = database.Folder();
    // A database that has given up its folder is answered as unknown. The shared pointer keeps the
    // folder alive for the rest of the call.
    if (folder == nullptr) return result::UnknownDatabaseId;
    std::uint64_t bytes = 0;
    const os::TkvIoStatus status = configuration_->FileSystem().FreeSpace(folder->Path(), bytes);
    // Raised, not returned as a code, so that the system's error text is carried along.
    if (!status.ok()) throw std::runtime_error("Error getting free disk space: " + os::ErrorText(status.error));
    // More than 4 TiB free answers the largest value rather than wrapping.
    const std::uint64_t kb = bytes / 1024;
    // The division rounds down, so 1023 bytes give 0. With 5 TiB free, kb is 5368709120, and the
    // answer is held at 4294967295.
    freeKb = static_cast<std::uint32_t>(std::min<std::uint64_t>(kb, std::numeric_limits<std::uint32_t>::max()));
    return result::Success;
  });
}

// ---- Tables of a database ------------------------------------------------------------

std::int32_t TkvServerEngine::DatabaseTableExists(const TkvCaller& caller, std::uint32_t databaseId,
                                                  std::string_view tableName, bool& exists) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead),
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder = database.Folder();
        if (folder == nullptr) return result::UnknownDatabaseId;
        // A name that cannot belong to a table is no error here: the answer is Success with exists
        // set to false.
        const std::optional<std::string> name = TableNameOfFileName(tableName);
        if (!name) {
          exists = false;
          return result::Success;
        }
        std::string actual;
        const os::TkvNameMatch match =
            configuration_->FileSystem().FindName(folder->Path(), TableFileName(*name), actual);
        // A name found under a different folding counts as present, so "ORDERS" finds a table
        // stored as "Orders". Any other outcome means absent.
        exists = match == os::TkvNameMatch::Exact || match == os::TkvNameMatch::Folded;
        return result::Success;
      });
}

std::int32_t TkvServerEngine::DatabaseTableList(const TkvCaller& caller, std::uint32_t databaseId,
                                                std::string_view mask, std::vector<std::byte>& entries) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead),
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder = database.Folder();
        if (folder == nullptr) return result::UnknownDatabaseId;
        // Checked before the mask is turned into a file pattern, so a malformed mask is refused
        // without reading the folder.
        if (!IsTableMask(mask)) return result::InvalidTableName;
        const std::string pattern = TableFilePattern(mask);
        os::TkvFileSystem& fs = configuration_->FileSystem();
        std::vector<os::TkvFolderEntry> found;
        const os::TkvIoStatus status = fs.ListFolder(folder->Path(), found);
        // Any failure to list the folder gets this one code, whatever the system's error was.
        if (!status.ok()) return result::AliasDirectoryMissing;
        // The file system's order differs between runs; names make it stable.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        // Collected apart from the caller's buffer, which is replaced only when the whole list is
        // done; an error on the way leaves entries unchanged.
        std::vector<std::byte> out;
        TkvTableListWriter writer(out);
        for (const os::TkvFolderEntry& entry : found) {
          // Links are not followed: a link must not tell about a file
          // outside the folder.
          // FIFOs, sockets and devices are no tables and would make an
          // open wait.
          if (!entry.isRegular || entry.isLink || !MatchesFilePattern(pattern, entry.name)) continue;
          os::TkvFileInfo info;
          // A file can vanish or be replaced by a folder after the listing. It is then left out,
          // and the rest of the list still goes to the caller.
          if (!fs.Info(folder->FileName(entry.name), info).ok() || info.isFolder) continue;
          // Split at the last dot: "a.b.dat" gives "a.b" and "dat", and a name without a dot gives
          // an empty extension.
          const std::size_t dot = entry.name.rfind('.');
          const std::string stem = dot == std::string::npos ? entry.name : entry.name.substr(0, dot);
          const std::string extension = dot == std::string::npos ? std::string() : entry.name.substr(dot + 1);
          writer.Write({stem, extension, info.size, DosDateTime(info.modifiedSeconds)});
        }
        entries = std::move(out);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::DatabaseTableLockedExclusive(const TkvCaller& caller, std::uint32_t databaseId,
                                                           std::string_view tableName, bool& locked) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead),
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder = database.Folder();
        if (folder == nullptr) return result::UnknownDatabaseId;
        std::shared_ptr<TkvSrTable> table;
        // An invalid name, or a table that is not in the cache, leaves the pointer null, and the
        // answer is then Success with locked set to false.
        if (IsTableName(tableName)) {
          // FindLocked needs the portal held. The lock covers the lookup only; afterwards the
          // shared pointer keeps the table alive.
          TkvPortalReadLock lock(tables_->Portal());
          table = tables_->FindLocked(*folder, tableName);
        }
        // Only an exclusive lock counts: a table whose strongest lock is Share gives false. The
        // answer holds for the moment of asking, since nothing stops the lock from changing
        // afterwards.
        locked = table != nullptr &&
                 folder->LockManager().StrongestTableLock(table->LockTable()) == TkvLockType::Exclusive;
        return result::Success;
      });
}

}  // namespace tabulon
