// Filtered walks over a table large enough that a step skips records across
// several index leaves and data blocks: forward and backward, on every kind
// of index, within a range, with an override, after direction changes and
// bookmarks, inside a transaction that changed the table itself, and while
// another client commits inserts and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "storage/filter_builder.h"
#include "os/clock.h"
#include "songs_fixture.h"

namespace tabulon {
namespace {

// Enough records for many leaves of every index (a leaf of "ByID" holds
// a few hundred keys) and many data blocks.
constexpr std::uint32_t kFirstCount = 2400;

// A scattered choice of records carries the title the filters look for.
bool IsHit(std::uint32_t id) { return (id * 2654435761u >> 9) % 13 == 0; }
std::string TitleFor(std::uint32_t id) { return IsHit(id) ? "Hit" : "Miss" + std::to_string(id % 7); }

class CursorFilterWalkTest : public test::TkvBound<test::ClockedSongsFixture> {
 protected:
  explicit CursorFilterWalkTest(bool steppingClock = false) : TkvBound(steppingClock) {}

  void SetUp() override {
    SongsFixture::SetUp();
    writer_ = Cursor("ByID");
    // Every fifth record is deleted and later ids take the freed slots, so
    // index order and slot order part.
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    for (std::uint32_t id = 1; id <= kFirstCount; ++id) Add(writer_, id);
    ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    for (std::uint32_t id = 5; id <= kFirstCount; id += 5) Remove(writer_, id);
    for (std::uint32_t id = kFirstCount + 1; id <= kFirstCount + 300; ++id) Add(writer_, id);
    ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  }

  void Add(std::uint32_t cursor, std::uint32_t id) {
    ASSERT_EQ(Insert(cursor, id, TitleFor(id)), result::Success);
    model_[id] = TitleFor(id);
  }
  void Remove(std::uint32_t cursor, std::uint32_t id) {
    ASSERT_EQ(engine.RecordGetForKey(caller, cursor, false, 1, 0, Song(id, ""), true, kLockNone, record),
              result::Success);
    std::vector<std::byte> deleted;
    ASSERT_EQ(engine.RecordDelete(caller, cursor, 0, deleted), result::Success);
    model_.erase(id);
  }

  static std::vector<std::byte> TitleIs(const std::string& title) {
    TkvFilterBuilder b;
    std::vector<std::byte> text(title.size() + 1);
    text[0] = static_cast<std::byte>(title.size());
    std::memcpy(text.data() + 1, title.data(), title.size());
    return b.Build(b.Compare(TkvFilterOp::Equal, b.Field(2), b.Constant(kvtShortString, text)));
  }
  static std::vector<std::byte> IdBetween(std::uint32_t low, std::uint32_t high) {
    TkvFilterBuilder b;
    std::byte lo[4];
    std::byte hi[4];
    std::memcpy(lo, &low, 4);
    std::memcpy(hi, &high, 4);
    return b.Build(b.And(b.Compare(TkvFilterOp::GreaterOrEqual, b.Field(1), b.Constant(kvtAutoInc, lo)),
                         b.Compare(TkvFilterOp::LessOrEqual, b.Field(1), b.Constant(kvtAutoInc, hi))));
  }

  // The ids of the model's hits in ascending order, from low to high.
  std::vector<std::uint32_t> ModelHits(std::uint32_t low = 0, std::uint32_t high = UINT32_MAX) const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, title] : model_) {
      if (title == "Hit" && id >= low && id <= high) ids.push_back(id);
    }
    return ids;
  }
  static std::vector<std::uint32_t> Reversed(std::vector<std::uint32_t> ids) { return {ids.rbegin(), ids.rend()}; }

  // The ids met stepping until the edge; every record handed out must pass
  // the title filter it was found by.
  std::vector<std::uint32_t> Steps(std::uint32_t cursor, bool forward, bool checkHit = true) {
    std::vector<std::uint32_t> ids;
    std::int32_t code = result::Success;
    for (;;) {
      code = forward ? engine.RecordGetNext(caller, cursor, kLockNone, record)
                     : engine.RecordGetPrev(caller, cursor, kLockNone, record);
      if (code != result::Success) break;
      if (checkHit) {
        EXPECT_EQ(TitleOf(record), "Hit");
      }
      ids.push_back(IdOf(record));
    }
    EXPECT_EQ(code, forward ? result::AtEndOfTable : result::AtBeginningOfTable);
    return ids;
  }
  std::vector<std::uint32_t> Forward(std::uint32_t cursor, bool checkHit = true) {
    EXPECT_EQ(engine.SetToBegin(caller, cursor), result::Success);
    return Steps(cursor, true, checkHit);
  }
  std::vector<std::uint32_t> Backward(std::uint32_t cursor, bool checkHit = true) {
    EXPECT_EQ(engine.SetToEnd(caller, cursor), result::Success);
    return Steps(cursor, false, checkHit);
  }
  std::uint32_t Step(std::uint32_t cursor, bool forward) {
    EXPECT_EQ(forward ? engine.RecordGetNext(caller, cursor, kLockNone, record)
                      : engine.RecordGetPrev(caller, cursor, kLockNone, record),
              result::Success);
    return IdOf(record);
  }

  // A cursor on SONGS by ID for a second client with its own database.
  std::uint32_t OtherClientCursor(TkvCaller& otherCaller, std::uint8_t openMode) {
    const std::uint32_t other = test::AddClient(engine);
    otherCaller = TkvCaller::Client(other);
    std::uint32_t otherDb = 0;
    EXPECT_EQ(engine.DatabaseOpen(otherCaller, other, "DB1", kOpenReadWrite, kShareShared, 0, otherDb),
              result::Success);
    std::uint32_t otherCursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    EXPECT_EQ(engine.OpenTable(otherCaller, otherDb, "SONGS", "ByID", 0, openMode, kShareShared, 0, otherCursor,
                               dictionary, index),
              result::Success);
    return otherCursor;
  }

  std::uint32_t writer_ = 0;
  std::map<std::uint32_t, std::string> model_;
};

TEST_P(CursorFilterWalkTest, WalksSkipAcrossLeavesAndBlocksInBothDirectionsOnEveryIndex) {
  const std::vector<std::uint32_t> hits = ModelHits();
  ASSERT_GT(hits.size(), 100u);
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetFilter(caller, byId, TitleIs("Hit"), 0), result::Success);
  EXPECT_EQ(Forward(byId), hits);
  EXPECT_EQ(Backward(byId), Reversed(hits));
  std::uint32_t count = 0;
  ASSERT_EQ(engine.GetTableRecCount(caller, byId, count), result::Success);
  EXPECT_EQ(count, hits.size());

  // The sequential index walks slot order: the same records, in another
  // order, the same both ways.
  const std::uint32_t sequential = Cursor("");
  ASSERT_EQ(engine.SetFilter(caller, sequential, TitleIs("Hit"), 0), result::Success);
  std::vector<std::uint32_t> inSlots = Forward(sequential);
  EXPECT_EQ(Backward(sequential), Reversed(inSlots));
  EXPECT_NE(inSlots, hits);
  std::sort(inSlots.begin(), inSlots.end());
  EXPECT_EQ(inSlots, hits);

  // By title (duplicates, ordered by reference within a title), filtered on
  // the ID: the ids of one title band.
  const std::uint32_t byTitle = Cursor("ByTitle");
  ASSERT_EQ(engine.SetFilter(caller, byTitle, IdBetween(700, 1900), 0), result::Success);
  std::vector<std::uint32_t> band = Forward(byTitle, false);
  EXPECT_EQ(Backward(byTitle, false), Reversed(band));
  std::sort(band.begin(), band.end());
  std::vector<std::uint32_t> expected;
  for (const auto& [id, title] : model_) {
    if (id >= 700 && id <= 1900) expected.push_back(id);
  }
  EXPECT_EQ(band, expected);
}

TEST_P(CursorFilterWalkTest, RangesOverridesTurnsAndBookmarksKeepTheirPlace) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetFilter(caller, byId, TitleIs("Hit"), 0), result::Success);
  std::vector<std::byte> low;
  std::vector<std::byte> high;
  ASSERT_EQ(engine.RecordExtractKey(caller, byId, false, Song(600, ""), low), result::Success);
  ASSERT_EQ(engine.RecordExtractKey(caller, byId, false, Song(2000, ""), high), result::Success);
  ASSERT_EQ(engine.SetRange(caller, byId, true, {low, 0, 0, true}, {high, 0, 0, true}), result::Success);
  const std::vector<std::uint32_t> inRange = ModelHits(600, 2000);
  EXPECT_EQ(Forward(byId), inRange);
  EXPECT_EQ(Backward(byId), Reversed(inRange));
  ASSERT_EQ(engine.ResetRange(caller, byId), result::Success);

  // Turning round: the record before the current one, then on again.
  const std::vector<std::uint32_t> hits = ModelHits();
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(Step(byId, true), hits[i]);
  EXPECT_EQ(Step(byId, false), hits[38]);
  EXPECT_EQ(Step(byId, false), hits[37]);
  EXPECT_EQ(Step(byId, true), hits[38]);

  // A bookmark taken after filtered steps leads back to the same place.
  std::vector<std::byte> mark;
  ASSERT_EQ(engine.GetBookmark(caller, byId, mark), result::Success);
  for (std::size_t i = 39; i < 70; ++i) ASSERT_EQ(Step(byId, true), hits[i]);
  ASSERT_EQ(engine.SetToBookmark(caller, byId, mark), result::Success);
  EXPECT_EQ(Step(byId, true), hits[39]);
  ASSERT_EQ(engine.SetToBookmark(caller, byId, mark), result::Success);
  EXPECT_EQ(Step(byId, false), hits[37]);

  // An override: forward both filters judge, backward the override alone.
  ASSERT_EQ(engine.OverrideFilter(caller, byId, IdBetween(1000, 1600), 0), result::Success);
  EXPECT_EQ(Forward(byId), ModelHits(1000, 1600));
  std::vector<std::uint32_t> everyId;
  for (const auto& [id, title] : model_) {
    if (id >= 1000 && id <= 1600) everyId.push_back(id);
  }
  EXPECT_EQ(Backward(byId, false), Reversed(everyId));
}

TEST_P(CursorFilterWalkTest, ATransactionSeesItsOwnChangesAndOthersSeeTheCommittedTable) {
  const std::vector<std::uint32_t> committed = ModelHits();
  const std::map<std::uint32_t, std::string> before = model_;
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  // New hits in the freed ids and past the end; hits and misses deleted.
  for (std::uint32_t id = 5; id <= kFirstCount; id += 35) {
    ASSERT_EQ(Insert(writer_, id, "Hit"), result::Success);
    model_[id] = "Hit";
  }
  for (std::uint32_t id = 9000; id < 9040; ++id) {
    ASSERT_EQ(Insert(writer_, id, "Hit"), result::Success);
    model_[id] = "Hit";
  }
  std::size_t removed = 0;
  for (std::uint32_t id : committed) {
    if (id % 3 == 0) {
      Remove(writer_, id);
      ++removed;
    }
  }
  ASSERT_GT(removed, 10u);
  const auto miss = std::find_if(model_.begin(), model_.end(), [](const auto& e) { return e.second != "Hit"; });
  ASSERT_NE(miss, model_.end());
  Remove(writer_, miss->first);

  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetFilter(caller, byId, TitleIs("Hit"), 0), result::Success);
  EXPECT_EQ(Forward(byId), ModelHits());
  EXPECT_EQ(Backward(byId), Reversed(ModelHits()));

  // Another client walks outside any transaction: the committed table.
  TkvCaller otherCaller = TkvCaller::Client(0);
  const std::uint32_t otherCursor = OtherClientCursor(otherCaller, kOpenReadOnly);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(engine.SetFilter(otherCaller, otherCursor, TitleIs("Hit"), 0), result::Success);
  std::vector<std::uint32_t> seen;
  ASSERT_EQ(engine.SetToEnd(otherCaller, otherCursor), result::Success);
  std::vector<std::byte> otherRecord;
  while (engine.RecordGetPrev(otherCaller, otherCursor, kLockNone, otherRecord) == result::Success) {
    seen.push_back(IdOf(otherRecord));
  }
  EXPECT_EQ(seen, Reversed(committed));

  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  model_ = before;
  EXPECT_EQ(Forward(byId), committed);
}

TEST_P(CursorFilterWalkTest, WalksOutsideTransactionsStayConsistentWhileAnotherClientCommits) {
  // The writer adds and removes hits of its own ids, each committed on
  // its own; the untouched hits must appear in every walk, in order, each
  // once, and nothing handed out may fail the filter.
  const std::vector<std::uint32_t> stable = ModelHits();
  TkvCaller otherCaller = TkvCaller::Client(0);
  const std::uint32_t otherCursor = OtherClientCursor(otherCaller, kOpenReadWrite);
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    std::vector<std::byte> found;
    for (std::uint32_t round = 0; round < 300; ++round) {
      // Ids of records deleted before (gaps between the stable ones) and
      // past every stable one.
      const std::uint32_t id = round % 2 == 0 ? 5 + 5 * round : 20'000 + round;
      const std::vector<std::byte> song = Song(id, round % 3 == 0 ? "Miss" : "Hit");
      if (engine.RecordInsert(otherCaller, otherCursor, kLockNone, song) != result::Success) ++failures;
      if (round % 4 != 0) {
        std::vector<std::byte> deleted;
        if (engine.RecordGetForKey(otherCaller, otherCursor, false, 1, 0, song, true, kLockNone, found) !=
                result::Success ||
            engine.RecordDelete(otherCaller, otherCursor, 0, deleted) != result::Success) {
          ++failures;
        }
      }
    }
    done = true;
  });
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetFilter(caller, byId, TitleIs("Hit"), 0), result::Success);
  int walks = 0;
  while (!done || walks < 2) {
    const bool forward = walks % 2 == 0;
    std::vector<std::uint32_t> ids = forward ? Forward(byId) : Backward(byId);
    if (!forward) ids = Reversed(ids);
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "walk " << walks;
    std::vector<std::uint32_t> kept;
    for (std::uint32_t id : ids) {
      if (model_.count(id) != 0) kept.push_back(id);
    }
    ASSERT_EQ(kept, stable) << "walk " << walks;
    ++walks;
  }
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

class CursorFilterWalkTimeOutTest : public CursorFilterWalkTest {
 protected:
  CursorFilterWalkTimeOutTest() : CursorFilterWalkTest(true) {}
};

TEST_P(CursorFilterWalkTimeOutTest, ALongSkipTimesOutBeforeARejectedRecordAndGoesOnFromThere) {
  // 700 ms on the stepping clock run out after a few hundred rejected
  // records: a walk to the band of passing ids far into the table times
  // out several times on its way.
  const std::uint32_t byId = Cursor("ByID");
  const std::vector<std::byte> band = IdBetween(2200, 2210);
  ASSERT_EQ(engine.SetFilter(caller, byId, band, 700), result::Success);
  std::vector<std::uint32_t> ids;
  int timeOuts = 0;
  std::uint32_t last = 0;
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  for (int calls = 0; calls < 1000; ++calls) {
    const std::int32_t code = engine.RecordGetNext(caller, byId, kLockNone, record);
    if (code == result::AtEndOfTable) break;
    if (code == result::FilterTimedOut) {
      ++timeOuts;
      // On the crack before the rejected record the walk stopped at: no
      // current record; unfiltered, the next step reads that record.
      std::vector<std::byte> current;
      EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, current), result::NoCurrentRecord);
      ASSERT_EQ(engine.SetFilter(caller, byId, {}, 0), result::Success);
      const std::uint32_t rejected = Step(byId, true);
      EXPECT_GT(rejected, last);
      EXPECT_TRUE(rejected < 2200 || rejected > 2210) << rejected;
      EXPECT_EQ(model_.count(rejected), 1u);
      last = rejected;
      ASSERT_EQ(engine.SetFilter(caller, byId, band, 700), result::Success);
      continue;
    }
    ASSERT_EQ(code, result::Success);
    ids.push_back(IdOf(record));
    last = ids.back();
  }
  EXPECT_GE(timeOuts, 3);
  std::vector<std::uint32_t> expected;
  for (const auto& [id, title] : model_) {
    if (id >= 2200 && id <= 2210) expected.push_back(id);
  }
  EXPECT_EQ(ids, expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, CursorFilterWalkTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);
INSTANTIATE_TEST_SUITE_P(Engines, CursorFilterWalkTimeOutTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);

}  // namespace
}  // namespace tabulon
