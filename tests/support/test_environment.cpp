/*
 * Hands out the test's file system and clock, or those of Base() where none was given, and lets
 * the clock in use decide how a sleep passes.
 */
#include "support/test_environment.h"

namespace tabulon::os {

TkvTestEnvironment::TkvTestEnvironment(TkvFileSystem* fileSystem, TkvClock* clock)
    : TkvForwardingEnvironment(TkvEnvironment::Default()), fileSystem_(fileSystem), clock_(clock) {}

TkvFileSystem& TkvTestEnvironment::FileSystem() {
  return fileSystem_ != nullptr ? *fileSystem_ : Base().FileSystem();
}

TkvClock& TkvTestEnvironment::Clock() { return clock_ != nullptr ? *clock_ : Base().Clock(); }

void TkvTestEnvironment::SetOnSleep(std::function<void(std::uint64_t sleep)> hook) {
  std::lock_guard lock(hookMutex_);
  onSleep_ = std::move(hook);
}

void TkvTestEnvironment::SleepMs(std::uint32_t ms) {
  const std::uint64_t number = sleeps_.fetch_add(1) + 1;
  sleptMs_.fetch_add(ms);
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard lock(hookMutex_);
    // The hook runs from a copy, without hookMutex_ held, so it may call SetOnSleep itself without
    // a deadlock.
    hook = onSleep_;
  }
  if (hook) hook(number);
  // Asks Clock(), not clock_, so the fallback clock is tested for being manual too.
  if (auto* manual = dynamic_cast<TkvManualClock*>(&Clock())) {
    manual->Advance(ms);
    return;
  }
  Base().SleepMs(ms);
}

}  // namespace tabulon::os
