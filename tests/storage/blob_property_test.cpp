// Seeded random BLOB work against a model: creates (named by records or
// not), writes at random offsets and of random sizes, truncates, deletes
// (directly and through record deletes), file BLOBs and links, inside
// transactions with nested levels that commit or roll back, subset commits
// and outer rollbacks, under a RAM limit that keeps evicting. After every
// commit the checker must find nothing, a reader written from the file
// layout alone (blob_file_reader.h) must read every BLOB of the model back
// from the file, and the free-segment list in memory must be exactly the
// deleted chain on disk. At the end the table is opened again and read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include "base/exceptions.h"
#include "blob_file_reader.h"
#include "blob_test_util.h"

namespace tabulon {
namespace {

using Bytes = std::vector<std::byte>;

// What one BLOB should look like. A file BLOB keeps the outside file's path in name and that
// file's content in bytes; a link keeps its table in name and its number in other, with bytes left
// empty.
struct ModelBlob {
  TkvBlobKind kind = TkvBlobKind::Ordinary;
  Bytes bytes;
  std::string name;
  std::uint64_t other = 0;
  std::uint64_t record = 0;  // the record naming it, 0 for none
  bool operator==(const ModelBlob&) const = default;
};
using Model = std::map<std::uint64_t, ModelBlob>;

// Reads file BLOBs from the test's own files; links are not followed here.
class FileReferences final : public TkvBlobReferences {
 public:
  std::unique_ptr<os::TkvFile> OpenFileBlob(const std::string& name) override {
    return OpenOutsideFile(os::TkvFileSystem::Default(), name);
  }
  // ExpectBlob returns for a link before it makes a FileReferences, so a call to either link
  // method means a BLOB was wrongly taken for a link; error 51 makes that visible.
  std::uint32_t LinkLength(const std::string&, std::uint64_t) override { RaiseServerError(51, {"", 0, 0, ""}); }
  std::size_t LinkRead(const std::string&, std::uint64_t, std::uint32_t, std::span<std::byte>) override {
    RaiseServerError(51, {"", 0, 0, ""});
  }
};

// One setup of the table and the seed of its run. The same seed gives the same sequence of picks,
// so a failing run can be repeated.
struct Variant {
  bool blobFile;
  bool older;
  std::int32_t blockSize;
  unsigned seed;
};

// Keeps model_ in step with the table: each change is made in the engine first and then in the
// model, so inside a transaction model_ also holds what is not yet committed. Verify compares
// model_ with the disk and so may run only right after a commit or an outermost rollback, with no
// level open.
class BlobPropertyRun {
 public:
  // The table is opened Shared because Verify runs the checker on its files while they are open
  // here. The RAM limit is 64 blocks of 4096 bytes or 32 of 8192, so a few large BLOBs exceed it.
  explicit BlobPropertyRun(const Variant& v)
      : v_(v), rng_(v.seed), table_(v.blobFile, v.older, v.blockSize, "Prop", TkvShareMode::Shared) {
    table_.BufferManager().SetMaxRAMBytes(256 * 1024);
    for (int i = 0; i < 3; ++i) {
      const std::string path = table_.File("outside" + std::to_string(i) + ".bin");
      // The three files hold 500, 3500 and 6500 bytes.
      const Bytes content = test::RandomBytes(rng_, 500 + 3000 * static_cast<std::size_t>(i));
      test::WriteFileBytes(path, content);
      outside_.emplace_back(path, content);
    }
  }

  // A failed ASSERT leaves only the helper it stands in, so the loop asks for failures itself and
  // stops before the model and the table drift further apart. Each transaction ends with model_
  // equal to the committed state, which is what the reopened table must show.
  void Run(int transactions) {
    for (int t = 0; t < transactions && !::testing::Test::HasFailure(); ++t) Transaction();
    table_.Reopen();
    for (const auto& [number, blob] : model_) ExpectBlob(nullptr, number, blob, "after the reopen");
    Verify("after the reopen");
  }

 private:
  // A number from 0 to n - 1. n must not be 0: n - 1 would wrap to the largest value, so callers
  // test for empty containers first or pass size + 1.
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
  TkvBaseBLOBEngine& Blobs() { return table_.Blobs(); }

  // Never 0. About 55 in 100 sizes are 1 to 300, 35 are 300 to 9299 and 10 are 9000 to 48999. A
  // content segment in a 4096-byte block carries at most 4032 - 20 = 4012 bytes, so a write of
  // 9000 needs at least three.
  std::size_t RandomSize() {
    const int r = static_cast<int>(Pick(100));
    if (r < 55) return 1 + Pick(300);
    if (r < 90) return 300 + Pick(9000);
    return 9000 + Pick(40000);
  }

  // A random BLOB of the model (of any kind, or ordinary only).
  std::optional<std::uint64_t> Any(bool ordinary) {
    std::vector<std::uint64_t> numbers;
    for (const auto& [number, blob] : model_) {
      if (!ordinary || blob.kind == TkvBlobKind::Ordinary) numbers.push_back(number);
    }
    if (numbers.empty()) return std::nullopt;
    return numbers[Pick(numbers.size())];
  }

  // model_ is copied at the start and at each nested level, so that a rollback of either kind has
  // a model to return to.
  void Transaction() {
    TkvBlockTransaction txn(table_.NextNumber());
    Model committed = model_;
    std::vector<Model> levels;
    const int ops = 1 + static_cast<int>(Pick(14));
    for (int op = 0; op < ops && !::testing::Test::HasFailure(); ++op) {
      const int r = static_cast<int>(Pick(100));
      // A roll whose condition on the levels fails falls to the next branch. With no level open, 8
      // to 17 all give a subset commit; with five open, 0 to 14 all end a level; with one to four
      // open, 15 to 17 become plain operations.
      if (r < 8 && levels.size() < 5) {
        txn.StartLevel();
        levels.push_back(model_);
      } else if (r < 15 && !levels.empty()) {
        EndLevel(txn, levels, Chance(50));
      } else if (r < 18 && levels.empty()) {
        // The transaction goes on after this commit, and a later outer rollback reaches back only
        // to here, so the saved model must move forward too.
        table_.BufferManager().CommitAndDropPages(txn);
        committed = model_;
        Verify("after a subset commit");
      } else {
        Operation(txn);
      }
    }
    while (!levels.empty()) EndLevel(txn, levels, Chance(60));
    // The loop above has ended every level, so this call ends the transaction itself and not a
    // nested level.
    if (Chance(80)) {
      table_.BufferManager().Commit(txn);
      Verify("after a commit");
    } else {
      table_.BufferManager().Rollback(txn);
      model_ = committed;
      Verify("after a rollback");
    }
  }

  // Ends the innermost level. On commit its snapshot is dropped and model_ stays, so the changes
  // pass to the enclosing level, whose older snapshot still undoes them if that level rolls back.
  void EndLevel(TkvBlockTransaction& txn, std::vector<Model>& levels, bool commit) {
    if (commit) {
      table_.BufferManager().Commit(txn);
    } else {
      table_.BufferManager().Rollback(txn);
      model_ = levels.back();
    }
    levels.pop_back();
  }

  // Of 100 rolls 18 create, 32 write, 10 truncate, 12 delete, 4 make a file BLOB, 4 a link, 4 try
  // refused changes and 16 read. An empty model forces a create; a step that finds no suitable
  // BLOB does nothing.
  void Operation(TkvBlockTransaction& txn) {
    const int r = static_cast<int>(Pick(100));
    const TkvDataDictionary& d = table_.Store().Dictionary();
    if (r < 18 || model_.empty()) {
      ModelBlob blob;
      const std::uint64_t number = Blobs().CreateBLOB(txn);
      // Only live numbers are compared, since the number of a deleted BLOB may come back.
      ASSERT_EQ(model_.count(number), 0u) << "a live number handed out again";
      if (Chance(60)) {
        // Half of the records have a null Memo, the others one whose low half is -1, which names
        // no BLOB either. nextId_ is not set back by a rollback, so no ID is used twice.
        Bytes record = test::BlobRecord(d, nextId_++, number, Chance(50) ? std::optional(test::kNoBlobNumber) : std::nullopt);
        const TkvChangeResult added = table_.Store().InsertRecord(txn, record);
        ASSERT_TRUE(added.ok());
        blob.record = added.reference;
      }
      model_[number] = blob;
    } else if (r < 50) {
      const std::optional<std::uint64_t> number = Any(true);
      if (!number) return;
      ModelBlob& blob = model_[*number];
      // The offset may equal the length, which appends; one more would leave a gap and is refused,
      // as tested below.
      const auto offset = static_cast<std::uint32_t>(Pick(blob.bytes.size() + 1));
      const Bytes data = test::RandomBytes(rng_, RandomSize());
      Blobs().WriteBLOB(txn, *number, offset, data);
      // A write only ever lengthens a BLOB: 50 bytes at offset 80 of 100 make it 130, while 10
      // bytes at offset 20 keep the length and the tail.
      if (blob.bytes.size() < offset + data.size()) blob.bytes.resize(offset + data.size());
      std::copy(data.begin(), data.end(), blob.bytes.begin() + offset);
    } else if (r < 60) {
      const std::optional<std::uint64_t> number = Any(true);
      if (!number) return;
      ModelBlob& blob = model_[*number];
      const auto length = static_cast<std::uint32_t>(Chance(20) ? 0 : Pick(blob.bytes.size() + 1));
      Blobs().TruncateBLOB(txn, *number, length);
      blob.bytes.resize(length);
    } else if (r < 72) {
      const std::optional<std::uint64_t> number = Any(false);
      if (!number) return;
      const ModelBlob blob = model_[*number];
      // A BLOB named by a record goes through its record, and the BLOB count in Verify then shows
      // whether the delete took the BLOB along.
      if (blob.record != 0) {
        table_.Store().DeleteRecord(txn, blob.record);
      } else {
        Blobs().DeleteBLOB(txn, *number);
      }
      model_.erase(*number);
    } else if (r < 76) {
      const auto& [path, content] = outside_[Pick(outside_.size())];
      ModelBlob blob;
      blob.kind = TkvBlobKind::File;
      blob.name = path;
      blob.bytes = content;
      model_[Blobs().CreateFileBLOB(txn, path)] = blob;
    } else if (r < 80) {
      ModelBlob blob;
      blob.kind = TkvBlobKind::Link;
      blob.name = "Other" + std::to_string(Pick(5));
      // The start of the first segment in one of blocks 1 to 100 of 4096 bytes: a pick of 4 gives
      // 5 * 4096 + 28 = 20508. The link is not followed, so no such table has to exist.
      blob.other = (std::uint64_t{Pick(100) + 1} << 12) + 28;
      model_[Blobs().CreateBLOBLink(txn, blob.name, blob.other)] = blob;
    } else if (r < 84) {
      // A refused change leaves everything as it was.
      const std::optional<std::uint64_t> number = Any(true);
      if (!number) return;
      const auto length = static_cast<std::uint32_t>(model_[*number].bytes.size());
      // Offset length + 1 would leave a one-byte gap, and truncating to length + 1 would lengthen
      // the BLOB. The model is not touched, so later comparisons show any change a refused call
      // made.
      EXPECT_EQ(test::ErrorOf([&] { Blobs().WriteBLOB(txn, *number, length + 1, Bytes(10)); }), 53);
      EXPECT_EQ(test::ErrorOf([&] { Blobs().TruncateBLOB(txn, *number, length + 1); }), 52);
    } else {
      const std::optional<std::uint64_t> number = Any(false);
      if (number) ExpectBlob(&txn, *number, model_[*number], "inside the transaction");
    }
  }

  // With a transaction it reads that transaction's own uncommitted state; with null it reads
  // outside one.
  void ExpectBlob(TkvBlockTransaction* txn, std::uint64_t number, const ModelBlob& blob, const std::string& when) {
    SCOPED_TRACE("BLOB " + std::to_string(number) + " " + when);
    ASSERT_EQ(Blobs().KindOf(txn, number), blob.kind);
    if (blob.kind == TkvBlobKind::Link) {
      std::string name;
      std::uint64_t other = 0;
      ASSERT_TRUE(Blobs().IsBLOBLink(txn, number, name, other));
      EXPECT_EQ(name, blob.name);
      EXPECT_EQ(other, blob.other);
      return;
    }
    FileReferences references;
    ASSERT_EQ(Blobs().GetBLOBLength(txn, number, &references), blob.bytes.size());
    // A whole read, and a piece from a random offset.
    Bytes out(blob.bytes.size());
    ASSERT_EQ(Blobs().ReadBLOB(txn, number, 0, out, &references), out.size());
    EXPECT_TRUE(out == blob.bytes);
    if (!blob.bytes.empty()) {
      const std::size_t at = Pick(blob.bytes.size());
      Bytes piece(1 + Pick(5000));
      const std::size_t got = Blobs().ReadBLOB(txn, number, static_cast<std::uint32_t>(at), piece, &references);
      // A piece that runs past the end is cut short: 50 bytes asked at offset 90 of 100 give 10.
      ASSERT_EQ(got, std::min(piece.size(), blob.bytes.size() - at));
      EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got), blob.bytes.begin() +
                                                                                                static_cast<std::ptrdiff_t>(at)));
    }
  }

  // What is on disk now: the committed model.
  void Verify(const std::string& when) {
    SCOPED_TRACE(when);
    const TkvCheckReport report = CheckTableReport(table_.DataPath());
    // The message is evaluated only on failure, so front() is not reached with an empty list.
    EXPECT_TRUE(report.findings.empty()) << report.findings.front();
    std::size_t unnamed = 0;
    for (const auto& [number, blob] : model_) unnamed += blob.record == 0 ? 1 : 0;
    // The checker writes one note for each BLOB that no record names, which includes all file
    // BLOBs and links.
    EXPECT_EQ(report.notes.size(), unnamed);

    const test::BlobFileReader reader(test::ReadFileBytes(table_.BlobPath()));
    EXPECT_EQ(reader.BlobCount(), model_.size());
    for (const auto& [number, blob] : model_) {
      std::string why;
      const auto read = reader.Read(number, why);
      ASSERT_TRUE(read.has_value()) << "BLOB " << number << ": " << why;
      // Two separate enums compared by number, so both must list their kinds in the same order.
      EXPECT_EQ(static_cast<int>(read->kind), static_cast<int>(blob.kind));
      // The content of a file BLOB lies outside the table, so the reader can confirm only its
      // name.
      if (blob.kind == TkvBlobKind::Ordinary) EXPECT_TRUE(read->bytes == blob.bytes) << "BLOB " << number;
      if (blob.kind != TkvBlobKind::Ordinary) EXPECT_EQ(read->name, blob.name);
      if (blob.kind == TkvBlobKind::Link) EXPECT_EQ(read->other, blob.other);
    }
    // The list in memory is the chain on disk, nothing more or less.
    const auto chain = reader.DeletedChain();
    ASSERT_TRUE(chain.has_value());
    std::vector<std::uint64_t> onDisk = *chain;
    // Both sides are sorted because only membership must agree, not the order of the chain.
    std::sort(onDisk.begin(), onDisk.end());
    TkvBlobBlocks blocks(table_.BufferManager(), Blobs().File(), nullptr, table_.Store().TableName());
    std::vector<std::uint64_t> listed;
    for (const TkvBLOBSegListItem& item : Blobs().ResourceMgr().Items(blocks)) listed.push_back(item.address);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, onDisk);
  }

  Variant v_;
  // Declared before table_ and used for every choice and all data, so an extra or missing draw
  // changes the rest of the run.
  std::mt19937 rng_;
  test::BlobTable table_;
  Model model_;
  std::int32_t nextId_ = 1;
  std::vector<std::pair<std::string, Bytes>> outside_;
};

class BlobPropertyTest : public ::testing::TestWithParam<Variant> {};

TEST_P(BlobPropertyTest, RandomBlobWorkMatchesTheModel) {
  BlobPropertyRun run(GetParam());
  run.Run(150);
}

// Both generations run with BLOBs in their own file and in the data file. For the older one the
// reader also insists that every content segment but the last is full.
INSTANTIATE_TEST_SUITE_P(Generations, BlobPropertyTest,
                         ::testing::Values(Variant{true, false, 4096, 11}, Variant{false, false, 8192, 12},
                                           Variant{true, true, 4096, 13}, Variant{false, true, 4096, 14}),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return std::string(info.param.older ? "Older" : "Newer") +
                                  (info.param.blobFile ? "InBlobFile" : "InDataFile") +
                                  std::to_string(info.param.blockSize);
                         });

}  // namespace
}  // namespace tabulon
