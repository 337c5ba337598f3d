// TkvFileRecord: one open file of a table (or a memory-only temporary file),
// the thin file layer over os::TkvFileSystem that turns failures into the
// numbered server errors 1 to 10, and the checks made on a file's header
// when it is opened.
//
// The block images of a file live in the buffer manager; the record carries
// what the blocks need to be placed and read: block size, scrambling, the
// limits, and the buffer manager's per-file cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "os/file_system.h"

namespace tabulon {

class TkvBufferManager;
struct TkvbmFileCache;

enum class TkvOpenMode : std::uint8_t { ReadWrite, ReadOnly };
enum class TkvShareMode : std::uint8_t { Exclusive, Shared, SharedRead };

// Values of a file header as read and checked at open.
struct TkvFileHeaderInfo {
  std::uint32_t blockSize = 0;
  std::uint32_t blockShift = 0;
  std::uint32_t usedBlocks = 0;
  bool encrypted = false;
  std::uint32_t recordLength = 0;
  std::uint32_t slotLength = 0;
  std::uint32_t recordsPerBlock = 0;
  std::uint32_t version = 0;
};

class TkvFileRecord {
 public:
  // A closed record for a disk file. fileSystem must outlive the record.
  explicit TkvFileRecord(std::string fullName, os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default());
  // A memory-only file: no disk file, blocks of 65536 bytes.
  static std::unique_ptr<TkvFileRecord> MakeTemporary(std::string name,
                                                      os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default());
  ~TkvFileRecord();
  TkvFileRecord(const TkvFileRecord&) = delete;
  TkvFileRecord& operator=(const TkvFileRecord&) = delete;

  // ---- the file layer (server errors 1 to 10, general 0x111 and 0x112) ----

  // Opens the existing file, looked up without regard to case. A file
  // without write permission opens read-only and shared whatever was asked.
  // Refused with server error 1: a missing file, a name that two entries of
  // the folder match in different case, the journal extension "KV$".
  void Open(TkvOpenMode mode, TkvShareMode share, bool writeThrough = false);
  // Creates the file anew ("create always": an existing file of exactly this
  // name is truncated once the share lock is held). Refused with server
  // error 1 when another name of the folder differs from it only in case.
  void Create(TkvShareMode share, bool writeThrough = false);
  // Closes the descriptor (error 3). Idempotent.
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  // Reads exactly data.size() bytes at offset: error 4 on failure, 5 when
  // the file ends first.
  void ReadExact(std::uint64_t offset, std::span<std::byte> data);
  // Reads up to data.size() bytes; answers the count (error 4).
  std::size_t Read(std::uint64_t offset, std::span<std::byte> data);
  // Writes all of data at offset: error 6 on failure (199 when the disk is
  // full), 7 when the write stops short.
  void WriteExact(std::uint64_t offset, std::span<const std::byte> data);
  void Flush();                         // error 9
  std::uint64_t Size();                 // error 8
  void SetEnd(std::uint64_t size);      // error 10
  // Free bytes on the file's disk; nothing known gives UINT64_MAX.
  std::uint64_t FreeSpace();

  // Deletes or renames a file (general errors 0x111, 0x112).
  static void DeleteFile(os::TkvFileSystem& fileSystem, const std::string& path);
  static void RenameFile(os::TkvFileSystem& fileSystem, const std::string& from, const std::string& to);
  static void Sleep(unsigned milliseconds);

  // ---- header ----

  // Reads block 0's first 1036 bytes and checks them: "KVFH" gives server
  // error 113, any other damage 32, a newer version 200. On success the
  // record takes the block size, counts and limits from it.
  TkvFileHeaderInfo ReadHeader();
  // Checks a header image (at least 1036 bytes) as ReadHeader does; name is
  // used in the messages. fileSize, when known, bounds the used block count.
  static TkvFileHeaderInfo CheckHeader(std::span<const std::byte> header, const std::string& name,
                                       std::uint64_t maxBlockCount);
  // Takes the geometry of a new file (block size from the dictionary).
  void SetGeometry(std::uint32_t blockSize, std::uint32_t recordLength, bool encrypted);

  // ---- properties ----

  const std::string& FullName() const { return fullName_; }
  os::TkvFileSystem& FileSystem() const { return fileSystem_; }
  TkvOpenMode Mode() const { return mode_; }
  TkvShareMode Share() const { return share_; }
  bool WriteThrough() const { return writeThrough_; }
  bool IsTemporary() const { return temporary_; }
  bool ReadOnly() const { return mode_ == TkvOpenMode::ReadOnly; }

  std::uint32_t BlockSize() const { return blockSize_; }
  std::uint32_t BlockSizeKB() const { return blockSize_ / 1024; }
  std::uint32_t BlockShift() const { return blockShift_; }
  bool Encrypted() const { return encrypted_; }
  bool SecondPad() const { return secondPad_; }
  void SetSecondPad(bool on) { secondPad_ = on; }
  std::uint32_t RecordLength() const { return recordLength_; }
  std::uint32_t SlotLength() const { return slotLength_; }
  std::uint32_t Version() const { return version_; }
  // Blocks the file may have: its file system's largest file / block size,
  // at most 2 147 483 647.
  std::uint32_t MaxBlockCount() const { return maxBlockCount_; }
  void SetMaxBlockCount(std::uint32_t count) { maxBlockCount_ = count; }
  std::uint32_t LargestBlobSegment() const { return blockSize_ >= 48 ? (blockSize_ - 48) / 64 * 64 : 0; }

  // Whether NewBlock checks the disk's free space before growing the file
  // (the database's disk-space setting).
  bool DiskSpaceCheck() const { return diskSpaceCheck_; }
  void SetDiskSpaceCheck(bool on) { diskSpaceCheck_ = on; }

  // The no-content-locking attribute: cursors on a table whose main file
  // carries it take no content locks and no read bracket for its records
  // (the engine's work tables and the destinations of a pack or
  // restructure, which nobody else can reach). It belongs to this open
  // file only: it is not stored on disk, so a table that later takes the
  // file's name does not inherit it. Safe to read from any thread.
  bool NoContentLocking() const { return noContentLocking_.load(std::memory_order_acquire); }
  void SetNoContentLocking(bool on) { noContentLocking_.store(on, std::memory_order_release); }

  // Counts every change of the file's indexes in this process, so a key
  // path can tell that the tree moved even inside its own transaction.
  std::uint64_t IndexChangeCount() const { return indexChanges_.load(std::memory_order_acquire); }
  void NoteIndexChange() { indexChanges_.fetch_add(1, std::memory_order_acq_rel); }

  // The buffer manager's per-file cache (set and cleared by the manager).
  TkvBufferManager* Manager() const { return manager_; }
  TkvbmFileCache* Cache() const { return cache_; }
  void BindCache(TkvBufferManager* manager, TkvbmFileCache* cache) {
    manager_ = manager;
    cache_ = cache;
  }

 private:
  [[noreturn]] void RaiseIo(int number, int error) const;
  void ComputeMaxBlockCount();
  static bool HasJournalExtension(std::string_view name);

  std::string fullName_;
  os::TkvFileSystem& fileSystem_;
  std::unique_ptr<os::TkvFile> file_;
  TkvOpenMode mode_ = TkvOpenMode::ReadWrite;
  TkvShareMode share_ = TkvShareMode::Exclusive;
  bool writeThrough_ = false;
  bool temporary_ = false;
  std::uint32_t blockSize_ = 0;
  std::uint32_t blockShift_ = 0;
  bool encrypted_ = false;
  bool secondPad_ = false;
  std::uint32_t recordLength_ = 0;
  std::uint32_t slotLength_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t maxBlockCount_ = 2'147'483'647u;
  bool diskSpaceCheck_ = false;
  std::atomic<bool> noContentLocking_{false};
  std::atomic<std::uint64_t> indexChanges_{0};
  TkvBufferManager* manager_ = nullptr;
  TkvbmFileCache* cache_ = nullptr;
};

// One more than the highest transaction number stamped at offset 12 of block
// 0 of any "*.KV2" file of the folder (a file that cannot be read counts 0).
std::uint32_t NextTransactionNumber(const std::string& folder,
                                    os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default());

}  // namespace tabulon
