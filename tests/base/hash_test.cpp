/*
 * Checks hash tables that map integer keys to untyped pointers: lookup, growth and shrinking,
 * disposal of values, and changes made during a walk. The values are plain integers disguised as
 * pointers, so the tests can recognise them without allocating anything. The 64-bit table is used
 * between begin and end calls for writing and for reading.
 */
#include "base/hash_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <vector>

namespace tabulon {
namespace {

// The result is only compared or converted back, never dereferenced.
void* Value(std::intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(Hash, NegativeKeysFindTheirOwnBuckets) {
  TkvHash hash;
  // The keys lie around 0 and the 59 buckets. In C++ -60 % 59 is -1, which cannot serve as an
  // index, and INT32_MIN has no positive counterpart to negate to. Key 0 gets the value 1, so a
  // null result cannot pass for a hit.
  const std::int32_t keys[] = {-1, -59, -60, INT32_MIN, INT32_MAX, 0, 58, 59};
  for (const std::int32_t key : keys) EXPECT_TRUE(hash.Add(key, Value(key == 0 ? 1 : key))) << key;
  for (const std::int32_t key : keys) EXPECT_EQ(hash.Find(key), Value(key == 0 ? 1 : key)) << key;
  EXPECT_FALSE(hash.Contains(-2));
  EXPECT_TRUE(hash.Remove(INT32_MIN));
  EXPECT_FALSE(hash.Contains(INT32_MIN));
  EXPECT_TRUE(hash.Contains(-1));
}

TEST(Hash, AddingAnExistingKeyKeepsTheOldValue) {
  TkvHash hash;
  EXPECT_TRUE(hash.Add(7, Value(70)));
  EXPECT_FALSE(hash.Add(7, Value(71)));
  EXPECT_EQ(hash.Find(7), Value(70));
  EXPECT_EQ(hash.Count(), 1u);
}

TEST(Hash, GrowsFrom59To127BucketsAtThe237thEntry) {
  TkvHash hash;
  EXPECT_EQ(hash.BucketCount(), 59u);
  // 236 is 59 * 4, so the table still has its first size at four entries per bucket and grows with
  // the next one. The keys run from -397 to 308, clear of the 100000 added after them.
  for (int i = 1; i <= 236; ++i) hash.Add(i * 3 - 400, Value(i));
  EXPECT_EQ(hash.BucketCount(), 59u);
  EXPECT_TRUE(hash.AtInitialSize());
  hash.Add(100000, Value(237));
  EXPECT_EQ(hash.BucketCount(), 127u);
  EXPECT_EQ(hash.SizeIndex(), 1u);
  for (int i = 1; i <= 236; ++i) ASSERT_EQ(hash.Find(i * 3 - 400), Value(i)) << i;
  EXPECT_EQ(hash.Find(100000), Value(237));
}

TEST(Hash, SizeIndexIsCappedAndGrowthPast15Continues) {
  // The constructor limits the starting index to 15, but growth may go further. From there each
  // size is twice the last plus one: 2 * 2157587 + 1 = 4315175.
  EXPECT_EQ(TkvHash(99).SizeIndex(), 15u);
  EXPECT_EQ(TkvBaseHashTable::BucketCountFor(15), 2157587u);
  EXPECT_EQ(TkvBaseHashTable::BucketCountFor(16), 4315175u);
  EXPECT_EQ(TkvBaseHashTable::BucketCountFor(17), 8630351u);
}

TEST(Hash, DisposeHandlerRunsOncePerValueThatLeaves) {
  // Declared outside the block because the table's destructor still calls the handler, which
  // writes to this map.
  std::map<std::intptr_t, int> disposed;
  {
    TkvHash hash;
    hash.SetDisposeHandler([&](void* v) { ++disposed[reinterpret_cast<std::intptr_t>(v)]; });
    for (int i = 1; i <= 10; ++i) hash.Add(i, Value(i * 100));
    EXPECT_TRUE(hash.Remove(3));
    EXPECT_FALSE(hash.Remove(3));
    EXPECT_EQ(disposed, (std::map<std::intptr_t, int>{{300, 1}}));
    hash.Clear();
    EXPECT_EQ(hash.Count(), 0u);
    EXPECT_EQ(disposed.size(), 10u);
    hash.Add(11, Value(1100));
  }
  EXPECT_EQ(disposed.size(), 11u) << "destruction disposes of what is left";
  for (const auto& [value, times] : disposed) EXPECT_EQ(times, 1) << value;
}

TEST(Hash, VisitorMayRemoveEveryEntry) {
  TkvHash hash;
  int disposed = 0;
  hash.SetDisposeHandler([&](void*) { ++disposed; });
  // Keys -300 to 299 get the values 700 to 1299, so the visitor can work out the value that
  // belongs to a key.
  for (int i = -300; i < 300; ++i) hash.Add(i, Value(i + 1000));
  int visits = 0;
  hash.ForEach([&](std::int32_t key, void* value) {
    ++visits;
    EXPECT_EQ(value, Value(key + 1000));
    // Removing the current entry and its neighbour, some of which the walk
    // has not reached yet: those must then not be visited.
    hash.Remove(key);
    hash.Remove(key + 1);
  });
  EXPECT_EQ(hash.Count(), 0u);
  EXPECT_EQ(disposed, 600);
  // A visit removes at most two entries, so 600 entries need at least 300 visits. More happen when
  // the neighbour was visited or removed earlier.
  EXPECT_GE(visits, 300);
  EXPECT_LE(visits, 600);

  // A visitor that empties the whole table on its first call.
  for (int i = 0; i < 50; ++i) hash.Add(i, Value(i));
  visits = 0;
  hash.ForEach([&](std::int32_t, void*) {
    ++visits;
    hash.Clear();
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(hash.Count(), 0u);
}

TEST(Hash64, HighHalfMakesADifferentKey) {
  TkvThreadHash64 hash;
  hash.BeginWrite();
  const std::uint64_t low = 0x12345678u;
  const std::uint64_t high = (std::uint64_t{1} << 32) | low;
  EXPECT_TRUE(hash.Add(low, Value(1)));
  // Both keys share their low 32 bits. A table that compared only those would take this one for a
  // duplicate and return false.
  EXPECT_TRUE(hash.Add(high, Value(2)));
  EXPECT_TRUE(hash.Add(~std::uint64_t{0}, Value(3)));
  hash.EndWrite();
  hash.BeginRead();
  EXPECT_EQ(hash.Find(low), Value(1));
  EXPECT_EQ(hash.Find(high), Value(2));
  EXPECT_EQ(hash.Find(~std::uint64_t{0}), Value(3));
  hash.EndRead();
  std::vector<std::uint64_t> seen;
  hash.ForEach([&](std::uint64_t key, void*) { seen.push_back(key); });
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Hash, ShrinkOptionShrinksButNotBelowTheInitialSize) {
  TkvHash hash(1);
  hash.SetShrink(true);
  for (int i = 0; i < 600; ++i) hash.Add(i, Value(i + 1));
  // At four entries per bucket 127 buckets hold 508, so 600 entries bring the table to 257.
  EXPECT_EQ(hash.BucketCount(), 257u);
  for (int i = 599; i >= 0; --i) hash.Remove(i);
  EXPECT_EQ(hash.BucketCount(), 127u) << "never below the initial size index 1";

  TkvHash plain(0);
  for (int i = 0; i < 600; ++i) plain.Add(i, Value(i + 1));
  for (int i = 0; i < 600; ++i) plain.Remove(i);
  EXPECT_EQ(plain.BucketCount(), 257u) << "no shrinking unless asked for";
}

}  // namespace
}  // namespace tabulon
