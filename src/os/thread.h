// The calling thread: its identifier, its scheduling priority, and sleeping.
#pragma once

#include <cstdint>

namespace tabulon::os {

// Scheduling priorities as the components ask for them; each maps to a
// nice value of the calling thread (Idle 19 ... TimeCritical -15).
enum class TkvThreadPriority : std::uint8_t {
  Idle,
  Lowest,
  BelowNormal,
  Normal,
  AboveNormal,
  Highest,
  TimeCritical,
};

// The kernel's identifier of the calling thread (gettid), as the 32-bit
// number log lines carry.
std::uint32_t CurrentThreadId();

// Sets the calling thread's priority. Raising it needs a privilege the
// server may not have; a refusal is ignored and reported as false.
bool SetCurrentThreadPriority(TkvThreadPriority priority);

// The nice value a priority maps to.
int NiceValueOf(TkvThreadPriority priority);

// Sleeps at least ms milliseconds (resumed after signals).
void SleepMs(std::uint32_t ms);

}  // namespace tabulon::os
