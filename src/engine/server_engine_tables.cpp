// Table operations of the server engine: open (the cursor shell), build,
// delete, empty, rename, dictionary, version, and the table-level locks.
//
// Creation, deletion, renaming and dictionary reads hold the table list's
// write lock for their whole run, so no cursor can open the table meanwhile.
// The configuration tables are closed to every client (10498), whichever
// alias, path, link or mount leads to their folder; only the engine's own
// callers reach them.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "engine/cursor.h"
#include "engine/folder.h"
#include "engine/rebuild_names.h"
#include "engine/server_engine.h"
#include "engine/table_cache.h"
#include "engine/table_names.h"
#include "os/file_system.h"
#include "storage/dictionary_stream.h"
#include "storage/table_file.h"
#include "storage/table_store.h"
#include "txn/lock_manager.h"
#include "txn/table_swap.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

// Raised with the table's file name and the database name when an open or a version query finds no
// main file.
constexpr int kTableMissingError = 149;
constexpr int kIndexMissingError = 150;
// Used both for a table that another cursor holds exclusively and for a request that the lock
// manager rejects.
constexpr int kLockRejectedError = 188;
constexpr int kLockTimedOutError = 189;
// A general error, not a server error: RenameAll raises it with the system's error code and the
// pair of names that failed.
constexpr int kRenameFailedError = 0x112;

// Anything but Missing counts as present, so a file whose name differs only in case is found too.
bool FileExists(os::TkvFileSystem& fs, const std::string& folder, const std::string& name) {
  std::string actual;
  return fs.FindName(folder, name, actual) != os::TkvNameMatch::Missing;
}

// Gives the part after the last slash: "data/orders" becomes "orders", a path without a slash is
// returned whole, and one that ends in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameName(const std::string& a, const std::string& b) { return NamesEqual(a, b); }

// The file of the folder that path names without regard to case, as it is
// stored (path itself when there is none).
std::string ActualFile(os::TkvFileSystem& fs, const std::string& folder, const std::string& path) {
  std::string actual;
  const os::TkvNameMatch match = fs.FindName(folder, BaseName(path), actual);
  if (match != os::TkvNameMatch::Exact && match != os::TkvNameMatch::Folded) return path;
  return os::JoinPath(folder, actual);
}

// Renames every pair, refusing to replace an existing file; when one fails,
// the renames done so far are undone (last first) and the failure raised.
void RenameAll(os::TkvFileSystem& fs, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const os::TkvIoStatus status = fs.Rename(pairs[i].first, pairs[i].second, true);
    if (status.ok()) continue;
    // Starts below the pair that failed, which has nothing to undo: when pair 2 fails, pair 1 is
    // renamed back first and then pair 0.
    for (std::size_t j = i; j-- > 0;) fs.Rename(pairs[j].second, pairs[j].first, true);
    RaiseGeneralError(kRenameFailedError, {status.error, pairs[i].first + " -> " + pairs[i].second});
  }
}

// The files of a table named name with the dictionary's layout, and the
// same files under another name.
std::vector<std::pair<std::string, std::string>> RenamePairs(os::TkvFileSystem& fs, const std::string& folder,
                                                             const TkvDataDictionary& dictionary,
                                                             std::string_view newName) {
  TkvDataDictionary renamed = dictionary;
  // A dictionary read from a table is marked built; the copy only names
  // files.
  renamed.SetBuilt(false);
  renamed.SetTableName(newName);
  const std::vector<std::string> from = TkvTableStore::FileNames(folder, dictionary);
  const std::vector<std::string> to = TkvTableStore::FileNames(folder, renamed);
  std::vector<std::pair<std::string, std::string>> pairs;
  // The lists are matched by position, which works because both come from the same layout and
  // differ only in the table name. The source side is resolved to its spelling on disk, while the
  // target keeps the spelling asked for.
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
    pairs.emplace_back(ActualFile(fs, folder, from[i]), to[i]);
  }
  return pairs;
}

// Callers must have dealt with kLockNone and refused values above kLockWrite, since whatever is
// not kLockRead becomes Exclusive. A read lock maps to IntentShared, the same type that
// OpenTableCursor takes for a shared read-write open.
TkvLockType MappedLockType(std::uint8_t lockType) {
  return lockType == kLockRead ? TkvLockType::IntentShared : TkvLockType::Exclusive;
}

std::string ContentOfTable(const TkvSrTable& table) { return "content of table '" + table.Name() + "'"; }

}  // namespace

// The test uses the folder's path, not the database's alias, and lets internal callers through.
bool TkvServerEngine::IsClosedTable(const TkvCaller& caller, const TkvSrFolder& folder, std::string_view name) const {
  return !caller.IsInternal() && configuration_->IsConfigurationTable(folder.Path(), name);
}

// Runs the checks that table operations share, in a fixed order: a usable folder, write
// permission, closed tables, and last the form of the names. The folder is handed back as a shared
// pointer, so it stays alive while the caller works in it.
std::int32_t TkvServerEngine::CheckTableNames(const TkvCaller& caller, TkvSrDatabase& database, bool needsWritable,
                                              std::initializer_list<std::string_view> names,
                                              std::shared_ptr<TkvSrFolder>& folder) const {
  folder = database.Folder();
  if (folder == nullptr) return result::UnknownDatabaseId;
  if (needsWritable && database.ReadOnly()) return result::DatabaseReadOnly;
  for (const std::string_view name : names) {
    if (IsClosedTable(caller, *folder, name)) return result::InsufficientRights;
  }
  // Every name that breaks the rule is refused (not only the empty one):
  // such a name names no table, and nothing outside a table's own files may
  // be touched.
  for (const std::string_view name : names) {
    if (!IsTableName(name)) return result::InvalidTableName;
  }
  return result::Success;
}

// Runs a change and sends failAction once when it does not succeed, whether it answers with a
// failure code or throws. An exception is passed on unchanged after the notification.
std::int32_t TkvServerEngine::RunDatabaseChange(const TkvCaller& caller, std::uint32_t databaseId, int action,
                                                int failAction,
                                                const std::function<std::int32_t(TkvSrDatabase&)>& change) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(action, failAction), [&](TkvSrDatabase& database) -> std::int32_t {
        std::int32_t code = result::Success;
        try {
          code = change(database);
        } catch (...) {
          Notify(database, failAction);
          throw;
        }
        if (code != result::Success) Notify(database, failAction);
        return code;
      });
}

// Adds the name checks to RunDatabaseChange. They run inside the change, so a refused name also
// sends failAction. The local folder pointer keeps alive the folder that the change receives by
// reference.
std::int32_t TkvServerEngine::RunTableChange(
    const TkvCaller& caller, std::uint32_t databaseId, int action, int failAction, bool needsWritable,
    std::initializer_list<std::string_view> names,
    const std::function<std::int32_t(TkvSrDatabase&, TkvSrFolder&)>& change) {
  return RunDatabaseChange(caller, databaseId, action, failAction, [&](TkvSrDatabase& database) -> std::int32_t {
    std::shared_ptr<TkvSrFolder> folder;
    const std::int32_t code = CheckTableNames(caller, database, needsWritable, names, folder);
    return code == result::Success ? change(database, *folder) : code;
  });
}

// The caller must hold the table list's write lock, and must keep it until its work on the files
// is done; otherwise an open could load the table again. A table that is not cached is as good as
// freed, while one still in use gives TableIsOpen.
std::int32_t TkvServerEngine::FreeCachedTableLocked(TkvSrFolder& folder, std::string_view name) {
  std::shared_ptr<TkvSrTable> table = tables_->FindLocked(folder, name);
  if (table == nullptr) return result::Success;
  return tables_->FreeIfUnusedLocked(*table) ? result::Success : result::TableIsOpen;
}

// The caller must hold the table list's lock, for FindLocked relies on it. A cached table answers
// from memory; otherwise the store is opened read-only just for the dictionary.
std::int32_t TkvServerEngine::ReadTableDictionary(TkvSrDatabase& database, std::string_view name,
                                                  TkvDataDictionary& dictionary) {
  std::shared_ptr<TkvSrFolder> folder = database.Folder();
  if (folder == nullptr) return result::UnknownDatabaseId;
  if (!IsTableName(name)) return result::InvalidTableName;
  if (std::shared_ptr<TkvSrTable> table = tables_->FindLocked(*folder, name)) {
    dictionary = table->Dictionary();
    return result::Success;
  }
  os::TkvFileSystem& fs = configuration_->FileSystem();
  // Tested ahead of the open so that a missing table gives a plain result code, which DeleteTable
  // treats as success.
  if (!FileExists(fs, folder->Path(), TableFileName(name))) return result::TableDoesNotExist;
  std::unique_ptr<TkvTableStore> store =
      TkvTableStore::Open(*bufferManager_, folder->Path(), std::string(name), TkvOpenMode::ReadOnly,
                          TkvShareMode::Shared, fs, configuration_->UserRoutineSource(folder->Path()));
  // Copied before the store closes, since the store owns the original.
  dictionary = store->Dictionary();
  store->Close();
  return result::Success;
}

// Makes a table's files, replacing an old table only when overwrite is set. The checks come first
// and create nothing. Then a new table is created directly under its name, while an overwrite
// builds a staged copy and swaps it in. The caller holds the table list's write lock and has freed
// the cached table.
std::int32_t TkvServerEngine::BuildTableLocked(TkvSrDatabase& database, bool overwrite,
                                               const TkvDataDictionary& layout, std::string_view name) {
  std::shared_ptr<TkvSrFolder> folder = database.Folder();
  if (folder == nullptr) return result::UnknownDatabaseId;
  if (!IsTableName(name)) return result::InvalidTableName;
  os::TkvFileSystem& fs = configuration_->FileSystem();
  const std::string& path = folder->Path();

  TkvDataDictionary dictionary = layout;
  // The copy is unmarked as built so that it can take the name passed in. That name decides,
  // whatever name the layout carried.
  dictionary.SetBuilt(false);
  dictionary.SetTableName(name);
  // With encryption switched off in the configuration, a layout that asks for it is built
  // unencrypted instead of being refused.
  if (dictionary.Encrypted() && !configuration_->General().UseEncrypt) dictionary.SetEncrypted(false);
  dictionary.ValidateDictionary();
  // Looks at all the files of the layout, not just the main one, because an index file could also
  // take a name that the folder reserves.
  for (const std::string& file : TkvTableStore::FileNames(path, dictionary)) {
    if (IsReservedFolderFileName(BaseName(file))) return result::InvalidTableName;
  }
  // A user-defined index is built with the routines configured for it
  // (server error 171 when there are none), as an open would bind them.
  configuration_->AttachUserKeyRoutines(dictionary, path);

  // The files the old table owns (when there is one).
  std::vector<std::string> oldFiles;
  const bool mainExists = FileExists(fs, path, TableFileName(name));
  if (mainExists) {
    if (!overwrite) return result::TableAlreadyExists;
    TkvDataDictionary old;
    std::int32_t code = result::Success;
    // An old table that cannot be read can still be overwritten. Its layout is then unknown, so
    // only its main file counts as owned, and any other file in the way makes the check below
    // answer TableAlreadyExists.
    try {
      code = ReadTableDictionary(database, name, old);
    } catch (...) {
      code = result::CannotOpenFile;
    }
    if (code == result::Success) {
      for (const std::string& file : TkvTableStore::FileNames(path, old)) {
        // The layout may name a file that is gone from disk; only those present are listed, since
        // the swap has to move them aside.
        if (FileExists(fs, path, BaseName(file))) oldFiles.push_back(ActualFile(fs, path, file));
      }
    } else {
      std::string actual;
      fs.FindName(path, TableFileName(name), actual);
      oldFiles.push_back(os::JoinPath(path, actual.empty() ? TableFileName(name) : actual));
    }
  }
  // A file of the new table must not take the place of a file the old
  // table does not own (another table's index file, say).
  for (const std::string& file : TkvTableStore::FileNames(path, dictionary)) {
    std::string actual;
    if (fs.FindName(path, BaseName(file), actual) == os::TkvNameMatch::Missing) continue;
    bool owned = false;
    for (const std::string& old : oldFiles) owned = owned || SameName(BaseName(old), actual);
    if (!owned) return result::TableAlreadyExists;
  }

  // Creates the files of a layout inside a transaction of their own, which
  // writes them complete at once; a failure rolls back and deletes what was
  // created. The files are synced before the store closes, so a swap may
  // rename them at once. The table store is closed right after, so its
  // blocks cannot wait for a client's transaction: with one open, a new
  // table's files are noted as created by it instead, and its rollback
  // deletes them.
  TkvSrTransactionMgr& txns = folder->TransactionManager();
  // Looked up before the build starts its own transaction; null when the client has none open
  // here. It is used only for a table that did not exist before, so an overwrite is not tied to
  // the client's transaction.
  TkvSrTransaction* clientTxn = txns.TransactionOf(&database);
  // Only its address matters: it identifies the owner of the build's transaction and differs from
  // the address of the database, so the two transactions stay apart.
  const int ownTransaction = 0;
  auto create = [&](const TkvDataDictionary& files) {
    TkvSrTransaction& txn = txns.StartTransaction(&ownTransaction, false, true);
    const std::uint32_t txnId = txn.Id();
    // The names are noted before the first file is made, so a rollback also covers a creation that
    // stops halfway.
    for (const std::string& file : TkvTableStore::FileNames(path, files)) txn.NoteCreatedFile(file);
    std::unique_ptr<TkvTableStore> store;
    try {
      store = TkvTableStore::Create(*bufferManager_, path, files, txn.Block(), false, fs, TkvShareMode::Exclusive);
      const TkvTxnCommitAnswer answer = txns.CommitTransaction(txnId);
      if (answer.result != result::Success) {
        // A refused commit may already have ended the transaction; a rollback is due only when it
        // has not.
        if (!answer.ended) txns.RollbackTransaction(txnId);
        store->Close();
        return answer.result;
      }
      for (std::int32_t f = 0; f < store->FileCount(); ++f) store->File(f).Flush();
      store->Close();
    } catch (...) {
      txns.RollbackTransaction(txnId);
      if (store != nullptr) store->Close();
      throw;
    }
    return result::Success;
  };

  // With no old table there is nothing to exchange, so the files are made directly under their
  // final names.
  if (!mainExists) {
    const std::int32_t code = create(dictionary);
    if (code == result::Success && clientTxn != nullptr) {
      for (const std::string& file : TkvTableStore::FileNames(path, dictionary)) clientTxn->NoteCreatedFile(file);
    }
    return code;
  }

  // Overwrite: the new table is made complete under a temporary name
  // ("_BLD" n), and then exchanged for the old one under a run record, the
  // old files stepping aside as "_OLD" n: after a crash at any moment
  // recovery leaves the table whole under its name, old or new.
  std::vector<std::string> sourceFiles;
  // The swap gets names without their folder, because it is given the folder path separately.
  for (const std::string& file : oldFiles) sourceFiles.push_back(BaseName(file));
  const std::string temporary = FreeTemporaryName(fs, path, "_BLD", dictionary);
  const std::string saved = FreeSavedName(fs, path, "_OLD", sourceFiles);
  TkvDataDictionary staged = dictionary;
  staged.SetBuilt(false);
  staged.SetTableName(temporary);
  TkvTableSwap swap(fs, path, MakeSwapRecord(TkvSwapKind::Build, sourceFiles, temporary, staged, saved));
  // The swap begins before the first staged file is made, so both failure paths below can hand the
  // clean-up to Abandon.
  swap.Begin();
  std::int32_t code = result::Success;
  try {
    code = create(staged);
  } catch (...) {
    // Abandon has a handler of its own, so that a failed clean-up is only logged. The bare throw
    // after it then passes on the exception of the build, not that of the clean-up.
    try {
      swap.Abandon();
    } catch (...) {
      LogError("The temporary table %s of a build could not be deleted: %s", {temporary, CurrentExceptionText()});
    }
    throw;
  }
  if (code != result::Success) {
    swap.Abandon();
    return code;
  }
  // Up to this point the old table still has its own files. If the exchange fails, Undo tries to
  // put them back, and only when that fails too is the matter logged and left to recovery. The
  // caller gets the original exception in both cases.
  try {
    swap.Finish();
  } catch (...) {
    if (!swap.Undo()) {
      LogError("Building table %s: the exchange of its files could not be finished or undone; the folder's next "
               "recovery finishes it: %s",
               {std::string(name), CurrentExceptionText()});
    }
    throw;
  }
  return result::Success;
}

// Returns the cached table or opens its store and caches it. The write lock is held from the
// lookup to the adding, so two opens at once cannot make two table objects for the same files. The
// table comes back marked in use, and the caller must unmark it.
std::shared_ptr<TkvSrTable> TkvServerEngine::TableForOpen(TkvSrDatabase& database,
                                                         const std::shared_ptr<TkvSrFolder>& folderPtr,
                                                         std::string_view tableName, bool serverReadOnly) {
  TkvSrFolder& folder = *folderPtr;
  TkvPortalWriteLock lock(tables_->Portal());
  std::shared_ptr<TkvSrTable> table = tables_->FindLocked(folder, tableName);
  if (table == nullptr) {
    RequireTableName(tableName);
    os::TkvFileSystem& fs = configuration_->FileSystem();
    if (!FileExists(fs, folder.Path(), TableFileName(tableName))) {
      RaiseServerError(kTableMissingError, {TableFileName(tableName), database.Name()});
    }
    // The store's mode follows the server and the folder, not the mode of this open, because later
    // cursors with other modes share the same store.
    const TkvOpenMode storeMode = serverReadOnly || folder.TransactionManager().ReadOnly() ? TkvOpenMode::ReadOnly
                                                                                            : TkvOpenMode::ReadWrite;
    std::unique_ptr<TkvTableStore> store =
        TkvTableStore::Open(*bufferManager_, folder.Path(), std::string(tableName), storeMode, TkvShareMode::Shared,
                            fs, configuration_->UserRoutineSource(folder.Path()));
    // Set only when the store is opened: the database that first loads the table decides, and
    // later opens of the cached table do not change it.
    for (std::int32_t i = 0; i < store->FileCount(); ++i) store->File(i).SetDiskSpaceCheck(database.CheckSpace());
    table = std::make_shared<TkvSrTable>(folderPtr, std::move(store));
    tables_->AddLocked(table);
  }
  // No clean-up frees the table while this open uses it.
  table->MarkInUse();
  return table;
}

// Finds the table, creates the cursor, takes its open lock and registers it with the table. A null
// pointer means that the database has no folder; other failures are raised. The cursor is not yet
// known by id or listed under its database, which OpenTable does afterwards.
std::shared_ptr<TkvSrCursor> TkvServerEngine::OpenTableCursor(TkvSrDatabase& database, std::string_view tableName,
                                                              std::string_view indexName, std::uint32_t indexNumber,
                                                              std::uint8_t mode, std::uint8_t share,
                                                              std::int32_t timeoutMs, bool writable) {
  std::shared_ptr<TkvSrFolder> folder = database.Folder();
  if (folder == nullptr) return nullptr;
  const bool serverReadOnly = IsReadOnly();
  for (;;) {
    std::shared_ptr<TkvSrTable> table = TableForOpen(database, folder, tableName, serverReadOnly);
    // Takes the in-use mark away on every way out: return, the next round of the loop, or an
    // exception. It is declared after the table pointer, so the table still exists when the mark
    // goes.
    struct InUse {
      TkvSrTable& table;
      ~InUse() { table.UnmarkInUse(); }
    } inUse{*table};

    const TkvDataDictionary& layout = table->Dictionary();
    std::int32_t index = 0;
    // A name takes precedence, and the number counts only when the name is empty. With three
    // indexes the numbers 0 to 2 pass, while 3 becomes -1 and raises the error below.
    if (!indexName.empty()) {
      index = layout.FindIndex(indexName);
    } else {
      index = indexNumber < static_cast<std::uint32_t>(layout.IndexCount()) ? static_cast<std::int32_t>(indexNumber)
                                                                             : -1;
    }
    if (index < 0) {
      RaiseServerError(kIndexMissingError,
                       {table->Name(), std::string(indexName), static_cast<std::int64_t>(indexNumber)});
    }
    auto owner = std::static_pointer_cast<TkvSrClient>(database.Client().shared_from_this());
    // Created before the lock is asked for, because the lock is taken under the cursor's own key.
    auto cursor = std::make_shared<TkvSrCursor>(owner, timeoutMs, table, index, mode, share, writable);
    // An exclusive open takes Exclusive whatever its mode. A shared open takes IntentShared when
    // it may write and Share when it only reads.
    const TkvLockType openLock = share == kShareExclusive ? TkvLockType::Exclusive
                                 : mode == kOpenReadWrite ? TkvLockType::IntentShared
                                                          : TkvLockType::Share;
    {
      // The open lock waits no longer than the cursor's own time-out
      // (when it has one): an exclusive holder must not keep an open
      // waiting for as long as the database allows.
      std::optional<TkvOperationDeadlineScope> cursorDeadline;
      if (timeoutMs > 0) cursorDeadline.emplace(timeoutMs, clock_);
      folder->LockManager().AcquireTableLockOrRaise(table->LockTable(), cursor->LockKey(), openLock);
    }
    // A rebuild swapped the table's files while this open waited for its
    // lock: the cursor (and with it the lock) goes, and the table is looked
    // up again, which waits for the swap to end and then finds its new
    // files.
    if (table->Retired()) continue;
    // RelTableLock needs this later to tell a lock that a client request made stronger from the
    // one the open took.
    cursor->SetOpenLock(openLock);
    table->AddCursor(cursor.get());
    // AcqTableLock rejects other cursors on the strength of this mark, and SortRecords demands it
    // of its own cursor.
    if (share == kShareExclusive) table->SetExclusiveHolder(cursor.get());
    return cursor;
  }
}

std::int32_t TkvServerEngine::OpenTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                        std::string_view indexName, std::uint32_t indexNumber, std::uint8_t openMode,
                                        std::uint8_t shareMode, std::int32_t timeoutMs, std::uint32_t& cursorId,
                                        std::vector<std::byte>& dictionary, std::uint32_t& cursorIndexNumber) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead),
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder = database.Folder();
        if (folder == nullptr) return result::UnknownDatabaseId;
        if (openMode > kOpenReadWrite || shareMode > kShareShared) return result::InvalidParameter;
        if (IsClosedTable(caller, *folder, tableName)) return result::InsufficientRights;
        const bool serverReadOnly = IsReadOnly();
        // A read-only server quietly lowers a read-write request to read-only, so the open
        // succeeds with a cursor that cannot write. A database opened read-only refuses the same
        // request on the next line.
        const std::uint8_t mode = serverReadOnly ? kOpenReadOnly : openMode;
        if (mode == kOpenReadWrite && database.ReadOnly()) return result::DatabaseReadOnly;
        // A database opened exclusively makes its table opens exclusive too, whatever share mode
        // the caller asked for.
        const std::uint8_t share = database.Exclusive() ? kShareExclusive : shareMode;
        const bool writable = mode == kOpenReadWrite && !serverReadOnly;

        std::shared_ptr<TkvSrCursor> cursor =
            OpenTableCursor(database, tableName, indexName, indexNumber, mode, share, timeoutMs, writable);
        if (cursor == nullptr) return result::UnknownDatabaseId;
        // Saved before the cursor is listed, so a failure here cannot leave a listed cursor whose
        // id the caller never received.
        std::vector<std::byte> stream = SaveDictionary(cursor->Table()->Dictionary());

        PrepareObject(*cursor, "bcInit");
        bool added = false;
        {
          // The database may have started to close while this open waited for its lock, so its
          // state is tested under the tree mutex, in the same hold that adds the child.
          std::lock_guard tree(database.Client().TreeMutex());
          if (database.UsableLocked()) {
            database.AddChildLocked(cursor);
            added = true;
          }
        }
        if (!added) {
          ids_.Release(cursor->Id());
          // By now the cursor has its table lock and is registered with its table, so more than
          // the id has to be given up.
          cursor->Release();
          return result::UnknownDatabaseId;
        }
        cursors_.Add(cursor);
        cursorId = cursor->Id();
        dictionary = std::move(stream);
        cursorIndexNumber = static_cast<std::uint32_t>(cursor->IndexNumber());
        return result::Success;
      });
}

std::int32_t TkvServerEngine::BuildTable(const TkvCaller& caller, std::uint32_t databaseId, bool overwrite,
                                         std::span<const std::byte> dictionary, std::string_view tableName) {
  // Answered outside the operation frame, so neither the build action nor its failure is notified.
  if (IsReadOnly()) return result::DatabaseReadOnly;
  return RunTableChange(caller, databaseId, engine_action::TableBuild, engine_action::TableBuildFailed, true,
                        {tableName}, [&](TkvSrDatabase& database, TkvSrFolder& folder) {
                          // Held over the freeing of the cached table and the whole build, so no
                          // open can come in between and find half-made files.
                          TkvPortalWriteLock lock(tables_->Portal());
                          const std::int32_t busy = FreeCachedTableLocked(folder, tableName);
                          if (busy != result::Success) return busy;
                          TkvDataDictionary layout;
                          layout.SetTableName(tableName);
                          LoadDictionary(layout, dictionary);
                          return BuildTableLocked(database, overwrite, layout, tableName);
                        });
}

// Deletes the files that the table's layout names. A table that does not exist counts as deleted,
// so a second delete also gives Success, but one that is still open gives TableIsOpen.
std::int32_t TkvServerEngine::DeleteTable(const TkvCaller& caller, std::uint32_t databaseId,
                                          std::string_view tableName) {
  if (IsReadOnly()) return result::TableReadOnly;
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::TableDelete, engine_action::TableDeleteFailed),
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder;
        // A database opened read-only deletes no table either.
        const std::int32_t refused = CheckTableNames(caller, database, true, {tableName}, folder);
        if (refused != result::Success) return refused;
        TkvPortalWriteLock lock(tables_->Portal());
        const std::int32_t busy = FreeCachedTableLocked(*folder, tableName);
        if (busy != result::Success) return busy;
        os::TkvFileSystem& fs = configuration_->FileSystem();
        TkvDataDictionary layout;
        std::int32_t code = result::Success;
        try {
          // The layout is needed to know the table's further files. When it cannot be read, only
          // the main file is removed, so a damaged table can still be deleted.
          code = ReadTableDictionary(database, tableName, layout);
        } catch (...) {
          code = result::CannotOpenFile;
        }
        if (code == result::TableDoesNotExist || code == result::InvalidTableName) return result::Success;
        std::vector<std::string> files;
        if (code == result::Success) {
          files = TkvTableStore::FileNames(folder->Path(), layout);
        } else {
          std::string actual;
          fs.FindName(folder->Path(), TableFileName(tableName), actual);
          files.push_back(folder->FileName(actual.empty() ? TableFileName(tableName) : actual));
        }
        for (const std::string& file : files) {
          // A file that the layout names but the folder lacks is passed over, so an incomplete
          // table can be deleted too.
          if (!FileExists(fs, folder->Path(), BaseName(file))) continue;
          const std::string actual = ActualFile(fs, folder->Path(), file);
          const os::TkvIoStatus status = fs.Remove(actual);
          if (!status.ok()) RaiseGeneralError(0x111, {status.error, actual});
        }
        // Syncs the folder once, after the last removal, so that the deletions themselves reach
        // the disk.
        fs.SyncFolder(folder->Path());
        return result::Success;
      });
}

std::int32_t TkvServerEngine::EmptyTable(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                                         std::string_view tableName) {
  if (IsReadOnly()) return result::TableReadOnly;
  // With a cursor id the database id and the table name are not used: the cursor decides which
  // table is emptied. Without one the table must not be open anywhere, since its files are
  // replaced.
  if (cursorId != 0) return EmptyTableThroughCursor(caller, cursorId);
  return RunTableChange(caller, databaseId, engine_action::TableDelete, engine_action::TableDeleteFailed, true,
                        {tableName}, [&](TkvSrDatabase& database, TkvSrFolder& folder) {
                          TkvPortalWriteLock lock(tables_->Portal());
                          std::int32_t code = FreeCachedTableLocked(folder, tableName);
                          TkvDataDictionary layout;
                          // Each step runs only if the one before it succeeded. The layout has to
                          // be read first, because the rebuild replaces the files that hold it.
                          if (code == result::Success) code = ReadTableDictionary(database, tableName, layout);
                          // The table is made again, empty, with the layout it had.
                          if (code == result::Success) code = BuildTableLocked(database, true, layout, tableName);
                          return code;
                        });
}

// Renames all files of a table, or none if a check refuses. Both names are checked for closed
// tables and form, and neither table may be in use. The layout is read under the old name, for it
// tells which files there are.
std::int32_t TkvServerEngine::RenameTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view oldName,
                                          std::string_view newName) {
  if (!IsTableName(newName)) return result::InvalidTableName;
  // A rename changes the table's files as a delete does: refused on a
  // read-only server and through a database opened read-only.
  if (IsReadOnly()) return result::TableReadOnly;
  return RunTableChange(
      caller, databaseId, engine_action::TableUpdate, engine_action::TableUpdateFailed, true, {oldName, newName},
      [&](TkvSrDatabase& database, TkvSrFolder& folder) {
        TkvPortalWriteLock lock(tables_->Portal());
        std::int32_t code = FreeCachedTableLocked(folder, oldName);
        if (code == result::Success) code = FreeCachedTableLocked(folder, newName);
        TkvDataDictionary layout;
        if (code == result::Success) code = ReadTableDictionary(database, oldName, layout);
        if (code != result::Success) return code;
        os::TkvFileSystem& fs = configuration_->FileSystem();
        const std::vector<std::pair<std::string, std::string>> pairs = RenamePairs(fs, folder.Path(), layout, newName);
        // Never onto an existing table or file, nor onto a name the folder
        // keeps; a change of case alone meets its own file.
        for (const auto& [from, to] : pairs) {
          if (IsReservedFolderFileName(BaseName(to))) return result::InvalidTableName;
          std::string actual;
          if (fs.FindName(folder.Path(), BaseName(to), actual) != os::TkvNameMatch::Missing &&
              !SameName(BaseName(from), BaseName(to))) {
            return result::TableAlreadyExists;
          }
        }
        RenameAll(fs, pairs);
        fs.SyncFolder(folder.Path());
        return result::Success;
      });
}

std::int32_t TkvServerEngine::GetTableDictionary(const TkvCaller& caller, std::uint32_t databaseId,
                                                 std::string_view tableName, std::vector<std::byte>& dictionary) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead),
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder;
        const std::int32_t refused = CheckTableNames(caller, database, false, {tableName}, folder);
        if (refused != result::Success) return refused;
        TkvDataDictionary layout;
        std::int32_t code;
        {
          // The write lock covers only the reading, which may open the table's files. The
          // dictionary is saved from a local copy after the lock is gone.
          TkvPortalWriteLock lock(tables_->Portal());
          code = ReadTableDictionary(database, tableName, layout);
        }
        if (code == result::Success) dictionary = SaveDictionary(layout);
        return code;
      });
}

// Takes the version from the cached table when there is one, and otherwise from the header on
// disk. Unlike GetTableDictionary it needs only the read lock, and only for the lookup, as it adds
// nothing to the list.
std::int32_t TkvServerEngine::GetTableVersion(const TkvCaller& caller, std::uint32_t databaseId,
                                              std::string_view tableName, std::uint32_t& version) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead),
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder = database.Folder();
        if (folder == nullptr) return result::UnknownDatabaseId;
        if (IsClosedTable(caller, *folder, tableName)) return result::InsufficientRights;
        RequireTableName(tableName);
        {
          TkvPortalReadLock lock(tables_->Portal());
          if (std::shared_ptr<TkvSrTable> table = tables_->FindLocked(*folder, tableName)) {
            // An open store answers from memory; file 0 is the main file, the same one whose
            // header is read below.
            version = table->Store().File(0).Version();
            return result::Success;
          }
        }
        os::TkvFileSystem& fs = configuration_->FileSystem();
        std::string actual;
        if (fs.FindName(folder->Path(), TableFileName(tableName), actual) == os::TkvNameMatch::Missing) {
          RaiseServerError(kTableMissingError, {TableFileName(tableName), database.Name()});
        }
        // Only the header block of the main file is read, shared, without
        // opening the table.
        TkvFileRecord file(folder->FileName(actual.empty() ? TableFileName(tableName) : actual), fs);
        file.Open(TkvOpenMode::ReadOnly, TkvShareMode::Shared);
        const TkvFileHeaderInfo header = file.ReadHeader();
        file.Close();
        version = header.version;
        return result::Success;
      });
}

// ---- Table locks ----------------------------------------------------------------------

std::int32_t TkvServerEngine::IsTableLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                            bool& locked) {
  // Answered before the cursor is looked up, so even an unknown cursor id gives Success here.
  if (lockType == kLockNone) {
    locked = false;
    return result::Success;
  }
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::DatabaseRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        auto* cursor = dynamic_cast<TkvSrCursor*>(&base);
        if (cursor == nullptr || cursor->Table() == nullptr) return result::UnknownCursorId;
        if (lockType > kLockWrite) return result::InvalidParameter;
        const TkvLockType mapped = MappedLockType(lockType);
        TkvSrTable& table = *cursor->Table();
        TkvLockManager& locks = table.Folder().LockManager();
        // Compares the lock this cursor itself holds, not those of others, and the type must match
        // exactly. A shared read-write cursor already has IntentShared from its open, so a query
        // for a read lock is true without any AcqTableLock call.
        locked = locks.TableLockOf(table.LockTable(), cursor->LockKey()) == mapped;
        return result::Success;
      });
}

std::int32_t TkvServerEngine::AcqTableLock(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType) {
  if (lockType == kLockNone) return result::Success;
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::TableLock, engine_action::TableLockFailed),
      [&](TkvSrBaseCursor& base) -> std::int32_t {
        auto* cursor = dynamic_cast<TkvSrCursor*>(&base);
        if (cursor == nullptr || cursor->Table() == nullptr) return result::UnknownCursorId;
        if (lockType > kLockWrite) return result::InvalidParameter;
        const TkvLockType mapped = MappedLockType(lockType);
        TkvSrTable& table = *cursor->Table();
        try {
          // Another cursor's exclusive hold lasts beyond a single operation, so the request is
          // rejected at once instead of waiting in the lock manager.
          const void* holder = table.ExclusiveHolder();
          if (holder != nullptr && holder != cursor) {
            RaiseServerError(kLockRejectedError,
                             {std::string(LockTypeName(mapped)), ContentOfTable(table), std::string()});
          }
          const TkvLockResult answer =
              table.Folder().LockManager().AcquireTableLock(table.LockTable(), cursor->LockKey(), mapped);
          // The two refusals raise different errors, so a client can tell a wait that ran out from
          // a request that was turned down. Any other answer counts as granted.
          if (answer == TkvLockResult::TimedOut) {
            RaiseServerError(kLockTimedOutError, {std::string(LockTypeName(mapped)), ContentOfTable(table)});
          }
          if (answer == TkvLockResult::Rejected) {
            RaiseServerError(kLockRejectedError,
                             {std::string(LockTypeName(mapped)), ContentOfTable(table), std::string()});
          }
        } catch (...) {
          Notify(base, engine_action::TableLockFailed);
          throw;
        }
        // Counted only after the lock was granted. RelTableLock takes this count down again and so
        // never gives back the open lock as if a client had asked for it.
        cursor->SetClientLockGrants(cursor->ClientLockGrants() + 1);
        Notify(base, engine_action::AfterTableLock);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::RelTableLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks,
                                           std::uint8_t) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    auto* cursor = dynamic_cast<TkvSrCursor*>(&base);
    if (cursor == nullptr || cursor->Table() == nullptr) return result::UnknownCursorId;
    // With no client lock left there is nothing to release, and the lock from the open stays as it
    // is.
    if (cursor->ClientLockGrants() == 0) return result::Success;
    TkvSrTable& table = *cursor->Table();
    TkvLockManager& locks = table.Folder().LockManager();
    // With three grants, a plain release leaves 2 and gives back one of them; with allLocks the
    // count goes straight to 0.
    const int left = allLocks ? 0 : cursor->ClientLockGrants() - 1;
    if (left > 0) {
      locks.ReleaseTableLock(table.LockTable(), cursor->LockKey());
      cursor->SetClientLockGrants(left);
      return result::Success;
    }
    cursor->SetClientLockGrants(0);
    // The client locks did not change the type the cursor holds, so a release is enough and the
    // open lock need not be taken anew.
    if (locks.TableLockOf(table.LockTable(), cursor->LockKey()) == cursor->OpenLock()) {
      locks.ReleaseTableLock(table.LockTable(), cursor->LockKey());
      return result::Success;
    }
    // A client lock stronger than the open lock converted it; the lock
    // manager does not step a lock down, so the cursor gives the lock up
    // and takes its open lock again.
    locks.ReleaseAllTableLocks(cursor->LockKey());
    const TkvLockType open = cursor->OpenLock();
    // Cleared before the open lock is asked for again. If that request raises an error, the cursor
    // does not claim a lock it no longer has. For a shared read-write cursor that took a write
    // lock, the way is from Exclusive to none and then to IntentShared.
    cursor->SetOpenLock(TkvLockType::None);
    if (open != TkvLockType::None) {
      locks.AcquireTableLockOrRaise(table.LockTable(), cursor->LockKey(), open);
      cursor->SetOpenLock(open);
    }
    return result::Success;
  });
}

std::int32_t TkvServerEngine::CursorClose(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame::ForClosing(), [&](TkvSrBaseCursor& cursor) {
    // Works for stored and simple cursors alike, since only the base class is needed. The shared
    // pointer passed along keeps the cursor alive until CloseObject returns.
    CloseObject(cursor.shared_from_this());
    return result::Success;
  });
}

}  // namespace tabulon
