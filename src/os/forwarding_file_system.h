// A file system, and a file, that hand every call to another one. Wrappers
// that change or count a few calls (free space, syncs, opened files, writes)
// derive from them and override only those.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"

namespace tabulon::os {

// Owns the wrapped file and passes calls on with arguments and results unchanged, so a derived
// class sees exactly what the base file reports, short counts and errors included. An override
// sees only calls made through this wrapper: whatever the base file calls on itself stays inside
// the base.
class TkvForwardingFile : public TkvFile {
 public:
  // base must not be null, because the methods dereference it without a check.
  explicit TkvForwardingFile(std::unique_ptr<TkvFile> base) : base_(std::move(base)) {}

  TkvIoStatus Read(std::uint64_t offset, std::span<std::byte> data) override { return base_->Read(offset, data); }
  TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) override {
    return base_->Write(offset, data);
  }
  TkvIoStatus WriteGather(std::uint64_t offset, std::span<const std::span<const std::byte>> parts) override {
    return base_->WriteGather(offset, parts);
  }
  TkvIoStatus Sync() override { return base_->Sync(); }
  TkvIoStatus SetEnd(std::uint64_t size) override { return base_->SetEnd(size); }
  TkvIoStatus Allocate(std::uint64_t size) override { return base_->Allocate(size); }
  TkvIoStatus Size(std::uint64_t& size) override { return base_->Size(size); }
  // The base file object stays in place after closing, so Path() can still be called and a second
  // Close() simply reaches the base's own idempotent one.
  TkvIoStatus Close() override { return base_->Close(); }
  // The reference comes from the base file, so it must not be used after this wrapper is
  // destroyed.
  const std::string& Path() const override { return base_->Path(); }
  TkvFileAccess Access() const override { return base_->Access(); }

 private:
  // Destroying the wrapper destroys this file too, which closes it when Close() was not called.
  std::unique_ptr<TkvFile> base_;
};

class TkvForwardingFileSystem : public TkvFileSystem {
 public:
  // base is held by reference, not owned, and must outlive this object.
  explicit TkvForwardingFileSystem(TkvFileSystem& base) : base_(base) {}

  // Returns the base's file as it is, not wrapped. To watch reads, writes or syncs, a derived
  // class overrides this and puts the result into its own TkvForwardingFile, after checking for
  // null, which means the open failed and status holds the error.
  std::unique_ptr<TkvFile> Open(const std::string& path, const TkvOpenOptions& options,
                                TkvIoStatus& status) override {
    return base_.Open(path, options, status);
  }
  TkvIoStatus Remove(const std::string& path) override { return base_.Remove(path); }
  TkvIoStatus Rename(const std::string& from, const std::string& to, bool noReplace) override {
    return base_.Rename(from, to, noReplace);
  }
  TkvIoStatus SyncFolder(const std::string& folder) override { return base_.SyncFolder(folder); }
  TkvIoStatus CreateFolder(const std::string& folder, unsigned mode) override {
    return base_.CreateFolder(folder, mode);
  }
  TkvIoStatus RemoveFolder(const std::string& folder) override { return base_.RemoveFolder(folder); }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  TkvIoStatus Info(const std::string& path, TkvFileInfo& info) override { return base_.Info(path, info); }
  TkvIoStatus SetMode(const std::string& path, unsigned mode) override { return base_.SetMode(path, mode); }
  TkvIoStatus ListFolder(const std::string& folder, std::vector<TkvFolderEntry>& entries) override {
    return base_.ListFolder(folder, entries);
  }
  TkvIoStatus FreeSpace(const std::string& path, std::uint64_t& bytes) override {
    return base_.FreeSpace(path, bytes);
  }
  std::uint64_t MaxFileSize(const std::string& path) override { return base_.MaxFileSize(path); }
  TkvNameMatch FindName(const std::string& folder, std::string_view name, std::string& actual) override {
    return base_.FindName(folder, name, actual);
  }
  std::string Canonical(const std::string& path) override { return base_.Canonical(path); }

 protected:
  TkvFileSystem& Base() { return base_; }

 private:
  TkvFileSystem& base_;
};

}  // namespace tabulon::os
