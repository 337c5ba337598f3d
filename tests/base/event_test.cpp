/*
 * Checks an auto-reset event, whose signal releases one wait and is then used up, and a reentrant
 * lock that counts its holds.
 */
#include "base/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/exceptions.h"
#include "base/padlock.h"

namespace tabulon {
namespace {

TEST(Event, WaitThatTimesOutRaisesGeneralError0x120) {
  TkvEvent event;
  try {
    event.Wait(1);
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // sees only what Wait raised.
    FAIL() << "Wait on an unsignalled event returned";
  } catch (const EkvException& e) {
    EXPECT_EQ(e.ErrorNumber(), 0x120);
  }
}

TEST(Event, AutoResetReleasesOneWaitPerSignal) {
  TkvEvent event;
  event.Signal();
  EXPECT_EQ(event.WaitQuietly(1), TkvWaitResult::Signaled);
  EXPECT_EQ(event.WaitQuietly(1), TkvWaitResult::TimedOut) << "the signal must be used up";
  event.Signal();
  event.Signal();  // a second signal while set does not count twice
  // Wait(0) has no time limit, so it relies on the signal already being set.
  EXPECT_NO_THROW(event.Wait(0));
  EXPECT_EQ(event.WaitQuietly(1), TkvWaitResult::TimedOut);
}

TEST(Event, SignalFromAnotherThreadEndsAnEndlessWait) {
  TkvEvent event;
  TkvEvent back;
  std::thread waiter([&] {
    event.Wait(0);
    back.Signal();
  });
  // The signal may come before the waiter waits. It stays set until a wait takes it, so either
  // order works.
  event.Signal();
  EXPECT_NO_THROW(back.Wait(0));
  waiter.join();
}

TEST(Padlock, IsReentrantAndCountsHolds) {
  TkvPadlock padlock;
  EXPECT_FALSE(padlock.IsLocked());
  padlock.Lock();
  padlock.Lock();
  EXPECT_TRUE(padlock.IsLocked());
  EXPECT_EQ(padlock.HoldCount(), 2);
  bool otherGotIt = true;
  // The attempt needs another thread, since the holder itself could lock again. Joining first
  // makes the flag ready to read.
  std::thread other([&] { otherGotIt = padlock.TryLock(); });
  other.join();
  EXPECT_FALSE(otherGotIt);
  padlock.Unlock();
  EXPECT_TRUE(padlock.IsLocked());
  padlock.Unlock();
  EXPECT_FALSE(padlock.IsLocked());
}

}  // namespace
}  // namespace tabulon
