// Random inserts, updates and deletes against an in-memory model of every
// index, with nested levels that commit or roll back, outer transactions
// that commit or roll back every 1 to 500 operations, a RAM limit small
// enough to force eviction all the time, the table checker after commits
// and, at the end, a reopen and a walk of every index both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "base/result_codes.h"
#include "storage/table_check.h"
#include "storage/table_store.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

// One record as the model knows it. An artist without a value stands for a null field, and the
// defaulted comparison lets Read's result be checked against the model directly.
struct Song {
  std::uint32_t id = 0;
  std::string title;
  std::optional<std::string> artist;
  std::int32_t year = 2000;
  bool operator==(const Song&) const = default;
};

using Model = std::map<std::uint64_t, Song>;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The order of each index as the model sees it: references in key order,
// equal keys by reference.
std::vector<std::uint64_t> ExpectedOrder(const Model& model, int index) {
  std::vector<std::uint64_t> refs;
  for (const auto& [ref, song] : model) refs.push_back(ref);
  const auto key = [&](std::uint64_t ref) {
    const Song& s = model.at(ref);
    // Index 0 leaves all but the reference constant, index 1 uses the id, index 2 the title
    // without regard to case, index 3 the year and then the artist. The has_value flag puts
    // records without an artist first within a year, as false sorts before true.
    return std::make_tuple(index == 1 ? s.id : 0u, index == 2 ? Upper(s.title) : std::string(),
                           index == 3 ? s.year : 0, index == 3 && s.artist.has_value(),
                           index == 3 ? s.artist.value_or("") : std::string(), ref);
  };
  std::sort(refs.begin(), refs.end(), [&](std::uint64_t a, std::uint64_t b) { return key(a) < key(b); });
  return refs;
}

class StoragePropertyTest : public ::testing::Test {
 protected:
  std::vector<std::uint64_t> Walk(TkvTableStore& store, TkvBlockTransaction* txn, int index, bool backward) {
    std::vector<std::uint64_t> refs;
    TkvKeyPath path;
    while (backward ? store.PriorKey(txn, index, path) : store.NextKey(txn, index, path)) refs.push_back(path.reference);
    // Reversed so that both directions can be compared with the same ascending list.
    if (backward) std::reverse(refs.begin(), refs.end());
    return refs;
  }

  Song Read(TkvTableStore& store, TkvBlockTransaction* txn, std::uint64_t ref) {
    const TkvDataDictionary& d = store.Dictionary();
    std::vector<std::byte> record(store.RecordLength());
    store.ReadRecord(txn, ref, record);
    Song s;
    s.id = test::SongId(d, record);
    s.title = test::SongTitle(d, record);
    std::byte artist[21]{};
    // Byte 0 holds the length, followed by up to 20 characters. On a false return the artist stays
    // without a value.
    if (d.GetField(record, 2, artist)) {
      s.artist = std::string(reinterpret_cast<const char*>(artist) + 1, std::to_integer<std::size_t>(artist[0]));
    }
    std::byte year[4]{};
    d.GetField(record, 3, year);
    s.year = static_cast<std::int32_t>(LoadU32(year));
    return s;
  }

  test::TempDir dir_;
};

TEST_F(StoragePropertyTest, RandomChangesMatchTheModel) {
  // The fixed seed makes each run repeat the same operations; adding or moving a call to random()
  // changes what follows it.
  std::mt19937 random(20261215);
  auto bm = std::make_unique<TkvBufferManager>(dir_.str());
  // 48 * 4096 is 196,608 bytes; the eviction count at the end proves that the limit takes effect.
  bm->SetMaxRAMBytes(48 * 4096);
  std::uint32_t number = 1;
  std::unique_ptr<TkvTableStore> store;
  {
    TkvBlockTransaction txn(number++);
    store = TkvTableStore::Create(*bm, dir_.str(), test::SongDictionary("Prop"), txn, false,
                                  os::TkvFileSystem::Default(), TkvShareMode::Shared);
    bm->Commit(txn);
  }
  const TkvDataDictionary& dict = store->Dictionary();

  Model committed;
  Model model;
  std::vector<Model> levels;  // the model as each nested level began
  std::uint32_t committedAutoInc = 0;
  std::uint32_t autoInc = 0;
  std::vector<std::uint32_t> levelAutoInc;
  auto txn = std::make_unique<TkvBlockTransaction>(number++);
  int untilCommit = 1;
  int commits = 0;
  int checks = 0;
  const int kOperations = 100000;

  const auto randomTitle = [&] {
    std::string t = "Song " + std::to_string(random() % 300);
    if (random() % 2) t = Upper(t);
    return t;
  };
  // Draws a number up to the highest live reference and takes the first reference at or above it.
  // The model must not be empty: updates and deletes run only from 50 records up, and the other
  // callers test for it.
  const auto pickRef = [&]() -> std::uint64_t {
    const std::uint64_t highest = model.rbegin()->first;
    auto it = model.lower_bound(static_cast<std::uint64_t>(random()) % (highest + 1));
    if (it == model.end()) it = model.begin();
    return it->first;
  };

  for (int op = 0; op < kOperations; ++op) {
    // From 50 to 1999 records, rolls 16 to 449 insert, those up to 749 update and the rest delete,
    // so the table grows. From 2000 on, inserts end at 249 and are fewer than the 250 deletes, so
    // the size hovers around 2000.
    const unsigned roll = random() % 1000;
    if (roll < 8 && levels.size() < 4) {
      txn->StartLevel();
      levels.push_back(model);
      levelAutoInc.push_back(autoInc);
    } else if (roll < 16 && !levels.empty()) {
      // With a level open, Commit and Rollback end only the innermost one. A commit keeps the
      // model as it is; a rollback returns to the copy taken when the level began.
      if (random() % 2) {
        bm->Commit(*txn);
      } else {
        bm->Rollback(*txn);
        model = levels.back();
        autoInc = levelAutoInc.back();
      }
      levels.pop_back();
      levelAutoInc.pop_back();
    } else if (model.size() < 50 || roll < (model.size() < 2000 ? 450u : 250u)) {
      Song song;
      song.title = randomTitle();
      if (random() % 10 != 0) song.artist = "Artist " + std::to_string(random() % 20);
      const std::int32_t year = random() % 10 == 0 ? -1 : static_cast<std::int32_t>(1950 + random() % 70);
      // A year of -1 is passed to SongRecord, and 2000 is what must be stored for it.
      song.year = year < 0 ? 2000 : year;
      std::uint32_t givenId = 0;
      if (random() % 20 == 0 && !model.empty()) givenId = model.at(pickRef()).id;  // a clash
      auto record = test::SongRecord(dict, givenId, song.title, song.artist.value_or(""), year);
      const TkvChangeResult r = store->InsertRecord(*txn, record);
      if (givenId != 0) {
        // A refused insert changes neither the model nor autoInc, so the next good insert also
        // shows that no number was used up.
        ASSERT_EQ(r.result, result::KeyViolation) << op;
        ASSERT_EQ(r.keyIndex, 1);
      } else {
        ASSERT_TRUE(r.ok()) << op;
        song.id = ++autoInc;
        ASSERT_EQ(test::SongId(dict, record), song.id);
        ASSERT_EQ(model.count(r.reference), 0u);
        model[r.reference] = song;
      }
    } else if (roll < 750) {
      const std::uint64_t ref = pickRef();
      Song song = model.at(ref);
      song.title = randomTitle();
      if (random() % 3 == 0) song.artist.reset();
      else if (random() % 2) song.artist = "Artist " + std::to_string(random() % 20);
      song.year = static_cast<std::int32_t>(1950 + random() % 70);
      std::uint32_t id = song.id;
      if (random() % 20 == 0) id = model.at(pickRef()).id;
      auto record = test::SongRecord(dict, id, song.title, song.artist.value_or(""), song.year);
      const TkvChangeResult r = store->UpdateRecord(*txn, ref, record);
      // pickRef may return this very record; then the id is unchanged and the update has to
      // succeed.
      if (id != song.id) {
        ASSERT_EQ(r.result, result::KeyViolation) << op;
      } else {
        ASSERT_TRUE(r.ok()) << op;
        model[ref] = song;
      }
    } else {
      const std::uint64_t ref = pickRef();
      store->DeleteRecord(*txn, ref);
      model.erase(ref);
    }
    if (op % 101 == 0 && !model.empty()) {
      const std::uint64_t ref = pickRef();
      ASSERT_EQ(Read(*store, txn.get(), ref), model.at(ref)) << op;
    }

    // The last operation falls through too, and the rollback branch below excludes it, so the run
    // ends with a commit.
    if (--untilCommit > 0 && op + 1 < kOperations) continue;
    untilCommit = 1 + static_cast<int>(random() % 500);
    // Each commit ends one level, so the nested ones must be closed before the outer transaction
    // can end.
    while (!levels.empty()) {
      bm->Commit(*txn);
      levels.pop_back();
      levelAutoInc.pop_back();
    }
    if (random() % 8 == 0 && op + 1 < kOperations) {
      bm->Rollback(*txn);
      model = committed;
      autoInc = committedAutoInc;
    } else {
      bm->Commit(*txn);
      committed = model;
      committedAutoInc = autoInc;
      ++commits;
      if (model.size() < 300 || commits % 15 == 0) {
        ++checks;
        // Done only after a commit, since the check is given just the path and not the open
        // transaction.
        const auto findings = CheckTable(dir_.file("Prop.KV2"));
        ASSERT_EQ(findings, std::vector<std::string>{}) << "after operation " << op;
      }
      if (commits % 25 == 0) {
        for (int index = 0; index < 4; ++index) {
          ASSERT_EQ(Walk(*store, nullptr, index, false), ExpectedOrder(committed, index)) << index;
        }
      }
    }
    txn = std::make_unique<TkvBlockTransaction>(number++);
  }
  txn.reset();
  // About 400 transactions of 250 operations on average, 7 in 8 of them committed, give some 23
  // checks at every fifteenth commit, plus those made while the table is small.
  EXPECT_GT(checks, 20);
  EXPECT_GT(bm->Stats().evictions, 1000u);

  // Everything reads back the same from the files alone.
  store.reset();
  // The assignment builds the new manager before it destroys the old one; the transaction and the
  // store are already released by then.
  bm = std::make_unique<TkvBufferManager>(dir_.str());
  store = TkvTableStore::Open(*bm, dir_.str(), "Prop", TkvOpenMode::ReadOnly, TkvShareMode::Shared);
  ASSERT_EQ(store->RecordCount(nullptr), committed.size());
  for (int index = 0; index < 4; ++index) {
    const auto expected = ExpectedOrder(committed, index);
    ASSERT_EQ(Walk(*store, nullptr, index, false), expected) << index;
    ASSERT_EQ(Walk(*store, nullptr, index, true), expected) << index;
  }
  for (const auto& [ref, song] : committed) ASSERT_EQ(Read(*store, nullptr, ref), song);
  EXPECT_EQ(store->ReadAutoIncrement(nullptr), committedAutoInc);
  EXPECT_EQ(CheckTable(dir_.file("Prop.KV2")), std::vector<std::string>{});
}

}  // namespace
}  // namespace tabulon
