/*
 * Checks a file system wrapper that passes calls to a real one while it counts changes, injects
 * faults and imitates a power loss. Changing and syncing calls are numbered from 1, and
 * InjectFault names the call to hit by that number, so the tests depend on the exact order of
 * their calls. With the lazy disk on, PowerLoss takes back what was not synced, either wholly or
 * sector by sector from a seed. The tests then read the files directly, past the wrapper, to see
 * what is on the disk. The last test joins these parts to check a small journalled commit.
 */
#include "support/fault_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "os_test_util.h"
#include "support/temp_dir.h"

namespace tabulon::os {
namespace {

using test::Bytes;
using test::Slurp;
using test::Spill;

// CreateNew is counted as an operation, while opening an existing file is not. Tests that inject
// faults by number depend on which of the two they use.
constexpr TkvOpenOptions kCreate{TkvFileAccess::ReadWrite, TkvFileShare::Exclusive, TkvFileCreate::CreateNew};
constexpr TkvOpenOptions kExisting{TkvFileAccess::ReadWrite, TkvFileShare::Exclusive, TkvFileCreate::OpenExisting};

class FaultFileSystemTest : public ::testing::Test {
 protected:
  std::unique_ptr<TkvFile> Open(const std::string& name, const TkvOpenOptions& options) {
    TkvIoStatus status;
    auto file = faulty.Open(dir.file(name), options, status);
    EXPECT_TRUE(file) << name << ": " << ErrorText(status.error);
    return file;
  }

  // Declared before the file system so that it is destroyed after it, when the wrapper no longer
  // needs the folder.
  tabulon::test::TempDir dir;
  TkvFaultFileSystem faulty{TkvFileSystem::Default()};
};

TEST_F(FaultFileSystemTest, CountsOnlyMutatingAndDurabilityCalls) {
  auto file = Open("t", kCreate);                           // 1 Create
  ASSERT_TRUE(file->Write(0, Bytes("abc")).ok());           // 2
  std::vector<std::byte> buffer(3);
  ASSERT_TRUE(file->Read(0, buffer).ok());                  // not counted
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(size).ok());                       // not counted
  ASSERT_TRUE(file->Sync().ok());                           // 3
  ASSERT_TRUE(file->SetEnd(1).ok());                        // 4
  ASSERT_TRUE(file->Allocate(4096).ok());                   // 5
  // The open is exclusive, so it must be closed before the same file can be opened again.
  file.reset();
  Open("t", kExisting).reset();                             // not counted
  Open("t", {TkvFileAccess::ReadWrite, TkvFileShare::Exclusive, TkvFileCreate::OpenAlways}).reset();  // not counted
  // The file exists by now, so CreateAlways counts as a Truncate and not as a Create.
  Open("t", {TkvFileAccess::ReadWrite, TkvFileShare::Exclusive, TkvFileCreate::CreateAlways}).reset();  // 6 Truncate
  ASSERT_TRUE(faulty.Rename(dir.file("t"), dir.file("u"), false).ok());  // 7
  ASSERT_TRUE(faulty.SyncFolder(dir.str()).ok());                       // 8
  ASSERT_TRUE(faulty.CreateFolder(dir.file("f"), 0755).ok());            // 9
  ASSERT_TRUE(faulty.RemoveFolder(dir.file("f")).ok());                  // 10
  ASSERT_TRUE(faulty.Remove(dir.file("u")).ok());                        // 11
  EXPECT_TRUE(faulty.Exists(dir.str()));
  EXPECT_EQ(faulty.OperationCount(), 11u);
  std::vector<std::string> kinds;
  for (auto& op : faulty.Operations()) kinds.push_back(op.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"Create", "Write", "Sync", "SetEnd", "Allocate", "Truncate", "Rename",
                                             "SyncFolder", "CreateFolder", "RemoveFolder", "Remove"}));
  // The list starts at index 0, so entry 1 is operation 2, the write of the three bytes abc.
  EXPECT_EQ(faulty.Operations()[1].length, 3u);
}

TEST_F(FaultFileSystemTest, KillStopsEverythingFromTheChosenOperationOn) {
  auto file = Open("t", kCreate);  // 1
  // The number counts from the start of the file system's life, not from this call: the Create was
  // 1, so 4 is the third write.
  faulty.InjectFault(4, TkvFault::Kill);
  EXPECT_TRUE(file->Write(0, Bytes("one ")).ok());  // 2
  EXPECT_TRUE(file->Write(4, Bytes("two ")).ok());  // 3
  EXPECT_FALSE(faulty.Killed());
  EXPECT_EQ(file->Write(8, Bytes("three")).error, EIO);  // 4: dies here
  EXPECT_TRUE(faulty.Killed());
  // From here on changing calls fail with EIO without touching the disk, including those that go
  // through the file system rather than the open file.
  EXPECT_EQ(file->Write(13, Bytes("four")).error, EIO);
  EXPECT_EQ(file->Sync().error, EIO);
  EXPECT_EQ(file->SetEnd(0).error, EIO);
  EXPECT_EQ(faulty.Remove(dir.file("t")).error, EIO);
  EXPECT_EQ(faulty.Rename(dir.file("t"), dir.file("u"), false).error, EIO);
  EXPECT_EQ(faulty.CreateFolder(dir.file("f"), 0755).error, EIO);
  EXPECT_EQ(faulty.SetMode(dir.file("t"), 0600).error, EIO);
  TkvIoStatus status;
  EXPECT_FALSE(faulty.Open(dir.file("new"), kCreate, status));
  EXPECT_EQ(status.error, EIO);
  // Nothing from operation 4 on reached the disk, and reading still works.
  EXPECT_EQ(Slurp(dir.file("t")), "one two ");
  EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("f")));
  std::vector<std::byte> buffer(8);
  EXPECT_TRUE(file->Read(0, buffer).ok());
  auto reader = faulty.Open(dir.file("t"), {TkvFileAccess::ReadOnly, TkvFileShare::Shared}, status);
  // A kill does not release the share lock. The open handle still holds it until reset, after
  // which the same read-only open succeeds.
  EXPECT_FALSE(reader);  // still held exclusively by the dead process's open
  file.reset();
  reader = faulty.Open(dir.file("t"), {TkvFileAccess::ReadOnly, TkvFileShare::Shared}, status);
  EXPECT_TRUE(reader);
}

TEST_F(FaultFileSystemTest, ShortWriteStoresTheFirstSectorsAndReportsNoSpace) {
  Spill(dir.file("t"), std::string(2000, '.'));
  auto file = Open("t", kExisting);
  // Spill bypasses the wrapper and opening an existing file is not counted, so the write is
  // operation 1.
  faulty.InjectFault(1, TkvFault::ShortWrite);
  TkvIoStatus status = file->Write(0, Bytes(std::string(2000, 'N')));
  EXPECT_EQ(status.error, ENOSPC);
  // Half of 2000 is 1000, and the last multiple of 512 below that is 512. The bytes count tells
  // the caller how much was stored, even though the call failed.
  EXPECT_EQ(status.bytes, 512u);  // half of 2000, rounded down to 512
  EXPECT_EQ(Slurp(dir.file("t")), std::string(512, 'N') + std::string(1488, '.'));
  // One-shot: the next write is whole.
  EXPECT_TRUE(file->Write(0, Bytes(std::string(2000, 'M'))).ok());
  EXPECT_EQ(Slurp(dir.file("t")), std::string(2000, 'M'));
}

TEST_F(FaultFileSystemTest, OneShotAndStickyFaults) {
  struct Case {
    TkvFault fault;
    bool sticky;
    int error;
    // A one-shot fault at operation 2 loses only b and leaves a_cd; a sticky one also fails c and
    // d and leaves a___.
    std::string content;  // after writes "a" "b" "c" "d" at 0..3 with the fault at 2
  };
  const Case cases[] = {
      {TkvFault::NoSpace, false, ENOSPC, "a_cd"},
      {TkvFault::IoError, false, EIO, "a_cd"},
      {TkvFault::NoSpace, true, ENOSPC, "a___"},
      {TkvFault::IoError, true, EIO, "a___"},
      {TkvFault::ShortWrite, false, ENOSPC, "a_cd"},  // one byte rounds down to nothing
  };
  for (const auto& c : cases) {
    Spill(dir.file("t"), "____");
    // A new file system for each case starts the count at zero and carries over no sticky fault.
    TkvFaultFileSystem fs(TkvFileSystem::Default());
    TkvIoStatus status;
    auto file = fs.Open(dir.file("t"), kExisting, status);
    ASSERT_TRUE(file);
    fs.InjectFault(2, c.fault, c.sticky);
    int errors = 0;
    for (int i = 0; i < 4; ++i) {
      TkvIoStatus s = file->Write(static_cast<std::uint64_t>(i), Bytes(std::string(1, char('a' + i))));
      if (!s.ok()) {
        EXPECT_EQ(s.error, c.error);
        ++errors;
      }
    }
    // With the sticky fault, operations 2, 3 and 4 fail, which makes three; otherwise only
    // operation 2 does.
    EXPECT_EQ(errors, c.sticky ? 3 : 1);
    EXPECT_EQ(Slurp(dir.file("t")), c.content);
    EXPECT_FALSE(fs.Killed());
  }
}

TEST_F(FaultFileSystemTest, PathFilterCountsOnlyMatchingFiles) {
  faulty.SetPathFilter(".KV$");
  auto table = Open("T.KV2", kCreate);
  auto journal = Open("1.KV$", kCreate);  // 1
  faulty.InjectFault(2, TkvFault::IoError);
  // This write falls outside the filter, so it neither gets a number nor uses up the fault that
  // waits for operation 2.
  EXPECT_TRUE(table->Write(0, Bytes("table")).ok());
  EXPECT_EQ(journal->Write(0, Bytes("journal")).error, EIO);  // 2
  EXPECT_TRUE(journal->Write(0, Bytes("journal")).ok());      // 3
  // The journal's Create and its two writes. The failed write keeps its number.
  EXPECT_EQ(faulty.OperationCount(), 3u);
}

TEST_F(FaultFileSystemTest, LazyDiskDropRestoresOverlappingWritesAndLength) {
  const std::string durable = std::string(1000, 'o') + std::string(1000, 'p');
  Spill(dir.file("t"), durable);
  faulty.SetLazyDisk(true);
  auto file = Open("t", kExisting);
  // The writes cover bytes 100 to 699 and 400 to 999. The cut at 700 then removes part of B and
  // the durable bytes behind it, and the write at 3000 leaves a gap. Undoing this needs both the
  // overwritten bytes and the old length of 2000.
  ASSERT_TRUE(file->Write(100, Bytes(std::string(600, 'A'))).ok());
  ASSERT_TRUE(file->Write(400, Bytes(std::string(600, 'B'))).ok());  // overlaps A
  ASSERT_TRUE(file->SetEnd(700).ok());                               // cuts durable bytes
  ASSERT_TRUE(file->Write(3000, Bytes("tail")).ok());                 // grows past the old end
  ASSERT_TRUE(file->SetEnd(5000).ok());
  // Five changes to one file count once: the figure is per file here, not per write.
  EXPECT_EQ(faulty.UnsyncedCount(), 1u);
  EXPECT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 1).ok());
  EXPECT_EQ(Slurp(dir.file("t")), durable);
  // The open died with the power.
  std::vector<std::byte> buffer(4);
  // After a power loss even reading through the old handle fails, whereas a kill leaves reading
  // possible.
  EXPECT_EQ(file->Read(0, buffer).error, EIO);
  EXPECT_EQ(file->Write(0, Bytes("x")).error, EIO);
}

TEST_F(FaultFileSystemTest, LazyDiskKeepsWhatWasSynced) {
  Spill(dir.file("t"), std::string(1024, '.'));
  faulty.SetLazyDisk(true);
  auto file = Open("t", kExisting);
  // Only the first five bytes are synced. The word second, at offset 5, is written after the sync
  // and has to disappear.
  ASSERT_TRUE(file->Write(0, Bytes("first")).ok());
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Write(5, Bytes("second")).ok());
  ASSERT_TRUE(file->Close().ok());  // closing makes nothing durable
  EXPECT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 1).ok());
  EXPECT_EQ(Slurp(dir.file("t")), "first" + std::string(1019, '.'));

  // Write-through writes are durable when they return, even over a sector
  // that holds other unsynced bytes.
  auto through = Open("t", {TkvFileAccess::ReadWrite, TkvFileShare::Exclusive, TkvFileCreate::OpenExisting, true});
  ASSERT_TRUE(through->Write(0, Bytes("FIRST")).ok());
  through.reset();
  auto mixed = Open("t", kExisting);
  // Unsynced bytes 5 to 8 share the first 512-byte sector with the write-through bytes 20 to 23.
  // The loss must take the former and keep the latter, so durability is tracked more finely than
  // by sector.
  ASSERT_TRUE(mixed->Write(5, Bytes("lost")).ok());
  mixed.reset();
  auto through2 = Open("t", {TkvFileAccess::ReadWrite, TkvFileShare::Exclusive, TkvFileCreate::OpenExisting, true});
  ASSERT_TRUE(through2->Write(20, Bytes("kept")).ok());
  EXPECT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 1).ok());
  // The lengths add up to the original 1024: 5 + 15 + 4 + 1000.
  EXPECT_EQ(Slurp(dir.file("t")), "FIRST" + std::string(15, '.') + "kept" + std::string(1000, '.'));
}

TEST_F(FaultFileSystemTest, LazyDiskTearKeepsWholeSectorsOldOrNew) {
  const int kSectors = 16;
  // Counts the seeds that left both old and new sectors. Without it, a tear that keeps or drops
  // the whole write would pass.
  int mixed = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    Spill(dir.file("t"), std::string(kSectors * 512, 'o'));
    TkvFaultFileSystem fs(TkvFileSystem::Default());
    fs.SetLazyDisk(true);
    TkvIoStatus status;
    auto file = fs.Open(dir.file("t"), kExisting, status);
    ASSERT_TRUE(file);
    // A single write over all 16 sectors, so a mixed result shows that one write can be split.
    ASSERT_TRUE(file->Write(0, Bytes(std::string(kSectors * 512, 'N'))).ok());
    ASSERT_TRUE(fs.PowerLoss(TkvPowerLossMode::Tear, seed).ok());
    const std::string after = Slurp(dir.file("t"));
    ASSERT_EQ(after.size(), kSectors * 512u);
    int fresh = 0;
    for (int s = 0; s < kSectors; ++s) {
      const std::string sector = after.substr(s * 512, 512);
      const bool allNew = sector == std::string(512, 'N');
      EXPECT_TRUE(allNew || sector == std::string(512, 'o')) << "sector " << s << " seed " << seed;
      fresh += allNew;
    }
    if (fresh > 0 && fresh < kSectors) ++mixed;

    // The same seed tears the same way.
    Spill(dir.file("t"), std::string(kSectors * 512, 'o'));
    // The old handle is still in file while this open runs. The open succeeds because the power
    // loss released the exclusive lock. The lazy setting, in contrast, is still in force.
    file = fs.Open(dir.file("t"), kExisting, status);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write(0, Bytes(std::string(kSectors * 512, 'N'))).ok());
    ASSERT_TRUE(fs.PowerLoss(TkvPowerLossMode::Tear, seed).ok());
    EXPECT_EQ(Slurp(dir.file("t")), after) << seed;
  }
  EXPECT_GE(mixed, 6);  // 16 fair coins are rarely all alike
}

TEST_F(FaultFileSystemTest, TearOfAGrowingWriteKeepsOldOrNewLength) {
  std::set<std::size_t> lengths;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    Spill(dir.file("t"), std::string(512, 'o'));
    faulty.SetLazyDisk(true);
    auto file = Open("t", kExisting);
    // Starts at the old end, so the file grows from 512 to 1536 bytes and no durable byte is
    // overwritten.
    ASSERT_TRUE(file->Write(512, Bytes(std::string(1024, 'N'))).ok());
    ASSERT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Tear, seed).ok());
    const std::string after = Slurp(dir.file("t"));
    lengths.insert(after.size());
    EXPECT_EQ(after.substr(0, 512), std::string(512, 'o'));
    for (std::size_t s = 512; s < after.size(); s += 512) {
      const std::string sector = after.substr(s, 512);
      // A lost sector past the old end reads as zeros.
      EXPECT_TRUE(sector == std::string(512, 'N') || sector == std::string(512, '\0')) << seed;
    }
  }
  // Both lengths must turn up over the 16 seeds, and 1024 must not: the length is kept or lost as
  // a whole, even when single sectors are lost.
  EXPECT_EQ(lengths, (std::set<std::size_t>{512, 1536}));
}

TEST_F(FaultFileSystemTest, FolderChangesAreLostWithoutSyncFolder) {
  Spill(dir.file("removed"), "removed content");
  Spill(dir.file("old"), "renamed content");
  Spill(dir.file("victim"), "replaced content");
  Spill(dir.file("moved"), "moved content");
  faulty.SetLazyDisk(true);
  auto created = Open("created", kCreate);
  ASSERT_TRUE(created->Write(0, Bytes("new")).ok());
  ASSERT_TRUE(created->Sync().ok());  // data synced, but not the folder
  created.reset();
  ASSERT_TRUE(faulty.Remove(dir.file("removed")).ok());
  ASSERT_TRUE(faulty.Rename(dir.file("old"), dir.file("new"), true).ok());
  // With false as the last argument the rename replaces victim, which exists. Undoing it must
  // bring back two files, the moved one and the one it replaced.
  ASSERT_TRUE(faulty.Rename(dir.file("moved"), dir.file("victim"), false).ok());
  // Creates both levels, sub and deeper, and each counts as a separate unsynced change.
  ASSERT_TRUE(faulty.CreateFolder(dir.file("sub/deeper"), 0755).ok());
  // The creation, the removal, the two renames and the two new folders make six.
  EXPECT_EQ(faulty.UnsyncedCount(), 6u);  // folder changes; the created file's data is synced
  ASSERT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 1).ok());
  // Slurp returns this marker for a file that does not exist, which keeps it apart from an empty
  // one.
  EXPECT_EQ(Slurp(dir.file("created")), "<missing>");
  EXPECT_EQ(Slurp(dir.file("removed")), "removed content");
  EXPECT_EQ(Slurp(dir.file("old")), "renamed content");
  EXPECT_EQ(Slurp(dir.file("new")), "<missing>");
  EXPECT_EQ(Slurp(dir.file("moved")), "moved content");
  EXPECT_EQ(Slurp(dir.file("victim")), "replaced content");
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub")));
}

TEST_F(FaultFileSystemTest, FolderChangesSurviveSyncFolder) {
  Spill(dir.file("removed"), "removed content");
  Spill(dir.file("old"), "renamed content");
  faulty.SetLazyDisk(true);
  auto created = Open("created", kCreate);
  ASSERT_TRUE(created->Write(0, Bytes("new")).ok());
  ASSERT_TRUE(created->Sync().ok());
  created.reset();
  ASSERT_TRUE(faulty.Remove(dir.file("removed")).ok());
  ASSERT_TRUE(faulty.Rename(dir.file("old"), dir.file("new"), true).ok());
  ASSERT_TRUE(faulty.CreateFolder(dir.file("sub"), 0755).ok());
  // One sync of the parent folder settles the creation, the removal, the rename and the new
  // subfolder together.
  ASSERT_TRUE(faulty.SyncFolder(dir.str()).ok());
  // Changes after the sync are lost again, and a created file whose data was
  // never synced comes back empty.
  auto late = Open("sub/late", kCreate);
  ASSERT_TRUE(late->Write(0, Bytes("unsynced")).ok());
  late.reset();
  // Makes the entry of late durable but not its data, so the file comes back with length zero
  // instead of going missing.
  ASSERT_TRUE(faulty.SyncFolder(dir.file("sub")).ok());
  // Comes after the parent folder's last sync, so this removal is undone and the file returns
  // under its new name.
  ASSERT_TRUE(faulty.Remove(dir.file("new")).ok());
  ASSERT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 1).ok());
  EXPECT_EQ(Slurp(dir.file("created")), "new");
  EXPECT_EQ(Slurp(dir.file("removed")), "<missing>");
  EXPECT_EQ(Slurp(dir.file("old")), "<missing>");
  EXPECT_EQ(Slurp(dir.file("new")), "renamed content");
  EXPECT_EQ(Slurp(dir.file("sub/late")), "");
}

TEST_F(FaultFileSystemTest, RemovedFileComesBackWithItsDurableContent) {
  Spill(dir.file("t"), "durable");
  faulty.SetLazyDisk(true);
  auto file = Open("t", kExisting);
  // Eight bytes over seven, so the write also lengthens the file. The power loss must undo the
  // write as well as the removal that follows.
  ASSERT_TRUE(file->Write(0, Bytes("UNSYNCED")).ok());
  file.reset();
  ASSERT_TRUE(faulty.Remove(dir.file("t")).ok());
  ASSERT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 1).ok());
  EXPECT_EQ(Slurp(dir.file("t")), "durable");
}

TEST_F(FaultFileSystemTest, CreateAlwaysTruncationIsUndone) {
  Spill(dir.file("t"), std::string(3000, 'd'));
  faulty.SetLazyDisk(true);
  auto file = Open("t", {TkvFileAccess::ReadWrite, TkvFileShare::Exclusive, TkvFileCreate::CreateAlways});
  // Starts at 1 so that the 0 expected below can only come from Size.
  std::uint64_t size = 1;
  file->Size(size);
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(file->Write(0, Bytes("short")).ok());
  // Neither the truncation nor the short write was synced, so the 3000 old bytes return although
  // the file was already seen empty.
  ASSERT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 1).ok());
  EXPECT_EQ(Slurp(dir.file("t")), std::string(3000, 'd'));
}

TEST_F(FaultFileSystemTest, PowerLossReleasesLocksAndStartsAfresh) {
  // The lazy disk is off here, so the created file stays on the disk and can be opened again after
  // the power loss.
  auto file = Open("t", kCreate);
  faulty.InjectFault(2, TkvFault::Kill);
  EXPECT_FALSE(file->Write(0, Bytes("x")).ok());
  EXPECT_TRUE(faulty.Killed());
  ASSERT_TRUE(faulty.PowerLoss(TkvPowerLossMode::Drop, 0).ok());
  EXPECT_FALSE(faulty.Killed());
  // The count starts again at zero, so faults injected after a power loss are numbered from 1.
  EXPECT_EQ(faulty.OperationCount(), 0u);
  // The dead open no longer holds its exclusive share lock.
  TkvIoStatus status;
  // Opened through the real file system, so it would fail if the wrapper had merely forgotten the
  // dead handle and left the lock in place.
  auto again = TkvFileSystem::Default().Open(dir.file("t"), kExisting, status);
  EXPECT_TRUE(again);
  // Closing a handle that died with the power still reports success, unlike reading or writing
  // through it.
  EXPECT_TRUE(file->Close().ok());
}

TEST_F(FaultFileSystemTest, KillThenPowerLossLeavesTheDurableStateOnly) {
  // A small commit: write a journal, sync it, write the table, sync it,
  // remove the journal. Killed at every point, the disk afterwards shows
  // either the old or the new table, and the journal at most when the
  // table may be incomplete.
  auto commit = [&](TkvFileSystem& fs) {
    TkvIoStatus status;
    auto journal = fs.Open(dir.file("1.KV$"), kCreate, status);
    if (!journal) return;
    // The journal's data is synced before its folder, so once the name is durable the content
    // behind it is complete.
    if (!journal->Write(0, Bytes("JKVH new image")).ok() || !journal->Sync().ok()) return;
    journal.reset();
    // The table must not be touched before the journal's name is durable, or a torn table could be
    // left with no journal beside it.
    if (!fs.SyncFolder(dir.str()).ok()) return;
    auto table = fs.Open(dir.file("T.KV2"), kExisting, status);
    if (!table) return;
    if (!table->Write(0, Bytes(std::string(600, 'N'))).ok() || !table->Sync().ok()) return;
    table.reset();
    if (!fs.Remove(dir.file("1.KV$")).ok()) return;
    fs.SyncFolder(dir.str());
  };
  Spill(dir.file("T.KV2"), std::string(600, 'o'));
  TkvFaultFileSystem counter(TkvFileSystem::Default());
  commit(counter);
  const std::uint64_t total = counter.OperationCount();
  // In order: create, write and sync the journal, sync the folder, write and sync the table,
  // remove the journal, sync the folder. The ranges of n below rest on these numbers.
  ASSERT_EQ(total, 8u);
  // The extra round, n = 9, names an operation that is not reached, so the commit runs to its end.
  for (std::uint64_t n = 1; n <= total + 1; ++n) {
    Spill(dir.file("T.KV2"), std::string(600, 'o'));
    // A journal left by the previous round would make the CreateNew open fail and end the commit
    // at once.
    std::filesystem::remove(dir.file("1.KV$"));
    TkvFaultFileSystem fs(TkvFileSystem::Default());
    fs.SetLazyDisk(true);
    fs.InjectFault(n, TkvFault::Kill);
    commit(fs);
    // The round number serves as the seed, so a failing round tears the same way when it is
    // repeated.
    ASSERT_TRUE(fs.PowerLoss(TkvPowerLossMode::Tear, n).ok());
    const std::string table = Slurp(dir.file("T.KV2"));
    const bool journal = std::filesystem::exists(dir.file("1.KV$"));
    ASSERT_EQ(table.size(), 600u) << n;
    // A kill at n stops operation n itself, so at 5 the table write has not reached the disk.
    if (n <= 5) {
      EXPECT_EQ(table, std::string(600, 'o')) << n;  // the table write never happened
    } else if (n == 6) {
      // Written but not synced: each sector may be old or new.
      for (std::size_t s = 0; s < 600; s += 512) {
        // The 600 bytes make one sector of 512 and a rest of 88, so the comparison uses the length
        // of the part.
        const std::string part = table.substr(s, 512);
        EXPECT_TRUE(part == std::string(part.size(), 'o') || part == std::string(part.size(), 'N')) << s;
      }
    } else {
      EXPECT_EQ(table, std::string(600, 'N')) << n;
    }
    // The journal exists from its folder's sync until the sync after its
    // removal, and whenever the table may be incomplete.
    EXPECT_EQ(journal, n >= 5 && n <= 8) << n;
    if (journal) {
      EXPECT_EQ(Slurp(dir.file("1.KV$")), "JKVH new image") << n;
    }
  }
}

}  // namespace
}  // namespace tabulon::os
