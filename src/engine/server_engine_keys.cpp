// Key operations of the server engine: placing a cursor by key, reading the
// records of a key, key ranges, switching the index a cursor follows,
// server-side filters and key extraction.
//
// Keys arrive either as keys of the cursor's index ("direct") or as record
// images the index builds its key from; both are checked against the
// index's key length and the record length before a byte of them is read.
#include "engine/cursor_access.h"
#include "engine/server_engine.h"
#include "engine/simple_cursor.h"

namespace tabulon {

// The caller's key is first turned into a search key of the cursor's index, and the cursor is then
// placed by that. Refusals come before the cursor is moved.
std::int32_t TkvServerEngine::SetToKey(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t searchAction,
                                       bool directKey, std::uint32_t fieldCount, std::uint32_t partialLength,
                                       std::span<const std::byte> key) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    RefuseKeysOnSimple(base, false);
    TkvCursorContext context;
    // The bind fills the context with the stored cursor that the following lines work on, so
    // nothing may use the context before it has succeeded.
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    // Index number 0 has no key to search by; the cursor must have been switched to another index
    // first.
    if (context.cursor->IndexNumber() == 0) return result::NoAssociatedIndex;
    std::vector<std::byte> built;
    // The field count and partial length are passed here and again to the search, because the
    // built key alone does not tell how much of it is to be compared.
    const std::int32_t code = context.cursor->BuildSearchKey(directKey, key, fieldCount, partialLength, built);
    if (code != result::Success) return code;
    return context.cursor->SetToKey(ReadAccess(context, context.Transaction()), searchAction, built, fieldCount,
                                    partialLength);
  });
}

std::int32_t TkvServerEngine::RecordGetForKey(const TkvCaller& caller, std::uint32_t cursorId, bool directKey,
                                              std::uint32_t fieldCount, std::uint32_t partialLength,
                                              std::span<const std::byte> key, bool firstCall, std::uint8_t lockType,
                                              std::vector<std::byte>& record) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        RefuseKeysOnSimple(base, false);
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        // The condition is the same as in SetToKey, but the code answered differs. Clients see
        // these codes, so the two should not be merged carelessly.
        if (context.cursor->IndexNumber() == 0) return result::InvalidIndexType;
        std::vector<std::byte> built;
        const std::int32_t code = context.cursor->BuildSearchKey(directKey, key, fieldCount, partialLength, built);
        if (code != result::Success) return code;
        TkvSrTransaction* txn = context.Transaction();
        // The search moves the cursor and leaves the record found in its buffer, which the lock
        // and the copy below rely on.
        const std::int32_t found =
            context.cursor->FindRecordForKey(ReadAccess(context, txn), built, fieldCount, partialLength, firstCall);
        if (found != result::Success) return found;
        // The lock can be taken only now, because the record's reference is known only after the
        // search. Any lock type other than the write lock adds no lock here.
        if (lockType == kLockWrite) LockRecordOnce(context, context.cursor->Reference(), txn);
        // The caller's vector is written only on this path, so a search that finds nothing leaves
        // it as it was.
        record = context.cursor->RecordBuffer();
        Notify(base, engine_action::AfterRecordRead);
        return result::Success;
      });
}

std::int32_t TkvServerEngine::SetRange(const TkvCaller& caller, std::uint32_t cursorId, bool directKey,
                                       const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    RefuseKeysOnSimple(base, true);
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    if (context.cursor->IndexNumber() == 0) return result::NoAssociatedIndex;
    TkvSrCursor::RangeEnd ends[2];
    // Both ends are built before the cursor is touched. If either key is refused, the range that
    // was set before stays in force.
    const std::int32_t code = BuildRangeEnds(*context.cursor, directKey, start, end, ends);
    if (code != result::Success) return code;
    context.cursor->SetRange(ends[0], ends[1]);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::ResetRange(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    RefuseKeysOnSimple(base, true);
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    // A cursor on index 0 is refused as in SetRange, so the call is not a silent no-op there.
    if (context.cursor->IndexNumber() == 0) return result::NoAssociatedIndex;
    context.cursor->ResetRange();
    return result::Success;
  });
}

std::int32_t TkvServerEngine::SwitchToIndex(const TkvCaller& caller, std::uint32_t cursorId,
                                            std::string_view indexName, std::uint32_t indexNumber,
                                            bool positionOnRecord) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    RefuseKeysOnSimple(base, false);
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    const TkvDataDictionary& layout = context.table->Dictionary();
    // The value -1 means that no index was found. A given name decides alone: if it is unknown,
    // the number is not tried as a substitute.
    std::int32_t index = -1;
    if (!indexName.empty()) {
      index = layout.FindIndex(indexName);
    } else if (indexNumber < static_cast<std::uint32_t>(layout.IndexCount())) {
      // The check before the cast keeps the number in range: with three indexes, 0 to 2 are taken
      // and 3 leaves -1. Index 0 is a permitted target here, although the key operations refuse it
      // afterwards.
      index = static_cast<std::int32_t>(indexNumber);
    }
    if (index < 0) return result::IndexDoesNotExist;
    return context.cursor->SwitchToIndex(ReadAccess(context, context.Transaction()), index, positionOnRecord);
  });
}

std::int32_t TkvServerEngine::SetFilter(const TkvCaller& caller, std::uint32_t cursorId,
                                        std::span<const std::byte> filter, std::int32_t timeoutMs) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    // A filter works on records, not keys, so the cursor may follow index 0 here. The engine's
    // clock goes along so that the filter's time-out is measured by the same clock as the rest of
    // the engine.
    return context.cursor->SetFilter(filter, timeoutMs, clock_);
  });
}

std::int32_t TkvServerEngine::OverrideFilter(const TkvCaller& caller, std::uint32_t cursorId,
                                             std::span<const std::byte> filter, std::int32_t timeoutMs) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    // The engine keeps nothing about the override; what RestoreFilter needs has to be held by the
    // cursor itself.
    return context.cursor->OverrideFilter(filter, timeoutMs, clock_);
  });
}

std::int32_t TkvServerEngine::RestoreFilter(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return NotStoredCursor(base);
    context.cursor->RestoreFilter();
    return result::Success;
  });
}

// The key is built either from the record the cursor stands on or from an image sent by the
// caller. Only the first way depends on the cursor's position and filter; the second needs the
// cursor just for its index.
std::int32_t TkvServerEngine::RecordExtractKey(const TkvCaller& caller, std::uint32_t cursorId,
                                               bool forCurrentRecord, std::span<const std::byte> record,
                                               std::vector<std::byte>& key) {
  return RunOperation<TkvSrBaseCursor>(
      caller, cursorId, TkvFrame{}.Action(engine_action::RecordRead), [&](TkvSrBaseCursor& base) -> std::int32_t {
        RefuseKeysOnSimple(base, false);
        TkvCursorContext context;
        if (!BindCursor(base, context)) return NotStoredCursor(base);
        if (context.cursor->IndexNumber() == 0) return result::NoAssociatedIndex;
        std::vector<std::byte> built;
        std::int32_t code = result::Success;
        if (forCurrentRecord) {
          if (context.cursor->Position() != TkvCursorPosition::OnRecord) return result::NoCurrentRecord;
          code = context.cursor->ReadCurrent(ReadAccess(context, context.Transaction()));
          // The reason for a failed read is deliberately reduced to one code, so the caller learns
          // only that there is no record to take a key from.
          if (code != result::Success) return result::NoCurrentRecord;
          // A record the filter hides counts as absent; otherwise its key values would reach a
          // client that cannot read the record.
          if (!context.cursor->PassesFilter(context.cursor->RecordBuffer())) return result::NoCurrentRecord;
          code = context.cursor->ExtractKey(context.cursor->RecordBuffer(), built);
        } else {
          code = context.cursor->ExtractKey(record, built);
        }
        if (code != result::Success) return code;
        // The key is handed over only after it was built completely, so a failure leaves the
        // caller's vector unchanged.
        key = std::move(built);
        Notify(base, engine_action::AfterRecordRead);
        return result::Success;
      });
}

}  // namespace tabulon
