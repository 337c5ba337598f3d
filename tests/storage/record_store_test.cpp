/*
 * Exercises a record store on a real table file with 4096-byte blocks and 100-byte records. The
 * fixture builds a fresh file, buffer manager and store for each test; the tests change records
 * inside numbered transactions, then check the result through the store and, where layout matters,
 * in the raw bytes on disk. A read with a transaction sees that transaction's own changes, while a
 * null one sees what is committed. Numbers such as 33 or 36 are the errors expected from refused
 * calls.
 */
#include "storage/record_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "storage/file_header.h"
#include "storage/table_file.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::ErrorOf;
using test::ReadFileBytes;

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("R.KV2");
    bm_ = std::make_unique<TkvBufferManager>(dir_.str());
    file_ = std::make_unique<TkvFileRecord>(path_);
    test::CreateRawTable(*bm_, *file_, 1, 4096, 100);
    store_ = std::make_unique<TkvRecordStore>(*bm_, *file_, "R");
  }

  // The value goes into the first four bytes, the only ones ValueOf decodes; byte 99 gets a
  // non-zero mark.
  std::vector<std::byte> Record(int value) {
    std::vector<std::byte> record(100, std::byte{0});
    StoreU32(record.data(), static_cast<std::uint32_t>(value));
    record[99] = std::byte{0x5A};
    return record;
  }

  int ValueOf(std::uint64_t ref, TkvBlockTransaction* txn = nullptr) {
    std::vector<std::byte> record(100);
    store_->ReadRecord(txn, ref, record);
    return static_cast<int>(LoadU32(record.data()));
  }

  // Members are destroyed in reverse order: the store goes before the file record and buffer
  // manager it was built on, and the directory goes last.
  test::TempDir dir_;
  std::string path_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvFileRecord> file_;
  std::unique_ptr<TkvRecordStore> store_;
  // Incremented at each use, so no two transactions of a test share a number.
  std::uint32_t txnNumber_ = 2;
};

TEST_F(RecordStoreTest, SlotsFillBlocksAndReferencesAreByteOffsets) {
  EXPECT_EQ(store_->RecordsPerBlock(), 40u);  // (4096 - 32) / 101
  std::vector<std::uint64_t> refs;
  {
    TkvBlockTransaction txn(txnNumber_++);
    for (int i = 0; i < 85; ++i) refs.push_back(store_->AddRecord(txn, Record(i)));
    bm_->Commit(txn);
  }
  // Block 2 is the first data block (block 1 holds the index header).
  EXPECT_EQ(refs[0], 2u * 4096 + 32);
  EXPECT_EQ(refs[1], 2u * 4096 + 32 + 101);
  EXPECT_EQ(refs[40], 3u * 4096 + 32);
  const TkvRecordInfo info = store_->Info(nullptr);
  EXPECT_EQ(info.recordCount, 85u);
  // 85 records fill blocks 2 and 3 and take 5 slots of block 4; slots never used count as deleted
  // too.
  EXPECT_EQ(info.deletedSlots, 120u - 85u);
  EXPECT_EQ(info.recordLength, 100u);
  const auto bytes = ReadFileBytes(path_);
  const std::byte* b = bytes.data() + 3 * 4096;
  EXPECT_EQ(std::memcmp(b, "KVDH", 4), 0);
  EXPECT_EQ(LoadU32(b + kDataRecordsPerBlock), 40u);
  EXPECT_EQ(LoadU32(b + kDataRecordLength), 100u);
  EXPECT_EQ(LoadU32(b + kDataNextBlock), 4u);
  EXPECT_EQ(LoadU32(b + kDataPriorBlock), 2u);
  // A deleted slot: status 0xFF, the next deleted slot's reference, zeros.
  const std::byte* slot = bytes.data() + 4 * 4096 + 32 + 5 * 101;
  EXPECT_EQ(slot[0], std::byte{0xFF});
  // Slots 0 to 4 of block 4 are taken, so slot 5 is free and points at slot 6.
  EXPECT_EQ(LoadU64(slot + 1), 4u * 4096 + 32 + 6 * 101);
  EXPECT_EQ(slot[50], std::byte{0});
  EXPECT_EQ(LoadU64(bytes.data() + 4 * 4096 + 32 + 39 * 101 + 1), kNoRecord);
}

TEST_F(RecordStoreTest, DeletedSlotsAreReusedAndWalksSkipThem) {
  std::vector<std::uint64_t> refs;
  TkvBlockTransaction txn(txnNumber_++);
  for (int i = 0; i < 100; ++i) refs.push_back(store_->AddRecord(txn, Record(i)));
  bm_->Commit(txn);
  TkvBlockTransaction del(txnNumber_++);
  for (int i = 0; i < 100; i += 2) store_->DeleteRecord(del, refs[static_cast<std::size_t>(i)]);
  // The transaction sees its own deletions, so a second delete or a read gives 35 even before the
  // commit.
  EXPECT_EQ(ErrorOf([&] { store_->DeleteRecord(del, refs[0]); }), 35);
  EXPECT_EQ(ErrorOf([&] { ValueOf(refs[0], &del); }), 35);
  EXPECT_EQ(ValueOf(refs[0]), 0);  // still there for everyone else
  bm_->Commit(del);
  EXPECT_EQ(store_->Info(nullptr).recordCount, 50u);

  std::vector<std::byte> record(100);
  std::vector<int> forward;
  // Reference 0 starts a walk at either end, and a returned 0 means that no record is left.
  for (std::uint64_t r = store_->NextRecord(nullptr, 0, record); r != 0; r = store_->NextRecord(nullptr, r, record)) {
    forward.push_back(static_cast<int>(LoadU32(record.data())));
  }
  std::vector<int> backward;
  for (std::uint64_t r = store_->PriorRecord(nullptr, 0, record); r != 0; r = store_->PriorRecord(nullptr, r, record)) {
    backward.push_back(static_cast<int>(LoadU32(record.data())));
  }
  ASSERT_EQ(forward.size(), 50u);
  // The even values were deleted, so position i holds 2 * i + 1: 1 first, 99 last.
  for (std::size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(forward[i], static_cast<int>(2 * i + 1));
  EXPECT_EQ(std::vector<int>(forward.rbegin(), forward.rend()), backward);

  const auto size = ReadFileBytes(path_).size();
  TkvBlockTransaction add(txnNumber_++);
  std::set<std::uint64_t> reused;
  for (int i = 0; i < 50; ++i) reused.insert(store_->AddRecord(add, Record(1000 + i)));
  bm_->Commit(add);
  // 100 records left 20 of 120 slots free and the deletes added 50. The new records must take
  // exactly those 50, so the file does not grow.
  for (int i = 0; i < 100; i += 2) EXPECT_TRUE(reused.count(refs[static_cast<std::size_t>(i)]));
  EXPECT_EQ(ReadFileBytes(path_).size(), size);
  EXPECT_EQ(store_->Info(nullptr).recordCount, 100u);
  EXPECT_EQ(store_->Info(nullptr).deletedSlots, 20u);
}

TEST_F(RecordStoreTest, EmptyTableWalksEndAtOnce) {
  std::vector<std::byte> record(100);
  EXPECT_EQ(store_->NextRecord(nullptr, 0, record), 0u);
  EXPECT_EQ(store_->PriorRecord(nullptr, 0, record), 0u);
}

// Forged references (bookmarks and index files supply them) answer an error
// and change nothing.
TEST_F(RecordStoreTest, ForgedReferencesAreRefusedAndChangeNothing) {
  std::uint64_t ref = 0;
  {
    TkvBlockTransaction txn(txnNumber_++);
    ref = store_->AddRecord(txn, Record(7));
    store_->AddRecord(txn, Record(8));
    bm_->Commit(txn);
  }
  const auto before = ReadFileBytes(path_);
  const std::uint64_t block2 = 2 * 4096;
  struct Forged {
    const char* what;
    std::uint64_t ref;
    int error;
  };
  // Slot starts are 32 + n * 101 with n from 0 to 39. Adding 50 falls between two starts, and n =
  // 40 gives 4072, still inside the block but past the last slot: both are 36. A block number out
  // of range is 33, block 1 is 37, and slot 2, free because only two records exist, is 35.
  const Forged cases[] = {
      {"zero", 0, 36},
      {"offset 33", block2 + 33, 36},
      {"inside the block header", block2 + 8, 36},
      {"between slots", block2 + 32 + 50, 36},
      {"past the last slot", block2 + 32 + 40 * 101, 36},
      {"block 0", 32, 33},
      {"past the used blocks", 50 * 4096 + 32, 33},
      {"huge block number", (1ull << 50) + 32, 33},
      {"not a data block", 1 * 4096 + 32, 37},
      {"deleted slot", block2 + 32 + 2 * 101, 35},
  };
  std::vector<std::byte> record(100);
  for (const Forged& f : cases) {
    TkvBlockTransaction txn(txnNumber_++);
    EXPECT_EQ(ErrorOf([&] { store_->ReadRecord(&txn, f.ref, record); }), f.error) << f.what;
    EXPECT_EQ(ErrorOf([&] { store_->UpdateRecord(txn, f.ref, Record(9)); }), f.error) << f.what;
    EXPECT_EQ(ErrorOf([&] { store_->DeleteRecord(txn, f.ref); }), f.error) << f.what;
    // A refused call must leave no page in the transaction, so the commit below has nothing to
    // write.
    EXPECT_EQ(txn.PageCount(), 0u) << f.what;
    bm_->Commit(txn);
  }
  EXPECT_EQ(ReadFileBytes(path_), before);
  EXPECT_EQ(ValueOf(ref), 7);
}

TEST_F(RecordStoreTest, UpdateOverwritesInPlaceAndAutoIncrementCounts) {
  TkvBlockTransaction txn(txnNumber_++);
  const std::uint64_t ref = store_->AddRecord(txn, Record(1));
  store_->UpdateRecord(txn, ref, Record(2));
  EXPECT_EQ(ValueOf(ref, &txn), 2);
  EXPECT_EQ(store_->NextAutoIncrement(txn), 1u);
  EXPECT_EQ(store_->NextAutoIncrement(txn), 2u);
  store_->WriteAutoIncrement(txn, 100);
  EXPECT_EQ(store_->ReadAutoIncrement(&txn), 100u);
  // Still 0 outside the transaction; the new counter becomes visible there only with the commit.
  EXPECT_EQ(store_->ReadAutoIncrement(nullptr), 0u);
  bm_->Commit(txn);
  EXPECT_EQ(LoadU32(ReadFileBytes(path_).data() + kHdrLastAutoInc), 100u);
  EXPECT_EQ(ValueOf(ref), 2);
}

// The deleted-slot chain comes from the file: a chain entry that names a
// live slot would overwrite a record, so it is refused.
TEST_F(RecordStoreTest, DamagedDeletedChainIsRefused) {
  std::uint64_t ref = 0;
  {
    TkvBlockTransaction txn(txnNumber_++);
    ref = store_->AddRecord(txn, Record(1));
    bm_->Commit(txn);
  }
  // The store, file record and buffer manager are released first, so the edited bytes are read
  // anew and not masked by cached blocks.
  store_.reset();
  file_.reset();
  bm_.reset();
  auto bytes = ReadFileBytes(path_);
  // The chain head now names slot 0 of the first data block, which holds a live record.
  StoreU64(bytes.data() + kHdrFirstDeleted, ref);
  test::WriteFileBytes(path_, bytes);
  bm_ = std::make_unique<TkvBufferManager>(dir_.str());
  file_ = std::make_unique<TkvFileRecord>(path_);
  file_->Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
  file_->ReadHeader();
  store_ = std::make_unique<TkvRecordStore>(*bm_, *file_, "R");
  TkvBlockTransaction txn(txnNumber_++);
  EXPECT_EQ(ErrorOf([&] { store_->AddRecord(txn, Record(2)); }), 36);
  bm_->Rollback(txn);
  EXPECT_EQ(ValueOf(ref), 1);
}

}  // namespace
}  // namespace tabulon
