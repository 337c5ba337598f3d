/*
 * Wraps the file system calls for one table file so that failures are raised as numbered errors,
 * and refuses a damaged header before a record takes its values over. A record starts closed; Open
 * or Create gives it a file handle, and ReadHeader for an existing file or SetGeometry for a new
 * one then supplies the block size, record length and version. The block limit follows from the
 * block size, so it is computed again when that size is set for a disk file. Temporary records
 * refuse Open, Create and ReadHeader. The transaction number search at the end works on bare file
 * handles, without records.
 */
#include "storage/table_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "storage/buffer_manager.h"
#include "storage/file_header.h"

namespace tabulon {

namespace {

os::TkvFileShare ToOsShare(TkvShareMode share) {
  switch (share) {
    case TkvShareMode::Exclusive: return os::TkvFileShare::Exclusive;
    case TkvShareMode::Shared: return os::TkvFileShare::Shared;
    case TkvShareMode::SharedRead: return os::TkvFileShare::SharedRead;
  }
  return os::TkvFileShare::Exclusive;
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// Takes what follows the last dot: "a.b.KV2" gives "KV2", while "orders" and "orders." both give
// an empty text. The result points into name's characters and must not outlive them.
std::string_view ExtensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

[[noreturn]] void RaiseCorrupt(const std::string& name) { RaiseServerError(32, {name}); }

}  // namespace

TkvFileRecord::TkvFileRecord(std::string fullName, os::TkvFileSystem& fileSystem)
    : fullName_(std::move(fullName)), fileSystem_(fileSystem) {}

// Sets the block size directly, because a temporary file has no header on disk to read it from.
// The record length stays 0 until SetGeometry is called.
std::unique_ptr<TkvFileRecord> TkvFileRecord::MakeTemporary(std::string name, os::TkvFileSystem& fileSystem) {
  auto record = std::make_unique<TkvFileRecord>(std::move(name), fileSystem);
  record->temporary_ = true;
  record->blockSize_ = kTemporaryBlockSize;
  record->blockShift_ = BlockShiftOf(kTemporaryBlockSize);
  record->version_ = kEngineVersion;
  return record;
}

// The manager lets go of the file's blocks while the handle is still open, in case it needs the
// file for that. The status of the closing is dropped here; a caller that must learn of a failed
// close calls Close first.
TkvFileRecord::~TkvFileRecord() {
  if (manager_ != nullptr) {
    try {
      manager_->RemoveFile(*this);
    } catch (...) {
      // A destructor cannot report; the manager has dropped what it could.
    }
  }
  if (file_ != nullptr) file_->Close();
}

// Looks at the last part of the path alone, so a folder named "old.KV$" does not turn the tables
// inside it into journals.
bool TkvFileRecord::HasJournalExtension(std::string_view name) {
  return EqualsNoCase(ExtensionOf(os::NameOf(name)), "KV$");
}

void TkvFileRecord::RaiseIo(int number, int error) const {
  RaiseServerError(number, {fullName_, error, os::ErrorText(error)});
}

// Looks the name up in its folder, then opens it and records the mode and sharing that were really
// granted. The header is not read here; ReadHeader has to follow before the block size is known.
void TkvFileRecord::Open(TkvOpenMode mode, TkvShareMode share, bool writeThrough) {
  if (temporary_) RaiseInternalError("Open called for a temporary file");
  if (file_ != nullptr) RaiseInternalError("file opened twice: " + fullName_);
  if (HasJournalExtension(fullName_)) RaiseServerError(1, {fullName_, EINVAL, "journal files are not tables"});
  const std::string folder = os::FolderOf(fullName_);
  std::string actual;
  switch (fileSystem_.FindName(folder.empty() ? "." : folder, os::NameOf(fullName_), actual)) {
    case os::TkvNameMatch::Exact: break;
    // The name found on disk replaces the one asked for, so the opening below and later messages
    // use the actual spelling: "ORDERS.KV2" becomes "orders.KV2" if the folder holds that.
    case os::TkvNameMatch::Folded: fullName_ = os::JoinPath(folder, actual); break;
    case os::TkvNameMatch::Missing: RaiseIo(1, ENOENT);
    case os::TkvNameMatch::Ambiguous:
      RaiseServerError(1, {fullName_, EEXIST, "two files of the folder differ only in case"});
  }
  os::TkvOpenOptions options;
  options.access = mode == TkvOpenMode::ReadOnly ? os::TkvFileAccess::ReadOnly : os::TkvFileAccess::ReadWrite;
  options.share = ToOsShare(share);
  options.create = os::TkvFileCreate::OpenExisting;
  options.writeThrough = writeThrough;
  os::TkvIoStatus status;
  file_ = fileSystem_.Open(fullName_, options, status);
  if (file_ == nullptr) RaiseIo(1, status.error ? status.error : EIO);
  // The mode comes from the handle, not from the request. A table asked for as read-write but
  // opened read-only is thus known as such, and WriteExact refuses with EROFS before it reaches
  // the file.
  mode_ = file_->Access() == os::TkvFileAccess::ReadOnly ? TkvOpenMode::ReadOnly : TkvOpenMode::ReadWrite;
  // A file without write permission is shared whatever was asked.
  share_ = (mode_ == TkvOpenMode::ReadOnly && mode == TkvOpenMode::ReadWrite) ? TkvShareMode::Shared : share;
  writeThrough_ = writeThrough;
}

void TkvFileRecord::Create(TkvShareMode share, bool writeThrough) {
  if (temporary_) RaiseInternalError("Create called for a temporary file");
  if (file_ != nullptr) RaiseInternalError("file opened twice: " + fullName_);
  if (HasJournalExtension(fullName_)) RaiseServerError(1, {fullName_, EINVAL, "journal files are not tables"});
  const std::string folder = os::FolderOf(fullName_);
  std::string actual;
  const auto match = fileSystem_.FindName(folder.empty() ? "." : folder, os::NameOf(fullName_), actual);
  if (match == os::TkvNameMatch::Folded || match == os::TkvNameMatch::Ambiguous) {
    RaiseServerError(1, {fullName_, EEXIST, "another file of the folder differs only in case"});
  }
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadWrite;
  options.share = ToOsShare(share);
  options.create = os::TkvFileCreate::CreateAlways;
  options.writeThrough = writeThrough;
  os::TkvIoStatus status;
  file_ = fileSystem_.Open(fullName_, options, status);
  if (file_ == nullptr) RaiseIo(1, status.error ? status.error : EIO);
  mode_ = TkvOpenMode::ReadWrite;
  share_ = share;
  writeThrough_ = writeThrough;
  // The block size of a fresh record is still 0 here, which gives the general limit of
  // 2,147,483,647 blocks; SetGeometry computes it again with the real size.
  ComputeMaxBlockCount();
}

void TkvFileRecord::Close() {
  if (file_ == nullptr) return;
  const os::TkvIoStatus status = file_->Close();
  // The handle is dropped before the status is judged, so a failed close still leaves the record
  // closed and a second Close returns quietly.
  file_.reset();
  if (!status.ok()) RaiseIo(3, status.error);
}

void TkvFileRecord::ReadExact(std::uint64_t offset, std::span<std::byte> data) {
  if (Read(offset, data) != data.size()) RaiseServerError(5, {fullName_, data.size()});
}

// Fewer bytes than asked for is a normal answer at the end of the file; ReadExact turns it into
// error 5, and ReadHeader uses it to recognise a file too short for a header.
std::size_t TkvFileRecord::Read(std::uint64_t offset, std::span<std::byte> data) {
  if (file_ == nullptr) RaiseIo(4, EBADF);
  const os::TkvIoStatus status = file_->Read(offset, data);
  if (!status.ok()) RaiseIo(4, status.error);
  return status.bytes;
}

void TkvFileRecord::WriteExact(std::uint64_t offset, std::span<const std::byte> data) {
  if (file_ == nullptr) RaiseIo(6, EBADF);
  if (mode_ == TkvOpenMode::ReadOnly) RaiseIo(6, EROFS);
  const os::TkvIoStatus status = file_->Write(offset, data);
  // A full disk is tested before the general failure, which would otherwise report it as error 6.
  if (status.error == ENOSPC) RaiseServerError(199);
  if (!status.ok()) RaiseIo(6, status.error);
  if (status.bytes != data.size()) RaiseServerError(7, {fullName_, data.size()});
}

void TkvFileRecord::Flush() {
  if (file_ == nullptr) return;
  const os::TkvIoStatus status = file_->Sync();
  if (!status.ok()) RaiseIo(9, status.error);
}

std::uint64_t TkvFileRecord::Size() {
  if (file_ == nullptr) RaiseServerError(8, {fullName_, 0, 0, EBADF, os::ErrorText(EBADF)});
  std::uint64_t size = 0;
  const os::TkvIoStatus status = file_->Size(size);
  if (!status.ok()) RaiseServerError(8, {fullName_, 0, 0, status.error, os::ErrorText(status.error)});
  return size;
}

void TkvFileRecord::SetEnd(std::uint64_t size) {
  if (file_ == nullptr) RaiseIo(10, EBADF);
  const os::TkvIoStatus status = file_->SetEnd(size);
  if (!status.ok()) RaiseIo(10, status.error);
}

std::uint64_t TkvFileRecord::FreeSpace() {
  if (temporary_) return UINT64_MAX;
  std::uint64_t bytes = 0;
  if (!fileSystem_.FreeSpace(fullName_, bytes).ok()) return UINT64_MAX;
  return bytes;
}

void TkvFileRecord::DeleteFile(os::TkvFileSystem& fileSystem, const std::string& path) {
  const os::TkvIoStatus status = fileSystem.Remove(path);
  if (!status.ok()) RaiseGeneralError(0x111, {status.error, os::ErrorText(status.error)});
}

void TkvFileRecord::RenameFile(os::TkvFileSystem& fileSystem, const std::string& from, const std::string& to) {
  const os::TkvIoStatus status = fileSystem.Rename(from, to, true);
  if (!status.ok()) RaiseGeneralError(0x112, {status.error, os::ErrorText(status.error)});
}

void TkvFileRecord::Sleep(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// A largest file of 4,294,967,295 bytes with 4096-byte blocks allows 1,048,575 blocks, the partial
// last block being dropped. A file system answer of 0 sets no limit, and the cap of 2,147,483,647
// keeps the result within 32 bits.
void TkvFileRecord::ComputeMaxBlockCount() {
  const std::uint64_t maxSize = fileSystem_.MaxFileSize(fullName_);
  std::uint64_t blocks = 2'147'483'647u;
  if (maxSize != 0 && blockSize_ != 0) blocks = std::min<std::uint64_t>(blocks, maxSize / blockSize_);
  maxBlockCount_ = static_cast<std::uint32_t>(blocks);
}

// Works on the bytes alone and changes no record, stopping at the first broken rule. The order
// matters: the block size is validated before the shift is compared with it, and the used block
// count before other block numbers are measured against it.
TkvFileHeaderInfo TkvFileRecord::CheckHeader(std::span<const std::byte> header, const std::string& name,
                                             std::uint64_t maxBlockCount) {
  if (header.size() < kHeaderReadSize) RaiseCorrupt(name);
  const std::byte* h = header.data();
  if (HasSignature(h, kSigFirstGeneration)) RaiseServerError(113, {name, LoadU32(h)});
  if (!HasSignature(h, kSigFileHeader)) RaiseCorrupt(name);
  if (LoadU32(h + kBlkNext) != kNoBlock || LoadU32(h + kBlkNumber) != 0) RaiseCorrupt(name);
  TkvFileHeaderInfo info;
  info.blockSize = LoadU32(h + kHdrBlockSize);
  if (!IsValidBlockSize(info.blockSize)) RaiseCorrupt(name);
  info.version = LoadU32(h + kHdrVersion);
  // Versions are stored times 10,000, so 21300 is shown as 2.13. An older version passes this
  // test.
  if (info.version > kEngineVersion) {
    RaiseServerError(200, {name, info.version / 10000.0, kEngineVersion / 10000.0});
  }
  // Every value used later for arithmetic or as a block number is checked
  // here, so a damaged header is refused at open rather than dividing by
  // zero or reading a wild block later.
  info.blockShift = LoadU32(h + kHdrBlockShift);
  if (info.blockShift != BlockShiftOf(info.blockSize)) RaiseCorrupt(name);
  const std::uint32_t encrypted = LoadU32(h + kHdrEncrypted);
  if (encrypted > 1) RaiseCorrupt(name);
  info.encrypted = encrypted == 1;
  info.usedBlocks = LoadU32(h + kHdrUsedBlocks);
  if (info.usedBlocks < 1 || info.usedBlocks > std::min<std::uint64_t>(maxBlockCount, 2'147'483'647u)) {
    RaiseCorrupt(name);
  }
  info.recordLength = LoadU32(h + kHdrRecordLength);
  info.slotLength = LoadU32(h + kHdrSlotLength);
  info.recordsPerBlock = LoadU32(h + kHdrRecordsPerBlock);
  if (info.recordLength < 8 || info.slotLength != info.recordLength + 1 ||
      info.slotLength > info.blockSize - kDataSlots ||
      info.recordsPerBlock != (info.blockSize - kDataSlots) / info.slotLength) {
    RaiseCorrupt(name);
  }
  // Block 0 is left out because it is the header, which no chain may lead to. With 10 used blocks,
  // 1 to 9 are accepted and 10 is refused.
  const auto inRange = [&](std::uint32_t block) { return block >= 1 && block < info.usedBlocks; };
  const auto linkOk = [&](std::uint32_t block) { return block == kNoBlock || inRange(block); };
  const std::uint32_t freeCount = LoadU32(h + kHdrFreeCount);
  const std::uint32_t firstFree = LoadU32(h + kHdrFirstFree);
  if (freeCount >= info.usedBlocks) RaiseCorrupt(name);
  // The count and the chain must agree: no free blocks means no first block, and otherwise the
  // first one must be a block in range.
  if (freeCount == 0 ? firstFree != kNoBlock : !inRange(firstFree)) RaiseCorrupt(name);
  const std::uint32_t firstData = LoadU32(h + kHdrFirstDataBlock);
  const std::uint32_t lastData = LoadU32(h + kHdrLastDataBlock);
  if (!linkOk(firstData) || !linkOk(lastData) || ((firstData == kNoBlock) != (lastData == kNoBlock))) {
    RaiseCorrupt(name);
  }
  const std::uint32_t deletedCount = LoadU32(h + kHdrDeletedCount);
  const std::uint32_t recordCount = LoadU32(h + kHdrRecordCount);
  // Multiplied in 64 bits, since 1,000,000 blocks of 5,000 records come to 5,000,000,000, more
  // than 32 bits hold. The bound is generous, as it counts every used block as a data block.
  const std::uint64_t slotCapacity = static_cast<std::uint64_t>(info.usedBlocks) * info.recordsPerBlock;
  if (static_cast<std::uint64_t>(recordCount) + deletedCount > slotCapacity) RaiseCorrupt(name);
  if (!linkOk(LoadU32(h + kHdrIndexHeaderBlock))) RaiseCorrupt(name);
  if (LoadU32(h + kHdrIndexCount) > kIndexSlots) RaiseCorrupt(name);
  const std::uint32_t dictionary = LoadU32(h + kHdrDictionaryStream);
  if (dictionary != 0 && !inRange(dictionary)) RaiseCorrupt(name);
  return info;
}

TkvFileHeaderInfo TkvFileRecord::ReadHeader() {
  if (temporary_) RaiseInternalError("ReadHeader called for a temporary file");
  std::vector<std::byte> header(kHeaderReadSize);
  // Read is used rather than ReadExact so that a short file ends in error 113 or 32 here instead
  // of error 5.
  const std::size_t got = Read(0, header);
  if (got < kHeaderReadSize) {
    // Too short to hold a header; still tell a first-generation file apart.
    if (got >= 4 && HasSignature(header.data(), kSigFirstGeneration)) {
      RaiseServerError(113, {fullName_, LoadU32(header.data())});
    }
    RaiseCorrupt(fullName_);
  }
  // The block size is needed for the file system's block limit, which the
  // used block count is checked against.
  const std::uint32_t blockSize = LoadU32(header.data() + kHdrBlockSize);
  // An invalid size becomes 0, which keeps ComputeMaxBlockCount from dividing by it; CheckHeader
  // then refuses the header.
  blockSize_ = IsValidBlockSize(blockSize) ? blockSize : 0;
  ComputeMaxBlockCount();
  const TkvFileHeaderInfo info = CheckHeader(header, fullName_, maxBlockCount_);
  blockSize_ = info.blockSize;
  blockShift_ = info.blockShift;
  encrypted_ = info.encrypted;
  recordLength_ = info.recordLength;
  slotLength_ = info.slotLength;
  version_ = info.version;
  return info;
}

void TkvFileRecord::SetGeometry(std::uint32_t blockSize, std::uint32_t recordLength, bool encrypted) {
  if (!IsValidBlockSize(blockSize)) RaiseGeneralError(0x153, {blockSize});
  if (temporary_ && blockSize != kTemporaryBlockSize) RaiseInternalError("temporary files use 65536-byte blocks");
  blockSize_ = blockSize;
  blockShift_ = BlockShiftOf(blockSize);
  recordLength_ = recordLength;
  slotLength_ = recordLength + 1;
  // A temporary file is not marked as encrypted, as its blocks stay in memory.
  encrypted_ = encrypted && !temporary_;
  version_ = kEngineVersion;
  if (!temporary_) ComputeMaxBlockCount();
}

std::uint32_t NextTransactionNumber(const std::string& folder, os::TkvFileSystem& fileSystem) {
  std::vector<os::TkvFolderEntry> entries;
  if (!fileSystem.ListFolder(folder, entries).ok()) return 1;
  std::uint32_t highest = 0;
  for (const auto& entry : entries) {
    // Only regular files are read: a FIFO would make the open wait.
    if (!entry.isRegular || !EqualsNoCase(ExtensionOf(entry.name), "KV2")) continue;
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadOnly;
    options.share = os::TkvFileShare::Shared;
    os::TkvIoStatus status;
    // Opened without a TkvFileRecord, so a file that cannot be opened is skipped instead of
    // raising an error.
    auto file = fileSystem.Open(os::JoinPath(folder, entry.name), options, status);
    if (file == nullptr) continue;
    std::byte stamp[16];
    const auto read = file->Read(0, stamp);
    file->Close();
    if (!read.ok() || read.bytes < sizeof stamp || !HasSignature(stamp, kSigFileHeader)) continue;
    highest = std::max(highest, LoadU32(stamp + kBlkLsn));
  }
  // Stays at the largest value instead of wrapping round to 0. Stamps of 7 and 12 give 13, and a
  // folder without readable tables gives 1.
  return highest == 0xFFFF'FFFFu ? highest : highest + 1;
}

}  // namespace tabulon
