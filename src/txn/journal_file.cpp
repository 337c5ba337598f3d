#include "txn/journal_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/exceptions.h"
#include "storage/file_header.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace {

constexpr TkvSignature kSigJournal = MakeSignature('J', 'K', 'V', 'H');
constexpr TkvSignature kSigJournalRecord = MakeSignature('J', 'F', 'R', 'H');

[[noreturn]] void RaiseIo(int number, const std::string& path, int error) {
  if (error == ENOSPC) RaiseServerError(199);
  RaiseServerError(number, {path, error, os::ErrorText(error)});
}

void StoreRecordHeader(std::byte* header, const std::string& name, std::uint32_t block, std::uint32_t blockSize,
                       bool before) {
  std::memset(header, 0, kJournalRecordHeaderSize);
  StoreSignature(header, kSigJournalRecord);
  StoreU32(header + 4, block);
  StoreU32(header + 8, blockSize);
  StoreU32(header + 12, before ? 1u : 0u);
  std::memcpy(header + 16, name.data(), name.size());
}

}  // namespace

TkvJournalFile::TkvJournalFile(os::TkvFileSystem& fileSystem, std::string folder, std::uint32_t number)
    : fs_(fileSystem), folder_(std::move(folder)), number_(number) {
  path_ = os::JoinPath(folder_, JournalFileName(number_));
}

TkvJournalFile::~TkvJournalFile() {
  if (file_ != nullptr) file_->Close();
}

void TkvJournalFile::WriteAt(std::uint64_t offset, std::span<const std::byte> data) {
  const os::TkvIoStatus status = file_->Write(offset, data);
  if (!status.ok()) RaiseIo(6, path_, status.error);
  if (status.bytes != data.size()) RaiseServerError(7, {path_, data.size()});
}

void TkvJournalFile::Sync() {
  const os::TkvIoStatus status = file_->Sync();
  if (!status.ok()) RaiseIo(9, path_, status.error);
}

void TkvJournalFile::WriteState(std::uint32_t state) {
  std::byte bytes[4];
  StoreU32(bytes, state);
  WriteAt(4, bytes);
}

void TkvJournalFile::Create() {
  if (file_ == nullptr) {
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadWrite;
    options.share = os::TkvFileShare::Exclusive;
    // Never over a file that is there: it may be a journal that recovery
    // still needs.
    options.create = os::TkvFileCreate::CreateNew;
    options.noFollow = true;
    os::TkvIoStatus status;
    file_ = fs_.Open(path_, options, status);
    if (file_ == nullptr) RaiseIo(1, path_, status.error ? status.error : EIO);
    made_ = true;
    deleted_ = false;
    folderSynced_ = false;
    end_ = 0;
  }
  if (!folderSynced_) {
    const os::TkvIoStatus status = fs_.SyncFolder(folder_.empty() ? "." : folder_);
    if (!status.ok()) RaiseIo(9, folder_, status.error);
    folderSynced_ = true;
  }
  if (end_ == 0) {
    std::byte header[kJournalHeaderSize];
    StoreSignature(header, kSigJournal);
    StoreU32(header + 4, kJournalIncomplete);
    WriteAt(0, header);
    end_ = kJournalHeaderSize;
  }
}

void TkvJournalFile::AddImages(const std::string& fileName, std::uint32_t block, std::uint32_t blockSize,
                               std::span<const std::byte> before, std::span<const std::byte> after) {
  if (complete_ || kept_) return;
  const std::string folder = os::FolderOf(fileName);
  const std::string name = os::NameOf(fileName);
  // Table files are named from the same folder text as the journal; only
  // another spelling needs the (costly) resolution of both.
  if (folder != folder_ && folder != sameFolder_) {
    if (canonicalFolder_.empty()) canonicalFolder_ = fs_.Canonical(folder_.empty() ? "." : folder_);
    if (fs_.Canonical(folder.empty() ? "." : folder) != canonicalFolder_) {
      RaiseInternalError("a journaled commit changed " + fileName + ", which is outside the journal's folder " +
                         folder_);
    }
    sameFolder_ = folder;
  }
  if (name.empty() || name.size() >= kJournalNameField) {
    RaiseInternalError("file name too long for a journal record: " + fileName);
  }
  if (!IsValidBlockSize(blockSize) || before.size() != blockSize || after.size() != blockSize) {
    RaiseInternalError("journal images of " + fileName + " do not match the block size");
  }
  Create();
  // Block 0 of a file this transaction created has no header before it.
  if (block == 0 && !HasSignature(before.data(), kSigFileHeader)) createdFiles_.insert(name);
  const std::size_t recordSize = kJournalRecordHeaderSize + blockSize;
  buffer_.resize(2 * recordSize);
  StoreRecordHeader(buffer_.data(), name, block, blockSize, true);
  std::memcpy(buffer_.data() + kJournalRecordHeaderSize, before.data(), blockSize);
  StoreRecordHeader(buffer_.data() + recordSize, name, block, blockSize, false);
  std::memcpy(buffer_.data() + recordSize + kJournalRecordHeaderSize, after.data(), blockSize);
  WriteAt(end_, buffer_);
  end_ += buffer_.size();
}

void TkvJournalFile::MarkComplete() {
  if (complete_ || kept_) return;
  if (file_ == nullptr) {
    // No block of a disk file changed: nothing to journal.
    complete_ = true;
    return;
  }
  // The records must be durable before the state that makes them count.
  Sync();
  if (tableGrowth_ > 0) {
    std::uint64_t free = 0;
    if (fs_.FreeSpace(folder_.empty() ? "." : folder_, free).ok() && free < tableGrowth_) RaiseServerError(199);
  }
  WriteState(kJournalComplete);
  Sync();
  complete_ = true;
}

bool TkvJournalFile::DeleteFile() noexcept {
  if (file_ != nullptr) {
    file_->Close();
    file_.reset();
  }
  if (!made_ || deleted_) return true;
  const bool removed = fs_.Remove(path_).ok();
  if (removed) deleted_ = true;
  const bool synced = fs_.SyncFolder(folder_.empty() ? "." : folder_).ok();
  return removed && synced;
}

void TkvJournalFile::Finish() noexcept {
  if (kept_ || file_ == nullptr) return;
  if (!createdFiles_.empty() && !fs_.SyncFolder(folder_.empty() ? "." : folder_).ok()) {
    // The new files' names may not survive a power loss; the complete
    // journal can recreate them, so it stays.
    Keep();
    needsFence_ = true;
    fenceReason_ = "the tables created by the commit could not be made durable; journal " + path_ + " kept";
    return;
  }
  bool neutral = false;
  try {
    WriteState(kJournalIncomplete);
    Sync();
    neutral = true;
  } catch (...) {
    // Handled below: the delete alone must then be durable.
  }
  const bool gone = DeleteFile();
  if (!neutral && !gone) {
    kept_ = true;
    needsFence_ = true;
    fenceReason_ = "journal " + path_ + " of a finished commit could be neither cleared nor deleted";
  }
}

void TkvJournalFile::Abandon() noexcept {
  if (kept_) return;
  DeleteFile();
  complete_ = false;
  end_ = 0;
}

bool TkvJournalFile::Reset() noexcept {
  if (kept_) return false;
  complete_ = false;
  if (file_ == nullptr) return !made_ || deleted_;
  try {
    const os::TkvIoStatus status = file_->SetEnd(kJournalHeaderSize);
    if (!status.ok()) return false;
    std::byte header[kJournalHeaderSize];
    StoreSignature(header, kSigJournal);
    StoreU32(header + 4, kJournalIncomplete);
    WriteAt(0, header);
    Sync();
    end_ = kJournalHeaderSize;
    createdFiles_.clear();
    return true;
  } catch (...) {
    return false;
  }
}

void TkvJournalFile::Keep() noexcept {
  kept_ = true;
  if (file_ != nullptr) {
    file_->Close();
    file_.reset();
  }
}

// ---- reading -------------------------------------------------------------------

TkvJournalReadResult ReadJournal(os::TkvFile& journal, TkvJournalContent& content, std::string& error) {
  content = TkvJournalContent{};
  std::uint64_t size = 0;
  os::TkvIoStatus status = journal.Size(size);
  if (!status.ok()) {
    error = "cannot read its size: " + os::ErrorText(status.error);
    return TkvJournalReadResult::Unreadable;
  }
  content.size = size;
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
  if (content.state != kJournalIncomplete && content.state != kJournalComplete) {
    error = "its state " + std::to_string(content.state) + " is neither 0 nor 1";
    return TkvJournalReadResult::Invalid;
  }
  if (content.state == kJournalIncomplete) return TkvJournalReadResult::Ok;

  std::uint64_t offset = kJournalHeaderSize;
  std::byte record[kJournalRecordHeaderSize];
  bool expectBefore = true;
  TkvJournalBlock current;
  while (offset < size) {
    const std::string where = "record at offset " + std::to_string(offset);
    if (size - offset < kJournalRecordHeaderSize) {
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
    const void* terminator = std::memchr(nameStart, 0, kJournalNameField);
    if (terminator == nullptr) {
      error = where + ": its file name is not zero-terminated";
      return TkvJournalReadResult::Invalid;
    }
    std::string name(nameStart, static_cast<const char*>(terminator));
    if (size - offset - kJournalRecordHeaderSize < blockSize) {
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
  if (!expectBefore) {
    error = "the last block has no after image (truncated journal)";
    return TkvJournalReadResult::Invalid;
  }
  return TkvJournalReadResult::Ok;
}

void ReadJournalImage(os::TkvFile& journal, const TkvJournalBlock& block, bool after, std::span<std::byte> image) {
  if (image.size() != block.blockSize) RaiseInternalError("journal image buffer of the wrong size");
  const std::uint64_t offset = after ? block.afterOffset : block.beforeOffset;
  const os::TkvIoStatus status = journal.Read(offset, image);
  if (!status.ok()) RaiseServerError(4, {journal.Path(), status.error, os::ErrorText(status.error)});
  if (status.bytes != image.size()) RaiseServerError(5, {journal.Path(), image.size()});
}

}  // namespace tabulon
