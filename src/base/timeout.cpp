#include "base/timeout.h"

#include <algorithm>
#include <limits>

#include "os/clock.h"

namespace tabulon {

TkvTimeout::TkvTimeout() : clock_(&os::TkvClock::Default()) {}

TkvTimeout::TkvTimeout(os::TkvClock& clock) : clock_(&clock) {}

std::uint32_t TkvTimeout::Now() const {
  // Only the low 32 bits: the record keeps the tick as messages carry it.
  return static_cast<std::uint32_t>(clock_->TickMs());
}

void TkvTimeout::Start(std::uint32_t ms) {
  never_ = ms == 0;
  if (never_) return;
  ms = std::min(ms, kMaxMs);
  start_ = Now();
  expiry_ = start_ + ms;  // wraps at 2^32 by design
  noWrap_ = expiry_ >= start_;
}

bool TkvTimeout::Expired() const {
  if (never_) return false;
  const std::uint32_t now = Now();
  // A tick below the start has wrapped since Start.
  if (noWrap_) return now >= expiry_ || now < start_;
  return now < start_ && now >= expiry_;
}

std::uint32_t TkvTimeout::RemainingMs() const {
  if (never_) return std::numeric_limits<std::uint32_t>::max();
  if (Expired()) return 0;
  return expiry_ - Now();
}

}  // namespace tabulon
