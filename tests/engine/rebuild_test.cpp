// Pack, reindex and the background count through the engine: what a run
// leaves, its status, and the mends of the rebuild operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "engine/rebuild_status.h"
#include "engine/api/wire_records.h"
#include "storage/filter_builder.h"
#include "rebuild_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;

// Adds nothing to the fixture but a suite name. The tests start an operation, follow it through
// WaitFinished or the engine's run count, and then compare records, index order, folder contents
// and status with what stood there before.
class RebuildTest : public RebuildFixture {};

TEST_F(RebuildTest, APackKeepsEveryRecordDropsTheDeletedSpaceAndLeavesNothingElse) {
  Fill(600);
  // Keeps the ids divisible by three: 600 / 3 = 200 records, the count expected in every status
  // field below.
  DeleteWhere([](std::uint32_t id) { return id % 3 != 0; });
  const std::vector<std::uint32_t> before = Ids();
  ASSERT_EQ(before.size(), 200u);
  // Measured after the deletes, so the comparison further down shows the space that the pack
  // itself gave back.
  const auto oldSize = std::filesystem::file_size(folder + "/SONGS.KV2");

  const std::uint32_t id = Pack();
  ASSERT_NE(id, kNoRebuild);
  const TkvRebuildStatusRecord status = WaitFinished(id);
  EXPECT_EQ(status.errorCode, result::Success);
  EXPECT_EQ(status.totalRecords, 200u);
  EXPECT_EQ(status.recordsRead, 200u);
  EXPECT_EQ(status.recordsWritten, 200u);
  EXPECT_EQ(status.percentDone, 100u);
  // A finished status is reported exactly once.
  std::vector<std::byte> bytes;
  bool present = true;
  EXPECT_EQ(engine.GetRebuildStatus(caller, id, client, bytes, present), result::Success);
  EXPECT_FALSE(present);

  EXPECT_EQ(Ids(), before);
  EXPECT_EQ(Ids("ByTitle").size(), 200u);
  EXPECT_LT(std::filesystem::file_size(folder + "/SONGS.KV2"), oldSize);
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_THAT(CheckFolder(), IsEmpty());
  // The run may leave the engine's count a little after its status can be read, so this is polled
  // before the next pack starts.
  EXPECT_TRUE(Eventually([&] { return engine.RebuildRunCount() == 0; }));
  // The next pack succeeds too.
  EXPECT_EQ(WaitFinished(Pack()).errorCode, result::Success);
  EXPECT_EQ(Ids(), before);
}

TEST_F(RebuildTest, PackingAnEmptyTableSwapsInAnEmptyTable) {
  // The percentage is left unchecked, because RebuildPercent keeps the previous value while the
  // total is 0.
  const TkvRebuildStatusRecord status = WaitFinished(Pack());
  EXPECT_EQ(status.errorCode, result::Success);
  EXPECT_EQ(status.totalRecords, 0u);
  EXPECT_EQ(status.recordsRead, 0u);
  EXPECT_EQ(status.recordsWritten, 0u);
  EXPECT_THAT(Ids(), IsEmpty());
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// Mend: the Part hands a finished status to whichever client asks first.
TEST_F(RebuildTest, AnotherClientsStatusAnswersNotPresentAndStaysForItsOwner) {
  Fill(20);
  const std::uint32_t id = Pack();
  const std::uint32_t other = AddClient(engine);
  const TkvCaller otherCaller = TkvCaller::Client(other);
  // Waits on the run count and not on the status, since WaitFinished would use up the very status
  // whose survival is tested.
  ASSERT_TRUE(Eventually([&] { return engine.RebuildRunCount() == 0; }));
  std::vector<std::byte> bytes;
  // Preset to true, so that only an answer from the engine can turn it false.
  bool present = true;
  EXPECT_EQ(engine.GetRebuildStatus(otherCaller, id, other, bytes, present), result::Success);
  EXPECT_FALSE(present);
  EXPECT_TRUE(bytes.empty());
  // Naming the owner's client from the other caller finds no client.
  EXPECT_EQ(engine.GetRebuildStatus(otherCaller, id, client, bytes, present), result::UnknownClientId);
  // The owner still receives the final status, so neither request above has taken it.
  EXPECT_EQ(WaitFinished(id).errorCode, result::Success);
}

TEST_F(RebuildTest, AClientsStatusesGoWithItButItsPackStillFinishes) {
  Fill(50);
  probe.HoldAt({5});
  const std::uint32_t id = Pack();
  ASSERT_TRUE(probe.WaitHeld());
  // The pack is held at this moment. Removing the client succeeds and does not cancel the pack,
  // unlike the background count further down, which ends with its client.
  ASSERT_EQ(engine.ClientRemove(caller, client), result::Success);
  probe.Release();
  // The client that could ask for the status is gone, so the end of the run is seen through the
  // engine's count.
  ASSERT_TRUE(Eventually([&] { return engine.RebuildRunCount() == 0; }));
  // The pack went on to its end under the client's name.
  client = AddClient(engine);
  caller = TkvCaller::Client(client);
  db = Open("DB1");
  EXPECT_EQ(Ids().size(), 50u);
  EXPECT_THAT(Leftovers(), IsEmpty());
  std::vector<std::byte> bytes;
  bool present = true;
  EXPECT_EQ(engine.GetRebuildStatus(caller, id, client, bytes, present), result::Success);
  EXPECT_FALSE(present);
}

TEST_F(RebuildTest, PackingATableAnotherClientHasOpenWaitsForTheTimeOutAndAnswersMinusOne) {
  Fill(5);
  const std::uint32_t other = AddClient(engine);
  std::uint32_t otherDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(TkvCaller::Client(other), other, "DB1", kOpenReadWrite, kShareShared, 0, otherDb),
            result::Success);
  std::uint32_t cursor = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t number = 0;
  // This cursor stays open to the end of the test, so the pack cannot get the table to itself.
  ASSERT_EQ(engine.OpenTable(TkvCaller::Client(other), otherDb, "SONGS", "", 0, kOpenReadWrite, kShareShared, 0,
                             cursor, dictionary, number),
            result::Success);
  // Shortened so that the pack gives up soon instead of waiting out the usual time.
  ASSERT_EQ(engine.DatabaseSetTimeout(caller, db, 100), result::Success);
  std::uint32_t id = 0;
  EXPECT_NE(engine.PackTable(caller, db, "SONGS", id), result::Success);
  EXPECT_EQ(id, kNoRebuild);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// Mend: the Part's pack reset the counter to the largest live value and
// so reissued the numbers of deleted records.
TEST_F(RebuildTest, APackKeepsTheCounterPastDeletedNumbers) {
  Fill(10);
  // Removes 8, 9 and 10, so the largest live number is 7 while the counter stands at 10.
  DeleteWhere([](std::uint32_t id) { return id > 7; });
  ASSERT_EQ(WaitFinished(Pack()).errorCode, result::Success);
  const std::uint32_t cursor = Cursor();
  // An ID of 0 asks the engine for the next number. It must be 11; a counter taken from the live
  // records would give 8.
  ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, Song(0, "After", 2000)), result::Success);
  EXPECT_EQ(Ids().back(), 11u);
}

// Each start checks the name as the calling client before anything opens:
// the configuration tables answer 10498, even to an administrator.
TEST_F(RebuildTest, EveryStartRefusesAConfigurationTable) {
  std::uint32_t home = 0;
  // Opened in the engine's own name for this client, so the handle exists and the refusals below
  // come from the starts, not from the opening.
  ASSERT_EQ(engine.DatabaseOpenNoAlias(TkvCaller::Internal(client), client, Home(), kOpenReadWrite, kShareShared, 0,
                                       home),
            result::Success);
  // A save makes sure the table exists.
  ASSERT_EQ(engine.Configuration().SaveAliases(), result::Success);
  ASSERT_TRUE(Exists(Home() + "/KVSALIAS.KV2"));
  const auto before = FolderFiles(Home());
  std::uint32_t id = 0;
  EXPECT_EQ(engine.PackTable(caller, home, "KVSALIAS", id), result::InsufficientRights);
  EXPECT_EQ(id, kNoRebuild);
  // The table name is recognised without regard to upper and lower case.
  EXPECT_EQ(engine.PackTable(caller, home, "kvsalias", id), result::InsufficientRights);
  EXPECT_EQ(engine.ReindexTable(caller, home, "KVSALIAS", "", 0, id), result::InsufficientRights);
  // The stream is no dictionary, yet the answer is about rights: the name is checked before the
  // stream is judged. The empty descriptor and the unknown index in the next two calls show the
  // same order.
  EXPECT_EQ(engine.RestructureTable(caller, home, "KVSALIAS", SmallStream("X"), {}, id), result::InsufficientRights);
  EXPECT_EQ(engine.AddIndex(caller, home, 0, "KVSALIAS", {}), result::InsufficientRights);
  EXPECT_EQ(engine.DropIndex(caller, home, 0, "KVSALIAS", "X", 1), result::InsufficientRights);
  EXPECT_EQ(id, kNoRebuild);
  // A refused start must not leave even a temporary file in the home folder.
  EXPECT_EQ(FolderFiles(Home()), before);
}

TEST_F(RebuildTest, AReindexRebuildsTheIndexFromTheRecords) {
  Fill(300);
  // Drops 42 of the 300 records, so the rebuilt index has to hold 258 keys.
  DeleteWhere([](std::uint32_t id) { return id % 7 == 0; });
  const std::vector<std::uint32_t> byTitle = Ids("ByTitle");
  std::uint32_t id = 0;
  ASSERT_EQ(engine.ReindexTable(caller, db, "SONGS", "ByTitle", 0, id), result::Success);
  const TkvRebuildStatusRecord status = WaitFinished(id);
  EXPECT_EQ(status.errorCode, result::Success);
  EXPECT_EQ(status.recordsWritten, byTitle.size());
  EXPECT_EQ(Ids("ByTitle"), byTitle);
  EXPECT_THAT(CheckFolder(), IsEmpty());
  // By number too, the sequential index included.
  ASSERT_EQ(engine.ReindexTable(caller, db, "SONGS", "", 0, id), result::Success);
  EXPECT_EQ(WaitFinished(id).errorCode, result::Success);
  EXPECT_THAT(CheckFolder(), IsEmpty());
  // The records were inserted in id order and some then deleted, so both walks must meet the same
  // ids in the same order.
  EXPECT_EQ(Ids(""), Ids("ByID"));
}

TEST_F(RebuildTest, AnUnknownIndexFailsTheStart) {
  std::uint32_t id = 0;
  EXPECT_EQ(engine.ReindexTable(caller, db, "SONGS", "NoSuch", 0, id), result::IndexDoesNotExist);
  EXPECT_EQ(id, kNoRebuild);
  // The layout has indexes 0 to 2, so number 9 names none.
  EXPECT_EQ(engine.ReindexTable(caller, db, "SONGS", "", 9, id), result::IndexDoesNotExist);
}

TEST_F(RebuildTest, TheBackgroundCountCountsWhatTheRangeLetsThrough) {
  Fill(100);
  const std::uint32_t cursor = Cursor("SONGS", "ByID");
  std::uint32_t id = 0;
  // Without range and filter the header's count, at once.
  ASSERT_EQ(engine.GetTableRecCountAsync(caller, cursor, id), result::Success);
  TkvRebuildStatusRecord status = WaitFinished(id);
  EXPECT_EQ(status.recordsWritten, 100u);
  EXPECT_EQ(status.errorCode, result::Success);
  // With a range: ids 10 to 29.
  const std::vector<std::byte> from = Song(10, "", 0);
  const std::vector<std::byte> to = Song(29, "", 0);
  ASSERT_EQ(engine.SetRange(caller, cursor, false, {from, 1, 0, true}, {to, 1, 0, true}), result::Success);
  ASSERT_EQ(engine.GetTableRecCountAsync(caller, cursor, id), result::Success);
  status = WaitFinished(id);
  EXPECT_EQ(status.errorCode, result::Success);
  // Both ends are included: 29 - 10 + 1 = 20. The total stays at the table's 100, so it tells how
  // many records there are and not how many the range holds.
  EXPECT_EQ(status.recordsWritten, 20u);
  EXPECT_EQ(status.totalRecords, 100u);
  // The client's cursor is where it was.
  std::vector<std::byte> record;
  // Still delivers the first record of the range. Had the count moved the client's own cursor, a
  // later record or the end would come instead.
  ASSERT_EQ(engine.RecordGetNext(caller, cursor, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 10u);
}

// Songs of one year: a filter on the third field.
std::vector<std::byte> YearIs(std::int32_t year) {
  TkvFilterBuilder b;
  std::byte value[4];
  std::memcpy(value, &year, 4);
  // The filter counts fields from one, so 3 is Year here, while GetField and the index descriptors
  // call the same field 2.
  return b.Build(b.Compare(TkvFilterOp::Equal, b.Field(3), b.Constant(kvtInt32, value)));
}

TEST_F(RebuildTest, TheBackgroundCountTakesTheFilterAndCountsOnlyWhatIsCommitted) {
  Fill(100);  // years 1950 + id % 70: 1957 for ids 7 and 77
  const std::uint32_t cursor = Cursor("SONGS", "ByID");
  ASSERT_EQ(engine.SetFilter(caller, cursor, YearIs(1957), 0), result::Success);
  std::uint32_t id = 0;
  ASSERT_EQ(engine.GetTableRecCountAsync(caller, cursor, id), result::Success);
  TkvRebuildStatusRecord status = WaitFinished(id);
  EXPECT_EQ(status.errorCode, result::Success);
  EXPECT_EQ(status.recordsWritten, 2u);

  // A song of that year the client has not committed yet is not counted.
  const std::uint32_t writer = Cursor();
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  ASSERT_EQ(engine.RecordInsert(caller, writer, kLockNone, Song(0, "Pending", 1957)), result::Success);
  // Started while the client's transaction is open. Although the run belongs to the same client,
  // it counts the committed state and leaves the pending song out.
  ASSERT_EQ(engine.GetTableRecCountAsync(caller, cursor, id), result::Success);
  status = WaitFinished(id);
  EXPECT_EQ(status.recordsWritten, 2u);
  ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  ASSERT_EQ(engine.GetTableRecCountAsync(caller, cursor, id), result::Success);
  // The commit makes the third song of 1957 visible, so the same filter now finds ids 7 and 77 and
  // the new one.
  EXPECT_EQ(WaitFinished(id).recordsWritten, 3u);
}

TEST_F(RebuildTest, ABackgroundCountStopsWhenItsClientIsFreed) {
  Fill(100);
  const std::uint32_t cursor = Cursor("SONGS", "ByID");
  // Without a filter or range the count would come from the header at once, and there would be no
  // walk over the records for the probe to hold.
  ASSERT_EQ(engine.SetFilter(caller, cursor, YearIs(1957), 0), result::Success);
  probe.HoldAt({1});
  std::uint32_t id = 0;
  ASSERT_EQ(engine.GetTableRecCountAsync(caller, cursor, id), result::Success);
  ASSERT_TRUE(probe.WaitHeld());
  // The run is never released: only the stop asked by freeing the client
  // lets it end.
  ASSERT_EQ(engine.ClientRemove(caller, client), result::Success);
  EXPECT_TRUE(Eventually([&] { return engine.RebuildRunCount() == 0; }));
  EXPECT_EQ(probe.Cancels(), 1);
  // Record 1 is where the run was held. Nothing after it was read, so the stop took effect before
  // the next record.
  EXPECT_EQ(probe.Reads(), (std::vector<std::uint32_t>{1}));
  client = AddClient(engine);
  caller = TkvCaller::Client(client);
  std::vector<std::byte> bytes;
  bool present = true;
  EXPECT_EQ(engine.GetRebuildStatus(caller, id, client, bytes, present), result::Success);
  EXPECT_FALSE(present);
}

// ---- adding and dropping indexes ------------------------------------------------------------

TkvIndexDesc YearIndex(const std::string& name, bool allowDuplicates, std::int32_t file = 1) {
  TkvIndexDesc desc;
  desc.name = name;
  desc.fileNumber = file;
  desc.fieldCount = 1;
  // Fields are numbered from zero in a descriptor, so 2 is Year.
  desc.keyFields = {2};
  desc.helperNames = {""};
  desc.allowDuplicates = allowDuplicates;
  return desc;
}

// Unpacks a saved dictionary and returns the index names in the layout's order, so callers can
// check both which indexes exist and where they stand.
std::vector<std::string> IndexNames(const std::vector<std::byte>& stream) {
  TkvDataDictionary layout;
  LoadDictionary(layout, stream);
  std::vector<std::string> names;
  for (const TkvIndexDesc& index : layout.Indexes()) names.push_back(index.name);
  return names;
}

TEST_F(RebuildTest, AnAddedIndexIsBuiltFromTheRecordsAndADroppedOneIsGone) {
  Fill(120);
  // A cursor of 0 means that the table is given by name; the later test also changes indexes
  // through an open cursor.
  ASSERT_EQ(engine.AddIndex(caller, db, 0, "SONGS", SaveIndexDescriptor(YearIndex("ByYear", true))), result::Success);
  std::vector<std::byte> stream;
  ASSERT_EQ(engine.GetTableDictionary(caller, db, "SONGS", stream), result::Success);
  EXPECT_EQ(IndexNames(stream).back(), "ByYear");
  EXPECT_THAT(CheckFolder(), IsEmpty());
  // The walk along it runs by year.
  const std::uint32_t cursor = Cursor("SONGS", "ByYear");
  std::vector<std::byte> record;
  // Lies below every year in the table, so the first comparison passes.
  std::int32_t last = -1;
  int seen = 0;
  while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
    std::int32_t year = 0;
    std::byte bytes[4];
    layout.GetField(record, 2, bytes);
    std::memcpy(&year, bytes, 4);
    // Equal neighbours are allowed: 120 records share at most 70 different years, so some must
    // repeat.
    EXPECT_LE(last, year);
    last = year;
    ++seen;
  }
  EXPECT_EQ(seen, 120);
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);

  ASSERT_EQ(engine.DropIndex(caller, db, 0, "SONGS", "ByTitle", 0), result::Success);
  ASSERT_EQ(engine.GetTableDictionary(caller, db, "SONGS", stream), result::Success);
  // ByTitle stood before ByYear, so its removal moves ByYear one place down. The walk below checks
  // that the moved index still reaches all 120 records.
  EXPECT_EQ(IndexNames(stream), (std::vector<std::string>{"Sequential Access Index", "ByID", "ByYear"}));
  EXPECT_THAT(CheckFolder(), IsEmpty());
  EXPECT_EQ(Ids("ByYear").size(), 120u);
}

TEST_F(RebuildTest, IndexChangesAnswerThePartsCodesAndChangeNothingWhenRefused) {
  Fill(30);
  std::vector<std::byte> before;
  ASSERT_EQ(engine.GetTableDictionary(caller, db, "SONGS", before), result::Success);
  TkvIndexDesc noKind = YearIndex("NoKind", true);
  // The field count and both lists are emptied together, so the descriptor describes no kind of
  // index and does not merely contradict itself.
  noKind.fieldCount = 0;
  noKind.keyFields.clear();
  noKind.helperNames.clear();
  TkvIndexDesc badField = YearIndex("BadField", true);
  // The layout has the fields 0 to 2, so 9 points past its end.
  badField.keyFields = {9};
  const std::vector<std::byte> garbage = {std::byte{6}, std::byte{40}};
  struct Case {
    const char* what;
    std::vector<std::byte> descriptor;
    std::int32_t expected;
  };
  // The name in use differs from ByTitle only in letter case and is still taken as the same. The
  // default file number 1 is accepted elsewhere, so 5 is the sole reason for the refusal of
  // NoFile.
  const Case cases[] = {
      {"no kind", SaveIndexDescriptor(noKind), result::InvalidIndexType},
      {"a name in use", SaveIndexDescriptor(YearIndex("bytitle", true)), result::IndexAlreadyExists},
      {"a field that does not exist", SaveIndexDescriptor(badField), result::InvalidIndexDescriptor},
      {"a file that does not exist", SaveIndexDescriptor(YearIndex("NoFile", true, 5)), result::InvalidIndexDescriptor},
      {"bytes that are no descriptor", garbage, result::InvalidIndexDescriptor},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.AddIndex(caller, db, 0, "SONGS", c.descriptor), c.expected) << c.what;
  }
  // A unique index over a field whose values repeat fails as it is built.
  Fill(80);  // the years repeat now (1950 + id % 70)
  // Taken after the second Fill, which changes the files itself, so that the comparison below
  // covers the failed unique index alone.
  const auto filled = FolderFiles(folder);
  std::vector<std::byte> now;
  ASSERT_EQ(engine.GetTableDictionary(caller, db, "SONGS", now), result::Success);
  // Five refusals later the dictionary still equals the first one; adding records does not alter
  // it either.
  EXPECT_EQ(now, before);
  // This descriptor is valid, so the failure appears only while keys are added: 110 records cannot
  // have different years out of 70. What was already built has to be undone, down to the bytes of
  // the files.
  EXPECT_EQ(engine.AddIndex(caller, db, 0, "SONGS", SaveIndexDescriptor(YearIndex("UniqueYear", false))),
            result::KeyViolation);
  ASSERT_EQ(engine.GetTableDictionary(caller, db, "SONGS", now), result::Success);
  EXPECT_EQ(now, before);
  EXPECT_THAT(CheckFolder(), IsEmpty());
  EXPECT_EQ(FolderFiles(folder), filled);

  EXPECT_EQ(engine.DropIndex(caller, db, 0, "SONGS", "NoSuch", 0), result::IndexDoesNotExist);
  // Number 0 exists as the sequential index but cannot be dropped; it answers the same code as the
  // unknown number 7.
  EXPECT_EQ(engine.DropIndex(caller, db, 0, "SONGS", "", 0), result::IndexDoesNotExist);
  EXPECT_EQ(engine.DropIndex(caller, db, 0, "SONGS", "", 7), result::IndexDoesNotExist);
  // Through a cursor: it must hold the table exclusively, and not follow
  // the index it drops.
  const std::uint32_t shared = Cursor("SONGS", "ByTitle");
  // The table name is left empty because the cursor already tells which table is meant.
  EXPECT_EQ(engine.DropIndex(caller, db, shared, "", "ByID", 0), result::ExclusiveUseDenied);
  ASSERT_EQ(engine.CursorClose(caller, shared), result::Success);
  const std::uint32_t exclusive = Cursor("SONGS", "ByTitle", kShareExclusive);
  EXPECT_EQ(engine.DropIndex(caller, db, exclusive, "", "ByTitle", 0), result::IndexOrdersTable);
  // Dropping an index before the cursor's own: the cursor follows its
  // index under its new number.
  ASSERT_EQ(engine.DropIndex(caller, db, exclusive, "", "ByID", 0), result::Success);
  std::vector<std::byte> record;
  ASSERT_EQ(engine.RecordGetNext(caller, exclusive, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 1u);  // "Song 1" sorts first, twice (ids 1 and 31)
  ASSERT_EQ(engine.RecordGetNext(caller, exclusive, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 31u);
  ASSERT_EQ(engine.RecordGetNext(caller, exclusive, kLockNone, record), result::Success);
  EXPECT_EQ(IdOf(record), 10u);  // then "Song 10"
  ASSERT_EQ(engine.CursorClose(caller, exclusive), result::Success);
  EXPECT_THAT(CheckFolder(), IsEmpty());
}

// ---- the status record ------------------------------------------------------------------

TEST(RebuildStatusTest, PercentDoneAsCases) {
  struct Case {
    std::uint32_t read;
    std::uint32_t total;
    std::uint32_t previous;
    std::uint32_t expected;
  };
  // The factor 100 overflows 32 bits for large counts, so from 16,777,216 records read both sides
  // are first divided by 128. For the tenth case: 4,000,000,000 / 128 = 31,250,000, times 100 =
  // 3,125,000,000, which still fits; divided by 33,554,431 it gives 93. A total below 128 would
  // become a zero divisor there, and the answer is 100 instead.
  const Case cases[] = {
      {0, 10, 0, 0},
      {5, 10, 0, 50},
      {10, 10, 0, 100},
      {1, 3, 0, 33},
      {7, 0, 42, 42},                          // unchanged while the total is 0
      {12, 10, 0, 100},                        // never above 100
      {16'777'215, 33'554'430, 0, 50},         // below the large range: read x 100 / total
      {16'777'216, 33'554'432, 0, 50},         // (read / 128) x 100 / (total / 128)
      {40'000'000, 40'000'000, 0, 100},
      {4'000'000'000u, 4'294'967'295u, 0, 93}, // the product stays within 32 bits
      {20'000'000, 100, 0, 100},               // total / 128 is 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RebuildPercent(c.read, c.total, c.previous), c.expected) << c.read << " of " << c.total;
  }
}

TEST(RebuildStatusTest, TheRecordIsThirtyBytesAndFinishesOnce) {
  TkvSrRebuildStatus status(7, 3, 1000, 40);
  status.Progress(10, 9, 1100);
  status.Finish(0x3301, 20, 19, 1200);
  // The first Finish settles the record. This second one and the Progress after it must leave the
  // counts, the time and the error code as they were.
  status.Finish(0, 40, 40, 1300);
  status.Progress(40, 40, 1400);
  std::vector<std::byte> bytes;
  TkvRebuildStatusWriter(bytes).Write(status.Snapshot());
  ASSERT_EQ(bytes.size(), kRebuildStatusSize);
  const TkvRebuildStatusRecord values = ParseStatus(bytes);
  EXPECT_EQ(values.startTime, 1000u);
  // The start time and the total come from the constructor's last two values, 1000 and 40.
  EXPECT_EQ(values.snapshotTime, 1200u);
  EXPECT_EQ(values.totalRecords, 40u);
  EXPECT_EQ(values.recordsRead, 20u);
  EXPECT_EQ(values.recordsWritten, 19u);
  // Follows from the first Finish: 20 * 100 / 40 = 50, not the 100 that the ignored calls would
  // give.
  EXPECT_EQ(values.percentDone, 50u);
  EXPECT_EQ(values.errorCode, 0x3301);
  EXPECT_TRUE(values.finished);
  // The last of the thirty bytes stays zero even in a finished record.
  EXPECT_EQ(bytes[29], std::byte{0});
}

}  // namespace
}  // namespace tabulon::test
