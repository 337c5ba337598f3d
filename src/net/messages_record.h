// Record messages (0x800 to 0x80E). The reads, insert, modify and key
// reads are answered with combined replies: their first step carries the
// record (the reply types below), then 0x800 (after insert and modify) and
// 0x703 the bookmark (GetBookmarkReply). "RecordGetForKey2" carries its
// first-call flag right after the bookmark size, before the key data; the
// key reads carry no lock type. The batch inserts and deletes answer one
// 32-bit result per item.
#pragma once

#include <cstdint>
#include <vector>

#include "net/message_codec.h"
#include "net/messages_table.h"

namespace tabulon::msg {

// Describes the payloads of the messages that read, write, lock and delete records through a
// cursor, singly or in batches. Each struct's Fields, its own or inherited, walks the members in
// wire order for a visitor, so reordering the calls changes the protocol. Variable data is framed
// in three ways: it runs to the end of the message, its size is sent ahead of it, or a count and
// an item length sent earlier give its extent. Requests and replies of the same shape share a
// base, and the derived structs add the message number.
struct RecordReply {
  std::vector<std::byte> record;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Record", m.record);
  }
  bool operator==(const RecordReply&) const = default;
};

// Common request of the get, next and previous reads, which differ only in message number. The
// caller states the record length and bookmark size it works with, since the reply's record has no
// length field of its own.
struct RecordReadRequest {
  std::uint32_t cursorId = 0;
  std::uint32_t recordLength = 0;
  std::uint32_t bookmarkSize = 0;
  std::uint8_t lockType = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("RecordLength", m.recordLength);
    v.U32("BookmarkSize", m.bookmarkSize);
    v.U8("LockType", m.lockType);
  }
  bool operator==(const RecordReadRequest&) const = default;
};

struct RecordGetRequest : RecordReadRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGet;
};
struct RecordGetReply : RecordReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGet;
};
struct RecordGetNextRequest : RecordReadRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetNext;
};
struct RecordGetNextReply : RecordReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetNext;
};
struct RecordGetPrevRequest : RecordReadRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetPrev;
};
struct RecordGetPrevReply : RecordReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetPrev;
};

// The flag travels as a field of its own after the cursor, so both kinds of release use the same
// message and layout.
struct RecordRelLockRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordRelLock;
  std::uint32_t cursorId = 0;
  bool allLocks = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.Flag("AllLocks", m.allLocks);
  }
  bool operator==(const RecordRelLockRequest&) const = default;
};
using RecordRelLockReply = TkvNoData<TkvMessage::RecordRelLock>;

// A record length of 0 asks for no record back.
struct RecordDeleteRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordDelete;
  std::uint32_t cursorId = 0;
  std::uint32_t recordLength = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("RecordLength", m.recordLength);
  }
  bool operator==(const RecordDeleteRequest&) const = default;
};
// The record runs to the end of the message, so a reply without a record is simply an empty
// vector.
struct RecordDeleteReply : RecordReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordDelete;
};

struct RecordInsertRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordInsert;
  std::uint32_t cursorId = 0;
  std::uint32_t bookmarkSize = 0;
  std::uint8_t lockType = 0;
  // There is no separate length member: the vector's size is the record length, so the two cannot
  // disagree when a message is built.
  std::vector<std::byte> record;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    // SizeOf stands where the length goes on the wire, while the bytes follow only after the
    // bookmark size and lock type. A 100-byte record gives a RecordLength of 100 here and 100
    // bytes at Data below.
    v.SizeOf("RecordLength", m.record);
    v.U32("BookmarkSize", m.bookmarkSize);
    v.U8("LockType", m.lockType);
    // Pairs with the SizeOf call above on the same vector; the length has to come first so that a
    // decoder knows how many bytes belong to the record.
    v.Data("Record", m.record);
  }
  bool operator==(const RecordInsertRequest&) const = default;
};
using RecordInsertReply = TkvNoData<TkvMessage::RecordInsert>;

struct RecordModifyRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordModify;
  std::uint32_t cursorId = 0;
  std::uint32_t bookmarkSize = 0;
  // Takes the place that lockType has in RecordInsertRequest; the rest of the layout is the same,
  // so the two are easy to mix up.
  bool releaseLock = false;
  std::vector<std::byte> record;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.SizeOf("RecordLength", m.record);
    v.U32("BookmarkSize", m.bookmarkSize);
    v.Flag("ReleaseLock", m.releaseLock);
    v.Data("Record", m.record);
  }
  bool operator==(const RecordModifyRequest&) const = default;
};
using RecordModifyReply = TkvNoData<TkvMessage::RecordModify>;

struct RecordExtractKeyRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordExtractKey;
  std::uint32_t cursorId = 0;
  std::uint32_t keyLength = 0;
  bool forCurrentRecord = false;
  std::vector<std::byte> record;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("KeyLength", m.keyLength);
    v.Flag("ForCurrentRecord", m.forCurrentRecord);
    // Unlike insert and modify, no record length is sent: the record is whatever follows the flag,
    // possibly nothing. KeyLength above describes the key, not these bytes.
    v.Rest("Record", m.record);
  }
  bool operator==(const RecordExtractKeyRequest&) const = default;
};
struct RecordExtractKeyReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordExtractKey;
  std::vector<std::byte> key;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Key", m.key);
  }
  bool operator==(const RecordExtractKeyReply&) const = default;
};

// One definition serves both key reads, so their common fields cannot drift apart; only the
// first-call flag depends on the number.
template <TkvMessage Number>
struct RecordGetForKeyRequestOf {
  static constexpr TkvMessage kMessage = Number;
  // A compile-time constant, so it can steer the if constexpr in Fields; it is true only for
  // "RecordGetForKey2".
  static constexpr bool kHasFirstCall = Number == TkvMessage::RecordGetForKey2;
  std::uint32_t cursorId = 0;
  bool directKey = false;
  std::uint32_t fieldCount = 0;
  std::uint32_t partialLength = 0;
  std::uint32_t recordLength = 0;
  std::uint32_t bookmarkSize = 0;
  // The member exists in both instantiations and takes part in operator==. For "RecordGetForKey"
  // it is not sent, so it should keep its default: a false set there is lost in encoding, and the
  // decoded message compares unequal.
  bool firstCall = true;  // "RecordGetForKey" is always a first call
  std::vector<std::byte> key;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.Flag("DirectKey", m.directKey);
    v.U32("FieldCount", m.fieldCount);
    v.U32("PartialLength", m.partialLength);
    v.U32("RecordLength", m.recordLength);
    // Size of the key bytes at the end of the message, not of the record; RecordLength above is a
    // separate value supplied by the caller.
    v.SizeOf("DataLength", m.key);
    v.U32("BookmarkSize", m.bookmarkSize);
    // For "RecordGetForKey" this call is not compiled in, so the key follows the bookmark size
    // directly. The flag has to stay between the two, or the key would be read from the wrong
    // offset.
    if constexpr (kHasFirstCall) v.Flag("FirstCall", m.firstCall);
    v.Data("Key", m.key);
  }
  bool operator==(const RecordGetForKeyRequestOf&) const = default;
};
using RecordGetForKeyRequest = RecordGetForKeyRequestOf<TkvMessage::RecordGetForKey>;
using RecordGetForKey2Request = RecordGetForKeyRequestOf<TkvMessage::RecordGetForKey2>;
struct RecordGetForKeyReply : RecordReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetForKey;
};
struct RecordGetForKey2Reply : RecordReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetForKey2;
};

struct RecordGetBatchRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetBatch;
  std::uint32_t cursorId = 0;
  std::uint32_t count = 0;
  std::uint32_t recordLength = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("Count", m.count);
    v.U32("RecordLength", m.recordLength);
  }
  bool operator==(const RecordGetBatchRequest&) const = default;
};
struct RecordGetBatchReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordGetBatch;
  std::uint32_t countGot = 0;
  std::int32_t lastError = 0;
  // The slot size is not in this reply, so a reader must keep the request: with countGot 3 and a
  // record length of 100, the slots start at 0, 100 and 200.
  std::vector<std::byte> records;  // countGot slots of the request's record length
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("RecordsReturned", m.countGot);
    v.I32("LastError", m.lastError);
    v.Rest("Records", m.records);
  }
  bool operator==(const RecordGetBatchReply&) const = default;
};

// Answer of both batch messages. No count is sent; the number of results follows from the
// remaining length, so 12 bytes hold three.
struct BatchResultsReply {
  std::vector<std::int32_t> results;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.I32Rest("Results", m.results);
  }
  bool operator==(const BatchResultsReply&) const = default;
};

struct RecordInsertBatchRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordInsertBatch;
  std::uint32_t cursorId = 0;
  std::uint32_t count = 0;
  std::uint32_t recordLength = 0;
  std::vector<std::byte> records;  // count x recordLength
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("Count", m.count);
    v.U32("RecordLength", m.recordLength);
    // Count and RecordLength have to be visited before this call, because a decoder needs their
    // values for the extent: 3 records of 40 bytes make a block of 120. A sender must keep both in
    // step with the vector, as they are not derived from it.
    v.Block("Records", m.records, m.count, m.recordLength);
  }
  bool operator==(const RecordInsertBatchRequest&) const = default;
};
struct RecordInsertBatchReply : BatchResultsReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordInsertBatch;
};

struct RecordDeleteBatchRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordDeleteBatch;
  std::uint32_t cursorId = 0;
  std::uint32_t count = 0;
  std::uint32_t bookmarkLength = 0;
  std::vector<std::byte> bookmarks;  // count x bookmarkLength
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("Count", m.count);
    v.U32("BookmarkLength", m.bookmarkLength);
    // The same framing as the batch insert, with bookmarks of one common length as items: 5
    // bookmarks of 16 bytes make 80.
    v.Block("Bookmarks", m.bookmarks, m.count, m.bookmarkLength);
  }
  bool operator==(const RecordDeleteBatchRequest&) const = default;
};
struct RecordDeleteBatchReply : BatchResultsReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordDeleteBatch;
};

// The fields come from CursorLockRequest, which reaches this header through its includes; a change
// to that base changes this message as well.
struct RecordIsLockedRequest : CursorLockRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RecordIsLocked;
};
// FlagReply is defined in messages_database.h, which this header does not include directly but
// gets through the headers it does include.
struct RecordIsLockedReply : FlagReply {
  static constexpr TkvMessage kMessage = TkvMessage::RecordIsLocked;
};

}  // namespace tabulon::msg
