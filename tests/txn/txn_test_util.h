// Helpers of the transaction tests: folder snapshots, a log that keeps its
// lines, a small world of a
// buffer manager, lock manager and transaction manager over one folder, and
// the song tables the scenarios change.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "support/bytes_file.h"
#include "support/fault_file_system.h"
#include "os/file_system.h"
#include "os/forwarding_file_system.h"
#include "storage/buffer_manager.h"
#include "storage/file_header.h"
#include "storage/storage_test_util.h"
#include "storage/table_check.h"
#include "storage/table_store.h"
#include "txn/journal_file.h"
#include "txn/lock_manager.h"
#include "txn/recovery_engine.h"
#include "txn/transaction_mgr.h"
#include "txn/txn_settings.h"

namespace tabulon::test {

using Bytes = std::vector<std::byte>;

using ForwardingFileSystem = os::TkvForwardingFileSystem;

// File name -> content.
using Snapshot = std::map<std::string, Bytes>;

inline bool IsTableFile(const std::string& name) {
  return !IsJournalFileName(name) && name != kTransactionConfigName && name != kFolderLockName;
}

// Every file of folder; with tablesOnly the journals, "KVSTRAN.CFG" and the
// lock file are left out.
inline Snapshot TakeSnapshot(const std::string& folder, bool tablesOnly = true) {
  Snapshot snapshot;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == kFolderLockName) continue;
    if (tablesOnly && !IsTableFile(name)) continue;
    snapshot[name] = ReadFileBytes(entry.path().string());
  }
  return snapshot;
}

// Makes folder hold exactly the files of snapshot (the lock file aside).
inline void RestoreSnapshot(const std::string& folder, const Snapshot& snapshot) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() == kFolderLockName) continue;
    std::filesystem::remove(entry.path());
  }
  for (const auto& [name, bytes] : snapshot) WriteFileBytes((std::filesystem::path(folder) / name).string(), bytes);
}

inline std::vector<std::string> JournalsIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (IsJournalFileName(name)) names.push_back(name);
  }
  return names;
}

// Where two snapshots differ, for failure messages.
inline std::string Difference(const Snapshot& actual, const Snapshot& expected) {
  std::string text;
  for (const auto& [name, bytes] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      text += name + " missing; ";
    } else if (it->second != bytes) {
      std::size_t at = 0;
      while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
      text += name + " differs at byte " + std::to_string(at) + " (size " + std::to_string(it->second.size()) +
              ", expected " + std::to_string(bytes.size()) + "); ";
    }
  }
  for (const auto& [name, bytes] : actual) {
    if (expected.count(name) == 0) text += name + " unexpected (" + std::to_string(bytes.size()) + " bytes); ";
  }
  return text;
}

// The before-state of a scenario that builds the table "Fresh": its files
// may be left empty by a crash before the journal was complete (they were
// made when the table was built), or be gone.
inline bool MatchesBefore(const Snapshot& actual, const Snapshot& before) {
  Snapshot trimmed;
  for (const auto& [name, bytes] : actual) {
    if (before.count(name) == 0 && bytes.empty()) continue;
    trimmed[name] = bytes;
  }
  return trimmed == before;
}

// Findings of the checker for every table of folder ("*.KV2").
inline std::vector<std::string> CheckFolder(const std::string& folder) {
  std::vector<std::string> findings;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".KV2" || entry.file_size() == 0) continue;
    for (auto& finding : CheckTable(entry.path().string())) findings.push_back(name + ": " + finding);
  }
  return findings;
}

// A log that keeps its lines.
class CapturingLog final : public TkvLogSink {
 public:
  void WriteLine(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines.emplace_back(text);
  }
  bool Contains(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
};

// What a commit did on the fault file system since its operation base:
// its counted operations, and (relative to base; 0 when there was none) the
// write of its journal (the last write of a journal file: a slot the commit
// makes is written to its size first) and its first and last table writes.
struct CommitOperations {
  std::uint64_t count = 0;
  std::uint64_t journalWrite = 0;
  std::uint64_t firstTableWrite = 0;
  std::uint64_t lastTableWrite = 0;
  int journalWrites = 0;

  // Whether a kill at operation killAt left a valid journal of the commit,
  // and every table write made (the transaction is then finished).
  bool JournalWritten(std::uint64_t killAt) const { return journalWrite != 0 && journalWrite < killAt; }
  bool TablesWritten(std::uint64_t killAt) const { return lastTableWrite < killAt; }
  // The state recovery under policy must reach after a kill at killAt:
  // after when the commit returned, or when its journal was written and
  // either the policy commits or every table write was made.
  bool ExpectAfter(std::uint64_t killAt, bool returned, TkvRecoveryPolicy policy) const {
    return returned || (JournalWritten(killAt) && (policy == TkvRecoveryPolicy::Commit || TablesWritten(killAt)));
  }
};
inline CommitOperations CountCommitOperations(const os::TkvFaultFileSystem& fault, std::uint64_t base,
                                              std::uint64_t count) {
  CommitOperations ops;
  ops.count = count;
  for (const auto& op : fault.Operations()) {
    if (op.number <= base || op.number > base + ops.count || op.kind != "Write") continue;
    const std::string name = os::NameOf(op.path);
    const std::uint64_t n = op.number - base;
    if (IsJournalFileName(name)) {
      ops.journalWrite = n;
      ++ops.journalWrites;
    } else if (IsTableFile(name)) {
      if (ops.firstTableWrite == 0) ops.firstTableWrite = n;
      ops.lastTableWrite = n;
    }
  }
  return ops;
}

// A buffer manager, a lock manager and a transaction manager over one
// folder, with the song table open. Destroyed in the right order: tables,
// then the transaction manager (rolling back what still runs), then the
// managers.
struct TestWorld {
  TestWorld(os::TkvFileSystem& fileSystem, std::string folderPath, TkvTxnSettings settings = {},
            TkvTxnManagerOptions options = {}, TkvLogSink* log = nullptr)
      : fs(fileSystem),
        folder(std::move(folderPath)),
        bm(folder, fileSystem),
        tm(bm, lm, folder, settings, options, fileSystem, os::TkvClock::Default(), log) {}
  ~TestWorld() {
    fresh.reset();
    songs.reset();
  }

  void OpenSongs() {
    songs = TkvTableStore::Open(bm, folder, "Songs", TkvOpenMode::ReadWrite, TkvShareMode::Exclusive, fs);
  }

  os::TkvFileSystem& fs;
  std::string folder;
  TkvBufferManager bm;
  TkvLockManager lm;
  TkvSrTransactionMgr tm;
  std::unique_ptr<TkvTableStore> songs;
  std::unique_ptr<TkvTableStore> fresh;
  int database = 0;  // its address stands for the database
};

inline void InsertSongs(TkvTableStore& table, TkvBlockTransaction& txn, int first, int count,
                        const std::string& prefix) {
  for (int i = first; i < first + count; ++i) {
    Bytes record = SongRecord(table.Dictionary(), 0, prefix + " " + std::to_string(i),
                              "Artist " + std::to_string(i % 7), 1980 + i % 30);
    const TkvChangeResult result = table.InsertRecord(txn, record);
    ASSERT_TRUE(result.ok()) << result.result;
  }
}

// The references of every record, in reference order.
inline std::vector<std::uint64_t> References(TkvTableStore& table, TkvBlockTransaction* txn) {
  std::vector<std::uint64_t> refs;
  TkvKeyPath path;
  while (table.NextKey(txn, 0, path)) refs.push_back(path.reference);
  return refs;
}

// The titles of every record, in reference order.
inline std::vector<std::string> Titles(TkvTableStore& table, TkvBlockTransaction* txn) {
  std::vector<std::string> titles;
  Bytes record(table.RecordLength());
  for (std::uint64_t ref : References(table, txn)) {
    table.ReadRecord(txn, ref, record);
    titles.push_back(SongTitle(table.Dictionary(), record));
  }
  return titles;
}

// Creates "Songs" (with its index file "IDX") holding count rows, committed
// through a transaction manager over the real disk.
inline void BuildSongs(const std::string& folder, int count, bool encrypted = false,
                       const std::string& name = "Songs") {
  TestWorld world(os::TkvFileSystem::Default(), folder);
  world.tm.Open();
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, false, false);
  TkvDataDictionary dictionary = SongDictionary(name, true);
  dictionary.SetEncrypted(encrypted);
  auto table = TkvTableStore::Create(world.bm, folder, dictionary, txn.Block(), false, world.fs);
  InsertSongs(*table, txn.Block(), 0, count, "Old");
  ASSERT_EQ(world.tm.CommitTransaction(txn.Id()).result, 0);
  table.reset();
  world.tm.Close();
}

// The journal of the older form (state 1, records filling the file) that
// holds the same records as a state-2 journal: cut to its length, its
// trailer cleared.
inline Bytes ToOlderForm(const Bytes& journal) {
  const std::uint64_t length = LoadU64(journal.data() + kJournalHeaderSize + kJournalLengthOffset);
  Bytes older(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(length));
  StoreU32(older.data() + 4, kJournalComplete);
  std::memset(older.data() + kJournalHeaderSize + kJournalTrailerOffset, 0, 24);
  return older;
}

// The state of a journal file's header (0 when shorter).
inline std::uint32_t JournalState(const Bytes& journal) {
  return journal.size() >= kJournalHeaderSize ? LoadU32(journal.data() + 4) : 0;
}

// Whether the journal counts for recovery: state 1, or state 2 with its
// checksum sound.
inline bool JournalIsValid(const std::string& path) {
  // Read from memory: a manager may hold the file open exclusively.
  os::TkvBytesFile file(ReadFileBytes(path), path);
  TkvJournalContent content;
  std::string error;
  return ReadJournal(file, content, error) == TkvJournalReadResult::Ok && content.valid;
}

// The valid journals of a folder.
inline std::vector<std::string> ValidJournalsIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (IsJournalFileName(name) && JournalIsValid(entry.path().string())) names.push_back(name);
  }
  return names;
}

// Runs a fail-safe transaction on table and kills the process at its
// first table write: a complete journal stays behind (a slot holding a
// valid state-2 journal). Answers its name.
inline std::string CrashWithCompleteJournal(const std::string& folder, const std::string& table = "Songs",
                                            int rows = 50) {
  os::TkvFaultFileSystem fault(os::TkvFileSystem::Default());
  TestWorld world(fault, folder);
  world.tm.Open();
  world.songs = TkvTableStore::Open(world.bm, folder, table, TkvOpenMode::ReadWrite, TkvShareMode::Exclusive, fault);
  TkvSrTransaction& txn = world.tm.StartTransaction(&world.database, true, false);
  InsertSongs(*world.songs, txn.Block(), 1000, rows, "Lost");
  fault.SetPathFilter(table + ".");
  fault.InjectFault(1, os::TkvFault::Kill);
  EXPECT_EQ(world.tm.CommitTransaction(txn.Id()).result, result::WriteFailure);
  const std::vector<std::string> journals = JournalsIn(folder);
  EXPECT_EQ(journals.size(), 1u);
  return journals.empty() ? std::string() : journals[0];
}

}  // namespace tabulon::test
