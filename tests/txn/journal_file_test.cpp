// The journal file: its stored layout, the order of a journaled commit's
// operations, and how a reader tells an incomplete journal from a damaged
// complete one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"
#include "txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::ElementsAreArray;

class MemoryJournal {
 public:
  explicit MemoryJournal(const std::string& path) : path_(path) {}
  TkvJournalReadResult Read(TkvJournalContent& content, std::string& error) {
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadOnly;
    os::TkvIoStatus status;
    auto file = os::TkvFileSystem::Default().Open(path_, options, status);
    EXPECT_NE(file, nullptr);
    return ReadJournal(*file, content, error);
  }

 private:
  std::string path_;
};

class JournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.str();
    BuildSongs(folder_, 10);
  }
  TempDir dir_;
  std::string folder_;
};

TEST_F(JournalFileTest, ACommitWritesTheJournalInTheDocumentedLayoutAndOrder) {
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  TestWorld world(fault, folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  InsertSongs(*world.songs, txn.Block(), 100, 1, "One");
  const std::string journal = JournalFileName(txn.Number());
  // Stop at the first table write to look at the complete journal.
  fault.SetPathFilter("Songs.");
  fault.InjectFault(1, os::TkvFault::Kill);
  EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, result::WriteFailure);

  const Bytes bytes = ReadFileBytes(folder_ + "/" + journal);
  ASSERT_GE(bytes.size(), 8u + 2 * (276 + 4096));
  EXPECT_EQ(std::memcmp(bytes.data(), "JKVH", 4), 0);
  EXPECT_EQ(LoadU32(bytes.data() + 4), kJournalComplete);
  std::size_t offset = 8;
  int records = 0;
  while (offset < bytes.size()) {
    const std::byte* h = bytes.data() + offset;
    EXPECT_EQ(std::memcmp(h, "JFRH", 4), 0);
    const std::uint32_t size = LoadU32(h + 8);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(LoadU32(h + 12), records % 2 == 0 ? 1u : 0u) << "before image, then after image";
    const std::string name(reinterpret_cast<const char*>(h + 16));
    EXPECT_TRUE(name == "Songs.KV2" || name == "Songs.IDX") << name;
    for (std::size_t i = 16 + name.size(); i < 276; ++i) ASSERT_EQ(h[i], std::byte{0}) << "zero-filled header";
    if (records % 2 == 1) {
      // The after image carries the transaction's number.
      EXPECT_EQ(LoadU32(h + 276 + kBlkLsn), txn.Number());
    }
    offset += 276 + size;
    ++records;
  }
  EXPECT_EQ(offset, bytes.size());
  EXPECT_GE(records, 4);
}

TEST_F(JournalFileTest, AGoodCommitSyncsTheJournalBeforeStateOneAndClearsItBeforeTheDelete) {
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  TestWorld world(fault, folder_);
  world.tm.Open();
  world.OpenSongs();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  InsertSongs(*world.songs, txn.Block(), 100, 1, "One");
  const std::string journal = JournalFileName(txn.Number());
  const std::uint64_t base = fault.OperationCount();
  ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  std::vector<std::string> journalSteps;
  bool tablesWritten = false;
  for (const auto& op : fault.Operations()) {
    if (op.number <= base) continue;
    const std::string name = os::NameOf(op.path);
    if (name == journal || op.kind == "SyncFolder") {
      std::string step = op.kind;
      if (op.kind == "Write") step += op.offset == 4 ? " state" : (op.offset == 0 ? " header" : " record");
      if (op.kind == "SyncFolder") step = "SyncFolder";
      if (journalSteps.empty() || journalSteps.back() != step || step != "Write record") {
        journalSteps.push_back(step);
      }
    } else if (op.kind == "Write" && !tablesWritten) {
      tablesWritten = true;
      journalSteps.push_back("tables");
    }
  }
  EXPECT_THAT(journalSteps, ElementsAreArray({"Create", "SyncFolder", "Write header", "Write record", "Sync",
                                              "Write state", "Sync", "tables", "Write state", "Sync", "Remove",
                                              "SyncFolder"}));
}

TEST_F(JournalFileTest, APrefixOfAnIncompleteJournalIsIncompleteAndAPrefixOfACompleteOneIsInvalid) {
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  std::string journal;
  {
    TestWorld world(fault, folder_);
    world.tm.Open();
    world.OpenSongs();
    TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
    InsertSongs(*world.songs, txn.Block(), 100, 20, "Some");
    journal = folder_ + "/" + JournalFileName(txn.Number());
    fault.SetPathFilter("Songs.");
    fault.InjectFault(1, os::TkvFault::Kill);
    world.tm.CommitTransaction(txn.Id());
  }
  const Bytes complete = ReadFileBytes(journal);
  Bytes incomplete = complete;
  StoreU32(incomplete.data() + 4, kJournalIncomplete);
  MemoryJournal reader(journal);
  TkvJournalContent content;
  std::string error;
  ASSERT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << error;
  EXPECT_EQ(content.state, kJournalComplete);
  ASSERT_GE(content.blocks.size(), 2u);
  EXPECT_EQ(content.blocks[0].afterOffset, content.blocks[0].beforeOffset + 276 + 4096);

  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{100},
                          std::size_t{8 + 276}, complete.size() / 2, complete.size() - 1}) {
    WriteFileBytes(journal, Bytes(incomplete.begin(), incomplete.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << "incomplete cut at " << cut << ": " << error;
    EXPECT_EQ(content.state, kJournalIncomplete);
    if (cut < 8) continue;
    WriteFileBytes(journal, Bytes(complete.begin(), complete.begin() + static_cast<std::ptrdiff_t>(cut)));
    const TkvJournalReadResult read = reader.Read(content, error);
    if (cut == 8) {
      EXPECT_EQ(read, TkvJournalReadResult::Ok) << "a complete journal without records";
    } else {
      EXPECT_EQ(read, TkvJournalReadResult::Invalid) << "complete cut at " << cut;
    }
  }
  WriteFileBytes(journal, Bytes(8));
  EXPECT_EQ(reader.Read(content, error), TkvJournalReadResult::Ok) << "a header lost to a power cut";
  EXPECT_EQ(content.state, kJournalIncomplete);
}

TEST_F(JournalFileTest, OnlyFilesOfTheJournalsOwnFolderAreJournaled) {
  const Bytes image(4096, std::byte{0x11});
  TkvJournalFile journal(os::TkvFileSystem::Default(), folder_, 901);
  // Another spelling of the same folder is the same folder.
  journal.AddImages(folder_ + "/./Songs.KV2", 3, 4096, image, image);
  journal.AddImages(folder_ + "/Songs.KV2", 4, 4096, image, image);
  const std::string other = (dir_.path() / "other").string();
  std::filesystem::create_directory(other);
  EXPECT_THAT(MessageOf([&] { journal.AddImages(other + "/Songs.KV2", 5, 4096, image, image); }),
              ::testing::HasSubstr("outside the journal's folder"));
  journal.Abandon();
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + JournalFileName(901)));
}

}  // namespace
}  // namespace tabulon::test
