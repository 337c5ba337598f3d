// Pieces of the rebuild tests: a started engine with the table "SONGS" in
// "DB1" (an index file beside the data file), records to fill it, the wait
// for a run's status, and a probe that holds a run at a chosen record.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "database_test_util.h"
#include "engine/api/wire_records.h"
#include "engine/rebuild_status.h"
#include "storage/dictionary_stream.h"
#include "storage/table_check.h"

namespace tabulon::test {

// "SONGS": ID (auto-increment, unique index "ByID"), Title (short text,
// index "ByTitle" with duplicates), Year (32-bit); the indexes in a file
// "IDX" of their own.
inline TkvDataDictionary RebuildSongsLayout(const std::string& name = "SONGS") {
  TkvDataDictionary d(4096);
  d.SetTableName(name);
  const std::int32_t file = d.AddFileDesc("Indexes", "IDX", 4096, kFileIndex);
  d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 30, 0, false);
  d.AddFieldDesc("Year", "", kvtInt32, 0, 0, false);
  const std::int32_t byId[] = {0};
  const std::int32_t byTitle[] = {1};
  d.AddCompositeIndex("ByID", "", file, byId, {}, false, true, false);
  d.AddCompositeIndex("ByTitle", "", file, byTitle, {}, true, true, false);
  return d;
}

// The status record taken apart (a default record when it is no status).
inline TkvRebuildStatusRecord ParseStatus(const std::vector<std::byte>& bytes) {
  EXPECT_EQ(bytes.size(), kRebuildStatusSize);
  return ReadRebuildStatus(bytes).value_or(TkvRebuildStatusRecord{});
}

// Every file of a folder (the lock file aside), name -> bytes.
inline std::map<std::string, std::vector<char>> FolderFiles(const std::string& folder) {
  std::map<std::string, std::vector<char>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "tabulon.lock" || name == "KVSTRAN.CFG" || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[name] = std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

inline std::vector<std::string> FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : FolderFiles(folder)) names.push_back(name);
  return names;
}

// Whether a file or table name is a rebuild's: a temporary or saved table,
// or a run record.
inline bool IsRebuildLeftover(const std::string& name) {
  return name.rfind("_PACK", 0) == 0 || name.rfind("_REST", 0) == 0 || name.rfind("_BLD", 0) == 0 ||
         name.rfind("_OLD", 0) == 0 || name.find(".RUN.KVR") != std::string::npos;
}

// Holds a run when it has read one of the chosen records (or before its
// swap), until the test releases it or the run is asked to stop; keeps the
// counts the run reported.
class HoldingProbe final : public TkvRebuildProbe {
 public:
  void AtRecord(std::uint32_t id, std::uint32_t recordsRead) override {
    std::unique_lock lock(mutex_);
    reads_.push_back(recordsRead);
    if (!points_.empty() && points_.front() == recordsRead) {
      points_.erase(points_.begin());
      Hold(lock, id);
    }
  }
  void BeforeSwap(std::uint32_t id) override {
    std::unique_lock lock(mutex_);
    if (!holdBeforeSwap_) return;
    holdBeforeSwap_ = false;
    Hold(lock, id);
  }
  void CancelAsked(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    cancelled_.insert(id);
    changed_.notify_all();
  }
  // The run stops after reading each of these records, in turn.
  void HoldAt(std::vector<std::uint32_t> points) {
    std::lock_guard lock(mutex_);
    points_ = std::move(points);
  }
  void HoldBeforeSwap() {
    std::lock_guard lock(mutex_);
    holdBeforeSwap_ = true;
  }
  // Waits until the run stands held.
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  // Lets the held run go on.
  void Release() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !held_; });
  }
  std::vector<std::uint32_t> Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int Cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  // A run asked to stop is not held (or held any longer).
  void Hold(std::unique_lock<std::mutex>& lock, std::uint32_t id) {
    held_ = true;
    released_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || cancelled_.count(id) > 0; });
    held_ = false;
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> points_;
  bool holdBeforeSwap_ = false;
  bool held_ = false;
  bool released_ = false;
  int cancels_ = 0;
  std::set<std::uint32_t> cancelled_;
  std::vector<std::uint32_t> reads_;
};

// Engine options with the probe (which must outlive the engine).
inline TkvServerEngineOptions ProbeOptions(TkvRebuildProbe* probe) {
  TkvServerEngineOptions options = Options(nullptr, 0);
  options.rebuildProbe = probe;
  return options;
}

struct ProbeHolder {
  HoldingProbe probe;
};

class RebuildFixture : protected ProbeHolder, public DatabaseFixture {
 protected:
  explicit RebuildFixture(TkvServerEngineOptions options) : DatabaseFixture(std::move(options)) {}
  RebuildFixture() : DatabaseFixture(ProbeOptions(&probe)) {}

  void SetUp() override {
    DatabaseFixture::SetUp();
    folder = Folder("db1");
    Alias("DB1", folder);
    db = Open("DB1");
    ASSERT_EQ(engine.BuildTable(caller, db, false, SaveDictionary(layout), "SONGS"), result::Success);
  }

  std::vector<std::byte> Song(std::uint32_t id, const std::string& title, std::int32_t year) const {
    std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
    layout.ClearRecord(record);
    std::byte number[4];
    std::memcpy(number, &id, 4);
    if (id != 0) layout.SetField(record, 0, number);
    std::vector<std::byte> text(title.size() + 1);
    text[0] = static_cast<std::byte>(title.size());
    std::memcpy(text.data() + 1, title.data(), title.size());
    layout.SetField(record, 1, text);
    std::memcpy(number, &year, 4);
    layout.SetField(record, 2, number);
    return record;
  }

  std::uint32_t Cursor(const std::string& table = "SONGS", const std::string& index = "",
                       std::uint8_t share = kShareShared, std::uint32_t database = 0, std::int32_t timeoutMs = 0) {
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t number = 0;
    EXPECT_EQ(engine.OpenTable(caller, database == 0 ? db : database, table, index, 0, kOpenReadWrite, share,
                               timeoutMs, cursor, dictionary, number),
              result::Success);
    return cursor;
  }

  // count songs with ids from 1, titles "Song <id>", years 1950 + id % 70.
  void Fill(std::uint32_t count, const std::string& table = "SONGS") {
    const std::uint32_t cursor = Cursor(table);
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    for (std::uint32_t i = 1; i <= count; ++i) {
      ASSERT_EQ(engine.RecordInsert(caller, cursor, kLockNone,
                                    Song(0, "Song " + std::to_string(i), 1950 + static_cast<std::int32_t>(i % 70))),
                result::Success);
    }
    ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }

  // Deletes the songs whose id satisfies drop.
  void DeleteWhere(const std::function<bool(std::uint32_t)>& drop) {
    const std::uint32_t cursor = Cursor();
    std::vector<std::byte> record;
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) {
      if (drop(IdOf(record))) {
        ASSERT_EQ(engine.RecordDelete(caller, cursor, 0, record), result::Success);
      }
    }
    ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }

  std::uint32_t IdOf(const std::vector<std::byte>& record) const {
    std::byte number[4];
    layout.GetField(record, 0, number);
    std::uint32_t id = 0;
    std::memcpy(&id, number, 4);
    return id;
  }

  // The ids along an index (empty: the sequential one) of a table.
  std::vector<std::uint32_t> Ids(const std::string& index = "ByID", const std::string& table = "SONGS") {
    const std::uint32_t cursor = Cursor(table, index);
    std::vector<std::uint32_t> ids;
    std::vector<std::byte> record;
    while (engine.RecordGetNext(caller, cursor, kLockNone, record) == result::Success) ids.push_back(IdOf(record));
    EXPECT_EQ(engine.CursorClose(caller, cursor), result::Success);
    return ids;
  }

  // Polls the status until the run has finished; answers it.
  TkvRebuildStatusRecord WaitFinished(std::uint32_t id) {
    TkvRebuildStatusRecord values;
    const bool finished = Eventually([&] {
      std::vector<std::byte> bytes;
      bool present = false;
      EXPECT_EQ(engine.GetRebuildStatus(caller, id, client, bytes, present), result::Success);
      if (!present) return false;
      values = ParseStatus(bytes);
      return values.finished;
    });
    EXPECT_TRUE(finished) << "rebuild " << id << " did not finish";
    return values;
  }

  std::uint32_t Pack(const std::string& table = "SONGS") {
    std::uint32_t id = 0;
    EXPECT_EQ(engine.PackTable(caller, db, table, id), result::Success);
    return id;
  }

  // Findings of the checker for every table of the folder.
  std::vector<std::string> CheckFolder() const {
    std::vector<std::string> findings;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".KV2") continue;
      for (const std::string& finding : CheckTable(entry.path().string())) {
        findings.push_back(entry.path().filename().string() + ": " + finding);
      }
    }
    return findings;
  }

  static bool Leftover(const std::string& name) { return IsRebuildLeftover(name); }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : FileNamesIn(folder)) {
      if (Leftover(name)) found.push_back(name);
    }
    return found;
  }

  TkvDataDictionary layout = RebuildSongsLayout();
  std::string folder;
  std::uint32_t db = 0;
};

}  // namespace tabulon::test
