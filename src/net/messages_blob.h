// BLOB messages (0x600 to 0x60A). A BLOB number is 8 bytes. "ReadBLOB"
// answers the count of bytes read and the bytes; "WriteBLOB" carries its
// length and then the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message_codec.h"
#include "net/messages_table.h"

namespace tabulon::msg {

// Lays out the BLOB requests and replies by naming their fields in wire order, so one Fields list
// serves encoding, decoding and logging. Layouts that several messages share sit in base types
// without a message number; the derived types add only kMessage and inherit the list and the
// comparison. Sending calls EncodeMessage on a filled request; the receiver's DecodeMessage fills
// the same type from the bytes. Numbers are packed without padding, so the shared request here
// takes 4 + 8 = 12 bytes.
struct BlobRequest {
  std::uint32_t cursorId = 0;
  std::uint64_t blobNumber = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U64("BLOBNr", m.blobNumber);
  }
  bool operator==(const BlobRequest&) const = default;
};
struct BlobNumberReply {
  std::uint64_t blobNumber = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U64("BLOBNr", m.blobNumber);
  }
  bool operator==(const BlobNumberReply&) const = default;
};
// The listing goes out without a length: its size is whatever the packet has left. A field added
// after it could never be decoded, because Rest has already taken the remaining bytes.
struct ListingReply {
  std::vector<std::byte> listing;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Listing", m.listing);
  }
  bool operator==(const ListingReply&) const = default;
};

struct CreateBLOBRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CreateBLOB;
};
struct CreateBLOBReply : BlobNumberReply {
  static constexpr TkvMessage kMessage = TkvMessage::CreateBLOB;
};

// Fields is inherited, with M deduced as this type. A field added here would need its own Fields
// and operator==, or it would be neither sent nor compared.
struct DeleteBLOBRequest : BlobRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DeleteBLOB;
};
using DeleteBLOBReply = TkvNoData<TkvMessage::DeleteBLOB>;

// Fixed at 4 + 8 + 4 + 4 = 20 bytes.
struct ReadBLOBRequest {
  static constexpr TkvMessage kMessage = TkvMessage::ReadBLOB;
  std::uint32_t cursorId = 0;
  std::uint64_t blobNumber = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U64("BLOBNr", m.blobNumber);
    v.U32("Offset", m.offset);
    v.U32("Length", m.length);
  }
  bool operator==(const ReadBLOBRequest&) const = default;
};
struct ReadBLOBReply {
  static constexpr TkvMessage kMessage = TkvMessage::ReadBLOB;
  std::vector<std::byte> data;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    // The count comes from the vector's size, and on decoding the vector carries it on to Data,
    // which is given no length of its own. SizeOf must therefore run first. Three bytes read make
    // a 7-byte reply: 3 as a 32-bit number, then the bytes. Nothing here compares the count with
    // the length requested, so callers go by data.size().
    v.SizeOf("BytesRead", m.data);
    v.Data("Data", m.data);
  }
  bool operator==(const ReadBLOBReply&) const = default;
};

struct GetBLOBLengthRequest : BlobRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetBLOBLength;
};
struct GetBLOBLengthReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetBLOBLength;
  std::uint32_t length = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("Length", m.length);
  }
  bool operator==(const GetBLOBLengthReply&) const = default;
};

struct TruncateBLOBRequest {
  static constexpr TkvMessage kMessage = TkvMessage::TruncateBLOB;
  std::uint32_t cursorId = 0;
  std::uint64_t blobNumber = 0;
  std::uint32_t newLength = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U64("BLOBNr", m.blobNumber);
    v.U32("NewLength", m.newLength);
  }
  bool operator==(const TruncateBLOBRequest&) const = default;
};
using TruncateBLOBReply = TkvNoData<TkvMessage::TruncateBLOB>;

// There is no separate length member, so the length sent cannot disagree with the data. It is cast
// to 32 bits, which requires data shorter than 4 GiB. Writing 5 bytes gives 4 + 8 + 4 + 4 + 5 = 25
// bytes.
struct WriteBLOBRequest {
  static constexpr TkvMessage kMessage = TkvMessage::WriteBLOB;
  std::uint32_t cursorId = 0;
  std::uint64_t blobNumber = 0;
  std::uint32_t offset = 0;
  std::vector<std::byte> data;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U64("BLOBNr", m.blobNumber);
    v.U32("Offset", m.offset);
    v.SizeOf("Length", m.data);
    v.Data("Data", m.data);
  }
  bool operator==(const WriteBLOBRequest&) const = default;
};
using WriteBLOBReply = TkvNoData<TkvMessage::WriteBLOB>;

struct AddFileBLOBRequest {
  static constexpr TkvMessage kMessage = TkvMessage::AddFileBLOB;
  std::uint32_t cursorId = 0;
  std::string fileName;  // a length byte and the characters
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    // Takes only the room the name needs, unlike the fixed fields of Text: "a.txt" makes 4 + 1 + 5
    // = 10 bytes. One length byte can express at most 255 characters.
    v.PrefixedText("FileName", m.fileName);
  }
  bool operator==(const AddFileBLOBRequest&) const = default;
};
struct AddFileBLOBReply : BlobNumberReply {
  static constexpr TkvMessage kMessage = TkvMessage::AddFileBLOB;
};

// Repeats the cursor and BLOB number in its own list because it appends a flag, which is one byte,
// 1 or 0, for 13 bytes in all.
struct FreeBLOBRequest {
  static constexpr TkvMessage kMessage = TkvMessage::FreeBLOB;
  std::uint32_t cursorId = 0;
  std::uint64_t blobNumber = 0;
  bool readOnly = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U64("BLOBNr", m.blobNumber);
    v.Flag("ReadOnly", m.readOnly);
  }
  bool operator==(const FreeBLOBRequest&) const = default;
};
using FreeBLOBReply = TkvNoData<TkvMessage::FreeBLOB>;

struct CursorGetBLOBFreeSpaceRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CursorGetBLOBFreeSpace;
  std::uint32_t cursorId = 0;
  bool inMemory = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.Flag("InMemory", m.inMemory);
  }
  bool operator==(const CursorGetBLOBFreeSpaceRequest&) const = default;
};
struct CursorGetBLOBFreeSpaceReply : ListingReply {
  static constexpr TkvMessage kMessage = TkvMessage::CursorGetBLOBFreeSpace;
};

struct ListBLOBSegmentsRequest : BlobRequest {
  static constexpr TkvMessage kMessage = TkvMessage::ListBLOBSegments;
};
struct ListBLOBSegmentsReply : ListingReply {
  static constexpr TkvMessage kMessage = TkvMessage::ListBLOBSegments;
};

}  // namespace tabulon::msg
