// Temporary storage: a disk file divided into fixed slots where the buffer
// manager parks block images of memory-only tables when memory runs short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tabulon {

namespace os {
class TkvFile;
class TkvFileSystem;
}  // namespace os

class TkvBaseTempStorage {
 public:
  TkvBaseTempStorage() = default;
  TkvBaseTempStorage(const TkvBaseTempStorage&) = delete;
  TkvBaseTempStorage& operator=(const TkvBaseTempStorage&) = delete;
  virtual ~TkvBaseTempStorage() = default;

  // Stores image (at most SlotSize() bytes; a shorter one is padded with
  // zeros) in a free slot and answers the slot. Raises general error 0x101
  // when every slot is used.
  virtual std::uint64_t WriteBlock(std::span<const std::byte> image) = 0;
  // Copies the slot's first buffer.size() bytes into buffer (at most
  // SlotSize()), then zeroes the slot and frees it. A free slot is an
  // internal error.
  virtual void ReadBlock(std::uint64_t slot, std::span<std::byte> buffer) = 0;
  // Frees a used slot without reading it. A free slot is an internal error.
  virtual void ReleaseSlot(std::uint64_t slot) = 0;

  virtual bool IsFull() const = 0;
  // Whether n more blocks fit.
  virtual bool HasRoom(std::uint64_t n) const = 0;
  virtual std::uint64_t SizeInBytes() const = 0;
  virtual std::uint32_t SlotSize() const = 0;
};

// Temporary storage in one file of the temporary folder, named by a number
// unique to the object and ".TMP". The file is created on the first write:
// new (never an existing name or link), mode 0600, locked exclusively, and
// with its full size reserved so that a full disk fails there and not in a
// later write. Destruction deletes it. Every operation is serialised.
class TkvTempStorageMM : public TkvBaseTempStorage {
 public:
  // Sizes are rounded up to a multiple of this.
  static constexpr std::uint64_t kSizeStep = 524'288;

  // size is rounded up to a multiple of kSizeStep; a size of 0 gives a
  // storage that is full from the start. slotSize must not be 0 (internal
  // error). fileSystem must outlive the storage.
  TkvTempStorageMM(std::string folder, std::uint32_t slotSize, std::uint64_t size,
                   os::TkvFileSystem& fileSystem);
  TkvTempStorageMM(std::string folder, std::uint32_t slotSize, std::uint64_t size);
  ~TkvTempStorageMM() override;

  std::uint64_t WriteBlock(std::span<const std::byte> image) override;
  void ReadBlock(std::uint64_t slot, std::span<std::byte> buffer) override;
  void ReleaseSlot(std::uint64_t slot) override;

  bool IsFull() const override;
  bool HasRoom(std::uint64_t n) const override;
  std::uint64_t SizeInBytes() const override { return size_; }
  std::uint32_t SlotSize() const override { return slotSize_; }

  std::uint64_t SlotCount() const { return slotCount_; }
  std::uint64_t UsedSlots() const;
  // The file's name: chosen at construction, changed only when the first
  // write finds that name already taken.
  std::string FileName() const;
  bool HasFile() const;

 private:
  void CreateFile();
  std::uint64_t FindFreeSlot() const;
  void CheckUsedSlot(std::uint64_t slot) const;
  void FreeSlot(std::uint64_t slot);
  void WriteZeros(std::uint64_t offset, std::size_t length, const char* operation, std::uint64_t slot);
  [[noreturn]] void RaiseViewError(const char* operation, std::uint64_t slot, int error) const;

  os::TkvFileSystem& fileSystem_;
  const std::string folder_;
  const std::uint32_t slotSize_;
  const std::uint64_t size_;
  const std::uint64_t slotCount_;

  mutable std::mutex mutex_;
  std::string fileName_;
  std::unique_ptr<os::TkvFile> file_;
  std::vector<std::uint8_t> bitmap_;  // bit set = slot used; bits past the last slot are set
  std::uint64_t used_ = 0;
  std::size_t hint_ = 0;  // bitmap byte where the next search begins
  std::vector<std::byte> zeros_;
};

}  // namespace tabulon
