// The rebuild operations of the server engine: "PackTable",
// "ReindexTable", "RestructureTable", "GetTableRecCountAsync" and
// "GetRebuildStatus", cancelling, and the engine's side of the runs (the
// swap, the end of a run).
//
// Each start runs in the caller's request: the names are checked as the
// calling client (a configuration table answers 10498, whoever asks), a
// private database is made on the caller's folder, the tables the run
// needs are opened through it and held exclusively, and then the run's
// thread takes over and the request answers the rebuild identifier. A
// failed start leaves nothing behind and answers -1 as identifier.
//
// Pack and restructure copy into a temporary table ("_PACK" n, "_REST" n)
// under a run record and exchange it for the source with the crash-safe
// swap of txn/table_swap.h, holding the table list's write lock for the
// whole exchange so that no open meets the files half exchanged. BLOBs are
// copied under new numbers (file BLOBs and links as new references).
#include <algorithm>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "engine/api/wire_records.h"
#include "engine/cursor.h"
#include "engine/cursor_access.h"
#include "engine/folder.h"
#include "engine/rebuild_list.h"
#include "engine/rebuild_names.h"
#include "engine/server_engine.h"
#include "engine/table_cache.h"
#include "engine/table_names.h"
#include "os/file_system.h"
#include "storage/dictionary_stream.h"
#include "storage/table_store.h"
#include "txn/lock_manager.h"
#include "txn/table_swap.h"
#include "txn/transaction_mgr.h"

namespace tabulon {

namespace {

// "A table needed some user defined routines but they were not found in
// the server configuration"
constexpr int kUserRoutinesMissingError = 171;
// "Table %s already exists"
constexpr int kTableExistsError = 175;
// "Cannot copy field [%s to %s], incompatible field types"
constexpr int kIncompatibleFieldsError = 179;

// The name is cut at the first dot, not the last: "orders.dat" gives "orders" and "a.b.c" gives
// "a". A name without a dot is returned unchanged.
std::string TableOfFile(const std::string& file) {
  const std::size_t dot = file.find('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

// What a start has made, given up again unless the run takes it over.
class TkvRunStart {
 public:
  TkvRunStart(TkvSrRebuildHost& host, TkvIdIssuer& ids) : host_(host), ids_(ids) {}
  // An instance must be declared after the context it watches. Locals are destroyed in reverse
  // order, so this destructor then still finds the context alive when a start returns early or
  // throws.
  ~TkvRunStart() {
    if (context_ == nullptr) return;
    host_.EndRebuild(*context_);
    // An identifier of 0 means that the start failed before one was issued, so there is nothing to
    // give back.
    if (context_->id != 0) ids_.Release(context_->id);
  }
  TkvRunStart(const TkvRunStart&) = delete;
  TkvRunStart& operator=(const TkvRunStart&) = delete;

  void Watch(TkvSrRebuildContext& context) { context_ = &context; }
  // Call this before the context is moved into the run. From then on the run is responsible for
  // it, and the destructor must not end it a second time.
  void HandOver() { context_ = nullptr; }

 private:
  TkvSrRebuildHost& host_;
  TkvIdIssuer& ids_;
  TkvSrRebuildContext* context_ = nullptr;
};

}  // namespace

// ---- the pieces of a start ----------------------------------------------------------------

std::shared_ptr<TkvSrDatabase> TkvServerEngine::MakePrivateDatabase(TkvSrDatabase& database,
                                                                    const std::shared_ptr<TkvSrFolder>& folder) {
  auto owner = std::static_pointer_cast<TkvSrClient>(database.Client().shared_from_this());
  // The folder's use is counted before the database exists. If constructing the database throws,
  // the count is taken back here; otherwise it would keep the folder in use with no object to
  // account for it.
  folder->AddUse();
  try {
    return std::make_shared<TkvSrDatabase>(owner, database.Timeout(), database.Name(), kOpenReadWrite, kShareShared,
                                           database.CheckSpace(), folder, database.SessionId());
  } catch (...) {
    folder->ReleaseUse();
    throw;
  }
}

std::shared_ptr<TkvSrCursor> TkvServerEngine::OpenRunCursor(TkvSrDatabase& privateDatabase,
                                                            std::string_view tableName, std::string_view indexName,
                                                            std::uint32_t indexNumber) {
  // The open lock waits within the request's deadline (the caller
  // database's time-out); the run itself waits for nothing.
  std::shared_ptr<TkvSrCursor> cursor = OpenTableCursor(privateDatabase, tableName, indexName, indexNumber,
                                                        kOpenReadWrite, kShareExclusive, 0, true);
  if (cursor == nullptr) RaiseInternalError("a private database without its folder");
  // The tree of a client's objects is changed only under its mutex, here as in ReleaseRunCursor,
  // because requests of the same client may work on the tree at the same time.
  std::lock_guard tree(privateDatabase.Client().TreeMutex());
  privateDatabase.AddChildLocked(cursor);
  return cursor;
}

// The call may be repeated: the pointer is cleared at the end, and a null one returns at once.
// SwapRebuildTables releases both cursors after a successful exchange, and EndRebuild calls this
// again for the same two.
void TkvServerEngine::ReleaseRunCursor(const std::shared_ptr<TkvSrDatabase>& privateDatabase,
                                       std::shared_ptr<TkvSrCursor>& cursor) noexcept {
  if (cursor == nullptr) return;
  try {
    cursor->Release();
  } catch (...) {
    // A failed release is only logged, so that the cursor is still taken out of the private
    // database and dropped below.
    LogError("Releasing a rebuild's cursor: %s", {CurrentExceptionText()});
  }
  if (privateDatabase != nullptr) {
    std::lock_guard tree(privateDatabase->Client().TreeMutex());
    privateDatabase->RemoveChildLocked(*cursor);
  }
  cursor.reset();
}

std::shared_ptr<TkvSrRebuildStatus> TkvServerEngine::NewRebuildStatus(const TkvServerObject& object,
                                                                      std::uint32_t total) {
  // Whoever calls this has to see that the identifier is released if the run never starts. A start
  // does so by storing it in the context, where TkvRunStart finds it.
  const std::uint32_t id = ids_.Issue();
  // The start tick is cut to 32 bits, which wrap after about 49.7 days. The end tick given to
  // Finish is cut the same way, so an unsigned 32-bit difference still comes out right across one
  // wrap.
  return std::make_shared<TkvSrRebuildStatus>(id, object.OwnerClientId(), static_cast<std::uint32_t>(clock_.TickMs()),
                                              total);
}

std::uint32_t TkvServerEngine::LaunchRun(std::unique_ptr<TkvSrRebuildBaseThread> run,
                                         std::shared_ptr<TkvSrRebuildStatus> status) {
  // The identifier is copied first because the status is moved away before the return.
  const std::uint32_t id = status->Id();
  try {
    // A thread that cannot be had gives up the run itself.
    run->Start(*environment_);
  } catch (...) {
    // Neither the status nor the run has been listed yet, so giving back the identifier is all
    // that remains to be undone here.
    ids_.Release(id);
    throw;
  }
  rebuilds_->AddStatus(std::move(status));
  rebuilds_->AddRun(std::move(run));
  return id;
}

// The temporary table needs the source's key routines under its own name. For each user-defined
// index of the layout, the source's entry with the same number is copied and renamed, and the copy
// is noted in the context so that RemoveTemporaryKeyProcs can take it out again.
void TkvServerEngine::AddTemporaryKeyProcs(TkvSrRebuildContext& context, const std::string& sourceName,
                                           const std::string& temporary, const TkvDataDictionary& layout) {
  TkvKeyProcList& procs = configuration_->KeyProcs();
  const std::string& folder = context.folder->Path();
  // Entries a name kept from a run that ended without removing them are
  // replaced, never bound again.
  for (const TkvKeyProcItem& item : procs.Items()) {
    // An entry may carry the bare table name or the table's file name, so both spellings are
    // compared.
    if (NamesEqual(item.table, temporary) || NamesEqual(item.table, TableFileName(temporary))) {
      procs.Remove(folder, item.table, item.indexId);
    }
  }
  for (std::int32_t i = 1; i < layout.IndexCount(); ++i) {
    if (!layout.IndexIsUserDefined(i)) continue;
    // The entry is looked up by position: index 3 of the new table gets the routine of the
    // source's index 3. That is why PrepareRestructure insists on matching user-defined indexes at
    // equal numbers.
    std::optional<TkvKeyProcItem> entry = procs.Find(folder, sourceName, i);
    // Without its routine the index could not build keys, so the start is given up here, before
    // any record is copied.
    if (!entry) RaiseServerError(kUserRoutinesMissingError);
    entry->table = temporary;
    entry->path = folder;
    procs.Add(*entry);
    // Each entry is noted as soon as it is added. If a later index has no routine and the start
    // fails, the earlier ones are still removed.
    context.keyProcs.push_back(*entry);
  }
}

void TkvServerEngine::RemoveTemporaryKeyProcs(TkvSrRebuildContext& context) noexcept {
  try {
    for (const TkvKeyProcItem& item : context.keyProcs) {
      configuration_->KeyProcs().Remove(item.path, item.table, item.indexId);
    }
  } catch (...) {
    LogError("Removing a rebuild's key procedure entries: %s", {CurrentExceptionText()});
  }
  // The list is emptied even if a removal failed, so a second call does not try the same entries
  // again.
  context.keyProcs.clear();
}

// This decides between copying records unchanged and converting them through a field map, and
// records in the context which way the run has to go. It touches no files, so a refusal costs
// nothing beyond the open source table.
std::int32_t TkvServerEngine::PrepareRestructure(TkvSrRebuildContext& context, const TkvDataDictionary& newLayout,
                                                 std::span<const std::string> mapTexts, std::uint32_t total) {
  const TkvDataDictionary& oldLayout = context.source->Table()->Dictionary();
  if (mapTexts.empty()) {
    // Records are copied as they are: the new layout must hold them as
    // the old one does.
    if (!oldLayout.IsCompatibleWith(newLayout)) return result::InvalidRestructureOperation;
    context.mapped = false;
    context.carriesCounter = true;
    return result::Success;
  }
  std::string why;
  // The explanation of a bad map goes only to the log; the client gets just the code.
  const std::int32_t built = context.map.Build(oldLayout, newLayout, mapTexts, why);
  if (built != result::Success) {
    LogError("Restructure of table %s: %s", {oldLayout.TableName(), why});
    return built;
  }
  // A map can be well formed and still pair fields whose types cannot be converted. The first such
  // pair is named in the error, source field before target field.
  if (const TkvSrFieldMapListItem* refused = context.map.FirstRefusedPair()) {
    RaiseServerError(kIncompatibleFieldsError, {refused->source.desc.name, refused->target.desc.name});
  }
  for (std::int32_t i = 1; i < newLayout.IndexCount(); ++i) {
    if (!newLayout.IndexIsUserDefined(i)) continue;
    // A user-defined index that the old table lacks at this number is accepted only for a table
    // without records; with even one record the restructure is refused.
    if (i >= oldLayout.IndexCount()) {
      if (total > 0) return result::InvalidRestructureOperation;
      continue;
    }
    // Position, kind and key length must agree: if index 2 was user-defined with 8-byte keys, the
    // new index 2 must also use 8 bytes, because it takes over the old routine.
    if (!oldLayout.IndexIsUserDefined(i) || oldLayout.Index(i).keyLength != newLayout.Index(i).keyLength) {
      return result::InvalidRestructureOperation;
    }
  }
  context.mapped = true;
  // With a map, the auto-increment counter is carried over only if the map says so; a plain copy
  // and a pack keep it in any case.
  context.carriesCounter = context.map.CarriesAutoIncrement(oldLayout, newLayout);
  return result::Success;
}

// ---- pack and restructure ------------------------------------------------------------------------

std::int32_t TkvServerEngine::StartCopyRun(const TkvCaller& caller, TkvSrDatabase& database, TkvRebuildKind kind,
                                           std::string_view tableName, const TkvDataDictionary* newLayout,
                                           std::span<const std::string> mapTexts, std::uint32_t& rebuildId) {
  std::shared_ptr<TkvSrFolder> folder;
  // The check also fills in the folder. It comes before anything is made, so a refusal here has
  // nothing to clean up.
  std::int32_t code = CheckTableNames(caller, database, true, {tableName}, folder);
  if (code != result::Success) return code;
  os::TkvFileSystem& fs = configuration_->FileSystem();
  const std::string& path = folder->Path();

  auto context = std::make_unique<TkvSrRebuildContext>();
  context->kind = kind;
  context->folder = folder;
  // From here on each early return or exception passes through EndRebuild, which copes with a
  // context that is only partly filled.
  TkvRunStart start(*this, ids_);
  start.Watch(*context);
  context->database = MakePrivateDatabase(database, folder);
  context->source = OpenRunCursor(*context->database, tableName, {}, 0);
  TkvTableStore& source = context->source->Table()->Store();
  const TkvDataDictionary& oldLayout = source.Dictionary();
  // The layout is a copy because its name and built flag are changed below, while the source table
  // goes on using its own dictionary.
  TkvDataDictionary layout = newLayout != nullptr ? *newLayout : oldLayout;
  const std::uint32_t total = source.RecordCount(nullptr);
  if (kind == TkvRebuildKind::Restructure) {
    code = PrepareRestructure(*context, layout, mapTexts, total);
    if (code != result::Success) return code;
  } else {
    context->carriesCounter = true;
  }
  std::shared_ptr<TkvSrRebuildStatus> status = NewRebuildStatus(database, total);
  // Setting the identifier in the context lets the guard release it if one of the following steps
  // fails.
  context->id = status->Id();
  context->status = status;

  std::string temporary;
  {
    // The write lock covers both the search for free names and the making of the files. Without
    // it, two starts in the same folder could settle on the same temporary name.
    TkvPortalWriteLock lock(tables_->Portal());
    std::vector<std::string> sourceFiles;
    for (const std::string& file : TkvTableStore::FileNames(path, oldLayout)) {
      sourceFiles.push_back(StoredFileName(fs, path, os::NameOf(file)));
    }
    const std::string sourceName = TableOfFile(sourceFiles.front());
    temporary = FreeTemporaryName(fs, path, kind == TkvRebuildKind::Pack ? "_PACK" : "_REST", layout);
    // The saved name is what the source's files are to be called during the exchange. It is only
    // chosen here; SwapRebuildTables checks it again, since the copying may take long enough for
    // another table to claim it.
    const std::string saved = FreeSavedName(fs, path, "_PACKSV", sourceFiles);
    // The flag is cleared before the name is changed, in the same order as AddIndexTo changes its
    // copy of a dictionary.
    layout.SetBuilt(false);
    layout.SetTableName(temporary);
    const TkvSwapKind swapKind = kind == TkvRebuildKind::Pack ? TkvSwapKind::Pack : TkvSwapKind::Restructure;
    // The record exists before the temporary table does, so that a crash
    // from here on never leaves that table without one.
    context->swap =
        std::make_unique<TkvTableSwap>(fs, path, MakeSwapRecord(swapKind, sourceFiles, temporary, layout, saved));
    context->swap->Begin();
    // The key routine entries have to exist under the temporary name before the table with that
    // name is built and opened.
    AddTemporaryKeyProcs(*context, sourceName, temporary, layout);
    code = BuildTableLocked(*context->database, false, layout, temporary);
    // At this point the swap record exists but the destination cursor does not. EndRebuild
    // recognises this state and only abandons the swap, with no open table to close first.
    if (code != result::Success) return code;
  }
  context->destination = OpenRunCursor(*context->database, temporary, {}, 0);
  // Nobody else reaches the destination: its records take no content locks.
  context->destination->Table()->SetNoContentLocking(true);

  // The guard lets go before the context is moved; afterwards its pointer would refer to an object
  // it no longer has any say over.
  start.HandOver();
  std::unique_ptr<TkvSrRebuildBaseThread> run;
  if (kind == TkvRebuildKind::Pack) {
    run = std::make_unique<TkvSrPackThread>(static_cast<TkvSrRebuildHost&>(*this), std::move(context));
  } else {
    run = std::make_unique<TkvSrRestructureThread>(static_cast<TkvSrRebuildHost&>(*this), std::move(context));
  }
  rebuildId = LaunchRun(std::move(run), std::move(status));
  return result::Success;
}

std::int32_t TkvServerEngine::PackTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                        std::uint32_t& rebuildId) {
  // The identifier is set before the first check, so that each refusal below answers "no rebuild"
  // and not whatever the caller's variable held.
  rebuildId = kNoRebuild;
  if (IsReadOnly()) return result::TableReadOnly;
  return RunDatabaseChange(caller, databaseId, engine_action::TablePack, engine_action::TablePackFailed,
                           [&](TkvSrDatabase& database) {
                             return StartCopyRun(caller, database, TkvRebuildKind::Pack, tableName, nullptr, {},
                                                 rebuildId);
                           });
}

std::int32_t TkvServerEngine::RestructureTable(const TkvCaller& caller, std::uint32_t databaseId,
                                               std::string_view tableName, std::span<const std::byte> newDictionary,
                                               std::span<const std::string> fieldMap, std::uint32_t& rebuildId) {
  rebuildId = kNoRebuild;
  if (IsReadOnly()) return result::TableReadOnly;
  return RunDatabaseChange(caller, databaseId, engine_action::TableRestructure,
                           engine_action::TableRestructureFailed, [&](TkvSrDatabase& database) {
                             TkvDataDictionary layout;
                             // The dictionary sent by the client is loaded and validated before
                             // the source is opened, so a malformed one fails without the table
                             // ever being held exclusively. The layout lives only for this call,
                             // and StartCopyRun takes its own copy.
                             LoadDictionary(layout, newDictionary);
                             layout.ValidateDictionary();
                             return StartCopyRun(caller, database, TkvRebuildKind::Restructure, tableName, &layout,
                                                 fieldMap, rebuildId);
                           });
}

// ---- reindex ---------------------------------------------------------------------------------------

std::int32_t TkvServerEngine::ReindexTable(const TkvCaller& caller, std::uint32_t databaseId,
                                           std::string_view tableName, std::string_view indexName,
                                           std::uint32_t indexNumber, std::uint32_t& rebuildId) {
  rebuildId = kNoRebuild;
  if (IsReadOnly()) return result::TableReadOnly;
  return RunDatabaseChange(
      caller, databaseId, engine_action::TableReindex, engine_action::TableReindexFailed,
      [&](TkvSrDatabase& database) -> std::int32_t {
        std::shared_ptr<TkvSrFolder> folder;
        const std::int32_t code = CheckTableNames(caller, database, true, {tableName}, folder);
        if (code != result::Success) return code;
        auto context = std::make_unique<TkvSrRebuildContext>();
        context->kind = TkvRebuildKind::Reindex;
        context->folder = folder;
        TkvRunStart start(*this, ids_);
        start.Watch(*context);
        context->database = MakePrivateDatabase(database, folder);
        // The source is opened on the very index to be rebuilt, and the next line reads the number
        // back from the cursor. A name and a number given by the client thus end in the same way.
        context->source = OpenRunCursor(*context->database, tableName, indexName, indexNumber);
        context->index = context->source->IndexNumber();
        // The keys go into the live table: journaled when every commit is.
        context->journaled = true;
        std::shared_ptr<TkvSrRebuildStatus> status =
            NewRebuildStatus(database, context->source->Table()->Store().RecordCount(nullptr));
        context->id = status->Id();
        context->status = status;
        // A reindex makes no temporary table and sets no swap, so on failure EndRebuild has only
        // the cursor and the private database to deal with.
        start.HandOver();
        rebuildId = LaunchRun(
            std::make_unique<TkvSrReindexThread>(static_cast<TkvSrRebuildHost&>(*this), std::move(context)),
            std::move(status));
        return result::Success;
      });
}

// ---- background record count -------------------------------------------------------------------------

std::int32_t TkvServerEngine::GetTableRecCountAsync(const TkvCaller& caller, std::uint32_t cursorId,
                                                    std::uint32_t& rebuildId) {
  rebuildId = kNoRebuild;
  if (IsReadOnly()) return result::TableReadOnly;
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext bound;
    if (!BindCursor(base, bound)) return result::UnknownCursorId;
    std::shared_ptr<TkvSrFolder> folder = bound.database->Folder();
    if (folder == nullptr) return result::UnknownDatabaseId;
    const std::uint32_t total = bound.Store().RecordCount(nullptr);
    std::shared_ptr<TkvSrRebuildStatus> status = NewRebuildStatus(*bound.database, total);
    // Only a range or filter makes it necessary to walk through records. Otherwise a finished
    // status is listed without any thread, and the client fetches it through GetRebuildStatus just
    // as for a real run.
    if (!bound.cursor->HasRangeOrFilter()) {
      // Without range and filter the header's count is the answer at once.
      status->Finish(result::Success, total, total, static_cast<std::uint32_t>(clock_.TickMs()));
      rebuildId = status->Id();
      rebuilds_->AddStatus(std::move(status));
      return result::Success;
    }
    auto context = std::make_unique<TkvSrRebuildContext>();
    context->kind = TkvRebuildKind::RecordCount;
    context->folder = folder;
    context->id = status->Id();
    context->status = status;
    TkvRunStart start(*this, ids_);
    start.Watch(*context);
    context->database = MakePrivateDatabase(*bound.database, folder);
    // A read-only clone in the private database: it counts what is
    // committed and never touches the client's cursor again.
    auto owner = std::static_pointer_cast<TkvSrClient>(bound.database->Client().shared_from_this());
    // The clone shares the table and the index but has its own position, so the counting thread
    // and the client's next request do not move the same cursor.
    auto clone = std::make_shared<TkvSrCursor>(owner, 0, bound.table, bound.cursor->IndexNumber(), kOpenReadOnly,
                                               kShareShared, false);
    // The range and filter come over with the copied state, so the time limits can be lifted only
    // afterwards. They were meant for a single request, whereas a background count may take
    // longer.
    clone->CopyStateFrom(*bound.cursor);
    clone->LiftFilterTimeLimits();
    // The clone holds its own share lock under its own key. The table therefore stays protected
    // from exclusive use even if the client closes the original cursor while the count is running.
    folder->LockManager().AcquireTableLockOrRaise(bound.table->LockTable(), clone->LockKey(), TkvLockType::Share);
    clone->SetOpenLock(TkvLockType::Share);
    bound.table->AddCursor(clone.get());
    {
      std::lock_guard tree(context->database->Client().TreeMutex());
      context->database->AddChildLocked(clone);
    }
    // As the source of the context, the clone is released by EndRebuild in the same way as the
    // cursors of the other runs.
    context->source = std::move(clone);
    start.HandOver();
    rebuildId = LaunchRun(
        std::make_unique<TkvSrGetRecordCountThread>(static_cast<TkvSrRebuildHost&>(*this), std::move(context)),
        std::move(status));
    return result::Success;
  });
}

// ---- adding and dropping indexes ------------------------------------------------------------------------

std::int32_t TkvServerEngine::RunIndexChange(const TkvCaller& caller, TkvSrDatabase& database,
                                             std::uint32_t cursorId, std::string_view tableName,
                                             const std::function<std::int32_t(TkvSrCursor&, TkvSrFolder&)>& change) {
  std::shared_ptr<TkvSrFolder> folder;
  // A cursor identifier of 0 means that the table is given by name and opened here for the call.
  // With any other value the name is ignored, and the table is the one the cursor stands for.
  if (cursorId != 0) {
    folder = database.Folder();
    if (folder == nullptr) return result::UnknownDatabaseId;
    if (database.ReadOnly()) return result::DatabaseReadOnly;
    std::shared_ptr<TkvSrBaseCursor> base = Resolve<TkvSrBaseCursor>(caller, cursorId);
    if (base == nullptr) return result::UnknownCursorId;
    // The activation lives until the end of this branch and so covers the index change itself, not
    // just the checks.
    TkvActivation activation(*this);
    if (!activation.Begin(base)) return result::UnknownCursorId;
    TkvCursorContext bound;
    // The cursor must belong to the database named in the request; one from another database of
    // the same client is answered like an unknown one.
    if (!BindCursor(*base, bound) || bound.database.get() != &database) return result::UnknownCursorId;
    if (IsClosedTable(caller, *folder, bound.table->Name())) return result::InsufficientRights;
    // It is not enough that somebody holds the table exclusively: the holder has to be this
    // cursor.
    if (bound.table->ExclusiveHolder() != bound.cursor) return result::ExclusiveUseDenied;
    if (!bound.cursor->Writable()) return result::TableReadOnly;
    // ChangeIndexes opens and ends a transaction of its own, so the change cannot take part in one
    // that the client has already started.
    if (bound.Transaction() != nullptr) return result::TransactionInProgress;
    return change(*bound.cursor, *folder);
  }
  const std::int32_t refused = CheckTableNames(caller, database, true, {tableName}, folder);
  if (refused != result::Success) return refused;
  if (folder->TransactionManager().TransactionOf(&database) != nullptr) return result::TransactionInProgress;
  // The table is opened exclusively for the call alone.
  std::shared_ptr<TkvSrCursor> cursor =
      OpenTableCursor(database, tableName, {}, 0, kOpenReadWrite, kShareExclusive, 0, true);
  if (cursor == nullptr) return result::UnknownDatabaseId;
  // The destructor closes the table however the change ends, by return or by exception. The
  // release comes first, because the cache can drop a table only once no cursor uses it.
  struct Closing {
    TkvServerEngine& engine;
    std::shared_ptr<TkvSrCursor>& cursor;
    ~Closing() {
      cursor->Release();
      engine.CleanTableCache();
    }
  } closing{*this, cursor};
  return change(*cursor, *folder);
}

// The change runs in a transaction of its own. A rollback undoes the stored blocks but not the
// dictionary held in memory, so a copy taken beforehand is put back whenever the change does not
// succeed.
std::int32_t TkvServerEngine::ChangeIndexes(TkvSrFolder& folder, TkvTableStore& store,
                                            const std::function<std::int32_t(TkvBlockTransaction&)>& change) {
  const TkvDataDictionary before = store.Dictionary();
  TkvSrTransactionMgr& txns = folder.TransactionManager();
  // Only the address matters: it serves as an owner key that no other running call can share, and
  // it stays valid until the transaction has ended.
  const int ownTransaction = 0;
  TkvSrTransaction& txn = txns.StartTransaction(&ownTransaction, false, true);
  // The identifier is kept because the transaction object must not be relied on once a commit or
  // rollback has ended it.
  const std::uint32_t id = txn.Id();
  std::int32_t code = result::Success;
  try {
    code = change(txn.Block());
    if (code == result::Success) {
      const TkvTxnCommitAnswer answer = txns.CommitTransaction(id);
      if (answer.result == result::Success) return result::Success;
      code = answer.result;
      // A commit can fail and still have ended the transaction. Then there is nothing left to roll
      // back, and only the dictionary is restored; otherwise control falls through to the rollback
      // below.
      if (answer.ended) {
        store.RestoreDictionary(before);
        return code;
      }
    }
  } catch (...) {
    txns.RollbackTransaction(id);
    store.RestoreDictionary(before);
    throw;
  }
  txns.RollbackTransaction(id);
  store.RestoreDictionary(before);
  return code;
}

// The new layout is worked out completely on a copy of the dictionary, so a descriptor refused at
// any check leaves the live table as it was. Only then does the store add the index, within the
// transaction of ChangeIndexes.
std::int32_t TkvServerEngine::AddIndexTo(TkvSrCursor& cursor, TkvSrFolder& folder,
                                         std::span<const std::byte> indexDescriptor) {
  TkvTableStore& store = cursor.Table()->Store();
  const TkvDataDictionary& layout = store.Dictionary();
  TkvIndexDesc desc;
  try {
    desc = LoadIndexDescriptor(indexDescriptor, layout.TableName());
  } catch (const EkvException&) {
    // The descriptor comes from the client, so an unreadable one is answered with a code instead
    // of letting the exception escape.
    return result::InvalidIndexDescriptor;
  }
  if (desc.fieldCount == 0) return result::InvalidIndexType;
  if (layout.FindIndex(desc.name) >= 0) return result::IndexAlreadyExists;
  if (layout.IndexCount() >= kMaxIndexes) return result::TooManyIndexes;
  TkvDataDictionary changed = layout;
  changed.SetBuilt(false);
  try {
    if (desc.IsUserDefined()) {
      changed.AddUserIndex(desc.name, desc.description, desc.fileNumber, desc.keyLength,
                           desc.allowDuplicates, desc.ascending, desc.caseInsensitive);
    } else {
      changed.AddCompositeIndex(desc.name, desc.description, desc.fileNumber, desc.keyFields,
                                desc.helperNames, desc.allowDuplicates, desc.ascending,
                                desc.caseInsensitive);
    }
    changed.ValidateDictionary();
  } catch (const EkvException&) {
    return result::InvalidIndexDescriptor;
  }
  // The new index is the last one: if the copy now has four indexes, its number is 3.
  const std::int32_t number = changed.IndexCount() - 1;
  if (desc.IsUserDefined()) {
    // The routines are attached before the store adds the index, which needs them to build keys
    // for the records already present.
    changed.SetUserKeyRoutines(number,
                               configuration_->UserKeyRoutines(folder.Path(), layout.TableName(), number));
  }
  return ChangeIndexes(folder, store, [&](TkvBlockTransaction& txn) { return store.AddIndex(txn, changed); });
}

std::int32_t TkvServerEngine::DropIndexFrom(TkvSrCursor& cursor, TkvSrFolder& folder, std::string_view indexName,
                                            std::uint32_t indexNumber, bool throughCursor) {
  TkvTableStore& store = cursor.Table()->Store();
  const TkvDataDictionary& layout = store.Dictionary();
  std::int32_t number = -1;
  if (!indexName.empty()) {
    number = layout.FindIndex(indexName);
  } else if (indexNumber < static_cast<std::uint32_t>(layout.IndexCount())) {
    number = static_cast<std::int32_t>(indexNumber);
  }
  // This refuses both -1, meaning not found, and index 0, which cannot be dropped.
  if (number <= 0) return result::IndexDoesNotExist;
  // A cursor cannot lose the index it is following; the client has to switch to another one first.
  if (throughCursor && cursor.IndexNumber() == number) return result::IndexOrdersTable;
  // The name and the count are copied now because the layout refers to the live dictionary, which
  // the drop changes. The loop below needs the number of indexes from before.
  const std::string table = layout.TableName();
  const std::int32_t count = layout.IndexCount();
  const std::int32_t dropped = ChangeIndexes(
      folder, store, [&](TkvBlockTransaction& txn) { store.DropIndex(txn, number); return result::Success; });
  if (dropped != result::Success) return dropped;
  // The cursor is told only after the commit, so a failed drop does not disturb its own index
  // number.
  cursor.NoteIndexRemoved(number);
  // The key procedure entries of the table's user-defined indexes
  // are kept by number: the dropped one goes, those above move
  // down with their indexes.
  TkvKeyProcList& procs = configuration_->KeyProcs();
  bool moved = procs.Remove(folder.Path(), table, number);
  // Going upwards keeps the target number free. When index 2 of five is dropped, its entry is
  // already gone, so 3 becomes 2 and then 4 becomes 3; going downwards, 4 would meet the entry
  // still at 3.
  for (std::int32_t i = number + 1; i < count; ++i) {
    std::optional<TkvKeyProcItem> entry = procs.Find(folder.Path(), table, i);
    // Indexes that are not user-defined have no entry, so gaps are normal and are passed over.
    if (!entry) continue;
    procs.Remove(folder.Path(), table, i);
    entry->indexId = i - 1;
    procs.Add(*entry);
    moved = true;
  }
  // The configuration is written only if an entry was removed or renumbered.
  if (moved) configuration_->SaveKeyProcs();
  return result::Success;
}

std::int32_t TkvServerEngine::AddIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                                       std::string_view tableName, std::span<const std::byte> indexDescriptor) {
  if (IsReadOnly()) return result::TableReadOnly;
  return RunDatabaseChange(caller, databaseId, engine_action::IndexAdd, engine_action::IndexAddFailed,
                           [&](TkvSrDatabase& database) {
                             return RunIndexChange(caller, database, cursorId, tableName,
                                                   [&](TkvSrCursor& cursor, TkvSrFolder& folder) {
                                                     return AddIndexTo(cursor, folder, indexDescriptor);
                                                   });
                           });
}

std::int32_t TkvServerEngine::DropIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                                        std::string_view tableName, std::string_view indexName,
                                        std::uint32_t indexNumber) {
  if (IsReadOnly()) return result::TableReadOnly;
  return RunDatabaseChange(caller, databaseId, engine_action::TableDelete, engine_action::TableDeleteFailed,
                           [&](TkvSrDatabase& database) {
                             return RunIndexChange(caller, database, cursorId, tableName,
                                                   [&](TkvSrCursor& cursor, TkvSrFolder& folder) {
                                                     // The last argument is true only when the client
                                                     // supplied a cursor. A table opened by name is
                                                     // opened on index 0, so it cannot be following the
                                                     // index to be dropped.
                                                     return DropIndexFrom(cursor, folder, indexName, indexNumber,
                                                                          cursorId != 0);
                                                   });
                           });
}

// ---- status and cancel ---------------------------------------------------------------------------------

std::int32_t TkvServerEngine::GetRebuildStatus(const TkvCaller& caller, std::uint32_t rebuildId,
                                               std::uint32_t clientId, std::vector<std::byte>& status,
                                               bool& present) {
  // Success with this flag still false means that there is no status to fetch, which is not
  // treated as an error. Callers have to look at the flag before reading the bytes.
  present = false;
  status.clear();
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) -> std::int32_t {
    // Only the client that started a run learns of it: another client's
    // status is answered like none, so nobody else can consume it.
    const std::optional<TkvRebuildStatusRecord> values = rebuilds_->TakeStatus(rebuildId, client.Id());
    if (!values) return result::Success;
    present = true;
    TkvRebuildStatusWriter(status).Write(*values);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::CancelRebuild(const TkvCaller& caller, std::uint32_t rebuildId) {
  const std::uint32_t owner = caller.IsInternal() ? 0 : caller.ClientId();
  // Owner 0 stands for an internal caller. A client without an identifier must be refused here, or
  // its 0 would be taken for the server's own.
  if (!caller.IsInternal() && owner == 0) return result::InvalidHandle;
  return rebuilds_->Cancel(rebuildId, owner) ? result::Success : result::InvalidHandle;
}

std::size_t TkvServerEngine::RebuildRunCount() const { return rebuilds_->RunCount(); }

// ---- the engine's side of a run ---------------------------------------------------------------------------

std::uint64_t TkvServerEngine::RebuildRamCeiling() {
  const std::uint64_t limit = bufferManager_->MaxRAMBytes();
  // The ceiling is the configured limit plus a tenth, in whole bytes: a limit of 1,005 gives
  // 1,105.
  return limit + limit / 10;
}

std::uint64_t TkvServerEngine::RebuildRamInUse() { return bufferManager_->RAMInUse(); }

void TkvServerEngine::RebuildLog(const std::string& text) noexcept {
  try {
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands. If logging itself fails, the error is swallowed, since the method must not
    // throw into a run.
    LogError("%s", {text});
  } catch (...) {
  }
}

void TkvServerEngine::SwapRebuildTables(TkvSrRebuildContext& context) {
  os::TkvFileSystem& fs = configuration_->FileSystem();
  TkvTableSwap& swap = *context.swap;
  // An error is held here and thrown again only after the write lock has been released, so that
  // the caller's clean-up, which takes the same lock in EndRebuild, does not begin while it is
  // still held.
  std::exception_ptr failure;
  {
    TkvPortalWriteLock lock(tables_->Portal());
    try {
      // A saved name a table took meanwhile is chosen again; a new file's
      // name that another file holds stops the run before anything moves.
      if (!swap.TargetTaken().empty()) {
        // Choosing a new saved name settles only a clash over that name. The second check
        // therefore finds the remaining kind, a target file that exists already, and that one
        // cannot be avoided by renaming.
        const std::string saved = FreeSavedName(fs, swap.Folder(), "_PACKSV", swap.Record().sourceFiles);
        swap.SetSaved(saved, SavedFileNames(swap.Record().sourceFiles, saved));
        const std::string taken = swap.TargetTaken();
        if (!taken.empty()) RaiseServerError(kTableExistsError, {taken});
      }
      // Both tables leave the cache and close their files (their pages go
      // with them) before anything is renamed. The run still holds both
      // open locks: an open that waits for one finds the table retired
      // once it gets it, and looks again, which waits for this lock.
      for (const std::shared_ptr<TkvSrTable>& table : {context.source->Table(), context.destination->Table()}) {
        table->Retire();
        tables_->RemoveLocked(*table);
        table->CloseFiles();
      }
      try {
        swap.Finish();
      } catch (...) {
        if (!swap.Undo()) {
          LogError("Exchanging table %s for its new copy failed and could not be undone; the folder's next "
                   "recovery finishes the exchange: %s",
                   {swap.Record().sourceTable, CurrentExceptionText()});
        }
        // Undone or left to recovery: either way the run has no temporary
        // table of its own any more.
        context.swap.reset();
        throw;
      }
      // With the swap gone, EndRebuild no longer sees a temporary table and does not delete what
      // has just become the real one.
      context.swap.reset();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure != nullptr) std::rethrow_exception(failure);
  // The exclusive holds end once the exchange is complete.
  ReleaseRunCursor(context.database, context.destination);
  // The source is released last, so its exclusive lock is the final thing the run gives up. Both
  // pointers are then null, and the calls in EndRebuild do nothing.
  ReleaseRunCursor(context.database, context.source);
}

// This clears up after a failed start as well as a run, so each part of the context may be
// missing. A swap that is still set means the exchange was not carried out and the temporary table
// has to go. No step may stop the next, hence the separate handlers.
void TkvServerEngine::EndRebuild(TkvSrRebuildContext& context) noexcept {
  try {
    TkvPortalWriteLock lock(tables_->Portal());
    if (context.swap != nullptr) {
      if (context.destination != nullptr) {
        // The temporary table goes; an open that waits for it finds it gone.
        std::shared_ptr<TkvSrTable> table = context.destination->Table();
        // The table is retired and taken from the cache before its files are closed, and the files
        // are closed before Abandon deletes them.
        table->Retire();
        tables_->RemoveLocked(*table);
        table->CloseFiles();
      }
      try {
        context.swap->Abandon();
      } catch (...) {
        LogError("The temporary table %s of a rebuild could not be deleted: %s",
                 {context.swap->Record().temporaryTable, CurrentExceptionText()});
      }
      // The swap is dropped even if the deletion failed, so ending the rebuild again would not
      // repeat it.
      context.swap.reset();
    }
  } catch (...) {
    LogError("Ending a rebuild: %s", {CurrentExceptionText()});
  }
  // The cursors are released after the block above has given up the table list's lock, and before
  // CleanTableCache, which can then remove the tables they were using.
  ReleaseRunCursor(context.database, context.destination);
  ReleaseRunCursor(context.database, context.source);
  // The key routine entries go only after the temporary table has been closed, so that it does not
  // lose them while still in use.
  RemoveTemporaryKeyProcs(context);
  try {
    CleanTableCache();
  } catch (...) {
    LogError("Exception removing unused table: %s", {CurrentExceptionText()});
  }
}

}  // namespace tabulon
