/*
 * Checks a B-tree stored in the blocks of a table file against known key sets and std::set models.
 * The fixture builds one file with three indexes; a test changes them through numbered block
 * transactions, then reads back key order, node counts and raw node fields. Reads given a
 * transaction see that transaction's changes, while reads given nullptr see the committed state.
 * The later tests add nested levels, cursors that outlive changes to the tree, concurrent readers
 * and deliberately damaged blocks.
 */
#include "storage/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "storage/file_header.h"
#include "storage/table_file.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::ErrorOf;

// 10-byte keys: a big-endian number, so memcmp order is numeric order.
std::array<std::byte, 10> Key(std::uint32_t v) {
  std::array<std::byte, 10> key{};
  // The number fills bytes 6 to 9 and the first six stay zero: 0x1234 puts 0x12 in byte 8 and 0x34
  // in byte 9. Little-endian bytes would make memcmp put 256 before 1.
  for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(6 + i)] = static_cast<std::byte>(v >> (24 - 8 * i));
  return key;
}
// Reverses Key by shifting in bytes 6 to 9, highest first, so the vector must hold at least ten
// bytes.
std::uint32_t ValueOf(const std::vector<std::byte>& key) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(key[static_cast<std::size_t>(6 + i)]);
  return v;
}

// Fixture with one tree object for each index of the same file. Index 0 comes with the raw table
// and holds references alone; index 1 refuses a second equal key; index 2 accepts equal keys that
// differ in reference.
class BTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("I.KV2");
    bm_ = std::make_unique<TkvBufferManager>(dir_.str());
    file_ = std::make_unique<TkvFileRecord>(path_);
    test::CreateRawTable(*bm_, *file_, 1, 4096, 20);
    TkvBlockTransaction txn(next_++);
    // Both indexes are added in one transaction and committed before the tree objects are made, so
    // reads without a transaction find them.
    TkvBTree::AddIndexToFile(*bm_, *file_, txn, 1, false, false, 10);
    TkvBTree::AddIndexToFile(*bm_, *file_, txn, 2, false, true, 10);
    bm_->Commit(txn);
    unique_ = std::make_unique<TkvBTree>(*bm_, *file_, 1, TkvIndexCompare::Memory(), "I");
    dups_ = std::make_unique<TkvBTree>(*bm_, *file_, 2, TkvIndexCompare::Memory(), "I");
    refs_ = std::make_unique<TkvBTree>(*bm_, *file_, 0, TkvIndexCompare::References(), "I");
  }

  struct NodeInfo {
    std::uint32_t count, capacity, level;
    bool leaf;
  };
  // Reads the node fields straight from the committed block, bypassing the tree code, so a test
  // can compare the stored layout with what the tree reports. Changes still open in a transaction
  // do not show here.
  NodeInfo Info(std::uint32_t block) {
    TkvBlockHandle h = bm_->GetBlock(*file_, block, nullptr, false);
    return {LoadU32(h.data() + kNdCount), LoadU32(h.data() + kNdCapacity),
            std::to_integer<std::uint32_t>(h.data()[kNdLevel]), h.data()[kNdLeaf] == std::byte{1}};
  }
  std::uint32_t Child(std::uint32_t block, std::uint32_t c) {
    TkvBlockHandle h = bm_->GetBlock(*file_, block, nullptr, false);
    // Child numbers are four bytes each and lie side by side, so child 1 starts 4 bytes after
    // kNdChild0. c is not checked against the node's count.
    return LoadU32(h.data() + kNdChild0 + 4 * c);
  }

  // Every entry of a tree in order, as (value, reference).
  std::vector<std::pair<std::uint32_t, std::uint64_t>> Walk(TkvBTree& tree, TkvBlockTransaction* txn, bool backward) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    TkvKeyPath path;
    // A fresh path stands outside the entries: NextKey takes it to the first one and PriorKey to
    // the last, so either direction covers the whole tree.
    while (backward ? tree.PriorKey(txn, path) : tree.NextKey(txn, path)) {
      // A reference index has no ten-byte key to decode, so 0 fills the value's place.
      out.emplace_back(tree.ReferencesOnly() ? 0 : ValueOf(path.key), path.reference);
    }
    // Turned round so that a backward walk compares directly with a forward one.
    if (backward) std::reverse(out.begin(), out.end());
    return out;
  }

  // Members are destroyed from the bottom up: the trees go before the file and manager they were
  // built on, and the directory goes last.
  test::TempDir dir_;
  std::string path_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvFileRecord> file_;
  std::unique_ptr<TkvBTree> unique_;
  std::unique_ptr<TkvBTree> dups_;
  std::unique_ptr<TkvBTree> refs_;
  // Next transaction number; tests take it with next_++ so that no two transactions of a test
  // share one.
  std::uint32_t next_ = 2;
};

// An odd capacity leaves equal halves around a middle key: 225 is 112 + 1 + 112, and 183 is 91 + 1
// + 91. The 1024-byte case is the tight one: four such keys alone would fill a 4096-byte block, so
// 3 is the most a leaf can hold.
TEST(BTreeCapacityTest, NodeCapacitiesAreOdd) {
  EXPECT_EQ(TkvBTree::LeafCapacity(4096, 10, false), 225u);
  EXPECT_EQ(TkvBTree::InnerCapacity(4096, 10, false), 183u);
  EXPECT_EQ(TkvBTree::LeafCapacity(4096, 8, true), 507u);
  EXPECT_EQ(TkvBTree::InnerCapacity(4096, 8, true), 337u);
  EXPECT_EQ(TkvBTree::LeafCapacity(4096, 1024, false), 3u);
  EXPECT_EQ(TkvBTree::InnerCapacity(65536, 1024, false), 63u);
}

TEST_F(BTreeTest, FullRootLeafSplitsIntoTwoHalves) {
  TkvBlockTransaction txn(next_++);
  // Keys 0, 2, ... 448 fill the leaf to exactly its capacity of 225, so the root must still be a
  // single node.
  for (std::uint32_t v = 0; v < 225; ++v) ASSERT_TRUE(unique_->InsertKey(txn, Key(v * 2).data(), v + 1));
  EXPECT_EQ(unique_->NodeCount(&txn), 1u);
  const std::uint32_t leafRoot = TkvBTree::ReadIndexHeader(*bm_, *file_, &txn, 1).root;
  bm_->Commit(txn);
  EXPECT_EQ(Info(leafRoot).count, 225u);
  EXPECT_EQ(Info(leafRoot).capacity, 225u);

  TkvBlockTransaction more(next_++);
  // Key 1000 is above the rest and lands in the right half: 112 entries stay left, one moves up
  // and 113 are on the right, together 226.
  ASSERT_TRUE(unique_->InsertKey(more, Key(1000).data(), 999));
  bm_->Commit(more);
  EXPECT_EQ(unique_->NodeCount(nullptr), 3u);
  EXPECT_EQ(unique_->KeyCount(nullptr), 226u);
  const std::uint32_t root = TkvBTree::ReadIndexHeader(*bm_, *file_, nullptr, 1).root;
  const NodeInfo top = Info(root);
  EXPECT_FALSE(top.leaf);
  EXPECT_EQ(top.level, 2u);
  EXPECT_EQ(top.count, 1u);
  EXPECT_EQ(top.capacity, 183u);
  // The left half keeps the block of the old root leaf; the right half and the new root take new
  // blocks, which makes three nodes.
  EXPECT_EQ(Child(root, 0), leafRoot);
  EXPECT_EQ(Info(Child(root, 0)).count, 112u);
  EXPECT_EQ(Info(Child(root, 1)).count, 113u);
  const auto all = Walk(*unique_, nullptr, false);
  ASSERT_EQ(all.size(), 226u);
  EXPECT_EQ(all[112].first, 224u);  // the middle key moved up
}

TEST_F(BTreeTest, ReferenceIndexHoldsReferencesOnly) {
  TkvBlockTransaction txn(next_++);
  std::mt19937_64 random(5);
  std::set<std::uint64_t> model;
  for (int i = 0; i < 3000; ++i) {
    // 3000 draws from 100000 numbers are likely to repeat some. For a repeat the set's insert
    // reports false, and the tree must refuse the reference too.
    const std::uint64_t ref = (random() % 100000 + 1) * 4096 + 32;
    EXPECT_EQ(refs_->InsertKey(txn, nullptr, ref), model.insert(ref).second);
  }
  bm_->Commit(txn);
  const std::uint32_t root = TkvBTree::ReadIndexHeader(*bm_, *file_, nullptr, 0).root;
  // At most 3000 references still overflow one leaf of 507, so the root is an inner node with its
  // smaller capacity, and its first child is a leaf.
  EXPECT_EQ(Info(root).capacity, 337u);
  EXPECT_EQ(Info(Child(root, 0)).capacity, 507u);
  const auto all = Walk(*refs_, nullptr, false);
  ASSERT_EQ(all.size(), model.size());
  auto it = model.begin();
  for (const auto& [v, ref] : all) EXPECT_EQ(ref, *it++);
}

TEST_F(BTreeTest, UniqueAndDuplicateIndexes) {
  TkvBlockTransaction txn(next_++);
  ASSERT_TRUE(unique_->InsertKey(txn, Key(5).data(), 100));
  // The higher reference goes in first, so the final walk shows that equal keys are ordered by
  // reference and not by time of insertion.
  ASSERT_TRUE(dups_->InsertKey(txn, Key(5).data(), 300));
  ASSERT_TRUE(dups_->InsertKey(txn, Key(5).data(), 100));
  bm_->Commit(txn);
  TkvBlockTransaction second(next_++);
  // The unique index refuses key 5 although the reference differs; the other index refuses only
  // the identical pair of key and reference.
  EXPECT_FALSE(unique_->InsertKey(second, Key(5).data(), 200));
  EXPECT_FALSE(dups_->InsertKey(second, Key(5).data(), 100));
  // Must be checked before the next insert, which succeeds and does modify pages.
  EXPECT_EQ(second.PageCount(), 0u);  // a refused insert changes nothing
  EXPECT_TRUE(dups_->InsertKey(second, Key(5).data(), 200));
  EXPECT_FALSE(unique_->DeleteKey(second, Key(6).data(), 100));
  // Deleting needs the key and its reference to match: key 5 exists, but not with 999.
  EXPECT_FALSE(dups_->DeleteKey(second, Key(5).data(), 999));
  bm_->Commit(second);
  EXPECT_EQ(unique_->KeyCount(nullptr), 1u);
  EXPECT_EQ(dups_->KeyCount(nullptr), 3u);
  const auto all = Walk(*dups_, nullptr, false);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].second, 100u);
  EXPECT_EQ(all[1].second, 200u);
  EXPECT_EQ(all[2].second, 300u);
}

TEST_F(BTreeTest, FindKeyModes) {
  TkvBlockTransaction txn(next_++);
  // Enough keys for three levels of small... several leaves at least.
  for (std::uint32_t v = 10; v <= 10000; v += 10) {
    ASSERT_TRUE(dups_->InsertKey(txn, Key(v).data(), v));
    if (v % 1000 == 0) {
      // Each multiple of 1000 gets three more references, so 3000 carries 3000 to 3003. With the
      // 1000 single entries that makes 1030, more than one leaf of 225 can hold.
      for (std::uint64_t r = 1; r <= 3; ++r) ASSERT_TRUE(dups_->InsertKey(txn, Key(v).data(), v + r));
    }
  }
  bm_->Commit(txn);
  TkvKeyPath path;
  auto find = [&](std::uint32_t v, std::uint64_t ref, TkvFindMode mode) {
    return dups_->FindKey(nullptr, Key(v).data(), ref, mode, path);
  };
  auto r = find(25, 0, TkvFindMode::Exact);
  EXPECT_FALSE(r.positioned);
  EXPECT_EQ(path.state, TkvPathState::None);
  // Every missing key between two present ones finds the next greater key,
  // also where that key is a separator in an inner node.
  for (std::uint32_t v = 5; v < 10000; v += 10) {
    r = find(v, 0, TkvFindMode::Nearest);
    ASSERT_TRUE(r.positioned);
    ASSERT_FALSE(r.exact);
    ASSERT_EQ(path.state, TkvPathState::GapBefore) << v;
    ASSERT_EQ(ValueOf(path.key), v + 5) << v;
    // From a gap before a key, NextKey lands on that key instead of stepping over it: after
    // searching 25 the path is before 30, then on 30, and PriorKey goes to 20.
    ASSERT_TRUE(dups_->NextKey(nullptr, path));
    ASSERT_EQ(ValueOf(path.key), v + 5);
    // For v of 5 the path is on 10, the first key, so PriorKey has nowhere to go and may return
    // false.
    ASSERT_TRUE(dups_->PriorKey(nullptr, path) || v == 5);
    if (v > 5) {
      ASSERT_EQ(ValueOf(path.key), v - 5);
    }
  }
  // Nothing is greater than 10005, so the nearest entry is the last one, and of the four equal
  // keys 10000 that is the one with the highest reference.
  r = find(10005, 0, TkvFindMode::Nearest);
  EXPECT_EQ(path.state, TkvPathState::GapAfter);
  EXPECT_EQ(ValueOf(path.key), 10000u);
  EXPECT_EQ(path.reference, 10003u);
  EXPECT_FALSE(dups_->NextKey(nullptr, path));
  EXPECT_EQ(path.state, TkvPathState::AfterLast);

  r = find(3000, 0, TkvFindMode::Exact);  // first of the equal keys
  EXPECT_TRUE(r.exact);
  EXPECT_EQ(path.state, TkvPathState::OnKey);
  EXPECT_EQ(path.reference, 3000u);
  // A reference other than 0 picks one entry among the equal keys.
  r = find(3000, 3002, TkvFindMode::Exact);
  EXPECT_EQ(path.reference, 3002u);
  // After passes all the equal keys: exact still reports that 3000 was found, while the path rests
  // before 3010. Stepping back therefore gives the last of the equals, 3003.
  r = find(3000, 0, TkvFindMode::After);
  EXPECT_TRUE(r.exact);
  EXPECT_EQ(path.state, TkvPathState::GapBefore);
  EXPECT_EQ(ValueOf(path.key), 3010u);
  ASSERT_TRUE(dups_->PriorKey(nullptr, path));
  EXPECT_EQ(path.reference, 3003u);
  // 10000 is the greatest key, so no entry follows it to hold a position.
  r = find(10000, 0, TkvFindMode::After);
  EXPECT_FALSE(r.positioned);
  EXPECT_EQ(path.state, TkvPathState::AfterLast);
  r = find(3000, 0, TkvFindMode::AtOrAfter);
  EXPECT_EQ(path.reference, 3000u);
  r = find(2995, 0, TkvFindMode::AtOrAfter);
  EXPECT_EQ(path.state, TkvPathState::GapBefore);
  EXPECT_EQ(path.reference, 3000u);

  // A partial compare (here: the first 9 bytes) matches a range; the search
  // ends on its first key.
  static constexpr auto prefix = [](const void*, const std::byte* a, const std::byte* b, std::uint32_t) {
    // Leaving out the last byte makes 0x1200 to 0x12FF compare equal, that is 4608 to 4863.
    const int c = std::memcmp(a, b, 9);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  const TkvIndexCompare partial{prefix, nullptr, true};
  r = dups_->FindKey(nullptr, Key(0x1234).data(), 0, TkvFindMode::Nearest, path, &partial);
  EXPECT_TRUE(r.exact);
  // 0x1200 is 4608 with remainder 8, so the formula gives 4610, the first multiple of ten in the
  // range. The sought 0x1234 is 4660 and is itself in the index, yet the search must go back to
  // the start of the range.
  EXPECT_EQ(ValueOf(path.key), 0x1200u + 10u - 0x1200u % 10u);
}

TEST_F(BTreeTest, DeletingEveryKeyCollapsesToAnEmptyRootLeaf) {
  std::vector<std::uint32_t> values(3000);
  for (std::uint32_t i = 0; i < values.size(); ++i) values[i] = i;
  {
    TkvBlockTransaction txn(next_++);
    for (std::uint32_t v : values) ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
    bm_->Commit(txn);
  }
  const std::uint32_t nodes = unique_->NodeCount(nullptr);
  // 13 full leaves with their 12 separators hold 2937 keys, so 3000 need at least 14 leaves and a
  // root above them.
  EXPECT_GT(nodes, 14u);
  // A shuffled order empties nodes all over the tree instead of from one end; the fixed seed
  // repeats the same order on every run with the same library.
  std::shuffle(values.begin(), values.end(), std::mt19937(3));
  const std::size_t size = test::ReadFileBytes(path_).size();
  {
    TkvBlockTransaction txn(next_++);
    for (std::uint32_t v : values) ASSERT_TRUE(unique_->DeleteKey(txn, Key(v).data(), v + 1));
    bm_->Commit(txn);
  }
  EXPECT_EQ(unique_->KeyCount(nullptr), 0u);
  EXPECT_EQ(unique_->NodeCount(nullptr), 1u);
  const std::uint32_t root = TkvBTree::ReadIndexHeader(*bm_, *file_, nullptr, 1).root;
  EXPECT_TRUE(Info(root).leaf);
  EXPECT_EQ(Info(root).count, 0u);
  TkvKeyPath path;
  EXPECT_FALSE(unique_->NextKey(nullptr, path));
  {
    TkvBlockHandle header = bm_->GetHeaderBlock(*file_, nullptr, false);
    // Every node except the remaining root leaf must be on the free list. The scope releases the
    // header block before the next transaction starts.
    EXPECT_EQ(LoadU32(header.data() + kHdrFreeCount), nodes - 1);
  }
  // The freed nodes serve the next inserts; the file does not grow.
  std::sort(values.begin(), values.end());
  {
    TkvBlockTransaction txn(next_++);
    for (std::uint32_t v : values) ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
    bm_->Commit(txn);
  }
  EXPECT_EQ(test::ReadFileBytes(path_).size(), size);
}

TEST_F(BTreeTest, RandomChangesMatchAnOrderedSet) {
  std::mt19937 random(11);
  std::set<std::pair<std::uint32_t, std::uint64_t>> model;
  TkvBlockTransaction* txn = nullptr;
  std::unique_ptr<TkvBlockTransaction> holder;
  for (int op = 0; op < 20000; ++op) {
    if (holder == nullptr) {
      holder = std::make_unique<TkvBlockTransaction>(next_++);
      txn = holder.get();
    }
    // 500 values times 8 references allow only 4000 pairs, so repeated inserts and deletes of
    // absent pairs come up often, and their refusals are checked against the set as well.
    const std::uint32_t v = random() % 500;
    const std::uint64_t ref = random() % 8 + 1;
    if (random() % 3 != 0) {
      ASSERT_EQ(dups_->InsertKey(*txn, Key(v).data(), ref), model.insert({v, ref}).second);
    } else {
      ASSERT_EQ(dups_->DeleteKey(*txn, Key(v).data(), ref), model.erase({v, ref}) == 1);
    }
    // Commits after op 0, 997, 1994 and so on. The comparison reads without a transaction, so it
    // must follow the commit; the next op then opens a new transaction.
    if (op % 997 == 0) {
      bm_->Commit(*txn);
      holder.reset();
      const auto forward = Walk(*dups_, nullptr, false);
      const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected(model.begin(), model.end());
      ASSERT_EQ(forward, expected);
      ASSERT_EQ(Walk(*dups_, nullptr, true), forward);
      ASSERT_EQ(dups_->KeyCount(nullptr), model.size());
    }
  }
}

// Inserts under nested levels, as a client transaction runs each record:
// the nodes a level splits or moves entries between keep only the bytes it
// changed, and rolling the level back or committing it leaves the tree
// exactly as a model says.
TEST_F(BTreeTest, InsertsInNestedLevelsRollBackAndCommitExactly) {
  std::mt19937 random(23);
  std::set<std::pair<std::uint32_t, std::uint64_t>> model;
  TkvBlockTransaction txn(next_++);
  // Compares the tree, as the given reader sees it, with the model in both directions. A failed
  // ASSERT here leaves only the lambda, not the test.
  auto expect = [&](TkvBlockTransaction* reader) {
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected(model.begin(), model.end());
    ASSERT_EQ(Walk(*dups_, reader, false), expected);
    ASSERT_EQ(Walk(*dups_, reader, true), expected);
    ASSERT_EQ(dups_->KeyCount(reader), model.size());
  };
  for (int op = 0; op < 6000; ++op) {
    txn.StartLevel();
    // Kept apart from the model until the level commits, so a rollback needs no undo in the model.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> added;
    const int inserts = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < inserts; ++i) {
      const std::pair<std::uint32_t, std::uint64_t> entry{random() % 100000, random() % 4 + 1};
      // An entry can repeat within its own level, before the model knows it, so both places are
      // searched.
      const bool fresh = !model.contains(entry) && std::find(added.begin(), added.end(), entry) == added.end();
      ASSERT_EQ(dups_->InsertKey(txn, Key(entry.first).data(), entry.second), fresh);
      if (fresh) added.push_back(entry);
    }
    if (random() % 3 == 0) {
      // Rollback and Commit end only the level just started; the outer transaction stays open
      // across all 6000 rounds.
      bm_->Rollback(txn);
    } else {
      bm_->Commit(txn);
      model.insert(added.begin(), added.end());
    }
    // Until the outer commit the entries are visible only through the transaction, so these checks
    // read through it; the last one reads the committed state.
    if (op % 500 == 499) expect(&txn);
  }
  // Guards against a run that tests too little: 2.5 inserts a round on average, two thirds of them
  // kept, give about 10000 entries.
  EXPECT_GT(model.size(), 8000u);
  bm_->Commit(txn);
  expect(nullptr);
}

// A cursor's path made before another transaction changed the index is
// found again from its key and goes on from there.
TEST_F(BTreeTest, KeyPathSurvivesOtherTransactionsChanges) {
  {
    TkvBlockTransaction txn(next_++);
    for (std::uint32_t v = 0; v < 2000; v += 2) ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
    bm_->Commit(txn);
  }
  TkvKeyPath path;
  ASSERT_TRUE(unique_->FindKey(nullptr, Key(1000).data(), 0, TkvFindMode::Exact, path).exact);
  {
    TkvBlockTransaction txn(next_++);
    // The odd keys double the index and split leaves under the path; then 1002 to 1009 go, so that
    // 1001 and 1010 are the next keys after 1000.
    for (std::uint32_t v = 1; v < 2000; v += 2) ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
    for (std::uint32_t v = 1002; v < 1010; ++v) ASSERT_TRUE(unique_->DeleteKey(txn, Key(v).data(), v + 1));
    bm_->Commit(txn);
  }
  ASSERT_TRUE(unique_->NextKey(nullptr, path));
  EXPECT_EQ(ValueOf(path.key), 1001u);
  ASSERT_TRUE(unique_->NextKey(nullptr, path));
  EXPECT_EQ(ValueOf(path.key), 1010u);
  // The key the path stands on goes away: the walk goes on both ways.
  {
    TkvBlockTransaction txn(next_++);
    ASSERT_TRUE(unique_->DeleteKey(txn, Key(1010).data(), 1011));
    bm_->Commit(txn);
  }
  // The copy lets both directions start from the deleted key 1010: forward to 1011, backward to
  // 1001.
  TkvKeyPath back = path;
  ASSERT_TRUE(unique_->NextKey(nullptr, path));
  EXPECT_EQ(ValueOf(path.key), 1011u);
  ASSERT_TRUE(unique_->PriorKey(nullptr, back));
  EXPECT_EQ(ValueOf(back.key), 1001u);
}

// Inside one transaction a path also sees that its own changes moved the
// tree (the log sequence number alone does not change then).
TEST_F(BTreeTest, KeyPathFollowsItsOwnTransactionsChanges) {
  TkvBlockTransaction txn(next_++);
  for (std::uint32_t v = 0; v < 2000; v += 4) ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
  TkvKeyPath path;
  std::vector<std::uint32_t> seen;
  while (unique_->NextKey(&txn, path)) {
    const std::uint32_t v = ValueOf(path.key);
    seen.push_back(v);
    // Each original key adds its successor just ahead of the path: on 0 it inserts 2, which the
    // next step must find. Keys such as 2 add nothing, so the walk ends after 500 original and 500
    // added keys.
    if (v % 4 == 0 && v + 2 < 2000) {
      ASSERT_TRUE(unique_->InsertKey(txn, Key(v + 2).data(), v + 3));
    }
  }
  ASSERT_EQ(seen.size(), 1000u);
  // Every even number once and in order: a stale position would skip an added key or repeat one.
  for (std::uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 2 * i);
}

// One tree object serves the cursors of every transaction at once: readers
// of the committed state walk it while a writer changes it in a
// transaction of its own. Each reader sees exactly the committed keys, and
// nothing a tree reads through one transaction (its declaration included)
// reaches another thread's walk.
TEST_F(BTreeTest, OneTreeServesManyThreadsAtOnce) {
  {
    TkvBlockTransaction txn(next_++);
    for (std::uint32_t v = 0; v < 1200; v += 2) ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
    // Only the keys 0 to 6 occur here, told apart by 600 different references, so this reader
    // crosses long runs of equal keys.
    for (std::uint32_t v = 0; v < 1200; v += 2) ASSERT_TRUE(dups_->InsertKey(txn, Key(v % 7).data(), v + 1));
    bm_->Commit(txn);
  }
  std::atomic<bool> writing{true};
  std::atomic<int> wrongWalks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      TkvBTree& tree = r == 1 ? *dups_ : *unique_;
      // At least six walks, even if the writer has already finished, and more while it is still
      // working; the break below caps the loop.
      for (int walk = 0; walk < 6 || writing.load(); ++walk) {
        std::uint32_t count = 0;
        bool ordered = true;
        TkvKeyPath path;
        std::uint32_t last = 0;
        while (tree.NextKey(nullptr, path)) {
          const std::uint32_t v = ValueOf(path.key);
          // The writer adds odd keys only, so an odd value in the unique index means that an
          // uncommitted key was seen. Equal neighbours are allowed, as the other index has them.
          ordered = ordered && (count == 0 || v >= last) && (r == 1 || v % 2 == 0);
          last = v;
          ++count;
        }
        // Threads only count their failures; the main thread asserts on the total after joining
        // them.
        if (count != 600 || !ordered || tree.KeyLength() != 10) ++wrongWalks;
        if (walk > 200) break;
      }
    });
  }
  {
    TkvBlockTransaction txn(next_++);
    for (std::uint32_t v = 1; v < 1200; v += 2) {
      ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
      if (v % 50 == 1) {
        TkvKeyPath path;
        // Uses the same tree object through the writer's transaction while the readers walk it.
        ASSERT_TRUE(unique_->FindKey(&txn, Key(v).data(), 0, TkvFindMode::Exact, path).exact);
      }
    }
    // Cleared before the joins, since the readers loop on it. The rollback comes after them, so
    // the transaction stays open through every walk.
    writing = false;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(Walk(*unique_, &txn, false).size(), 1200u);
    bm_->Rollback(txn);
  }
  EXPECT_EQ(wrongWalks.load(), 0);
  EXPECT_EQ(Walk(*unique_, nullptr, false).size(), 600u);
}

TEST_F(BTreeTest, DamagedNodesAnswerIndexErrors) {
  {
    TkvBlockTransaction txn(next_++);
    for (std::uint32_t v = 0; v < 1000; ++v) ASSERT_TRUE(unique_->InsertKey(txn, Key(v).data(), v + 1));
    bm_->Commit(txn);
  }
  const std::uint32_t root = TkvBTree::ReadIndexHeader(*bm_, *file_, nullptr, 1).root;
  const std::uint32_t leaf = Child(root, 1);
  // The trees go first, then the file and manager they use, so that the file is closed before its
  // bytes are read and rewritten directly.
  unique_.reset();
  dups_.reset();
  refs_.reset();
  file_.reset();
  bm_.reset();
  const auto good = test::ReadFileBytes(path_);
  // One four-byte overwrite at a byte offset in the file, and the error number expected from it.
  // Block numbers past the end of the file answer 33; contradictions inside a block, or a child
  // leading back to the root, answer 80.
  struct Damage {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    int error;
  };
  const Damage cases[] = {
      {"key count above capacity", leaf * 4096 + kNdCount, 500, 80},
      {"capacity", leaf * 4096 + kNdCapacity, 999, 80},
      {"signature", leaf * 4096, 0x21212121, 80},
      {"child past the file", root * 4096 + kNdChild0 + 4, 5000, 33},
      {"child is the root (a loop)", root * 4096 + kNdChild0 + 4, root, 80},
      {"root past the file", 1 * 4096 + kIhRoots + 4, 7000, 33},
      {"key length", 1 * 4096 + kIhKeyLengths, 0x0FFF0008, 80},
  };
  for (const Damage& d : cases) {
    // Every case starts from the intact bytes, so exactly one field is wrong at a time.
    auto bytes = good;
    StoreU32(bytes.data() + d.offset, d.value);
    test::WriteFileBytes(path_, bytes);
    // A new manager has nothing cached and must read the altered blocks from the file.
    TkvBufferManager bm(dir_.str());
    TkvFileRecord file(path_);
    file.Open(TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    file.ReadHeader();
    TkvBTree tree(bm, file, 1, TkvIndexCompare::Memory(), "I");
    // Stays -1 if nothing throws, which matches no expected number and fails the case.
    int error = -1;
    try {
      TkvKeyPath path;
      // The full walk meets damage on the reading side; deletes and inserts follow for damage that
      // only a change would notice. The first exception ends the case.
      while (tree.NextKey(nullptr, path)) {
      }
      TkvBlockTransaction txn(next_++);
      for (std::uint32_t v = 0; v < 1000; v += 7) tree.DeleteKey(txn, Key(v).data(), v + 1);
      for (std::uint32_t v = 2000; v < 3000; ++v) tree.InsertKey(txn, Key(v).data(), v + 1);
      bm.Rollback(txn);
    } catch (const EkvException& e) {
      error = e.ErrorNumber();
    }
    EXPECT_EQ(error, d.error) << d.what;
  }
}

}  // namespace
}  // namespace tabulon
