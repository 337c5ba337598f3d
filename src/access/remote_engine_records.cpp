// The remote engine's record and BLOB operations.
#include "access/remote_engine_calls.h"

namespace tabulon {

// Shared body of RecordGet, RecordGetNext and RecordGetPrev, which differ only in the request type
// they pass. Request needs the four fields filled below and a static kMessage. The output record
// is assigned only after the reply has passed its length check, so a caller's buffer keeps its old
// contents on an error return.
template <class Request>
std::int32_t TkvRemoteServerEngine::ReadRecord(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::uint8_t lockType, std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    // CursorFor reports a failed lookup through code, so a null cursor ends the call with that
    // code and nothing is sent. The other cursor operations open with the same two steps.
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    Request request;
    request.cursorId = cursorId;
    // Record and bookmark sizes are taken from the cursor's proxy because the caller passes
    // neither. The reply is measured against the same RecordLength() further down.
    request.recordLength = cursor->RecordLength();
    request.bookmarkSize = cursor->BookmarkSize();
    request.lockType = lockType;
    // A kept record (the step after an insert or modify) was read without a
    // lock: a read that asks a write lock goes to the server.
    const bool locking = Request::kMessage == TkvMessage::RecordGet && lockType == kLockWrite;
    msg::RecordReply reply;
    // RecordGet with kLockWrite selects Drop. RecordGet with another lock type selects Take, and
    // so do the next and previous reads, whatever lock type they carry in the request.
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut(),
                locking ? TkvKeptUse::Drop : TkvKeptUse::Take);
    if (code != 0) return code;
    // A reply can decode well and still hold the wrong number of bytes. With a record length of
    // 120, a reply of 119 bytes gives kBadReplyResult, so callers may rely on the exact length
    // after a return of 0.
    if (reply.record.size() != cursor->RecordLength()) return kBadReplyResult;
    record = std::move(reply.record);
    return 0;
  });
}

// Here recordLength is a switch as well as a size: zero deletes without asking for the old record,
// any other value asks for it back. With zero the caller's record is left as it was, even on
// success.
std::int32_t TkvRemoteServerEngine::RecordDelete(const TkvCaller& caller, std::uint32_t cursorId,
                                                 std::uint32_t recordLength, std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RecordDeleteRequest request;
    request.cursorId = cursorId;
    request.recordLength = recordLength;
    msg::RecordDeleteReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    // A record is answered only when one was asked for, at the table's
    // length.
    const std::size_t expected = recordLength == 0 ? 0 : cursor->RecordLength();
    // For a table with 80-byte records, a recordLength of 0 expects an empty record and a
    // recordLength of 80 expects 80 bytes. The check runs after the server has reported success,
    // so kBadReplyResult from here does not mean that the record is still in the table.
    if (reply.record.size() != expected) return kBadReplyResult;
    if (recordLength != 0) record = std::move(reply.record);
    return 0;
  });
}

// The bookmarks lie end to end in one block, bookmarkSize bytes each, and that size comes from the
// caller, not from the cursor. Results are cleared before the first step that can fail, so after
// an error the caller finds an empty list and not the one of an earlier batch.
std::int32_t TkvRemoteServerEngine::RecordDeleteBatch(const TkvCaller& caller, std::uint32_t cursorId,
                                                      std::uint32_t count, std::span<const std::byte> bookmarks,
                                                      std::uint32_t bookmarkSize, std::vector<std::int32_t>& results) {
  results.clear();
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    // The product is formed in 64 bits so that it cannot wrap. A count of 65536 with a size of
    // 65536 would be 0 in 32 bits and would pass the test below with an empty span.
    const std::uint64_t bytes = std::uint64_t{count} * bookmarkSize;
    if (bytes > bookmarks.size()) return result::InvalidParameter;
    msg::RecordDeleteBatchRequest request;
    request.cursorId = cursorId;
    request.count = count;
    request.bookmarkLength = bookmarkSize;
    // Only the bytes that count covers are copied. With 3 bookmarks of 24 bytes in a span of 100,
    // the request carries 72 bytes and the rest is ignored.
    request.bookmarks.assign(bookmarks.begin(), bookmarks.begin() + static_cast<std::ptrdiff_t>(bytes));
    msg::RecordDeleteBatchReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    // One result for each bookmark lets the caller match them by position. The entries themselves
    // are not looked at here, so a return of 0 covers the call as a whole and the caller has to
    // read the list for the single records.
    if (reply.results.size() != count) return kBadReplyResult;
    results = std::move(reply.results);
    return 0;
  });
}

// Both the flag and the record bytes are forwarded as given. Nothing here checks one against the
// other, so the choice between the current record and the passed one is left to the server.
std::int32_t TkvRemoteServerEngine::RecordExtractKey(const TkvCaller& caller, std::uint32_t cursorId,
                                                     bool forCurrentRecord, std::span<const std::byte> record,
                                                     std::vector<std::byte>& key) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RecordExtractKeyRequest request;
    request.cursorId = cursorId;
    // A bookmark is counted as a header followed by the key, so the key length is what remains
    // after the header: a bookmark 10 bytes longer than the header gives a key of 10. The
    // subtraction is unsigned and relies on BookmarkSize() being at least the header size. The
    // reply's key must have exactly this length.
    request.keyLength = cursor->BookmarkSize() - static_cast<std::uint32_t>(kBookmarkHeaderSize);
    request.forCurrentRecord = forCurrentRecord;
    request.record.assign(record.begin(), record.end());
    msg::RecordExtractKeyReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    if (reply.key.size() != request.keyLength) return kBadReplyResult;
    key = std::move(reply.key);
    return 0;
  });
}

// This is the one request type for which ReadRecord lets the lock type decide how a kept record is
// used.
std::int32_t TkvRemoteServerEngine::RecordGet(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                              std::vector<std::byte>& record) {
  return ReadRecord<msg::RecordGetRequest>(caller, cursorId, lockType, record);
}

std::int32_t TkvRemoteServerEngine::RecordGetNext(const TkvCaller& caller, std::uint32_t cursorId,
                                                  std::uint8_t lockType, std::vector<std::byte>& record) {
  return ReadRecord<msg::RecordGetNextRequest>(caller, cursorId, lockType, record);
}

std::int32_t TkvRemoteServerEngine::RecordGetPrev(const TkvCaller& caller, std::uint32_t cursorId,
                                                  std::uint8_t lockType, std::vector<std::byte>& record) {
  return ReadRecord<msg::RecordGetPrevRequest>(caller, cursorId, lockType, record);
}

// Records come back end to end in one buffer, recordLength bytes each, with the length taken from
// the caller. Fewer records than wanted is a normal answer, so callers must go by countGot. The
// three outputs are set together, after the reply has been checked.
std::int32_t TkvRemoteServerEngine::RecordGetBatch(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::uint32_t countWanted, std::uint32_t recordLength,
                                                   std::vector<std::byte>& records, std::uint32_t& countGot,
                                                   std::int32_t& firstError) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RecordGetBatchRequest request;
    request.cursorId = cursorId;
    request.count = countWanted;
    request.recordLength = recordLength;
    msg::RecordGetBatchReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    // No more records than asked, and no more than the reply carries.
    if (reply.countGot > countWanted ||
        std::uint64_t{reply.countGot} * recordLength > reply.records.size()) {
      // With 10 records of 50 bytes wanted, a countGot of 4 needs at least 200 bytes in the reply.
      // A countGot of 11, or of 4 with 199 bytes, ends here with the outputs untouched.
      return kBadReplyResult;
    }
    // Bytes after the last counted record are cut off, so the buffer size is exactly countGot
    // times recordLength. A reply of 500 bytes with 4 records of 50 becomes 200. After the check
    // above, this can only shrink the buffer or leave it alone.
    reply.records.resize(std::size_t{reply.countGot} * recordLength);
    records = std::move(reply.records);
    countGot = reply.countGot;
    firstError = reply.lastError;
    return 0;
  });
}

// Looks up a record by key, with firstCall deciding which of two messages goes out. Both are
// answered with the same reply type, so the length check and the handover of the record are shared
// after the branch.
std::int32_t TkvRemoteServerEngine::RecordGetForKey(const TkvCaller& caller, std::uint32_t cursorId, bool directKey,
                                                    std::uint32_t fieldCount, std::uint32_t partialLength,
                                                    std::span<const std::byte> key, bool firstCall, std::uint8_t,
                                                    std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    // A first call is "RecordGetForKey"; a later one carries its flag in
    // "RecordGetForKey2". Neither carries a lock type: the server reads
    // without a lock.
    const auto fill = [&](auto& request) {
      // The lambda is generic because the two requests are distinct types with the same field
      // names. The key description (directKey, fieldCount, partialLength and the key bytes) is
      // passed on without being checked against each other.
      request.cursorId = cursorId;
      request.directKey = directKey;
      request.fieldCount = fieldCount;
      request.partialLength = partialLength;
      request.recordLength = cursor->RecordLength();
      request.bookmarkSize = cursor->BookmarkSize();
      request.firstCall = firstCall;
      request.key.assign(key.begin(), key.end());
    };
    msg::RecordReply reply;
    if (firstCall) {
      msg::RecordGetForKeyRequest request;
      fill(request);
      code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    } else {
      msg::RecordGetForKey2Request request;
      fill(request);
      code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    }
    if (code != 0) return code;
    if (reply.record.size() != cursor->RecordLength()) return kBadReplyResult;
    record = std::move(reply.record);
    return 0;
  });
}

// The record is sent as it stands; its size is not compared with the cursor's record length here.
// No data is handed back, so the returned code is the whole outcome.
std::int32_t TkvRemoteServerEngine::RecordInsert(const TkvCaller& caller, std::uint32_t cursorId,
                                                 std::uint8_t lockType, std::span<const std::byte> record) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RecordInsertRequest request;
    request.cursorId = cursorId;
    request.bookmarkSize = cursor->BookmarkSize();
    request.lockType = lockType;
    request.record.assign(record.begin(), record.end());
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// Records lie end to end, recordLength bytes each, and the results answer them by position. As in
// RecordDeleteBatch, the results are cleared first and filled only from a reply that has one entry
// per record.
std::int32_t TkvRemoteServerEngine::RecordInsertBatch(const TkvCaller& caller, std::uint32_t cursorId,
                                                      std::uint32_t count, std::span<const std::byte> records,
                                                      std::uint32_t recordLength, std::vector<std::int32_t>& results) {
  results.clear();
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    // Refused before anything is sent: records that are not there, as the
    // local engine refuses them, then a batch above what a request carries.
    const std::uint64_t bytes = std::uint64_t{count} * recordLength;
    // The product is 64 bits wide, so a large count cannot wrap round these two limits. If a batch
    // is both short of data and too large, InvalidParameter wins because it is tested first. A
    // batch of exactly kMaxInsertBatchBytes is still accepted.
    if (bytes > records.size()) return result::InvalidParameter;
    if (bytes > kMaxInsertBatchBytes) return result::BatchTooLarge;
    // "RecordInsertBatch" is 0x80A; 0x80D would have the server delete the
    // records its bookmarks name.
    msg::RecordInsertBatchRequest request;
    request.cursorId = cursorId;
    request.count = count;
    request.recordLength = recordLength;
    request.records.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(bytes));
    msg::RecordInsertBatchReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    if (reply.results.size() != count) return kBadReplyResult;
    results = std::move(reply.results);
    return 0;
  });
}

// The answer goes into locked only when the code is 0, so a caller must test the code before it
// reads the flag. The flag tells the state at the time the server answered.
std::int32_t TkvRemoteServerEngine::RecordIsLocked(const TkvCaller& caller, std::uint32_t cursorId,
                                                   std::uint8_t lockType, bool& locked) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RecordIsLockedRequest request;
    request.cursorId = cursorId;
    request.lockType = lockType;
    msg::RecordIsLockedReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) locked = reply.flag;
    return code;
  });
}

// The wish to release the lock travels in the same request as the new record, so it needs no
// second message. As with RecordInsert, the size of the record is not checked here.
std::int32_t TkvRemoteServerEngine::RecordModify(const TkvCaller& caller, std::uint32_t cursorId,
                                                 std::span<const std::byte> record, bool releaseLock) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RecordModifyRequest request;
    request.cursorId = cursorId;
    request.bookmarkSize = cursor->BookmarkSize();
    request.releaseLock = releaseLock;
    request.record.assign(record.begin(), record.end());
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// Sends the release and returns the server's code. The allLocks flag is passed on without any lock
// state being looked up or changed in this method.
std::int32_t TkvRemoteServerEngine::RecordRelLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::RecordRelLockRequest request;
    request.cursorId = cursorId;
    request.allLocks = allLocks;
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// ---- BLOBs ----------------------------------------------------------------------------

namespace {

// Fills the two fields that requests on an existing BLOB have in common. Other fields keep what
// the request type gives them, so a caller with more to say, such as TruncateBLOB with its new
// length, must set them before sending.
template <class Request>
Request BlobRequestOf(std::uint32_t cursorId, std::uint64_t blobNumber) {
  Request request;
  request.cursorId = cursorId;
  request.blobNumber = blobNumber;
  return request;
}

}  // namespace

// The number of the new BLOB comes from the server, so this request is filled by hand and not by
// BlobRequestOf, which needs a number. The output is written only when the code is 0.
std::int32_t TkvRemoteServerEngine::CreateBLOB(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::uint64_t& blobNumber) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::CreateBLOBRequest request;
    request.cursorId = cursorId;
    msg::CreateBLOBReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) blobNumber = reply.blobNumber;
    return code;
  });
}

// The request has nothing beyond the cursor and the BLOB number, so it is built in place within
// the call.
std::int32_t TkvRemoteServerEngine::DeleteBLOB(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::uint64_t blobNumber) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    return CallNoData(cursor->Client(), BlobRequestOf<msg::DeleteBLOBRequest>(cursorId, blobNumber), cursorId,
                      cursor->TimeOut());
  });
}

// The listing is handed over as raw bytes. No size is tested, since the caller states none that
// the reply could be held against.
std::int32_t TkvRemoteServerEngine::ListBLOBSegments(const TkvCaller& caller, std::uint32_t cursorId,
                                                     std::uint64_t blobNumber, std::vector<std::byte>& listing) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::ListBLOBSegmentsReply reply;
    code = Call(cursor->Client(), BlobRequestOf<msg::ListBLOBSegmentsRequest>(cursorId, blobNumber), reply, cursorId,
                cursor->TimeOut());
    if (code == 0) listing = std::move(reply.listing);
    return code;
  });
}

// A read may return fewer bytes than asked for, so the size of data tells the caller how much was
// read. Offset and length go to the server unchecked.
std::int32_t TkvRemoteServerEngine::ReadBLOB(const TkvCaller& caller, std::uint32_t cursorId,
                                             std::uint64_t blobNumber, std::uint32_t offset, std::uint32_t length,
                                             std::vector<std::byte>& data) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::ReadBLOBRequest request;
    request.cursorId = cursorId;
    request.blobNumber = blobNumber;
    request.offset = offset;
    request.length = length;
    msg::ReadBLOBReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code != 0) return code;
    // Only the upper bound is tested. For a length of 1000, a reply of 300 bytes or of none is
    // accepted, while 1001 bytes are refused before they reach the caller's buffer.
    if (reply.data.size() > length) return kBadReplyResult;
    data = std::move(reply.data);
    return 0;
  });
}

// The request is a named variable, unlike in DeleteBLOB, because readOnly has to be added to it
// before it is sent.
std::int32_t TkvRemoteServerEngine::FreeBLOB(const TkvCaller& caller, std::uint32_t cursorId,
                                             std::uint64_t blobNumber, bool readOnly) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    auto request = BlobRequestOf<msg::FreeBLOBRequest>(cursorId, blobNumber);
    request.readOnly = readOnly;
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// A failed call leaves length as it was, so a caller cannot tell an error from the length alone
// and must look at the code.
std::int32_t TkvRemoteServerEngine::GetBLOBLength(const TkvCaller& caller, std::uint32_t cursorId,
                                                  std::uint64_t blobNumber, std::uint32_t& length) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::GetBLOBLengthReply reply;
    code = Call(cursor->Client(), BlobRequestOf<msg::GetBLOBLengthRequest>(cursorId, blobNumber), reply, cursorId,
                cursor->TimeOut());
    if (code == 0) length = reply.length;
    return code;
  });
}

// The new length is not compared with the present one here; the server's code tells whether the
// request was accepted.
std::int32_t TkvRemoteServerEngine::TruncateBLOB(const TkvCaller& caller, std::uint32_t cursorId,
                                                 std::uint64_t blobNumber, std::uint32_t newLength) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    auto request = BlobRequestOf<msg::TruncateBLOBRequest>(cursorId, blobNumber);
    request.newLength = newLength;
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// The whole span is copied into a single request, with offset giving the place of its first byte
// in the BLOB. No count of bytes written comes back, only the code.
std::int32_t TkvRemoteServerEngine::WriteBLOB(const TkvCaller& caller, std::uint32_t cursorId,
                                              std::uint64_t blobNumber, std::uint32_t offset,
                                              std::span<const std::byte> data) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    auto request = BlobRequestOf<msg::WriteBLOBRequest>(cursorId, blobNumber);
    request.offset = offset;
    request.data.assign(data.begin(), data.end());
    return CallNoData(cursor->Client(), request, cursorId, cursor->TimeOut());
  });
}

// Only the name is sent: no file is opened or checked for here. The server answers with the BLOB
// number, which is stored only when the code is 0.
std::int32_t TkvRemoteServerEngine::AddFileBLOB(const TkvCaller& caller, std::uint32_t cursorId,
                                                std::string_view fileName, std::uint64_t& blobNumber) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto cursor = CursorFor(caller, cursorId, code);
    if (!cursor) return code;
    msg::AddFileBLOBRequest request;
    request.cursorId = cursorId;
    request.fileName = fileName;
    msg::AddFileBLOBReply reply;
    code = Call(cursor->Client(), request, reply, cursorId, cursor->TimeOut());
    if (code == 0) blobNumber = reply.blobNumber;
    return code;
  });
}

}  // namespace tabulon
