#include "storage/table_store.h"

#include <gtest/gtest.h>

#include "base/result_codes.h"
#include "storage/table_check.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::ErrorOf;
using test::SongRecord;

class TableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bm_ = std::make_unique<TkvBufferManager>(dir_.str());
    TkvBlockTransaction txn(next_++);
    store_ = TkvTableStore::Create(*bm_, dir_.str(), test::SongDictionary("Songs"), txn);
    bm_->Commit(txn);
  }

  void Reopen() {
    store_.reset();
    store_ = TkvTableStore::Open(*bm_, dir_.str(), "Songs", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
  }

  const TkvDataDictionary& Dict() { return store_->Dictionary(); }

  TkvChangeResult Insert(TkvBlockTransaction& txn, std::uint32_t id, const std::string& title,
                         const std::string& artist = "", std::int32_t year = -1) {
    auto record = SongRecord(Dict(), id, title, artist, year);
    return store_->InsertRecord(txn, record);
  }

  // The titles along an index, in order.
  std::vector<std::string> Titles(std::int32_t index, TkvBlockTransaction* txn = nullptr, bool backward = false) {
    std::vector<std::string> out;
    std::vector<std::byte> record(store_->RecordLength());
    TkvKeyPath path;
    while (backward ? store_->PriorKey(txn, index, path) : store_->NextKey(txn, index, path)) {
      store_->ReadRecord(txn, path.reference, record);
      out.push_back(test::SongTitle(Dict(), record));
    }
    return out;
  }

  // The checker reads the files as another process would: the table is
  // closed for it and opened again.
  std::vector<std::string> Check() {
    store_.reset();
    auto findings = CheckTable(dir_.file("Songs.KV2"));
    Reopen();
    return findings;
  }

  test::TempDir dir_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvTableStore> store_;
  std::uint32_t next_ = 1;
};

TEST_F(TableStoreTest, CreatesTheFilesAndOpensThemAgain) {
  EXPECT_TRUE(os::TkvFileSystem::Default().Exists(dir_.file("Songs.KV2")));
  EXPECT_TRUE(os::TkvFileSystem::Default().Exists(dir_.file("Songs.IDX")));
  EXPECT_EQ(Check(), std::vector<std::string>{});
  Reopen();
  EXPECT_EQ(Dict().FieldCount(), 4);
  EXPECT_EQ(Dict().IndexCount(), 4);
  EXPECT_EQ(store_->FileCount(), 2);
  EXPECT_EQ(store_->Index(3).KeyLength(), 26u);  // Year 4 + Artist 21 + the null-flag byte
  EXPECT_EQ(store_->RecordCount(nullptr), 0u);
  // Another server may not open a table this one holds.
  TkvBufferManager other(dir_.str());
  EXPECT_EQ(ErrorOf([&] {
              TkvTableStore::Open(other, dir_.str(), "songs", TkvOpenMode::ReadOnly, TkvShareMode::Shared);
            }),
            1);
}

TEST_F(TableStoreTest, InsertFillsDefaultsAndAutoIncrementAndIndexes) {
  TkvBlockTransaction txn(next_++);
  ASSERT_TRUE(Insert(txn, 0, "Zebra", "B").ok());
  ASSERT_TRUE(Insert(txn, 0, "apple", "A", 1999).ok());
  ASSERT_TRUE(Insert(txn, 0, "Mango", "C").ok());
  bm_->Commit(txn);
  EXPECT_EQ(Titles(1), (std::vector<std::string>{"Zebra", "apple", "Mango"}));
  EXPECT_EQ(Titles(2), (std::vector<std::string>{"apple", "Mango", "Zebra"}));
  EXPECT_EQ(Titles(2, nullptr, true), (std::vector<std::string>{"Zebra", "Mango", "apple"}));
  EXPECT_EQ(Titles(3), (std::vector<std::string>{"apple", "Zebra", "Mango"}));  // 1999 before 2000s
  EXPECT_EQ(store_->ReadAutoIncrement(nullptr), 3u);
  std::vector<std::byte> record(store_->RecordLength());
  TkvKeyPath path;
  ASSERT_TRUE(store_->NextKey(nullptr, 3, path));
  ASSERT_TRUE(store_->NextKey(nullptr, 3, path));
  store_->ReadRecord(nullptr, path.reference, record);
  std::byte year[4];
  ASSERT_TRUE(Dict().GetField(record, 3, year));
  EXPECT_EQ(LoadU32(year), 2000u);
  EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, RefusedChangesLeaveNothingBehind) {
  {
    TkvBlockTransaction txn(next_++);
    ASSERT_TRUE(Insert(txn, 0, "One").ok());
    ASSERT_TRUE(Insert(txn, 0, "Two").ok());
    bm_->Commit(txn);
  }
  const auto before = test::ReadFileBytes(dir_.file("Songs.KV2"));
  {
    TkvBlockTransaction txn(next_++);
    const TkvChangeResult missing = Insert(txn, 0, "");
    EXPECT_EQ(missing.result, result::FieldValueRequired);
    const TkvChangeResult duplicate = Insert(txn, 2, "Three");
    EXPECT_EQ(duplicate.result, result::KeyViolation);
    EXPECT_EQ(duplicate.keyIndex, 1);
    EXPECT_EQ(store_->RecordCount(&txn), 2u);
    EXPECT_EQ(store_->Index(2).KeyCount(&txn), 2u);
    EXPECT_EQ(store_->ReadAutoIncrement(&txn), 2u);
    bm_->Commit(txn);
  }
  EXPECT_EQ(test::ReadFileBytes(dir_.file("Songs.KV2")), before);

  TkvBlockTransaction txn(next_++);
  TkvKeyPath path;
  ASSERT_TRUE(store_->NextKey(&txn, 1, path));
  const std::uint64_t first = path.reference;
  auto record = SongRecord(Dict(), 2, "Renamed", "", 2001);
  const TkvChangeResult clash = store_->UpdateRecord(txn, first, record);
  EXPECT_EQ(clash.result, result::KeyViolation);
  EXPECT_EQ(Titles(2, &txn), (std::vector<std::string>{"One", "Two"}));
  record = SongRecord(Dict(), 1, "Renamed", "", 2001);
  ASSERT_TRUE(store_->UpdateRecord(txn, first, record).ok());
  EXPECT_EQ(Titles(2, &txn), (std::vector<std::string>{"Renamed", "Two"}));
  EXPECT_EQ(Titles(2), (std::vector<std::string>{"One", "Two"}));
  bm_->Commit(txn);
  EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, DeleteRemovesEveryKeyThenTheRecord) {
  std::vector<std::uint64_t> refs;
  {
    TkvBlockTransaction txn(next_++);
    for (int i = 0; i < 300; ++i) refs.push_back(Insert(txn, 0, "T" + std::to_string(i % 37), "A", 1990 + i % 7).reference);
    bm_->Commit(txn);
  }
  {
    TkvBlockTransaction txn(next_++);
    for (std::size_t i = 0; i < refs.size(); i += 3) store_->DeleteRecord(txn, refs[i]);
    EXPECT_EQ(ErrorOf([&] { store_->DeleteRecord(txn, refs[0]); }), 35);
    bm_->Commit(txn);
  }
  EXPECT_EQ(store_->RecordCount(nullptr), 200u);
  for (std::int32_t i = 0; i < 4; ++i) EXPECT_EQ(store_->Index(i).KeyCount(nullptr), 200u) << i;
  EXPECT_EQ(Check(), std::vector<std::string>{});
  Reopen();
  EXPECT_EQ(Titles(2).size(), 200u);
  EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, FindKeyByWholeAndPartialKeys) {
  TkvBlockTransaction txn(next_++);
  for (int year = 1990; year < 2000; ++year) {
    for (const char* artist : {"Abba", "Bowie", "Cure"}) ASSERT_TRUE(Insert(txn, 0, "x", artist, year).ok());
  }
  bm_->Commit(txn);
  std::vector<std::byte> key(store_->Index(3).KeyLength());
  auto probe = SongRecord(Dict(), 0, "x", "Bowie", 1995);
  ASSERT_TRUE(store_->BuildIndexKey(probe, 3, key));
  TkvKeyPath path;
  std::vector<std::byte> record(store_->RecordLength());
  TkvFindResult found = store_->FindKey(nullptr, 3, key, 0, TkvFindMode::Exact, path);
  ASSERT_TRUE(found.exact);
  store_->ReadRecord(nullptr, path.reference, record);
  std::byte value[4];
  Dict().GetField(record, 3, value);
  EXPECT_EQ(LoadU32(value), 1995u);
  // The year alone: the first record of 1995 (Abba).
  found = store_->FindKey(nullptr, 3, key, 0, TkvFindMode::AtOrAfter, path, 1);
  ASSERT_TRUE(found.exact);
  std::byte artist[21]{};
  store_->ReadRecord(nullptr, path.reference, record);
  Dict().GetField(record, 2, artist);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(artist) + 1, 4), "Abba");
  // After every record of 1995: the first of 1996.
  found = store_->FindKey(nullptr, 3, key, 0, TkvFindMode::After, path, 1);
  ASSERT_TRUE(store_->NextKey(nullptr, 3, path));
  store_->ReadRecord(nullptr, path.reference, record);
  Dict().GetField(record, 3, value);
  EXPECT_EQ(LoadU32(value), 1996u);
  // Index 0 finds by reference.
  const std::uint64_t ref = path.reference;
  EXPECT_TRUE(store_->FindKey(nullptr, 0, {}, ref, TkvFindMode::Exact, path).exact);
  EXPECT_EQ(path.reference, ref);
}

TEST(TableStoreTempTest, MemoryOnlyTablesWork) {
  test::TempDir dir;
  TkvBufferManager bm(dir.str());
  TkvBlockTransaction txn(1);
  auto store = TkvTableStore::Create(bm, dir.str(), test::SongDictionary("_SORT7"), txn, true);
  for (int i = 0; i < 500; ++i) {
    auto record = SongRecord(store->Dictionary(), 0, "T" + std::to_string(i), "", 2000);
    ASSERT_TRUE(store->InsertRecord(txn, record).ok());
  }
  bm.Commit(txn);
  EXPECT_EQ(store->File(0).BlockSize(), 65536u);
  EXPECT_FALSE(os::TkvFileSystem::Default().Exists(dir.file("_SORT7.KV2")));
  EXPECT_EQ(store->RecordCount(nullptr), 500u);
  EXPECT_EQ(store->Index(2).KeyCount(nullptr), 500u);
}

}  // namespace
}  // namespace tabulon
