// The BLOB operations of a cursor through the engine: their answers and the
// implicit-transaction rule, "FreeBLOB", record deletes that delete BLOBs,
// "CopyRecords" with BLOBs, the exclusive cursor whose BLOBs live in the
// data file, file BLOBs confined to their roots, links, and a reader outside
// a transaction against a writer that rewrites a multi-block BLOB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "database_test_util.h"
#include "storage/blob_engine.h"
#include "storage/file_header.h"
#include "storage/table_check.h"
#include "storage/table_store.h"

namespace tabulon {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Bytes = std::vector<std::byte>;

// Byte i is (i * 31 + seed) mod 256, so Filled(3, 1) is 1, 32, 63. The value depends on the
// position as well as the seed: bytes read back from a wrong offset, or left over from a write
// with another seed, show up in a plain comparison. The pattern repeats every 256 bytes.
Bytes Filled(std::size_t n, int seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
  return out;
}

// "CLIPS": ID (auto-increment, unique index), Title, Data (BLOB), Memo
// (memo), the BLOBs in a file "BLB" when blobFile is set.
TkvDataDictionary ClipsLayout(const std::string& name, bool blobFile) {
  TkvDataDictionary d(4096);
  d.SetTableName(name);
  if (blobFile) d.AddFileDesc("BLOBs", "BLB", 4096, kFileBlob);
  // The order of these four calls fixes the field numbers: ID 0, Title 1, Data 2, Memo 3. Clip and
  // the tests address the BLOB fields as 2 and 3, so a field added in front of them would shift
  // every such use.
  d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  d.AddFieldDesc("Data", "", kvtBLOB, 0, 0, false);
  d.AddFieldDesc("Memo", "", kvtBLOBMemo, 0, 0, false);
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  return d;
}

// Builds the same record layout twice, as CLIPS with a BLOB file and as INLINE without one, so one
// layout object packs and unpacks the records of both. The helpers check their engine calls with
// EXPECT, so a failed call is reported and the test still runs on.
class CursorBlobTest : public test::DatabaseFixture {
 protected:
  // The options pass through to the base constructor so that a derived fixture can have its own in
  // place before SetUp runs.
  explicit CursorBlobTest(TkvServerEngineOptions options = test::Options(nullptr, 0))
      : DatabaseFixture(std::move(options)) {}

  // The alias has to exist before Open can name it, and the tables need the open database. A fatal
  // failure in here keeps the test body from running.
  void SetUp() override {
    DatabaseFixture::SetUp();
    folder = Folder("db1");
    Alias("DB1", folder);
    db = Open("DB1");
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(ClipsLayout("CLIPS", true)), "CLIPS"),
              result::Success);
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(ClipsLayout("INLINE", false)), "INLINE"),
              result::Success);
  }

  // A member cannot be a default argument, so database 0 stands for the fixture's own db and a
  // null caller for the fixture's own caller. Pass both together when another client opens the
  // table. The result stays 0 if the open fails.
  std::uint32_t Cursor(const std::string& table = "CLIPS", std::uint8_t openMode = kOpenReadWrite,
                       std::uint8_t share = kShareShared, std::uint32_t database = 0, TkvCaller* as = nullptr) {
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    EXPECT_EQ(engine.OpenTable(as != nullptr ? *as : caller, database == 0 ? db : database, table, "ByID", 0,
                               openMode, share, 0, cursor, dictionary, index),
              result::Success);
    return cursor;
  }

  // Creates the BLOB and then writes at offset 0, as two engine calls; outside a transaction each
  // of them commits by itself. Empty content skips the write and leaves a BLOB of length 0. No
  // record names the new BLOB until the test inserts one that does.
  std::uint64_t NewBlob(std::uint32_t cursor, const Bytes& content) {
    std::uint64_t number = 0;
    EXPECT_EQ(engine.CreateBLOB(caller, cursor, number), result::Success);
    if (!content.empty()) {
      EXPECT_EQ(engine.WriteBLOB(caller, cursor, number, 0, content), result::Success);
    }
    return number;
  }
  // The default length of 1 GiB means "to the end" and relies on the engine cutting a read at the
  // BLOB's length. A cursor of another client needs that client passed as the caller.
  Bytes Read(std::uint32_t cursor, std::uint64_t number, std::uint32_t offset = 0, std::uint32_t length = 1u << 30,
             TkvCaller* as = nullptr) {
    Bytes data;
    EXPECT_EQ(engine.ReadBLOB(as != nullptr ? *as : caller, cursor, number, offset, length, data), result::Success);
    return data;
  }
  // Hands back the result code instead of expecting success, because many tests ask for the length
  // of a BLOB that must be gone. The length is the caller's variable, so a test can also see that
  // a failure left it alone.
  std::int32_t LengthOf(std::uint32_t cursor, std::uint64_t number, std::uint32_t& length) {
    return engine.GetBLOBLength(caller, cursor, number, length);
  }
  // Builds a record with just the given BLOB numbers; a field not given stays as ClearRecord left
  // it. The ID is not set either: it is an auto-increment field, which is how several such records
  // can go in under the unique index.
  Bytes Clip(std::optional<std::uint64_t> data, std::optional<std::uint64_t> memo = std::nullopt) const {
    Bytes record(static_cast<std::size_t>(layout.RecordLength()));
    layout.ClearRecord(record);
    std::byte v[8];
    if (data) {
      StoreU64(v, *data);
      layout.SetField(record, 2, v);
    }
    if (memo) {
      StoreU64(v, *memo);
      layout.SetField(record, 3, v);
    }
    return record;
  }
  std::uint64_t FieldOf(const Bytes& record, std::int32_t field) const {
    // Zeroed first, so that the result is 0 should GetField write nothing into it.
    std::byte v[8]{};
    layout.GetField(record, field, v);
    return LoadU64(v);
  }
  // Reads the table's files directly by path and not through a cursor, so what it reports is what
  // has reached the disk. Tests that leave a BLOB without a record look at the findings alone,
  // since such a BLOB is reported among the notes.
  TkvCheckReport Check(const std::string& table = "CLIPS") {
    return CheckTableReport(folder + "/" + table + ".KV2");
  }

  TkvDataDictionary layout = ClipsLayout("CLIPS", true);
  Bytes record;
  std::string folder;
  std::uint32_t db = 0;
};

// Takes one BLOB from creation to deletion. The steps build on each other: the limits tested are
// those of a length of 10000 until the truncation makes it 4000, and the deleted number is used
// again at the end.
TEST_F(CursorBlobTest, BlobOperationsAnswerAsTheBlobLayerDoes) {
  const std::uint32_t cursor = Cursor();
  const Bytes content = Filled(10000, 1);
  const std::uint64_t number = NewBlob(cursor, content);
  std::uint32_t length = 0;
  ASSERT_EQ(LengthOf(cursor, number, length), result::Success);
  EXPECT_EQ(length, 10000u);
  // A read never holds more than what lies past the offset.
  EXPECT_EQ(Read(cursor, number), content);
  // Offset plus length is 9990 + 4294967295, which wraps to 9989 in 32 bits. The expected answer
  // is the last 10 bytes, so the engine must not compare a wrapped sum with the length.
  EXPECT_EQ(Read(cursor, number, 9990, 0xFFFF'FFFFu), Bytes(content.end() - 10, content.end()));
  // Reading at or past the end succeeds with no data, whereas a write that starts past the end is
  // an error.
  EXPECT_TRUE(Read(cursor, number, 10000).empty());
  EXPECT_TRUE(Read(cursor, number, 0xFFFF'0000u).empty());

  // A write may start at the end, here 10000, but not beyond it, as that would leave a gap of
  // undefined bytes.
  EXPECT_EQ(engine.WriteBLOB(caller, cursor, number, 10001, Filled(1, 2)), result::InvalidBlobOffset);
  // 0xFFFFFFF0 + 32 is 16 more than 32 bits can count. The offset also lies past the end, so this
  // answer shows that the size limit is judged before the offset.
  EXPECT_EQ(engine.WriteBLOB(caller, cursor, number, 0xFFFF'FFF0u, Filled(32, 2)), result::BlobTooLarge);
  // The offset is far past the end of 10000, yet with nothing to write it is not judged.
  EXPECT_EQ(engine.WriteBLOB(caller, cursor, number, 20000, {}), result::Success);  // no call at all
  // Truncation cannot lengthen: 10001 is one more than the BLOB holds.
  EXPECT_EQ(engine.TruncateBLOB(caller, cursor, number, 10001), result::InvalidBlobLength);
  ASSERT_EQ(engine.TruncateBLOB(caller, cursor, number, 4000), result::Success);
  EXPECT_EQ(Read(cursor, number), Bytes(content.begin(), content.begin() + 4000));

  std::vector<std::byte> listing;
  ASSERT_EQ(engine.ListBLOBSegments(caller, cursor, number, listing), result::Success);
  // The listing is a run of bytes with its own size, so the string is built from pointer and size
  // and not from a terminator.
  EXPECT_THAT(std::string(reinterpret_cast<const char*>(listing.data()), listing.size()),
              StartsWith("Segment list for BLOB 0:" + std::to_string(number) + " \r\nSegment 0, 0:"));
  // The flag picks the source of the free space listing: true gives the deleted chain kept in
  // memory, false a list of entries with their sizes. Both begin with the name of the file that
  // holds the BLOBs.
  ASSERT_EQ(engine.CursorGetBLOBFreeSpace(caller, cursor, true, listing), result::Success);
  EXPECT_THAT(std::string(reinterpret_cast<const char*>(listing.data()), listing.size()),
              StartsWith("CLIPS.BLB\r\nIn-memory deleted chain:\r\n"));
  ASSERT_EQ(engine.CursorGetBLOBFreeSpace(caller, cursor, false, listing), result::Success);
  EXPECT_THAT(std::string(reinterpret_cast<const char*>(listing.data()), listing.size()), StartsWith("CLIPS.BLB\r\n0 : Size "));

  ASSERT_EQ(engine.DeleteBLOB(caller, cursor, number), result::Success);
  // A deleted BLOB and a number that was not handed out are told apart: the first answers
  // GeneralBlobError, the second, number + 1 below, InvalidBlobHandle.
  EXPECT_EQ(LengthOf(cursor, number, length), result::GeneralBlobError);
  EXPECT_EQ(engine.DeleteBLOB(caller, cursor, number), result::GeneralBlobError);
  EXPECT_EQ(LengthOf(cursor, number + 1, length), result::InvalidBlobHandle);
  EXPECT_EQ(length, 10000u);  // left as it was by the failures

  const std::uint32_t reader = Cursor("CLIPS", kOpenReadOnly);
  std::uint64_t none = 0;
  EXPECT_EQ(engine.CreateBLOB(caller, reader, none), result::TableReadOnly);
  // The BLOB was deleted above, yet the answer is TableReadOnly: the cursor's open mode is judged
  // before the BLOB is looked up.
  EXPECT_EQ(engine.WriteBLOB(caller, reader, number, 0, Filled(4, 3)), result::TableReadOnly);
  EXPECT_EQ(none, 0u);
}

TEST_F(CursorBlobTest, WritesFollowTheImplicitTransactionRule) {
  const std::uint32_t cursor = Cursor();
  // Outside a transaction each write commits at once: another client sees it.
  const std::uint64_t kept = NewBlob(cursor, Filled(6000, 4));
  // A client of its own with its own database, so that what it reads can only be committed data
  // and not the first client's pending changes.
  const std::uint32_t otherClient = test::AddClient(engine, 0, "other");
  TkvCaller other = TkvCaller::Client(otherClient);
  std::uint32_t otherDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(other, otherClient, "DB1", kOpenReadWrite, kShareShared, 0, otherDb), result::Success);
  const std::uint32_t otherCursor = Cursor("CLIPS", kOpenReadOnly, kShareShared, otherDb, &other);
  EXPECT_EQ(Read(otherCursor, kept, 0, 1u << 30, &other), Filled(6000, 4));

  // Inside a client transaction a rollback takes the BLOB back.
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  const std::uint64_t gone = NewBlob(cursor, Filled(9000, 5));
  ASSERT_EQ(engine.WriteBLOB(caller, cursor, kept, 0, Filled(6000, 6)), result::Success);
  // Inside the transaction the writer reads its own uncommitted content; after the rollback the
  // same read gives the content of seed 4 again.
  EXPECT_EQ(Read(cursor, kept), Filled(6000, 6));
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  std::uint32_t length = 0;
  // Any failure will do here: the test does not fix which error a number from a rolled-back
  // creation answers with.
  EXPECT_NE(LengthOf(cursor, gone, length), result::Success);
  EXPECT_EQ(Read(cursor, kept), Filled(6000, 4));
  EXPECT_THAT(Check().findings, IsEmpty());
}

TEST_F(CursorBlobTest, FreeBlobDeletesOnlyAnEmptyBlobAndSaysSo) {
  const std::uint32_t cursor = Cursor();
  const std::uint64_t empty = NewBlob(cursor, {});
  const std::uint64_t full = NewBlob(cursor, Filled(100, 7));
  // With the last argument true even an empty BLOB is kept, as the length query after it shows.
  // The same BLOB with false is deleted further down.
  EXPECT_EQ(engine.FreeBLOB(caller, cursor, empty, true), result::Success);
  std::uint32_t length = 9;
  EXPECT_EQ(LengthOf(cursor, empty, length), result::Success);
  // Success here means that the BLOB was left in place because it has content; a deletion is told
  // by BlobModified.
  EXPECT_EQ(engine.FreeBLOB(caller, cursor, full, false), result::Success);
  EXPECT_EQ(Read(cursor, full), Filled(100, 7));
  // 13058, and the implicit transaction committed the freeing.
  EXPECT_EQ(engine.FreeBLOB(caller, cursor, empty, false), result::BlobModified);
  // An empty transaction is started and rolled back to show that the freeing was already
  // committed: had it still been pending, it could have come back with the rollback.
  EXPECT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  EXPECT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  EXPECT_NE(LengthOf(cursor, empty, length), result::Success);
  EXPECT_THAT(Check().notes, ::testing::SizeIs(1));  // full, which no record names
}

// Runs three ways of deleting records over both places a BLOB can live. A BLOB that any of them
// left behind would be one that no record names, and would appear in the notes of the check at the
// end.
TEST_F(CursorBlobTest, RecordDeletesDeleteTheirBlobsAndSkipNumbersWithoutOne) {
  for (const std::string table : {"CLIPS", "INLINE"}) {
    SCOPED_TRACE(table);
    const std::uint32_t cursor = Cursor(table);
    // One record deleted on its own, two by "DeleteRecords", two by
    // "EmptyTable"; a number whose low half is -1 names no BLOB.
    const auto insert = [&](std::optional<std::uint64_t> data, std::optional<std::uint64_t> memo) {
      // A failed ASSERT inside the lambda leaves the lambda and not the test, so the steps after
      // it still run.
      ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone, Clip(data, memo)), result::Success);
    };
    // The memo number has a high half of 0 and a low half of all ones, which is -1 as a signed
    // 32-bit value. The delete has to skip it and still succeed.
    insert(NewBlob(cursor, Filled(5000, 1)), 0xFFFF'FFFFull);
    ASSERT_EQ(engine.RecordDelete(caller, cursor, 0, record), result::Success);
    insert(NewBlob(cursor, Filled(9000, 2)), NewBlob(cursor, Filled(30, 3)));
    // The same low half under a high half of 0x1234: the low half alone decides that there is no
    // BLOB.
    insert(std::nullopt, 0x1234'FFFF'FFFFull);
    ASSERT_EQ(engine.DeleteRecords(caller, cursor), result::Success);
    insert(NewBlob(cursor, Filled(100, 4)), std::nullopt);
    // A BLOB of length 0 still exists and has to be deleted with its record like any other.
    insert(NewBlob(cursor, {}), NewBlob(cursor, Filled(7000, 5)));
    ASSERT_EQ(engine.EmptyTable(caller, db, cursor, table), result::Success);
    const TkvCheckReport report = Check(table);
    EXPECT_THAT(report.findings, IsEmpty());
    EXPECT_THAT(report.notes, IsEmpty());
  }
}

TEST_F(CursorBlobTest, CopyRecordsCopiesBlobsOnlyWhenAsked) {
  const std::string outsideFile = folder + "/jingle.wav";
  // The temporary stream is closed at the end of the statement, so all 12 bytes are in the file
  // before it is added as a BLOB.
  std::ofstream(outsideFile) << "RIFF....WAVE";
  const std::uint32_t source = Cursor("CLIPS");
  std::uint64_t file = 0;
  ASSERT_EQ(engine.AddFileBLOB(caller, source, outsideFile, file), result::Success);
  const std::uint64_t big = NewBlob(source, Filled(2'300'000, 8));
  ASSERT_EQ(engine.RecordInsert(caller, source, kLockNone, Clip(big, file)), result::Success);
  ASSERT_EQ(engine.RecordInsert(caller, source, kLockNone, Clip(std::nullopt, 0xFFFF'FFFFull)), result::Success);

  const std::uint32_t copied = Cursor("INLINE");
  ASSERT_EQ(engine.CopyRecords(caller, source, copied, true), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, copied), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, copied, kLockNone, record), result::Success);
  // The numbers in the copied record belong to INLINE, so they are read through the destination's
  // cursor.
  const std::uint64_t bigCopy = FieldOf(record, 2);
  const std::uint64_t fileCopy = FieldOf(record, 3);
  EXPECT_EQ(Read(copied, bigCopy), Filled(2'300'000, 8));
  const Bytes wav = Read(copied, fileCopy);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.data()), wav.size()), "RIFF....WAVE");
  ASSERT_EQ(engine.RecordGetNext(caller, copied, kLockNone, record), result::Success);
  // A number that names no BLOB is carried over as it stands; the copy neither fails on it nor
  // clears it.
  EXPECT_EQ(FieldOf(record, 3), 0xFFFF'FFFFull);
  // The copies are the destination's own: deleting the source's leaves them.
  ASSERT_EQ(engine.DeleteRecords(caller, source), result::Success);
  EXPECT_EQ(Read(copied, bigCopy), Filled(2'300'000, 8));
  EXPECT_THAT(Check("INLINE").findings, IsEmpty());

  // Without the flag the fields are cleared.
  const std::uint64_t again = NewBlob(source, Filled(10, 9));
  ASSERT_EQ(engine.RecordInsert(caller, source, kLockNone, Clip(again)), result::Success);
  // Emptied so that the first record read after the next copy is the one made without BLOBs.
  ASSERT_EQ(engine.EmptyTable(caller, db, copied, "INLINE"), result::Success);
  ASSERT_EQ(engine.CopyRecords(caller, source, copied, false), result::Success);
  ASSERT_EQ(engine.SetToBegin(caller, copied), result::Success);
  ASSERT_EQ(engine.RecordGetNext(caller, copied, kLockNone, record), result::Success);
  EXPECT_TRUE(layout.IsFieldNull(record, 2));
  // Empty notes show that no BLOB was copied and then left without a field naming it.
  EXPECT_THAT(Check("INLINE").notes, IsEmpty());
}

TEST_F(CursorBlobTest, ARolledBackExclusiveCursorOverBlobsInTheDataFileLeavesLiveSegmentsAlone) {
  const std::uint32_t cursor = Cursor("INLINE", kOpenReadWrite, kShareExclusive);
  std::vector<std::uint64_t> blobs;
  // Lengths of 3000, 6000, 9000, 12000 and 15000 bytes with seeds 0 to 4. The comparison at the
  // end rebuilds each content from its position in the list, so both must use the same formula.
  for (int i = 0; i < 5; ++i) blobs.push_back(NewBlob(cursor, Filled(3000 * static_cast<std::size_t>(i + 1), i)));
  ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
  for (std::uint64_t b : blobs) ASSERT_EQ(engine.DeleteBLOB(caller, cursor, b), result::Success);
  ASSERT_EQ(engine.EndTransactionRollback(caller, db), result::Success);
  // Every segment handed out now comes from free space, never from the
  // BLOBs the rolled-back transaction had freed.
  for (int i = 0; i < 5; ++i) NewBlob(cursor, Filled(8000, 50 + i));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(Read(cursor, blobs[i]), Filled(3000 * (i + 1), static_cast<int>(i)));
  }
  ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  EXPECT_THAT(Check("INLINE").findings, IsEmpty());
}

// ---- file BLOBs ---------------------------------------------------------------------------

// The home folder and the file BLOB roots named before the engine is made:
// the home folder and /dev, so that a device lies inside a root.
struct HomeHolder {
  test::TempDir home;
};

// Bases are constructed in the order listed, so HomeHolder has to come first: RootsOptions reads
// the home folder while CursorBlobTest is being constructed. The folder also outlives the engine,
// as bases are destroyed in reverse order.
class ConfiguredRootsTest : private HomeHolder, public CursorBlobTest {
 protected:
  ConfiguredRootsTest() : CursorBlobTest(RootsOptions(home)) {}
  // Static because it runs before the fixture's own bases are complete and may not touch the
  // object.
  static TkvServerEngineOptions RootsOptions(const test::TempDir& home) {
    TkvServerEngineOptions options = test::Options(nullptr, 0);
    options.configDir = home.str();
    options.configuration.fileBlobRoots = {home.str(), "/dev"};
    return options;
  }
};

TEST_F(CursorBlobTest, ByDefaultTheRootsAreTheDataRootsAndTheAliasFolders) {
  test::TempDir elsewhere;
  std::ofstream(elsewhere.file("alias.mp3")) << "ID3 alias";
  test::TempDir unnamed;
  std::ofstream(unnamed.file("other.mp3")) << "ID3 other";
  std::ofstream(folder + "/song.mp3") << "ID3 song";
  const std::uint32_t cursor = Cursor();
  std::uint64_t number = 0;
  EXPECT_EQ(engine.AddFileBLOB(caller, cursor, folder + "/song.mp3", number), result::Success);
  EXPECT_EQ(engine.AddFileBLOB(caller, cursor, elsewhere.file("alias.mp3"), number), result::FileBlobOpenFailed);
  // The same file was refused one line earlier, so the roots follow an alias that is added while
  // the engine is running.
  Alias("EXT", elsewhere.str());
  EXPECT_EQ(engine.AddFileBLOB(caller, cursor, elsewhere.file("alias.mp3"), number), result::Success);
  EXPECT_EQ(engine.AddFileBLOB(caller, cursor, unnamed.file("other.mp3"), number), result::FileBlobOpenFailed);
  EXPECT_EQ(engine.AddFileBLOB(caller, cursor, "/dev/null", number), result::FileBlobOpenFailed);
}

TEST_F(ConfiguredRootsTest, FileBlobsAreConfinedToTheirRoots) {
  namespace fs = std::filesystem;
  const std::string inside = folder + "/music";
  fs::create_directories(inside);
  std::ofstream(inside + "/song.mp3") << "ID3 song";
  std::ofstream(inside + "/swapped.mp3") << "ID3 swapped";
  std::ofstream(Home() + "/notes.txt") << "in the home folder itself";
  test::TempDir elsewhere;
  std::ofstream(elsewhere.file("secret.txt")) << "secret";
  std::ofstream(elsewhere.file("alias.mp3")) << "ID3 alias";
  fs::create_symlink(elsewhere.str(), inside + "/escape");
  const std::string fifo = inside + "/pipe";
  // Opening a FIFO for reading normally waits for a writer, and none comes here: an engine that
  // opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::uint32_t cursor = Cursor();
  const struct {
    const char* name;
    std::string path;
    std::int32_t result;
  } cases[] = {
      {"a file in a database folder", inside + "/song.mp3", result::Success},
      {"a relative name, taken from the home folder", "db1/music/song.mp3", result::Success},
      {"a file outside the roots", elsewhere.file("alias.mp3"), result::FileBlobOpenFailed},
      {"\"..\" out of the roots", inside + "/../../../../../../etc/hostname", result::FileBlobOpenFailed},
      {"a link leading out of the roots", inside + "/escape/secret.txt", result::FileBlobOpenFailed},
      {"a file directly in the configuration folder", Home() + "/notes.txt", result::FileBlobOpenFailed},
      {"a table file", folder + "/CLIPS.KV2", result::FileBlobOpenFailed},
      {"a table file in another case", folder + "/clips.kv2", result::FileBlobOpenFailed},
      {"a journal", folder + "/12.KV$", result::FileBlobOpenFailed},
      {"a FIFO (opened without waiting)", fifo, result::FileBlobOpenFailed},
      {"a device inside a root", "/dev/null", result::FileBlobOpenFailed},
      {"another device inside a root", "/dev/zero", result::FileBlobOpenFailed},
      {"a missing file", inside + "/none.mp3", result::FileBlobOpenFailed},
      {"a name longer than a BLOB header holds", inside + "/" + std::string(300, 'a'), result::FileBlobOpenFailed},
      {"a control character", inside + "/a\x01.mp3", result::FileBlobOpenFailed},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a number other than 0 after a success was set by that call.
    std::uint64_t number = 0;
    EXPECT_EQ(engine.AddFileBLOB(caller, cursor, c.path, number), c.result) << c.name;
    if (c.result == result::Success) {
      EXPECT_NE(number, 0u) << c.name;
    }
  }

  // A file swapped for a link after it was added is refused at its next read.
  std::uint64_t swapped = 0;
  ASSERT_EQ(engine.AddFileBLOB(caller, cursor, inside + "/swapped.mp3", swapped), result::Success);
  std::uint32_t length = 0;
  ASSERT_EQ(LengthOf(cursor, swapped, length), result::Success);
  // "ID3 swapped" is 11 bytes; the length of a file BLOB is that of the file.
  EXPECT_EQ(length, 11u);
  fs::remove(inside + "/swapped.mp3");
  // The link leads to a file that was accepted above, inside the roots, so the refusal can only
  // come from the link itself and not from where it leads.
  fs::create_symlink(inside + "/song.mp3", inside + "/swapped.mp3");
  EXPECT_EQ(LengthOf(cursor, swapped, length), result::FileBlobOpenFailed);
  Bytes data;
  EXPECT_EQ(engine.ReadBLOB(caller, cursor, swapped, 0, 100, data), result::FileBlobOpenFailed);
  // So is one whose folder became a link.
  std::uint64_t moved = 0;
  fs::create_directories(inside + "/sub");
  std::ofstream(inside + "/sub/x.mp3") << "x";
  ASSERT_EQ(engine.AddFileBLOB(caller, cursor, inside + "/sub/x.mp3", moved), result::Success);
  fs::rename(inside + "/sub", inside + "/sub.old");
  // The folder it leads to is still inside the roots and still holds the file; a link in the
  // middle of the path is enough for a refusal.
  fs::create_symlink(inside + "/sub.old", inside + "/sub");
  EXPECT_EQ(engine.ReadBLOB(caller, cursor, moved, 0, 100, data), result::FileBlobOpenFailed);
  // Writing to a file BLOB is refused.
  EXPECT_EQ(engine.WriteBLOB(caller, cursor, swapped, 0, Filled(1, 1)), result::FileBlobReadOnly);
}

// ---- links ------------------------------------------------------------------------------------

TEST_F(CursorBlobTest, LinksAreReadThroughTheirTableInTheSameFolder) {
  // Links are made by the storage layer (the SQL engine makes them); the
  // engine's tables are closed while they are written.
  ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(ClipsLayout("OTHER", true)), "OTHER"),
            result::Success);
  std::uint64_t target = 0;
  std::uint64_t toTarget = 0;
  std::uint64_t toLink = 0;
  std::uint64_t badName = 0;
  std::uint64_t missing = 0;
  {
    // The storage layer works here with a buffer manager of its own. The braces end it and both
    // tables before the engine opens CLIPS again, which the exclusive opens require.
    TkvBufferManager bm(folder);
    auto other = TkvTableStore::Open(bm, folder, "OTHER", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    auto clips = TkvTableStore::Open(bm, folder, "CLIPS", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    TkvBlockTransaction txn(1'000'000);
    target = other->Blobs().CreateBLOB(txn);
    other->Blobs().WriteBLOB(txn, target, 0, Filled(12345, 11));
    // A link inside OTHER, so that toLink below is a link to a link. Reading that one is an error:
    // a link is followed for one step and no further.
    const std::uint64_t loop = other->Blobs().CreateBLOBLink(txn, "CLIPS", 28);
    toTarget = clips->Blobs().CreateBLOBLink(txn, "OTHER", target);
    toLink = clips->Blobs().CreateBLOBLink(txn, "OTHER", loop);
    // The name is stored without complaint and judged when the link is followed, so the engine has
    // to check it at each read.
    badName = clips->Blobs().CreateBLOBLink(txn, "../OTHER", target);
    missing = clips->Blobs().CreateBLOBLink(txn, "NOWHERE", target);
    // One commit covers the changes to both tables, as both were opened on this buffer manager.
    bm.Commit(txn);
  }
  const std::uint32_t cursor = Cursor();
  std::uint32_t length = 0;
  ASSERT_EQ(LengthOf(cursor, toTarget, length), result::Success);
  EXPECT_EQ(length, 12345u);
  const Bytes content = Filled(12345, 11);
  // Offset and length apply to the BLOB the link leads to: bytes 100 to 149 of its 12345.
  EXPECT_EQ(Read(cursor, toTarget, 100, 50), Bytes(content.begin() + 100, content.begin() + 150));
  Bytes data;
  EXPECT_EQ(engine.ReadBLOB(caller, cursor, toLink, 0, 10, data), result::GeneralBlobError);
  EXPECT_EQ(engine.ReadBLOB(caller, cursor, badName, 0, 10, data), result::InvalidTableName);
  EXPECT_EQ(engine.ReadBLOB(caller, cursor, missing, 0, 10, data), result::TableDoesNotExist);
  EXPECT_TRUE(data.empty());
  // The cursor opened on the linked table for each call is gone again.
  EXPECT_EQ(engine.CursorCount(), 1u);
}

TEST_F(CursorBlobTest, ALinkToAConfigurationTableIsRefused) {
  // Makes the home folder itself a database, so that a link from CLIPS finds the configuration
  // tables in its own folder.
  Alias("HOME", Home());
  const std::uint32_t home = Open("HOME");
  ASSERT_EQ(engine.BuildTable(caller, home, false, SaveDictionary(ClipsLayout("CLIPS", true)), "CLIPS"),
            result::Success);
  std::uint64_t link = 0;
  {
    TkvBufferManager bm(Home());
    auto clips = TkvTableStore::Open(bm, Home(), "CLIPS", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    TkvBlockTransaction txn(1'000'000);
    link = clips->Blobs().CreateBLOBLink(txn, "KVSUSER", 28);
    bm.Commit(txn);
  }
  const std::uint32_t cursor = Cursor("CLIPS", kOpenReadWrite, kShareShared, home);
  std::uint32_t length = 0;
  // The caller could open this database and CLIPS in it, but following the link into KVSUSER is
  // still refused.
  EXPECT_EQ(LengthOf(cursor, link, length), result::InsufficientRights);
}

// ---- one committed state per read ---------------------------------------------------------------

TEST_F(CursorBlobTest, AReaderOutsideATransactionSeesOneCommittedVersion) {
  constexpr std::size_t kSize = 60'000;  // fifteen blocks
  const std::uint32_t writer = Cursor();
  // Version 0 is all zero bytes. It is committed before the reader starts, so that even its first
  // read finds a complete BLOB.
  const std::uint64_t number = NewBlob(writer, Bytes(kSize, std::byte{0}));
  const std::uint32_t readerClient = test::AddClient(engine, 0, "reader");
  TkvCaller reader = TkvCaller::Client(readerClient);
  std::uint32_t readerDb = 0;
  ASSERT_EQ(engine.DatabaseOpen(reader, readerClient, "DB1", kOpenReadOnly, kShareShared, 0, readerDb),
            result::Success);
  const std::uint32_t readerCursor = Cursor("CLIPS", kOpenReadOnly, kShareShared, readerDb, &reader);

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::thread readers([&] {
    // A deadline, so that the loop also ends by itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < until) {
      Bytes data;
      // An error or a short read counts as a failure just like mixed content: each version has the
      // full size, so a reader has no reason to see less.
      if (engine.ReadBLOB(reader, readerCursor, number, 0, kSize, data) != result::Success || data.size() != kSize) {
        mixed.fetch_add(1);
        continue;
      }
      // Each version is one byte value throughout.
      if (std::any_of(data.begin(), data.end(), [&](std::byte b) { return b != data.front(); })) mixed.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // Version n fills the BLOB with byte n. From 1 to 120 no value repeats, so a read that took
  // blocks from two versions holds two different bytes.
  for (int version = 1; version <= 120; ++version) {
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    ASSERT_EQ(engine.WriteBLOB(caller, writer, number, 0, Bytes(kSize, static_cast<std::byte>(version))),
              result::Success);
    ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
  }
  done = true;
  readers.join();
  EXPECT_EQ(mixed.load(), 0);
  // Without this the test would also pass if the reader thread had never completed a read.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Read(writer, number), Bytes(kSize, std::byte{120}));
}

}  // namespace
}  // namespace tabulon
