// The remote engine's cursor operations.
#include "access/remote_engine_calls.h"

namespace tabulon {

namespace {

// For the requests that need nothing beyond the cursor's id. The message type has to be named at
// the call, because it cannot be deduced from the argument.
template <class Request>
Request CursorRequest(std::uint32_t cursorId) {
  Request request;
  request.cursorId = cursorId;
  return request;
}

}  // namespace

// The server makes the clone, then a local object is built to match it. The new id reaches the
// caller only after that object is listed, so a failure leaves newCursorId unchanged.
std::int32_t TkvRemoteServerEngine::CursorClone(const TkvCaller& caller, std::uint32_t cursorId,
                                                std::uint8_t openMode, std::uint32_t& newCursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::CursorCloneRequest request;
    request.cursorId = cursorId;
    request.openMode = openMode;
    msg::CursorCloneReply reply;
    // Sent for the source cursor, under its id and its timeout, since the clone has no id yet.
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    // Everything but the id and the open mode comes from the local source object: database, table
    // name, dictionary, index, timeout, share mode and the simple flag. The open mode is the one
    // asked for, so a clone may differ from its source there.
    auto clone = std::make_shared<TKVProxyCursor>(cursor->DatabasePtr(), reply.newCursorId, cursor->TableName(),
                                                  cursor->Dictionary(), cursor->IndexNumber(), cursor->TimeOut(),
                                                  openMode, cursor->ShareMode(), cursor->Simple());
    // Taken only after the reply is in and the object is built, so other threads wait for no more
    // than the insertion.
    std::unique_lock lock(listsMutex_);
    cursors_[reply.newCursorId] = std::move(clone);
    newCursorId = reply.newCursorId;
    return 0;
  });
}

// Closes on the server first and forgets the local entry second, so a cursor the server refuses to
// close can still be used and closed again.
std::int32_t TkvRemoteServerEngine::CursorClose(const TkvCaller& caller, std::uint32_t cursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    // The closing and removing operations pass this extra true, which the other cursor operations
    // leave off; the code below goes on to deal with a client whose connection has gone.
    const auto cursor = CursorFor(caller, cursorId, code, true);
    if (!cursor) return code;
    TKVProxyClient& client = cursor->Client();
    // Without a connection there is nobody to ask, so only the local entry is dropped and the
    // close succeeds.
    if (!client.ConnectionGone()) {
      code = CallNoData(client, CursorRequest<msg::CursorCloseRequest>(cursorId), cursorId, cursor->TimeOut());
      // The connection is tested again because it may have been lost during the request. In that
      // case the error is dropped and the cursor is forgotten; with the connection still up, the
      // error goes back and the entry stays.
      if (code != 0 && !client.ConnectionGone()) return code;
    }
    ForgetCursor(cursorId);
    return 0;
  });
}

// The server does the comparing, since only it can read what the bookmarks mean for this cursor's
// order. The result argument is written on success only.
std::int32_t TkvRemoteServerEngine::CompareBookmarks(const TkvCaller& caller, std::uint32_t cursorId,
                                                     std::span<const std::byte> bookmark1,
                                                     std::span<const std::byte> bookmark2,
                                                     std::int32_t& comparison) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    // One size field carries both: bookmarks of two sizes cannot be one
    // cursor's.
    if (bookmark1.size() != bookmark2.size()) return result::BookmarkMismatch;
    msg::CompareBookmarksRequest request;
    request.cursorId = cursorId;
    // Taken from the first bookmark but valid for both, because the sizes were found equal above.
    // Two bookmarks of 24 bytes travel with one size of 24, while 24 and 20 never get this far.
    request.bookmarkSize = static_cast<std::uint32_t>(bookmark1.size());
    request.bookmark1.assign(bookmark1.begin(), bookmark1.end());
    request.bookmark2.assign(bookmark2.begin(), bookmark2.end());
    msg::CompareBookmarksReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) comparison = reply.comparison;
    return code;
  });
}

// Both cursors stay on the server and the records move there; only the two ids and the blob flag
// are sent.
std::int32_t TkvRemoteServerEngine::CopyRecords(const TkvCaller& caller, std::uint32_t sourceCursorId,
                                                std::uint32_t destinationCursorId, bool copyBlobs) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto source = CursorFor(caller, sourceCursorId, code);
    if (!source) return code;
    // The destination is looked up on behalf of the source's client, not the original caller. One
    // connection carries the request, so both cursors have to belong to the client behind it; a
    // caller allowed to use several clients cannot mix them here.
    if (!CursorFor(TkvCaller::Client(source->Client().Id()), destinationCursorId, code)) return code;
    msg::CopyRecordsRequest request;
    request.sourceCursorId = sourceCursorId;
    request.destinationCursorId = destinationCursorId;
    request.copyBlobs = copyBlobs;
    // The source decides the object id, the connection and the wait. For a long copy it is the
    // source's timeout that has to be long enough; the destination's has no effect.
    return CallNoData(source->Client(), request, sourceCursorId, source->TimeOut());
  });
}

// Which records go is decided on the server from the state of its cursor, so the request needs
// only the id.
std::int32_t TkvRemoteServerEngine::DeleteRecords(const TkvCaller& caller, std::uint32_t cursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    return CallNoData(cursor->Client(), CursorRequest<msg::DeleteRecordsRequest>(cursorId), cursorId,
                      cursor->TimeOut());
  });
}

// The local cursor knows how long its bookmark is; that length is asked for first and then used to
// check the reply.
std::int32_t TkvRemoteServerEngine::GetBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                                std::vector<std::byte>& bookmark) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::GetBookmarkRequest request;
    request.cursorId = cursorId;
    request.bookmarkSize = cursor->BookmarkSize();
    msg::GetBookmarkReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    // A length other than the one asked for means the reply does not fit the request. If 24 bytes
    // were asked for and 20 came, the result is kBadReplyResult and the caller's bookmark is not
    // touched.
    if (reply.bookmark.size() != cursor->BookmarkSize()) return kBadReplyResult;
    bookmark = std::move(reply.bookmark);
    return 0;
  });
}

// Answered from the local cursor without a request.
std::int32_t TkvRemoteServerEngine::GetBookmarkSize(const TkvCaller& caller, std::uint32_t cursorId,
                                                    std::uint32_t& size) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    // SwitchToIndex changes the cursor's index under this same mutex, so the size is not read in
    // the middle of that change.
    std::lock_guard one(cursor->Client().RequestMutex());
    size = cursor->BookmarkSize();
    return 0;
  });
}

// The listing is moved out as raw bytes and is not interpreted here. On failure the caller's
// vector keeps its old content.
std::int32_t TkvRemoteServerEngine::CursorGetBLOBFreeSpace(const TkvCaller& caller, std::uint32_t cursorId,
                                                           bool inMemory, std::vector<std::byte>& listing) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::CursorGetBLOBFreeSpaceRequest request;
    request.cursorId = cursorId;
    request.inMemory = inMemory;
    msg::CursorGetBLOBFreeSpaceReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) listing = std::move(reply.listing);
    return code;
  });
}

// Two timeouts are in play: timeoutMs is part of the message and belongs to the filter, while the
// wait for the answer is bounded by the cursor's own timeout. The cursor's stored timeout is not
// changed.
std::int32_t TkvRemoteServerEngine::OverrideFilter(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::span<const std::byte> filter, std::int32_t timeoutMs) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::OverrideFilterRequest request;
    request.cursorId = cursorId;
    request.timeoutMs = timeoutMs;
    request.filter.assign(filter.begin(), filter.end());
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// The range lives with the server's cursor. The local object holds no copy of it, so there is
// nothing to undo on this side.
std::int32_t TkvRemoteServerEngine::ResetRange(const TkvCaller& caller, std::uint32_t cursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    return CallNoData(cursor->Client(), CursorRequest<msg::ResetRangeRequest>(cursorId), cursorId, cursor->TimeOut());
  });
}

// Counterpart of OverrideFilter. The filter to return to is not sent, because no copy of it is
// kept here.
std::int32_t TkvRemoteServerEngine::RestoreFilter(const TkvCaller& caller, std::uint32_t cursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    return CallNoData(cursor->Client(), CursorRequest<msg::RestoreFilterRequest>(cursorId), cursorId,
                      cursor->TimeOut());
  });
}

// Flattens the two range ends into one message: fields ending in 1 are the start, those ending in
// 2 the end. Exchanging them would still be sent without complaint, as nothing here compares the
// keys.
std::int32_t TkvRemoteServerEngine::SetRange(const TkvCaller& caller, std::uint32_t cursorId, bool directKey,
                                             const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::SetRangeRequest request;
    request.cursorId = cursorId;
    // One flag for both ends, so a range cannot mix a direct key at one end with field values at
    // the other.
    request.directKey = directKey;
    request.fieldCount1 = start.fieldCount;
    request.partialLength1 = start.partialLength;
    // The key bytes are copied as they are. An empty key becomes an empty block and is not treated
    // as a missing end here.
    request.key1.assign(start.key.begin(), start.key.end());
    request.inclusive1 = start.inclusive;
    request.fieldCount2 = end.fieldCount;
    request.partialLength2 = end.partialLength;
    request.key2.assign(end.key.begin(), end.key.end());
    request.inclusive2 = end.inclusive;
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

std::int32_t TkvRemoteServerEngine::CursorSetTimeout(const TkvCaller& caller, std::uint32_t cursorId,
                                                     std::int32_t timeoutMs) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::CursorSetTimeoutRequest request;
    request.cursorId = cursorId;
    request.timeoutMs = timeoutMs;
    // The old timeout still bounds this request. The local value follows only when the server has
    // accepted the new one, so both sides go on with the same number after a refusal.
    code = CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
    if (code == 0) cursor->SetTimeOut(timeoutMs);
    return code;
  });
}

// The position is kept by the server's cursor, so the code of the request is all that comes back.
std::int32_t TkvRemoteServerEngine::SetToBegin(const TkvCaller& caller, std::uint32_t cursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    return CallNoData(cursor->Client(), CursorRequest<msg::SetToBeginRequest>(cursorId), cursorId, cursor->TimeOut());
  });
}

// The bytes go out as given, whatever their length; no check against the cursor's bookmark size is
// made before sending.
std::int32_t TkvRemoteServerEngine::SetToBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                                  std::span<const std::byte> bookmark) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::SetToBookmarkRequest request;
    request.cursorId = cursorId;
    request.bookmark.assign(bookmark.begin(), bookmark.end());
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// The destination is the cursor being moved, so it is resolved first and supplies the connection,
// the object id and the timeout. The source is only read for its position.
std::int32_t TkvRemoteServerEngine::SetToCursor(const TkvCaller& caller, std::uint32_t destinationCursorId,
                                                std::uint32_t sourceCursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto destination = CursorFor(caller, destinationCursorId, code);
    if (!destination) return code;
    // As in CopyRecords, the second cursor must belong to the client of the first, because a
    // single connection carries both ids.
    if (!CursorFor(TkvCaller::Client(destination->Client().Id()), sourceCursorId, code)) return code;
    msg::SetToCursorRequest request;
    request.destinationCursorId = destinationCursorId;
    request.sourceCursorId = sourceCursorId;
    return CallNoData(destination->Client(), request, destinationCursorId, destination->TimeOut());
  });
}

std::int32_t TkvRemoteServerEngine::SetToEnd(const TkvCaller& caller, std::uint32_t cursorId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    return CallNoData(cursor->Client(), CursorRequest<msg::SetToEndRequest>(cursorId), cursorId, cursor->TimeOut());
  });
}

// All search settings pass through unchanged; this side neither checks the key against the index
// nor fills in missing parts, so fieldCount and partialLength must already suit the key given.
std::int32_t TkvRemoteServerEngine::SetToKey(const TkvCaller& caller, std::uint32_t cursorId,
                                             std::uint8_t searchAction, bool directKey, std::uint32_t fieldCount,
                                             std::uint32_t partialLength, std::span<const std::byte> key) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::SetToKeyRequest request;
    request.cursorId = cursorId;
    request.searchAction = searchAction;
    request.directKey = directKey;
    request.fieldCount = fieldCount;
    request.partialLength = partialLength;
    request.key.assign(key.begin(), key.end());
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// Switches the server's cursor and then repeats the choice on the local object, whose index number
// is passed on to clones. A refused switch leaves the local index alone.
std::int32_t TkvRemoteServerEngine::SwitchToIndex(const TkvCaller& caller, std::uint32_t cursorId,
                                                  std::string_view indexName, std::uint32_t indexNumber,
                                                  bool positionOnRecord) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::SwitchToIndexRequest request;
    request.cursorId = cursorId;
    request.indexName = indexName;
    request.indexNumber = indexNumber;
    request.positionOnRecord = positionOnRecord;
    code = CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    // GetBookmarkSize reads the cursor under this mutex, so the new index has to be set under it
    // too.
    std::lock_guard one(cursor->Client().RequestMutex());
    // A name that is found wins over the number: if it stands at 2 in the dictionary and
    // indexNumber is 0, the local index becomes 2. An empty name skips the search, and an empty or
    // unknown name leaves the number given by the caller.
    const std::int32_t byName = indexName.empty() ? -1 : cursor->Dictionary().FindIndex(indexName);
    cursor->SetIndex(byName >= 0 ? byName : static_cast<std::int32_t>(indexNumber));
    return 0;
  });
}

// Like OverrideFilter, it sends timeoutMs along with the filter and waits by the cursor's timeout.
// The filter bytes are copied into the request and not kept on the local cursor afterwards.
std::int32_t TkvRemoteServerEngine::SetFilter(const TkvCaller& caller, std::uint32_t cursorId,
                                              std::span<const std::byte> filter, std::int32_t timeoutMs) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::SetFilterRequest request;
    request.cursorId = cursorId;
    request.timeoutMs = timeoutMs;
    request.filter.assign(filter.begin(), filter.end());
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

}  // namespace tabulon
