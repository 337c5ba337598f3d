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

namespace tabulon {

namespace {

// The other stored-table cursors of the database on the same table.
std::vector<std::shared_ptr<TkvSrCursor>> SiblingCursors(const TkvCursorContext& context) {
  std::vector<std::shared_ptr<TkvSrCursor>> siblings;
  std::lock_guard tree(context.database->Client().TreeMutex());
  for (const TkvServerObject::Ptr& child : context.database->ChildrenLocked()) {
    auto cursor = std::dynamic_pointer_cast<TkvSrCursor>(child);
    if (cursor != nullptr && cursor.get() != context.cursor && cursor->Table() == context.table) {
      siblings.push_back(std::move(cursor));
    }
  }
  return siblings;
}

// Locks the record for the cursor ("Exclusive", the only record lock
// type that takes a lock) within the transaction, when there is one.
void LockRecordFor(const TkvCursorContext& context, std::uint64_t ref, TkvSrTransaction* txn) {
  context.Locks().AcquireRecordLockOrRaise(context.table->LockFile(), ref, context.database.get(), context.cursor,
                                           txn != nullptr ? &txn->Locks() : nullptr, TkvLockType::Exclusive);
}

// Locks taken for a change stay with the database's transaction, not with
// the cursor.
void LockRecordForChange(const TkvCursorContext& context, std::uint64_t ref, TkvSrTransaction& txn) {
  LockRecordFor(context, ref, &txn);
  context.Locks().DetachRecordLock(context.table->LockFile(), ref, context.database.get());
}

}  // namespace

std::int32_t TkvServerEngine::RecordStep(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                         std::vector<std::byte>& record, bool forward) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        TkvSrTransaction* txn = context.Transaction();
        const std::int32_t code = context.cursor->Step(ReadAccess(context, txn), forward);
        if (code != result::Success) return code;
        if (lockType == kLockWrite) {
          LockRecordFor(context, context.cursor->Reference(), txn);
          context.cursor->SetLockedRecord(context.cursor->Reference());
        }
        record = context.cursor->RecordBuffer();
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

std::int32_t TkvServerEngine::RecordGet(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                        std::vector<std::byte>& record) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        TkvSrTransaction* txn = context.Transaction();
        if (lockType == kLockWrite && context.cursor->Position() == TkvCursorPosition::OnRecord) {
          const std::uint64_t ref = context.cursor->Reference();
          LockRecordFor(context, ref, txn);
          context.cursor->SetLockedRecord(ref);
        }
        const std::int32_t code = context.cursor->ReadCurrent(ReadAccess(context, txn));
        if (code != result::Success) return code;
        record = context.cursor->RecordBuffer();
        Notify(base, engine_action::AfterRecordRead);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::RecordInsert(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                           std::span<const std::byte> record) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordInsert, engine_action::RecordInsertFailed),
      [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        if (!context.cursor->Writable()) return result::TableReadOnly;
        if (record.size() != context.Store().RecordLength()) return result::InvalidParameter;
        std::vector<std::byte> copy(record.begin(), record.end());
        std::int32_t code = result::Success;
        try {
          code = RunWrite(context, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
            WriteAccess(context, txn);
            const TkvChangeResult added = context.Store().InsertRecord(txn.Block(), copy);
            if (!added.ok()) return added.result;
            if (lockType == kLockWrite) LockRecordForChange(context, added.reference, txn);
            context.cursor->PlaceOnRecord(&txn.Block(), added.reference, copy);
            return result::Success;
          });
        } catch (...) {
          Notify(base, engine_action::RecordInsertFailed);
          throw;
        }
        Notify(base, code == result::Success ? engine_action::AfterRecordInsert : engine_action::RecordInsertFailed);
        return code;
      });
}

std::int32_t TkvServerEngine::RecordModify(const TkvCaller& caller, std::uint32_t cursorId,
                                           std::span<const std::byte> record, bool) {
  // The release-lock flag changes nothing: the lock taken for the change
  // stays with the transaction until it ends.
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        if (!context.cursor->Writable()) return result::TableReadOnly;
        if (const std::int32_t check = context.cursor->ModifyCheck(); check != result::Success) return check;
        if (record.size() != context.Store().RecordLength()) return result::InvalidParameter;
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
            LockRecordForChange(context, ref, txn);
            std::vector<std::byte> old(store.RecordLength());
            store.ReadRecord(&txn.Block(), ref, old);
            const TkvChangeResult changed = store.UpdateRecord(txn.Block(), ref, record);
            if (!changed.ok()) return changed.result;
            for (std::int32_t i = 1; i < store.IndexCount(); ++i) {
              const std::uint32_t length = store.Index(i).KeyLength(&txn.Block());
              std::vector<std::byte> before(length);
              std::vector<std::byte> after(length);
              const bool hadKey = store.BuildIndexKey(old, i, before);
              const bool hasKey = store.BuildIndexKey(record, i, after);
              if (hadKey != hasKey || (hasKey && before != after)) changedIndexes.push_back(i);
            }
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
        for (const std::shared_ptr<TkvSrCursor>& other : SiblingCursors(context)) {
          for (std::int32_t index : changedIndexes) other->NoticeKeyChanged(index, ref);
        }
        Notify(base, engine_action::AfterRecordModify);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::RecordDelete(const TkvCaller& caller, std::uint32_t cursorId,
                                           std::uint32_t recordLength, std::vector<std::byte>& record) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        if (!context.cursor->Writable()) return result::TableReadOnly;
        if (const std::int32_t check = context.cursor->DeleteCheck(); check != result::Success) return check;
        TkvTableStore& store = context.Store();
        if (recordLength != 0 && recordLength != store.RecordLength()) return result::InvalidParameter;
        if (const std::int32_t refusal =
                Notify(base, engine_action::RecordDelete, engine_action::RecordDeleteFailed);
            refusal != result::Success) {
          return refusal;
        }
        const std::uint64_t ref = context.cursor->Reference();
        bool implicitRun = false;
        std::int32_t code = result::Success;
        const auto releaseOwnLock = [&] {
          // The cursor's own record lock does not outlive a failed delete or
          // the implicit transaction the delete ran in.
          const std::uint64_t locked = context.cursor->LockedRecord();
          if (locked == 0) return;
          TkvSrTransaction* txn = context.Transaction();
          context.Locks().ReleaseRecordLock(context.table->LockFile(), locked, context.database.get(),
                                            txn != nullptr ? &txn->Locks() : nullptr);
          context.cursor->SetLockedRecord(0);
        };
        try {
          code = RunWrite(context, [&](TkvSrTransaction& txn, bool implicit) -> std::int32_t {
            implicitRun = implicit;
            try {
              WriteAccess(context, txn);
              LockRecordForChange(context, ref, txn);
              if (recordLength != 0) {
                record.resize(recordLength);
                store.ReadRecord(&txn.Block(), ref, record);
              }
              store.DeleteRecord(txn.Block(), ref);
              context.cursor->LeaveDeletedRecord(&txn.Block());
            } catch (...) {
              // A client transaction that lost a delete half-way cannot be
              // committed any more.
              if (!implicit) txn.MarkFailed();
              throw;
            }
            return result::Success;
          });
        } catch (...) {
          releaseOwnLock();
          Notify(base, engine_action::RecordDeleteFailed);
          throw;
        }
        if (implicitRun || code != result::Success) releaseOwnLock();
        if (code != result::Success) {
          Notify(base, engine_action::RecordDeleteFailed);
          return code;
        }
        for (const std::shared_ptr<TkvSrCursor>& other : SiblingCursors(context)) other->NoticeRecordDeleted(ref);
        Notify(base, engine_action::AfterRecordDelete);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::RecordIsLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                             bool& locked) {
  locked = false;
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    if (lockType == kLockNone) return result::Success;
    if (const std::int32_t refusal = Notify(base, engine_action::DatabaseRead); refusal != result::Success) {
      return refusal;
    }
    if (context.cursor->Position() != TkvCursorPosition::OnRecord) return result::Success;
    locked = context.Locks().IsRecordLocked(context.table->LockFile(), context.cursor->Reference());
    return result::Success;
  });
}

std::int32_t TkvServerEngine::RecordRelLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, TkvFrame{}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    if (allLocks) {
      LogError("Unsupported: Release all record locks for a cursor", {});
      return result::UnexpectedException;
    }
    const std::uint64_t ref = context.cursor->Reference();
    if (ref == 0) return result::Success;
    TkvSrTransaction* txn = context.Transaction();
    context.Locks().ReleaseRecordLock(context.table->LockFile(), ref, context.database.get(),
                                      txn != nullptr ? &txn->Locks() : nullptr);
    if (context.cursor->LockedRecord() == ref) context.cursor->SetLockedRecord(0);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::GetTableRecCount(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::uint32_t& count) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::DatabaseRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        count = context.Store().RecordCount(ReadAccess(context, context.Transaction()));
        return result::Success;
      });
}

std::int32_t TkvServerEngine::GetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::uint32_t& value) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::DatabaseRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        value = context.Store().ReadAutoIncrement(ReadAccess(context, context.Transaction()));
        return result::Success;
      });
}

std::int32_t TkvServerEngine::SetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::uint32_t value) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::TableUpdate, engine_action::TableUpdateFailed),
      [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        if (!context.cursor->Writable()) return result::TableReadOnly;
        return RunWrite(context, [&](TkvSrTransaction& txn, bool) -> std::int32_t {
          WriteAccess(context, txn);
          context.Store().WriteAutoIncrement(txn.Block(), value);
          return result::Success;
        });
      });
}

}  // namespace tabulon
