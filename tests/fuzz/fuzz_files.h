// Pieces the fuzz targets that work on table files share: a folder of
// their own for the life of the process, and whole-file reads and writes
// through the file layer.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace tabulon::fuzz {

// A fresh folder under the system's temporary folder, removed when the
// object goes.
class FuzzFolder {
 public:
  FuzzFolder() {
    std::random_device seed;
    for (int attempt = 0; path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("tabulon_fuzz_" + std::to_string(seed()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
      if (attempt > 100) std::abort();
    }
  }
  ~FuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<std::byte> ReadAll(const std::string& path) {
  std::vector<std::byte> bytes;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return bytes;
  bytes.resize(size);
  os::TkvIoStatus status;
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadOnly;
  options.share = os::TkvFileShare::Shared;
  auto f = os::TkvFileSystem::Default().Open(path, options, status);
  if (f) f->Read(0, bytes);
  return bytes;
}

inline void WriteAll(const std::string& path, const std::vector<std::byte>& bytes) {
  os::TkvIoStatus status;
  os::TkvOpenOptions options;
  options.create = os::TkvFileCreate::CreateAlways;
  options.share = os::TkvFileShare::Shared;
  auto f = os::TkvFileSystem::Default().Open(path, options, status);
  if (f) f->Write(0, bytes);
}

}  // namespace tabulon::fuzz
