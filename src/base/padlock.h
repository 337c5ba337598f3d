// TkvPadlock: a re-entrant lock that knows how often it is held.
#pragma once

#include <atomic>
#include <mutex>

namespace tabulon {

// A re-entrant critical section. The holding thread may lock again and must
// unlock as often as it locked. Safe for use from any thread. Also meets the
// Lockable requirements, so std::lock_guard and std::scoped_lock work on it.
class TkvPadlock {
 public:
  TkvPadlock() = default;
  TkvPadlock(const TkvPadlock&) = delete;
  TkvPadlock& operator=(const TkvPadlock&) = delete;

  void Lock() {
    mutex_.lock();
    CountHold(1);
  }
  // The caller must hold the padlock.
  void Unlock() {
    CountHold(-1);
    mutex_.unlock();
  }
  bool TryLock() {
    if (!mutex_.try_lock()) return false;
    CountHold(1);
    return true;
  }

  // Whether any thread holds the padlock (a snapshot; exact only for the
  // holding thread).
  bool IsLocked() const { return holds_.load(std::memory_order_relaxed) > 0; }
  // How many holds are outstanding, counting nested ones.
  int HoldCount() const { return holds_.load(std::memory_order_relaxed); }

  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

 private:
  // Only the holder changes the count, under the mutex, so a plain load and
  // store suffice; an atomic add would double the cost of a lock round.
  void CountHold(int change) { holds_.store(holds_.load(std::memory_order_relaxed) + change, std::memory_order_relaxed); }

  std::recursive_mutex mutex_;
  std::atomic<int> holds_{0};
};

}  // namespace tabulon
