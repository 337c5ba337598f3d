// A file system for the transaction tests that holds the first Sync (or
// Write) of a file whose name ends in a suffix, once armed, until the test
// resumes it: a commit can be stopped inside its journal write, its table
// writes or its table syncs while others go on. A hold ends by itself only
// after five minutes: a disk that other programs keep busy may be slow, and
// a hold given up early would change what the test sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "os/forwarding_file_system.h"

namespace tabulon::test {

class GateFileSystem final : public os::TkvForwardingFileSystem {
 public:
  static constexpr std::chrono::seconds kLongest{300};

  enum class Hold : std::uint8_t { Sync, Write };

  GateFileSystem(os::TkvFileSystem& base, std::string suffix, Hold hold = Hold::Sync)
      : TkvForwardingFileSystem(base), suffix_(std::move(suffix)), hold_(hold) {}

  std::unique_ptr<os::TkvFile> Open(const std::string& path, const os::TkvOpenOptions& options,
                                    os::TkvIoStatus& status) override {
    std::unique_ptr<os::TkvFile> file = TkvForwardingFileSystem::Open(path, options, status);
    if (file == nullptr || !path.ends_with(suffix_)) return file;
    return std::make_unique<GateFile>(*this, std::move(file));
  }

  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    resumed_ = false;
  }
  // Waits until a Sync is held, or done() says nothing will reach one, for
  // at most kLongest. True when a Sync is held.
  bool WaitUntilHeld(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kLongest;
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard lock(mutex_);
        if (held_) return true;
      }
      if (done()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void Resume() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  class GateFile final : public os::TkvForwardingFile {
   public:
    GateFile(GateFileSystem& owner, std::unique_ptr<os::TkvFile> file)
        : TkvForwardingFile(std::move(file)), owner_(owner) {}
    os::TkvIoStatus Sync() override {
      if (owner_.hold_ == Hold::Sync) owner_.HoldIfArmed();
      return TkvForwardingFile::Sync();
    }
    os::TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) override {
      if (owner_.hold_ == Hold::Write) owner_.HoldIfArmed();
      return TkvForwardingFile::Write(offset, data);
    }

   private:
    GateFileSystem& owner_;
  };

  void HoldIfArmed() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    changed_.wait_for(lock, kLongest, [&] { return resumed_; });
    held_ = false;
  }

  std::string suffix_;
  Hold hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool resumed_ = false;
};

}  // namespace tabulon::test
