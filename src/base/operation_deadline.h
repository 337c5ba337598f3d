// The operation deadline of the calling thread: how long the request now
// running on this thread may still take. The engine starts it when a request
// begins, with the time-out of the object the request addresses, and lock
// waits give the time left to their wait.
#pragma once

#include <cstdint>
#include <limits>

namespace tabulon {

namespace os {
class TkvClock;
}

class TkvOperationDeadline {
 public:
  // RemainingMs() of a thread without a deadline.
  static constexpr std::uint32_t kUnlimited = std::numeric_limits<std::uint32_t>::max();

  // Starts the calling thread's deadline timeoutMs from now on clock. A
  // time-out of 0 (or below, as clients may send) means no limit. clock must
  // outlive the deadline. Replaces any deadline the thread had.
  static void Start(std::int32_t timeoutMs);
  static void Start(std::int32_t timeoutMs, os::TkvClock& clock);
  // Leaves the calling thread without a deadline.
  static void Clear();

  // Whether the calling thread has a limited deadline.
  static bool IsSet();
  // The time-out the deadline was started with (0 when none).
  static std::int32_t TimeoutMs();
  // Milliseconds left: 0 once the deadline has passed, kUnlimited when the
  // thread has none.
  static std::uint32_t RemainingMs();
};

// Starts the calling thread's deadline for the life of the scope and puts
// back whatever deadline the thread had before (none, for a pool worker),
// also when the scope is left by an exception.
class TkvOperationDeadlineScope {
 public:
  explicit TkvOperationDeadlineScope(std::int32_t timeoutMs);
  TkvOperationDeadlineScope(std::int32_t timeoutMs, os::TkvClock& clock);
  ~TkvOperationDeadlineScope();
  TkvOperationDeadlineScope(const TkvOperationDeadlineScope&) = delete;
  TkvOperationDeadlineScope& operator=(const TkvOperationDeadlineScope&) = delete;

 private:
  os::TkvClock* savedClock_;
  std::uint64_t savedStart_;
  std::int32_t savedTimeout_;
};

}  // namespace tabulon
