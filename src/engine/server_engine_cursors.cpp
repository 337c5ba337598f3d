// Cursor positioning of the server engine: the ends of the table and
// bookmarks.
#include "engine/cursor_access.h"
#include "engine/server_engine.h"

namespace tabulon {

std::int32_t TkvServerEngine::SetToBegin(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    context.cursor->SetToBegin();
    return result::Success;
  });
}

std::int32_t TkvServerEngine::SetToEnd(const TkvCaller& caller, std::uint32_t cursorId) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    context.cursor->SetToEnd();
    return result::Success;
  });
}

std::int32_t TkvServerEngine::GetBookmarkSize(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& size) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    size = context.cursor->BookmarkSize();
    return result::Success;
  });
}

std::int32_t TkvServerEngine::GetBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                          std::vector<std::byte>& bookmark) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    bookmark = context.cursor->Bookmark();
    return result::Success;
  });
}

std::int32_t TkvServerEngine::SetToBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                            std::span<const std::byte> bookmark) {
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
    TkvCursorContext context;
    if (!BindCursor(base, context)) return result::UnknownCursorId;
    return context.cursor->SetToBookmark(ReadAccess(context, context.Transaction()), bookmark);
  });
}

std::int32_t TkvServerEngine::SetToCursor(const TkvCaller& caller, std::uint32_t destinationCursorId,
                                          std::uint32_t sourceCursorId) {
  return RunOperation<TkvSrBaseCursor>(
      caller, destinationCursorId, {}, [&](TkvSrBaseCursor& base) -> std::int32_t {
        TkvCursorContext context;
        if (!BindCursor(base, context)) return result::UnknownCursorId;
        std::shared_ptr<TkvSrBaseCursor> sourceObject = Resolve<TkvSrBaseCursor>(caller, sourceCursorId);
        if (sourceObject == nullptr) return result::UnknownCursorId;
        TkvActivation activation(*this);
        if (sourceObject.get() != &base && !activation.Begin(sourceObject)) return result::UnknownCursorId;
        auto* source = dynamic_cast<TkvSrCursor*>(sourceObject.get());
        if (source == nullptr || source->Table() == nullptr) return result::CursorOfAnotherTable;
        return context.cursor->SetToCursor(ReadAccess(context, context.Transaction()), *source);
      });
}

}  // namespace tabulon
