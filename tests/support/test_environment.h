// TkvTestEnvironment: an environment made of a test's parts. The file
// system and the clock are the given ones (the process's where none is
// given). Sleeping on a TkvManualClock moves that clock forward instead of
// waiting, so code that retries after a sleep runs through its deadline at
// once; on any other clock it sleeps as the process does. Every sleep is
// counted, and an optional hook runs before each (a test releases what the
// code waits for there). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "os/forwarding_environment.h"

namespace tabulon::os {

class TkvTestEnvironment final : public TkvForwardingEnvironment {
 public:
  // fileSystem and clock must outlive the environment; null: the process's.
  explicit TkvTestEnvironment(TkvFileSystem* fileSystem = nullptr, TkvClock* clock = nullptr);

  TkvFileSystem& FileSystem() override;
  TkvClock& Clock() override;
  void SleepMs(std::uint32_t ms) override;

  // Called with the number of the sleep (from 1) before it happens.
  void SetOnSleep(std::function<void(std::uint64_t sleep)> hook);
  std::uint64_t Sleeps() const { return sleeps_.load(); }
  std::uint64_t SleptMs() const { return sleptMs_.load(); }

 private:
  TkvFileSystem* fileSystem_;
  TkvClock* clock_;
  std::mutex hookMutex_;
  std::function<void(std::uint64_t)> onSleep_;
  std::atomic<std::uint64_t> sleeps_{0};
  std::atomic<std::uint64_t> sleptMs_{0};
};

}  // namespace tabulon::os
