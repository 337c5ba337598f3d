/*
 * Serves reads from bytes the object owns, filled once by a constructor and left unchanged by each
 * later call, so Size and Read agree for its whole life.
 */
#include "support/bytes_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tabulon::os {

TkvBytesFile::TkvBytesFile(std::vector<std::byte> bytes, std::string path)
    : bytes_(std::move(bytes)), path_(std::move(path)) {}

TkvBytesFile::TkvBytesFile(std::span<const std::byte> bytes, std::string path)
    : bytes_(bytes.begin(), bytes.end()), path_(std::move(path)) {}

TkvIoStatus TkvBytesFile::Read(std::uint64_t offset, std::span<std::byte> data) {
  // Comes before the subtraction below, which would wrap for an offset past the end. With 10 bytes
  // held, a read of 8 at offset 6 gives 4, and at offset 10 gives 0.
  if (offset >= bytes_.size()) return TkvIoStatus::Ok(0);
  const std::size_t n = std::min<std::size_t>(data.size(), bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(data.data(), bytes_.data() + offset, n);
  return TkvIoStatus::Ok(n);
}

TkvIoStatus TkvBytesFile::Write(std::uint64_t, std::span<const std::byte>) { return TkvIoStatus::Fail(EROFS); }
TkvIoStatus TkvBytesFile::Sync() { return TkvIoStatus::Ok(); }
TkvIoStatus TkvBytesFile::SetEnd(std::uint64_t) { return TkvIoStatus::Fail(EROFS); }
TkvIoStatus TkvBytesFile::Allocate(std::uint64_t) { return TkvIoStatus::Fail(EROFS); }

TkvIoStatus TkvBytesFile::Size(std::uint64_t& size) {
  size = bytes_.size();
  return TkvIoStatus::Ok();
}

TkvIoStatus TkvBytesFile::Close() { return TkvIoStatus::Ok(); }

}  // namespace tabulon::os
