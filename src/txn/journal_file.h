// Journal files: the before and after images of every block a commit
// writes, made durable before the first table write so that recovery can
// finish or undo a commit that a crash cut short.
//
// Layout (little-endian):
//   header, 8 bytes    "JKVH", state (32-bit)
//   records            276-byte record header, then the block image
// Record header, zero-filled before use:
//   0  "JFRH"
//   4  block number
//   8  block size
//   12 1 for a before image, 0 for an after image
//   16 260 bytes: the table file's name, zero-terminated
// Every block has its before image and then its after image. The name is
// the file's name alone: a journal only ever names files of its own folder.
//
// States:
//   0  neutral: nothing in it counts.
//   1  complete, in the older form: the journal of one transaction, named
//      "<number>.KV$", whose records fill the file exactly. This build reads
//      and recovers such journals (a crash of an older build leaves them)
//      but never writes one.
//   2  complete and checksummed: a journal slot "J<n>.KV$" of this build.
//      The last 24 bytes of the first record header (the tail of its name
//      field; a name there has at most 235 characters) hold
//        252  marker "JSEQ"
//        256  64-bit sequence number of the journal in its folder
//        264  64-bit byte length of the header plus the records
//        272  CRC32C of those bytes, computed with this field at zero
//      Bytes past the length are the slot's slack and mean nothing. A
//      state-2 journal whose marker, length or CRC does not check out is a
//      write that a crash cut short: it counts as neutral and nothing of it
//      is applied. One journal may hold several transactions (a group
//      commit), told apart by the log sequence number each after image
//      carries at offset 12.
// An older build, or any reader of the older form only, refuses a state-2
// journal (its state is neither 0 nor 1) and keeps it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"

namespace tabulon {

inline constexpr std::size_t kJournalHeaderSize = 8;
inline constexpr std::size_t kJournalRecordHeaderSize = 276;
inline constexpr std::size_t kJournalNameField = 260;
inline constexpr std::uint32_t kJournalIncomplete = 0;
inline constexpr std::uint32_t kJournalComplete = 1;
inline constexpr std::uint32_t kJournalChecksummed = 2;
// The trailer of a state-2 journal, as offsets in its first record header.
inline constexpr std::size_t kJournalTrailerOffset = kJournalRecordHeaderSize - 24;
inline constexpr std::size_t kJournalSequenceOffset = kJournalTrailerOffset + 4;
inline constexpr std::size_t kJournalLengthOffset = kJournalTrailerOffset + 12;
inline constexpr std::size_t kJournalCrcOffset = kJournalTrailerOffset + 20;
// Longest file name a state-2 journal record carries.
inline constexpr std::size_t kJournalMaxName = kJournalTrailerOffset - 16 - 1;

// ---- writing ----

// The bytes of one state-2 journal, ready for one vectored write: the
// header and the record headers are kept here, the images are referenced
// where they lie (they must stay unchanged until the write is done). Used by
// one thread at a time.
class TkvJournalLayout {
 public:
  // Adds the before and after records of one block. name is the file's plain
  // name: internal error when it is empty or longer than kJournalMaxName, or
  // when an image is not blockSize bytes of a valid block size.
  void AddBlock(std::string_view name, std::uint32_t block, std::uint32_t blockSize, std::span<const std::byte> before,
                std::span<const std::byte> after);
  bool Empty() const { return entries_.empty(); }
  // Stores the state, the sequence, the length and the CRC32C; Parts() and
  // Length() are then what to write at offset 0.
  void Seal(std::uint64_t sequence);
  std::uint64_t Length() const { return length_; }
  std::span<const std::span<const std::byte>> Parts() const { return parts_; }

 private:
  struct Entry {
    std::size_t header = 0;  // offset of its record header in headers_
    std::span<const std::byte> image;
  };
  std::vector<std::byte> headers_;
  std::vector<Entry> entries_;
  std::vector<std::span<const std::byte>> parts_;
  std::uint64_t length_ = 0;
};

// Stores the 8-byte journal header ("JKVH" and state) at header.
void StoreJournalHeader(std::byte* header, std::uint32_t state);
// Writes state into the header of an open journal and syncs it: how a
// journal is made neutral (state 0). The first failure is answered.
os::TkvIoStatus WriteJournalState(os::TkvFile& journal, std::uint32_t state);

// ---- reading ----

// One block of a journal: where its two images lie in the journal file.
struct TkvJournalBlock {
  std::string name;  // as stored
  std::uint32_t block = 0;
  std::uint32_t blockSize = 0;
  std::uint64_t beforeOffset = 0;
  std::uint64_t afterOffset = 0;
};

struct TkvJournalContent {
  std::uint32_t state = 0;
  std::uint64_t size = 0;      // of the file
  std::uint64_t sequence = 0;  // state 2
  // Whether the journal counts: state 1, or state 2 whose marker, length and
  // CRC32C check out. When it does not, incomplete says why.
  bool valid = false;
  std::string incomplete;
  std::vector<TkvJournalBlock> blocks;  // in journal order (only when valid)
};

enum class TkvJournalReadResult : std::uint8_t {
  Ok,
  Unreadable,  // the file could not be read (error says why)
  Invalid,     // the content breaks the layout (error says where)
};

// Reads and checks a journal. A file shorter than the header, or a header
// of zeros, is an incomplete journal whose making a crash cut short (state
// 0). A state of 1 needs every record sound and the records filling the file
// exactly (a truncated or padded tail is invalid); a state of 2 needs its
// trailer, length and CRC32C (else it is incomplete, Ok and not valid) and
// then every record sound up to the length. A sound record: its signature, a
// block size of 4 to 64 KB, the before/after tag, a zero-terminated name,
// and each before image followed by the after image of the same block. Any
// other state is invalid. Images are read by ReadJournalImage.
TkvJournalReadResult ReadJournal(os::TkvFile& journal, TkvJournalContent& content, std::string& error);

// Reads one image of a journal block (true: after image) into image, which
// must hold blockSize bytes. Raises the file layer's server errors.
void ReadJournalImage(os::TkvFile& journal, const TkvJournalBlock& block, bool after, std::span<std::byte> image);

}  // namespace tabulon
