// TkvEvent: an auto-reset event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "base/exceptions.h"

namespace tabulon {

enum class TkvWaitResult : std::uint8_t { Signaled, TimedOut };

// One waiter is released per Signal(); a Signal() with nobody waiting stays
// set until the next wait takes it. Safe for use from any thread.
class TkvEvent {
 public:
  // General error raised when Wait() runs out of time.
  static constexpr int kTimedOutError = 0x120;
  // General error raised when waiting fails for any other reason.
  static constexpr int kWaitFailedError = 0x121;

  TkvEvent() = default;
  TkvEvent(const TkvEvent&) = delete;
  TkvEvent& operator=(const TkvEvent&) = delete;

  // Waits until signalled; ms = 0 waits for ever. Raises general error 0x120
  // when the time runs out and 0x121 when the wait itself fails.
  void Wait(std::uint32_t ms) {
    TkvWaitResult result;
    try {
      result = WaitQuietly(ms);
    } catch (const std::system_error& e) {
      RaiseGeneralError(kWaitFailedError, {std::string(e.what()), e.code().value()});
    }
    if (result == TkvWaitResult::TimedOut) RaiseGeneralError(kTimedOutError);
  }

  // Waits like Wait() (ms = 0 for ever) but answers the outcome instead of
  // raising on time-out. Takes the signal when it answers Signaled.
  TkvWaitResult WaitQuietly(std::uint32_t ms) {
    std::unique_lock lock(mutex_);
    const auto isSet = [this] { return signaled_; };
    if (ms == 0) {
      changed_.wait(lock, isSet);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), isSet)) {
      return TkvWaitResult::TimedOut;
    }
    signaled_ = false;
    return TkvWaitResult::Signaled;
  }

  // Releases one waiter, or leaves the event set for the next wait.
  void Signal() {
    {
      std::lock_guard lock(mutex_);
      signaled_ = true;
    }
    changed_.notify_one();
  }

  // Clears a pending signal.
  void Reset() {
    std::lock_guard lock(mutex_);
    signaled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signaled_ = false;
};

}  // namespace tabulon
