// Cursor messages (0x700 to 0x711). "SwitchToIndex" without its
// position-on-record flag and "SetRange" are answered with combined replies
// (0x706 or 0x707, then 0x700) whose steps carry no data; their reply
// types here are the steps' (none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message_codec.h"
#include "net/messages_table.h"

namespace tabulon::msg {

// Lays out the cursor requests and replies: positioning, bookmarks, key searches, ranges, filters
// and bulk record operations. Requests that need nothing beyond the shared cursor request inherit
// its field list and add only their message number; the others list their own fields. The same
// list drives writer, reader and log, so the order of calls inside Fields is the wire format,
// whatever the order of the members. Variable-length parts are delimited in one of three ways: a
// length sent ahead, a size field read earlier, or the end of the packet.
struct SetToBeginRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetToBegin;
};
using SetToBeginReply = TkvNoData<TkvMessage::SetToBegin>;
struct SetToEndRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetToEnd;
};
using SetToEndReply = TkvNoData<TkvMessage::SetToEnd>;
struct CursorCloseRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CursorClose;
};
using CursorCloseReply = TkvNoData<TkvMessage::CursorClose>;

struct GetBookmarkRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetBookmark;
  std::uint32_t cursorId = 0;
  std::uint32_t bookmarkSize = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("BookmarkSize", m.bookmarkSize);
  }
  bool operator==(const GetBookmarkRequest&) const = default;
};
// The bookmark comes back without a length, so decoding takes all the bytes there and does not
// check them against the BookmarkSize of the request. The caller has to compare the two if it
// relies on the size.
struct GetBookmarkReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetBookmark;
  std::vector<std::byte> bookmark;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Bookmark", m.bookmark);
  }
  bool operator==(const GetBookmarkReply&) const = default;
};

struct SetToBookmarkRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetToBookmark;
  std::uint32_t cursorId = 0;
  std::vector<std::byte> bookmark;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    // Here the size is taken from the vector itself, so it always matches the bytes sent, and it
    // must precede Data, which relies on the vector having been sized.
    v.SizeOf("BookmarkSize", m.bookmark);
    v.Data("Bookmark", m.bookmark);
  }
  bool operator==(const SetToBookmarkRequest&) const = default;
};
using SetToBookmarkReply = TkvNoData<TkvMessage::SetToBookmark>;

// The fixed part is 4 + 1 + 1 + 4 + 4 + 4 = 18 bytes, so an 8-byte key makes 26. The two single
// bytes are not padded, which leaves the numbers after them unaligned on the wire.
struct SetToKeyRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetToKey;
  std::uint32_t cursorId = 0;
  // Carried as a raw byte: decoding accepts any value from 0 to 255, and telling valid actions
  // from others is left to the code that uses the request.
  std::uint8_t searchAction = 0;
  bool directKey = false;
  std::uint32_t fieldCount = 0;
  std::uint32_t partialLength = 0;
  std::vector<std::byte> key;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U8("Action", m.searchAction);
    v.Flag("DirectKey", m.directKey);
    v.U32("FieldCount", m.fieldCount);
    v.U32("PartialLength", m.partialLength);
    v.SizeOf("DataLength", m.key);
    v.Data("Key", m.key);
  }
  bool operator==(const SetToKeyRequest&) const = default;
};
using SetToKeyReply = TkvNoData<TkvMessage::SetToKey>;

struct SwitchToIndexRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SwitchToIndex;
  std::uint32_t cursorId = 0;
  std::string indexName;  // 32
  std::uint32_t indexNumber = 0;
  bool positionOnRecord = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    // The name fills 32 bytes whatever its length, one of them the length byte, so it can hold at
    // most 31 characters. That keeps the request at 4 + 32 + 4 + 1 = 41 bytes. Name and number are
    // both sent; the codec does not choose between them.
    v.Text("IndexName", m.indexName, 32);
    v.U32("IndexNumber", m.indexNumber);
    v.Flag("PositionOnRecord", m.positionOnRecord);
  }
  bool operator==(const SwitchToIndexRequest&) const = default;
};
using SwitchToIndexReply = TkvNoData<TkvMessage::SwitchToIndex>;

// Both ends' numbers first, then key 1 and key 2 (each absent when its
// length is 0).
struct SetRangeRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetRange;
  std::uint32_t cursorId = 0;
  bool directKey = false;
  std::uint32_t fieldCount1 = 0;
  std::uint32_t partialLength1 = 0;
  std::vector<std::byte> key1;
  bool inclusive1 = false;
  std::uint32_t fieldCount2 = 0;
  std::uint32_t partialLength2 = 0;
  std::vector<std::byte> key2;
  bool inclusive2 = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.Flag("DirectKey", m.directKey);
    v.U32("FieldCount1", m.fieldCount1);
    v.U32("PartialLength1", m.partialLength1);
    // Only the length is handled here; the key bytes follow after the numbers of both ends. While
    // decoding, key1 holds the announced size until Data fills it, so nothing in between may
    // resize it.
    v.SizeOf("KeyLength1", m.key1);
    v.Flag("KeyInclusive1", m.inclusive1);
    v.U32("FieldCount2", m.fieldCount2);
    v.U32("PartialLength2", m.partialLength2);
    v.SizeOf("KeyLength2", m.key2);
    v.Flag("KeyInclusive2", m.inclusive2);
    // The keys start at offset 31, after the fixed fields, and must be read in the order they are
    // written, since only the lengths tell where one ends. With keys of 6 and 4 bytes, key 1 is at
    // 31, key 2 at 37, and the message is 41 bytes long.
    v.Data("Key1", m.key1);
    v.Data("Key2", m.key2);
  }
  bool operator==(const SetRangeRequest&) const = default;
};
using SetRangeReply = TkvNoData<TkvMessage::SetRange>;

struct ResetRangeRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::ResetRange;
};
using ResetRangeReply = TkvNoData<TkvMessage::ResetRange>;

struct CompareBookmarksRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CompareBookmarks;
  std::uint32_t cursorId = 0;
  // The sender must set this to the size of both bookmarks. The writer ignores it when it writes
  // them and puts out each vector whole, while the reader takes exactly this many bytes for each.
  // With 10 here but a 12-byte bookmark1, the reader would start bookmark2 at the last two bytes
  // of bookmark1.
  std::uint32_t bookmarkSize = 0;
  std::vector<std::byte> bookmark1;
  std::vector<std::byte> bookmark2;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    // Must come before both bookmarks, because their Sized calls use the value just decoded.
    v.U32("BookmarkSize", m.bookmarkSize);
    v.Sized("Bookmark1", m.bookmark1, m.bookmarkSize);
    v.Sized("Bookmark2", m.bookmark2, m.bookmarkSize);
  }
  bool operator==(const CompareBookmarksRequest&) const = default;
};
struct CompareBookmarksReply {
  static constexpr TkvMessage kMessage = TkvMessage::CompareBookmarks;
  // Signed, so a negative result survives the trip: -1 travels as four 0xFF bytes.
  std::int32_t comparison = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.I32("Comparison", m.comparison);
  }
  bool operator==(const CompareBookmarksReply&) const = default;
};

struct CursorCloneRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CursorClone;
  std::uint32_t cursorId = 0;
  std::uint8_t openMode = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U8("OpenMode", m.openMode);
  }
  bool operator==(const CursorCloneRequest&) const = default;
};
struct CursorCloneReply {
  static constexpr TkvMessage kMessage = TkvMessage::CursorClone;
  std::uint32_t newCursorId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("NewCursorID", m.newCursorId);
  }
  bool operator==(const CursorCloneReply&) const = default;
};

// The destination goes first here, while CopyRecordsRequest puts the source first. Both IDs have
// the same type, so a swap would compile and decode without an error.
struct SetToCursorRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetToCursor;
  std::uint32_t destinationCursorId = 0;
  std::uint32_t sourceCursorId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DestCursorID", m.destinationCursorId);
    v.U32("SourceCursorID", m.sourceCursorId);
  }
  bool operator==(const SetToCursorRequest&) const = default;
};
using SetToCursorReply = TkvNoData<TkvMessage::SetToCursor>;

// Has no kMessage because setting and overriding a filter share this layout; each derived type
// supplies its own number.
struct FilterRequest {
  std::uint32_t cursorId = 0;
  std::int32_t timeoutMs = 0;
  std::vector<std::byte> filter;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.I32("Timeout", m.timeoutMs);
    // No length is sent, so the filter must stay the last field. An empty filter adds nothing and
    // leaves an 8-byte message.
    v.Rest("Filter", m.filter);
  }
  bool operator==(const FilterRequest&) const = default;
};
struct SetFilterRequest : FilterRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetFilter;
};
using SetFilterReply = TkvNoData<TkvMessage::SetFilter>;
struct OverrideFilterRequest : FilterRequest {
  static constexpr TkvMessage kMessage = TkvMessage::OverrideFilter;
};
using OverrideFilterReply = TkvNoData<TkvMessage::OverrideFilter>;
struct RestoreFilterRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RestoreFilter;
};
using RestoreFilterReply = TkvNoData<TkvMessage::RestoreFilter>;

struct CursorSetTimeoutRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CursorSetTimeout;
  std::uint32_t cursorId = 0;
  // Signed like the other timeouts, so negative values pass through the codec unchanged.
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const CursorSetTimeoutRequest&) const = default;
};
using CursorSetTimeoutReply = TkvNoData<TkvMessage::CursorSetTimeout>;

// 9 bytes: source, destination, then one byte for the flag.
struct CopyRecordsRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CopyRecords;
  std::uint32_t sourceCursorId = 0;
  std::uint32_t destinationCursorId = 0;
  bool copyBlobs = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("SourceCursorID", m.sourceCursorId);
    v.U32("DestCursorID", m.destinationCursorId);
    v.Flag("CopyBLOBs", m.copyBlobs);
  }
  bool operator==(const CopyRecordsRequest&) const = default;
};
using CopyRecordsReply = TkvNoData<TkvMessage::CopyRecords>;

// The matching reply has no fields, so it brings back no count of the records deleted.
struct DeleteRecordsRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DeleteRecords;
};
using DeleteRecordsReply = TkvNoData<TkvMessage::DeleteRecords>;

}  // namespace tabulon::msg
