#include "base/operation_deadline.h"

#include <algorithm>

#include "os/clock.h"

namespace tabulon {

namespace {

// The 64-bit tick is kept so that the deadline never meets the 32-bit wrap.
struct ThreadDeadline {
  os::TkvClock* clock = nullptr;
  std::uint64_t start = 0;
  std::int32_t timeout = 0;  // > 0 whenever clock is set
};

thread_local ThreadDeadline t_deadline;

}  // namespace

void TkvOperationDeadline::Start(std::int32_t timeoutMs) { Start(timeoutMs, os::TkvClock::Default()); }

void TkvOperationDeadline::Start(std::int32_t timeoutMs, os::TkvClock& clock) {
  if (timeoutMs <= 0) {
    Clear();
    return;
  }
  t_deadline = {&clock, clock.TickMs(), timeoutMs};
}

void TkvOperationDeadline::Clear() { t_deadline = {}; }

bool TkvOperationDeadline::IsSet() { return t_deadline.clock != nullptr; }

std::int32_t TkvOperationDeadline::TimeoutMs() { return t_deadline.timeout; }

std::uint32_t TkvOperationDeadline::RemainingMs() {
  const ThreadDeadline& d = t_deadline;
  if (d.clock == nullptr) return kUnlimited;
  // A clock set back (only a test clock can be) counts as no time passed.
  const std::uint64_t now = std::max(d.clock->TickMs(), d.start);
  const std::uint64_t end = d.start + static_cast<std::uint64_t>(d.timeout);
  if (now >= end) return 0;
  // The time-out is a positive 32-bit value, so what is left always fits.
  return static_cast<std::uint32_t>(end - now);
}

TkvOperationDeadlineScope::TkvOperationDeadlineScope(std::int32_t timeoutMs)
    : TkvOperationDeadlineScope(timeoutMs, os::TkvClock::Default()) {}

TkvOperationDeadlineScope::TkvOperationDeadlineScope(std::int32_t timeoutMs, os::TkvClock& clock)
    : savedClock_(t_deadline.clock), savedStart_(t_deadline.start), savedTimeout_(t_deadline.timeout) {
  TkvOperationDeadline::Start(timeoutMs, clock);
}

TkvOperationDeadlineScope::~TkvOperationDeadlineScope() {
  t_deadline = {savedClock_, savedStart_, savedTimeout_};
}

}  // namespace tabulon
