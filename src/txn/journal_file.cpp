/*
 * Builds and reads back a journal holding each changed block's image before and after the change.
 * On the writing side, AddBlock collects record headers and refers to the images, then Seal fixes
 * the length, sequence and CRC and lists the byte ranges to write in file order. On the reading
 * side, ReadJournal checks the file and notes where each image lies, and ReadJournalImage later
 * fetches one image through those offsets. WriteJournalState changes the state alone and syncs it.
 */
#include "txn/journal_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crc32c.h"
#include "base/exceptions.h"
#include "storage/file_header.h"

namespace tabulon {

namespace {

constexpr TkvSignature kSigJournal = MakeSignature('J', 'K', 'V', 'H');
constexpr TkvSignature kSigJournalRecord = MakeSignature('J', 'F', 'R', 'H');
// Marks the trailer fields (sequence, length, CRC). Despite the name they lie inside the first
// record's header, so a reader finds them at a fixed place before it knows the length.
constexpr TkvSignature kSigJournalTrailer = MakeSignature('J', 'S', 'E', 'Q');

// The smallest state-2 journal: the header and one block's two records of
// the smallest block size.
constexpr std::uint64_t kMinChecksummedLength = kJournalHeaderSize + 2 * (kJournalRecordHeaderSize + 4096);

// The caller must have checked the name's length, as the copy has no bound of its own. Clearing
// the header first leaves zeros after the name, which ReadJournal needs to find its end, and zeros
// where Seal puts the trailer in the first record.
void StoreRecordHeader(std::byte* header, std::string_view name, std::uint32_t block, std::uint32_t blockSize,
                       bool before) {
  std::memset(header, 0, kJournalRecordHeaderSize);
  StoreSignature(header, kSigJournalRecord);
  StoreU32(header + 4, block);
  StoreU32(header + 8, blockSize);
  StoreU32(header + 12, before ? 1u : 0u);
  std::memcpy(header + 16, name.data(), name.size());
}

}  // namespace

// ---- writing -------------------------------------------------------------------

void TkvJournalLayout::AddBlock(std::string_view name, std::uint32_t block, std::uint32_t blockSize,
                                std::span<const std::byte> before, std::span<const std::byte> after) {
  if (name.empty() || name.size() > kJournalMaxName) {
    RaiseInternalError("file name too long for a journal record: " + std::string(name));
  }
  // The record header stores one block size for both images, and a reader steps from record to
  // record by it, so an image of another length would shift everything after it.
  if (!IsValidBlockSize(blockSize) || before.size() != blockSize || after.size() != blockSize) {
    RaiseInternalError("journal images of " + std::string(name) + " do not match the block size");
  }
  if (headers_.empty()) headers_.resize(kJournalHeaderSize);
  // The before image comes first because ReadJournal accepts the pair only in that order.
  for (const bool isBefore : {true, false}) {
    const std::size_t at = headers_.size();
    headers_.resize(at + kJournalRecordHeaderSize);
    StoreRecordHeader(headers_.data() + at, name, block, blockSize, isBefore);
    // The entry keeps an offset, not a pointer, because a later resize may move headers_. The
    // image itself is not copied, so the caller's buffers must stay alive and unchanged until the
    // sealed parts are written.
    entries_.push_back({at, isBefore ? before : after});
  }
}

void StoreJournalHeader(std::byte* header, std::uint32_t state) {
  StoreSignature(header, kSigJournal);
  StoreU32(header + 4, state);
}

// Overwrites only the four state bytes after the signature. A short write is answered as EIO, and
// success is reported only once the sync has succeeded.
os::TkvIoStatus WriteJournalState(os::TkvFile& journal, std::uint32_t state) {
  std::byte bytes[4];
  StoreU32(bytes, state);
  const os::TkvIoStatus written = journal.Write(4, bytes);
  if (!written.ok()) return written;
  if (written.bytes != sizeof bytes) return os::TkvIoStatus::Fail(EIO);
  return journal.Sync();
}

// Call this after the last AddBlock: the parts point into headers_, which another AddBlock may
// move. One block gives two entries and so five parts: the file header, then a record header and
// an image twice.
void TkvJournalLayout::Seal(std::uint64_t sequence) {
  if (entries_.empty()) RaiseInternalError("a journal without records");
  StoreJournalHeader(headers_.data(), kJournalChecksummed);
  std::byte* first = headers_.data() + kJournalHeaderSize;
  length_ = kJournalHeaderSize;
  for (const Entry& entry : entries_) length_ += kJournalRecordHeaderSize + entry.image.size();
  StoreSignature(first + kJournalTrailerOffset, kSigJournalTrailer);
  StoreU64(first + kJournalSequenceOffset, sequence);
  StoreU64(first + kJournalLengthOffset, length_);
  // The CRC covers its own field, so that field must be zero while the sum runs; ReadJournal
  // zeroes it likewise before comparing.
  StoreU32(first + kJournalCrcOffset, 0);
  parts_.clear();
  parts_.reserve(1 + 2 * entries_.size());
  parts_.emplace_back(headers_.data(), kJournalHeaderSize);
  for (const Entry& entry : entries_) {
    parts_.emplace_back(headers_.data() + entry.header, kJournalRecordHeaderSize);
    parts_.push_back(entry.image);
  }
  TkvCrc32c crc;
  for (const std::span<const std::byte> part : parts_) crc.Update(part);
  // The parts view headers_ directly, so storing the CRC here also puts it into the bytes to be
  // written.
  StoreU32(first + kJournalCrcOffset, crc.Value());
}

// ---- reading -------------------------------------------------------------------

TkvJournalReadResult ReadJournal(os::TkvFile& journal, TkvJournalContent& content, std::string& error) {
  // Ok alone does not mean there is something to apply: an incomplete journal also answers Ok,
  // without valid being set. Check the result before using content, since a record found bad later
  // leaves valid set and the earlier blocks listed.
  content = TkvJournalContent{};
  std::uint64_t size = 0;
  os::TkvIoStatus status = journal.Size(size);
  if (!status.ok()) {
    error = "cannot read its size: " + os::ErrorText(status.error);
    return TkvJournalReadResult::Unreadable;
  }
  content.size = size;
  // A short read counts as failure; status is kept so that unreadable can tell a file that ends
  // early (Invalid) from an I/O error (Unreadable).
  const auto read = [&](std::uint64_t offset, std::span<std::byte> data) {
    status = journal.Read(offset, data);
    return status.ok() && status.bytes == data.size();
  };
  const auto unreadable = [&](std::uint64_t offset) {
    error = "cannot read at offset " + std::to_string(offset) + ": " +
            (status.ok() ? std::string("the file ends first") : os::ErrorText(status.error));
    return status.ok() ? TkvJournalReadResult::Invalid : TkvJournalReadResult::Unreadable;
  };
  // A journal is marked complete only after its header and records are
  // durable, so a crash while it was being made can leave any prefix of its
  // header, or a header whose sectors were lost (zeros): an incomplete
  // journal.
  if (size < kJournalHeaderSize) return TkvJournalReadResult::Ok;
  std::byte header[kJournalHeaderSize];
  if (!read(0, header)) return unreadable(0);
  if (std::all_of(std::begin(header), std::end(header), [](std::byte b) { return b == std::byte{0}; })) {
    return TkvJournalReadResult::Ok;
  }
  if (!HasSignature(header, kSigJournal)) {
    error = "its signature is not \"JKVH\"";
    return TkvJournalReadResult::Invalid;
  }
  content.state = LoadU32(header + 4);
  if (content.state != kJournalIncomplete && content.state != kJournalComplete &&
      content.state != kJournalChecksummed) {
    error = "its state " + std::to_string(content.state) + " is neither 0, 1 nor 2";
    return TkvJournalReadResult::Invalid;
  }
  if (content.state == kJournalIncomplete) return TkvJournalReadResult::Ok;

  // The records end at the file's end (state 1) or at the length the
  // trailer gives (state 2), once that is shown to hold.
  std::uint64_t end = size;
  // Until the CRC matches, a mismatch is taken as a write cut short: the answer is Ok with the
  // reason in content.incomplete. After that, a malformed record is Invalid.
  if (content.state == kJournalChecksummed) {
    std::byte first[kJournalRecordHeaderSize];
    if (size < kMinChecksummedLength) {
      content.incomplete = "it is shorter than any journal (a write cut short)";
      return TkvJournalReadResult::Ok;
    }
    if (!read(kJournalHeaderSize, first)) return unreadable(kJournalHeaderSize);
    if (!HasSignature(first + kJournalTrailerOffset, kSigJournalTrailer)) {
      content.incomplete = "its first record carries no sequence marker (a write cut short)";
      return TkvJournalReadResult::Ok;
    }
    const std::uint64_t length = LoadU64(first + kJournalLengthOffset);
    // The file may be longer than the journal. With a size of 100000 and a length of 60000, the
    // CRC and the record walk stop at 60000 and the rest is ignored.
    if (length < kMinChecksummedLength || length > size) {
      content.incomplete = "its length " + std::to_string(length) + " does not fit the file of " +
                           std::to_string(size) + " bytes (a write cut short)";
      return TkvJournalReadResult::Ok;
    }
    // The CRC over header and records, its own field counted as zero.
    const std::uint32_t stored = LoadU32(first + kJournalCrcOffset);
    TkvCrc32c crc;
    crc.Update({header, kJournalHeaderSize});
    StoreU32(first + kJournalCrcOffset, 0);
    crc.Update(first);
    // The content is summed in pieces of at most 1 MiB, so a large journal is never held in memory
    // whole.
    std::vector<std::byte> chunk(std::min<std::uint64_t>(length, 1u << 20));
    for (std::uint64_t at = kJournalHeaderSize + kJournalRecordHeaderSize; at < length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - at));
      if (!read(at, {chunk.data(), n})) return unreadable(at);
      crc.Update({chunk.data(), n});
      at += n;
    }
    if (crc.Value() != stored) {
      content.incomplete = "its CRC32C does not match its content (a write cut short)";
      return TkvJournalReadResult::Ok;
    }
    content.sequence = LoadU64(first + kJournalSequenceOffset);
    end = length;
  }
  content.valid = true;

  // Records are walked in pairs, with expectBefore telling which half is due. A state 1 file
  // holding just the header skips the loop and is valid with no blocks.
  std::uint64_t offset = kJournalHeaderSize;
  std::byte record[kJournalRecordHeaderSize];
  bool expectBefore = true;
  TkvJournalBlock current;
  while (offset < end) {
    const std::string where = "record at offset " + std::to_string(offset);
    // Since offset is below end here, the unsigned subtraction cannot wrap; passing this check
    // makes the one for the image below equally sound.
    if (end - offset < kJournalRecordHeaderSize) {
      error = where + ": the file ends inside its header (truncated journal)";
      return TkvJournalReadResult::Invalid;
    }
    if (!read(offset, record)) return unreadable(offset);
    if (!HasSignature(record, kSigJournalRecord)) {
      error = where + ": its signature is not \"JFRH\"";
      return TkvJournalReadResult::Invalid;
    }
    const std::uint32_t block = LoadU32(record + 4);
    const std::uint32_t blockSize = LoadU32(record + 8);
    const std::uint32_t tag = LoadU32(record + 12);
    if (!IsValidBlockSize(blockSize)) {
      error = where + ": block size " + std::to_string(blockSize) + " is not 4, 8, 16, 32 or 64 KB";
      return TkvJournalReadResult::Invalid;
    }
    if (tag > 1) {
      error = where + ": its image tag " + std::to_string(tag) + " is neither 0 nor 1";
      return TkvJournalReadResult::Invalid;
    }
    const auto* nameStart = reinterpret_cast<const char*>(record + 16);
    // The search is limited to the name field, so a name without a terminator is refused instead
    // of being read past the record header.
    const void* terminator = std::memchr(nameStart, 0, kJournalNameField);
    if (terminator == nullptr) {
      error = where + ": its file name is not zero-terminated";
      return TkvJournalReadResult::Invalid;
    }
    std::string name(nameStart, static_cast<const char*>(terminator));
    if (end - offset - kJournalRecordHeaderSize < blockSize) {
      error = where + ": the file ends inside its image (truncated journal)";
      return TkvJournalReadResult::Invalid;
    }
    const std::uint64_t imageOffset = offset + kJournalRecordHeaderSize;
    if (expectBefore) {
      if (tag != 1) {
        error = where + ": an after image without its before image";
        return TkvJournalReadResult::Invalid;
      }
      current = TkvJournalBlock{std::move(name), block, blockSize, imageOffset, 0};
    } else {
      // An after image must repeat the name, block number and block size of the before image held
      // in current; only then is the block added to content.
      if (tag != 0 || name != current.name || block != current.block || blockSize != current.blockSize) {
        error = where + ": the before image of block " + std::to_string(current.block) + " of \"" + current.name +
                "\" is not followed by its after image";
        return TkvJournalReadResult::Invalid;
      }
      current.afterOffset = imageOffset;
      content.blocks.push_back(std::move(current));
      current = TkvJournalBlock{};
    }
    expectBefore = !expectBefore;
    offset = imageOffset + blockSize;
  }
  // An odd number of records leaves a before image waiting in current, which was never added to
  // blocks.
  if (!expectBefore) {
    error = "the last block has no after image (truncated journal)";
    return TkvJournalReadResult::Invalid;
  }
  return TkvJournalReadResult::Ok;
}

// Takes a block listed by ReadJournal and reads straight from its offset, without checking
// signature or CRC again. The buffer must be exactly one block long; an I/O error raises server
// error 4, a short read server error 5.
void ReadJournalImage(os::TkvFile& journal, const TkvJournalBlock& block, bool after, std::span<std::byte> image) {
  if (image.size() != block.blockSize) RaiseInternalError("journal image buffer of the wrong size");
  const std::uint64_t offset = after ? block.afterOffset : block.beforeOffset;
  const os::TkvIoStatus status = journal.Read(offset, image);
  if (!status.ok()) RaiseServerError(4, {journal.Path(), status.error, os::ErrorText(status.error)});
  if (status.bytes != image.size()) RaiseServerError(5, {journal.Path(), image.size()});
}

}  // namespace tabulon
