// Record messages. The reads, the key reads, insert and modify answer
// combined replies; when their first step fails they answer a plain reply
// with that step's result instead. A reply's record or key is the engine's,
// never a length taken from the request.
#include <algorithm>

#include "net/command_operations.h"
#include "net/messages_cursor.h"
#include "net/messages_record.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// The record step's reply (its data), then the bookmark step.
void SendRecordAndBookmark(TkvCommandCall& call, M message, std::span<const std::byte> record,
                           std::uint32_t cursorId, std::uint32_t bookmarkSize) {
  // The builder writes into this vector, so the vector is declared first and sent only after the
  // last step was added.
  std::vector<std::byte> combined;
  TkvCombinedReplyBuilder builder(combined);
  // The code is a literal 0 because callers come here only after their record step succeeded.
  builder.Add(MessageNumber(message), 0, record);
  // The bookmark is read after the record step, so it belongs to the position at which that step
  // left the cursor.
  AddBookmarkStep(call, builder, cursorId, bookmarkSize);
  call.SendCombined(combined);
}

using StepOperation = std::int32_t (TkvBaseServerEngine::*)(const TkvCaller&, std::uint32_t, std::uint8_t,
                                                            std::vector<std::byte>&);

// Shared by the three reads that differ only in the engine method. StepOperation fixes the
// signature they must have: cursor ID, lock type and a vector for the record. A method with other
// parameters, such as RecordGetForKey, needs its own handler.
template <class Request, class Reply>
void ReadRecord(TkvCommandCall& call, M message, StepOperation operation) {
  const std::string_view tag = LogTagOf(message);
  Request r;
  if (!call.Decode(tag, r)) return;
  call.LogRequest(tag, r);
  Reply reply;
  const std::int32_t code = (call.engine.*operation)(call.caller, r.cursorId, r.lockType, reply.record);
  call.LogResult(reply, code);
  // On failure the client gets one plain code and no bookmark step, so it has to be ready for both
  // shapes of reply.
  if (code != 0) {
    call.SendBytes(code);
    return;
  }
  SendRecordAndBookmark(call, message, reply.record, r.cursorId, r.bookmarkSize);
}

void RecordGet(TkvCommandCall& call) {
  ReadRecord<msg::RecordGetRequest, msg::RecordGetReply>(call, M::RecordGet, &TkvBaseServerEngine::RecordGet);
}
void RecordGetNext(TkvCommandCall& call) {
  ReadRecord<msg::RecordGetNextRequest, msg::RecordGetNextReply>(call, M::RecordGetNext,
                                                                 &TkvBaseServerEngine::RecordGetNext);
}
void RecordGetPrev(TkvCommandCall& call) {
  ReadRecord<msg::RecordGetPrevRequest, msg::RecordGetPrevReply>(call, M::RecordGetPrev,
                                                                 &TkvBaseServerEngine::RecordGetPrev);
}

// Insert and modify: their own result, the record as stored (0x800, read
// without a lock), the bookmark.
template <class Request, class Work>
void WriteRecord(TkvCommandCall& call, M message, Work&& work) {
  const std::string_view tag = LogTagOf(message);
  Request r;
  if (!call.Decode(tag, r)) return;
  call.LogRequest(tag, r);
  // The write happens before any reply is built, and everything after it only reads. A later
  // failure therefore never means that the write failed.
  const std::int32_t code = work(r);
  call.LogCode(code);
  if (code != 0) {
    call.SendBytes(code);
    return;
  }
  std::vector<std::byte> combined;
  TkvCombinedReplyBuilder builder(combined);
  builder.Add(MessageNumber(message), 0);
  std::vector<std::byte> stored;
  // The record is read back through the same cursor instead of echoing r.record, so the client
  // sees what the engine holds after the write. No lock is requested, whatever lock type the
  // insert carried.
  const std::int32_t read = call.engine.RecordGet(call.caller, r.cursorId, kLockNone, stored);
  if (read == 0) call.LogBuffer("Record", stored);
  call.LogStep(LogTagOf(M::RecordGet), read);
  // A failed read back puts its code in this step with no data. If the insert gives 0 and the read
  // gives 5, the reply holds 0, then 5, then the bookmark step.
  builder.Add(MessageNumber(M::RecordGet), read, read == 0 ? std::span<const std::byte>(stored)
                                                           : std::span<const std::byte>());
  AddBookmarkStep(call, builder, r.cursorId, r.bookmarkSize);
  call.SendCombined(combined);
}

void RecordInsert(TkvCommandCall& call) {
  WriteRecord<msg::RecordInsertRequest>(call, M::RecordInsert, [&](const msg::RecordInsertRequest& r) {
    // Insert passes its lock type before the record, while modify passes the record first and then
    // whether to release the lock.
    return call.engine.RecordInsert(call.caller, r.cursorId, r.lockType, r.record);
  });
}

void RecordModify(TkvCommandCall& call) {
  WriteRecord<msg::RecordModifyRequest>(call, M::RecordModify, [&](const msg::RecordModifyRequest& r) {
    return call.engine.RecordModify(call.caller, r.cursorId, r.record, r.releaseLock);
  });
}

// The key reads carry no lock type: they read without a lock.
template <M Message>
void RecordGetForKey(TkvCommandCall& call) {
  using Request = msg::RecordGetForKeyRequestOf<Message>;
  // One body serves RecordGetForKey and RecordGetForKey2. The template argument selects the
  // request layout, the log tag and the number that the reply carries, so the two cannot get mixed
  // up within a call.
  const std::string_view tag = LogTagOf(Message);
  Request r;
  if (!call.Decode(tag, r)) return;
  call.LogRequest(tag, r);
  msg::RecordReply reply;
  // The firstCall flag comes from the client on every request; the handler does not remember
  // whether a key read came before.
  const std::int32_t code = call.engine.RecordGetForKey(call.caller, r.cursorId, r.directKey, r.fieldCount,
                                                        r.partialLength, r.key, r.firstCall, kLockNone, reply.record);
  call.LogResult(reply, code);
  if (code != 0) {
    call.SendBytes(code);
    return;
  }
  SendRecordAndBookmark(call, Message, reply.record, r.cursorId, r.bookmarkSize);
}

void RecordRelLock(TkvCommandCall& call) {
  call.Simple<msg::RecordRelLockRequest, msg::RecordRelLockReply>(
      LogTagOf(M::RecordRelLock), [&](const msg::RecordRelLockRequest& r, auto&) {
        // The allLocks flag is passed on as it is, so how far the release reaches is decided in
        // the engine.
        return call.engine.RecordRelLock(call.caller, r.cursorId, r.allLocks);
      });
}

void RecordDelete(TkvCommandCall& call) {
  call.Simple<msg::RecordDeleteRequest, msg::RecordDeleteReply>(
      LogTagOf(M::RecordDelete), [&](const msg::RecordDeleteRequest& r, msg::RecordDeleteReply& reply) {
        // The requested length goes to the engine only; what is sent back is whatever the engine
        // puts in reply.record.
        return call.engine.RecordDelete(call.caller, r.cursorId, r.recordLength, reply.record);
      });
}

void RecordExtractKey(TkvCommandCall& call) {
  call.Simple<msg::RecordExtractKeyRequest, msg::RecordExtractKeyReply>(
      LogTagOf(M::RecordExtractKey), [&](const msg::RecordExtractKeyRequest& r, msg::RecordExtractKeyReply& reply) {
        // The supplied record is passed even when forCurrentRecord is set, and the engine decides
        // which of the two to use.
        return call.engine.RecordExtractKey(call.caller, r.cursorId, r.forCurrentRecord, r.record, reply.key);
      });
}

void RecordGetBatch(TkvCommandCall& call) {
  call.Simple<msg::RecordGetBatchRequest, msg::RecordGetBatchReply>(
      LogTagOf(M::RecordGetBatch), [&](const msg::RecordGetBatchRequest& r, msg::RecordGetBatchReply& reply) {
        // The reply holds two counts (8 bytes) and the records: ask for no
        // more than fit.
        std::uint32_t count = r.count;
        // Guards the division below. With a record length of 0 the count goes to the engine
        // unchanged.
        if (r.recordLength > 0) {
          // With a limit of 1008 bytes and records of 100, (1008 - 8) / 100 gives 10: a request
          // for 25 is cut to 10, and one for 4 stays 4. If a single record is larger than the room
          // left, the result is 0.
          const std::size_t fit = (call.handler.MaxMessageBytes() - 8) / r.recordLength;
          // The minimum is taken in size_t, and the cast back loses nothing because the result is
          // never above the original 32-bit count.
          count = static_cast<std::uint32_t>(std::min<std::size_t>(count, fit));
        }
        // The number of records read and the last error are reply fields beside the result code,
        // so a client has to look at countGot and not assume that it got what it asked for.
        return call.engine.RecordGetBatch(call.caller, r.cursorId, count, r.recordLength, reply.records,
                                          reply.countGot, reply.lastError);
      });
}

void RecordInsertBatch(TkvCommandCall& call) {
  call.Simple<msg::RecordInsertBatchRequest, msg::RecordInsertBatchReply>(
      LogTagOf(M::RecordInsertBatch),
      [&](const msg::RecordInsertBatchRequest& r, msg::RecordInsertBatchReply& reply) {
        // Besides the overall code, the engine fills reply.results. The count and the record
        // length are passed as received, without the limit applied in RecordGetBatch.
        return call.engine.RecordInsertBatch(call.caller, r.cursorId, r.count, r.records, r.recordLength,
                                             reply.results);
      });
}

void RecordDeleteBatch(TkvCommandCall& call) {
  call.Simple<msg::RecordDeleteBatchRequest, msg::RecordDeleteBatchReply>(
      LogTagOf(M::RecordDeleteBatch),
      [&](const msg::RecordDeleteBatchRequest& r, msg::RecordDeleteBatchReply& reply) {
        // The same shape as the batch insert, with bookmarks in place of records and the bookmark
        // length as the size of one.
        return call.engine.RecordDeleteBatch(call.caller, r.cursorId, r.count, r.bookmarks, r.bookmarkLength,
                                             reply.results);
      });
}

void RecordIsLocked(TkvCommandCall& call) {
  call.Simple<msg::RecordIsLockedRequest, msg::RecordIsLockedReply>(
      LogTagOf(M::RecordIsLocked), [&](const msg::RecordIsLockedRequest& r, msg::RecordIsLockedReply& reply) {
        // The question is about the given lock type, and the answer is in reply.flag, separate
        // from the result code.
        return call.engine.RecordIsLocked(call.caller, r.cursorId, r.lockType, reply.flag);
      });
}

}  // namespace

// The key read is entered twice, once for each instantiation of its template; the other handlers
// have one entry.
void AddRecordOperations(TkvCommandTable& table) {
  table.Set(M::RecordGet, RecordGet);
  table.Set(M::RecordGetNext, RecordGetNext);
  table.Set(M::RecordGetPrev, RecordGetPrev);
  table.Set(M::RecordRelLock, RecordRelLock);
  table.Set(M::RecordDelete, RecordDelete);
  table.Set(M::RecordInsert, RecordInsert);
  table.Set(M::RecordModify, RecordModify);
  table.Set(M::RecordExtractKey, RecordExtractKey);
  table.Set(M::RecordGetForKey, RecordGetForKey<M::RecordGetForKey>);
  table.Set(M::RecordGetBatch, RecordGetBatch);
  table.Set(M::RecordInsertBatch, RecordInsertBatch);
  table.Set(M::RecordGetForKey2, RecordGetForKey<M::RecordGetForKey2>);
  table.Set(M::RecordDeleteBatch, RecordDeleteBatch);
  table.Set(M::RecordIsLocked, RecordIsLocked);
}

}  // namespace tabulon
