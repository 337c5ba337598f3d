// "kvtool recover" end to end, run as a process over a database folder
// whose journal a killed commit left behind: what each policy does to the
// tables, what the tool prints and answers, and what it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kvtool_runner.h"
#include "os/process_lock.h"
#include "support/temp_dir.h"
#include "txn/txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr int kOldRows = 150;   // the table's rows before the killed commit
constexpr int kLostRows = 50;   // the rows the killed commit inserts

// What the folder holds when the tool runs.
enum class Journal {
  None,        // no journal
  Incomplete,  // a slot neutral again (state 0)
  Complete,    // the slot of a commit killed at its first table write
  Torn,        // that slot with a byte changed: its write was cut short
  OlderForm,   // the same journal in the older form ("5.KV$", state 1)
  Invalid,     // a journal of the older form with a damaged record
  DamagedHeader,  // the older form with four bytes of Songs.KV2's before image of block 0 damaged
};

// What the tables must hold afterwards.
enum class Tables {
  AsTheToolFoundThem,  // byte-equal to the folder the tool was given
  Committed,           // the killed commit's rows are there
  RolledBack,          // byte-equal to the state before the killed commit
};

struct RecoverCase {
  const char* name;
  Journal journal;
  std::vector<std::string> options;  // after the folder
  int exitCode;
  const char* out;  // a pattern the standard output must hold ("" for none)
  const char* err;  // a pattern the standard error must hold ("" for empty)
  bool journalKept;
  Tables tables;
  bool missingFolder = false;  // the folder named does not exist
  bool folderLocked = false;   // another open holds the folder's lock file
};

std::ostream& operator<<(std::ostream& out, const RecoverCase& c) { return out << c.name; }

const RecoverCase kCases[] = {
    {"NoJournal", Journal::None, {}, 0, "no journals; nothing to recover", "", false, Tables::AsTheToolFoundThem},
    {"IncompleteJournalIsDiscarded", Journal::Incomplete, {"--policy", "rollback"}, 0,
     "^J1\\.KV\\$: state 0, discarded\n.*: recovered\n$", "", false, Tables::AsTheToolFoundThem},
    {"ATornJournalIsDiscarded", Journal::Torn, {"--policy", "commit"}, 0,
     "^J1\\.KV\\$: state 2, discarded: its CRC32C does not match its content \\(a write cut short\\)\n"
     ".*: recovered\n$",
     "", false, Tables::AsTheToolFoundThem},
    {"CommitAppliesTheAfterImages", Journal::Complete, {"--policy", "commit"}, 0,
     "^J1\\.KV\\$: state 2, sequence [0-9]+, committed, [0-9]+ blocks written to Songs\\.IDX, Songs\\.KV2\n"
     "  transaction [0-9]+: committed, [0-9]+ blocks written to Songs\\.IDX, Songs\\.KV2\n.*: recovered\n$",
     "", false, Tables::Committed},
    {"CommitIsTheDefault", Journal::Complete, {}, 0, "state 2, sequence [0-9]+, committed", "", false,
     Tables::Committed},
    {"RollbackAppliesTheBeforeImages", Journal::Complete, {"--policy", "ROLLBACK"}, 0,
     "^J1\\.KV\\$: state 2, sequence [0-9]+, rolled back, [0-9]+ blocks written to Songs\\.IDX, Songs\\.KV2\n"
     "  transaction [0-9]+: rolled back, [0-9]+ blocks written to Songs\\.IDX, Songs\\.KV2\n.*: recovered\n$",
     "", false, Tables::RolledBack},
    {"KeepAppliesNothingAndAnswers1", Journal::Complete, {"--policy", "keep"}, 1,
     "^J1\\.KV\\$: state 2, sequence [0-9]+, kept\n  transaction [0-9]+: kept\n"
     ".*: not recovered: journal J1\\.KV\\$ is kept by the recovery policy; "
     "the folder refuses writes until recovery succeeds\n$",
     "", true, Tables::AsTheToolFoundThem},
    {"AJournalOfTheOlderFormIsCommitted", Journal::OlderForm, {"--policy", "commit"}, 0,
     "^5\\.KV\\$: state 1, committed, [0-9]+ blocks written to Songs\\.IDX, Songs\\.KV2\n.*: recovered\n$", "",
     false, Tables::Committed},
    {"AJournalOfTheOlderFormIsRolledBack", Journal::OlderForm, {"--policy", "rollback"}, 0,
     "^5\\.KV\\$: state 1, rolled back, [0-9]+ blocks written to Songs\\.IDX, Songs\\.KV2\n.*: recovered\n$",
     "", false, Tables::RolledBack},
    {"AnInvalidJournalIsFencedAndKept", Journal::Invalid, {"--policy", "commit"}, 1,
     "^5\\.KV\\$: state 1, invalid: record at offset 8: its signature is not \"JFRH\"\n"
     ".*: not recovered: journal 5\\.KV\\$ is not a valid journal; the folder refuses writes",
     "", true, Tables::AsTheToolFoundThem},
    {"ADamagedBeforeImageDeletesNothingAndAnswers1", Journal::DamagedHeader, {"--policy", "rollback"}, 1,
     "^5\\.KV\\$: state 1, invalid: the before image of block 0 of \"Songs\\.KV2\" is neither a header nor a "
     "new file's block \\(a damaged journal; nothing is deleted\\)\n"
     ".*: not recovered: journal 5\\.KV\\$ failed its checks; the folder refuses writes",
     "", true, Tables::AsTheToolFoundThem},
    {"ABadPolicyIsAUsageError", Journal::Complete, {"--policy", "maybe"}, 2, "",
     "kvtool recover: --policy must be commit, rollback or keep", true, Tables::AsTheToolFoundThem},
    {"AMissingFolderIsAUsageError", Journal::None, {}, 2, "", "kvtool recover: .*absent is not a folder", false,
     Tables::AsTheToolFoundThem, true},
    {"AFolderInUseIsRefused", Journal::Complete, {"--policy", "commit"}, 2, "",
     "kvtool recover: .* is in use by a running server or another kvtool; stop it first", true,
     Tables::AsTheToolFoundThem, false, true},
};

class KvtoolRecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(db_);
    BuildSongs(db_, kOldRows);
    before_ = TakeSnapshot(db_);
  }

  TkvToolRun Run(const std::vector<std::string>& args) { return RunKvtool(args, dir_.str()); }

  // The titles of the table's rows that start with prefix, from kvtool dump.
  int RowsTitled(const std::string& prefix) {
    const TkvToolRun run = Run({"dump", db_ + "/Songs.KV2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    int count = 0;
    for (std::size_t at = run.out.find("," + prefix + " "); at != std::string::npos;
         at = run.out.find("," + prefix + " ", at + 1)) {
      ++count;
    }
    return count;
  }

  void MakeJournal(Journal kind) {
    if (kind == Journal::None) return;
    const std::string name = CrashWithCompleteJournal(db_, "Songs", kLostRows);
    ASSERT_EQ(name, "J1.KV$");
    const std::string path = db_ + "/" + name;
    Bytes journal = ReadFileBytes(path);
    ASSERT_GT(journal.size(), 16u);
    ASSERT_EQ(JournalState(journal), kJournalChecksummed);
    ASSERT_TRUE(JournalIsValid(path));
    switch (kind) {
      case Journal::Incomplete: StoreU32(journal.data() + 4, kJournalIncomplete); break;
      case Journal::Torn: journal[8 + 276 + 100] ^= std::byte{0x10}; break;
      case Journal::OlderForm:
      case Journal::Invalid:
      case Journal::DamagedHeader:
        journal = ToOlderForm(journal);
        if (kind == Journal::Invalid) journal[8] = std::byte{'X'};
        if (kind == Journal::DamagedHeader) DamageBeforeHeader(journal, "Songs.KV2");
        std::filesystem::remove(path);
        WriteFileBytes(db_ + "/5.KV$", journal);
        return;
      default: break;
    }
    WriteFileBytes(path, journal);
  }

  // Four bytes of the before image of block 0 of name: before the fix a
  // rollback took the file as made by the undone commit and deleted it.
  static void DamageBeforeHeader(Bytes& journal, const std::string& name) {
    for (std::size_t at = kJournalHeaderSize; at + kJournalRecordHeaderSize <= journal.size();) {
      const std::byte* h = journal.data() + at;
      const std::uint32_t blockSize = LoadU32(h + 8);
      if (reinterpret_cast<const char*>(h + 16) == name && LoadU32(h + 4) == 0 && LoadU32(h + 12) == 1) {
        for (std::size_t i = 0; i < 4; ++i) journal[at + kJournalRecordHeaderSize + i] ^= std::byte{0x5A};
        return;
      }
      at += kJournalRecordHeaderSize + blockSize;
    }
    ADD_FAILURE() << "no before image of block 0 of " << name;
  }

  TempDir dir_;
  const std::string db_ = dir_.file("db");
  Snapshot before_;  // the tables before the killed commit
};

class KvtoolRecoverCaseTest : public KvtoolRecoverTest, public ::testing::WithParamInterface<RecoverCase> {};

TEST_P(KvtoolRecoverCaseTest, RecoversOrRefusesAsTheCaseSays) {
  const RecoverCase& c = GetParam();
  MakeJournal(c.journal);
  const Snapshot found = TakeSnapshot(db_);
  const std::vector<std::string> journals = JournalsIn(db_);

  os::TkvProcessLock lock;
  if (c.folderLocked) {
    int error = 0;
    ASSERT_EQ(lock.TryAcquire(db_ + "/" + std::string(kFolderLockName), error), os::TkvLockResult::Acquired)
        << error;
  }
  std::vector<std::string> args{"recover", c.missingFolder ? db_ + "/absent" : db_};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const TkvToolRun run = Run(args);
  lock.Release();

  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  if (*c.out == '\0') {
    EXPECT_THAT(run.out, IsEmpty());
  } else {
    EXPECT_TRUE(std::regex_search(run.out, std::regex(c.out))) << run.out;
  }
  if (*c.err == '\0') {
    EXPECT_THAT(run.err, IsEmpty());
  } else {
    EXPECT_TRUE(std::regex_search(run.err, std::regex(c.err))) << run.err;
  }
  EXPECT_EQ(JournalsIn(db_), c.journalKept ? journals : std::vector<std::string>{});

  const Snapshot now = TakeSnapshot(db_);
  switch (c.tables) {
    case Tables::AsTheToolFoundThem:
      EXPECT_TRUE(now == found) << Difference(now, found);
      break;
    case Tables::Committed:
      EXPECT_TRUE(now != before_);
      EXPECT_EQ(RowsTitled("Lost"), kLostRows);
      EXPECT_EQ(RowsTitled("Old"), kOldRows);
      break;
    case Tables::RolledBack:
      EXPECT_TRUE(now == before_) << Difference(now, before_);
      EXPECT_EQ(RowsTitled("Lost"), 0);
      EXPECT_EQ(RowsTitled("Old"), kOldRows);
      break;
  }
  if (c.tables != Tables::AsTheToolFoundThem || c.journal == Journal::None) {
    const TkvToolRun check = Run({"check", db_ + "/Songs.KV2"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "ok\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KvtoolRecoverCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecoverCase>& info) { return info.param.name; });

// A journal kept by one run (the folder stays unrecovered) is recovered by
// the next run with another policy.
TEST_F(KvtoolRecoverTest, AKeptJournalIsRolledBackByALaterRun) {
  MakeJournal(Journal::Complete);
  ASSERT_THAT(JournalsIn(db_), SizeIs(1));
  EXPECT_EQ(Run({"recover", db_, "--policy", "keep"}).exitCode, 1);
  ASSERT_THAT(JournalsIn(db_), SizeIs(1));
  const TkvToolRun run = Run({"recover", db_, "--policy", "rollback"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("rolled back"));
  EXPECT_THAT(JournalsIn(db_), IsEmpty());
  EXPECT_TRUE(TakeSnapshot(db_) == before_);
}

}  // namespace
}  // namespace tabulon::test
