// Several proxy clients on one transport, each on its own thread, while the
// connections are lost mid-way: every waiting call ends, with its result or
// 292, and nothing is left behind (the suite runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "access/remote_songs.h"

namespace tabulon::test {
namespace {

class RemoteConcurrency : public RemoteSongs {};

TEST_F(RemoteConcurrency, EveryCallEndsWhenTheConnectionsAreLostMidWay) {
  constexpr int kClients = 4;
  constexpr int kMaxRounds = 2000;
  std::atomic<int> rounds{0};
  std::atomic<bool> unexpected{false};
  std::vector<std::future<int>> workers;
  for (int c = 0; c < kClients; ++c) {
    workers.push_back(std::async(std::launch::async, [&, c]() -> int {
      const std::uint32_t id = AddClient("worker" + std::to_string(c));
      const TkvCaller me = TkvCaller::Client(id);
      std::uint32_t database = 0;
      if (remote->DatabaseOpen(me, id, "DB1", kOpenReadWrite, kShareShared, 0, database) != 0) return -1;
      std::uint32_t cursor = 0;
      std::vector<std::byte> dictionary;
      std::uint32_t index = 0;
      if (remote->OpenTable(me, database, "SONGS", "ByTitle", 0, kOpenReadWrite, kShareShared, 0, cursor,
                            dictionary, index) != 0) {
        return -1;
      }
      int done = 0;
      for (int i = 0; i < kMaxRounds; ++i) {
        const std::uint32_t songId = static_cast<std::uint32_t>(c * 100000 + i + 1);
        std::int32_t code = remote->RecordInsert(me, cursor, kLockNone, Song(songId, "t" + std::to_string(c)));
        std::vector<std::byte> record;
        if (code == 0) code = remote->RecordGet(me, cursor, kLockNone, record);
        if (code == 0) code = remote->SetToBegin(me, cursor);
        if (code == 0) code = remote->RecordGetNext(me, cursor, kLockNone, record);
        ++rounds;
        if (code == 292) break;
        if (code != 0) unexpected = true;
        ++done;
      }
      // The closes answer success with the connection gone.
      if (remote->CursorClose(me, cursor) != 0 || remote->DatabaseClose(me, database) != 0 ||
          remote->ClientRemove(me, id) != 0) {
        unexpected = true;
      }
      return done;
    }));
  }
  // Let the clients work, then lose every connection at once.
  const auto started = std::chrono::steady_clock::now();
  while (rounds.load() < 40 && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  send->DropAll();
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_GE(worker.get(), 0);
  }
  EXPECT_FALSE(unexpected.load());
  EXPECT_GT(rounds.load(), 0);
  // Only the fixture's own client is left, and it is gone too.
  EXPECT_EQ(remote->ProxyClientCount(), 1u);
  std::vector<std::byte> record;
  EXPECT_EQ(remote->StartTransaction(caller, db, false), 292);
}

}  // namespace
}  // namespace tabulon::test
