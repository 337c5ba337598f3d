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
    holds_.fetch_add(1, std::memory_order_relaxed);
  }
  // The caller must hold the padlock.
  void Unlock() {
    holds_.fetch_sub(1, std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool TryLock() {
    if (!mutex_.try_lock()) return false;
    holds_.fetch_add(1, std::memory_order_relaxed);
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
  std::recursive_mutex mutex_;
  std::atomic<int> holds_{0};
};

}  // namespace tabulon
