// Cursor positioning of the server engine: the ends of the table,
// bookmarks, setting one cursor to another's position, and clones.
#include "engine/cursor_access.h"
#include "engine/server_engine.h"
#include "engine/simple_cursor.h"

namespace tabulon {

// Simple cursors are served directly; others must first be bound, which fills the context with the
// cursor and its table. A cursor that cannot be bound gets its code from NotStoredCursor. The
// other operations here follow the same pattern.
std::int32_t TkvServerEngine::SetToBegin(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
      simple->SetToBegin();
      return result::Success;
    }
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    context.cursor->SetToBegin();
    return result::Success;
  });
}

std::int32_t TkvServerEngine::SetToEnd(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
      simple->SetToEnd();
      return result::Success;
    }
    TkvCursorContext context;
    // The context's cursor may be used only after BindCursor has returned true.
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    context.cursor->SetToEnd();
    return result::Success;
  });
}

// Simple cursors share one fixed size, while a stored cursor computes its own, so a size learned
// from one cursor must not be assumed for another.
std::int32_t TkvServerEngine::GetBookmarkSize(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& size) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (AsSimpleCursor(base) != nullptr) {
      size = TkvSrSimpleCursor::kBookmarkSize;
      return result::Success;
    }
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    size = context.cursor->BookmarkSize();
    return result::Success;
  });
}

// Replaces the caller's buffer on success and leaves it untouched when the cursor cannot be bound.
std::int32_t TkvServerEngine::GetBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                          std::vector<std::byte>& bookmark) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
      bookmark = simple->Bookmark();
      return result::Success;
    }
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    bookmark = context.cursor->Bookmark();
    return result::Success;
  });
}

// Unlike moving to an end of the table, this needs read access under the context's transaction.
// The cursor's own code is returned, so a bookmark it refuses is reported to the caller.
std::int32_t TkvServerEngine::SetToBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                            std::span<const std::byte> bookmark) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) return simple->SetToBookmark(bookmark);
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    return context.cursor->SetToBookmark(ReadAccess(context, context.Transaction()), bookmark);
  });
}

// The destination must be a stored cursor. The source is resolved for the same caller, so a cursor
// that caller may not use is unknown here.
std::int32_t TkvServerEngine::SetToCursor(const TkvCaller& caller, std::uint32_t destinationCursorId,
                                          std::uint32_t sourceCursorId) {
  return RunOperation<TkvSrBaseCursor>(
      caller, destinationCursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        std::shared_ptr<TkvSrBaseCursor> sourceObject = Resolve<TkvSrBaseCursor>(caller, sourceCursorId);
        if (sourceObject == nullptr) return result::UnknownCursorId;
        TkvActivation activation(*this);
        // A cursor set to its own position is already in use by this operation, so only a
        // different source is begun. The activation must last until SetToCursor below has
        // returned.
        if (sourceObject.get() != &base && !activation.Begin(sourceObject)) return result::UnknownCursorId;
        auto* source = dynamic_cast<TkvSrCursor*>(sourceObject.get());
        // A simple cursor fails the cast, and a stored one may have lost its table; both are
        // reported as belonging to another table.
        if (source == nullptr || source->Table() == nullptr) return result::CursorOfAnotherTable;
        return context.cursor->SetToCursor(ReadAccess(context, context.Transaction()), *source);
      });
}

// Declares DatabaseRead as its action, which the positioning calls in this file do not. The order
// of the two bookmarks matters, as they are passed on as given.
std::int32_t TkvServerEngine::CompareBookmarks(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::span<const std::byte> bookmark1,
                                               std::span<const std::byte> bookmark2, std::int32_t& comparison) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::DatabaseRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
          return simple->CompareBookmarks(bookmark1, bookmark2, comparison);
        }
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        return context.cursor->CompareBookmarks(bookmark1, bookmark2, comparison);
      });
}

// Makes a second cursor at the source's position, under the source's client and database, with the
// source's time-out. newCursorId is written only once the clone is linked and listed.
std::int32_t TkvServerEngine::CursorClone(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t openMode,
                                          std::uint32_t& newCursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    if (TkvSrSimpleCursor* simple = AsSimpleCursor(base)) {
      std::shared_ptr<TkvSrDatabase> database = simple->Database();
      if (database == nullptr) return result::UnknownCursorId;
      auto owner = std::static_pointer_cast<TkvSrClient>(database->Client().shared_from_this());
      // Three conditions must hold together: a read-only source, a read-only request or a
      // read-only server each make the clone read-only.
      const bool writable = simple->Writable() && openMode == kOpenReadWrite && !IsReadOnly();
      auto clone = std::make_shared<TkvSrSimpleCursor>(owner, simple->Timeout(), simple->Table(), writable);
      // The new simple cursor takes over the position by way of a bookmark; a stored clone below
      // copies the source's state instead.
      clone->SetToBookmark(simple->Bookmark());
      if (!ListNewCursor(*database, clone)) return result::UnknownDatabaseId;
      newCursorId = clone->Id();
      return result::Success;
    }
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    TkvSrCursor& source = *context.cursor;
    const bool serverReadOnly = IsReadOnly();
    // Any value other than kOpenReadWrite counts as read-only, so an unknown mode is not refused.
    // On a read-only server the request makes no difference.
    const std::uint8_t mode = serverReadOnly || openMode != kOpenReadWrite ? kOpenReadOnly : kOpenReadWrite;
    // Mode and writability can differ: a read-only source cloned with kOpenReadWrite on a writable
    // server gets mode kOpenReadWrite but writable false.
    const bool writable = source.Writable() && mode == kOpenReadWrite;
    auto owner = std::static_pointer_cast<TkvSrClient>(context.database->Client().shared_from_this());
    auto clone = std::make_shared<TkvSrCursor>(owner, source.Timeout(), context.table, source.IndexNumber(), mode,
                                               kShareShared, writable);
    clone->CopyStateFrom(source);
    // The lock follows the mode, not writability, so the clone in that example takes IntentShared
    // although it cannot write.
    const TkvLockType openLock = mode == kOpenReadWrite ? TkvLockType::IntentShared : TkvLockType::Share;
    // Taken under the clone's own lock key, so it does not depend on how long the source keeps its
    // lock. If it cannot be had, the call raises before the clone is entered in the table.
    context.table->Folder().LockManager().AcquireTableLockOrRaise(context.table->LockTable(), clone->LockKey(),
                                                                  openLock);
    clone->SetOpenLock(openLock);
    // The table gets a plain pointer, which does not keep the clone alive.
    context.table->AddCursor(clone.get());

    PrepareObject(*clone, "bcInit");
    bool added = false;
    {
      // The database may have been freed while the clone was set up. Test and linking share one
      // lock, so it cannot go between them.
      std::lock_guard tree(context.database->Client().TreeMutex());
      if (context.database->UsableLocked()) {
        context.database->AddChildLocked(clone);
        added = true;
      }
    }
    if (!added) {
      // Nothing has been listed yet, so giving back the identifier and releasing the clone is
      // enough.
      ids_.Release(clone->Id());
      clone->Release();
      return result::UnknownDatabaseId;
    }
    cursors_.Add(clone);
    newCursorId = clone->Id();
    return result::Success;
  });
}

}  // namespace tabulon
