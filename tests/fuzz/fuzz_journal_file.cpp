// Journal files are read after a crash, whatever a torn write or a damaged
// disk left: any bytes must be answered (incomplete, invalid, unreadable or
// a sound journal) without a read past the file. A journal taken as valid
// must hold what it says: its records inside the file (or inside the length
// a state-2 trailer gives), each before image followed by its after image,
// and a state-2 journal's CRC32C matching its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "storage/file_header.h"
#include "support/bytes_file.h"
#include "txn/journal_file.h"

using namespace tabulon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  os::TkvBytesFile file(bytes, "fuzz.KV$");
  TkvJournalContent content;
  std::string error;
  if (ReadJournal(file, content, error) != TkvJournalReadResult::Ok || !content.valid) return 0;
  std::uint64_t end = size;
  if (content.state == kJournalChecksummed) {
    end = LoadU64(bytes.data() + kJournalHeaderSize + kJournalLengthOffset);
    if (end > size) std::abort();
    std::vector<std::byte> zeroed(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    StoreU32(zeroed.data() + kJournalHeaderSize + kJournalCrcOffset, 0);
    if (Crc32c(zeroed) != LoadU32(bytes.data() + kJournalHeaderSize + kJournalCrcOffset)) std::abort();
  } else if (content.state != kJournalComplete) {
    std::abort();
  }
  std::vector<std::byte> image;
  for (const TkvJournalBlock& block : content.blocks) {
    if (!IsValidBlockSize(block.blockSize)) std::abort();
    if (block.afterOffset != block.beforeOffset + kJournalRecordHeaderSize + block.blockSize) std::abort();
    if (block.afterOffset + block.blockSize > end) std::abort();
    image.resize(block.blockSize);
    ReadJournalImage(file, block, false, image);
    ReadJournalImage(file, block, true, image);
  }
  return 0;
}
