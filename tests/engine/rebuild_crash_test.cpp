// Rebuilds killed at their I/O operations, through the engine, over the
// fault file system: a pack and a restructure of a table with an index
// file killed at each operation from the copy's last commit through the
// swap's clean-up (and at sampled ones of the copy), "BuildTable" with
// overwrite killed at each of its own, and a reindex killed mid-run. After
// each crash (unsynced changes lost) recovery runs, and is killed at each
// of its own operations and run again. The oracle: one whole table under
// its name with its old or its new content, the checker clean, nothing of
// the run left over, and the next pack succeeds. A pack and a restructure
// of a table with BLOBs in a file of their own are killed the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "rebuild_test_util.h"
#include "storage/file_header.h"
#include "storage/table_check.h"
#include "storage/table_store.h"
#include "support/fault_file_system.h"
#include "support/test_environment.h"
#include "txn/recovery_engine.h"

#include <unistd.h>

namespace tabulon::test {
namespace {

using Files = std::map<std::string, std::vector<char>>;

// A folder for the crash runs, in memory when the machine offers a tmpfs
// (/dev/shm): the runs sync thousands of times, and what survives a crash
// is the fault file system's to decide, not the disk's.
class CrashDir {
 public:
  CrashDir() {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error)) {
      for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::string candidate = "/dev/shm/tabulon-crash-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter_++);
        if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
      }
    }
    if (path_.empty()) path_ = fallback_.str();
  }
  ~CrashDir() {
    std::error_code error;
    if (path_ != fallback_.str()) std::filesystem::remove_all(path_, error);
  }
  CrashDir(const CrashDir&) = delete;
  CrashDir& operator=(const CrashDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  static inline std::atomic<int> counter_{0};
  TempDir fallback_;
  std::string path_;
};

void Restore(const std::string& folder, const Files& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  for (const auto& [name, bytes] : files) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// Every live record of the table (sorted), read at the storage level; a
// BLOB field's number (which a copy changes) gives way to the BLOB's
// content, appended after the record.
std::vector<std::vector<std::byte>> Records(const std::string& folder, const std::string& table) {
  TkvBufferManager bm(folder);
  std::unique_ptr<TkvTableStore> store =
      TkvTableStore::Open(bm, folder, table, TkvOpenMode::ReadOnly, TkvShareMode::Shared);
  const TkvDataDictionary& layout = store->Dictionary();
  std::vector<std::vector<std::byte>> records;
  std::vector<std::byte> record(store->RecordLength());
  std::uint64_t ref = 0;
  while ((ref = store->Records().NextRecord(nullptr, ref, record)) != 0) {
    std::vector<std::byte> seen = record;
    for (const TkvFieldDesc& field : layout.Fields()) {
      if (!IsBlobType(field.type)) continue;
      const std::optional<std::uint64_t> number = store->BlobNumberOf(record, field.number);
      if (!number) continue;
      std::fill_n(seen.begin() + field.offset, field.length, std::byte{0});
      std::vector<std::byte> content(store->Blobs().GetBLOBLength(nullptr, *number, nullptr));
      store->Blobs().ReadBLOB(nullptr, *number, 0, content, nullptr);
      seen.insert(seen.end(), content.begin(), content.end());
    }
    records.push_back(std::move(seen));
  }
  store->Close();
  std::sort(records.begin(), records.end());
  return records;
}

TkvDataDictionary LayoutOf(const std::string& folder, const std::string& table) {
  TkvBufferManager bm(folder);
  std::unique_ptr<TkvTableStore> store =
      TkvTableStore::Open(bm, folder, table, TkvOpenMode::ReadOnly, TkvShareMode::Shared);
  TkvDataDictionary layout = store->Dictionary();
  store->Close();
  return layout;
}

// Files no finished run leaves: temporary and saved tables, run records,
// journals.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (IsRebuildLeftover(name) || name.find(".KV$") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Records, at each probe call, how many operations the fault file system
// has counted, and holds nothing.
class OperationProbe final : public TkvRebuildProbe {
 public:
  explicit OperationProbe(os::TkvFaultFileSystem*& fault) : fault_(fault) {}
  void AtRecord(std::uint32_t, std::uint32_t) override {
    if (fault_ != nullptr) lastRecord = fault_->OperationCount();
    if (firstRecord == 0 && fault_ != nullptr) firstRecord = fault_->OperationCount();
  }
  void BeforeSwap(std::uint32_t) override {
    if (fault_ != nullptr) beforeSwap = fault_->OperationCount();
  }
  std::uint64_t firstRecord = 0;
  std::uint64_t lastRecord = 0;
  std::uint64_t beforeSwap = 0;

 private:
  os::TkvFaultFileSystem*& fault_;
};

enum class Work { Pack, Restructure, Build, Reindex };

class RebuildCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::canonical(dir.path()).string();
    folder = home + "/db";
    std::filesystem::create_directories(folder);
    // The table: 400 songs, a third of them deleted, indexes in "IDX".
    {
      os::TkvFaultFileSystem plain(os::TkvFileSystem::Default());
      Session session(*this, plain);
      session.Build(layout, "SONGS");
      const std::uint32_t cursor = session.Cursor("SONGS");
      ASSERT_EQ(session.engine.StartTransaction(session.caller, session.db, false), result::Success);
      for (int i = 1; i <= 400; ++i) {
        std::vector<std::byte> song = Song(layout, "Song " + std::to_string(i), 1950 + i % 70);
        // The BLOBs: none for every fifth, from empty to several segments.
        if (withBlobs && i % 5 != 0) {
          std::uint64_t number = 0;
          ASSERT_EQ(session.engine.CreateBLOB(session.caller, cursor, number), result::Success);
          std::vector<std::byte> cover(static_cast<std::size_t>(i * 37 % 3000));
          for (std::size_t k = 0; k < cover.size(); ++k) cover[k] = static_cast<std::byte>((k + i) & 0xFF);
          if (!cover.empty()) {
            ASSERT_EQ(session.engine.WriteBLOB(session.caller, cursor, number, 0, cover), result::Success);
          }
          std::byte value[8];
          StoreU64(value, number);
          layout.SetField(song, 3, value);
        }
        ASSERT_EQ(session.engine.RecordInsert(session.caller, cursor, kLockNone, song), result::Success);
      }
      std::vector<std::byte> record;
      ASSERT_EQ(session.engine.SetToBegin(session.caller, cursor), result::Success);
      while (session.engine.RecordGetNext(session.caller, cursor, kLockNone, record) == result::Success) {
        std::uint32_t id = 0;
        std::memcpy(&id, record.data(), 4);
        if (id % 3 == 0) {
          ASSERT_EQ(session.engine.RecordDelete(session.caller, cursor, 0, record), result::Success);
        }
      }
      ASSERT_EQ(session.engine.EndTransactionCommit(session.caller, session.db), result::Success);
      ASSERT_EQ(session.engine.CursorClose(session.caller, cursor), result::Success);
    }
    initial = FolderFiles(folder);
    oldRecords = Records(folder, "SONGS");
    ASSERT_EQ(oldRecords.size(), 267u);
    wider = layout;
    wider.SetBuilt(false);
    wider.AddFieldDesc("Rating", "", kvtInt16, 0, 0, false);
    const std::int32_t byYear[] = {2};
    wider.AddCompositeIndex("ByYear", "", 1, byYear, {}, true, true, false);
  }

  static std::vector<std::byte> Song(const TkvDataDictionary& d, const std::string& title, std::int32_t year) {
    std::vector<std::byte> record(static_cast<std::size_t>(d.RecordLength()));
    d.ClearRecord(record);
    std::vector<std::byte> text(title.size() + 1);
    text[0] = static_cast<std::byte>(title.size());
    std::memcpy(text.data() + 1, title.data(), title.size());
    d.SetField(record, 1, text);
    std::byte bytes[4];
    std::memcpy(bytes, &year, 4);
    d.SetField(record, 2, bytes);
    return record;
  }

  // An engine over fs with the folder opened as "DB1"; a small RAM limit
  // makes the copy commit its work in several batches.
  struct Session {
    Session(RebuildCrashTest& test, os::TkvFaultFileSystem& fs, TkvRebuildProbe* probe = nullptr)
        : test(test), engine(MakeOptions(test, fs, probe)) {
      engine.Startup();
      client = AddClient(engine);
      caller = TkvCaller::Client(client);
      EXPECT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), client, "DB1", test.folder, false), result::Success);
      EXPECT_EQ(engine.DatabaseOpen(caller, client, "DB1", kOpenReadWrite, kShareShared, 0, db), result::Success);
      engine.BufferManager().SetMaxRAMBytes(48 * 1024);
    }
    TkvServerEngineOptions MakeOptions(RebuildCrashTest& test, os::TkvFaultFileSystem& fs, TkvRebuildProbe* probe) {
      TkvServerEngineOptions options = Options(nullptr, 0);
      options.environment = std::make_shared<os::TkvTestEnvironment>(&fs);
      // Nothing of the configuration is read or written.
      options.configuration.inMemory = true;
      options.configuration.dataRoots = {test.home};
      options.configDir = test.home;
      options.rebuildProbe = probe;
      return options;
    }
    void Build(const TkvDataDictionary& d, const std::string& name) {
      ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(d), name), result::Success);
    }
    std::uint32_t Cursor(const std::string& name) {
      std::uint32_t cursor = 0;
      std::vector<std::byte> dictionary;
      std::uint32_t number = 0;
      EXPECT_EQ(engine.OpenTable(caller, db, name, "", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary, number),
                result::Success);
      return cursor;
    }
    // Starts the work and waits for its end; answers its result code.
    std::int32_t Do(Work work, const TkvDataDictionary& wider) {
      std::uint32_t id = 0;
      std::int32_t code = result::Success;
      std::vector<std::string> map;
      for (const TkvFieldDesc& field : test.layout.Fields()) map.push_back(field.name + "=");
      switch (work) {
        case Work::Pack: code = engine.PackTable(caller, db, "SONGS", id); break;
        case Work::Restructure:
          code = engine.RestructureTable(caller, db, "SONGS", SaveDictionary(wider), map, id);
          break;
        case Work::Reindex: code = engine.ReindexTable(caller, db, "SONGS", "ByTitle", 0, id); break;
        case Work::Build: return engine.BuildTable(caller, db, true, SaveDictionary(wider), "SONGS");
      }
      if (code != result::Success) return code;
      TkvRebuildStatusRecord status;
      EXPECT_TRUE(Eventually([&] {
        std::vector<std::byte> bytes;
        bool present = false;
        engine.GetRebuildStatus(caller, id, client, bytes, present);
        if (!present) return false;
        status = ReadRebuildStatus(bytes).value_or(TkvRebuildStatusRecord{});
        return status.finished;
      }));
      return status.errorCode;
    }

    RebuildCrashTest& test;
    TestEngine engine;
    std::uint32_t client = 0;
    TkvCaller caller = TkvCaller::Client(0);
    std::uint32_t db = 0;
  };

  // The clean run: the operations it takes, where its copy's last record
  // and its swap begin, and the folder it leaves.
  struct CleanRun {
    std::uint64_t operations = 0;
    std::uint64_t firstRecord = 0;
    std::uint64_t lastRecord = 0;
    Files after;
  };
  CleanRun RunClean(Work work) {
    Restore(folder, initial);
    CleanRun clean;
    os::TkvFaultFileSystem* current = nullptr;
    OperationProbe probe(current);
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    fault.SetPathFilter(folder + "/");
    std::uint64_t base = 0;
    {
      Session session(*this, fault, &probe);
      base = fault.OperationCount();
      current = &fault;
      EXPECT_EQ(session.Do(work, wider), result::Success);
      clean.operations = fault.OperationCount() - base;
      current = nullptr;
    }
    clean.firstRecord = probe.firstRecord > base ? probe.firstRecord - base : 0;
    clean.lastRecord = probe.lastRecord > base ? probe.lastRecord - base : 0;
    clean.after = FolderFiles(folder);
    return clean;
  }

  // The folder after the work was killed at its operation n (counted from
  // the start of the work) and the power failed.
  Files CrashAt(Work work, std::uint64_t n) {
    Restore(folder, initial);
    os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
    fault.SetPathFilter(folder + "/");
    fault.SetLazyDisk(true);
    {
      Session session(*this, fault);
      fault.InjectFault(fault.OperationCount() + n, os::TkvFault::Kill);
      session.Do(work, wider);
      // The power fails with the engine still up (its configuration folder
      // goes with it): of whatever was not synced, a seeded part of the
      // sectors survives, so writes can be torn.
      EXPECT_TRUE(fault.PowerLoss(os::TkvPowerLossMode::Tear, n).ok());
    }
    return FolderFiles(folder);
  }

  TkvFolderRecovery Recover(os::TkvFileSystem& fs = os::TkvFileSystem::Default()) {
    TkvRecoveryEngine recovery(fs, TkvRecoveryPolicy::Commit, nullptr, false);
    return recovery.RecoverFolder({"", folder});
  }

  // The oracle after recovery: the table whole under its name, old or new.
  void ExpectWhole(Work work, const std::string& where) {
    EXPECT_THAT(Leftovers(folder), ::testing::IsEmpty()) << where;
    ASSERT_TRUE(std::filesystem::exists(folder + "/SONGS.KV2")) << where;
    const std::vector<std::string> findings = CheckTable(folder + "/SONGS.KV2");
    if (work == Work::Reindex) {
      // The records and every other index are whole; the index rebuilt may
      // be short of keys until a reindex completes.
      for (const std::string& finding : findings) {
        if (finding == "more findings not listed") continue;
        EXPECT_THAT(finding, ::testing::HasSubstr("index 2")) << where;
      }
    } else {
      EXPECT_THAT(findings, ::testing::IsEmpty()) << where;
    }
    const TkvDataDictionary now = LayoutOf(folder, "SONGS");
    const std::vector<std::vector<std::byte>> records = Records(folder, "SONGS");
    if (now.FieldCount() == layout.FieldCount()) {
      EXPECT_TRUE(records == oldRecords) << where << ": the old layout without the old records";
    } else if (work == Work::Build) {
      EXPECT_TRUE(records.empty()) << where << ": the new empty table holds records";
    } else {
      EXPECT_TRUE(records == newRecords) << where << ": the new layout without the new records";
    }
  }

  // From the crashed folder: recovery, and recovery killed at each of its
  // operations (stride: every how many) and run again, each ending whole.
  void RecoverEveryWay(Work work, const Files& crashed, std::uint64_t stride, const std::string& where) {
    Restore(folder, crashed);
    os::TkvFaultFileSystem counter(os::TkvFileSystem::Default());
    const TkvFolderRecovery report = Recover(counter);
    EXPECT_FALSE(report.fenced) << where << ": " << report.fenceReason;
    const std::uint64_t operations = counter.OperationCount();
    ExpectWhole(work, where);
    for (std::uint64_t m = 1; m <= operations; m += stride) {
      Restore(folder, crashed);
      {
        os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
        fault.SetLazyDisk(true);
        fault.InjectFault(m, os::TkvFault::Kill);
        Recover(fault);
        EXPECT_TRUE(fault.PowerLoss(os::TkvPowerLossMode::Drop, m).ok());
      }
      Recover();
      ExpectWhole(work, where + ", recovery killed at " + std::to_string(m) + " of " + std::to_string(operations));
      if (::testing::Test::HasFailure()) return;
    }
  }

  // The work killed at each operation from its copy's last record to its
  // end, and at every sample-th one before.
  void KillEverywhere(Work work, std::uint64_t sample) {
    const CleanRun clean = RunClean(work);
    ASSERT_GT(clean.operations, 0u);
    if (work == Work::Restructure) newRecords = Records(folder, "SONGS");
    const std::uint64_t dense = work == Work::Build ? 1 : std::max<std::uint64_t>(clean.lastRecord, 1);
    int crashes = 0;
    for (std::uint64_t n = 1; n <= clean.operations; ++n) {
      if (n < dense && n % sample != 0) continue;
      const Files crashed = CrashAt(work, n);
      const std::string where = "killed at " + std::to_string(n) + " of " + std::to_string(clean.operations);
      // Recovery killed at each of its own operations for the swap's part,
      // sampled in the copy.
      RecoverEveryWay(work, crashed, n < dense ? 4 : 1, where);
      ++crashes;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(crashes, 10);
    // And the next pack succeeds on what the last crash left.
    os::TkvFaultFileSystem plain(os::TkvFileSystem::Default());
    Session session(*this, plain);
    EXPECT_EQ(session.Do(Work::Pack, wider), result::Success);
    EXPECT_THAT(Leftovers(folder), ::testing::IsEmpty());
  }

  bool withBlobs = false;
  CrashDir dir;
  std::string home;
  std::string folder;
  TkvDataDictionary layout = RebuildSongsLayout();
  TkvDataDictionary wider;
  Files initial;
  std::vector<std::vector<std::byte>> oldRecords;
  std::vector<std::vector<std::byte>> newRecords;
};

// The songs with a cover (BLOB) each, the BLOBs in a file "BLB" of their
// own: the swap exchanges three files.
class RebuildBlobCrashTest : public RebuildCrashTest {
 protected:
  RebuildBlobCrashTest() {
    withBlobs = true;
    layout.AddFileDesc("Covers", "BLB", 4096, kFileBlob);
    layout.AddFieldDesc("Cover", "", kvtBLOB, 0, 0, false);
  }
};

TEST_F(RebuildCrashTest, APackKilledAtEachOperationEndsWholeAfterRecovery) { KillEverywhere(Work::Pack, 31); }

TEST_F(RebuildBlobCrashTest, APackWithBlobsKilledAtEachOperationEndsWholeAfterRecovery) {
  KillEverywhere(Work::Pack, 31);
}

TEST_F(RebuildBlobCrashTest, ARestructureWithBlobsKilledAtEachOperationEndsWholeAfterRecovery) {
  KillEverywhere(Work::Restructure, 31);
}

TEST_F(RebuildCrashTest, ARestructureKilledAtEachOperationEndsWholeAfterRecovery) {
  KillEverywhere(Work::Restructure, 31);
}

TEST_F(RebuildCrashTest, AnOverwritingBuildKilledAtEachOperationEndsWholeAfterRecovery) {
  KillEverywhere(Work::Build, 1);
}

TEST_F(RebuildCrashTest, AReindexKilledMidRunKeepsEveryRecordAndEveryOtherIndex) {
  KillEverywhere(Work::Reindex, 31);
  // A reindex mends the index the crash left short.
  os::TkvFaultFileSystem plain(os::TkvFileSystem::Default());
  Session session(*this, plain);
  EXPECT_EQ(session.Do(Work::Reindex, wider), result::Success);
  EXPECT_THAT(CheckTable(folder + "/SONGS.KV2"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tabulon::test
