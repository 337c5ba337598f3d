/*
 * Exercises a lock manager that hands out three kinds of lock: table locks held by a requester,
 * content locks held by a transaction, and record locks held by a database through a cursor and
 * possibly a transaction. Most cases set up a holder on the test thread, start a blocking request
 * on a second thread, wait until the manager counts it as waiting, and then release, cancel or
 * shut down to see how the wait ends. Grants are counted, so many cases also check that nothing is
 * left behind: no holders, no waiters, no containers. The last case tests the container pool on
 * its own.
 */
#include "txn/lock_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/operation_deadline.h"
#include "os/clock.h"

namespace tabulon {
namespace {

using namespace std::chrono_literals;
using T = TkvLockType;
using R = TkvLockResult;

// The order matters: the tests use a position in this array as row and column of their expected
// tables, and the conversion test also compares those positions with the numeric values of the
// enumerators.
constexpr T kAllTypes[] = {T::None,   T::IntentShared, T::IntentExclusive, T::Share, T::SharedIntentExclusive,
                           T::Update, T::Exclusive};

// Runs raise, which must throw a server error; answers its number and text.
template <typename F>
std::pair<int, std::string> ServerErrorOf(F raise) {
  // Only EkvServerException is caught here. Anything else raise throws leaves this function and
  // fails the test by itself.
  try {
    raise();
  } catch (const EkvServerException& e) {
    // The text is copied into a std::string before the exception object goes away, so callers can
    // compare the pair later.
    return {e.ErrorNumber(), e.what()};
  }
  ADD_FAILURE() << "no server error raised";
  // Reached only when nothing was thrown. The pair is then 0 and an empty text, so a comparison
  // with an expected error fails as well.
  return {};
}

// A deadline long enough for any wait that is meant to be granted: a fault
// then fails the test instead of hanging it.
constexpr int kGenerousMs = 20'000;

// Runs request on its own thread, under an operation deadline of timeoutMs
// (0: none).
template <typename F>
std::future<R> Start(int timeoutMs, F request) {
  // launch::async forces a real thread; a deferred call would run only inside get(), and
  // AwaitWaiters would never see it queued. The request is copied, but what it captured by
  // reference stays in the test body. The future's destructor blocks until the request has
  // returned, so those locals outlive the thread, and the deadline bounds how long that can take.
  return std::async(std::launch::async, [timeoutMs, request] {
    // The scope is opened on the new thread, around the request, so the time starts when the
    // request is about to run and not when the test asked for the thread.
    TkvOperationDeadlineScope deadline(timeoutMs);
    return request();
  });
}

// Holds one manager with two files and one table. The plain ints are never read: only their
// addresses count, as the identities of requesters, databases and cursors.
class LockManagerTest : public ::testing::Test {
 protected:
  // Waits (generously) until count requests are waiting.
  void AwaitWaiters(std::size_t count) {
    // Polling the count is what fixes the order of the queue. A request on another thread may not
    // have reached the manager yet, so a test that starts two waiters calls this between them,
    // with 1 and then 2.
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (manager.WaitCount() != count) {
      // ASSERT_LT leaves only this helper, not the calling test, which goes on with its failure
      // already recorded.
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "waiters never reached " << count;
      std::this_thread::sleep_for(1ms);
    }
  }

  // The answer of a request started with Start(). A wait that never ends is
  // a failure; the manager is shut down so the test does not hang on it.
  R Get(std::future<R>& request) {
    // get() alone would block for good on a lost wait. After the time limit Shutdown makes the
    // waiters come back as Rejected, so the get() below can return and the test ends with the
    // failure added here.
    if (request.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a request never came back";
      manager.Shutdown();
    }
    return request.get();
  }

  // Declared first because the files and the table take a reference to it. Members are destroyed
  // in reverse order, so the manager outlives them.
  TkvLockManager manager;
  TkvLockFile dataFile{manager, "PLAYLOG.KV2"};
  TkvLockFile blobFile{manager, "PLAYLOG.KVB"};
  // The data file given here is the one whose record locks stand in the way of an exclusive lock
  // on the table; blobFile is not tied to the table.
  TkvLockTable table{manager, "PLAYLOG", &dataFile};
  // Requesters: cursors and sessions for table locks, databases for records.
  int a = 0, b = 0, c = 0, d = 0;
  // Two cursors, so that a record can be asked for through a cursor other than the one that locked
  // it.
  int cursor1 = 0, cursor2 = 0;
  // The number is the transaction's id and shows up in error texts: the deadlock test expects
  // "Transaction 17", which is t2.
  TkvLockTransaction t1{11};
  TkvLockTransaction t2{17};
};

TEST_F(LockManagerTest, TypeNamesAreTheTextsOfMessages) {
  const char* names[] = {"None",   "Intent Shared", "Intent Exclusive", "Share", "Shared Intent Exclusive",
                         "Update", "Exclusive"};
  for (int i = 0; i < kLockTypeCount; ++i) EXPECT_EQ(LockTypeName(kAllTypes[i]), names[i]);
  // The types run from 0 to 6, so 7 is the first value outside the enumeration. It has to give an
  // empty name rather than read past the names.
  EXPECT_EQ(LockTypeName(static_cast<T>(7)), "");
}

// Every pair of the compatibility table, through the manager: a holds the
// granted type, b asks for the requested type without waiting.
TEST_F(LockManagerTest, CompatibilityOfEveryPairOfTypes) {
  // The row is the requested type and the column the granted one, and the table is not symmetric.
  // Update (5) may join a granted Share (3), as row 5 column 3 is 1, but Share may not join a
  // granted Update, as row 3 column 5 is 0. Swapping the indices would therefore change the rule.
  constexpr bool kExpected[7][7] = {
      {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 1, 0, 0, 0},
      {1, 1, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0},
  };
  // Starts at 1 because the holder must really hold something; None as a requested type is covered
  // by row 0, which is compatible with everything.
  for (int granted = 1; granted < kLockTypeCount; ++granted) {
    for (int requested = 0; requested < kLockTypeCount; ++requested) {
      ASSERT_EQ(manager.AcquireTableLock(table, &a, kAllTypes[granted]), R::Granted);
      const R result = manager.AcquireTableLock(table, &b, kAllTypes[requested], true);
      EXPECT_EQ(result, kExpected[requested][granted] ? R::Granted : R::Rejected)
          << "requested " << requested << " with " << granted << " granted";
      EXPECT_EQ(LockTypesCompatible(kAllTypes[requested], kAllTypes[granted]), kExpected[requested][granted]);
      // Both requesters are cleared after each pair, whether b was granted or not, so that the
      // next pair starts from an unlocked table. The check of holders stops the test if anything
      // remains.
      manager.ReleaseAllTableLocks(&a);
      manager.ReleaseAllTableLocks(&b);
      ASSERT_EQ(manager.TableLockState(table).holders, 0u);
    }
  }
}

// Every pair of the conversion table: a lone holder of h asking for r ends
// up with conversion(h, r), at once, and must release once per request.
TEST_F(LockManagerTest, ConversionOfEveryPairOfTypes) {
  // The row is the type held and the column the type requested. Held Intent Exclusive (2) with a
  // request for Share (3) gives 4, Shared Intent Exclusive: neither type covers the other, so the
  // result is one that covers both.
  constexpr int kExpected[7][7] = {
      {0, 1, 2, 3, 4, 5, 6}, {1, 1, 2, 3, 4, 5, 6}, {2, 2, 2, 4, 4, 6, 6}, {3, 3, 4, 3, 4, 5, 6},
      {4, 4, 4, 4, 4, 4, 6}, {5, 5, 6, 5, 4, 5, 6}, {6, 6, 6, 6, 6, 6, 6},
  };
  for (int held = 1; held < kLockTypeCount; ++held) {
    for (int requested = 0; requested < kLockTypeCount; ++requested) {
      // The bare function is checked over the whole table, including pairs where the request is
      // the lower type. The manager consults the result only for higher requests, as the next
      // steps show.
      EXPECT_EQ(static_cast<int>(LockConversion(kAllTypes[held], kAllTypes[requested])), kExpected[held][requested]);
      ASSERT_EQ(manager.AcquireTableLock(table, &a, kAllTypes[held]), R::Granted);
      ASSERT_EQ(manager.AcquireTableLock(table, &a, kAllTypes[requested], true), R::Granted);
      // A weaker or equal request only counts one more grant.
      const int expected = requested > held ? kExpected[held][requested] : held;
      // Held Share (3) and requested Intent Exclusive (2) shows the difference: the function
      // answers 4, but since 2 is not above 3 the manager leaves the lock at 3. Held 2 and
      // requested 3 does become 4.
      EXPECT_EQ(static_cast<int>(manager.TableLockOf(table, &a)), expected) << held << " then " << requested;
      manager.ReleaseTableLock(table, &a);
      // The first release takes off one grant and does not bring back the earlier type. Only the
      // second, which matches the first request, frees the lock. This holds for a request of None
      // too: it counts as a grant once the requester is a holder.
      EXPECT_EQ(static_cast<int>(manager.TableLockOf(table, &a)), expected);
      manager.ReleaseTableLock(table, &a);
      ASSERT_EQ(manager.TableLockOf(table, &a), T::None);
    }
  }
}

TEST_F(LockManagerTest, ShareTakenTwiceMustBeReleasedTwice) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  manager.ReleaseTableLock(table, &a);
  EXPECT_EQ(manager.TableLockOf(table, &a), T::Share);
  // One Share grant of a is left, and that is enough to refuse Exclusive to b. The same request
  // succeeds below once the count is down to zero.
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::Exclusive, true), R::Rejected);
  manager.ReleaseTableLock(table, &a);
  EXPECT_EQ(manager.TableLockOf(table, &a), T::None);
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::Exclusive, true), R::Granted);
}

TEST_F(LockManagerTest, ALoneShareHolderConvertsToExclusiveAtOnce) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  // The request passes the no-wait flag, so Granted proves that the holder's own Share was not
  // counted against it.
  EXPECT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive, true), R::Granted);
  EXPECT_EQ(manager.StrongestTableLock(table), T::Exclusive);
  // With a second holder the same conversion has to wait; without waiting
  // it is refused and the holder keeps what it had.
  manager.ReleaseAllTableLocks(&a);
  // The release of all grants before this is needed: a held a Share and a conversion, and with
  // Exclusive still in place b could not get its Share.
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &b, T::Share), R::Granted);
  EXPECT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive, true), R::Rejected);
  EXPECT_EQ(manager.TableLockOf(table, &a), T::Share);
  // A refused no-wait conversion must not leave its holder marked as converting, or later requests
  // would queue behind a conversion that nobody waits for.
  EXPECT_EQ(manager.TableLockState(table).converting, 0u);
}

TEST_F(LockManagerTest, IntentSharedWaitsWhileUpdateIsGranted) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Update), R::Granted);
  // Row 1 column 5 of the compatibility table is 0: even the weakest real lock may not join
  // Update.
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::IntentShared, true), R::Rejected);
  auto waiting = Start(kGenerousMs, [&] { return manager.AcquireTableLock(table, &b, T::IntentShared); });
  AwaitWaiters(1);
  EXPECT_EQ(manager.TableLockState(table).waiting, 1u);
  // This release does the granting: the waiter is given its lock as the holder leaves, and the
  // thread comes back with Granted.
  manager.ReleaseTableLock(table, &a);
  EXPECT_EQ(Get(waiting), R::Granted);
  EXPECT_EQ(manager.TableLockOf(table, &b), T::IntentShared);
}

// The table says "Update" may not join an "Intent Shared" holder; a
// "Share" holder beside it does not change that.
TEST_F(LockManagerTest, UpdateIsNotGrantedBesideAnIntentSharedHolder) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::IntentShared), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &b, T::Share), R::Granted);
  EXPECT_EQ(manager.AcquireTableLock(table, &c, T::Update, true), R::Rejected);
  manager.ReleaseTableLock(table, &a);
  // With the Intent Shared holder gone only b's Share is left, and Update may join that, so the
  // same request now passes without a wait.
  EXPECT_EQ(manager.AcquireTableLock(table, &c, T::Update, true), R::Granted);
}

TEST_F(LockManagerTest, ANewCompatibleRequestQueuesBehindAWaitingOne) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  auto writer = Start(kGenerousMs, [&] { return manager.AcquireTableLock(table, &b, T::Exclusive); });
  AwaitWaiters(1);
  // Compatible with the holder, but a writer waits first.
  EXPECT_EQ(manager.AcquireTableLock(table, &c, T::Share, true), R::Rejected);
  // The same request, now allowed to wait, joins the queue as number two behind the writer.
  auto reader = Start(kGenerousMs, [&] { return manager.AcquireTableLock(table, &c, T::Share); });
  AwaitWaiters(2);
  // The queue is served in order. The writer gets Exclusive, which the reader's Share cannot join,
  // so serving stops there and one request keeps waiting.
  manager.ReleaseTableLock(table, &a);
  EXPECT_EQ(Get(writer), R::Granted);
  // The reader stays queued behind the writer, which now holds.
  TkvLockState state = manager.TableLockState(table);
  EXPECT_EQ(state.holders, 1u);
  EXPECT_EQ(state.waiting, 1u);
  manager.ReleaseTableLock(table, &b);
  EXPECT_EQ(Get(reader), R::Granted);
  state = manager.TableLockState(table);
  // The writer's release lets the reader in, so the strongest type falls from Exclusive to Share
  // and the queue is empty.
  EXPECT_EQ(state.strongest, T::Share);
  EXPECT_EQ(state.waiting, 0u);
}

// Queued conversions go before queued new requests, and a conversion may go
// as soon as the other holders leave (its own current type does not stand
// in its way).
TEST_F(LockManagerTest, AWaitingConversionIsServedFirstOnceTheOtherHoldersLeave) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &b, T::Share), R::Granted);
  // Needs b's Share to go before it can be granted. Until then a keeps its own Share, so the table
  // has two holders and one waiting conversion.
  auto conversion = Start(kGenerousMs, [&] { return manager.AcquireTableLock(table, &a, T::Exclusive); });
  AwaitWaiters(1);
  // Intent Shared is compatible with both Share holders. It waits only because a conversion is
  // queued ahead of it.
  auto newcomer = Start(kGenerousMs, [&] { return manager.AcquireTableLock(table, &c, T::IntentShared); });
  AwaitWaiters(2);
  EXPECT_EQ(manager.TableLockState(table).converting, 1u);
  manager.ReleaseTableLock(table, &b);
  EXPECT_EQ(Get(conversion), R::Granted);
  EXPECT_EQ(manager.TableLockOf(table, &a), T::Exclusive);
  // The conversion made the lock Exclusive, which Intent Shared may not join, so the newcomer is
  // still the one waiting.
  EXPECT_EQ(manager.TableLockState(table).waiting, 1u);
  // Two grants now: the Share and the conversion.
  manager.ReleaseTableLock(table, &a);
  // The first release leaves a with one grant, still of type Exclusive, and the newcomer is not
  // served yet.
  EXPECT_EQ(manager.TableLockState(table).waiting, 1u);
  manager.ReleaseTableLock(table, &a);
  EXPECT_EQ(Get(newcomer), R::Granted);
}

TEST_F(LockManagerTest, NoWaitRequestsAreRejectedAtOnceOfEveryKind) {
  TkvOperationDeadlineScope unlimited(0);  // a wait would hang the test
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive), R::Granted);
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::IntentShared, true), R::Rejected);
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Share), R::Granted);
  EXPECT_EQ(manager.AcquireContentLock(table, t2, T::Exclusive, true), R::Rejected);
  // A record lock names the file, the record's number, the database, the cursor and the
  // transaction. The request below differs in the last three, so it is a true conflict.
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 42, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  EXPECT_EQ(manager.AcquireRecordLock(dataFile, 42, &b, &cursor2, &t2, T::Exclusive, true), R::Rejected);
  // Refused requests must leave no trace: no waiter, no content lock for t2, and only the first
  // holder on the record.
  EXPECT_EQ(manager.WaitCount(), 0u);
  EXPECT_EQ(manager.ContentLockOf(table, t2), T::None);
  EXPECT_EQ(manager.RecordLockState(dataFile, 42).holders, 1u);
}

TEST_F(LockManagerTest, UnderFiveMillisecondsLeftRaises190WithoutTouchingTheLock) {
  // The arithmetic runs on this clock: it starts at 1000 and the deadline of 100 ends at 1100. At
  // 1096 there are 4 ms left and waiting requests raise; at 1095 there are 5 and they pass.
  os::TkvManualClock clock(1000);
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  TkvOperationDeadlineScope deadline(100, clock);
  clock.Advance(96);  // 4 ms left
  const auto error = std::make_pair(190, std::string("The operation could not be completed within the allotted time."));
  // Share could join a's Share at once, yet the request raises: the time left is checked before
  // the lock is looked at.
  EXPECT_EQ(ServerErrorOf([&] { manager.AcquireTableLock(table, &b, T::Share); }), error);
  EXPECT_EQ(ServerErrorOf([&] { manager.AcquireContentLock(table, t1, T::Share); }), error);
  EXPECT_EQ(ServerErrorOf([&] { manager.AcquireRecordLock(dataFile, 7, &a, &cursor1, &t1, T::Exclusive); }), error);
  EXPECT_EQ(manager.TableLockState(table).holders, 1u);
  EXPECT_EQ(manager.ContentLockState(table).holders, 0u);
  // The check comes before any container is made for the record or for the transaction, so an
  // error here leaves nothing to clean up.
  EXPECT_EQ(dataFile.ContainerCount(), 0u);
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
  // A request that would not wait is answered whatever the time left: a
  // retry loop of no-wait requests ends with its own refusal, not 190.
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::Exclusive, true), R::Rejected);
  EXPECT_EQ(manager.AcquireContentLock(table, t1, T::Share, true), R::Granted);
  // What is held already is granted again without asking.
  EXPECT_EQ(manager.AcquireTableLock(table, &a, T::IntentShared), R::Granted);
  // Exactly five milliseconds are enough.
  clock.SetTick(1095);
  // The clock was set back by one tick, to 1095. The only thing that differs from the refused
  // request above is the one millisecond more.
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::Share), R::Granted);
}

TEST_F(LockManagerTest, WaitsEndWhenTheDeadlineRunsOut) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 5, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  // Every call opens a scope of its own, so each request gets the full 30 ms and an earlier
  // time-out does not use up the time of the next.
  const auto withDeadline = [](auto request) {
    TkvOperationDeadlineScope deadline(30);
    return request();
  };
  EXPECT_EQ(withDeadline([&] { return manager.AcquireTableLock(table, &b, T::Share); }), R::TimedOut);
  EXPECT_EQ(withDeadline([&] { return manager.AcquireContentLock(table, t2, T::Share); }), R::TimedOut);
  EXPECT_EQ(withDeadline([&] { return manager.AcquireRecordLock(dataFile, 5, &b, &cursor2, &t2, T::Exclusive); }),
            R::TimedOut);
  // Nothing of the failed requests stays behind.
  EXPECT_EQ(manager.WaitCount(), 0u);
  // The original holder must be the only one on each lock. A waiter left in a queue would make
  // later compatible requests line up behind it.
  for (const TkvLockState& state : {manager.TableLockState(table), manager.ContentLockState(table),
                                    manager.RecordLockState(dataFile, 5)}) {
    EXPECT_EQ(state.holders, 1u);
    EXPECT_EQ(state.waiting, 0u);
  }
  EXPECT_EQ(manager.ContentLockOf(table, t2), T::None);
}

// The texts the table layer raises, for each kind of lock and failure.
TEST_F(LockManagerTest, FailuresRaiseTheTableLayersErrors) {
  int otherCursor = 0;
  // A record number of 64 bits with 5 in the upper half and 16 in the lower, which the error texts
  // print as "5:16 (high:low)". Different halves show that they are not swapped.
  const std::uint64_t reference = (std::uint64_t{5} << 32) | 16;
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireRecordLock(blobFile, reference, &a, &cursor1, &t1, T::Exclusive), R::Granted);

  struct Case {
    const char* what;
    std::function<void()> request;
    int number;
    std::string text;
  };
  // The error number depends on the outcome and on the kind of lock: a rejection is 188 for all
  // three, a time-out is 189 for table and content locks but 187 for records. The last case does
  // not ask for no-wait and is still rejected, because its database already holds the record
  // through another cursor.
  const std::vector<Case> cases = {
      {"table timed out", [&] { manager.AcquireTableLockOrRaise(table, &b, T::Share); }, 189,
       "A lock request (type Share, table PLAYLOG) timed out."},
      {"table rejected", [&] { manager.AcquireTableLockOrRaise(table, &b, T::IntentShared, true); }, 188,
       "A lock request (type Intent Shared, table PLAYLOG, file ) was rejected."},
      {"content timed out", [&] { manager.AcquireContentLockOrRaise(table, t2, T::Share); }, 189,
       "A lock request (type Share, content of table 'PLAYLOG') timed out."},
      {"content rejected", [&] { manager.AcquireContentLockOrRaise(table, t2, T::Exclusive, true); }, 188,
       "A lock request (type Exclusive, content of table 'PLAYLOG', file ) was rejected."},
      {"record timed out",
       [&] { manager.AcquireRecordLockOrRaise(blobFile, reference, &b, &cursor2, &t2, T::Exclusive); }, 187,
       "A lock request (type Exclusive, record 5:16 (high:low), file PLAYLOG.KVB) timed out."},
      {"record rejected",
       [&] { manager.AcquireRecordLockOrRaise(blobFile, reference, &b, &cursor2, &t2, T::Exclusive, true); }, 188,
       "A lock request (type Exclusive, record 5:16 (high:low), file PLAYLOG.KVB) was rejected."},
      {"record through another cursor",
       [&] { manager.AcquireRecordLockOrRaise(blobFile, reference, &a, &otherCursor, &t1, T::Exclusive); }, 188,
       "A lock request (type Exclusive, record 5:16 (high:low), file PLAYLOG.KVB) was rejected."},
  };
  for (const Case& test : cases) {
    // A new deadline for each case; with one shared by all, the first time-out would leave too
    // little time and the later cases would raise 190 instead.
    TkvOperationDeadlineScope deadline(20);
    EXPECT_EQ(ServerErrorOf(test.request), std::make_pair(test.number, test.text)) << test.what;
  }
  EXPECT_EQ(manager.WaitCount(), 0u);
}

TEST_F(LockManagerTest, TwoContentReadersThatBothWantToWriteMakeTheSecondTheVictim) {
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireContentLock(table, t2, T::Share), R::Granted);
  // t1 can convert only when the Share of t2 goes, so this request waits.
  auto first = Start(kGenerousMs, [&] { return manager.AcquireContentLock(table, t1, T::Exclusive); });
  AwaitWaiters(1);
  // Now t2 would wait for the Share of t1 while t1 waits for that of t2, and neither could ever
  // go. The manager refuses the one that closes the circle, and it names t2 by its id 17.
  EXPECT_EQ(ServerErrorOf([&] { manager.AcquireContentLock(table, t2, T::Exclusive); }),
            std::make_pair(186, std::string("A lock request (type Exclusive, content of table 'PLAYLOG') resulted in "
                                            "a deadlock.  Transaction 17 was chosen as the victim.")));
  // The victim keeps its Share until its transaction ends; then the first
  // writer goes.
  EXPECT_EQ(manager.ContentLockOf(table, t2), T::Share);
  // Ending the victim's transaction removes the Share that t1 waited for. The second argument
  // false means that content locks are released too.
  manager.ReleaseTransactionLocks(t2, false);
  EXPECT_EQ(Get(first), R::Granted);
  EXPECT_EQ(manager.ContentLockOf(table, t1), T::Exclusive);
  // The converted lock is found through the transaction as well, so the table is listed once
  // although t1 was granted it twice.
  EXPECT_EQ(manager.TablesWithContentLock(t1, T::Exclusive), std::vector<TkvLockTable*>{&table});
  manager.ReleaseTransactionLocks(t1, false);
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
}

// Only the pattern of the deadlock is refused at once: a Share holder asking
// for Exclusive while the other holder merely reads waits as usual.
TEST_F(LockManagerTest, AConversionWithoutAnotherWaitingWriterIsNoDeadlock) {
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireContentLock(table, t2, T::Share), R::Granted);
  auto writer = Start(kGenerousMs, [&] { return manager.AcquireContentLock(table, t1, T::Exclusive); });
  AwaitWaiters(1);
  // t2 holds Share but asks for nothing more, so its end is certain to let t1 through. The
  // conversion waits for that and is granted.
  manager.ReleaseTransactionLocks(t2, false);
  EXPECT_EQ(Get(writer), R::Granted);
  manager.ReleaseTransactionLocks(t1, false);
}

TEST_F(LockManagerTest, AnExclusiveTableLockIsRefusedWhileRecordsOfTheDataFileAreLocked) {
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 99, &d, &cursor1, &t1, T::Exclusive), R::Granted);
  // The table itself has no holder, so the refusal comes from the locked record alone. It is
  // raised as an error straight from AcquireTableLock, and no no-wait flag is needed for it.
  EXPECT_EQ(ServerErrorOf([&] { manager.AcquireTableLock(table, &a, T::Exclusive); }),
            std::make_pair(188, std::string("A lock request (type Exclusive, , file PLAYLOG.KV2) was rejected.")));
  EXPECT_EQ(manager.TableLockState(table).holders, 0u);
  // Cursors still open the table (intent and share locks) meanwhile.
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::IntentShared), R::Granted);
  EXPECT_EQ(manager.AcquireTableLock(table, &c, T::Share), R::Granted);
  // Records of other files do not count.
  manager.ReleaseTransactionLocks(t1, false);
  // The same record number in a file the table was not built with. The exclusive table lock below
  // is granted although this record lock stays.
  ASSERT_EQ(manager.AcquireRecordLock(blobFile, 99, &d, &cursor1, &t1, T::Exclusive), R::Granted);
  manager.ReleaseAllTableLocks(&b);
  manager.ReleaseAllTableLocks(&c);
  EXPECT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive), R::Granted);
}

TEST_F(LockManagerTest, ARecordLockTakenThroughAnotherCursorIsRefusedUntilDetached) {
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 3, &d, &cursor1, &t1, T::Exclusive), R::Granted);
  // Database and transaction are the same, only the cursor differs. Waiting could not help, since
  // the requester would wait for itself, so the answer is Rejected at once, without the no-wait
  // flag.
  EXPECT_EQ(manager.AcquireRecordLock(dataFile, 3, &d, &cursor2, &t1, T::Exclusive), R::Rejected);
  EXPECT_EQ(manager.AcquireRecordLock(dataFile, 3, &d, &cursor1, &t1, T::Exclusive), R::Granted);
  // Detaching cuts the tie to the cursor but takes off no grant: the lock is still held and still
  // counted.
  manager.DetachRecordLock(dataFile, 3, &d);
  // Detached, the lock belongs to the database and its transaction.
  EXPECT_EQ(manager.AcquireRecordLock(dataFile, 3, &d, &cursor2, &t1, T::Exclusive), R::Granted);
  EXPECT_TRUE(manager.HoldsRecordLock(dataFile, 3, &d, T::Exclusive));
  EXPECT_FALSE(manager.HoldsRecordLock(dataFile, 3, &a, T::Exclusive));
  // Three grants, three releases.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(manager.IsRecordLocked(dataFile, 3)) << i;
    // The three grants are the first request, the repeat through cursor1 and the one through
    // cursor2 after the detach; the refused request added none. Each pass checks that the record
    // is still locked before it releases one.
    manager.ReleaseRecordLock(dataFile, 3, &d, &t1);
  }
  EXPECT_FALSE(manager.IsRecordLocked(dataFile, 3));
  EXPECT_EQ(dataFile.ContainerCount(), 0u);
  EXPECT_EQ(dataFile.LockedRecordCount(), 0);
}

TEST_F(LockManagerTest, OnlyExclusiveRecordLocksOfNonOwnersTakeALock) {
  for (const T type : kAllTypes) {
    if (type == T::Exclusive) continue;
    // Types other than Exclusive are answered with Granted and record nothing, so a caller must
    // not take that answer as protection for the record.
    EXPECT_EQ(manager.AcquireRecordLock(dataFile, 8, &d, &cursor1, &t1, type), R::Granted);
  }
  EXPECT_FALSE(manager.IsRecordLocked(dataFile, 8));
  // While d owns the file exclusively no other database can compete for its records. The request
  // is granted without a container, and the transaction gets none either.
  dataFile.SetExclusiveOwner(&d);
  EXPECT_EQ(manager.AcquireRecordLock(dataFile, 8, &d, &cursor1, &t1, T::Exclusive), R::Granted);
  EXPECT_FALSE(manager.IsRecordLocked(dataFile, 8));
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
  // Without an owner the same request does take a lock, which shows that the earlier answer came
  // from the owner and not from the record.
  dataFile.SetExclusiveOwner(nullptr);
  EXPECT_EQ(manager.AcquireRecordLock(dataFile, 8, &d, &cursor1, &t1, T::Exclusive), R::Granted);
  EXPECT_TRUE(manager.IsRecordLocked(dataFile, 8));
}

TEST_F(LockManagerTest, AReleasedRecordLeavesItsTransactionAndWaitersAreServed) {
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 1, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 2, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  auto waiting = Start(kGenerousMs, [&] { return manager.AcquireRecordLock(dataFile, 1, &b, &cursor2, &t2, T::Exclusive); });
  AwaitWaiters(1);
  // Releases one record of t1 before the transaction ends. The record must also leave t1's own
  // list; otherwise the release of all of t1's locks below could touch a lock that now belongs to
  // b.
  manager.ReleaseRecordLock(dataFile, 1, &a, &t1);
  EXPECT_EQ(Get(waiting), R::Granted);
  EXPECT_TRUE(manager.HoldsRecordLock(dataFile, 1, &b, T::Exclusive));
  // t1 still holds record 2; its release at the end frees the rest.
  manager.ReleaseTransactionLocks(t1, false);
  EXPECT_FALSE(manager.IsRecordLocked(dataFile, 2));
  manager.ReleaseTransactionLocks(t2, false);
  EXPECT_EQ(dataFile.ContainerCount(), 0u);
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
}

// A record lock taken outside a transaction joins the transaction that
// later uses it, and leaves with it.
TEST_F(LockManagerTest, ARecordLockedOutsideATransactionJoinsTheNextOne) {
  // With no transaction the lock belongs to the database and cursor only, so no transaction
  // container is made.
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 4, &a, &cursor1, nullptr, T::Exclusive), R::Granted);
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
  // A second grant of the same lock, this time with a transaction, ties the whole lock to t1.
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 4, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  manager.ReleaseTransactionLocks(t1, false);
  // Two grants were counted, but the end of the transaction drops the lock entirely instead of
  // taking off one.
  EXPECT_FALSE(manager.IsRecordLocked(dataFile, 4));
  manager.ReleaseRecordLock(dataFile, 4, &a, nullptr);  // the cursor's own release finds nothing
  EXPECT_EQ(dataFile.ContainerCount(), 0u);
}

TEST_F(LockManagerTest, ReleasingTransactionLocksCanKeepTheContentLocks) {
  TkvLockFile indexFile(manager, "PLAYLOG.KVI");
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 10, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireRecordLock(indexFile, 20, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  // true keeps the content locks. The record locks go in every file the transaction touched,
  // including one that the table knows nothing about.
  manager.ReleaseTransactionLocks(t1, true);
  EXPECT_FALSE(manager.IsRecordLocked(dataFile, 10));
  EXPECT_FALSE(manager.IsRecordLocked(indexFile, 20));
  EXPECT_EQ(manager.ContentLockOf(table, t1), T::Exclusive);
  // The container that is left is the one for the content lock; the two for the records are gone.
  EXPECT_EQ(manager.TransactionContainerCount(), 1u);
  manager.ReleaseTransactionLocks(t1, false);
  EXPECT_EQ(manager.ContentLockOf(table, t1), T::None);
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
  EXPECT_TRUE(manager.TablesWithContentLock(t1, T::Exclusive).empty());
}

TEST_F(LockManagerTest, AReleasedContentLockLeavesItsTransaction) {
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Exclusive), R::Granted);
  manager.ReleaseContentLock(table, t1);
  EXPECT_EQ(manager.ContentLockOf(table, t1), T::None);
  EXPECT_TRUE(manager.TablesWithContentLock(t1, T::Exclusive).empty());
  // Granted with the no-wait flag, so the lock is really free and not just missing from the list
  // of t1.
  EXPECT_EQ(manager.AcquireContentLock(table, t2, T::Exclusive, true), R::Granted);
  // t1 has nothing left to release here; the call must cope with that and leave t2's lock alone.
  manager.ReleaseTransactionLocks(t1, false);
  manager.ReleaseTransactionLocks(t2, false);
}

// The wait times out, and in the moment before the waiter looks again the
// holder lets go and the lock is granted to it. The grant must stand: the
// waiter answers Granted and holds the lock, which it can release.
TEST_F(LockManagerTest, AGrantThatRacesTheTimeOutIsHonoured) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 6, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  int hookRuns = 0;
  // Runs between the end of the wait and the waiter's second look at its state. It calls back into
  // the manager to release the lock, which is how the grant arrives in exactly that gap without
  // relying on timing.
  manager.SetWaitEndHook([&](const void* requester, TkvLockWaiter::Wake wake) {
    EXPECT_EQ(requester, &b);
    EXPECT_EQ(wake, TkvLockWaiter::Wake::TimedOut);
    // The first run belongs to the table request and the second to the record request, so each run
    // frees the lock that its own waiter wants.
    if (++hookRuns == 1) {
      manager.ReleaseTableLock(table, &a);
    } else {
      manager.ReleaseTransactionLocks(t1, false);
    }
  });
  {
    TkvOperationDeadlineScope deadline(20);
    EXPECT_EQ(manager.AcquireTableLock(table, &b, T::Share), R::Granted);
  }
  {
    TkvOperationDeadlineScope deadline(20);
    EXPECT_EQ(manager.AcquireRecordLock(dataFile, 6, &b, &cursor2, &t2, T::Exclusive), R::Granted);
  }
  // Two runs prove that both requests did time out first. A request granted without a wait would
  // also answer Granted and the race would not have been tested.
  EXPECT_EQ(hookRuns, 2);
  EXPECT_EQ(manager.TableLockOf(table, &b), T::Share);
  EXPECT_TRUE(manager.HoldsRecordLock(dataFile, 6, &b, T::Exclusive));
  // One release is enough for each lock: a late grant is counted once, and it can be given back
  // like any other.
  manager.ReleaseTableLock(table, &b);
  manager.ReleaseTransactionLocks(t2, false);
  EXPECT_EQ(manager.TableLockState(table).holders, 0u);
  EXPECT_EQ(dataFile.ContainerCount(), 0u);
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
}

TEST_F(LockManagerTest, AConversionThatTimesOutKeepsTheOldLock) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &b, T::Share), R::Granted);
  {
    TkvOperationDeadlineScope deadline(20);
    // b's Share blocks the conversion until the 20 ms are over. The attempt must not touch the two
    // Share grants that a already has.
    EXPECT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive), R::TimedOut);
  }
  EXPECT_EQ(manager.TableLockOf(table, &a), T::Share);
  EXPECT_EQ(manager.TableLockState(table).converting, 0u);
  // The mark is gone: a later conversion is possible, and the two grants
  // are still there.
  manager.ReleaseTableLock(table, &b);
  // With b gone a is the only holder. The no-wait flag shows that no mark of the failed conversion
  // stands in the way.
  EXPECT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive, true), R::Granted);
  // Two Share grants kept through the time-out plus the later conversion make three. The lock is
  // still held before the third release and gone after it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(manager.TableLockOf(table, &a), T::None) << i;
    manager.ReleaseTableLock(table, &a);
  }
  EXPECT_EQ(manager.TableLockOf(table, &a), T::None);
}

TEST_F(LockManagerTest, CancellingAnUnlimitedWaitRejectsItAndServesThoseBehind) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  // A deadline of 0 sets no limit, so this wait can end only by a grant, a cancel or a shutdown.
  // That makes Rejected below the work of CancelWaits.
  auto writer = Start(0, [&] { return manager.AcquireTableLock(table, &b, T::Exclusive); });
  AwaitWaiters(1);
  auto reader = Start(kGenerousMs, [&] { return manager.AcquireTableLock(table, &c, T::Share); });
  AwaitWaiters(2);
  manager.CancelWaits(&d);  // nobody's
  EXPECT_EQ(manager.WaitCount(), 2u);
  // Waits are found by the address of their requester. Removing the writer also has to serve the
  // queue again, or the reader would sit there until its deadline although nothing blocks it.
  manager.CancelWaits(&b);
  EXPECT_EQ(Get(writer), R::Rejected);
  // The reader only waited for the writer.
  EXPECT_EQ(Get(reader), R::Granted);
  // The two holders are a and c, each with Share; the cancelled writer left neither a grant nor a
  // queue entry.
  EXPECT_EQ(manager.TableLockState(table).holders, 2u);
  EXPECT_EQ(manager.TableLockState(table).waiting, 0u);
}

TEST_F(LockManagerTest, CancellingAContentWaitByItsTransaction) {
  ASSERT_EQ(manager.AcquireContentLock(table, t1, T::Exclusive), R::Granted);
  auto waiting = Start(0, [&] { return manager.AcquireContentLock(table, t2, T::Share); });
  AwaitWaiters(1);
  // The requester of a content lock is the transaction, so the address of t2 is the key here, not
  // that of a cursor or database.
  manager.CancelWaits(&t2);
  EXPECT_EQ(Get(waiting), R::Rejected);
  EXPECT_EQ(manager.ContentLockState(table).waiting, 0u);
  manager.ReleaseTransactionLocks(t1, false);
  EXPECT_EQ(manager.TransactionContainerCount(), 0u);
}

TEST_F(LockManagerTest, ShutdownEndsEveryWaitAndRefusesNewOnes) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireRecordLock(dataFile, 12, &a, &cursor1, &t1, T::Exclusive), R::Granted);
  // Neither wait has a deadline, so it is the shutdown that must end them, whichever kind of lock
  // they wait for.
  auto tableWait = Start(0, [&] { return manager.AcquireTableLock(table, &b, T::Share); });
  auto recordWait = Start(0, [&] { return manager.AcquireRecordLock(dataFile, 12, &c, &cursor2, &t2, T::Exclusive); });
  AwaitWaiters(2);
  manager.Shutdown();
  EXPECT_EQ(Get(tableWait), R::Rejected);
  EXPECT_EQ(Get(recordWait), R::Rejected);
  EXPECT_EQ(manager.AcquireTableLock(table, &b, T::Share), R::Rejected);  // would wait
  // Record 13 is free, so the request needs no wait and is granted even after the shutdown. Only
  // requests that would have to wait are refused.
  EXPECT_EQ(manager.AcquireRecordLock(dataFile, 13, &c, &cursor2, &t2, T::Exclusive), R::Granted);
  EXPECT_EQ(manager.RecordLockState(dataFile, 12).waiting, 0u);
  manager.ReleaseTransactionLocks(t1, false);
  manager.ReleaseTransactionLocks(t2, false);
  // Locks granted before and after the shutdown can still be released in the normal way, down to
  // the last container.
  EXPECT_EQ(dataFile.ContainerCount(), 0u);
}

// A holder whose conversion waits loses its lock (its cursor closes on
// another thread): the conversion cannot be granted any more and is rejected.
TEST_F(LockManagerTest, ReleasingAConvertingHolderRejectsItsConversion) {
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::IntentShared), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &b, T::IntentShared), R::Granted);
  auto conversion = Start(kGenerousMs, [&] { return manager.AcquireTableLock(table, &a, T::Exclusive); });
  AwaitWaiters(1);
  // Takes away the lock that the waiting request was going to convert. The release must also end
  // that wait, since no later release could grant a conversion without a holder.
  manager.ReleaseAllTableLocks(&a);
  EXPECT_EQ(Get(conversion), R::Rejected);
  const TkvLockState state = manager.TableLockState(table);
  // The one holder left is b, with the Intent Shared that had blocked the conversion.
  EXPECT_EQ(state.holders, 1u);
  EXPECT_EQ(state.converting, 0u);
}

TEST_F(LockManagerTest, ReleaseAllTableLocksCoversEveryTableOfTheRequester) {
  // A table without a data file: there are no record locks to check, and an exclusive lock on it
  // depends on its table locks alone.
  TkvLockTable other(manager, "BLOCKS", nullptr);
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(table, &a, T::Share), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(other, &a, T::Exclusive), R::Granted);
  ASSERT_EQ(manager.AcquireTableLock(other, &b, T::Share, true), R::Rejected);
  // One call clears the double Share on the first table and the Exclusive on the second, whatever
  // the number of grants.
  manager.ReleaseAllTableLocks(&a);
  EXPECT_EQ(manager.StrongestTableLock(table), T::None);
  EXPECT_EQ(manager.StrongestTableLock(other), T::None);
}

TEST(LockContainerPool, StartsWith250AndKeeps1000WhenTrimmed) {
  TkvLockContainerPool pool;
  EXPECT_EQ(pool.IdleCount(), 250u);
  std::vector<std::unique_ptr<TkvLockContainer>> taken;
  // Taking from an empty pool still works: 250 come from the stock and the other 950 have to be
  // made.
  for (int i = 0; i < 1200; ++i) taken.push_back(pool.Take());
  EXPECT_EQ(pool.IdleCount(), 0u);
  for (auto& container : taken) pool.Give(std::move(container));
  EXPECT_EQ(pool.IdleCount(), 1200u);
  // Giving back has no upper limit, so the pool reaches 1200. Trim is what cuts it: it answers the
  // number dropped, 1200 - 1000 = 200, and 0 when there is nothing above the limit.
  EXPECT_EQ(pool.Trim(), 200u);
  EXPECT_EQ(pool.IdleCount(), 1000u);
  EXPECT_EQ(pool.Trim(), 0u);
}

}  // namespace
}  // namespace tabulon
