/*
 * Stores block images in a temporary file cut into slots of equal size, with a bitmap in memory
 * where a set bit means a slot in use. WriteBlock picks a free slot and returns its number;
 * ReadBlock takes that number, copies the image out, wipes the slot and frees it, so an image can
 * be read back once. ReleaseSlot frees a slot without reading it. The file is created by the first
 * write and removed by the destructor. One mutex guards the bitmap, count, hint and file; helpers
 * such as CreateFile, FindFreeSlot and FreeSlot expect the caller to hold it.
 */
#include "base/temp_storage.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <limits>
#include <random>

#include "base/exceptions.h"
#include "os/file_system.h"

namespace tabulon {
namespace {

constexpr int kStorageFullError = 0x101;
constexpr int kCreateFailedError = 0x102;
constexpr int kViewFailedError = 0x104;
// Names tried before giving up when other files keep taking them.
constexpr int kNameAttempts = 1000;

// Numbers for file names, unique within the process. The start is random so
// that processes sharing a temporary folder rarely try the same names.
std::uint64_t NextFileNumber() {
  // The initialiser runs once, even when several threads arrive together, and gives a start from 1
  // to 1,000,000,000. Relaxed order is enough because only the uniqueness of the number matters.
  static std::atomic<std::uint64_t> next{[] {
    std::random_device random;
    return static_cast<std::uint64_t>(random() % 1'000'000'000u) + 1;
  }()};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string MakeFileName(const std::string& folder) {
  return os::JoinPath(folder, std::to_string(NextFileNumber()) + ".TMP");
}

std::uint64_t RoundedSize(std::uint64_t size) {
  // Tested before the addition below, which would otherwise wrap round and give a tiny size.
  if (size > std::numeric_limits<std::uint64_t>::max() - (TkvTempStorageMM::kSizeStep - 1)) {
    RaiseInternalError("temporary storage size out of range");
  }
  // Rounds up to a whole step: were the step 1000, a size of 2500 would give 3499 / 1000 * 1000 =
  // 3000. A size of 0 stays 0, which leaves no slots, and the first write then reports full
  // storage.
  return (size + TkvTempStorageMM::kSizeStep - 1) / TkvTempStorageMM::kSizeStep * TkvTempStorageMM::kSizeStep;
}

std::uint32_t CheckedSlotSize(std::uint32_t slotSize) {
  if (slotSize == 0) RaiseInternalError("temporary storage slot size of 0");
  return slotSize;
}

}  // namespace

// The later initialisers use folder_, slotSize_ and size_, so the class must declare those members
// before slotCount_ and fileName_.
TkvTempStorageMM::TkvTempStorageMM(std::string folder, std::uint32_t slotSize, std::uint64_t size,
                                   os::TkvFileSystem& fileSystem)
    : fileSystem_(fileSystem),
      folder_(std::move(folder)),
      slotSize_(CheckedSlotSize(slotSize)),
      size_(RoundedSize(size)),
      slotCount_(size_ / slotSize_),
      fileName_(MakeFileName(folder_)) {
  bitmap_.assign(static_cast<std::size_t>((slotCount_ + 7) / 8), 0);
  // Mark the bits past the last slot used so a search never hands them out.
  if (const unsigned tail = slotCount_ % 8; tail != 0) {
    // With 13 slots there are 2 bytes and a tail of 5; 0xFF shifted by 5 leaves 0xE0 in the last
    // byte, so bits 5 to 7, slots 13 to 15, count as taken.
    bitmap_.back() = static_cast<std::uint8_t>(0xFFu << tail);
  }
}

TkvTempStorageMM::TkvTempStorageMM(std::string folder, std::uint32_t slotSize, std::uint64_t size)
    : TkvTempStorageMM(std::move(folder), slotSize, size, os::TkvFileSystem::Default()) {}

TkvTempStorageMM::~TkvTempStorageMM() {
  // fileName_ is set even when no file was ever created and may then match a file of another
  // process, so removal depends on file_.
  if (file_) {
    file_->Close();
    file_.reset();
    fileSystem_.Remove(fileName_);
  }
}

std::uint64_t TkvTempStorageMM::UsedSlots() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::string TkvTempStorageMM::FileName() const {
  std::lock_guard lock(mutex_);
  return fileName_;
}

bool TkvTempStorageMM::HasFile() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

bool TkvTempStorageMM::IsFull() const {
  std::lock_guard lock(mutex_);
  return used_ == slotCount_;
}

bool TkvTempStorageMM::HasRoom(std::uint64_t n) const {
  std::lock_guard lock(mutex_);
  // Subtracting cannot wrap because used_ stays within slotCount_, whereas used_ + n could
  // overflow for a large n.
  return slotCount_ - used_ >= n;
}

void TkvTempStorageMM::CreateFile() {
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadWrite;
  options.share = os::TkvFileShare::Exclusive;
  options.create = os::TkvFileCreate::CreateNew;
  options.mode = 0600;
  options.noFollow = true;
  options.writeThrough = false;

  os::TkvIoStatus status;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (attempt > 0) fileName_ = MakeFileName(folder_);
    std::unique_ptr<os::TkvFile> file = fileSystem_.Open(fileName_, options, status);
    if (!file) {
      // Another file, folder or link has the name: take the next number.
      if (status.error == EEXIST) continue;
      break;
    }
    // Asks for the full size up front. On failure the file is removed here, since file_ is still
    // null and the destructor would leave it behind.
    status = file->Allocate(size_);
    if (!status.ok()) {
      file->Close();
      fileSystem_.Remove(fileName_);
      break;
    }
    file_ = std::move(file);
    return;
  }
  const int error = status.ok() ? EEXIST : status.error;
  RaiseGeneralError(kCreateFailedError,
                    {fileName_, static_cast<unsigned long long>(size_), error, error, os::ErrorText(error)});
}

std::uint64_t TkvTempStorageMM::FindFreeSlot() const {
  const std::size_t bytes = bitmap_.size();
  // The search starts at the byte last written or freed and wraps round once, so a mostly full
  // bitmap is seldom scanned from its beginning.
  std::size_t at = hint_ < bytes ? hint_ : 0;
  for (std::size_t step = 0; step < bytes; ++step) {
    const std::uint8_t b = bitmap_[at];
    if (b != 0xFF) {
      // The count of low set bits is the index of the first clear one: byte 2 holding 0b00010111
      // gives bit 3, hence slot 2 * 8 + 3 = 19.
      const int bit = std::countr_one(b);
      return static_cast<std::uint64_t>(at) * 8 + static_cast<std::uint64_t>(bit);
    }
    at = (at + 1 == bytes) ? 0 : at + 1;
  }
  return slotCount_;  // callers check the count first; kept as a guard
}

void TkvTempStorageMM::RaiseViewError(const char* operation, std::uint64_t slot, int error) const {
  RaiseGeneralError(kViewFailedError, {operation, static_cast<unsigned long long>(slot), fileName_, error,
                                       error, os::ErrorText(error)});
}

void TkvTempStorageMM::WriteZeros(std::uint64_t offset, std::size_t length, const char* operation,
                                  std::uint64_t slot) {
  if (length == 0) return;
  // The buffer grows to one slot at first need and is then reused; length must not exceed
  // slotSize_.
  if (zeros_.size() < slotSize_) zeros_.assign(slotSize_, std::byte{0});
  const os::TkvIoStatus status = file_->Write(offset, std::span<const std::byte>(zeros_.data(), length));
  if (!status.ok()) RaiseViewError(operation, slot, status.error);
}

std::uint64_t TkvTempStorageMM::WriteBlock(std::span<const std::byte> image) {
  std::lock_guard lock(mutex_);
  if (image.size() > slotSize_) RaiseInternalError("block image larger than a temporary storage slot");
  // Checked before the file is created, so a storage without slots never makes one.
  if (used_ >= slotCount_) {
    RaiseGeneralError(kStorageFullError, {static_cast<unsigned long long>(size_ / (1024 * 1024))});
  }
  if (!file_) CreateFile();
  const std::uint64_t slot = FindFreeSlot();
  if (slot >= slotCount_) RaiseInternalError("temporary storage bitmap disagrees with its count");
  const std::uint64_t offset = slot * slotSize_;
  const os::TkvIoStatus status = file_->Write(offset, image);
  if (!status.ok()) RaiseViewError("WriteBlock", slot, status.error);
  // A slot released without reading still holds its old image.
  WriteZeros(offset + image.size(), slotSize_ - image.size(), "WriteBlock", slot);
  // The slot is marked only after both writes have succeeded; a failed write leaves it free and
  // the count unchanged.
  bitmap_[slot / 8] |= static_cast<std::uint8_t>(1u << (slot % 8));
  ++used_;
  hint_ = static_cast<std::size_t>(slot / 8);
  return slot;
}

void TkvTempStorageMM::CheckUsedSlot(std::uint64_t slot) const {
  // The range test must come first: it keeps the bitmap index valid and stops the marked bits past
  // the last slot from passing as slots in use.
  if (slot >= slotCount_) RaiseInternalError("temporary storage slot " + std::to_string(slot) + " out of range");
  if ((bitmap_[slot / 8] & (1u << (slot % 8))) == 0) {
    RaiseInternalError("temporary storage slot " + std::to_string(slot) + " is not in use");
  }
}

// Callers run CheckUsedSlot first, because freeing a slot twice would lower used_ twice and break
// its match with the bitmap.
void TkvTempStorageMM::FreeSlot(std::uint64_t slot) {
  bitmap_[slot / 8] &= static_cast<std::uint8_t>(~(1u << (slot % 8)));
  --used_;
  hint_ = static_cast<std::size_t>(slot / 8);
}

void TkvTempStorageMM::ReadBlock(std::uint64_t slot, std::span<std::byte> buffer) {
  std::lock_guard lock(mutex_);
  if (!file_) RaiseInternalError("Temp storage is empty");
  CheckUsedSlot(slot);
  // A smaller buffer is allowed and receives the start of the slot; the remainder is lost, as the
  // whole slot is wiped below.
  if (buffer.size() > slotSize_) RaiseInternalError("read buffer larger than a temporary storage slot");
  const std::uint64_t offset = slot * slotSize_;
  const os::TkvIoStatus status = file_->Read(offset, buffer);
  if (!status.ok()) RaiseViewError("ReadBlock", slot, status.error);
  // A read can succeed yet deliver fewer bytes than asked; that is reported as an input/output
  // error.
  if (status.bytes != buffer.size()) RaiseViewError("ReadBlock", slot, EIO);
  // Wiping precedes freeing, so if the read or the wipe raises, the slot stays in use.
  WriteZeros(offset, slotSize_, "ReadBlock", slot);
  FreeSlot(slot);
}

// Works on the bitmap alone, with no file access; the old image stays in the file until the slot
// is written again.
void TkvTempStorageMM::ReleaseSlot(std::uint64_t slot) {
  std::lock_guard lock(mutex_);
  CheckUsedSlot(slot);
  FreeSlot(slot);
}

}  // namespace tabulon
