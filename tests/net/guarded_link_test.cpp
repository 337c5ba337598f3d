// The guarded link: a change waits for the uses that may hold the old value
// and for no others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/guarded_link.h"

namespace tabulon {
namespace {

using namespace std::chrono_literals;

struct Target {
  std::atomic<bool> alive{true};
};

TEST(GuardedLinkTest, AChangeWaitsForTheUseOfTheOldValue) {
  Target first;
  TkvGuardedLink<Target> link;
  link.Exchange(&first);
  std::atomic<bool> inUse{false};
  std::atomic<bool> release{false};
  std::thread user([&] {
    TkvGuardedLink<Target>::Use use(link);
    ASSERT_EQ(use.get(), &first);
    inUse = true;
    while (!release) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(use->alive.load());
  });
  while (!inUse) std::this_thread::sleep_for(1ms);
  std::atomic<bool> changed{false};
  std::thread changer([&] {
    EXPECT_EQ(link.Exchange(nullptr), &first);
    changed = true;
  });
  // Wait (bounded) until the change has begun: the new value is in.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (link.Peek() != nullptr && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(link.Peek(), nullptr);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(changed.load());  // the use still holds the old value
  {
    // A use that begins now sees the new value at once.
    TkvGuardedLink<Target>::Use later(link);
    EXPECT_FALSE(later);
  }
  release = true;
  changer.join();
  user.join();
  EXPECT_TRUE(changed.load());
}

TEST(GuardedLinkTest, AChangeIsNotHeldUpByUsesThatBeginAfterIt) {
  Target a, b;
  TkvGuardedLink<Target> link;
  link.Exchange(&a);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> seen{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      while (!stop) {
        TkvGuardedLink<Target>::Use use(link);
        if (use) seen.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (seen.load() < 1000) std::this_thread::sleep_for(1ms);
  // Under continuous uses every change still ends, in bounded time.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) link.Exchange(i % 2 == 0 ? &b : &a);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::uint64_t before = seen.load();
  while (seen.load() < before + 1000) std::this_thread::sleep_for(1ms);  // uses go on after the changes
  stop = true;
  for (std::thread& t : users) t.join();
}

}  // namespace
}  // namespace tabulon
