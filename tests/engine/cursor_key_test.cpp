// Key search, key ranges, server-side filters and clones of cursors through
// the engine: every search action, range edges with whole and partial keys,
// records of one key, index switches, bookmark order, filters with their
// override and time-out, counts of what a cursor sees, and cloned cursors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "database_test_util.h"
#include "engine/filter.h"
#include "os/clock.h"
#include "songs_fixture.h"
#include "storage/dictionary_stream.h"

namespace tabulon {
namespace {

// "SONGS" (test::SongsLayout) in "DB1", on the stepping clock when asked.
class KeyFixture : public test::TkvBound<test::ClockedSongsFixture> {
 protected:
  // The flag is handed on to the base, which chooses the clock. It defaults to false;
  // CursorFilterTest passes true, because its time-out tests need time to move by a known step.
  explicit KeyFixture(bool steppingClock = false) : TkvBound(steppingClock) {}

  // Hides the base method of the same name to fix its middle argument at 0, so a test names just
  // the index and, if it matters, the open mode.
  std::uint32_t Cursor(const std::string& index, std::uint8_t openMode = kOpenReadWrite) {
    return SongsFixture::Cursor(index, 0, openMode);
  }
  // An ASSERT in a helper returns from the helper and not from the test. A failed insert is
  // therefore reported here, while the calling test goes on with a record missing.
  void Insert(std::uint32_t cursor, std::uint32_t id, const std::string& title) {
    ASSERT_EQ(SongsFixture::Insert(cursor, id, title), result::Success);
  }
  // 10 Alpha, 20 Beta, 30 Beta, 40 Bravo, 50 Charlie, 60 Delta.
  void InsertSongs() {
    // IDs and titles rise together, so the sequential walk, ByID and ByTitle meet the six records
    // in the same order. The two Beta records share a title key, which the tests on duplicate keys
    // rely on. The cursor is closed again, so a test starts without one left over from the set-up.
    const std::uint32_t cursor = Cursor("ByID");
    for (const auto& [id, title] : std::vector<std::pair<std::uint32_t, std::string>>{
             {10, "Alpha"}, {20, "Beta"}, {30, "Beta"}, {40, "Bravo"}, {50, "Charlie"}, {60, "Delta"}}) {
      Insert(cursor, id, title);
    }
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }
  // The key of a record in the cursor's index, as a client would send it.
  std::vector<std::byte> KeyOf(std::uint32_t cursor, std::uint32_t id, const std::string& title = "") {
    std::vector<std::byte> key;
    // The false asks for the key of the record passed in, not of the cursor's current record, so
    // the cursor needs no position. An EXPECT is used because gtest's ASSERT macros cannot stand
    // in a function that returns a value.
    EXPECT_EQ(engine.RecordExtractKey(caller, cursor, false, Song(id, title), key), result::Success);
    return key;
  }
  // The ids met going on from the position to the end (forward) or the
  // beginning (backward).
  std::vector<std::uint32_t> Rest(std::uint32_t cursor, bool forward = true,
                                  std::int32_t expectedEnd = result::Success) {
    // The walk starts with a move, so a record the cursor already stands on is left out: from 30
    // in ByID, going forward gives 40, 50, 60. Afterwards the cursor is past the last or before
    // the first record, and the caller must place it again to read one.
    std::vector<std::uint32_t> ids;
    std::int32_t code = result::Success;
    for (;;) {
      code = forward ? engine.RecordGetNext(caller, cursor, kLockNone, record)
                     : engine.RecordGetPrev(caller, cursor, kLockNone, record);
      if (code != result::Success) break;
      ids.push_back(IdOf(record));
    }
    // The code that ended the loop is checked too. Otherwise a walk cut short by an error, such as
    // a time-out, would look like a short but valid list. With expectedEnd left at Success, the
    // code due is the end of the table going forward and its beginning going backward.
    EXPECT_EQ(code, expectedEnd != result::Success ? expectedEnd
                                                   : (forward ? result::AtEndOfTable : result::AtBeginningOfTable));
    return ids;
  }
  // SetToBegin puts the cursor before the first record, so the first move in Rest yields that
  // record. The result does not depend on where the cursor stood, but the position is lost.
  std::vector<std::uint32_t> Walk(std::uint32_t cursor) {
    EXPECT_EQ(engine.SetToBegin(caller, cursor), result::Success);
    return Rest(cursor);
  }
  // The mirror of Walk: the cursor goes behind the last record and Rest moves backward. With a
  // range set, the range tests expect this to begin at the end of the range, not of the table.
  std::vector<std::uint32_t> WalkBack(std::uint32_t cursor) {
    EXPECT_EQ(engine.SetToEnd(caller, cursor), result::Success);
    return Rest(cursor, false);
  }
  // Reads without moving, so a test can call it between two steps of a walk. The cursor must be on
  // a record; on a crack RecordGet fails and so does the expectation.
  std::uint32_t Current(std::uint32_t cursor) {
    EXPECT_EQ(engine.RecordGet(caller, cursor, kLockNone, record), result::Success);
    return IdOf(record);
  }
  // The number covers what this cursor sees, so a range and a filter both lower it. Tests call it
  // in the middle of a walk and rely on the position being the same afterwards.
  std::uint32_t Count(std::uint32_t cursor) {
    std::uint32_t count = 0;
    EXPECT_EQ(engine.GetTableRecCount(caller, cursor, count), result::Success);
    return count;
  }

};

// ---- filter blocks --------------------------------------------------------------------

void Put16(std::vector<std::byte>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
// Offsets in a filter block need not be multiples of four (the root node starts at 10), so the
// value is copied with memcpy and not written through a cast pointer. The caller keeps at + 4
// within the vector.
void Put32(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Operator codes that IdFilter writes into the compare node. With the songs' IDs, kGt and 25 keeps
// 30 to 60, and kLt and 55 keeps 10 to 50.
constexpr std::uint32_t kEq = 3, kGt = 5, kLt = 6;

// "ID <op> value": a compare node over field 1 and an integer constant.
std::vector<std::byte> IdFilter(std::uint32_t op, std::int32_t value) {
  // The 54 bytes are a header of 10 (0 to 9), a node area of 40 (10 to 49) and a literal of 4 (50
  // to 53). The vector starts zeroed. Some tests patch single offsets to spoil a block: 0 for the
  // version, 2 for the size and 34 for the field number. Moving a part means changing those tests
  // as well.
  std::vector<std::byte> b(54);
  Put16(b, 0, kFilterFormatVersion);
  Put16(b, 2, 54);
  Put16(b, 4, 3);
  Put16(b, 6, 10);  // node area
  Put16(b, 8, 50);  // literal area
  // Root at 0: compare, case-sensitive, whole value, left 16, right 26.
  Put32(b, 10, 3);
  // The operator sits in the root node, so the same block serves as equal, greater or less without
  // any change to its layout.
  Put32(b, 14, op);
  Put16(b, 18, 0);
  Put16(b, 20, 0);
  // Node offsets count from the start of the node area, not of the block. The field node lies at
  // 26 in the block, and 26 - 10 = 16; the constant lies at 36, and 36 - 10 = 26.
  Put16(b, 22, 16);
  Put16(b, 24, 26);
  // Field 1.
  Put32(b, 26, 4);
  Put32(b, 30, 0);
  // The field is named by number, starting at 1 for the ID. The test of malformed blocks
  // overwrites these two bytes with 9, a field the table does not have.
  Put16(b, 34, 1);
  // Integer constant at literal 0.
  Put32(b, 36, 5);
  Put32(b, 40, 0);
  Put16(b, 44, kvtInt32);
  Put16(b, 46, 4);
  // The literal's offset counts from the start of the literal area, so 0 means byte 50 of the
  // block, where the value is copied below. The length of 4 written before it must match that
  // copy.
  Put16(b, 48, 0);
  std::memcpy(b.data() + 50, &value, 4);
  return b;
}

// ---- CursorKeyTest ----------------------------------------------------------------------

class CursorKeyTest : public KeyFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as InsertSongs already needs the engine and the open
    // table. This runs before each test, so changes one test makes to the songs do not reach the
    // next.
    KeyFixture::SetUp();
    InsertSongs();
  }
};

// The action argument chooses the search: 0 for equal, 2 for greater, 3 for greater or equal. A
// search that succeeds does not put the cursor on a record but in the gap before it, so the record
// is reached with RecordGetNext.
TEST_P(CursorKeyTest, SetToKeyPlacesTheCursorOnTheCrackBeforeTheKeyFound) {
  const std::uint32_t byId = Cursor("ByID");
  struct Case {
    const char* name;
    std::uint8_t action;
    std::uint32_t id;
    std::int32_t answer;
    std::vector<std::uint32_t> next;  // the records after the position
  };
  // The expected lists follow from the six IDs. Searching 35 with greater or equal skips 30 and
  // stops before 40, leaving 40, 50, 60. Actions 2 and 3 succeed even when nothing follows, as
  // with 99; the cursor is then at the end.
  const Case cases[] = {
      {"equal, present", 0, 30, result::Success, {30, 40, 50, 60}},
      {"greater than a present key", 2, 30, result::Success, {40, 50, 60}},
      {"greater or equal, present", 3, 30, result::Success, {30, 40, 50, 60}},
      {"greater or equal, absent", 3, 35, result::Success, {40, 50, 60}},
      {"greater or equal before the first", 3, 5, result::Success, {10, 20, 30, 40, 50, 60}},
      {"greater than the last", 2, 60, result::Success, {}},
      {"greater or equal past the last", 3, 99, result::Success, {}},
  };
  // One cursor serves the whole table of cases. Each walk leaves it at the end, so the next search
  // has to find its place from there and cannot profit from a fresh cursor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(engine.SetToKey(caller, byId, c.action, true, 0, 0, KeyOf(byId, c.id)), c.answer);
    // On the crack: no current record, and the next one is the key found.
    EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record),
              c.next.empty() ? result::AtEndOfTable : result::NoCurrentRecord);
    EXPECT_EQ(Rest(byId), c.next);
  }

  // Equal on an absent key: 8710 and before the first record.
  ASSERT_EQ(engine.SetToEnd(caller, byId), result::Success);
  // The cursor was put at the end first, so the failed search must really move it. Had it stayed
  // there, the RecordGetPrev below would return 60 and not report the beginning.
  EXPECT_EQ(engine.SetToKey(caller, byId, 0, true, 0, 0, KeyOf(byId, 35)), result::RecordNotFound);
  EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::NoCurrentRecord);
  EXPECT_EQ(engine.RecordGetPrev(caller, byId, kLockNone, record), result::AtBeginningOfTable);
  // Greater or equal on an absent key: the walk back starts at the key
  // before it.
  ASSERT_EQ(engine.SetToKey(caller, byId, 3, false, 0, 0, Song(35, "")), result::Success);
  // This search used the record form: false, with a whole song from which the engine builds the
  // key. The crack lies between 30 and 40, so the backward walk meets 30 first.
  EXPECT_EQ(Rest(byId, false), (std::vector<std::uint32_t>{30, 20, 10}));
  // A crack's bookmark returns to the same crack.
  ASSERT_EQ(engine.SetToKey(caller, byId, 3, true, 0, 0, KeyOf(byId, 40)), result::Success);
  std::vector<std::byte> crack;
  ASSERT_EQ(engine.GetBookmark(caller, byId, crack), result::Success);
  // Moving away first makes the check meaningful. From the beginning the next record would be 10,
  // so reading 40 below shows that the bookmark brought the cursor back.
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  ASSERT_EQ(engine.SetToBookmark(caller, byId, crack), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 40u);
}

// A partial length counts characters of the last key field given; 0 means the whole field. Here
// one field is given, the title, so the ID of 0 in the search record plays no part.
TEST_P(CursorKeyTest, PartialKeysCompareTheLeadingCharactersOfATextKey) {
  const std::uint32_t byTitle = Cursor("ByTitle");
  struct Case {
    const char* name;
    std::uint8_t action;
    std::string title;
    std::uint32_t partial;
    std::int32_t answer;
    std::uint32_t next;  // 0: at the end
  };
  // With one character, Beta, Beta and Bravo count as equal to B. Equal therefore stops before the
  // first of them, 20, and greater passes them and stops before Charlie, 50. The prefix Ca sorts
  // before Charlie, so greater or equal finds 50 while equal fails and leaves the cursor before
  // the first record, 10.
  const Case cases[] = {
      {"equal on one character", 0, "B", 1, result::Success, 20},
      {"equal on two characters", 0, "Br", 2, result::Success, 40},
      {"greater than every B", 2, "B", 1, result::Success, 50},
      {"greater or equal, absent prefix", 3, "Ca", 2, result::Success, 50},
      {"equal, absent prefix", 0, "Ca", 2, result::RecordNotFound, 10},
      {"the whole key", 0, "Bravo", 0, result::Success, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Record form: the first field, of which partial characters.
    EXPECT_EQ(engine.SetToKey(caller, byTitle, c.action, false, 1, c.partial, Song(0, c.title)), c.answer);
    // Read after the failed search too, because the position it leaves behind is part of what the
    // case checks.
    ASSERT_EQ(engine.RecordGetNext(caller, byTitle, kLockNone, record), result::Success);
    EXPECT_EQ(IdOf(record), c.next);
  }
}

TEST_P(CursorKeyTest, KeysAreCheckedAndTheSequentialIndexHasNone) {
  const std::uint32_t byId = Cursor("ByID");
  const std::vector<std::byte> key = KeyOf(byId, 30);
  // One byte less than a ByID key, and below it a record too short for a song. The engine has to
  // compare lengths before it uses either.
  const std::vector<std::byte> shortKey(key.begin(), key.end() - 1);
  const std::vector<std::byte> shortRecord(3);
  EXPECT_EQ(engine.SetToKey(caller, byId, 3, true, 0, 0, shortKey), result::InvalidParameter);
  EXPECT_EQ(engine.SetToKey(caller, byId, 3, false, 0, 0, shortRecord), result::InvalidParameter);
  // The key is valid here, so the refusal is due to the action: 1 is not accepted, while 0, 2 and
  // 3 are.
  EXPECT_EQ(engine.SetToKey(caller, byId, 1, true, 0, 0, key), result::InvalidParameter);
  EXPECT_EQ(engine.RecordGetForKey(caller, byId, true, 0, 0, shortKey, true, kLockNone, record),
            result::InvalidParameter);
  TkvKeyRangeEnd bad{shortKey, 0, 0, true};
  EXPECT_EQ(engine.SetRange(caller, byId, true, bad, {}), result::InvalidParameter);
  std::vector<std::byte> extracted;
  EXPECT_EQ(engine.RecordExtractKey(caller, byId, false, shortRecord, extracted), result::InvalidParameter);
  // A partial length on a number field cannot build a key.
  EXPECT_NE(engine.SetToKey(caller, byId, 3, false, 1, 2, Song(30, "")), result::Success);
  // Nothing of this moved the cursor off its record.
  ASSERT_EQ(engine.SetToKey(caller, byId, 0, true, 0, 0, key), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  // A malformed key is refused before the cursor moves, so it still stands on 30. A well-formed
  // key that is not found behaves differently: an equal search for one leaves the cursor before
  // the first record.
  EXPECT_EQ(engine.SetToKey(caller, byId, 3, true, 0, 0, shortKey), result::InvalidParameter);
  EXPECT_EQ(Current(byId), 30u);

  // An empty index name opens the cursor in sequential order, where there is no key to search by.
  // The calls answer NoAssociatedIndex, except RecordGetForKey, which has its own code,
  // InvalidIndexType.
  const std::uint32_t sequential = Cursor("");
  EXPECT_EQ(engine.SetToKey(caller, sequential, 0, true, 0, 0, key), result::NoAssociatedIndex);
  EXPECT_EQ(engine.RecordGetForKey(caller, sequential, true, 0, 0, key, true, kLockNone, record),
            result::InvalidIndexType);
  EXPECT_EQ(engine.SetRange(caller, sequential, true, {key, 0, 0, true}, {}), result::NoAssociatedIndex);
  EXPECT_EQ(engine.ResetRange(caller, sequential), result::NoAssociatedIndex);
  EXPECT_EQ(engine.RecordExtractKey(caller, sequential, false, Song(1, ""), extracted), result::NoAssociatedIndex);
}

TEST_P(CursorKeyTest, RecordGetForKeyWalksEveryRecordOfTheKeyThenAnswersNotFound) {
  const std::uint32_t byTitle = Cursor("ByTitle");
  const std::vector<std::byte> beta = KeyOf(byTitle, 0, "Beta");
  // The flag after the key tells a new search (true) from going on to the next record with that
  // key (false). Unlike SetToKey, this call leaves the cursor on the record it returns, as the
  // read with Current shows.
  ASSERT_EQ(engine.RecordGetForKey(caller, byTitle, true, 0, 0, beta, true, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 20u);
  EXPECT_EQ(Current(byTitle), 20u);
  ASSERT_EQ(engine.RecordGetForKey(caller, byTitle, true, 0, 0, beta, false, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 30u);
  EXPECT_EQ(engine.RecordGetForKey(caller, byTitle, true, 0, 0, beta, false, kLockNone, record),
            result::RecordNotFound);
  // Running out of matches leaves the cursor at the end of the table, not behind the last match.
  // Bravo, 40, follows the second Beta in title order and still is not returned.
  EXPECT_EQ(engine.RecordGetNext(caller, byTitle, kLockNone, record), result::AtEndOfTable);

  // A partial key matches every title it begins; the record form too.
  std::vector<std::uint32_t> ids;
  // True for the first round alone. If it stayed true, the search would start over each time,
  // return 20 again and never end the loop.
  bool first = true;
  while (engine.RecordGetForKey(caller, byTitle, false, 1, 1, Song(0, "B"), first, kLockNone, record) ==
         result::Success) {
    ids.push_back(IdOf(record));
    first = false;
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{20, 30, 40}));
  EXPECT_EQ(engine.RecordGetForKey(caller, byTitle, true, 0, 0, KeyOf(byTitle, 0, "Zulu"), true, kLockNone, record),
            result::RecordNotFound);

  // With a write lock the record found is locked. The key reads of the
  // protocol carry no lock type, so a remote engine's read locks nothing.
  ASSERT_EQ(engine.RecordGetForKey(caller, byTitle, true, 0, 0, beta, true, kLockWrite, record), result::Success);
  bool locked = false;
  ASSERT_EQ(engine.RecordIsLocked(caller, byTitle, kLockWrite, locked), result::Success);
  EXPECT_EQ(locked, !Remote());
}

TEST_P(CursorKeyTest, SwitchToIndexKeepsTheRecordOrStartsAtTheBeginning) {
  const std::uint32_t cursor = Cursor("ByID");
  // The equal search leaves the cursor before 30, and the read after it puts the cursor on the
  // record. Staying on a record across a switch needs a current one.
  ASSERT_EQ(engine.SetToKey(caller, cursor, 0, true, 0, 0, KeyOf(cursor, 30)), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);  // 30 "Beta"

  // By name, staying on the record: the walk goes on along the titles.
  ASSERT_EQ(engine.SwitchToIndex(caller, cursor, "ByTitle", 0, true), result::Success);
  EXPECT_EQ(Current(cursor), 30u);
  std::uint32_t size = 0;
  ASSERT_EQ(engine.GetBookmarkSize(caller, cursor, size), result::Success);
  EXPECT_EQ(size, 21u + 1u + 24u);  // the title key and its null-flag byte
  // The walk now follows the titles from the second Beta, so 20, the first Beta, is already behind
  // it.
  EXPECT_EQ(Rest(cursor), (std::vector<std::uint32_t>{40, 50, 60}));
  // Rest ended off the records, so the cursor goes back onto 60 before the next switch that asks
  // to keep the record.
  ASSERT_EQ(engine.SetToEnd(caller, cursor), result::Success);
  ASSERT_EQ(engine.RecordGetPrev(caller, cursor, kLockNone, record), result::Success);  // 60

  // The sequential index by number, staying on the record.
  ASSERT_EQ(engine.SwitchToIndex(caller, cursor, "", 0, true), result::Success);
  EXPECT_EQ(Current(cursor), 60u);
  EXPECT_EQ(Rest(cursor, false), (std::vector<std::uint32_t>{50, 40, 30, 20, 10}));

  // Not on a record: refused with the flag, the beginning without it.
  EXPECT_EQ(engine.SwitchToIndex(caller, cursor, "ByID", 0, true), result::NoCurrentRecord);
  // With an empty name the number decides: 0 was the sequential order above, and 1 is ByID, as the
  // later switch to that name shows by keeping the range.
  ASSERT_EQ(engine.SwitchToIndex(caller, cursor, "", 1, false), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, cursor, kLockNone, record), result::NoCurrentRecord);
  EXPECT_EQ(Rest(cursor), (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60}));

  // An unknown name and two numbers beyond the table's indexes, the second being the largest
  // 32-bit value. The range set afterwards with ByID keys still works, so the failed switches left
  // the index in place.
  for (const auto& [name, number] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"NoSuchIndex", 0}, {"", 3}, {"", 0xFFFFFFFFu}}) {
    EXPECT_EQ(engine.SwitchToIndex(caller, cursor, name, number, false), result::IndexDoesNotExist);
  }

  // The index already followed: position and range stay.
  ASSERT_EQ(engine.SetRange(caller, cursor, true, {KeyOf(cursor, 20), 0, 0, true}, {KeyOf(cursor, 40), 0, 0, true}),
            result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);  // 20
  ASSERT_EQ(engine.SwitchToIndex(caller, cursor, "ByID", 0, true), result::Success);
  // The cursor stood on 20 in a range from 20 to 40. Had the switch dropped the range, 50 and 60
  // would follow; had it reset the position, 20 would come again.
  EXPECT_EQ(Rest(cursor), (std::vector<std::uint32_t>{30, 40}));
  // Another index drops the range.
  ASSERT_EQ(engine.SwitchToIndex(caller, cursor, "ByTitle", 0, false), result::Success);
  EXPECT_EQ(Count(cursor), 6u);
  EXPECT_EQ(Rest(cursor), (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60}));
}

TEST_P(CursorKeyTest, CompareBookmarksOrdersEndsKeysAndReferences) {
  const std::uint32_t byTitle = Cursor("ByTitle");
  // Aaron separates the two orders. Compared by reference it would come after Alpha, compared by
  // key it comes before, so the cases with this pair show which one is looked at first.
  Insert(byTitle, 70, "Aaron");  // first by title, last by reference
  std::vector<std::byte> bof, eof, aaron, alpha, beta20, beta30, bravo;
  ASSERT_EQ(engine.SetToBegin(caller, byTitle), result::Success);
  ASSERT_EQ(engine.GetBookmark(caller, byTitle, bof), result::Success);
  // The order of the pointers must match the title order: Aaron 70, Alpha 10, Beta 20, Beta 30,
  // Bravo 40. The walk starts at the beginning, whose bookmark was taken just before.
  for (auto* mark : {&aaron, &alpha, &beta20, &beta30, &bravo}) {
    ASSERT_EQ(engine.RecordGetNext(caller, byTitle, kLockNone, record), result::Success);
    ASSERT_EQ(engine.GetBookmark(caller, byTitle, *mark), result::Success);
  }
  ASSERT_EQ(engine.SetToEnd(caller, byTitle), result::Success);
  ASSERT_EQ(engine.GetBookmark(caller, byTitle, eof), result::Success);

  struct Case {
    const char* name;
    const std::vector<std::byte>& first;
    const std::vector<std::byte>& second;
    std::int32_t order;
  };
  const Case cases[] = {
      {"BOF before a record", bof, alpha, -1},
      {"a record after BOF", alpha, bof, 1},
      {"two BOF", bof, bof, 0},
      {"two EOF", eof, eof, 0},
      {"EOF after a record", eof, bravo, 1},
      {"BOF before EOF", bof, eof, -1},
      {"the same record", beta20, beta20, 0},
      {"keys decide before references", aaron, alpha, -1},
      {"keys decide, reversed", alpha, aaron, 1},
      {"equal keys: by reference", beta20, beta30, -1},
      {"equal keys: by reference, reversed", beta30, beta20, 1},
      {"different keys", beta30, bravo, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is none of the possible answers -1, 0 and 1, so a call that succeeds without writing the
    // order fails the case.
    std::int32_t order = 99;
    ASSERT_EQ(engine.CompareBookmarks(caller, byTitle, c.first, c.second, order), result::Success);
    EXPECT_EQ(order, c.order);
  }

  std::vector<std::byte> corrupt = alpha;
  // Flipping one bit of the last byte keeps the length intact, so the bookmark has to be
  // recognised as damaged by its content.
  corrupt.back() ^= std::byte{1};
  std::vector<std::byte> foreign;
  ASSERT_EQ(engine.GetBookmark(caller, Cursor("ByID"), foreign), result::Success);
  std::int32_t order = 99;
  EXPECT_EQ(engine.CompareBookmarks(caller, byTitle, alpha, corrupt, order), result::BookmarkMismatch);
  EXPECT_EQ(engine.CompareBookmarks(caller, byTitle, foreign, alpha, order), result::BookmarkMismatch);
  EXPECT_EQ(engine.CompareBookmarks(caller, byTitle, alpha, {}, order), result::BookmarkMismatch);
  // Three refused comparisons, with a damaged, a foreign and an empty bookmark, leave the output
  // as it was.
  EXPECT_EQ(order, 99);
}

// ---- CursorRangeTest --------------------------------------------------------------------

class CursorRangeTest : public CursorKeyTest {};

// SetRange also places the cursor before the first record of the range, so each case walks forward
// at once without SetToBegin. The same range is then walked backward and counted, since the three
// must agree.
TEST_P(CursorRangeTest, RangesStopTheWalkAtTheirEdgesInBothDirections) {
  const std::uint32_t byId = Cursor("ByID");
  struct Case {
    const char* name;
    TkvKeyRangeEnd start;
    TkvKeyRangeEnd end;
    std::vector<std::uint32_t> ids;
  };
  // Owns the key bytes that the spans in the cases point to, so it must be declared before them
  // and outlive them. The cases ask for 18 keys, below the 32 reserved, so the outer vector does
  // not grow while they are built.
  std::vector<std::vector<std::byte>> keep;
  const auto key = [&](std::uint32_t id) -> std::span<const std::byte> {
    keep.push_back(KeyOf(byId, id));
    return keep.back();
  };
  keep.reserve(32);
  // An exclusive end drops a record just when its key equals the bound: 20 and 40 exclusive leave
  // 30, while 15 and 45 match no record and leave 20, 30, 40. An end given as {} is open.
  const Case cases[] = {
      {"both inclusive", {key(20), 0, 0, true}, {key(40), 0, 0, true}, {20, 30, 40}},
      {"both exclusive", {key(20), 0, 0, false}, {key(40), 0, 0, false}, {30}},
      {"inclusive start, exclusive end", {key(20), 0, 0, true}, {key(40), 0, 0, false}, {20, 30}},
      {"exclusive start, inclusive end", {key(20), 0, 0, false}, {key(40), 0, 0, true}, {30, 40}},
      {"absent keys", {key(15), 0, 0, false}, {key(45), 0, 0, false}, {20, 30, 40}},
      {"only a start", {key(35), 0, 0, true}, {}, {40, 50, 60}},
      {"only an end", {}, {key(30), 0, 0, true}, {10, 20, 30}},
      {"wider than the table", {key(5), 0, 0, true}, {key(99), 0, 0, true}, {10, 20, 30, 40, 50, 60}},
      {"between two records", {key(42), 0, 0, true}, {key(48), 0, 0, true}, {}},
      {"the last record alone", {key(60), 0, 0, true}, {key(60), 0, 0, true}, {60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(engine.SetRange(caller, byId, true, c.start, c.end), result::Success);
    // Holds for the empty range between 42 and 48 as well: the answer is NoCurrentRecord, not the
    // end of the table that a search past the last record gives.
    EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::NoCurrentRecord);
    EXPECT_EQ(Rest(byId), c.ids);
    std::vector<std::uint32_t> back(c.ids.rbegin(), c.ids.rend());
    EXPECT_EQ(WalkBack(byId), back);
    EXPECT_EQ(Count(byId), c.ids.size());
  }
}

TEST_P(CursorRangeTest, PartialAndExclusiveTextEnds) {
  const std::uint32_t byTitle = Cursor("ByTitle");
  struct Case {
    const char* name;
    std::string start;
    std::uint32_t startPartial;
    bool startInclusive;
    std::string end;
    std::uint32_t endPartial;
    std::vector<std::uint32_t> ids;
  };
  // A partial bound takes in or leaves out a whole group of titles. Exclusive Beta drops both 20
  // and 30; exclusive B on one character drops Bravo too and starts at 50; inclusive C on one
  // character reaches Charlie.
  const Case cases[] = {
      {"every title beginning with B", "B", 1, true, "B", 1, {20, 30, 40}},
      {"exclusive start equal to a key", "Beta", 0, false, "", 0, {40, 50, 60}},
      {"exclusive partial start skips every B", "B", 1, false, "", 0, {50, 60}},
      {"from A to every C", "A", 1, true, "C", 1, {10, 20, 30, 40, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named variables, because the range ends refer to these bytes and SetRange reads them after
    // the ends are built.
    const std::vector<std::byte> start = Song(0, c.start);
    const std::vector<std::byte> end = Song(0, c.end);
    TkvKeyRangeEnd from{start, 1, c.startPartial, c.startInclusive};
    TkvKeyRangeEnd to{};
    // A case without an end text keeps the default, which leaves the range open at that side.
    if (!c.end.empty()) to = {end, 1, c.endPartial, true};
    ASSERT_EQ(engine.SetRange(caller, byTitle, false, from, to), result::Success);
    EXPECT_EQ(Rest(byTitle), c.ids);
    std::vector<std::uint32_t> back(c.ids.rbegin(), c.ids.rend());
    EXPECT_EQ(WalkBack(byTitle), back);
  }
}

TEST_P(CursorRangeTest, KeySearchesResetAndOtherCursorsRespectTheRange) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetRange(caller, byId, true, {KeyOf(byId, 20), 0, 0, true}, {KeyOf(byId, 30), 0, 0, true}),
            result::Success);
  // Outside the range, an equal search finds nothing; a greater-or-equal
  // one before the range lands at its beginning.
  EXPECT_EQ(engine.SetToKey(caller, byId, 0, true, 0, 0, KeyOf(byId, 50)), result::RecordNotFound);
  EXPECT_EQ(engine.SetToKey(caller, byId, 0, true, 0, 0, KeyOf(byId, 10)), result::RecordNotFound);
  ASSERT_EQ(engine.SetToKey(caller, byId, 3, true, 0, 0, KeyOf(byId, 5)), result::Success);
  EXPECT_EQ(Rest(byId), (std::vector<std::uint32_t>{20, 30}));
  // A search past the range succeeds although nothing inside can match. The cursor is then at the
  // range's end, so the next read reports the end of the table even though 40 exists.
  ASSERT_EQ(engine.SetToKey(caller, byId, 3, true, 0, 0, KeyOf(byId, 35)), result::Success);
  EXPECT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::AtEndOfTable);
  EXPECT_EQ(engine.RecordGetForKey(caller, byId, true, 0, 0, KeyOf(byId, 40), true, kLockNone, record),
            result::RecordNotFound);
  ASSERT_EQ(engine.RecordGetForKey(caller, byId, true, 0, 0, KeyOf(byId, 30), true, kLockNone, record),
            result::Success);

  // Another cursor standing outside the range: this one takes the crack
  // and walks back into the range.
  const std::uint32_t other = Cursor("ByID");
  ASSERT_EQ(engine.SetToKey(caller, other, 0, true, 0, 0, KeyOf(other, 50)), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, other, kLockNone, record), result::Success);  // 50
  // SetToCursor copies the position of the other cursor, 50, which is beyond this range. The call
  // succeeds, but there is no current record, and going back enters the range at 30.
  ASSERT_EQ(engine.SetToCursor(caller, byId, other), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, byId, kLockNone, record), result::NoCurrentRecord);
  EXPECT_EQ(Rest(byId, false), (std::vector<std::uint32_t>{30, 20}));
  // Inside the range it is taken as it is.
  ASSERT_EQ(engine.SetToKey(caller, other, 0, true, 0, 0, KeyOf(other, 20)), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, other, kLockNone, record), result::Success);
  ASSERT_EQ(engine.SetToCursor(caller, byId, other), result::Success);
  EXPECT_EQ(Current(byId), 20u);

  // Dropping the range keeps the position; the walk then leaves it.
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 30
  ASSERT_EQ(engine.ResetRange(caller, byId), result::Success);
  EXPECT_EQ(Current(byId), 30u);
  EXPECT_EQ(Rest(byId), (std::vector<std::uint32_t>{40, 50, 60}));
  EXPECT_EQ(Count(byId), 6u);
}

TEST_P(CursorRangeTest, WritesOutsideTheRangeKeepTheWalkInsideIt) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetRange(caller, byId, true, {KeyOf(byId, 20), 0, 0, true}, {KeyOf(byId, 30), 0, 0, true}),
            result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 20
  // The new record is current, but the walk goes on from 20.
  Insert(byId, 70, "Echo");
  // Two positions are involved after this insert: the record the cursor reads, 70, and the place
  // in the range the walk goes on from, 20. The next move therefore gives 30 and not the end.
  EXPECT_EQ(Current(byId), 70u);
  EXPECT_EQ(Rest(byId), (std::vector<std::uint32_t>{30}));
  // A record changed to a key past the end: the walk goes on from where
  // it was and finds the range exhausted.
  ASSERT_EQ(engine.RecordGetPrev(caller, byId, kLockNone, record), result::Success);  // 30
  ASSERT_EQ(engine.RecordModify(caller, byId, Song(80, "Moved"), false), result::Success);
  EXPECT_EQ(Current(byId), 80u);
  EXPECT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::AtEndOfTable);
  // The record that was 30 now has the key 80 and lies outside the range, which leaves 20 as the
  // one record between the ends.
  EXPECT_EQ(WalkBack(byId), (std::vector<std::uint32_t>{20}));
}

// ---- CursorFilterTest ---------------------------------------------------------------------

// On the stepping clock: a time-out is reached after a known number of
// rejected records. Filters without a time-out never look at the clock.
class CursorFilterTest : public KeyFixture {
 protected:
  CursorFilterTest() : KeyFixture(true) {}
  void SetUp() override {
    KeyFixture::SetUp();
    InsertSongs();
  }
};

TEST_P(CursorFilterTest, AFilterHidesRecordsFromWalksSearchesAndCounts) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetFilter(caller, byId, IdFilter(kGt, 25), 0), result::Success);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{30, 40, 50, 60}));
  EXPECT_EQ(WalkBack(byId), (std::vector<std::uint32_t>{60, 50, 40, 30}));
  EXPECT_EQ(Count(byId), 4u);

  // Key searches test the filter too.
  EXPECT_EQ(engine.SetToKey(caller, byId, 0, true, 0, 0, KeyOf(byId, 20)), result::RecordNotFound);
  // Here the failed search leaves the cursor at the end: the key 20 exists, but the filter rejects
  // its record. An equal search for a key that does not exist leaves it before the first record
  // instead.
  EXPECT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::AtEndOfTable);
  ASSERT_EQ(engine.SetToKey(caller, byId, 3, true, 0, 0, KeyOf(byId, 15)), result::Success);
  EXPECT_EQ(Rest(byId), (std::vector<std::uint32_t>{30, 40, 50, 60}));
  const std::uint32_t byTitle = Cursor("ByTitle");
  ASSERT_EQ(engine.SetFilter(caller, byTitle, IdFilter(kGt, 25), 0), result::Success);
  ASSERT_EQ(engine.RecordGetForKey(caller, byTitle, false, 1, 0, Song(0, "Beta"), true, kLockNone, record),
            result::Success);
  // Both 20 and 30 are titled Beta. The filter rejects 20, so the search goes on to the next
  // record with the same key.
  EXPECT_EQ(IdOf(record), 30u);

  // With a range as well: both narrow the count; the position stays.
  ASSERT_EQ(engine.SetRange(caller, byId, true, {KeyOf(byId, 20), 0, 0, true}, {KeyOf(byId, 50), 0, 0, true}),
            result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 40
  // The range lets through 20, 30, 40, 50 and the filter then rejects 20, which leaves three. The
  // cursor stands on 40 meanwhile, and the checks below find it there still.
  EXPECT_EQ(Count(byId), 3u);
  EXPECT_EQ(Current(byId), 40u);
  EXPECT_EQ(Rest(byId), (std::vector<std::uint32_t>{50}));

  // Removed: an empty block, or one whose size field says 10 or less.
  std::vector<std::byte> headerOnly = IdFilter(kGt, 25);
  Put16(headerOnly, 2, 10);
  for (const std::vector<std::byte>& none : {std::vector<std::byte>{}, headerOnly}) {
    // The filter is set anew in each round. Without that, the second round would start with no
    // filter and count six records whatever the block did.
    ASSERT_EQ(engine.SetFilter(caller, byTitle, IdFilter(kGt, 25), 0), result::Success);
    ASSERT_EQ(engine.SetFilter(caller, byTitle, none, 0), result::Success);
    EXPECT_EQ(Walk(byTitle).size(), 6u);
  }
}

TEST_P(CursorFilterTest, AMalformedBlockIsRefusedAndLeavesNoFilter) {
  const std::uint32_t byId = Cursor("ByID");
  // Three blocks, each with one thing wrong: the version, a field number the table lacks, and a
  // size of 200 in a block of 54 bytes.
  std::vector<std::byte> wrongVersion = IdFilter(kEq, 30);
  Put16(wrongVersion, 0, 99);
  std::vector<std::byte> noSuchField = IdFilter(kEq, 30);
  Put16(noSuchField, 34, 9);
  std::vector<std::byte> sizeBeyondBlock = IdFilter(kEq, 30);
  Put16(sizeBeyondBlock, 2, 200);
  for (const auto& bad : {wrongVersion, noSuchField, sizeBeyondBlock}) {
    // A valid filter is in force before each bad one. It would let just 30 through, so a walk of
    // six records shows that the refused call also removed the filter it was meant to replace.
    ASSERT_EQ(engine.SetFilter(caller, byId, IdFilter(kEq, 30), 0), result::Success);
    EXPECT_EQ(engine.SetFilter(caller, byId, bad, 0), result::InvalidFilter);
    EXPECT_EQ(Walk(byId).size(), 6u);
  }
  EXPECT_EQ(engine.OverrideFilter(caller, byId, wrongVersion, 0), result::InvalidFilter);
  EXPECT_EQ(Count(byId), 6u);
}

TEST_P(CursorFilterTest, AnOverrideNarrowsForwardWalksAndIsRestored) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetFilter(caller, byId, IdFilter(kGt, 25), 0), result::Success);
  // Going forward a record must pass both filters: above 25 and below 55 leaves 30, 40, 50. Going
  // backward 25 no longer counts, so 20 and 10 appear as well.
  ASSERT_EQ(engine.OverrideFilter(caller, byId, IdFilter(kLt, 55), 0), result::Success);
  // Forward: the override and the filter it replaced; backward: the
  // override alone.
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{30, 40, 50}));
  EXPECT_EQ(WalkBack(byId), (std::vector<std::uint32_t>{50, 40, 30, 20, 10}));
  ASSERT_EQ(engine.RestoreFilter(caller, byId), result::Success);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{30, 40, 50, 60}));
  EXPECT_EQ(WalkBack(byId), (std::vector<std::uint32_t>{60, 50, 40, 30}));
  // An override with no filter lets the saved one still judge forward walks.
  ASSERT_EQ(engine.OverrideFilter(caller, byId, {}, 0), result::Success);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{30, 40, 50, 60}));
  EXPECT_EQ(WalkBack(byId).size(), 6u);
}

TEST_P(CursorFilterTest, RecordsThatNoLongerPassCannotBeReadChangedOrDeleted) {
  const std::uint32_t filtered = Cursor("ByTitle");
  ASSERT_EQ(engine.SetFilter(caller, filtered, IdFilter(kGt, 25), 0), result::Success);
  ASSERT_EQ(engine.SetToKey(caller, filtered, 0, false, 1, 0, Song(0, "Bravo")), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, filtered, kLockNone, record), result::Success);  // 40
  // Another cursor moves the record's ID below the filter's bound.
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.SetToKey(caller, byId, 0, true, 0, 0, KeyOf(byId, 40)), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  // The title stays Bravo, so the key the filtered cursor stands on is still valid and the record
  // can be found there. What changes is the filter's verdict, as 24 is not above 25.
  ASSERT_EQ(engine.RecordModify(caller, byId, Song(24, "Bravo"), false), result::Success);

  EXPECT_EQ(engine.RecordGet(caller, filtered, kLockWrite, record), result::NoCurrentRecord);
  // Starts as true, so the false expected below must come from the engine. The question is asked
  // through byId, which stands on the same record and has no filter.
  bool locked = true;
  ASSERT_EQ(engine.RecordIsLocked(caller, byId, kLockWrite, locked), result::Success);
  EXPECT_FALSE(locked);  // the lock just taken was given back
  // The new content, ID 41, would pass the filter. The call is refused all the same, because the
  // stored record with ID 24 is the one that counts.
  EXPECT_EQ(engine.RecordModify(caller, filtered, Song(41, "Bravo"), false), result::NoCurrentRecord);
  std::vector<std::byte> deleted;
  EXPECT_EQ(engine.RecordDelete(caller, filtered, 0, deleted), result::NoCurrentRecord);
  // Neither refused call touched the table: 24 is still there and no 41 has appeared.
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{10, 20, 24, 30, 50, 60}));
  std::vector<std::byte> key;
  EXPECT_EQ(engine.RecordExtractKey(caller, filtered, true, {}, key), result::NoCurrentRecord);
}

TEST_P(CursorFilterTest, ATimeOutWhileSkippingRecordsAnswers15444) {
  const std::uint32_t byId = Cursor("ByID");
  // The forty inserts go into one transaction, which is committed before the filter is set.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  for (std::uint32_t id = 101; id <= 140; ++id) Insert(byId, id, "T");
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  // The clock moves 10 ms per look: 100 ms run out long before the 45
  // records before the match are skipped.
  ASSERT_EQ(engine.SetFilter(caller, byId, IdFilter(kEq, 140), 100), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, byId), result::Success);
  EXPECT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::FilterTimedOut);
  // The time-out applies wherever records are skipped, not just in plain walks. This search starts
  // at 10 and the count below covers the table, and both have to pass over rejected records.
  EXPECT_EQ(engine.SetToKey(caller, byId, 3, false, 0, 0, Song(1, "")), result::FilterTimedOut);
  std::uint32_t count = 0;
  EXPECT_EQ(engine.GetTableRecCount(caller, byId, count), result::FilterTimedOut);
  // Without a time-out (0) the walk reaches the match.
  ASSERT_EQ(engine.SetFilter(caller, byId, IdFilter(kEq, 140), 0), result::Success);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{140}));
  // A generous one, too.
  ASSERT_EQ(engine.SetFilter(caller, byId, IdFilter(kEq, 140), 1'000'000), result::Success);
  EXPECT_EQ(Walk(byId), (std::vector<std::uint32_t>{140}));
}

TEST_P(CursorFilterTest, ACountingWalkEndsAtTheOperationDeadlineAndKeepsThePosition) {
  const std::uint32_t byId = Cursor("ByID");
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  for (std::uint32_t id = 101; id <= 300; ++id) Insert(byId, id, "T");
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  // Open at the end, the range holds 205 of the 206 records: the six songs without 10, and the 200
  // just added.
  ASSERT_EQ(engine.SetRange(caller, byId, true, {KeyOf(byId, 20), 0, 0, true}, {}), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);  // 20
  // 1 s on a clock that moves 10 ms per look: far fewer looks than the
  // 205 steps of the walk.
  ASSERT_EQ(engine.CursorSetTimeout(caller, byId, 1000), result::Success);
  std::uint32_t count = 0;
  EXPECT_EQ(engine.GetTableRecCount(caller, byId, count), result::TimeAllottedExceeded);
  // A count that was cut off is not reported as a partial number; the output keeps its 0.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Current(byId), 20u);
  // The deadline belongs to a single operation. After the failed count the next read has its full
  // time again and carries on from 20.
  EXPECT_EQ(engine.RecordGetNext(caller, byId, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 30u);
  // Without the range the header's count needs no walk.
  ASSERT_EQ(engine.ResetRange(caller, byId), result::Success);
  EXPECT_EQ(Count(byId), 206u);
}

// ---- clones -------------------------------------------------------------------------------

TEST_P(CursorKeyTest, CursorCloneCopiesPositionRangeAndFilterAndGoesItsOwnWay) {
  const std::uint32_t source = Cursor("ByID");
  ASSERT_EQ(engine.SetRange(caller, source, true, {KeyOf(source, 20), 0, 0, true}, {KeyOf(source, 50), 0, 0, true}),
            result::Success);
  ASSERT_EQ(engine.SetFilter(caller, source, IdFilter(kGt, 25), 0), result::Success);
  // The first record in the range is 20, but the filter rejects it, so the cursor comes to stand
  // on 30.
  ASSERT_EQ(engine.RecordGetNext(caller, source, kLockNone, record), result::Success);  // 30

  std::uint32_t clone = 0;
  ASSERT_EQ(engine.CursorClone(caller, source, kOpenReadWrite, clone), result::Success);
  ASSERT_NE(clone, 0u);
  ASSERT_NE(clone, source);
  EXPECT_EQ(Current(clone), 30u);
  EXPECT_EQ(Count(clone), 3u);
  // Shows that both limits were copied: 60 is missing because the range ends at 50. The clone is
  // now at its end, while the source must still read 30.
  EXPECT_EQ(Rest(clone), (std::vector<std::uint32_t>{40, 50}));  // range end and filter
  // The source did not move.
  EXPECT_EQ(Current(source), 30u);
  // Changes to the clone's filter and range are its own.
  ASSERT_EQ(engine.SetFilter(caller, clone, {}, 0), result::Success);
  ASSERT_EQ(engine.ResetRange(caller, clone), result::Success);
  EXPECT_EQ(Count(clone), 6u);
  // Removing the filter and range from the clone raises its count to six. The source still counts
  // 30, 40 and 50, so the two do not share these settings.
  EXPECT_EQ(Count(source), 3u);
  // Writable as asked, and closed on its own.
  Insert(clone, 70, "Echo");
  ASSERT_EQ(engine.CursorClose(caller, clone), result::Success);
  EXPECT_EQ(engine.RecordGet(caller, clone, kLockNone, record), result::UnknownCursorId);
  // Closing the clone leaves the source usable and on 30. The record 70 added through the clone
  // lies beyond the source's range and does not show up here.
  EXPECT_EQ(Rest(source), (std::vector<std::uint32_t>{40, 50}));

  // Read-only when asked so, or when the source is.
  std::uint32_t reader = 0;
  ASSERT_EQ(engine.CursorClone(caller, source, kOpenReadOnly, reader), result::Success);
  EXPECT_EQ(engine.RecordInsert(caller, reader, kLockNone, Song(80, "F")), result::TableReadOnly);
  std::uint32_t readerClone = 0;
  ASSERT_EQ(engine.CursorClone(caller, reader, kOpenReadWrite, readerClone), result::Success);
  // A clone cannot gain rights its source lacks: read-write was asked for, but the source was
  // opened read-only, so the insert is refused.
  EXPECT_EQ(engine.RecordInsert(caller, readerClone, kLockNone, Song(80, "F")), result::TableReadOnly);
  EXPECT_EQ(engine.CursorClone(caller, 999999, kOpenReadWrite, clone), result::UnknownCursorId);
}

// The tests run once for each engine binding. gtest files them under the class named in TEST_P, so
// CursorRangeTest needs its own line although it derives from CursorKeyTest, and it does not run
// that class's tests again.
INSTANTIATE_TEST_SUITE_P(Engines, CursorFilterTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);
INSTANTIATE_TEST_SUITE_P(Engines, CursorKeyTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);
INSTANTIATE_TEST_SUITE_P(Engines, CursorRangeTest, ::testing::ValuesIn(test::EngineBindings()), test::BindingParamName);

}  // namespace
}  // namespace tabulon
