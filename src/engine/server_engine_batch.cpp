// Record operations over many records at once: the batch forms of get,
// insert and delete, and the bulk operations that walk a cursor to the end
// ("CopyRecords", "DeleteRecords").
//
// A record delete deletes the BLOBs its fields name (the table store does
// it), so "DeleteRecords" and "EmptyTable" leave no BLOB behind; "CopyRecords"
// with the copy-BLOBs flag gives every copied record BLOBs of its own in the
// destination's file (file BLOBs and links as new references).
//
// The batch forms run in one level of their own and keep what succeeded:
// one result code per item, and the level is committed whatever the items
// answered. Each item's change is all-or-nothing in the table store, so a
// failed item leaves the data and every index as they were. The bulk
// operations are all-or-nothing as a whole: their level is rolled back on
// the first failure.
//
// Every client-given size is checked against the cursor's real sizes before
// a byte is read: record lengths against the dictionary's, bookmark sizes
// against the cursor's, counts against the bytes handed over.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/exceptions.h"
#include "storage/file_header.h"

#include "engine/cursor_access.h"
#include "engine/server_engine.h"
#include "engine/simple_cursor.h"
#include "engine/simple_table.h"

namespace tabulon {

namespace {

// Whether count items of itemSize bytes fit in data (no overflow).
bool HoldsItems(std::span<const std::byte> data, std::uint32_t count, std::uint32_t itemSize) {
  return static_cast<std::uint64_t>(count) * itemSize <= data.size();
}

}  // namespace

std::int32_t TkvServerEngine::RecordGetBatch(const TkvCaller& caller, std::uint32_t cursorId,
                                             std::uint32_t countWanted, std::uint32_t recordLength,
                                             std::vector<std::byte>& records, std::uint32_t& countGot,
                                             std::int32_t& firstError) {
  records.clear();
  countGot = 0;
  firstError = result::Success;
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        std::vector<std::byte> unused;
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          if (recordLength != simple->Table()->RecordLength()) return result::InvalidParameter;
          return CollectSimple(base, *simple, countWanted, false, records, unused, countGot, firstError);
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        if (recordLength != context.Store().RecordLength()) return result::InvalidParameter;
        return CollectStored(base, context, countWanted, false, records, unused, countGot, firstError);
      });
}

std::int32_t TkvServerEngine::RecordInsertBatch(const TkvCaller& caller, std::uint32_t cursorId,
                                                std::uint32_t count, std::span<const std::byte> records,
                                                std::uint32_t recordLength, std::vector<std::int32_t>& results) {
  results.clear();
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
      if (!simple->Writable()) return result::TableReadOnly;
      if (recordLength != simple->Table()->RecordLength() || !HoldsItems(records, count, recordLength)) {
        return result::InvalidParameter;
      }
      results.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::span<const std::byte> record = records.subspan(std::size_t{i} * recordLength, recordLength);
        results.push_back(Guarded([&]() -> std::int32_t {
          if (const std::int32_t refusal = Notify(base, engine_action::RecordInsert, engine_action::RecordInsertFailed);
              refusal != result::Success) {
            return refusal;
          }
          const std::int32_t code = simple->Insert(record);
          Notify(base, code == result::Success ? engine_action::AfterRecordInsert : engine_action::RecordInsertFailed);
          return code;
        }));
      }
      return result::Success;
    }
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    if (!context.cursor->Writable()) return result::TableReadOnly;
    if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
    if (recordLength != context.Store().RecordLength() || !HoldsItems(records, count, recordLength)) {
      return result::InvalidParameter;
    }
    results.reserve(count);
    return RunInOwnLevel(context, true, [&](TkvSrTransaction&, bool) -> std::int32_t {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::span<const std::byte> record = records.subspan(std::size_t{i} * recordLength, recordLength);
        results.push_back(Guarded([&]() -> std::int32_t {
          if (const std::int32_t refusal =
                  Notify(base, engine_action::RecordInsert, engine_action::RecordInsertFailed);
              refusal != result::Success) {
            return refusal;
          }
          return InsertThroughCursor(base, context, kLockWrite, record);
        }));
      }
      return result::Success;
    });
  });
}

std::int32_t TkvServerEngine::RecordDeleteBatch(const TkvCaller& caller, std::uint32_t cursorId,
                                                std::uint32_t count, std::span<const std::byte> bookmarks,
                                                std::uint32_t bookmarkSize, std::vector<std::int32_t>& results) {
  results.clear();
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
      if (!simple->Writable()) return result::TableReadOnly;
      if (bookmarkSize != TkvSrSimpleCursor::kBookmarkSize) return result::BookmarkMismatch;
      if (!HoldsItems(bookmarks, count, bookmarkSize)) return result::InvalidParameter;
      results.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::span<const std::byte> bookmark = bookmarks.subspan(std::size_t{i} * bookmarkSize, bookmarkSize);
        results.push_back(Guarded([&]() -> std::int32_t {
          const std::int32_t placed = simple->SetToBookmark(bookmark);
          if (placed != result::Success) return placed;
          if (const std::int32_t refusal = Notify(base, engine_action::RecordDelete, engine_action::RecordDeleteFailed);
              refusal != result::Success) {
            return refusal;
          }
          const std::int32_t code = simple->Delete();
          Notify(base, code == result::Success ? engine_action::AfterRecordDelete : engine_action::RecordDeleteFailed);
          return code;
        }));
      }
      return result::Success;
    }
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    if (!context.cursor->Writable()) return result::TableReadOnly;
    if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
    if (bookmarkSize != context.cursor->BookmarkSize()) return result::BookmarkMismatch;
    if (!HoldsItems(bookmarks, count, bookmarkSize)) return result::InvalidParameter;
    results.reserve(count);
    return RunInOwnLevel(context, true, [&](TkvSrTransaction& txn, bool implicit) -> std::int32_t {
      std::vector<std::byte> unused;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::span<const std::byte> bookmark = bookmarks.subspan(std::size_t{i} * bookmarkSize, bookmarkSize);
        results.push_back(Guarded([&]() -> std::int32_t {
          const std::int32_t placed = context.cursor->SetToBookmark(ReadAccess(context, &txn), bookmark);
          if (placed != result::Success) return placed;
          return DeleteThroughCursor(base, context, 0, unused, implicit);
        }));
      }
      return result::Success;
    });
  });
}

std::int32_t TkvServerEngine::DeleteRecords(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    if (!context.cursor->Writable()) return result::TableReadOnly;
    if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
    // Asked once before anything is touched, so a user without the delete
    // right is refused even on a table the walk would find empty.
    if (const std::int32_t refusal = Notify(base, engine_action::RecordDelete, engine_action::RecordDeleteFailed);
        refusal != result::Success) {
      return refusal;
    }
    context.cursor->SetToBegin();
    return RunInOwnLevel(context, false, [&](TkvSrTransaction&, bool) -> std::int32_t {
      std::vector<std::byte> unused;
      for (;;) {
        const std::int32_t step = StepCursor(context, kLockNone, true);
        if (step == result::AtEndOfTable) return result::Success;
        if (step != result::Success) return step;
        // The level is all-or-nothing: a failure rolls the whole of it back,
        // so a failed delete need not mark the transaction failed.
        const std::int32_t deleted = DeleteThroughCursor(base, context, 0, unused, true);
        if (deleted != result::Success) return deleted;
      }
    });
  });
}

std::int32_t TkvServerEngine::EmptyTableThroughCursor(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::TableDelete, engine_action::TableDeleteFailed),
      [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        if (!context.cursor->Writable()) return result::TableReadOnly;
        if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
        context.cursor->SetToBegin();
        TkvTableStore& store = context.Store();
        std::vector<std::uint64_t> deleted;
        std::int32_t code = result::Success;
        try {
          // Every record goes, whatever range or filter the cursor has: the
          // walk follows the sequential index of the table itself.
          code = RunWrite(context, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
            WriteAccess(context, txn);
            for (;;) {
              TkvKeyPath path;
              path.state = TkvPathState::BeforeFirst;
              if (!store.NextKey(&txn.Block(), 0, path)) return result::Success;
              const std::uint64_t ref = path.reference;
              LockRecordForChange(context, ref, txn);
              store.DeleteRecord(txn.Block(), ref);
              deleted.push_back(ref);
            }
          });
        } catch (...) {
          Notify(base, engine_action::TableDeleteFailed, engine_action::Failed);
          throw;
        }
        if (code != result::Success) {
          Notify(base, engine_action::TableDeleteFailed, engine_action::Failed);
          return code;
        }
        const std::vector<std::shared_ptr<TkvSrCursor>> siblings = SiblingCursors(context);
        for (std::uint64_t ref : deleted) {
          for (const std::shared_ptr<TkvSrCursor>& other : siblings) other->NoticeRecordDeleted(ref);
        }
        return result::Success;
      });
}

std::int32_t TkvServerEngine::CopyRecords(const TkvCaller& caller, std::uint32_t sourceCursorId,
                                          std::uint32_t destinationCursorId, bool copyBlobs) {
  return RunOperation<TkvSrBaseCursor>(
      caller, sourceCursorId, TkvFrame{}.Action(engine_action::RecordRead),
      [&](TkvSrBaseCursor& sourceBase) -> std::int32_t {
        TkvCursorContext source;
        if (!BindCursor(sourceBase, source)) return result::UnknownCursorId;
        std::shared_ptr<TkvSrBaseCursor> destinationObject = Resolve<TkvSrBaseCursor>(caller, destinationCursorId);
        if (destinationObject == nullptr) return result::UnknownCursorId;
        TkvActivation activation(*this);
        if (destinationObject.get() != &sourceBase && !activation.Begin(destinationObject)) {
          return result::UnknownCursorId;
        }
        TkvSrBaseCursor& destinationBase = *destinationObject;
        TkvCursorContext destination;
        if (!BindCursor(destinationBase, destination)) return result::UnknownCursorId;
        if (source.table == destination.table) return result::SameTableCursors;
        std::vector<std::int32_t> blobFields;
        if (!source.table->Dictionary().IsCompatibleWith(destination.table->Dictionary(), &blobFields)) {
          return result::CursorDictionariesIncompatible;
        }
        if (!destination.cursor->Writable()) return result::TableReadOnly;
        // The destination's insert right is asked before the walk, so that
        // it is asked even when the source has nothing to copy.
        if (const std::int32_t refusal =
                Notify(destinationBase, engine_action::RecordInsert, engine_action::RecordInsertFailed);
            refusal != result::Success) {
          return refusal;
        }

        const TkvDataDictionary& dictionary = source.table->Dictionary();
        const std::vector<std::byte> sourceMark = source.cursor->Bookmark();
        const std::vector<std::byte> destinationMark = destination.cursor->Bookmark();
        source.cursor->SetToBegin();
        const std::int32_t code =
            RunInOwnLevel(destination, false, [&](TkvSrTransaction&, bool) -> std::int32_t {
              // Auto-increment values travel with the records; the table
              // store moves the destination's counter past every value it
              // is given and never lowers it.
              std::vector<std::byte> record;
              for (;;) {
                const std::int32_t step = StepCursor(source, kLockNone, true);
                if (step == result::AtEndOfTable) break;
                if (step != result::Success) return step;
                record = source.cursor->RecordBuffer();
                for (std::int32_t field : blobFields) {
                  if (dictionary.IsFieldNull(record, field)) continue;
                  if (!copyBlobs) {
                    dictionary.SetFieldNull(record, field, true);
                    continue;
                  }
                  const std::optional<std::uint64_t> number = source.Store().BlobNumberOf(record, field);
                  if (!number) continue;  // a number whose low half is -1 names no BLOB
                  // The source BLOB is read in one state, in pieces of at
                  // most 1 MB, into a new BLOB of the destination's file.
                  const TkvReadBracket read = ReadAccess(source, source.Transaction());
                  TkvSrTransaction* target = destination.Transaction();
                  if (target == nullptr) RaiseInternalError("CopyRecords without the destination's transaction");
                  WriteAccess(destination, *target);
                  const std::uint64_t copy =
                      CopyBLOB(source.Store().Blobs(), read, *number, destination.Store().Blobs(), target->Block());
                  std::byte value[8];
                  StoreU64(value, copy);
                  dictionary.SetField(record, field, value);
                }
                if (const std::int32_t refusal = Notify(destinationBase, engine_action::RecordInsert,
                                                        engine_action::RecordInsertFailed);
                    refusal != result::Success) {
                  return refusal;
                }
                const std::int32_t inserted = InsertThroughCursor(destinationBase, destination, kLockNone, record);
                if (inserted != result::Success) return inserted;
              }
              return result::Success;
            });
        // Both cursors go back where they stood; a position that no longer
        // exists leaves the cursor on its crack.
        TkvSrTransaction* sourceTxn = source.Transaction();
        TkvSrTransaction* destinationTxn = destination.Transaction();
        Guarded([&] { return source.cursor->SetToBookmark(ReadAccess(source, sourceTxn), sourceMark); });
        Guarded([&] {
          return destination.cursor->SetToBookmark(ReadAccess(destination, destinationTxn), destinationMark);
        });
        return code;
      });
}

}  // namespace tabulon
