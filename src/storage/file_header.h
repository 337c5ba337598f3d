// Byte layouts of the table files: the 16-byte header every block starts
// with, block 0 (the file header), stream blocks, data blocks and index
// blocks, and the little-endian load and store helpers that read and write
// them. Every stored field is reached through an explicit offset and a
// load/store call, never through a struct laid over the bytes, so the layout
// does not depend on the compiler's padding or the machine's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tabulon {

// ---- little-endian access --------------------------------------------------

inline std::uint16_t LoadU16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
inline std::uint32_t LoadU32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
         (std::to_integer<std::uint32_t>(p[2]) << 16) | (std::to_integer<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t LoadU64(const std::byte* p) {
  return static_cast<std::uint64_t>(LoadU32(p)) | (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
}
inline std::int32_t LoadI32(const std::byte* p) { return static_cast<std::int32_t>(LoadU32(p)); }

inline void StoreU16(std::byte* p, std::uint16_t v) {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
}
inline void StoreU32(std::byte* p, std::uint32_t v) {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
  p[2] = static_cast<std::byte>(v >> 16);
  p[3] = static_cast<std::byte>(v >> 24);
}
inline void StoreU64(std::byte* p, std::uint64_t v) {
  StoreU32(p, static_cast<std::uint32_t>(v));
  StoreU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void StoreI32(std::byte* p, std::int32_t v) { StoreU32(p, static_cast<std::uint32_t>(v)); }

// "none" in a 32-bit block link, and in the low half of a 64-bit link.
inline constexpr std::uint32_t kNoBlock = 0xFFFF'FFFFu;

// ---- signatures ------------------------------------------------------------

using TkvSignature = std::array<std::byte, 4>;

constexpr TkvSignature MakeSignature(char a, char b, char c, char d) {
  return {static_cast<std::byte>(a), static_cast<std::byte>(b), static_cast<std::byte>(c), static_cast<std::byte>(d)};
}

inline constexpr TkvSignature kSigFileHeader = MakeSignature('K', 'V', '\x02', 'H');
inline constexpr TkvSignature kSigDataBlock = MakeSignature('K', 'V', 'D', 'H');
inline constexpr TkvSignature kSigIndexBlock = MakeSignature('K', 'V', 'I', 'H');
inline constexpr TkvSignature kSigBlobBlock = MakeSignature('K', 'V', 'B', 'H');
inline constexpr TkvSignature kSigStreamBlock = MakeSignature('K', 'V', 'S', 'H');
inline constexpr TkvSignature kSigFreeBlock = MakeSignature('D', 'E', 'A', 'D');
inline constexpr TkvSignature kSigFirstGeneration = MakeSignature('K', 'V', 'F', 'H');

inline bool HasSignature(const std::byte* block, const TkvSignature& sig) {
  return std::memcmp(block, sig.data(), sig.size()) == 0;
}
inline void StoreSignature(std::byte* block, const TkvSignature& sig) { std::memcpy(block, sig.data(), sig.size()); }

// ---- common block header ---------------------------------------------------

inline constexpr std::size_t kBlkSignature = 0;
inline constexpr std::size_t kBlkNext = 4;    // free chain or a kind's own link; -1 for none
inline constexpr std::size_t kBlkNumber = 8;  // the block's own number
inline constexpr std::size_t kBlkLsn = 12;    // number of the last transaction that committed it
inline constexpr std::size_t kBlockHeaderSize = 16;

// ---- file header (block 0) -------------------------------------------------

inline constexpr std::size_t kHdrBlockSize = 16;
inline constexpr std::size_t kHdrEncrypted = 20;
inline constexpr std::size_t kHdrBlockShift = 24;
inline constexpr std::size_t kHdrUsedBlocks = 28;
inline constexpr std::size_t kHdrFreeCount = 32;
inline constexpr std::size_t kHdrFirstFree = 36;
inline constexpr std::size_t kHdrRecordCount = 40;
inline constexpr std::size_t kHdrDeletedCount = 44;
inline constexpr std::size_t kHdrFirstDeleted = 48;  // 8 bytes
inline constexpr std::size_t kHdrRecordLength = 56;
inline constexpr std::size_t kHdrSlotLength = 60;
inline constexpr std::size_t kHdrRecordsPerBlock = 64;
inline constexpr std::size_t kHdrFirstDataBlock = 68;
inline constexpr std::size_t kHdrLastDataBlock = 72;
inline constexpr std::size_t kHdrBlobCount = 76;
inline constexpr std::size_t kHdrFirstDeletedSegment = 80;  // 8 bytes
inline constexpr std::size_t kHdrLastDeletedSegment = 88;   // 8 bytes
inline constexpr std::size_t kHdrLastAutoInc = 96;
inline constexpr std::size_t kHdrIndexCount = 100;
inline constexpr std::size_t kHdrHasIndex0 = 104;
inline constexpr std::size_t kHdrIndexHeaderBlock = 108;
inline constexpr std::size_t kHdrFieldCount = 112;
inline constexpr std::size_t kHdrDictionaryStream = 116;
inline constexpr std::size_t kHdrVersion = 120;

// Bytes of block 0 read and checked when a file is opened.
inline constexpr std::size_t kHeaderReadSize = 1036;
// Version of this engine, times 10000, written into every new file.
inline constexpr std::uint32_t kEngineVersion = 41300;
// The byte every new block image is filled with before its fields are set.
inline constexpr std::byte kFreshFill{0x46};

inline constexpr bool IsValidBlockSize(std::uint32_t size) {
  return size == 4096 || size == 8192 || size == 16384 || size == 32768 || size == 65536;
}
// log2 of an allowed block size (12 to 16); 0 for any other size.
inline constexpr std::uint32_t BlockShiftOf(std::uint32_t size) {
  switch (size) {
    case 4096: return 12;
    case 8192: return 13;
    case 16384: return 14;
    case 32768: return 15;
    case 65536: return 16;
    default: return 0;
  }
}
// Block size of memory-only (temporary) files.
inline constexpr std::uint32_t kTemporaryBlockSize = 65536;

// ---- stream block ("KVSH") -------------------------------------------------

inline constexpr std::size_t kStrNext = 16;    // next block of the stream, -1 in the last
inline constexpr std::size_t kStrType = 20;    // four ASCII bytes, "DICT" for the dictionary
inline constexpr std::size_t kStrLength = 24;  // total length (meaningful in the first block)
inline constexpr std::size_t kStrFirst = 28;   // the stream's first block
inline constexpr std::size_t kStrData = 32;

inline constexpr TkvSignature kStreamTypeDictionary = MakeSignature('D', 'I', 'C', 'T');

// ---- data block ("KVDH") ---------------------------------------------------

inline constexpr std::size_t kDataRecordsPerBlock = 16;
inline constexpr std::size_t kDataRecordLength = 20;
inline constexpr std::size_t kDataNextBlock = 24;
inline constexpr std::size_t kDataPriorBlock = 28;
inline constexpr std::size_t kDataSlots = 32;

inline constexpr std::byte kSlotInUse{0x00};
inline constexpr std::byte kSlotDeleted{0xFF};
// End of the deleted-slot chain: all bits set in both halves.
inline constexpr std::uint64_t kNoRecord = 0xFFFF'FFFF'FFFF'FFFFull;

// ---- index blocks ("KVIH") -------------------------------------------------

// Shared by the index header block and the node blocks.
inline constexpr std::size_t kIdxKind = 16;  // 0 index header, 1 node
inline constexpr std::uint8_t kIdxKindHeader = 0;
inline constexpr std::uint8_t kIdxKindNode = 1;

// Index header block.
inline constexpr std::size_t kIhKeyLengths = 36;   // 256 x 16-bit
inline constexpr std::size_t kIhFlags = 548;       // 256 x 8-bit
inline constexpr std::size_t kIhKeyCounts = 804;   // 256 x 32-bit
inline constexpr std::size_t kIhRoots = 1828;      // 256 x 32-bit, -1 for an empty tree
inline constexpr std::size_t kIhNodeCounts = 2852;  // 256 x 32-bit
inline constexpr std::size_t kIhEnd = 3876;
inline constexpr std::uint32_t kIndexSlots = 256;
inline constexpr std::uint8_t kIndexFlagDuplicates = 1;
inline constexpr std::uint8_t kIndexFlagReferences = 2;

// Node block.
inline constexpr std::size_t kNdLeaf = 17;
inline constexpr std::size_t kNdLevel = 18;
inline constexpr std::size_t kNdRefsOnly = 19;
inline constexpr std::size_t kNdIndex = 20;      // 16-bit
inline constexpr std::size_t kNdKeyLength = 22;  // 16-bit
inline constexpr std::size_t kNdCount = 24;
inline constexpr std::size_t kNdCapacity = 28;
inline constexpr std::size_t kNdChild0 = 32;  // inner: children 0..m at 32 + 4c; leaf: -1
inline constexpr std::size_t kNdArrays = 36;

// ---- BLOB blocks ("KVBH") --------------------------------------------------

// Segments lie back to back from offset 28; each is a multiple of 64 bytes.
inline constexpr std::uint32_t kBlobSegmentsStart = 28;
inline constexpr std::uint32_t kBlobSegmentUnit = 64;

// Every segment: a mark byte, an unused byte, the 16-bit segment length.
inline constexpr std::size_t kSegMark = 0;
inline constexpr std::size_t kSegLength = 2;
inline constexpr std::byte kMarkHeader{'H'};
inline constexpr std::byte kMarkLookup{'L'};
inline constexpr std::byte kMarkContent{'C'};
inline constexpr std::byte kMarkDeleted{'D'};

// Header segment.
inline constexpr std::size_t kBhLength = 4;        // BLOB length, 32-bit
inline constexpr std::size_t kBhSegmentCount = 8;  // content segments; -1 file BLOB, -2 link
inline constexpr std::size_t kBhFirstLookup = 12;  // 8 bytes, -1 without content
inline constexpr std::size_t kBhName = 20;         // file BLOB, link: a short string
inline constexpr std::int32_t kFileBlobCount = -1;
inline constexpr std::int32_t kBlobLinkCount = -2;

// Lookup segment: owner, next lookup segment, 12-byte entries (address,
// content bytes).
inline constexpr std::size_t kLkOwner = 4;
inline constexpr std::size_t kLkNext = 12;
inline constexpr std::size_t kLkEntries = 20;
inline constexpr std::size_t kLkEntrySize = 12;

// Entry slots of a lookup segment of segmentLength bytes.
inline constexpr std::uint32_t LookupSlots(std::uint32_t segmentLength) {
  return static_cast<std::uint32_t>((segmentLength - kLkEntries) / kLkEntrySize);
}
// size rounded up to whole 64-byte units.
inline constexpr std::uint32_t RoundUpToSegment(std::uint64_t size) {
  return static_cast<std::uint32_t>((size + kBlobSegmentUnit - 1) / kBlobSegmentUnit * kBlobSegmentUnit);
}

// Whether a lookup entry holds no content segment: an address whose low
// half is -1 or which is 0, or twelve bytes all "0" or all "F".
inline bool IsEmptyLookupEntry(const std::byte* entry) {
  const std::uint64_t address = LoadU64(entry);
  if (static_cast<std::uint32_t>(address) == kNoBlock || address == 0) return true;
  const auto all = [entry](char c) {
    for (std::size_t i = 0; i < kLkEntrySize; ++i) {
      if (entry[i] != static_cast<std::byte>(c)) return false;
    }
    return true;
  };
  return all('0') || all('F');
}

// Content segment: owner, next content segment, the content.
inline constexpr std::size_t kCsOwner = 4;
inline constexpr std::size_t kCsNext = 12;
inline constexpr std::size_t kCsData = 20;

// Deleted segment: next and previous on the file's deleted chain; zero from
// offset 20 on.
inline constexpr std::size_t kDsNext = 4;
inline constexpr std::size_t kDsPrior = 12;
inline constexpr std::size_t kDsZero = 20;

// "None" in a 64-bit segment link: all bits set (readers test the low half).
inline constexpr std::uint64_t kNoSegment = 0xFFFF'FFFF'FFFF'FFFFull;
inline constexpr bool IsNoSegment(std::uint64_t link) { return static_cast<std::uint32_t>(link) == kNoBlock; }

// Files created by this version or an earlier one keep BLOBs in the older
// layout (fixed-size content segments).
inline constexpr std::uint32_t kOlderBlobVersion = 21000;

inline constexpr std::uint32_t kIndexMaxKeyLength = 1024;
inline constexpr int kMaxTreeDepth = 32;

}  // namespace tabulon
