// TkvTimeout: a deadline measured on the 32-bit millisecond tick, safe
// across the tick's wrap at 2^32.
#pragma once

#include <cstdint>

namespace tabulon {

namespace os {
class TkvClock;
}

class TkvTimeout {
 public:
  // Longest wait a record takes; longer times are cut to it.
  static constexpr std::uint32_t kMaxMs = 3'600'000;

  // Uses the process clock.
  TkvTimeout();
  // clock must outlive the record.
  explicit TkvTimeout(os::TkvClock& clock);

  // Starts the record: 0 never expires; any other time is cut to at most
  // kMaxMs and counted from now.
  void Start(std::uint32_t ms);
  // Whether the time has run out. A record never started never expires.
  bool Expired() const;
  // Milliseconds left: 0 once expired, UINT32_MAX for a record that never
  // expires.
  std::uint32_t RemainingMs() const;

  bool NeverExpires() const { return never_; }
  std::uint32_t StartTick() const { return start_; }
  std::uint32_t ExpiryTick() const { return expiry_; }

 private:
  std::uint32_t Now() const;

  os::TkvClock* clock_;
  std::uint32_t start_ = 0;
  std::uint32_t expiry_ = 0;
  bool never_ = true;
  bool noWrap_ = true;  // expiry_ >= start_
};

}  // namespace tabulon
