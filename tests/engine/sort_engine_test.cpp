// The merge sort engine: records from memory and from runs, ties, merge
// passes, nulls in descending order, full and failing temporary storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "base/temp_storage.h"
#include "engine/simple_table.h"
#include "engine/sort_engine.h"

namespace tabulon {
namespace {

// Temporary storage in memory, with a slot limit and a read that can be
// made to fail.
class MemoryTempStorage final : public TkvBaseTempStorage {
 public:
  // An empty vector marks a free slot, so no separate list of free slots is kept. WriteBlock
  // counts on an image having at least one byte, or a taken slot would look free.
  explicit MemoryTempStorage(std::size_t slots) : slots_(slots) {}
  std::uint64_t WriteBlock(std::span<const std::byte> image) override {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].empty()) {
        slots_[i].assign(image.begin(), image.end());
        ++used_;
        return i;
      }
    }
    // Reached when no slot is empty. The argument is the size in megabytes: 16 slots of 65536
    // bytes make 1, and a storage of two slots rounds down to 0.
    RaiseGeneralError(0x101, {static_cast<std::int64_t>(slots_.size() / 16)});
  }
  // Reading gives the slot back, so a block can be read once. A slot is either read or released,
  // not both, or used_ would be lowered twice. The simulated failure comes before any change, so
  // the slot stays taken and still has to be released.
  void ReadBlock(std::uint64_t slot, std::span<std::byte> buffer) override {
    if (failReads) throw std::runtime_error("read failed");
    std::memcpy(buffer.data(), slots_.at(slot).data(), buffer.size());
    slots_[slot].clear();
    --used_;
  }
  void ReleaseSlot(std::uint64_t slot) override {
    slots_.at(slot).clear();
    --used_;
  }
  bool IsFull() const override { return used_ == slots_.size(); }
  bool HasRoom(std::uint64_t n) const override { return slots_.size() - used_ >= n; }
  std::uint64_t SizeInBytes() const override { return slots_.size() * 65536; }
  std::uint32_t SlotSize() const override { return 65536; }
  std::size_t Used() const { return used_; }

  bool failReads = false;

 private:
  std::vector<std::vector<std::byte>> slots_;
  std::size_t used_ = 0;
};

// Records of (Key kvtInt32 nullable, Seq kvtInt32): Key sorts, Seq tells the
// order in which records were put.
class SortFixture : public ::testing::Test {
 protected:
  SortFixture() {
    layout.SetTableName("SORTED");
    layout.AddFieldDesc("Key", "", kvtInt32, 0, 0, false);
    layout.AddFieldDesc("Seq", "", kvtInt32, 0, 0, false);
    layout.AddFieldDesc("Pad", "", kvtShortString, 40, 0, false);
  }

  // The space calls the lambda when it needs temporary storage. Until then storage is null, which
  // one test checks. The space owns the object; storage is a borrowed pointer for looking at it
  // and making its reads fail.
  TkvSimpleTableSpace& Space(std::size_t slots, std::uint64_t budget) {
    space = std::make_unique<TkvSimpleTableSpace>(
        [this, slots]() -> std::unique_ptr<TkvBaseTempStorage> {
          auto made = std::make_unique<MemoryTempStorage>(slots);
          storage = made.get();
          return made;
        },
        budget);
    return *space;
  }

  // Without a key the field stays as ClearRecord left it, which is null, and KeyOf turns that back
  // into nullopt.
  std::vector<std::byte> Record(std::optional<std::int32_t> key, std::int32_t seq) const {
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    layout.ClearRecord(record);
    if (key) layout.SetField(record, 0, std::as_bytes(std::span(&*key, 1)));
    layout.SetField(record, 1, std::as_bytes(std::span(&seq, 1)));
    return record;
  }
  std::optional<std::int32_t> KeyOf(const std::vector<std::byte>& record) const {
    std::int32_t v = 0;
    if (!layout.GetField(record, 0, std::as_writable_bytes(std::span(&v, 1)))) return std::nullopt;
    return v;
  }
  std::int32_t SeqOf(const std::vector<std::byte>& record) const {
    std::int32_t v = 0;
    layout.GetField(record, 1, std::as_writable_bytes(std::span(&v, 1)));
    return v;
  }
  std::vector<std::vector<std::byte>> Drain(TkvSrMergeSortEngine& sorter) const {
    std::vector<std::vector<std::byte>> out;
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    while (sorter.Get(record)) out.push_back(record);
    return out;
  }

  TkvDataDictionary layout{4096};
  std::unique_ptr<TkvSimpleTableSpace> space;
  MemoryTempStorage* storage = nullptr;
};

TEST_F(SortFixture, FewerRecordsThanTheBufferNeverLeaveMemory) {
  TkvSimpleTableSpace& s = Space(64, 1 << 20);
  const TkvSortField byKey[] = {{0, false, false}};
  TkvSrMergeSortEngine sorter(layout, byKey, s);
  // 37 and 100 have no common factor, so the keys 0, 37, 74, 11 and so on hit each value from 0 to
  // 99 once. That is why the key at position i must be i.
  for (std::int32_t i = 0; i < 100; ++i) sorter.Put(Record((i * 37) % 100, i));
  const auto out = Drain(sorter);
  ASSERT_EQ(out.size(), 100u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(KeyOf(out[i]), static_cast<std::int32_t>(i));
  EXPECT_EQ(sorter.RunsWritten(), 0u);
  EXPECT_EQ(storage, nullptr);  // no temporary storage was even made
}

TEST_F(SortFixture, OneBufferPlusOneRecordMakesTwoRunsThatMerge) {
  TkvSimpleTableSpace& s = Space(64, 1 << 20);
  const TkvSortField byKey[] = {{0, false, false}};
  const std::size_t bytes = 10 * static_cast<std::size_t>(layout.RecordLength());
  TkvSrMergeSortEngine sorter(layout, byKey, s, bytes);
  ASSERT_EQ(sorter.Capacity(), 10u);
  // Keys fall from 100 to 90, the reverse of the order wanted. The eleventh record does not fit
  // into the buffer of ten and makes the second run. The two runs are merged while reading,
  // without a pass beforehand.
  for (std::int32_t i = 0; i < 11; ++i) sorter.Put(Record(100 - i, i));
  const auto out = Drain(sorter);
  EXPECT_EQ(sorter.RunsWritten(), 2u);
  EXPECT_EQ(sorter.MergePasses(), 0u);
  ASSERT_EQ(out.size(), 11u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(KeyOf(out[i]), 90 + static_cast<std::int32_t>(i));
}

TEST_F(SortFixture, TiesComeInTheOrderTheMergeMeetsThemAcrossMergePasses) {
  // One record per run: 23 runs need merge passes, and equal keys must
  // come out in the order they were put (first run first).
  TkvSimpleTableSpace& s = Space(256, 1 << 20);
  const TkvSortField byKey[] = {{0, false, false}};
  TkvSrMergeSortEngine sorter(layout, byKey, s, 1);
  for (std::int32_t i = 0; i < 23; ++i) sorter.Put(Record(i % 3, i));
  const auto out = Drain(sorter);
  // A buffer size of 1 byte still holds one record. Each merge pass writes one new run, so the
  // count is the 23 first runs plus the passes.
  EXPECT_EQ(sorter.RunsWritten(), 23u + sorter.MergePasses());
  EXPECT_GE(sorter.MergePasses(), 4u);
  EXPECT_GT(sorter.LastMergeEstimate(), 0u);
  ASSERT_EQ(out.size(), 23u);
  for (std::size_t i = 1; i < out.size(); ++i) {
    ASSERT_LE(KeyOf(out[i - 1]), KeyOf(out[i]));
    if (KeyOf(out[i - 1]) == KeyOf(out[i])) EXPECT_LT(SeqOf(out[i - 1]), SeqOf(out[i])) << i;
  }
  EXPECT_EQ(sorter.RunsAlive(), 0u);
}

TEST_F(SortFixture, DescendingPutsNullsLastAndAscendingFirst) {
  TkvSimpleTableSpace& s = Space(64, 1 << 20);
  for (const bool descending : {false, true}) {
    const TkvSortField byKey[] = {{0, descending, false}};
    // Room for four records, so seven make two runs with one null in each, and the place of nulls
    // is tried in the merge too.
    TkvSrMergeSortEngine sorter(layout, byKey, s, 4 * static_cast<std::size_t>(layout.RecordLength()));
    const std::optional<std::int32_t> keys[] = {5, std::nullopt, -3, 9, std::nullopt, 0, 5};
    for (std::int32_t i = 0; i < 7; ++i) sorter.Put(Record(keys[i], i));
    const auto out = Drain(sorter);
    ASSERT_EQ(out.size(), 7u);
    std::vector<std::optional<std::int32_t>> got;
    for (const auto& r : out) got.push_back(KeyOf(r));
    const std::vector<std::optional<std::int32_t>> ascending = {std::nullopt, std::nullopt, -3, 0, 5, 5, 9};
    std::vector<std::optional<std::int32_t>> expected = ascending;
    // A null counts as the lowest key, so descending order is ascending order reversed. The two 5s
    // look alike here, since Seq is not compared.
    if (descending) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "descending " << descending;
  }
}

TEST_F(SortFixture, ManyRandomRecordsMatchAStableSortOnTwoFields) {
  // Pages park in temporary storage (budget of two pages), runs merge in
  // several passes; the order equals a sort by (Key desc, Seq asc).
  TkvSimpleTableSpace& s = Space(4096, 2 * TkvSimpleTableSpace::kPageSize);
  const TkvSortField fields[] = {{0, true, false}, {1, false, false}};
  // With 700 records to a buffer, 20000 records make 29 first runs: 28 full ones and a last one of
  // 400.
  TkvSrMergeSortEngine sorter(layout, fields, s, 700 * static_cast<std::size_t>(layout.RecordLength()));
  // The fixed seed gives the same keys each time. On average 40 records share a key, so the second
  // field often decides.
  std::mt19937 random(7);
  std::vector<std::pair<std::int32_t, std::int32_t>> expected;
  for (std::int32_t i = 0; i < 20000; ++i) {
    const std::int32_t key = static_cast<std::int32_t>(random() % 500);
    sorter.Put(Record(key, i));
    expected.emplace_back(key, i);
  }
  // The comparison looks at the key alone. The pairs were added with rising Seq, and a stable sort
  // keeps that order among equal keys, which is what the second sort field asks for.
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first > b.first; });
  const auto out = Drain(sorter);
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(KeyOf(out[i]), expected[i].first) << i;
    ASSERT_EQ(SeqOf(out[i]), expected[i].second) << i;
  }
  EXPECT_GT(sorter.MergePasses(), 0u);
  EXPECT_GT(s.PeakParkedBytes(), 0u);
  EXPECT_EQ(s.ParkedBytes(), 0u);
}

TEST_F(SortFixture, FullTemporaryStorageEndsTheSortWithItsCodeAndFreesEveryRun) {
  // A budget of nothing parks every page but the current one; two slots
  // fill up after a few runs.
  TkvSimpleTableSpace& s = Space(2, 0);
  const TkvSortField byKey[] = {{0, false, false}};
  std::int32_t code = result::Success;
  {
    // The inner block destroys the sorter before the counts are checked, so what its destructor
    // frees is included. The error may come out of Put or of Get, so both are in the try.
    TkvSrMergeSortEngine sorter(layout, byKey, s, 1500 * static_cast<std::size_t>(layout.RecordLength()));
    try {
      for (std::int32_t i = 0; i < 20000; ++i) sorter.Put(Record(i, i));
      std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
      while (sorter.Get(record)) {
      }
    } catch (const std::exception& e) {
      code = ExceptionToResult(e);
    }
  }
  EXPECT_EQ(code, result::TempStorageFull);
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->Used(), 0u);
  EXPECT_EQ(s.ParkedBytes(), 0u);
  EXPECT_EQ(s.ResidentBytes(), 0u);
}

TEST_F(SortFixture, ARunThatFailsToReadNamesTheStep) {
  TkvSimpleTableSpace& s = Space(512, 0);
  const TkvSortField byKey[] = {{0, false, false}};
  TkvSrMergeSortEngine sorter(layout, byKey, s, 2000 * static_cast<std::size_t>(layout.RecordLength()));
  for (std::int32_t i = 0; i < 5000; ++i) sorter.Put(Record(i % 17, i));
  // Set after the records are in, so writing runs succeeds and reading them back fails. The budget
  // of 0 has made the space ask for storage by then, so the pointer is not null.
  storage->failReads = true;
  std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
  try {
    while (sorter.Get(record)) {
    }
    FAIL() << "the failing read went unnoticed";
  } catch (const EkvServerException& e) {
    // The runtime_error thrown by ReadBlock must arrive as an EkvServerException; another type
    // would escape this handler and fail the test.
    EXPECT_EQ(e.ErrorNumber(), 197);
    EXPECT_NE(std::string(e.what()).find("msGetNextRecord.2"), std::string::npos) << e.what();
  }
}

TEST_F(SortFixture, PutAfterGetAndBadFieldListsAreRefused) {
  TkvSimpleTableSpace& s = Space(8, 1 << 20);
  const TkvSortField byKey[] = {{0, false, false}};
  TkvSrMergeSortEngine sorter(layout, byKey, s);
  sorter.Put(Record(1, 1));
  std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
  EXPECT_TRUE(sorter.Get(record));
  EXPECT_THROW(sorter.Put(Record(2, 2)), EkvServerException);
  // The layout has fields 0 to 2, so 7 names none.
  const TkvSortField none[] = {{7, false, false}};
  EXPECT_THROW(TkvSrMergeSortEngine(layout, none, s), EkvException);
  // Field 0 is valid in each entry, so it is the list of 17 that is refused, not an unknown field.
  std::vector<TkvSortField> seventeen(17, TkvSortField{0, false, false});
  EXPECT_THROW(TkvSrMergeSortEngine(layout, seventeen, s), EkvServerException);
}

}  // namespace
}  // namespace tabulon
