// A table deleted, renamed or emptied, packed or overwritten by a build
// right after a commit to it, and a configuration save, each followed by a
// crash (the process dies before the folders' transaction managers can
// clear their journal slots) and a start under each recovery policy:
// nothing is fenced and nothing is replayed. The journals of the commits
// that built or filled the tables name files that are gone or made anew;
// each such journal was neutralised before its file changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "database_test_util.h"
#include "engine/rebuild_status.h"
#include "engine_test_util.h"
#include "support/fault_file_system.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"
#include "txn/txn_test_util.h"

namespace tabulon::test {
namespace {

using ::testing::IsEmpty;

enum class Change { Delete, Rename, Empty, Pack, Build, ConfigurationSave };

struct ChangeCase {
  const char* name;
  Change change;
};

std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

class TableChangeCrashTest : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void Start() {
    TkvServerEngineOptions options = Options(nullptr, 0);
    options.configDir = home_.str();
    options.environment = std::make_shared<os::TkvTestEnvironment>(&fault_);
    engine_ = std::make_unique<TestEngine>(options);
    engine_->Startup();
    ASSERT_EQ(engine_->State(), TkvComponentState::Started);
    client_ = AddClient(*engine_);
    caller_ = TkvCaller::Client(client_);
  }
  std::uint32_t OpenData() {
    std::uint32_t id = 0;
    EXPECT_EQ(engine_->DatabaseOpen(caller_, client_, "DATA", kOpenReadWrite, kShareShared, 0, id), result::Success);
    return id;
  }
  // Commits count rows to table in one transaction.
  void Fill(std::uint32_t db, const std::string& table, int count) {
    const TkvDataDictionary layout = SmallLayout(table, true);
    std::uint32_t cursor = 0;
    std::vector<std::byte> dictionary;
    std::uint32_t index = 0;
    ASSERT_EQ(engine_->OpenTable(caller_, db, table, "", 0, kOpenReadWrite, kShareShared, 0, cursor, dictionary, index),
              result::Success);
    ASSERT_EQ(engine_->StartTransaction(caller_, db, false), result::Success);
    for (std::int32_t id = 1; id <= count; ++id) {
      std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
      layout.ClearRecord(record);
      std::byte number[4];
      std::memcpy(number, &id, 4);
      layout.SetField(record, 0, number);
      const std::string title = "Row " + std::to_string(id);
      std::vector<std::byte> text(title.size() + 1);
      text[0] = static_cast<std::byte>(title.size());
      std::memcpy(text.data() + 1, title.data(), title.size());
      layout.SetField(record, 1, text);
      ASSERT_EQ(engine_->RecordInsert(caller_, cursor, kLockNone, record), result::Success);
    }
    ASSERT_EQ(engine_->EndTransactionCommit(caller_, db), result::Success);
    ASSERT_EQ(engine_->CursorClose(caller_, cursor), result::Success);
  }
  // Packs table and answers the run's result.
  std::int32_t Pack(std::uint32_t db, const std::string& table) {
    std::uint32_t id = 0;
    if (const std::int32_t code = engine_->PackTable(caller_, db, table, id); code != result::Success) return code;
    TkvRebuildStatusRecord status;
    const bool finished = Eventually([&] {
      std::vector<std::byte> bytes;
      bool present = false;
      engine_->GetRebuildStatus(caller_, id, client_, bytes, present);
      if (!present) return false;
      status = ReadRebuildStatus(bytes).value_or(TkvRebuildStatusRecord{});
      return status.finished;
    });
    EXPECT_TRUE(finished);
    return status.errorCode;
  }
  // The process dies: nothing it does afterwards reaches the disk.
  void Crash() {
    fault_.InjectFault(fault_.OperationCount() + 1, os::TkvFault::Kill);
    engine_.reset();
  }

  TempDir home_;
  os::TkvFaultFileSystem fault_{os::TkvFileSystem::Default()};
  std::unique_ptr<TestEngine> engine_;
  std::uint32_t client_ = 0;
  TkvCaller caller_ = TkvCaller::Client(0);
};

TEST_P(TableChangeCrashTest, ACrashAfterwardsReplaysNothingUnderAnyPolicy) {
  const std::string data = (std::filesystem::canonical(home_.path()) / "data").string();
  std::filesystem::create_directory(data);
  Start();
  ASSERT_EQ(engine_->DatabaseAddAlias(TkvCaller::Internal(), client_, "DATA", data, false), result::Success);
  const std::uint32_t db = OpenData();
  // The builds commit through the folder's journal slots.
  for (const char* table : {"T", "Stays"}) {
    ASSERT_EQ(engine_->BuildTable(caller_, db, false, SmallStream(table, true), table), result::Success);
  }
  switch (GetParam().change) {
    case Change::Delete: ASSERT_EQ(engine_->DeleteTable(caller_, db, "T"), result::Success); break;
    case Change::Rename: ASSERT_EQ(engine_->RenameTable(caller_, db, "T", "U"), result::Success); break;
    case Change::Empty: ASSERT_EQ(engine_->EmptyTable(caller_, db, 0, "T"), result::Success); break;
    case Change::Pack:
    case Change::Build:
      // A commit leaves a valid journal naming the table's files; the
      // exchange that follows at once neutralises it instead of refusing.
      Fill(db, "T", 40);
      ASSERT_FALSE(ValidJournalsNaming(data, "T.KV2").empty());
      if (GetParam().change == Change::Pack) {
        ASSERT_EQ(Pack(db, "T"), result::Success);
      } else {
        ASSERT_EQ(engine_->BuildTable(caller_, db, true, SmallStream("T", true), "T"), result::Success);
      }
      EXPECT_THAT(ValidJournalsNaming(data, "T.KV2"), IsEmpty());
      EXPECT_THAT(ValidJournalsNaming(data, "T.IDX"), IsEmpty());
      break;
    case Change::ConfigurationSave:
      // Each save commits a fresh copy of the table and renames it in.
      ASSERT_EQ(engine_->DatabaseAddAlias(TkvCaller::Internal(), client_, "MORE", data, false), result::Success);
      ASSERT_EQ(engine_->DatabaseAddAlias(TkvCaller::Internal(), client_, "EVEN", data, false), result::Success);
      break;
  }
  const Snapshot dataBefore = TakeSnapshot(data);
  const Snapshot homeBefore = TakeSnapshot(home_.str());
  Crash();
  // The slots are still there: the crash left them for recovery to judge.
  const Snapshot crashedData = TakeSnapshot(data, false);
  const Snapshot crashedHome = TakeSnapshot(home_.str(), false);
  const std::string& changed = GetParam().change == Change::ConfigurationSave ? home_.str() : data;
  ASSERT_THAT(JournalsIn(changed), ::testing::Not(IsEmpty()));

  for (TkvRecoveryPolicy policy : {TkvRecoveryPolicy::Commit, TkvRecoveryPolicy::Rollback, TkvRecoveryPolicy::Keep}) {
    const std::string context = std::string(GetParam().name) + ", policy " + std::string(RecoveryPolicyName(policy));
    RestoreSnapshot(data, crashedData);
    for (const auto& [name, bytes] : crashedHome) WriteFileBytes(home_.str() + "/" + name, bytes);
    TkvRecoveryEngine recovery(os::TkvFileSystem::Default(), policy, nullptr, false);
    for (const std::string& folder : {home_.str(), data}) {
      const TkvFolderRecovery report = recovery.RecoverFolder({"", folder});
      EXPECT_FALSE(report.fenced) << context << ", " << folder << ": " << report.fenceReason;
      for (const TkvJournalReport& journal : report.journals) {
        EXPECT_NE(journal.action, TkvJournalAction::Committed) << context << ": " << journal.file;
        EXPECT_NE(journal.action, TkvJournalAction::RolledBack) << context << ": " << journal.file;
      }
      EXPECT_THAT(JournalsIn(folder), IsEmpty()) << context;
    }
    EXPECT_TRUE(TakeSnapshot(data) == dataBefore) << context << ": " << Difference(TakeSnapshot(data), dataBefore);
    EXPECT_TRUE(TakeSnapshot(home_.str()) == homeBefore)
        << context << ": " << Difference(TakeSnapshot(home_.str()), homeBefore);
    EXPECT_THAT(CheckFolder(data), IsEmpty()) << context;
  }
  // And the engine starts on the recovered folders with the changed tables.
  ASSERT_TRUE(fault_.PowerLoss(os::TkvPowerLossMode::Drop, 1).ok());  // a new disk layer, nothing lost
  Start();
  const std::uint32_t again = OpenData();
  std::vector<std::byte> dictionary;
  const bool hasT = GetParam().change != Change::Delete && GetParam().change != Change::Rename;
  EXPECT_EQ(engine_->GetTableDictionary(caller_, again, "T", dictionary) == result::Success, hasT);
  EXPECT_EQ(engine_->GetTableDictionary(caller_, again, "U", dictionary) == result::Success,
            GetParam().change == Change::Rename);
  engine_.reset();
}

INSTANTIATE_TEST_SUITE_P(Changes, TableChangeCrashTest,
                         ::testing::Values(ChangeCase{"Delete", Change::Delete}, ChangeCase{"Rename", Change::Rename},
                                           ChangeCase{"Empty", Change::Empty}, ChangeCase{"Pack", Change::Pack},
                                           ChangeCase{"Build", Change::Build},
                                           ChangeCase{"ConfigurationSave", Change::ConfigurationSave}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tabulon::test
