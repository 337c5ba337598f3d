// Recovery that is itself cut short: from every crash point of the
// fixture's commit that leaves a journal (complete or not), recovery is
// killed at each of its own I/O operations and then run again, with either
// policy; and at a few points it is killed twice in a row before a third
// run completes. Every path must reach the state the first, uninterrupted
// recovery would have reached, with a clean check and no journal left.
//
// The crash points are dealt out over a few shards (crash point n goes to
// shard (n - 1) mod kShards) so that ctest runs the sweep on every core,
// and the expensive points (complete journals, which lie together) are
// spread evenly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crash_point_fixture.h"

namespace tabulon::test {
namespace {

constexpr int kShards = 4;

class CrashPointSweepTest : public CrashPointTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrashPointSweepTest, RecoveryKilledAtEachOfItsOperationsThenRunAgainConverges) {
  const auto shard = static_cast<std::uint64_t>(GetParam());
  int points = 0;
  int kills = 0;
  for (std::uint64_t n = 1 + shard; n <= commitOps_ + closeOps_ + 1; n += kShards) {
    bool returned = false;
    const Snapshot crashed = CrashCommitAt(n, returned);
    RestoreSnapshot(folder_, crashed);
    if (JournalsIn(folder_).empty()) continue;
    ++points;
    for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
      const std::string context =
          "kill at commit operation " + std::to_string(n) + ", policy " + std::string(RecoveryPolicyName(policy));
      kills += KillRecoveryAtEveryOperation(crashed, policy, ExpectAfter(n, returned, policy), context);
    }
    if (HasFailure()) break;
  }
  RecordProperty("crash_points", points);
  RecordProperty("recovery_kills", kills);
  // The slot exists from the commit's first operation to the close's
  // delete, so every shard has points with one.
  EXPECT_GT(points, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashPointSweepTest, ::testing::Range(0, kShards));

// Up to count operation numbers of 1..ops, spread evenly and always
// including the first and the last.
std::vector<std::uint64_t> Spread(std::uint64_t ops, std::uint64_t count) {
  std::set<std::uint64_t> picks;
  if (ops == 0) return {};
  for (std::uint64_t i = 0; i < count; ++i) picks.insert(1 + (count > 1 ? i * (ops - 1) / (count - 1) : 0));
  return {picks.begin(), picks.end()};
}

TEST_F(CrashPointTest, RecoveryKilledTwiceInARowConvergesOnTheThirdRun) {
  // A valid journal just written, half the tables written, all written;
  // and a slot made but not yet written (the kill hit the journal's write).
  const std::uint64_t crashPoints[] = {journalWriteOp_ + 1, (firstTableWriteOp_ + lastTableWriteOp_) / 2,
                                       lastTableWriteOp_ + 1, journalWriteOp_};
  int runs = 0;
  for (std::uint64_t n : crashPoints) {
    bool returned = false;
    const Snapshot crashed = CrashCommitAt(n, returned);
    RestoreSnapshot(folder_, crashed);
    ASSERT_THAT(JournalsIn(folder_), ::testing::SizeIs(1)) << n;
    for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback}) {
      const std::string context =
          "kill at commit operation " + std::to_string(n) + ", policy " + std::string(RecoveryPolicyName(policy));
      const bool after = ExpectAfter(n, returned, policy);
      RestoreSnapshot(folder_, crashed);
      const std::uint64_t ops = RecoveryOperations(policy);
      for (std::uint64_t m : Spread(ops, 3)) {
        const Snapshot once = RecoveryKilledAt(crashed, policy, m);
        RestoreSnapshot(folder_, once);
        const std::uint64_t secondOps = RecoveryOperations(policy);
        // Nothing left to do counts as one run that is not killed.
        for (std::uint64_t m2 = 1; m2 <= std::max<std::uint64_t>(secondOps, 1); ++m2) {
          RecoveryKilledAt(once, policy, m2);
          const TkvFolderRecovery report = Recover(policy);
          const std::string where = context + ", recovery killed at " + std::to_string(m) + " of " +
                                    std::to_string(ops) + ", then at " + std::to_string(m2) + " of " +
                                    std::to_string(secondOps);
          EXPECT_FALSE(report.fenced) << where << ": " << report.fenceReason;
          ExpectState(after, where);
          ++runs;
          if (HasFailure()) return;
        }
      }
    }
  }
  RecordProperty("third_runs", runs);
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace tabulon::test
