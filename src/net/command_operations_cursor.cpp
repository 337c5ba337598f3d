// Cursor messages. "SwitchToIndex" without its position-on-record flag is
// answered with the combined reply 0x706, 0x700 (the cursor set to the
// beginning); "SetRange" always with its 24 bytes: 0x707 and 0x700 with the
// range's result, also when it failed.
#include "net/command_operations.h"
#include "net/messages_cursor.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Passes cursor requests on to the engine and answers with its result codes. AddCursorOperations
// binds message values to handlers; most of these give call.Simple a lambda that takes the decoded
// request, fills the reply and returns the engine's code, with CursorOnly covering the messages
// whose one argument is a cursor ID. SwitchToIndex and SetRange do their own decoding and logging
// because they answer with two steps. ReadBookmark and AddBookmarkStep sit outside the unnamed
// namespace, so handlers for other messages can end a combined reply with a bookmark step.
template <class Request, class Reply>
void CursorOnly(TkvCommandCall& call, M message,
                std::int32_t (TkvBaseServerEngine::*operation)(const TkvCaller&, std::uint32_t)) {
  // The message value, the two types and the engine method are matched by hand in each wrapper.
  // The request type only needs a cursorId, so a wrong pairing would still compile.
  call.Simple<Request, Reply>(LogTagOf(message), [&](const Request& r, auto&) {
    // The parentheses are required: a call binds tighter than ".*", so without them the line does
    // not compile.
    return (call.engine.*operation)(call.caller, r.cursorId);
  });
}

void SetToBegin(TkvCommandCall& call) {
  CursorOnly<msg::SetToBeginRequest, msg::SetToBeginReply>(call, M::SetToBegin, &TkvBaseServerEngine::SetToBegin);
}
void SetToEnd(TkvCommandCall& call) {
  CursorOnly<msg::SetToEndRequest, msg::SetToEndReply>(call, M::SetToEnd, &TkvBaseServerEngine::SetToEnd);
}
void CursorClose(TkvCommandCall& call) {
  CursorOnly<msg::CursorCloseRequest, msg::CursorCloseReply>(call, M::CursorClose, &TkvBaseServerEngine::CursorClose);
}
void ResetRange(TkvCommandCall& call) {
  CursorOnly<msg::ResetRangeRequest, msg::ResetRangeReply>(call, M::ResetRange, &TkvBaseServerEngine::ResetRange);
}
void RestoreFilter(TkvCommandCall& call) {
  CursorOnly<msg::RestoreFilterRequest, msg::RestoreFilterReply>(call, M::RestoreFilter,
                                                                 &TkvBaseServerEngine::RestoreFilter);
}
// The cursor ID is all that the request contributes, so which records go depends on the state the
// engine holds for that cursor.
void DeleteRecords(TkvCommandCall& call) {
  CursorOnly<msg::DeleteRecordsRequest, msg::DeleteRecordsReply>(call, M::DeleteRecords,
                                                                 &TkvBaseServerEngine::DeleteRecords);
}

void GetBookmark(TkvCommandCall& call) {
  call.Simple<msg::GetBookmarkRequest, msg::GetBookmarkReply>(
      LogTagOf(M::GetBookmark), [&](const msg::GetBookmarkRequest& r, msg::GetBookmarkReply& reply) {
        // When the sizes do not match, ReadBookmark returns its mismatch code before anything is
        // written to reply.bookmark.
        return ReadBookmark(call, r.cursorId, r.bookmarkSize, reply.bookmark);
      });
}

void SetToBookmark(TkvCommandCall& call) {
  call.Simple<msg::SetToBookmarkRequest, msg::SetToBookmarkReply>(
      LogTagOf(M::SetToBookmark), [&](const msg::SetToBookmarkRequest& r, auto&) {
        return call.engine.SetToBookmark(call.caller, r.cursorId, r.bookmark);
      });
}

void SetToKey(TkvCommandCall& call) {
  call.Simple<msg::SetToKeyRequest, msg::SetToKeyReply>(
      LogTagOf(M::SetToKey), [&](const msg::SetToKeyRequest& r, auto&) {
        return call.engine.SetToKey(call.caller, r.cursorId, r.searchAction, r.directKey, r.fieldCount,
                                    r.partialLength, r.key);
      });
}

void SwitchToIndex(TkvCommandCall& call) {
  const std::string_view tag = LogTagOf(M::SwitchToIndex);
  msg::SwitchToIndexRequest r;
  // The handler stops here when decoding fails, so the engine is never called with a partly filled
  // request.
  if (!call.Decode(tag, r)) return;
  call.LogRequest(tag, r);
  const std::int32_t code =
      call.engine.SwitchToIndex(call.caller, r.cursorId, r.indexName, r.indexNumber, r.positionOnRecord);
  call.LogCode(code);
  // Only a successful switch without the flag goes on to the second step. With code 0 and the flag
  // set, a plain 0 is sent; with a nonzero code, that code is sent alone and SetToBegin is not
  // tried, whatever the flag says.
  if (r.positionOnRecord || code != 0) {
    call.SendBytes(code);
    return;
  }
  std::vector<std::byte> combined;
  TkvCombinedReplyBuilder builder(combined);
  builder.Add(MessageNumber(M::SwitchToIndex), code);
  // This is a second engine call with a result of its own. If it fails, the switch has still
  // happened: the first step keeps its 0 and only the second carries the error.
  const std::int32_t begin = call.engine.SetToBegin(call.caller, r.cursorId);
  call.LogStep(LogTagOf(M::SetToBegin), begin);
  builder.Add(MessageNumber(M::SetToBegin), begin);
  call.SendCombined(combined);
}

void SetRange(TkvCommandCall& call) {
  const std::string_view tag = LogTagOf(M::SetRange);
  msg::SetRangeRequest r;
  if (!call.Decode(tag, r)) return;
  call.LogRequest(tag, r);
  // Each end has its own key, field count, partial length and inclusive flag, while directKey is
  // passed once and covers both. The initialisers are positional, so their order must follow
  // TkvKeyRangeEnd.
  const TkvKeyRangeEnd start{r.key1, r.fieldCount1, r.partialLength1, r.inclusive1};
  const TkvKeyRangeEnd end{r.key2, r.fieldCount2, r.partialLength2, r.inclusive2};
  // The engine positions to the range's beginning as part of setting it,
  // so the positioning step answers what the range answered.
  const std::int32_t code = call.engine.SetRange(call.caller, r.cursorId, r.directKey, start, end);
  call.LogCode(code);
  // No SetToBegin call is made here; the step is logged so that the log shows the same two steps
  // as the reply.
  call.LogStep(LogTagOf(M::SetToBegin), code);
  std::vector<std::byte> combined;
  TkvCombinedReplyBuilder builder(combined);
  // There is no early plain reply as in SwitchToIndex: if the engine returns 5, both steps carry
  // 5.
  builder.Add(MessageNumber(M::SetRange), code);
  builder.Add(MessageNumber(M::SetToBegin), code);
  call.SendCombined(combined);
}

void CompareBookmarks(TkvCommandCall& call) {
  call.Simple<msg::CompareBookmarksRequest, msg::CompareBookmarksReply>(
      LogTagOf(M::CompareBookmarks), [&](const msg::CompareBookmarksRequest& r, msg::CompareBookmarksReply& reply) {
        // The outcome goes to reply.comparison, apart from the result code. A returned 0 means
        // that the comparison was made, not that the bookmarks are equal.
        return call.engine.CompareBookmarks(call.caller, r.cursorId, r.bookmark1, r.bookmark2, reply.comparison);
      });
}

void CursorClone(TkvCommandCall& call) {
  call.Simple<msg::CursorCloneRequest, msg::CursorCloneReply>(
      LogTagOf(M::CursorClone), [&](const msg::CursorCloneRequest& r, msg::CursorCloneReply& reply) {
        // The clone's ID is written to the reply; the ID in the request stays that of the source
        // cursor.
        return call.engine.CursorClone(call.caller, r.cursorId, r.openMode, reply.newCursorId);
      });
}

void SetToCursor(TkvCommandCall& call) {
  call.Simple<msg::SetToCursorRequest, msg::SetToCursorReply>(
      LogTagOf(M::SetToCursor), [&](const msg::SetToCursorRequest& r, auto&) {
        // The destination comes first here, while CopyRecords takes the source first. Both are
        // plain cursor IDs, so a swap would not be noticed by the compiler.
        return call.engine.SetToCursor(call.caller, r.destinationCursorId, r.sourceCursorId);
      });
}

void SetFilter(TkvCommandCall& call) {
  call.Simple<msg::SetFilterRequest, msg::SetFilterReply>(
      LogTagOf(M::SetFilter), [&](const msg::SetFilterRequest& r, auto&) {
        return call.engine.SetFilter(call.caller, r.cursorId, r.filter, r.timeoutMs);
      });
}

void OverrideFilter(TkvCommandCall& call) {
  call.Simple<msg::OverrideFilterRequest, msg::OverrideFilterReply>(
      LogTagOf(M::OverrideFilter), [&](const msg::OverrideFilterRequest& r, auto&) {
        // The arguments are those of SetFilter, but the engine method is a different one.
        // RestoreFilter later sends only a cursor ID, so whatever it brings back has to be kept by
        // the engine.
        return call.engine.OverrideFilter(call.caller, r.cursorId, r.filter, r.timeoutMs);
      });
}

void CursorSetTimeout(TkvCommandCall& call) {
  call.Simple<msg::CursorSetTimeoutRequest, msg::CursorSetTimeoutReply>(
      LogTagOf(M::CursorSetTimeout), [&](const msg::CursorSetTimeoutRequest& r, auto&) {
        return call.engine.CursorSetTimeout(call.caller, r.cursorId, r.timeoutMs);
      });
}

void CopyRecords(TkvCommandCall& call) {
  call.Simple<msg::CopyRecordsRequest, msg::CopyRecordsReply>(
      LogTagOf(M::CopyRecords), [&](const msg::CopyRecordsRequest& r, auto&) {
        return call.engine.CopyRecords(call.caller, r.sourceCursorId, r.destinationCursorId, r.copyBlobs);
      });
}

}  // namespace

// Asks the engine for the bookmark size first and fetches the bookmark only if the client expects
// exactly that size. An engine error from either call is returned unchanged, and the caller's
// vector is not touched before the last line.
std::int32_t ReadBookmark(TkvCommandCall& call, std::uint32_t cursorId, std::uint32_t bookmarkSize,
                          std::vector<std::byte>& bookmark) {
  std::uint32_t size = 0;
  std::int32_t code = call.engine.GetBookmarkSize(call.caller, cursorId, size);
  if (code != 0) return code;
  // If the engine reports 24, a request for 24 passes, while 16 or 0 gives the mismatch result.
  // Zero is tested by itself because it would otherwise pass whenever the engine also reported 0.
  if (bookmarkSize == 0 || bookmarkSize != size) return TkvIntermediateCommandHandler::kBookmarkMismatchResult;
  return call.engine.GetBookmark(call.caller, cursorId, bookmark);
}

// Adds exactly one step whatever happens, so the client finds a bookmark entry in every combined
// reply built with it. A failure is recorded only in that step and leaves the steps already added
// as they are.
void AddBookmarkStep(TkvCommandCall& call, TkvCombinedReplyBuilder& builder, std::uint32_t cursorId,
                     std::uint32_t bookmarkSize) {
  std::vector<std::byte> bookmark;
  // No bookmark asked for: no need to ask the engine.
  const std::int32_t code = bookmarkSize == 0 ? TkvIntermediateCommandHandler::kBookmarkMismatchResult
                                              : ReadBookmark(call, cursorId, bookmarkSize, bookmark);
  if (code == 0) call.LogBuffer("Bookmark", bookmark);
  call.LogStep("CursorGetBookmark", code);
  // The data depends on the code, not on the vector, so a failed step is sent empty even if the
  // engine wrote something first. Both branches are spelled as spans to give the conditional one
  // type.
  builder.Add(MessageNumber(M::GetBookmark), code, code == 0 ? std::span<const std::byte>(bookmark)
                                                             : std::span<const std::byte>());
}

// The handlers have internal linkage, so a new one is reachable from outside only through an entry
// here.
void AddCursorOperations(TkvCommandTable& table) {
  table.Set(M::SetToBegin, SetToBegin);
  table.Set(M::SetToEnd, SetToEnd);
  table.Set(M::CursorClose, CursorClose);
  table.Set(M::GetBookmark, GetBookmark);
  table.Set(M::SetToBookmark, SetToBookmark);
  table.Set(M::SetToKey, SetToKey);
  table.Set(M::SwitchToIndex, SwitchToIndex);
  table.Set(M::SetRange, SetRange);
  table.Set(M::ResetRange, ResetRange);
  table.Set(M::CompareBookmarks, CompareBookmarks);
  table.Set(M::CursorClone, CursorClone);
  table.Set(M::SetToCursor, SetToCursor);
  table.Set(M::SetFilter, SetFilter);
  table.Set(M::OverrideFilter, OverrideFilter);
  table.Set(M::RestoreFilter, RestoreFilter);
  table.Set(M::CursorSetTimeout, CursorSetTimeout);
  table.Set(M::CopyRecords, CopyRecords);
  table.Set(M::DeleteRecords, DeleteRecords);
}

}  // namespace tabulon
