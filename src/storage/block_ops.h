// Block operations shared by records, indexes and BLOBs: a file's header at
// creation, taking a new block (from the free chain or by growing the
// file), freeing a block onto the free chain, and streams (byte sequences
// of any length in a chain of "KVSH" blocks), among them the dictionary.
// Everything goes through the buffer manager within the caller's
// transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/buffer_manager.h"
#include "storage/file_header.h"

namespace tabulon {

class TkvFileRecord;

// What a new file header records; the rest takes its creation values.
struct TkvNewFileHeader {
  std::uint32_t blockSize = 4096;
  bool encrypted = false;
  std::uint32_t recordLength = 8;
  std::uint32_t indexCount = 1;
  std::uint32_t fieldCount = 0;
};

// Writes block 0 of a new file (the file record's geometry is set from
// values first). The header is taken for update by txn without reading.
void InitFileHeader(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                    const TkvNewFileHeader& values);

// A block ready to be filled (filled with 0x46, its number and a zero log
// sequence number set). The first free block is reused before the file
// grows. Server error 184 when the file has reached its maximum block
// count, 199 when the file's disk-space check is on and the disk cannot
// hold one more block.
TkvBlockHandle NewBlock(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn);
// Puts a block on the free-block chain ("DEAD").
void FreeBlock(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn, std::uint32_t block);

// Writes a stream; firstBlock 0 makes a new one, otherwise the existing
// stream's content is replaced and its first block kept. Answers the first
// block.
std::uint32_t WriteStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                          std::uint32_t firstBlock, const TkvSignature& type, std::span<const std::byte> data);
// Reads a stream. Server error 33 for a first block of 0 or past the used
// count; 64 for a block that is not this stream's, a length its blocks do
// not hold, or a chain that loops. txn may be null (committed content).
std::vector<std::byte> ReadStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                                  std::uint32_t firstBlock);
// Frees a stream's blocks; with keepFirst the first stays and ends the chain.
void FreeStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn, std::uint32_t firstBlock,
                bool keepFirst);

// The dictionary as a "DICT" stream whose first block is recorded at header
// offset 116.
void SaveDictionaryStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction& txn,
                          std::span<const std::byte> data);
// General error 0x149 with tableName when the file has no dictionary.
std::vector<std::byte> LoadDictionaryStream(TkvBufferManager& bm, TkvFileRecord& file, TkvBlockTransaction* txn,
                                            const std::string& tableName);

}  // namespace tabulon
