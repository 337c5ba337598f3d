// The work tables of the SQL engine and the sort engine: simple tables and
// their cursors, "SortRecords", and the rest of what the SQL engine asks of
// the server engine (sql_host.h): a statement's database frame, the
// description of a database, record batches with bookmarks, and the trace.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "engine/cursor_access.h"
#include "engine/server_engine.h"
#include "engine/simple_cursor.h"
#include "engine/simple_table.h"
#include "engine/sort_engine.h"
#include "os/file_system.h"
#include "storage/dictionary_stream.h"

namespace tabulon {

namespace {

// Raised with the table's name and its class: by CreateSimpleTable when a layout has more than one
// index, and by RefuseKeysOnSimple when a call without a range needs an index.
constexpr int kIndexesNotSupported = 192;
// The same refusal for range calls; ReadKeyRange reaches it through RefuseKeysOnSimple with range
// set.
constexpr int kRangesNotSupported = 194;

// Shared by all engines of the process and atomic, so two statements that create unnamed tables at
// the same moment draw different numbers.
std::atomic<std::uint32_t> gSimpleTableNumber{0};

// Turns the SQL engine's sort fields into those of the sort engine and checks each field number
// against the layout. With five fields, 0 to 4 pass and 5 raises general error 0x140. Both sort
// methods call this before they read a record, so a bad field leaves the table as it was.
std::vector<TkvSortField> SortFieldsOf(std::span<const TkvSqlSortField> fields, const TkvDataDictionary& layout) {
  std::vector<TkvSortField> out;
  for (const TkvSqlSortField& f : fields) {
    if (f.field >= static_cast<std::uint32_t>(layout.FieldCount())) RaiseGeneralError(0x140, {layout.TableName(), static_cast<std::int64_t>(f.field)});
    out.push_back(TkvSortField{static_cast<std::int32_t>(f.field), f.direction != 0, false});
  }
  return out;
}

}  // namespace

// ---- Simple cursors in the cursor operations --------------------------------------

std::int32_t TkvServerEngine::NotStoredCursor(TkvSrBaseCursor& base) {
  // Called once BindCursor has failed. A simple cursor with a table does exist but lacks the
  // operation asked, so it gets a different answer from a cursor that is neither stored nor
  // simple.
  return AsSimpleCursor(base) != nullptr ? result::CapabilityNotSupported : result::UnknownCursorId;
}

// A simple cursor without a table counts as none, so callers may dereference Table() on the result
// without a test of their own.
TkvSrSimpleCursor* TkvServerEngine::AsSimpleCursor(TkvSrBaseCursor& base) {
  auto* simple = dynamic_cast<TkvSrSimpleCursor*>(&base);
  return simple != nullptr && simple->Table() != nullptr ? simple : nullptr;
}

// Returns quietly for a cursor that is not simple, so an operation can call it first and go on
// with its stored path. For a simple cursor it does not return: the error is raised.
void TkvServerEngine::RefuseKeysOnSimple(TkvSrBaseCursor& base, bool range) {
  TkvSrSimpleCursor* simple = AsSimpleCursor(base);
  if (simple == nullptr) return;
  RaiseServerError(range ? kRangesNotSupported : kIndexesNotSupported,
                   {simple->Table()->Name(), TkvSrSimpleCursor::kTableClass});
}

// The record is copied out and AfterRecordRead sent only when the step succeeds. On any other
// code, the end of the table included, the caller's record keeps its former content.
std::int32_t TkvServerEngine::SimpleStep(TkvSrBaseCursor& base, TkvSrSimpleCursor& cursor, bool forward,
                                         std::vector<std::byte>& record) {
  const std::int32_t code = cursor.Step(forward);
  if (code != result::Success) return code;
  record = cursor.RecordBuffer();
  Notify(base, engine_action::AfterRecordRead);
  return result::Success;
}

// Makes a new cursor reachable. The usable test and the adding of the child share one hold of the
// tree mutex, so the database's state cannot change under that mutex between them. The id table
// comes last, so a cursor found by its id is already a child of its database. False means that the
// cursor was listed nowhere.
bool TkvServerEngine::ListNewCursor(TkvSrDatabase& database, const std::shared_ptr<TkvSrBaseCursor>& cursor) {
  PrepareObject(*cursor, "bcInit");
  bool added = false;
  {
    std::lock_guard tree(database.Client().TreeMutex());
    if (database.UsableLocked()) {
      database.AddChildLocked(cursor);
      added = true;
    }
  }
  if (!added) {
    // The cursor never reached the id table, so its id is given back here; the object itself goes
    // with the caller's last reference.
    ids_.Release(cursor->Id());
    return false;
  }
  cursors_.Add(cursor);
  return true;
}

// ---- What the SQL engine asks ---------------------------------------------------

std::int32_t TkvServerEngine::RunInDatabase(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                                            const std::function<std::int32_t()>& work) {
  // The work runs inside the database's operation frame with the statement's own time-out, and its
  // result code becomes the result of the operation.
  return RunOperation<TkvSrDatabase>(caller, databaseId, TkvFrame{}.Timeout(timeoutMs),
                                     [&](TkvSrDatabase&) { return work(); });
}

std::int32_t TkvServerEngine::DescribeDatabase(const TkvCaller& caller, std::uint32_t databaseId,
                                               TkvSqlDatabaseInfo& info) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) {
    info.name = database.Name();
    // Either cause is enough: a database opened for writing still reports read-only when the whole
    // server is.
    info.readOnly = database.ReadOnly() || IsReadOnly();
    info.userId = database.Client().UserId();
    info.clientVersion = database.Client().Version();
    info.localNow = clock_.Now();
    return result::Success;
  });
}

std::int32_t TkvServerEngine::CreateSimpleTable(const TkvCaller& caller, std::uint32_t databaseId,
                                                std::span<const std::byte> dictionary, bool resultSet,
                                                std::uint32_t& cursorId) {
  return RunOperation<TkvSrDatabase>(caller, databaseId, {}, [&](TkvSrDatabase& database) -> std::int32_t {
    TkvDataDictionary layout;
    LoadDictionary(layout, dictionary);
    // One index is allowed because the sequential index is counted too: a count of 1 means no key
    // indexes, and a count of 2 is refused.
    if (layout.IndexCount() > 1) {
      RaiseServerError(kIndexesNotSupported, {layout.TableName(), TkvSrSimpleCursor::kTableClass});
    }
    // An unnamed table gets a name before validation, so the dictionary is checked with its final
    // name. fetch_add returns the old value, hence the + 1: the first such table is "$SQL1", the
    // next "$SQL2".
    if (layout.TableName().empty()) layout.SetTableName("$SQL" + std::to_string(gSimpleTableNumber.fetch_add(1) + 1));
    layout.ValidateDictionary();
    // The layout is moved into the table and must not be used below this line; the table's space
    // comes from the store that the sorters share.
    auto table = std::make_shared<TkvSrSimpleTable>(std::move(layout), *simpleSpace_);
    auto owner = std::static_pointer_cast<TkvSrClient>(database.Client().shared_from_this());
    std::shared_ptr<TkvSrBaseCursor> cursor =
        resultSet ? std::make_shared<TkvSrSQLResultSet>(owner, database.Timeout(), table, true)
                  : std::make_shared<TkvSrSimpleCursor>(owner, database.Timeout(), table, true);
    // When the database is no longer usable, the local pointers are the last owners shown here,
    // and cursorId is left untouched.
    if (!ListNewCursor(database, cursor)) return result::UnknownDatabaseId;
    cursorId = cursor->Id();
    return result::Success;
  });
}

// Sorts in place with two walks over the live records: the first feeds the sorter, the second
// writes the sorted records back to the same references. If the walk meets the values 30, 10, 20,
// those three places hold 10, 20, 30 afterwards. A reference therefore keeps its place but names
// another record. NextLive starts from 0 and returns 0 at the end, so 0 is never a record's
// reference.
std::int32_t TkvServerEngine::SortSimpleTable(TkvSrSimpleCursor& cursor, std::span<const TkvSqlSortField> fields) {
  TkvSrSimpleTable& table = *cursor.Table();
  const std::vector<TkvSortField> sortFields = SortFieldsOf(fields, table.Dictionary());
  TkvSrMergeSortEngine sorter(table.Dictionary(), sortFields, *simpleSpace_);
  for (std::uint64_t ref = table.NextLive(0); ref != 0; ref = table.NextLive(ref)) sorter.Put(table.Record(ref));
  std::vector<std::byte> record(table.RecordLength());
  for (std::uint64_t ref = table.NextLive(0); ref != 0; ref = table.NextLive(ref)) {
    if (!sorter.Get(record)) break;
    table.Write(ref, record);
  }
  // The record under the old position has probably been replaced, so the cursor starts again at
  // the beginning.
  cursor.SetToBegin();
  return result::Success;
}

// Two passes, each a level of its own: the records are read in the order of
// the sequential index into the sort engine, then written back over the
// records in that order. The sequential index does not change when records
// are overwritten, so the second walk meets every record once.
std::int32_t TkvServerEngine::SortStoredTable(const TkvCursorContext& context,
                                              std::span<const TkvSqlSortField> fields) {
  TkvSrCursor& cursor = *context.cursor;
  TkvTableStore& store = context.Store();
  const std::vector<TkvSortField> sortFields = SortFieldsOf(fields, store.Dictionary());
  TkvSrMergeSortEngine sorter(store.Dictionary(), sortFields, *simpleSpace_);
  std::int32_t code = RunInOwnLevel(context, false, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
    cursor.SetToBegin();
    for (;;) {
      const std::int32_t step = cursor.Step(ReadAccess(context, &txn), true);
      // The end of the table is the normal way out of the reading pass and becomes Success; any
      // other code ends the level as a failure.
      if (step == result::AtEndOfTable) return result::Success;
      if (step != result::Success) return step;
      sorter.Put(cursor.RecordBuffer());
    }
  });
  // A failed reading pass stops here, before a single record has been written.
  if (code != result::Success) return code;
  code = RunInOwnLevel(context, false, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
    WriteAccess(context, txn);
    cursor.SetToBegin();
    std::vector<std::byte> record(store.RecordLength());
    // The sorter, not the cursor, ends this loop, so no step is taken past the last record. If the
    // walk ends before the sorter is empty, AtEndOfTable comes back as a failure, since sorted
    // records would be left without a place.
    while (sorter.Get(record)) {
      const std::int32_t step = cursor.Step(ReadAccess(context, &txn), true);
      if (step != result::Success) return step;
      const TkvChangeResult changed = store.UpdateRecord(txn.Block(), cursor.Reference(), record);
      if (!changed.ok()) return changed.result;
    }
    return result::Success;
  });
  // Reached whether or not the writing pass succeeded, so the cursor does not stay in the middle
  // of the table.
  cursor.SetToBegin();
  return code;
}

std::int32_t TkvServerEngine::SortRecords(const TkvCaller& caller, std::uint32_t cursorId,
                                          std::span<const TkvSqlSortField> fields) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) return SortSimpleTable(*simple, fields);
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    // Along a secondary index the overwritten records would move under the
    // walk; only the sequential index keeps still.
    if (context.cursor->IndexNumber() != 0) return result::CapabilityNotSupported;
    if (!context.cursor->Writable()) return result::TableReadOnly;
    // The two passes are separate levels. A record that another cursor added or changed between
    // them would upset the match of sorted records to places, so the sorting cursor must be the
    // table's exclusive holder.
    if (context.table->ExclusiveHolder() != context.cursor) return result::FileLocked;
    return SortStoredTable(context, fields);
  });
}

// Reads a batch with a bookmark for each record. The lists, count and first error are reset before
// the frame, so a refused call returns no stale records. Records and bookmarks lie end to end in
// the same order.
std::int32_t TkvServerEngine::RecordGetBatchMarked(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::uint32_t countWanted, std::uint32_t recordLength,
                                                   std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                                                   std::uint32_t& bookmarkSize, std::uint32_t& countGot,
                                                   std::int32_t& firstError) {
  records.clear();
  bookmarks.clear();
  countGot = 0;
  firstError = result::Success;
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          // The records are returned without separators, so the caller must know their exact
          // length to cut them apart; a different length is refused before the cursor moves.
          if (recordLength != simple->Table()->RecordLength()) return result::InvalidParameter;
          bookmarkSize = TkvSrSimpleCursor::kBookmarkSize;
          return CollectSimple(base, *simple, countWanted, true, records, bookmarks, countGot, firstError);
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        if (recordLength != context.Store().RecordLength()) return result::InvalidParameter;
        bookmarkSize = context.cursor->BookmarkSize();
        return CollectStored(base, context, countWanted, true, records, bookmarks, countGot, firstError);
      });
}

// Steps forward until countWanted records are collected or a step fails. The method returns
// Success either way and leaves the reason for stopping in firstError: with 10 asked and 3 left,
// countGot is 3 and firstError is AtEndOfTable. The caller must have set countGot to zero.
std::int32_t TkvServerEngine::CollectSimple(TkvSrBaseCursor& base, TkvSrSimpleCursor& cursor,
                                            std::uint32_t countWanted, bool withBookmarks,
                                            std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                                            std::uint32_t& countGot, std::int32_t& firstError) {
  // At most 256 records are reserved ahead: a request for a million records of 100 bytes reserves
  // 25,600 bytes, not 100 million.
  records.reserve(static_cast<std::size_t>(std::min<std::uint32_t>(countWanted, 256)) * cursor.Table()->RecordLength());
  while (countGot < countWanted) {
    const std::int32_t code = Guarded([&] { return cursor.Step(true); });
    if (code != result::Success) {
      firstError = code;
      break;
    }
    records.insert(records.end(), cursor.RecordBuffer().begin(), cursor.RecordBuffer().end());
    if (withBookmarks) {
      const std::vector<std::byte> mark = cursor.Bookmark();
      bookmarks.insert(bookmarks.end(), mark.begin(), mark.end());
    }
    ++countGot;
  }
  // One notification covers the whole batch, and an empty batch sends none.
  if (countGot > 0) Notify(base, engine_action::AfterRecordRead);
  return result::Success;
}

// The stored counterpart of CollectSimple, which steps through StepCursor and asks for no record
// lock.
std::int32_t TkvServerEngine::CollectStored(TkvSrBaseCursor& base, const TkvCursorContext& context,
                                            std::uint32_t countWanted, bool withBookmarks,
                                            std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                                            std::uint32_t& countGot, std::int32_t& firstError) {
  // The buffer grows with the records found, never with the count asked.
  records.reserve(static_cast<std::size_t>(std::min<std::uint32_t>(countWanted, 256)) * context.Store().RecordLength());
  while (countGot < countWanted) {
    const std::int32_t code = Guarded([&] { return StepCursor(context, kLockNone, true); });
    if (code != result::Success) {
      firstError = code;
      break;
    }
    const std::vector<std::byte>& record = context.cursor->RecordBuffer();
    records.insert(records.end(), record.begin(), record.end());
    if (withBookmarks) {
      const std::vector<std::byte> mark = context.cursor->Bookmark();
      bookmarks.insert(bookmarks.end(), mark.begin(), mark.end());
    }
    ++countGot;
  }
  if (countGot > 0) Notify(base, engine_action::AfterRecordRead);
  // A filter that timed out before the first match becomes the result of the call. Once at least
  // one record was found the batch succeeds, and the time-out is seen only in firstError.
  return countGot == 0 && firstError == result::FilterTimedOut ? result::FilterTimedOut : result::Success;
}

// Reads a batch from a key range of one index. The order matters: the cursor is put on the index
// first, then the range ends are built for that cursor, and only then is the range set and read.
// This method does not put the former index or range back afterwards.
std::int32_t TkvServerEngine::ReadKeyRange(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t indexNumber,
                                           const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end,
                                           std::uint32_t countWanted, std::uint32_t recordLength, bool withBookmarks,
                                           std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                                           std::uint32_t& bookmarkSize, std::uint32_t& countGot,
                                           std::int32_t& firstError) {
  records.clear();
  bookmarks.clear();
  countGot = 0;
  firstError = result::Success;
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        RefuseKeysOnSimple(base, true);
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        const TkvDataDictionary& layout = context.table->Dictionary();
        // Index 0 is the sequential index and has no keys to bound. With an index count of 3, the
        // numbers 1 and 2 pass.
        if (indexNumber == 0 || indexNumber >= static_cast<std::uint32_t>(layout.IndexCount())) {
          return result::IndexDoesNotExist;
        }
        if (recordLength != context.Store().RecordLength()) return result::InvalidParameter;
        TkvSrTransaction* txn = context.Transaction();
        if (context.cursor->IndexNumber() != static_cast<std::int32_t>(indexNumber)) {
          const std::int32_t code =
              context.cursor->SwitchToIndex(ReadAccess(context, txn), static_cast<std::int32_t>(indexNumber), false);
          if (code != result::Success) return code;
        }
        TkvSrCursor::RangeEnd ends[2];
        const std::int32_t built = BuildRangeEnds(*context.cursor, false, start, end, ends);
        if (built != result::Success) return built;
        context.cursor->SetRange(ends[0], ends[1]);
        bookmarkSize = withBookmarks ? context.cursor->BookmarkSize() : 0;
        return CollectStored(base, context, countWanted, withBookmarks, records, bookmarks, countGot, firstError);
      });
}

// Takes bytes from the same space that holds the simple tables and the sorters. A refused hold and
// an exception both come back as result codes, so nothing is thrown at the caller. After Success
// the caller owes ReleaseTemporary the same number of bytes.
std::int32_t TkvServerEngine::ReserveTemporary(std::uint64_t bytes) {
  try {
    return simpleSpace_->Hold(bytes) ? result::Success : result::TempStorageFull;
  } catch (...) {
    return ExceptionToResult(std::current_exception());
  }
}

void TkvServerEngine::ReleaseTemporary(std::uint64_t bytes) { simpleSpace_->Unhold(bytes); }

// ---- The trace ------------------------------------------------------------------------

void TkvServerEngine::SetSqlTraceFile(std::string path) {
  // An empty path turns the trace off. The mutex is also held during a write, so a change of path
  // waits until the running write is done.
  std::lock_guard lock(traceMutex_);
  sqlTraceFile_ = std::move(path);
}

// The answer may be out of date once the mutex is free, so WriteSqlTrace tests the path again
// itself.
bool TkvServerEngine::SqlTraceOn() const {
  std::lock_guard lock(traceMutex_);
  return !sqlTraceFile_.empty();
}

// One write per statement at the end of the file, which is made with mode
// 0600 when missing; a symbolic link in its place is refused, so the trace
// never lands where a link points.
void TkvServerEngine::WriteSqlTrace(std::string_view text) {
  // Held from the size query to the write, so two statements of this engine cannot find the same
  // end of file and write over each other.
  std::lock_guard lock(traceMutex_);
  if (sqlTraceFile_.empty() || IsReadOnly()) return;
  try {
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadWrite;
    options.share = os::TkvFileShare::Shared;
    options.create = os::TkvFileCreate::OpenAlways;
    options.mode = 0600;
    options.noFollow = true;
    os::TkvIoStatus status;
    std::unique_ptr<os::TkvFile> file = configuration_->FileSystem().Open(sqlTraceFile_, options, status);
    if (file == nullptr) {
      LogError("SQL trace %s cannot be opened: %s", {sqlTraceFile_, os::ErrorText(status.error)});
      return;
    }
    // The text is appended by writing at the current size: with 1200 bytes in the file, 80 new
    // ones fill the offsets 1200 to 1279.
    std::uint64_t size = 0;
    status = file->Size(size);
    if (status.ok()) {
      status = file->Write(size, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    }
    if (!status.ok()) LogError("SQL trace %s cannot be written: %s", {sqlTraceFile_, os::ErrorText(status.error)});
    file->Close();
  } catch (...) {
    LogError("SQL trace %s: %s", {sqlTraceFile_, CurrentExceptionText()});
  }
}

}  // namespace tabulon
