// A read view of the committed content: while one is held, an outermost
// commit waits before it publishes its blocks, so a read sees all of the
// commit or none of it; ending the view lets the commit through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/result_codes.h"
#include "support/temp_dir.h"
#include "txn/read_view.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

bool Eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ReadView, ACommitWaitsForTheViewAndReadsSeeAllOfItOrNone) {
  TempDir dir;
  BuildSongs(dir.str(), 5);
  TestWorld world(os::TkvFileSystem::Default(), dir.str());
  world.tm.Open();
  world.OpenSongs();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  InsertSongs(*world.songs, txn.Block(), 100, 20, "New");
  const std::uint32_t id = txn.Id();

  TkvSrReadView view = world.tm.BeginRead();
  ASSERT_TRUE(view.Holds());
  std::atomic<bool> committed{false};
  std::int32_t answer = -1;
  std::thread committer([&] {
    answer = world.tm.CommitTransaction(id).result;
    committed = true;
  });
  // The commit stands at the portal while the view holds it.
  ASSERT_TRUE(Eventually([&] { return world.bm.CommitPortal().WaitingWriters() == 1; }));
  EXPECT_FALSE(committed.load());
  EXPECT_EQ(References(*world.songs, nullptr).size(), 5u);

  // A view moved on keeps holding; the one moved from holds nothing.
  TkvSrReadView kept = std::move(view);
  EXPECT_FALSE(view.Holds());
  EXPECT_TRUE(kept.Holds());
  EXPECT_FALSE(committed.load());
  kept = TkvSrReadView();
  EXPECT_FALSE(kept.Holds());
  committer.join();
  EXPECT_EQ(answer, result::Success);
  EXPECT_EQ(References(*world.songs, nullptr).size(), 25u);
  EXPECT_EQ(world.bm.CommitPortal().ActiveReaders(), 0);
}

}  // namespace
}  // namespace tabulon::test
