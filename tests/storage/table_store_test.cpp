/*
 * Drives a table store through gtest cases: creation, inserts, updates, deletes, key searches and
 * index walks, on files in a temporary folder and once in memory alone. Changes go into a
 * TkvBlockTransaction and take effect for other readers when the buffer manager commits it. Reads
 * that are given the transaction see its pending changes, while reads given null see the committed
 * state, and several cases compare the two. Most fixture cases end with Check(), which closes the
 * store, runs the table checker on the files and opens them again.
 */
#include "storage/table_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "base/result_codes.h"
#include "storage/key_compare.h"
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
    // Creation is a transaction too and takes number 1, so the first one a test makes is number 2.
    bm_->Commit(txn);
  }

  void Reopen() {
    // Released first because the assignment below runs Open before it destroys the old store,
    // which would still hold the table during an exclusive open.
    store_.reset();
    store_ = TkvTableStore::Open(*bm_, dir_.str(), "Songs", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
  }

  const TkvDataDictionary& Dict() { return store_->Dictionary(); }

  // With id 0 the store draws the next number. A year left at -1 is stored as 2000, the default
  // that the insert fills in.
  TkvChangeResult Insert(TkvBlockTransaction& txn, std::uint32_t id, const std::string& title,
                         const std::string& artist = "", std::int32_t year = -1) {
    auto record = SongRecord(Dict(), id, title, artist, year);
    return store_->InsertRecord(txn, record);
  }

  // The titles along an index, in order.
  std::vector<std::string> Titles(std::int32_t index, TkvBlockTransaction* txn = nullptr, bool backward = false) {
    std::vector<std::string> out;
    std::vector<std::byte> record(store_->RecordLength());
    // A fresh path stands on no key, so the first NextKey gives the first entry and the first
    // PriorKey the last. Each call moves the path by one entry and answers false past the end.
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
    // store_ is a new object from here on, so anything taken from the old one, such as a Dict()
    // reference, has to be fetched again.
    Reopen();
    return findings;
  }

  // Members are destroyed from the last to the first: the store before the buffer manager it works
  // on, and both before the folder that holds their files.
  test::TempDir dir_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvTableStore> store_;
  // Number of the next transaction. Each use takes it with ++, so no two transactions of a test
  // share one.
  std::uint32_t next_ = 1;
};

TEST_F(TableStoreTest, CreatesTheFilesAndOpensThemAgain) {
  EXPECT_TRUE(os::TkvFileSystem::Default().Exists(dir_.file("Songs.KV2")));
  EXPECT_TRUE(os::TkvFileSystem::Default().Exists(dir_.file("Songs.IDX")));
  EXPECT_EQ(Check(), std::vector<std::string>{});
  Reopen();
  EXPECT_EQ(Dict().FieldCount(), 4);
  // Index 0, which is searched by record reference and not by key bytes, counts too; the indexes
  // with keys are 1 to 3.
  EXPECT_EQ(Dict().IndexCount(), 4);
  EXPECT_EQ(store_->FileCount(), 2);
  EXPECT_EQ(store_->Index(3).KeyLength(), 26u);  // Year 4 + Artist 21 + the null-flag byte
  EXPECT_EQ(store_->RecordCount(nullptr), 0u);
  // Another server may not open a table this one holds.
  TkvBufferManager other(dir_.str());
  // Reopen took the table as Exclusive, so even a read-only, shared open through a second manager
  // fails, with error 1.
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
  // The drawn ids are 1, 2 and 3, so index 1 gives the order of insertion.
  EXPECT_EQ(Titles(1), (std::vector<std::string>{"Zebra", "apple", "Mango"}));
  // Index 2 ignores case: by plain bytes "apple" (0x61) would come after "Mango" (0x4D) and
  // "Zebra" (0x5A).
  EXPECT_EQ(Titles(2), (std::vector<std::string>{"apple", "Mango", "Zebra"}));
  EXPECT_EQ(Titles(2, nullptr, true), (std::vector<std::string>{"Zebra", "Mango", "apple"}));
  EXPECT_EQ(Titles(3), (std::vector<std::string>{"apple", "Zebra", "Mango"}));  // 1999 before 2000s
  // The counter holds the last number drawn, not the next one.
  EXPECT_EQ(store_->ReadAutoIncrement(nullptr), 3u);
  std::vector<std::byte> record(store_->RecordLength());
  TkvKeyPath path;
  ASSERT_TRUE(store_->NextKey(nullptr, 3, path));
  // The second step lands on Zebra, inserted without a year, so the field read below must hold the
  // default.
  ASSERT_TRUE(store_->NextKey(nullptr, 3, path));
  store_->ReadRecord(nullptr, path.reference, record);
  std::byte year[4];
  ASSERT_TRUE(Dict().GetField(record, 3, year));
  EXPECT_EQ(LoadU32(year), 2000u);
  EXPECT_EQ(Check(), std::vector<std::string>{});
}

// The counter never wraps: at its largest value a record that needs a new
// number is refused and nothing is written; a record that brings its own
// number still goes in.
TEST_F(TableStoreTest, AutoIncrementPastItsLargestValueIsRefused) {
  struct Case {
    std::uint32_t counter;  // the counter before the insert
    std::uint32_t given;    // 0: the insert draws a number
    std::int32_t result;
    std::uint32_t counterAfter;
  };
  // The cases run in this order on one table, so its records add up. In the last one 77 lies below
  // the counter and leaves it where it is.
  const Case cases[] = {
      {10, 0xFFFF'FFF0u, 0, 0xFFFF'FFF0u},  // a given number moves the counter up
      {0xFFFF'FFF0u, 0, 0, 0xFFFF'FFF1u},
      {0xFFFF'FFFDu, 0, 0, 0xFFFF'FFFEu},
      {0xFFFF'FFFEu, 0, 0, 0xFFFF'FFFFu},
      {0xFFFF'FFFFu, 0, result::AutoIncOutOfRange, 0xFFFF'FFFFu},
      {0xFFFF'FFFFu, 77, 0, 0xFFFF'FFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter " << c.counter << ", given " << c.given);
    {
      TkvBlockTransaction txn(next_++);
      // Set and committed on its own, so the insert starts from the counter the case names,
      // whatever the case before left. The third case jumps from 0xFFFFFFF1 to 0xFFFFFFFD this
      // way.
      store_->WriteAutoIncrement(txn, c.counter);
      bm_->Commit(txn);
    }
    const std::uint32_t before = store_->RecordCount(nullptr);
    TkvBlockTransaction txn(next_++);
    const TkvChangeResult inserted = Insert(txn, c.given, "T" + std::to_string(c.counter) + "_" + std::to_string(c.given));
    EXPECT_EQ(inserted.result, c.result);
    EXPECT_EQ(store_->ReadAutoIncrement(&txn), c.counterAfter);
    // Read through the open transaction, which already counts the pending insert.
    EXPECT_EQ(store_->RecordCount(&txn), before + (c.result == 0 ? 1u : 0u));
    bm_->Commit(txn);
  }
  // No record carries 0 and none a number twice.
  std::vector<std::byte> record(store_->RecordLength());
  std::set<std::uint32_t> ids;
  TkvKeyPath path;
  while (store_->NextKey(nullptr, 0, path)) {
    store_->ReadRecord(nullptr, path.reference, record);
    std::byte id[4];
    ASSERT_TRUE(Dict().GetField(record, 0, id));
    EXPECT_NE(LoadU32(id), 0u);
    EXPECT_TRUE(ids.insert(LoadU32(id)).second) << LoadU32(id);
  }
  // Five of the six inserts are stored: 0xFFFFFFF0 and 77 were given, 0xFFFFFFF1, 0xFFFFFFFE and
  // 0xFFFFFFFF were drawn as counter plus one. The refused insert adds nothing.
  EXPECT_EQ(ids, (std::set<std::uint32_t>{77, 0xFFFF'FFF0u, 0xFFFF'FFF1u, 0xFFFF'FFFEu, 0xFFFF'FFFFu}));
  EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, RefusedChangesLeaveNothingBehind) {
  {
    TkvBlockTransaction txn(next_++);
    ASSERT_TRUE(Insert(txn, 0, "One").ok());
    ASSERT_TRUE(Insert(txn, 0, "Two").ok());
    bm_->Commit(txn);
  }
  // Taken after the commit, so it holds both records and can be compared byte for byte later.
  const auto before = test::ReadFileBytes(dir_.file("Songs.KV2"));
  {
    TkvBlockTransaction txn(next_++);
    const TkvChangeResult missing = Insert(txn, 0, "");
    EXPECT_EQ(missing.result, result::FieldValueRequired);
    // Id 2 was drawn by "Two", so index 1 refuses it and keyIndex names that index.
    const TkvChangeResult duplicate = Insert(txn, 2, "Three");
    EXPECT_EQ(duplicate.result, result::KeyViolation);
    EXPECT_EQ(duplicate.keyIndex, 1);
    // Asked through the transaction, where a leftover of a refused insert would show before any
    // commit. The insert without a title would have drawn 3, yet the counter must still be 2.
    EXPECT_EQ(store_->RecordCount(&txn), 2u);
    EXPECT_EQ(store_->Index(2).KeyCount(&txn), 2u);
    EXPECT_EQ(store_->ReadAutoIncrement(&txn), 2u);
    bm_->Commit(txn);
  }
  // Committing a transaction whose changes were all refused must leave the file as it was.
  EXPECT_EQ(test::ReadFileBytes(dir_.file("Songs.KV2")), before);

  TkvBlockTransaction txn(next_++);
  TkvKeyPath path;
  ASSERT_TRUE(store_->NextKey(&txn, 1, path));
  // Index 1 starts with id 1, so this is the reference of "One".
  const std::uint64_t first = path.reference;
  auto record = SongRecord(Dict(), 2, "Renamed", "", 2001);
  // Giving "One" the id of "Two" clashes in index 1. Index 2 must then still hold the old title,
  // although the title changes in the same update.
  const TkvChangeResult clash = store_->UpdateRecord(txn, first, record);
  EXPECT_EQ(clash.result, result::KeyViolation);
  EXPECT_EQ(Titles(2, &txn), (std::vector<std::string>{"One", "Two"}));
  record = SongRecord(Dict(), 1, "Renamed", "", 2001);
  ASSERT_TRUE(store_->UpdateRecord(txn, first, record).ok());
  EXPECT_EQ(Titles(2, &txn), (std::vector<std::string>{"Renamed", "Two"}));
  // Without the transaction the walk still gives the committed titles; the rename shows there only
  // after the commit.
  EXPECT_EQ(Titles(2), (std::vector<std::string>{"One", "Two"}));
  bm_->Commit(txn);
  EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(TableStoreTest, DeleteRemovesEveryKeyThenTheRecord) {
  std::vector<std::uint64_t> refs;
  {
    TkvBlockTransaction txn(next_++);
    // Titles and years repeat, so a delete has to remove the entry of its own record from a run of
    // equal keys. "T0" belongs to nine records, i = 0, 37 and so on to 296, and only 0, 111 and
    // 222 of them are deleted below.
    for (int i = 0; i < 300; ++i) refs.push_back(Insert(txn, 0, "T" + std::to_string(i % 37), "A", 1990 + i % 7).reference);
    bm_->Commit(txn);
  }
  {
    TkvBlockTransaction txn(next_++);
    for (std::size_t i = 0; i < refs.size(); i += 3) store_->DeleteRecord(txn, refs[i]);
    // The first record is already gone in this same transaction. A second delete is an error with
    // code 35, and the transaction can still be committed.
    EXPECT_EQ(ErrorOf([&] { store_->DeleteRecord(txn, refs[0]); }), 35);
    bm_->Commit(txn);
  }
  // Steps of 3 from 0 to 297 delete 100 of the 300 records.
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
  // The key is built from a whole record, here year 1995 and artist Bowie, and serves all three
  // searches in index 3.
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
  // A short string field starts with its length byte, so the characters begin one byte further on.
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
  // The last argument keeps the table in memory. Creation and all 500 inserts share one
  // transaction, so a single commit follows them.
  auto store = TkvTableStore::Create(bm, dir.str(), test::SongDictionary("_SORT7"), txn, true);
  for (int i = 0; i < 500; ++i) {
    auto record = SongRecord(store->Dictionary(), 0, "T" + std::to_string(i), "", 2000);
    ASSERT_TRUE(store->InsertRecord(txn, record).ok());
  }
  bm.Commit(txn);
  EXPECT_EQ(store->File(0).BlockSize(), 65536u);
  // Looked for after the commit, when a table on disk would have its file.
  EXPECT_FALSE(os::TkvFileSystem::Default().Exists(dir.file("_SORT7.KV2")));
  EXPECT_EQ(store->RecordCount(nullptr), 500u);
  EXPECT_EQ(store->Index(2).KeyCount(nullptr), 500u);
}


// Indexes of one integer or short string field compare through a shortcut;
// every walk must still follow CompareKeys on the built keys: nulls first in
// both directions, negative values and both ends of each type, and texts
// with the characters around a to z, bytes above 127 and prefixes.
TEST(TableStoreIntegerKeyTest, OneFieldIndexesOrderAsCompareKeys) {
  test::TempDir dir;
  TkvBufferManager bm(dir.str());
  TkvDataDictionary d(4096);
  d.SetTableName("Numbers");
  d.AddFieldDesc("I32", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("I16", "", kvtInt16, 0, 0, false);
  d.AddFieldDesc("Money", "", kvtCurrency, 0, 0, false);
  d.AddFieldDesc("W32", "", kvtWord32, 0, 0, false);
  d.AddFieldDesc("Name", "", kvtShortString, 6, 0, false);
  const std::int32_t f0[] = {0};
  const std::int32_t f1[] = {1};
  const std::int32_t f2[] = {2};
  const std::int32_t f3[] = {3};
  // Of the last three flags, the second is true for the Up indexes and false for the Down ones,
  // and the third is set only for NameNoCase.
  d.AddCompositeIndex("I32Up", "", 0, f0, {}, true, true, false);
  d.AddCompositeIndex("I32Down", "", 0, f0, {}, true, false, false);
  d.AddCompositeIndex("I16Down", "", 0, f1, {}, true, false, false);
  d.AddCompositeIndex("MoneyUp", "", 0, f2, {}, true, true, false);
  d.AddCompositeIndex("W32Down", "", 0, f3, {}, true, false, false);
  const std::int32_t f4[] = {4};
  d.AddCompositeIndex("NameNoCase", "", 0, f4, {}, true, true, true);
  d.AddCompositeIndex("NameDown", "", 0, f4, {}, true, false, false);
  TkvBlockTransaction txn(1);
  auto store = TkvTableStore::Create(bm, dir.str(), d, txn);
  const TkvDataDictionary& dict = store->Dictionary();
  // A fixed seed gives the same records in each run, so a failure can be repeated.
  std::mt19937_64 random(99);
  // The lowest values are written as minus the highest, minus 1, because 0x80000000 does not fit a
  // signed int and its negation would stay a positive unsigned number.
  const std::int64_t edges[] = {0, 1, -1, 0x7FFF, -0x8000, 0x7FFF'FFFF, -0x7FFF'FFFF - 1,
                                0x7FFF'FFFF'FFFF'FFFF, -0x7FFF'FFFF'FFFF'FFFF - 1};
  for (int i = 0; i < 400; ++i) {
    std::vector<std::byte> record(static_cast<std::size_t>(dict.RecordLength()));
    dict.ClearRecord(record);
    for (std::int32_t field = 0; field < 4; ++field) {
      // ClearRecord left the field null, and skipping SetField keeps it so, for about one value in
      // seven.
      if (random() % 7 == 0) continue;  // null
      // The first nine records put one edge value into each field that is not null; the rest are
      // random.
      const std::int64_t value = i < 9 ? edges[i] : static_cast<std::int64_t>(random());
      std::byte bytes[8];
      std::memcpy(bytes, &value, 8);
      // Only the first bytes are taken, which on a little-endian machine are the low ones. So
      // 0x7FFFFFFF becomes -1 in the 16-bit field and stays the highest value in the 32-bit one.
      dict.SetField(record, field, std::span<const std::byte>(bytes, field == 1 ? 2 : (field == 2 ? 8 : 4)));
    }
    if (random() % 7 != 0) {
      // '@' and '`', like '[' and '{', differ only by 0x20, as a capital and its small letter do.
      // A shortcut that folds case by setting that bit would wrongly take them as equal.
      static const char letters[] = {'a', 'A', 'z', 'Z', '`', '{', '@', '[', 'm', 'M', '\xE9', ' '};
      std::byte text[7]{};
      const auto length = static_cast<std::size_t>(random() % 7);
      // Length 0 is an empty text, which is a value and not a null.
      text[0] = static_cast<std::byte>(length);
      for (std::size_t k = 1; k <= length; ++k) text[k] = static_cast<std::byte>(letters[random() % sizeof letters]);
      dict.SetField(record, 4, std::span<const std::byte>(text, length + 1));
    }
    ASSERT_TRUE(store->InsertRecord(txn, record).ok());
  }
  bm.Commit(txn);
  std::vector<std::byte> record(store->RecordLength());
  for (std::int32_t index = 1; index < store->IndexCount(); ++index) {
    const TkvCompareData general(dict, index);
    const auto length = static_cast<std::size_t>(dict.Index(index).keyLength);
    std::vector<std::vector<std::byte>> keys;
    TkvKeyPath path;
    while (store->NextKey(nullptr, index, path)) {
      store->ReadRecord(nullptr, path.reference, record);
      // The key is built anew from the record, so the walk is checked against what the records
      // hold.
      std::vector<std::byte> key(length);
      ASSERT_TRUE(store->BuildIndexKey(record, index, key));
      keys.push_back(key);
    }
    ASSERT_EQ(keys.size(), 400u) << "index " << index;
    std::size_t nulls = 0;
    for (std::size_t k = 1; k < keys.size(); ++k) {
      // Equal neighbours are allowed, since nulls and short texts repeat.
      ASSERT_LE(CompareKeys(keys[k - 1].data(), keys[k].data(), general), 0) << "index " << index << " at " << k;
    }
    // The last byte of a key is its null flag, and with one field per index nonzero means that
    // field is null.
    for (const auto& key : keys) nulls += key[length - 1] != std::byte{0} ? 1 : 0;
    EXPECT_GT(nulls, 0u);
    EXPECT_NE(keys.front()[length - 1], std::byte{0}) << "nulls come first in index " << index;
  }
}


// An insert asked for a path leaves it as the search it saves would: same
// blocks, positions, entry and stamp, through splits of every index and
// with the indexes after the path's own changed too; a refused insert
// leaves none.
TEST_F(TableStoreTest, InsertPlacesThePathAsFindKeyWould) {
  TkvBlockTransaction txn(next_++);
  std::mt19937 random(5);
  std::vector<std::byte> key(1024);
  for (int i = 0; i < 900; ++i) {
    // The index asked for goes round 0 to 3, so each gets 225 of the 900 paths.
    const std::int32_t index = i % store_->IndexCount();
    // Few titles and years: long runs of duplicates.
    auto record = SongRecord(Dict(), 0, "T" + std::to_string(random() % 40), "A" + std::to_string(random() % 1000),
                             static_cast<std::int32_t>(1990 + random() % 5));
    TkvKeyPath placed;
    const TkvChangeResult added = store_->InsertRecord(txn, record, index, placed);
    ASSERT_TRUE(added.ok());
    TkvKeyPath searched;
    if (index == 0) {
      store_->FindKey(&txn, 0, {}, added.reference, TkvFindMode::Nearest, searched);
    } else {
      ASSERT_TRUE(store_->BuildIndexKey(record, index, key));
      // The reference goes with the key to single out this record's entry in a run of equal keys.
      store_->FindKey(&txn, index, key, added.reference, TkvFindMode::Nearest, searched);
    }
    ASSERT_EQ(placed.state, TkvPathState::OnKey) << i;
    ASSERT_EQ(placed.state, searched.state) << i;
    ASSERT_EQ(placed.depth, searched.depth) << i;
    // Only levels below depth belong to the path, so the others are not compared.
    for (int level = 0; level < placed.depth; ++level) {
      ASSERT_EQ(placed.levels[level].block, searched.levels[level].block) << i << " level " << level;
      ASSERT_EQ(placed.levels[level].position, searched.levels[level].position) << i << " level " << level;
    }
    ASSERT_EQ(placed.key, searched.key) << i;
    ASSERT_EQ(placed.reference, added.reference) << i;
    ASSERT_EQ(placed.lsn, searched.lsn) << i;
    ASSERT_EQ(placed.changeCount, searched.changeCount) << i;
    // Current: the walk goes on from it as from the searched one.
    const bool more = store_->NextKey(&txn, index, searched);
    ASSERT_EQ(store_->NextKey(&txn, index, placed), more) << i;
    if (more) {
      ASSERT_EQ(placed.reference, searched.reference) << i;
    }
  }
  // A unique key already present: refused, no path.
  auto duplicate = SongRecord(Dict(), 7, "Again", "", 2000);
  TkvKeyPath refused;
  // Set beforehand, so that None afterwards shows the insert itself cleared the path.
  refused.state = TkvPathState::OnKey;
  EXPECT_EQ(store_->InsertRecord(txn, duplicate, 2, refused).result, result::KeyViolation);
  EXPECT_EQ(refused.state, TkvPathState::None);
  EXPECT_EQ(store_->RecordCount(&txn), 900u);
  bm_->Commit(txn);
}

}  // namespace
}  // namespace tabulon
