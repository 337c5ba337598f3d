// The run record of a table swap and the swap itself at the file level:
// the record's form and checks, the swap killed at every one of its I/O
// operations and then recovered (recovery killed at each of its own and run
// again), and the choice of temporary names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fault_file_system.h"
#include "support/temp_dir.h"
#include "txn/swap_record.h"
#include "txn/table_swap.h"
#include "txn/txn_settings.h"

namespace tabulon::test {
namespace {

using Files = std::map<std::string, std::string>;

TkvSwapRecord PackRecord() {
  TkvSwapRecord record;
  record.kind = TkvSwapKind::Pack;
  record.sourceTable = "SONGS";
  record.temporaryTable = "_PACK1";
  record.savedTable = "_PACKSV1";
  record.sourceFiles = {"SONGS.KV2", "SONGS.IDX"};
  record.savedFiles = {"_PACKSV1.KV2", "_PACKSV1.IDX"};
  record.temporaryFiles = {"_PACK1.KV2", "_PACK1.IDX"};
  record.targetFiles = {"SONGS.KV2", "SONGS.IDX"};
  return record;
}

void Write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

Files Read(const std::string& folder) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void Restore(const std::string& folder, const Files& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  for (const auto& [name, content] : files) Write(folder + "/" + name, content);
}

// ---- the record ----------------------------------------------------------------

TEST(SwapRecordTest, EncodesAndDecodesEveryField) {
  TkvSwapRecord record = PackRecord();
  record.kind = TkvSwapKind::Restructure;
  record.phase = TkvSwapPhase::MovingIn;
  record.temporaryFiles = {"_PACK1.KV2", "_PACK1.IDX", "_PACK1.BLB"};
  record.targetFiles = {"SONGS.KV2", "SONGS.IDX", "SONGS.BLB"};
  const std::vector<std::byte> bytes = EncodeSwapRecord(record);
  TkvSwapRecord decoded;
  std::string why;
  ASSERT_TRUE(DecodeSwapRecord(bytes, decoded, why)) << why;
  EXPECT_EQ(decoded, record);
}

TEST(SwapRecordTest, RefusesEveryDamagedOrShortenedForm) {
  const std::vector<std::byte> good = EncodeSwapRecord(PackRecord());
  TkvSwapRecord decoded;
  std::string why;
  for (std::size_t length = 0; length < good.size(); ++length) {
    EXPECT_FALSE(DecodeSwapRecord(std::span(good).first(length), decoded, why)) << length;
  }
  // Every single flipped bit is caught (the checksum, or a field check).
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<std::byte> bad = good;
      bad[i] ^= static_cast<std::byte>(1 << bit);
      EXPECT_FALSE(DecodeSwapRecord(bad, decoded, why)) << i << " bit " << bit;
    }
  }
  std::vector<std::byte> longer = good;
  longer.push_back(std::byte{0});
  EXPECT_FALSE(DecodeSwapRecord(longer, decoded, why));
  EXPECT_EQ(decoded, TkvSwapRecord{});
}

TEST(SwapRecordTest, NamesOnlyFilesOfItsOwnTables) {
  struct Case {
    const char* what;
    void (*change)(TkvSwapRecord&);
  };
  const Case cases[] = {
      {"a path", [](TkvSwapRecord& r) { r.sourceFiles[0] = "../SONGS.KV2"; }},
      {"another table's file", [](TkvSwapRecord& r) { r.sourceFiles[1] = "OTHER.IDX"; }},
      {"a changed extension", [](TkvSwapRecord& r) { r.savedFiles[1] = "_PACKSV1.BLB"; }},
      {"a target of another table", [](TkvSwapRecord& r) { r.targetFiles[0] = "OTHER.KV2"; }},
      {"lists of two lengths", [](TkvSwapRecord& r) { r.savedFiles.pop_back(); }},
      {"a file named twice", [](TkvSwapRecord& r) { r.temporaryFiles[1] = "_pack1.kv2"; }},
      {"a bad table name", [](TkvSwapRecord& r) { r.savedTable = "A.B"; }},
      {"the source as saved table", [](TkvSwapRecord& r) { r.savedTable = "songs"; }},
      {"no files", [](TkvSwapRecord& r) {
         r.temporaryFiles.clear();
         r.targetFiles.clear();
       }},
      {"an unknown phase", [](TkvSwapRecord& r) { r.phase = static_cast<TkvSwapPhase>(9); }},
  };
  for (const Case& c : cases) {
    TkvSwapRecord record = PackRecord();
    c.change(record);
    std::string why;
    EXPECT_FALSE(CheckSwapRecord(record, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  std::string why;
  EXPECT_TRUE(CheckSwapRecord(PackRecord(), why)) << why;
}

TEST(SwapRecordTest, RecordNamesCannotBeTableFiles) {
  EXPECT_EQ(SwapRecordFileName("_PACK3"), "_PACK3.RUN.KVR");
  std::string temporary;
  EXPECT_TRUE(IsSwapRecordFileName("_pack3.run.kvr", &temporary));
  EXPECT_EQ(temporary, "_pack3");
  EXPECT_FALSE(IsSwapRecordFileName("_PACK3.KVR"));
  EXPECT_FALSE(IsSwapRecordFileName(".RUN.KVR"));
  EXPECT_TRUE(IsSwapRecordPendingName("_BLD1.RUN.KVR.NEW"));
  EXPECT_FALSE(IsSwapRecordFileName("_BLD1.RUN.KVR.NEW"));
}

// ---- temporary names ----------------------------------------------------------------

TEST(TemporaryNameTest, TheSmallestNumberNoFileOfTheTableHolds) {
  struct Case {
    std::vector<std::string> folder;
    std::vector<std::string> extensions;
    std::vector<std::string> taken;
    std::string expected;
  };
  const Case cases[] = {
      {{}, {"KV2"}, {}, "_PACK1"},
      {{"_PACK1.KV2"}, {"KV2"}, {}, "_PACK2"},
      {{"_pack1.kv2"}, {"KV2"}, {}, "_PACK2"},                      // case does not matter
      {{"_PACK1.IDX"}, {"KV2", "IDX"}, {}, "_PACK2"},               // any file of the table counts
      {{"_PACK1.IDX"}, {"KV2"}, {}, "_PACK1"},                      // a file the table would not have
      {{"_PACK1.RUN.KVR"}, {"KV2"}, {}, "_PACK2"},                  // a run record of the name
      {{"_PACK1.RUN.KVR.NEW"}, {"KV2"}, {}, "_PACK2"},
      {{"_PACK1.KV2", "_PACK3.KV2"}, {"KV2"}, {}, "_PACK2"},        // the gap is used
      {{}, {"KV2"}, {"_pack1", "_PACK2"}, "_PACK3"},                // names other runs took
      {{"_PACKSV1.KV2", "_PACK10.KV2"}, {"KV2"}, {}, "_PACK1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SmallestFreeTableName(c.folder, "_PACK", c.extensions, c.taken), c.expected)
        << ::testing::PrintToString(c.folder) << " " << ::testing::PrintToString(c.taken);
  }
}

// ---- the swap killed at every operation ---------------------------------------------

class TableSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.str();
    Write(folder_ + "/SONGS.KV2", "old data");
    Write(folder_ + "/SONGS.IDX", "old index");
    Write(folder_ + "/OTHER.KV2", "another table");
    old_ = Read(folder_);
    // The temporary table as the copy leaves it, with its record.
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    TkvTableSwap swap(fault, folder_, PackRecord());
    swap.Begin();
    Write(folder_ + "/_PACK1.KV2", "new data");
    Write(folder_ + "/_PACK1.IDX", "new index");
    copied_ = Read(folder_);
    new_ = old_;
    new_["SONGS.KV2"] = "new data";
    new_["SONGS.IDX"] = "new index";
  }

  // Runs Finish over a fault file system killed at operation n (0: never);
  // answers whether it returned.
  bool FinishKilledAt(std::uint64_t n, std::uint64_t* operations = nullptr) {
    Restore(folder_, copied_);
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    fault.SetLazyDisk(true);
    if (n > 0) fault.InjectFault(n, os::TkvFault::Kill);
    TkvTableSwap swap(fault, folder_, PackRecord());
    bool returned = true;
    try {
      swap.Finish();
    } catch (...) {
      returned = false;
    }
    if (operations != nullptr) *operations = fault.OperationCount();
    // Whatever was not synced is lost with the power.
    EXPECT_TRUE(fault.PowerLoss(os::TkvPowerLossMode::Drop, n).ok());
    return returned;
  }

  // The folder after recovery over fs.
  std::vector<TkvSwapReport> Recover(os::TkvFileSystem& fs = os::TkvFileSystem::Default()) {
    return RecoverSwaps(fs, folder_);
  }

  TempDir dir_;
  std::string folder_;
  Files old_;
  Files copied_;
  Files new_;
};

TEST_F(TableSwapTest, AFinishedSwapLeavesTheNewTableAndNothingElse) {
  std::uint64_t operations = 0;
  ASSERT_TRUE(FinishKilledAt(0, &operations));
  EXPECT_EQ(Read(folder_), new_);
  // Three phase records of five operations, four renames, two syncs of
  // the folder, two deletes and a sync, the record's delete and a sync.
  EXPECT_EQ(operations, 3u * 5 + 4 + 2 + 3 + 2);
}

TEST_F(TableSwapTest, KilledAtEachOperationAndRecoveredTheTableIsWholeOldOrNew) {
  std::uint64_t operations = 0;
  ASSERT_TRUE(FinishKilledAt(0, &operations));
  for (std::uint64_t n = 1; n <= operations; ++n) {
    const bool returned = FinishKilledAt(n);
    EXPECT_FALSE(returned) << n;
    const Files crashed = Read(folder_);
    const std::vector<TkvSwapReport> reports = Recover();
    ASSERT_EQ(reports.size(), 1u) << n;
    const Files now = Read(folder_);
    // Before the first phase change is durable the run is abandoned: the
    // old table, without the temporary one.
    if (reports[0].outcome == TkvSwapOutcome::Abandoned) {
      EXPECT_EQ(now, old_) << "killed at " << n;
    } else {
      EXPECT_EQ(reports[0].outcome, TkvSwapOutcome::Finished) << n << ": " << reports[0].error;
      EXPECT_EQ(now, new_) << "killed at " << n;
    }
    // Recovery killed at each of its own operations, then run again.
    Restore(folder_, crashed);
    os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
    Recover(counter);
    const std::uint64_t recoveryOps = counter.OperationCount();
    const Files expected = Read(folder_);
    for (std::uint64_t m = 1; m <= recoveryOps; ++m) {
      Restore(folder_, crashed);
      {
        os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
        fault.SetLazyDisk(true);
        fault.InjectFault(m, os::TkvFault::Kill);
        Recover(fault);
        ASSERT_TRUE(fault.PowerLoss(os::TkvPowerLossMode::Drop, m).ok());
      }
      Recover();
      EXPECT_EQ(Read(folder_), expected) << "swap killed at " << n << ", recovery killed at " << m;
    }
    if (HasFailure()) break;
  }
}

TEST_F(TableSwapTest, UndoPutsTheSourceBackAfterAFailedRename) {
  // The second rename of moving aside fails (an I/O error, not a crash).
  Restore(folder_, copied_);
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  fault.SetPathFilter("SONGS.IDX");
  fault.InjectFault(1, os::TkvFault::IoError);
  TkvTableSwap swap(fault, folder_, PackRecord());
  EXPECT_ANY_THROW(swap.Finish());
  fault.ClearFault();
  EXPECT_TRUE(swap.Undo());
  EXPECT_EQ(Read(folder_), old_);
}

TEST_F(TableSwapTest, ARecordThatCannotBeReadIsLeftAloneAndNoTemporaryTableWithoutOneIsDeleted) {
  Restore(folder_, copied_);
  Write(folder_ + "/_PACK1.RUN.KVR", "damaged");
  Write(folder_ + "/_PACK2.KV2", "a temporary table without a record");
  const std::vector<TkvSwapReport> reports = Recover();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, TkvSwapOutcome::Invalid);
  Files expected = copied_;
  expected["_PACK1.RUN.KVR"] = "damaged";
  expected["_PACK2.KV2"] = "a temporary table without a record";
  EXPECT_EQ(Read(folder_), expected);
}

TEST_F(TableSwapTest, ATargetNameHeldByAnotherFileIsFoundBeforeTheSwap) {
  TkvSwapRecord record = PackRecord();
  record.temporaryFiles.push_back("_PACK1.BLB");
  record.targetFiles.push_back("SONGS.BLB");
  TkvTableSwap swap(os::TkvFileSystem::Default(), folder_, record);
  EXPECT_EQ(swap.TargetTaken(), "");
  Write(folder_ + "/songs.blb", "a file no table owns");
  EXPECT_EQ(swap.TargetTaken(), "SONGS.BLB");
  Write(folder_ + "/_PACKSV1.KV2", "a table made meanwhile");
  TkvTableSwap other(os::TkvFileSystem::Default(), folder_, PackRecord());
  EXPECT_EQ(other.TargetTaken(), "_PACKSV1.KV2");
}

// ---- leftovers ------------------------------------------------------------------------

TEST_F(TableSwapTest, LeftoversTellWhichAreATablesOnlyCopy) {
  Restore(folder_, copied_);
  // The swap stopped after moving the source aside.
  {
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    fault.SetPathFilter("_PACK1.KV2");
    fault.InjectFault(1, os::TkvFault::IoError);
    TkvTableSwap swap(fault, folder_, PackRecord());
    EXPECT_ANY_THROW(swap.Finish());
  }
  Write(folder_ + "/_PACKSV7.KV2", "saved by an older run");
  Write(folder_ + "/_REST2.KV2", "temporary of an older run");
  const std::vector<TkvRebuildLeftover> leftovers = ListRebuildLeftovers(os::TkvFileSystem::Default(), folder_);
  std::map<std::string, std::pair<TkvRebuildLeftover::Kind, bool>> seen;
  for (const TkvRebuildLeftover& leftover : leftovers) seen[leftover.name] = {leftover.kind, leftover.onlyCopy};
  using Kind = TkvRebuildLeftover::Kind;
  const std::map<std::string, std::pair<Kind, bool>> expected = {
      {"_PACK1", {Kind::Temporary, true}},     // the new content, being moved in
      {"_PACKSV1", {Kind::Saved, true}},       // the old content, aside
      {"_PACK1.RUN.KVR", {Kind::RunRecord, true}},
      {"_PACKSV7", {Kind::Saved, true}},       // no record: it may be the last copy
      {"_REST2", {Kind::Temporary, false}},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tabulon::test
