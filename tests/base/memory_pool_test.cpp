/*
 * Checks a pool allocator that rounds requests up to fixed size classes and leaves larger ones to
 * the heap. Its functions are static and share their counts, and the caller passes the block's
 * size back to Free and Resize.
 */
#include "base/memory_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace tabulon {
namespace {

TEST(MemoryPool, RequestSizesMapToTheirClasses) {
  struct Case {
    std::size_t request;
    int pool;
    std::size_t reserved;
  };
  // Classes rise by 32 bytes up to 1024 (1024 / 32 - 1 = 31), then by 256 up to 16384 (31 + 15360
  // / 256 = 91). Zero and larger requests have no class, and their reserved size is the request
  // itself.
  const Case cases[] = {
      {1, 0, 32},        {32, 0, 32},       {33, 1, 64},       {1024, 31, 1024},
      {1025, 32, 1280},  {1280, 32, 1280},  {1281, 33, 1536},  {16384, 91, 16384},
      {16385, -1, 16385}, {0, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TkvMemoryPool::PoolIndexForSize(c.request), c.pool) << c.request;
    EXPECT_EQ(TkvMemoryPool::ReservedSize(c.request), c.reserved) << c.request;
  }
  for (int i = 0; i < TkvMemoryPool::kPoolCount; ++i) {
    EXPECT_EQ(TkvMemoryPool::PoolIndexForSize(TkvMemoryPool::ItemSize(i)), i) << i;
  }
}

TEST(MemoryPool, AllocateZeroedAndFreeKeepCounts) {
  const int pool = TkvMemoryPool::PoolIndexForSize(1025);
  // The counts are shared by the whole process, so the test compares with a starting value and not
  // with zero.
  const std::size_t before = TkvMemoryPool::ItemsInUse(pool);
  auto* p = static_cast<unsigned char*>(TkvMemoryPool::AllocateZeroed(1025));
  ASSERT_NE(p, nullptr);
  for (std::size_t i = 0; i < 1280; ++i) ASSERT_EQ(p[i], 0) << i;  // the whole 1280-byte item
  EXPECT_EQ(TkvMemoryPool::ItemsInUse(pool), before + 1);
  TkvMemoryPool::Free(p, 1025);
  EXPECT_EQ(TkvMemoryPool::ItemsInUse(pool), before);
  EXPECT_EQ(TkvMemoryPool::Allocate(0), nullptr);
  TkvMemoryPool::Free(nullptr, 10);
  EXPECT_EQ(TkvMemoryPool::Sweep(), 0u);
}

TEST(MemoryPool, ResizeStaysInPlaceInsideAClassAndCopiesAcrossClasses) {
  auto* p = static_cast<char*>(TkvMemoryPool::Allocate(40));
  std::memcpy(p, "0123456789", 10);
  EXPECT_EQ(TkvMemoryPool::Resize(p, 40, 64), p) << "40 and 64 share the 64-byte class";

  auto* q = static_cast<char*>(TkvMemoryPool::Resize(p, 64, 20000));  // to the heap
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
  q = static_cast<char*>(TkvMemoryPool::Resize(q, 20000, 30000));  // heap to heap
  EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
  // Shrinking into a class keeps only the first 5 bytes, so no more than those may be compared.
  q = static_cast<char*>(TkvMemoryPool::Resize(q, 30000, 5));  // back to a class
  EXPECT_EQ(std::memcmp(q, "01234", 5), 0);
  EXPECT_EQ(TkvMemoryPool::Resize(q, 5, 0), nullptr);

  void* fresh = TkvMemoryPool::Resize(nullptr, 0, 100);
  ASSERT_NE(fresh, nullptr);
  TkvMemoryPool::Free(fresh, 100);
}

}  // namespace
}  // namespace tabulon
