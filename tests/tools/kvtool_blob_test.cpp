// kvtool and BLOBs end to end: load reads BLOB cells (base64, file:NAME,
// link:TABLE:HIGH:LOW), dump writes them the same way (dump, load, dump
// gives the same text), check walks BLOB storage, notes BLOBs no record
// names and reports damaged ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "kvtool_runner.h"
#include "storage/blob_engine.h"
#include "storage/blob_text.h"
#include "storage/file_header.h"
#include "storage/storage_test_util.h"
#include "storage/table_store.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;

// ID is required while Data and Memo may be null, which lets the tests tell a null cell from an
// empty BLOB. The BLB entry is the file that holds the BLOBs, such as db/Clips.BLB, which the
// damage test patches.
constexpr const char* kSchema = R"({
  "files": [{"extension": "BLB", "type": "blob"}],
  "fields": [
    {"name": "ID", "type": "kvtInt32", "required": true},
    {"name": "Data", "type": "kvtBLOB"},
    {"name": "Memo", "type": "kvtBLOBMemo"}
  ],
  "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true}]
})";

// The same seed gives the same bytes on every run, so a test can call this again to build the
// expected text instead of keeping the data.
std::vector<std::byte> Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

// Clips is the table under test; Other has the same schema and serves as the target of links.
class KvtoolBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.file("db"));
    WriteText(dir_.file("schema.json"), kSchema);
    Ok({"create", Table("Clips"), "--schema", dir_.file("schema.json")});
    Ok({"create", Table("Other"), "--schema", dir_.file("schema.json")});
    // The file lies beside the tables because a file: cell naming a path outside the table's
    // folder is refused.
    WriteText(dir_.file("db/jingle.wav"), "RIFF jingle");
  }
  std::string Table(const std::string& name) const { return dir_.file("db/" + name + ".KV2"); }
  TkvToolRun Run(const std::vector<std::string>& args) { return RunKvtool(args, dir_.str()); }
  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns one. After a failure the test goes on with whatever output there was.
  std::string Ok(const std::vector<std::string>& args) {
    const TkvToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
  }
  // Each call overwrites in.csv, so its text is gone after the next load.
  std::string Load(const std::string& table, const std::string& csv) {
    WriteText(dir_.file("in.csv"), csv);
    return Ok({"load", Table(table), dir_.file("in.csv")});
  }

  TempDir dir_;
};

TEST_F(KvtoolBlobTest, BlobsLoadDumpAndLoadAgainToTheSameText) {
  // The first BLOB of a new BLOB file lies at 4096 + 28.
  Load("Other", "ID,Data\n1," + EncodeBase64(Bytes(5000, 1)) + "\n");
  // 300,000 bytes divide by 3 and give 400,000 base64 characters without padding. The 7 bytes of
  // Memo leave one over and give 12 characters ending in two equals signs, so both endings are
  // covered.
  const std::string big = EncodeBase64(Bytes(300'000, 2));
  // Row 2 has a quoted empty Data cell, which is an empty BLOB, and a bare empty Memo cell, which
  // is null. Row 3 links to 4096 + 28 = 4124, the BLOB just loaded into Other, so that load has to
  // come first.
  const std::string csv = "ID,Data,Memo\n"
                          "1," + big + "," + EncodeBase64(Bytes(7, 3)) + "\n"
                          "2,\"\",\n"
                          "3,file:" + dir_.file("db/jingle.wav") + ",link:Other:0:4124\n";
  Load("Clips", csv);
  const std::string dumped = Ok({"dump", Table("Clips")});
  // The text matches the input but for the file: cell, which comes back as the canonical path.
  EXPECT_EQ(dumped, "ID,Data,Memo\n1," + big + "," + EncodeBase64(Bytes(7, 3)) + "\n2,\"\",\n3,file:" +
                        std::filesystem::canonical(dir_.file("db/jingle.wav")).string() + ",link:Other:0:4124\n");
  // The dump loads into an empty copy and dumps the same again.
  Ok({"create", Table("Copy"), "--schema", dir_.file("schema.json")});
  // Copy lies in the same folder as Clips, so the file: path and the link to Other are valid for
  // it as well.
  Load("Copy", dumped);
  EXPECT_EQ(Ok({"dump", Table("Copy")}), dumped);
  EXPECT_EQ(Ok({"check", Table("Clips")}), "ok\n");
  EXPECT_EQ(Ok({"check", Table("Copy")}), "ok\n");

  const nlohmann::json json = nlohmann::json::parse(Ok({"dump", Table("Clips"), "--format", "json"}));
  // Stops here on a wrong count, since indexing a const array past its end is undefined.
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["Data"], big);
  EXPECT_EQ(json[1]["Data"], "");
  EXPECT_TRUE(json[1]["Memo"].is_null());
  EXPECT_EQ(json[2]["Memo"], "link:Other:0:4124");
}

// The cases run against one Clips table that stays empty throughout: each load fails as a whole,
// so ID 1 is free again for the next case.
TEST_F(KvtoolBlobTest, ABadCellFailsItsRowWithItsLine) {
  const struct {
    const char* name;
    std::string cell;
    const char* message;
  } cases[] = {
      {"not base64", "abc!", "not valid base64"},
      {"base64 of the wrong length", "QUJD=", "not valid base64"},
      {"a file outside the table's folder", "file:/etc/hostname", "file BLOB was refused"},
      {"a table file", "file:" + dir_.file("db/Other.KV2"), "file BLOB was refused"},
      {"a link without its halves", "link:Other", "link:TABLE:HIGH:LOW"},
      {"a link with a bad table name", "link:a/b:0:4124", "no table name"},
      {"a link to a missing table", "link:Nowhere:0:4124", "link was refused"},
      {"a link to no BLOB", "link:Other:0:4125", "link was refused"},
  };
  for (const auto& c : cases) {
    WriteText(dir_.file("bad.csv"), "ID,Data\n1,QUJD\n2," + c.cell + "\n");
    const TkvToolRun run = Run({"load", Table("Clips"), dir_.file("bad.csv")});
    EXPECT_EQ(run.exitCode, 2) << c.name;
    EXPECT_THAT(run.err, HasSubstr("bad.csv line 3: ")) << c.name;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.name << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr("nothing was committed")) << c.name;
  }
  // Nothing of the failed loads stayed behind, BLOBs included.
  EXPECT_EQ(Ok({"dump", Table("Clips")}), "ID,Data,Memo\n");
  EXPECT_EQ(Ok({"check", Table("Clips")}), "ok\n");
}

// Covers three outcomes by exit code: an unnamed BLOB is only a note and check still ends with 0,
// damage found by check gives 1, and a dump that cannot go on gives 2.
TEST_F(KvtoolBlobTest, CheckNotesUnnamedBlobsAndReportsDamage) {
  Load("Clips", "ID,Data\n1," + EncodeBase64(Bytes(9000, 4)) + "\n");
  // A BLOB no record names, made through the storage layer.
  std::uint64_t unnamed = 0;
  {
    // The inner block closes the exclusively opened table and its buffer manager before kvtool is
    // started on the same files.
    TkvBufferManager bm(dir_.file("db"));
    auto table = TkvTableStore::Open(bm, dir_.file("db"), "Clips", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive);
    TkvBlockTransaction txn(1'000'000);
    // The BLOB is committed but its number is put in no record, which is what check has to notice.
    unnamed = table->Blobs().CreateBLOB(txn);
    bm.Commit(txn);
  }
  EXPECT_EQ(Ok({"check", Table("Clips")}),
            "note: BLOB 0:" + std::to_string(unnamed) + " is named by no record\nok\n");
  // The first content segment of the loaded BLOB is made another BLOB's.
  std::vector<std::byte> file = ReadFileBytes(dir_.file("db/Clips.BLB"));
  const std::uint64_t header = 4096 + 28;
  // Follows the stored links: the BLOB header at 4124 gives the place of its first lookup segment,
  // and the first entry there gives the place of the content segment. These are plain offsets in
  // the file, so they index the bytes read above directly.
  const std::uint64_t lookup = LoadU64(file.data() + header + kBhFirstLookup);
  const std::uint64_t content = LoadU64(file.data() + lookup + kLkEntries);
  // The new owner is a BLOB that exists, so the finding rests on the mismatch between the
  // segment's owner and the BLOB that leads to it.
  StoreU64(file.data() + content + kCsOwner, unnamed);
  WriteFileBytes(dir_.file("db/Clips.BLB"), file);
  const TkvToolRun run = Run({"check", Table("Clips")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("Clips.BLB: BLOB 0:4124: content 0:" + std::to_string(content) +
                                 " belongs to BLOB 0:" + std::to_string(unnamed)));
  // dump stops at the damaged BLOB with the BLOB layer's answer.
  const TkvToolRun dump = Run({"dump", Table("Clips")});
  EXPECT_EQ(dump.exitCode, 2);
  EXPECT_THAT(dump.err, HasSubstr("reading BLOB 0:4124: General BLOB error."));
}

}  // namespace
}  // namespace tabulon::test
