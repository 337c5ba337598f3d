/*
 * Runs a routine repeatedly on its own thread, waiting one interval before each call. Resume
 * starts the thread, and Stop sets a flag under the mutex, wakes the wait and joins. Once stopped,
 * a timer can't be started again.
 */
#include "engine/timer_thread.h"

#include <chrono>

#include "base/exceptions.h"

namespace tabulon {

namespace {
constexpr int kParameterMissing = 1290;
}

TkvTimerThread::TkvTimerThread(os::TkvEnvironment& environment, std::uint32_t intervalMs, bool suspended,
                               std::uint32_t value, TkvTimerEvent routine)
    : environment_(environment), intervalMs_(intervalMs), value_(value), routine_(std::move(routine)) {
  if (!routine_) RaiseComponentError(kParameterMissing, {"aTimerEvent", "TkvTimerThread.constructor"});
  if (!suspended) Resume();
}

TkvTimerThread::~TkvTimerThread() { Stop(); }

void TkvTimerThread::Resume() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopped_) return;
  thread_ = environment_.StartThread([this] { Run(); });
}

void TkvTimerThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that Run cannot test the flag, miss the change and then sleep through
    // the notification.
    stopped_ = true;
  }
  stopSignal_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Stopped from its own routine: the loop ends when the routine returns.
    thread_.detach();
    return;
  }
  thread_.join();
}

std::uint64_t TkvTimerThread::CallCount() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void TkvTimerThread::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool stop = stopSignal_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stopped_; });
    if (stop) return;
    ++calls_;
    // Released so the routine can itself call Stop or CallCount. The next wait begins after it
    // returns: a 200 ms routine at a 1000 ms interval starts about every 1200 ms.
    lock.unlock();
    routine_(value_);
    lock.lock();
    if (stopped_) return;
  }
}

}  // namespace tabulon
