// TkvTimerThread: a thread that calls a routine at a fixed interval until it
// is stopped. The server engine runs its garbage collection on one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "os/environment.h"

namespace tabulon {

// The routine, called with the value given at creation.
using TkvTimerEvent = std::function<void(std::uint32_t value)>;

class TkvTimerThread {
 public:
  // A missing routine raises component error 1290 ("Parameter aTimerEvent
  // must be specified for TkvTimerThread.constructor."). Unless suspended,
  // the thread starts at once; its first call comes one interval later.
  // The thread is started through environment, which must outlive it.
  TkvTimerThread(os::TkvEnvironment& environment, std::uint32_t intervalMs, bool suspended, std::uint32_t value,
                 TkvTimerEvent routine);
  // Stops the thread and waits for it.
  ~TkvTimerThread();
  TkvTimerThread(const TkvTimerThread&) = delete;
  TkvTimerThread& operator=(const TkvTimerThread&) = delete;

  // Starts a thread made suspended; does nothing otherwise.
  void Resume();
  // Ends the loop: a routine call under way finishes, no other begins.
  // Waits for the thread unless called from the routine itself (the timer
  // object must then outlive the routine's return).
  void Stop();

  std::uint32_t IntervalMs() const { return intervalMs_; }
  // Calls of the routine so far.
  std::uint64_t CallCount() const;

 private:
  void Run();

  os::TkvEnvironment& environment_;
  const std::uint32_t intervalMs_;
  const std::uint32_t value_;
  const TkvTimerEvent routine_;
  mutable std::mutex mutex_;
  std::condition_variable stopSignal_;
  bool stopped_ = false;
  std::uint64_t calls_ = 0;
  std::thread thread_;
};

}  // namespace tabulon
