// Record operations of the server engine: walking a cursor along its index,
// reading the current record, inserting, changing and deleting records with
// their keys, record locks, record counts and the auto-increment value.
//
// Every write runs in the database's transaction, or in an implicit one
// around the single write (cursor_access.h). Index maintenance and the undo
// of a refused change belong to the table store; the engine adds the
// locks, the cursor positions and the notices to other cursors.
#include <string>
#include <vector>

#include "engine/cursor_access.h"
#include "engine/server_engine.h"
#include "engine/simple_cursor.h"
#include "engine/simple_table.h"

namespace tabulon {

// Moves first and locks second, because the reference of the record to lock is known only once the
// step has succeeded. A step that fails returns its code with no lock taken. Any lock type other
// than kLockWrite leaves the record unlocked.
std::int32_t TkvServerEngine::StepCursor(const TkvCursorContext& context, std::uint8_t lockType, bool forward) {
  TkvSrTransaction* txn = context.Transaction();
  const std::int32_t code = context.cursor->Step(ReadAccess(context, txn), forward);
  if (code != result::Success) return code;
  if (lockType == kLockWrite) LockRecordOnce(context, context.cursor->Reference(), txn);
  return result::Success;
}

// Both directions share this body, so the next and previous calls differ only in the forward flag.
// On a stored cursor the caller's buffer is assigned only after the step succeeded, so a failed
// step leaves its old content in place.
std::int32_t TkvServerEngine::RecordStep(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                         std::vector<std::byte>& record, bool forward) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        // Simple cursors have to be sorted out before BindCursor, since they do not go through a
        // table store. The lock type is not passed on, so it has no effect for them.
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) return SimpleStep(base, *simple, forward, record);
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        const std::int32_t code = StepCursor(context, lockType, forward);
        if (code != result::Success) return code;
        record = context.cursor->RecordBuffer();
        // The result of this notice is dropped: the cursor has already moved, so a receiver can no
        // longer refuse the read here.
        Notify(base, engine_action::AfterRecordRead);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::RecordGetNext(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                            std::vector<std::byte>& record) {
  return RecordStep(caller, cursorId, lockType, record, true);
}

std::int32_t TkvServerEngine::RecordGetPrev(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                            std::vector<std::byte>& record) {
  return RecordStep(caller, cursorId, lockType, record, false);
}

// Reads the record the cursor stands on without moving it. With kLockWrite the lock is taken
// before the read, so the returned bytes are those seen under the lock. The filter is tested again
// afterwards, because the record may have changed since the cursor reached it.
std::int32_t TkvServerEngine::RecordGet(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                        std::vector<std::byte>& record) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          const std::int32_t code = simple->ReadCurrent();
          if (code != result::Success) return code;
          record = simple->RecordBuffer();
          Notify(base, engine_action::AfterRecordRead);
          return result::Success;
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        TkvSrTransaction* txn = context.Transaction();
        // Taken once, so that the lock test, the lock and a later release all name the same
        // record.
        const std::uint64_t ref = context.cursor->Reference();
        bool tookLock = false;
        // A cursor that is not on a record has nothing to lock. It skips this block, and
        // ReadCurrent below decides which code the caller gets.
        if (lockType == kLockWrite && context.cursor->Position() == TkvCursorPosition::OnRecord) {
          if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
          // Must be worked out before LockRecordOnce, which would change the answer. With ref 5
          // and LockedRecord() 0, the first test is already true and this call counts as the one
          // taking the lock. With LockedRecord() 5 and an exclusive grant still held, it is false,
          // and a filter failure further down leaves that earlier lock alone.
          tookLock = context.cursor->LockedRecord() != ref ||
                     !context.Locks().HoldsRecordLock(context.table->LockFile(), ref, context.database.get(),
                                                      TkvLockType::Exclusive);
          LockRecordOnce(context, ref, txn);
        }
        const std::int32_t code = context.cursor->ReadCurrent(ReadAccess(context, txn));
        if (code != result::Success) return code;
        if (!context.cursor->PassesFilter(context.cursor->RecordBuffer())) {
          // A record changed so that it fails the filter is no longer the
          // cursor's to read, nor to keep locked.
          if (tookLock) {
            // The transaction's own lock list goes along when there is a transaction; without one,
            // null is passed.
            context.Locks().ReleaseRecordLock(context.table->LockFile(), ref, context.database.get(),
                                              txn != nullptr ? &txn->Locks() : nullptr);
            // Zero stands for no locked record. DeleteThroughCursor tests for it before it
            // releases anything, so the mark has to be cleared together with the grant.
            context.cursor->SetLockedRecord(0);
          }
          return result::NoCurrentRecord;
        }
        record = context.cursor->RecordBuffer();
        Notify(base, engine_action::AfterRecordRead);
        return result::Success;
      });
}

// The checks for a writable cursor, table locks and record length all come before RunWrite, so an
// insert they refuse never starts a write. After that, the insert, the optional lock and the new
// cursor position belong to one write.
std::int32_t TkvServerEngine::InsertThroughCursor(TkvSrBaseCursor& base, const TkvCursorContext& context,
                                                  std::uint8_t lockType, std::span<const std::byte> record) {
  if (!context.cursor->Writable()) return result::TableReadOnly;
  if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
  if (record.size() != context.Store().RecordLength()) return result::InvalidParameter;
  // The caller's bytes are read-only, so the store and the cursor share this local copy. Should
  // the store alter it during the insert, the cursor is placed with the altered bytes, while the
  // caller's span stays as it was.
  std::vector<std::byte> copy(record.begin(), record.end());
  std::int32_t code = result::Success;
  try {
    code = RunWrite(context, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
      WriteAccess(context, txn);
      // The insert leaves a path on the new entry of the cursor's index.
      TkvKeyPath placed;
      const TkvChangeResult added =
          context.Store().InsertRecord(txn.Block(), copy, context.cursor->IndexNumber(), placed);
      // Leaves before the lock and before PlaceOnRecord, so a refused insert does not move the
      // cursor.
      if (!added.ok()) return added.result;
      // The lock can only follow the insert, because the reference does not exist until the store
      // has returned it.
      if (lockType == kLockWrite) LockRecordForChange(context, added.reference, txn);
      context.cursor->PlaceOnRecord(&txn.Block(), added.reference, copy, &placed);
      return result::Success;
    });
  } catch (...) {
    // A write can fail by exception or by result code. This branch covers the exception and the
    // line after the try covers the code, so an insert that got as far as RunWrite sends one
    // closing notice either way.
    Notify(base, engine_action::RecordInsertFailed);
    throw;
  }
  Notify(base, code == result::Success ? engine_action::AfterRecordInsert : engine_action::RecordInsertFailed);
  return code;
}

std::int32_t TkvServerEngine::RecordInsert(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                           std::span<const std::byte> record) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordInsert, engine_action::RecordInsertFailed),
      [&](TkvSrBaseCursor& base) -> std::int32_t {
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          if (!simple->Writable()) return result::TableReadOnly;
          const std::int32_t code = simple->Insert(record);
          Notify(base, code == result::Success ? engine_action::AfterRecordInsert : engine_action::RecordInsertFailed);
          return code;
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        return InsertThroughCursor(base, context, lockType, record);
      });
}

// The frame carries no action because the RecordModify notice is sent by hand, after the checks
// have passed. Within the write the order is lock, read the old bytes, update, compare keys, place
// the cursor. Sibling cursors hear of it only after the write has succeeded.
std::int32_t TkvServerEngine::RecordModify(const TkvCaller& caller, std::uint32_t cursorId,
                                           std::span<const std::byte> record, bool) {
  // The release-lock flag changes nothing: the lock taken for the change
  // stays with the transaction until it ends.
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          if (!simple->Writable()) return result::TableReadOnly;
          if (const std::int32_t refusal = Notify(base, engine_action::RecordModify, engine_action::RecordModifyFailed);
              refusal != result::Success) {
            return refusal;
          }
          const std::int32_t code = simple->Modify(record);
          Notify(base, code == result::Success ? engine_action::AfterRecordModify : engine_action::RecordModifyFailed);
          return code;
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        if (!context.cursor->Writable()) return result::TableReadOnly;
        if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
        if (const std::int32_t check = context.cursor->ModifyCheck(); check != result::Success) return check;
        if (record.size() != context.Store().RecordLength()) return result::InvalidParameter;
        // A receiver can veto the change here. This is the last point before RunWrite, so a veto
        // leaves the record and its locks untouched.
        if (const std::int32_t refusal =
                Notify(base, engine_action::RecordModify, engine_action::RecordModifyFailed);
            refusal != result::Success) {
          return refusal;
        }
        const std::uint64_t ref = context.cursor->Reference();
        TkvTableStore& store = context.Store();
        std::vector<std::int32_t> changedIndexes;
        std::int32_t code = result::Success;
        try {
          code = RunWrite(context, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
            WriteAccess(context, txn);
            // The lock has to come before the read below. Otherwise another writer could change
            // the record between the two, and both the filter test and the key comparison would
            // work on outdated bytes.
            LockRecordForChange(context, ref, txn);
            // The old bytes must be fetched before UpdateRecord replaces them. They serve twice:
            // for the filter test and for building the former index keys.
            std::vector<std::byte> old(store.RecordLength());
            store.ReadRecord(&txn.Block(), ref, old);
            // Read again under the write lock: it must still pass the filter.
            if (!context.cursor->PassesFilter(old)) return result::NoCurrentRecord;
            const TkvChangeResult changed = store.UpdateRecord(txn.Block(), ref, record);
            if (!changed.ok()) return changed.result;
            // Counting starts at 1, so index 0 is never compared or reported to siblings. With
            // IndexCount() 3, indexes 1 and 2 are looked at.
            for (std::int32_t i = 1; i < store.IndexCount(); ++i) {
              const std::uint32_t length = store.Index(i).KeyLength(&txn.Block());
              std::vector<std::byte> before(length);
              std::vector<std::byte> after(length);
              const bool hadKey = store.BuildIndexKey(old, i, before);
              const bool hasKey = store.BuildIndexKey(record, i, after);
              // An index counts as changed when the record gained a key, lost its key, or has a
              // key with different bytes. If neither version has a key, the buffers are not
              // compared and the index is left out. A change to a field outside the key gives
              // equal buffers and is left out too.
              if (hadKey != hasKey || (hasKey && before != after)) changedIndexes.push_back(i);
            }
            // No key path is passed here, unlike in the insert, where the store supplies one.
            context.cursor->PlaceOnRecord(&txn.Block(), ref, record);
            return result::Success;
          });
        } catch (...) {
          Notify(base, engine_action::RecordModifyFailed);
          throw;
        }
        if (code != result::Success) {
          Notify(base, engine_action::RecordModifyFailed);
          return code;
        }
        // Runs after RunWrite has reported success, so siblings never react to a change that was
        // refused. If no key changed, the inner loop has nothing to do and they hear nothing.
        for (const std::shared_ptr<TkvSrCursor>& other : SiblingCursors(context)) {
          for (std::int32_t index : changedIndexes) other->NoticeKeyChanged(index, ref);
        }
        Notify(base, engine_action::AfterRecordModify);
        return result::Success;
      });
}

// A recordLength of zero means the caller does not want the deleted bytes; any other value must
// equal the store's record length. Pass batchImplicit as true when the surrounding transaction is
// itself an implicit one spanning several deletes, so that locks and failures are handled as for a
// single implicit write.
std::int32_t TkvServerEngine::DeleteThroughCursor(TkvSrBaseCursor& base, const TkvCursorContext& context,
                                                  std::uint32_t recordLength, std::vector<std::byte>& record,
                                                  bool batchImplicit) {
  if (!context.cursor->Writable()) return result::TableReadOnly;
  if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
  if (const std::int32_t check = context.cursor->DeleteCheck(); check != result::Success) return check;
  TkvTableStore& store = context.Store();
  if (recordLength != 0 && recordLength != store.RecordLength()) return result::InvalidParameter;
  if (const std::int32_t refusal =
          Notify(base, engine_action::RecordDelete, engine_action::RecordDeleteFailed);
      refusal != result::Success) {
    return refusal;
  }
  // Saved before the write because LeaveDeletedRecord takes the cursor off the record, while the
  // siblings still have to be told which one went.
  const std::uint64_t ref = context.cursor->Reference();
  // Lives outside the lambda because the code after RunWrite needs it too. It stays false if
  // RunWrite throws before the body starts.
  bool implicitRun = false;
  std::int32_t code = result::Success;
  const auto releaseOwnLock = [&] {
    // The cursor's own record lock does not outlive a failed delete or
    // the implicit transaction the delete ran in.
    const std::uint64_t locked = context.cursor->LockedRecord();
    // With nothing locked the call does nothing, so each exit path may use it without asking
    // first. The transaction is fetched at call time rather than captured, since an implicit one
    // may have ended by then.
    if (locked == 0) return;
    TkvSrTransaction* txn = context.Transaction();
    context.Locks().ReleaseRecordLock(context.table->LockFile(), locked, context.database.get(),
                                      txn != nullptr ? &txn->Locks() : nullptr);
    context.cursor->SetLockedRecord(0);
  };
  try {
    code = RunWrite(context, [&](TkvSrTransaction& txn, bool implicit) -> std::int32_t {
      // Set before anything in the body can throw, because the inner catch relies on it to tell a
      // client transaction from an implicit one.
      implicitRun = implicit || batchImplicit;
      try {
        WriteAccess(context, txn);
        LockRecordForChange(context, ref, txn);
        // The extra read is skipped when nobody needs it: with recordLength 0 and no filter, the
        // delete goes ahead directly. The bytes are handed out before the delete runs, so a caller
        // must go by the result code and not by a filled buffer.
        if (recordLength != 0 || context.cursor->HasFilter()) {
          // Read again under the write lock: it must still pass the filter.
          std::vector<std::byte> current(store.RecordLength());
          store.ReadRecord(&txn.Block(), ref, current);
          if (!context.cursor->PassesFilter(current)) return result::NoCurrentRecord;
          if (recordLength != 0) record = std::move(current);
        }
        // The record must be gone before the cursor is told to leave it; if the delete throws, the
        // cursor keeps its position.
        store.DeleteRecord(txn.Block(), ref);
        context.cursor->LeaveDeletedRecord(&txn.Block());
      } catch (...) {
        // A client transaction that lost a delete half-way cannot be
        // committed any more.
        if (!implicitRun) txn.MarkFailed();
        throw;
      }
      return result::Success;
    });
  } catch (...) {
    releaseOwnLock();
    Notify(base, engine_action::RecordDeleteFailed);
    throw;
  }
  // Three cases: an implicit run releases the lock in any event; a client transaction whose delete
  // returned a failure code, such as NoCurrentRecord, releases it as well; a successful delete in
  // a client transaction keeps it.
  if (implicitRun || code != result::Success) releaseOwnLock();
  if (code != result::Success) {
    Notify(base, engine_action::RecordDeleteFailed);
    return code;
  }
  for (const std::shared_ptr<TkvSrCursor>& other : SiblingCursors(context)) other->NoticeRecordDeleted(ref);
  Notify(base, engine_action::AfterRecordDelete);
  return result::Success;
}

// Simple cursors are handled here in full. Stored ones go to DeleteThroughCursor with
// batchImplicit false, as this is a single delete and RunWrite alone knows whether its transaction
// is implicit.
std::int32_t TkvServerEngine::RecordDelete(const TkvCaller& caller, std::uint32_t cursorId,
                                           std::uint32_t recordLength, std::vector<std::byte>& record) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          if (!simple->Writable()) return result::TableReadOnly;
          if (recordLength != 0 && recordLength != simple->Table()->RecordLength()) return result::InvalidParameter;
          if (const std::int32_t refusal =
                  Notify(base, engine_action::RecordDelete, engine_action::RecordDeleteFailed);
              refusal != result::Success) {
            return refusal;
          }
          // The bytes can only be read while the record still exists. If this read fails, the
          // buffer stays as it was and the result of Delete decides the outcome.
          if (recordLength != 0 && simple->ReadCurrent() == result::Success) record = simple->RecordBuffer();
          const std::int32_t code = simple->Delete();
          Notify(base, code == result::Success ? engine_action::AfterRecordDelete : engine_action::RecordDeleteFailed);
          return code;
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        return DeleteThroughCursor(base, context, recordLength, record, false);
      });
}

std::int32_t TkvServerEngine::RecordIsLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                             bool& locked) {
  // Cleared up front because several paths below return success without setting it, namely
  // kLockNone and a cursor that is not on a record. For those the answer is that nothing is
  // locked.
  locked = false;
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (AsSimpleCursor(base) != nullptr) {
      locked = false;
      return result::Success;
    }
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    if (lockType == kLockNone) return result::Success;
    // Sent by hand instead of through the frame, so that simple cursors and kLockNone are answered
    // without any notice. A refusal ends the call before the lock table is asked.
    if (const std::int32_t refusal = Notify(base, engine_action::DatabaseRead); refusal != result::Success) {
      return refusal;
    }
    if (context.cursor->Position() != TkvCursorPosition::OnRecord) return result::Success;
    // The question names no database, unlike HoldsRecordLock in RecordGet. The lock type plays no
    // further part once it is known not to be kLockNone.
    locked = context.Locks().IsRecordLocked(context.table->LockFile(), context.cursor->Reference());
    return result::Success;
  });
}

// Releases at most one lock, that of the current record. A request for all locks is logged and
// refused without touching any.
std::int32_t TkvServerEngine::RecordRelLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (AsSimpleCursor(base) != nullptr) return result::Success;
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    if (allLocks) {
      LogError("Unsupported: Release all record locks for a cursor", {});
      return result::UnexpectedException;
    }
    // Only the grant the cursor took itself through "RecordGet" goes; a
    // grant that a write pending in the transaction took for the same
    // record stays until the transaction ends.
    const std::uint64_t ref = context.cursor->Reference();
    // Having nothing to release counts as success. If the cursor remembers record 7 as locked but
    // now stands on record 9, the call changes nothing.
    if (ref == 0 || context.cursor->LockedRecord() != ref) return result::Success;
    TkvSrTransaction* txn = context.Transaction();
    context.Locks().ReleaseRecordLock(context.table->LockFile(), ref, context.database.get(),
                                      txn != nullptr ? &txn->Locks() : nullptr);
    context.cursor->SetLockedRecord(0);
    return result::Success;
  });
}

// Without a range or filter the store's own count is returned and no records are walked. With
// either one, the cursor counts what passes: of 100 stored records with 12 passing, the result is
// 12.
std::int32_t TkvServerEngine::GetTableRecCount(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::uint32_t& count) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::DatabaseRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          count = simple->RecordCount();
          return result::Success;
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        // Kept in a named variable so that the read bracket stays open until the count is
        // finished, on both paths below.
        const TkvReadBracket txn = ReadAccess(context, context.Transaction());
        if (context.cursor->HasRangeOrFilter()) {
          // Only a walk knows what a range or a filter lets through.
          std::uint32_t seen = 0;
          // Counts into a local first, so a walk that fails leaves the caller's value unchanged.
          const std::int32_t code = context.cursor->CountRecords(txn, seen);
          if (code != result::Success) return code;
          count = seen;
          return result::Success;
        }
        count = context.Store().RecordCount(txn);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::GetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::uint32_t& value) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::DatabaseRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        // The temporary read bracket lives until the end of the full expression, which keeps it
        // open for the whole call to ReadAutoIncrement.
        value = context.Store().ReadAutoIncrement(ReadAccess(context, context.Transaction()));
        return result::Success;
      });
}

// Stores the value as given, with no comparison against the current one, so it can also go down.
// It passes the same writable and table lock checks as a record write, but takes no record lock.
std::int32_t TkvServerEngine::SetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::uint32_t value) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::TableUpdate, engine_action::TableUpdateFailed),
      [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        if (!context.cursor->Writable()) return result::TableReadOnly;
        if (const std::int32_t locked = ClientTableLockCheck(context); locked != result::Success) return locked;
        return RunWrite(context, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
          WriteAccess(context, txn);
          context.Store().WriteAutoIncrement(txn.Block(), value);
          return result::Success;
        });
      });
}

}  // namespace tabulon
