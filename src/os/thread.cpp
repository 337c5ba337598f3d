/*
 * Thin wrappers over Linux calls for the calling thread: its identifier, its priority as a nice
 * value, and a sleep that signals do not cut short.
 */
#include "os/thread.h"

#include <cerrno>
#include <ctime>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tabulon::os {

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::gettid()); }

int NiceValueOf(TkvThreadPriority priority) {
  switch (priority) {
    case TkvThreadPriority::Idle: return 19;
    case TkvThreadPriority::Lowest: return 10;
    case TkvThreadPriority::BelowNormal: return 5;
    case TkvThreadPriority::Normal: return 0;
    case TkvThreadPriority::AboveNormal: return -5;
    case TkvThreadPriority::Highest: return -10;
    case TkvThreadPriority::TimeCritical: return -15;
  }
  return 0;
}

bool SetCurrentThreadPriority(TkvThreadPriority priority) {
  // On Linux a thread identifier names just that thread for setpriority.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), NiceValueOf(priority)) == 0;
}

void SleepMs(std::uint32_t ms) {
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms becomes
  // 1 s and 500,000,000 ns.
  struct timespec left {
    static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L
  };
  // An interrupted nanosleep writes the remaining time back into left, so the next round sleeps
  // only the rest.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace tabulon::os
