// TkvBytesFile: a read-only file over bytes held in memory, for code that
// reads a file (a journal, a table) from bytes a test or a fuzz input gives.
// Reads past the end answer fewer bytes, as a real file does; every write
// is refused with EROFS. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace tabulon::os {

class TkvBytesFile final : public TkvFile {
 public:
  TkvBytesFile(std::vector<std::byte> bytes, std::string path);
  TkvBytesFile(std::span<const std::byte> bytes, std::string path);

  TkvIoStatus Read(std::uint64_t offset, std::span<std::byte> data) override;
  TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) override;
  TkvIoStatus Sync() override;
  TkvIoStatus SetEnd(std::uint64_t size) override;
  TkvIoStatus Allocate(std::uint64_t size) override;
  TkvIoStatus Size(std::uint64_t& size) override;
  TkvIoStatus Close() override;
  const std::string& Path() const override { return path_; }
  TkvFileAccess Access() const override { return TkvFileAccess::ReadOnly; }

 private:
  std::vector<std::byte> bytes_;
  std::string path_;
};

}  // namespace tabulon::os
