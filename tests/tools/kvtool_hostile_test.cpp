// kvtool against hostile folders, files and settings, run as a process:
// nothing it is handed makes it hang, lose committed data or call damage
// ok. Each table of cases shares one path through the tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <cstdlib>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "kvtool_runner.h"
#include "os/process_lock.h"
#include "storage/buffer_manager.h"
#include "storage/data_dictionary.h"
#include "storage/file_header.h"
#include "storage/table_store.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "kvtInt32", "required": true},
             {"name": "Title", "type": "kvtShortString", "units": 20}],
  "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true}]
})";

// A run that used to hang gets this long before it counts as hanging.
constexpr double kNoHangSeconds = 20;

// A database folder "db" with the table Songs (three rows) and a home
// folder "home" whose alias DB1 names it.
class KvtoolHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::canonical(dir.path()).string();
    db = root + "/db";
    home = root + "/home";
    std::filesystem::create_directories(db);
    std::filesystem::create_directories(home);
    WriteText(root + "/schema.json", kSchema);
    WriteText(root + "/rows.csv", "ID,Title\n1,One\n2,Two\n3,Three\n");
    ASSERT_EQ(Run({"create", db + "/Songs.KV2", "--schema", root + "/schema.json"}).exitCode, 0);
    ASSERT_EQ(Run({"load", db + "/Songs.KV2", root + "/rows.csv"}).exitCode, 0);
    ASSERT_EQ(Run({"--home", home, "alias", "add", "DB1", db}).exitCode, 0);
  }
  TkvToolRun Run(const std::vector<std::string>& args) { return RunKvtoolWithin(kNoHangSeconds, args, root); }

  TempDir dir;
  std::string root;
  std::string db;
  std::string home;
};

// ---- FIFOs, sockets and devices under the names the tool reads ----------

struct FifoCase {
  const char* name;
  const char* fifo;  // where the FIFO goes: "db/..." or "home/..."
  std::vector<std::string> args;  // "@db", "@home", "@root" are replaced
  int exitCode;
  const char* err;  // a text standard error holds ("" for any)
};

std::ostream& operator<<(std::ostream& out, const FifoCase& c) { return out << c.name; }

const FifoCase kFifoCases[] = {
    {"JournalNamedFifoIsSkippedByRecover", "db/7.KV$", {"recover", "@db"}, 0, ""},
    {"JournalSlotFifoIsSkippedByRecover", "db/J1.KV$", {"recover", "@db"}, 0, ""},
    {"JournalNamedFifoIsSkippedByDump", "db/7.KV$", {"dump", "@db/Songs.KV2"}, 0, ""},
    {"JournalSlotFifoIsSkippedByLoad", "db/J1.KV$", {"load", "@db/Songs.KV2", "@root/more.csv"}, 0, ""},
    {"TableNamedFifoIsSkippedByLoad", "db/Other.KV2", {"load", "@db/Songs.KV2", "@root/more.csv"}, 0, ""},
    {"TableNamedFifoIsSkippedByFind", "db/Other.KV2", {"find", "@db/Songs.KV2", "--index", "ByID", "2"}, 0, ""},
    {"AnyFifoIsSkippedByDump", "db/notes.txt", {"dump", "@db/Songs.KV2"}, 0, ""},
    {"TableNamedFifoIsRefusedByCheck", "db/Other.KV2", {"check", "@db/Other.KV2"}, 1, ""},
    {"TableNamedFifoIsRefusedByInfo", "db/Other.KV2", {"info", "@db/Other.KV2"}, 2, "not a regular file"},
    {"TableNamedFifoIsRefusedByDump", "db/Other.KV2", {"dump", "@db/Other.KV2"}, 2, ""},
    {"LockFileFifoIsRefusedByDump", "db/tabulon.lock", {"dump", "@db/Songs.KV2"}, 2, "not a regular file"},
    {"LockFileFifoIsRefusedByRecover", "db/tabulon.lock", {"recover", "@db"}, 2, "not a regular file"},
    {"SettingsFifoIsReportedAndSkipped", "home/tabulon.ini", {"--home", "@home", "alias", "list"}, 0,
     "not a regular file"},
    {"PasswordFifoIsReportedAndSkipped", "home/admin.password", {"--home", "@home", "user", "list"}, 0, ""},
    {"TableNamedFifoIsNotListed", "db/Other.KV2", {"--home", "@home", "tables", "DB1"}, 0, ""},
    {"HomeLockFileFifoIsRefused", "home/tabulon.lock", {"--home", "@home", "alias", "list"}, 2,
     "not a regular file"},
    {"JournalFifoInTheFolderOfAHomeTable", "db/9.KV$", {"--home", "@home", "empty", "DB1", "Songs"}, 0, ""},
};

class KvtoolFifoTest : public KvtoolHostileTest, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(KvtoolFifoTest, NeverWaitsForAFifo) {
  const FifoCase& c = GetParam();
  WriteText(root + "/more.csv", "ID,Title\n4,Four\n");
  const std::string fifo = root + "/" + c.fifo;
  std::filesystem::remove(fifo);  // a lock file the setup's runs left
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  std::vector<std::string> args;
  for (std::string a : c.args) {
    for (const auto& [tag, value] : {std::pair<std::string, std::string>{"@db", db}, {"@home", home}, {"@root", root}}) {
      if (a.rfind(tag, 0) == 0) a = value + a.substr(tag.size());
    }
    args.push_back(a);
  }
  const TkvToolRun run = Run(args);
  ASSERT_FALSE(run.timedOut) << "kvtool waited on the FIFO " << c.fifo;
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  if (*c.err != '\0') {
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  // Nothing was created over it or instead of it.
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The table itself is untouched and sound (check takes the lock file).
  if (std::string(c.fifo) == "db/tabulon.lock") std::filesystem::remove(fifo);
  const TkvToolRun check = Run({"check", db + "/Songs.KV2"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(Placements, KvtoolFifoTest, ::testing::ValuesIn(kFifoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KvtoolHostileTest, AFifoNamedLikeATableIsLeftOutOfTheTableList) {
  ASSERT_EQ(::mkfifo((db + "/Other.KV2").c_str(), 0600), 0);
  const TkvToolRun run = Run({"--home", home, "tables", "DB1"});
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Songs\t"));
  EXPECT_THAT(run.out, Not(HasSubstr("Other")));
}

// ---- counts a header claims ------------------------------------------------

// Overwrites the 32-bit little-endian word at offset of a file.
void PatchWord(const std::string& path, std::size_t offset, std::uint32_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes, 4);
  ASSERT_TRUE(f.good()) << path;
}

// Sets ASAN_OPTIONS for the processes started while it lives; with the
// sanitizer build an allocation above the limit then ends the child with
// the exit code 99 (other builds ignore it, and the test still checks the
// verdict).
class ChildAllocationLimit {
 public:
  explicit ChildAllocationLimit(int megabytes) {
    if (const char* old = ::getenv("ASAN_OPTIONS")) saved_ = old;
    const std::string options = (saved_ ? *saved_ + ":" : std::string()) +
                                "max_allocation_size_mb=" + std::to_string(megabytes) +
                                ":allocator_may_return_null=0:exitcode=99";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  ~ChildAllocationLimit() {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  ChildAllocationLimit(const ChildAllocationLimit&) = delete;
  ChildAllocationLimit& operator=(const ChildAllocationLimit&) = delete;

 private:
  std::optional<std::string> saved_;
};

struct ClaimCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::uint32_t>> words;  // header offset, value
  const char* finding;  // what check reports
};

std::ostream& operator<<(std::ostream& out, const ClaimCase& c) { return out << c.name; }

const ClaimCase kClaimCases[] = {
    {"LargestUsedBlockCount", {{kHdrUsedBlocks, 0x7FFF'FFFFu}}, "but its header counts 2147483647 blocks"},
    {"UsedBlocksAndRecordCount", {{kHdrUsedBlocks, 0x7FFF'FFFFu}, {kHdrRecordCount, 0x7FFF'FFFFu}},
     "but its header counts 2147483647 blocks"},
    {"UsedBlocksAndDeletedSlots", {{kHdrUsedBlocks, 0x4000'0000u}, {kHdrDeletedCount, 0x7FFF'0000u}},
     "but its header counts 1073741824 blocks"},
};

class KvtoolHeaderClaimTest : public KvtoolHostileTest, public ::testing::WithParamInterface<ClaimCase> {};

// Every count a header claims is bounded by what the file holds before
// anything is allocated for it: check reports the damage, the other
// commands refuse or read what is there, and none needs memory by the claim.
TEST_P(KvtoolHeaderClaimTest, AllocatesByTheFileNotByTheClaim) {
  const ClaimCase& c = GetParam();
  const std::string table = db + "/Songs.KV2";
  for (const auto& [offset, value] : c.words) PatchWord(table, offset, value);
  const ChildAllocationLimit limit(256);
  const TkvToolRun check = Run({"check", table});
  ASSERT_FALSE(check.timedOut);
  EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr(c.finding));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", table}, {"dump", table}, {"find", table, "--index", "ByID", "1"}}) {
    const TkvToolRun run = Run(args);
    ASSERT_FALSE(run.timedOut) << args[0];
    EXPECT_NE(run.exitCode, 99) << args[0] << ": " << run.err;
    EXPECT_LE(run.exitCode, 2) << args[0] << ": " << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Claims, KvtoolHeaderClaimTest, ::testing::ValuesIn(kClaimCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- control characters in names ----------------------------------------

struct NameCase {
  const char* name;
  const char* schema;  // JSON; \u escapes reach the tool as the characters
  const char* where;   // the key the refusal names
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }

const NameCase kNameCases[] = {
    {"EscInAFieldName", R"({"fields": [{"name": "A\u001b[2JB", "type": "kvtInt32"}]})", "fields[0].name"},
    {"NulInAFieldName", R"({"fields": [{"name": "A\u0000B", "type": "kvtInt32"}]})", "fields[0].name"},
    {"DelInAFieldName", R"({"fields": [{"name": "A\u007fB", "type": "kvtInt32"}]})", "fields[0].name"},
    {"LineBreakInAnIndexName",
     R"({"fields": [{"name": "ID", "type": "kvtInt32"}], "indexes": [{"name": "By\nID", "fields": ["ID"]}]})",
     "indexes[0].name"},
    {"NulInAnExtension",
     R"({"files": [{"extension": "I\u0000X"}], "fields": [{"name": "ID", "type": "kvtInt32"}]})",
     "files[0].extension"},
    {"TabInAnExtension",
     R"({"files": [{"extension": "I\tX"}], "fields": [{"name": "ID", "type": "kvtInt32"}]})", "files[0].extension"},
};

class KvtoolNameTest : public KvtoolHostileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(KvtoolNameTest, CreateRefusesControlCharactersInNames) {
  const NameCase& c = GetParam();
  WriteText(root + "/bad.json", c.schema);
  const TkvToolRun run = Run({"create", db + "/Bad.KV2", "--schema", root + "/bad.json"});
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_THAT(run.err, HasSubstr(std::string(c.where) + ": \""));
  EXPECT_THAT(run.err, HasSubstr("holds a control character"));
  // The message shows the character escaped, and no file was made.
  for (char ch : run.err) EXPECT_FALSE(ch == '\x1b' || ch == '\0' || ch == '\x7f');
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(db)) {
    if (entry.path().filename().string().rfind("Bad", 0) == 0) made.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(made, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Names, KvtoolNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Texts of the dictionary that may hold control characters (descriptions,
// pictures, defaults) reach the terminal escaped.
TEST_F(KvtoolHostileTest, InfoEscapesControlCharactersOfStoredTexts) {
  WriteText(root + "/texts.json", R"({"fields": [{"name": "ID", "type": "kvtInt32", "description": "x\u001b[2Jy",
                                      "picture": "#\u0007#"}]})");
  ASSERT_EQ(Run({"create", db + "/Texts.KV2", "--schema", root + "/texts.json"}).exitCode, 0);
  const TkvToolRun run = Run({"info", db + "/Texts.KV2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("description x\\x1B[2Jy"));
  EXPECT_THAT(run.out, HasSubstr("picture #\\x07#"));
  for (char ch : run.out) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << static_cast<int>(ch);
}

// ---- refusals ---------------------------------------------------------------

struct HeldCase {
  const char* name;
  std::vector<std::string> args;  // "@db", "@home", "@root" are replaced
};

std::ostream& operator<<(std::ostream& out, const HeldCase& c) { return out << c.name; }

const HeldCase kHeldCases[] = {
    {"Load", {"load", "@db/Songs.KV2", "@root/more.csv"}},
    {"LoadWithCommits", {"load", "@db/Songs.KV2", "@root/more.csv", "--commit-every", "1"}},
    {"Dump", {"dump", "@db/Songs.KV2"}},
    {"Find", {"find", "@db/Songs.KV2", "--index", "ByID", "1"}},
    {"Check", {"check", "@db/Songs.KV2"}},
    {"HomeCreate", {"--home", "@home", "create", "DB1", "Other", "--schema", "@root/schema.json"}},
    {"HomeEmpty", {"--home", "@home", "empty", "DB1", "Songs"}},
};

class KvtoolHeldFolderTest : public KvtoolHostileTest, public ::testing::WithParamInterface<HeldCase> {};

// Every command refused because another process holds the database folder
// says so in the same words, and changes nothing.
TEST_P(KvtoolHeldFolderTest, SaysTheFolderIsInUse) {
  WriteText(root + "/more.csv", "ID,Title\n4,Four\n");
  os::TkvProcessLock other;
  int error = 0;
  ASSERT_EQ(other.TryAcquire(db + "/tabulon.lock", error), os::TkvLockResult::Acquired);
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    for (const auto& [tag, value] : {std::pair<std::string, std::string>{"@db", db}, {"@home", home}, {"@root", root}}) {
      if (a.rfind(tag, 0) == 0) a = value + a.substr(tag.size());
    }
    args.push_back(a);
  }
  const TkvToolRun run = Run(args);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_THAT(run.err, HasSubstr("the folder " + db + " is in use by a server or another kvtool (it holds tabulon.lock); "
                                 "try again when it has finished"));
  EXPECT_THAT(run.err, Not(HasSubstr("result")));
  other.Release();
  const TkvToolRun dump = Run({"dump", db + "/Songs.KV2"});
  EXPECT_EQ(dump.out, "ID,Title\n1,One\n2,Two\n3,Three\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, KvtoolHeldFolderTest, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// check beside a running load: it reads one committed state or refuses as
// dump does, and never calls the table damaged because a commit was under
// way.
TEST_F(KvtoolHostileTest, CheckBesideARunningLoadNeverReportsDamage) {
  std::string rows = "ID,Title\n";
  for (int i = 100; i < 1300; ++i) rows += std::to_string(i) + ",Row " + std::to_string(i) + "\n";
  WriteText(root + "/many.csv", rows);
  const pid_t load = SpawnCaptured(KVTOOL_PATH, {"load", db + "/Songs.KV2", root + "/many.csv", "--commit-every", "1"},
                                   root + "/load.out", root + "/load.err");
  // The load refuses to start beside a check that holds the folder, so the
  // checks begin once the load holds it (waited for up to 60 s).
  for (int i = 0; i < 6000 && !os::TkvProcessLock::IsHeld(db + "/tabulon.lock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    const TkvToolRun run = Run({"check", db + "/Songs.KV2"});
    ASSERT_FALSE(run.timedOut);
    if (run.exitCode == 2) {
      EXPECT_THAT(run.err, HasSubstr("is in use by a server or another kvtool (it holds tabulon.lock)"));
      ++refused;
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;  // never 1: no finding
    }
  }
  EXPECT_EQ(WaitForExit(load), 0) << ReadText(root + "/load.err");
  EXPECT_GT(refused, 0) << "the load ended before any check ran beside it";
  const TkvToolRun after = Run({"check", db + "/Songs.KV2"});
  EXPECT_EQ(after.exitCode, 0) << after.out;
  EXPECT_EQ(after.out, "ok\n");
}

// A table file that would take the name of the folder's transaction file
// is refused in words that say so, by both forms of create and by rename.
TEST_F(KvtoolHostileTest, ATableFileCannotBeTheFoldersTransactionFile) {
  WriteText(root + "/cfg.json", R"({"files": [{"extension": "cfg"}], "fields": [{"name": "ID", "type": "kvtInt32"}],
                                    "indexes": [{"name": "ByID", "fields": ["ID"], "file": "cfg"}]})");
  const std::string expected = "the name of the database folder's transaction numbering file";
  TkvToolRun run = Run({"create", db + "/KVSTRAN.KV2", "--schema", root + "/cfg.json"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("files[0].extension: the table's file would be named \"KVSTRAN.cfg\""));
  EXPECT_THAT(run.err, HasSubstr(expected));
  run = Run({"--home", home, "create", "DB1", "kvstran", "--schema", root + "/cfg.json"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr(expected));
  EXPECT_FALSE(std::filesystem::exists(db + "/KVSTRAN.KV2") || std::filesystem::exists(db + "/kvstran.KV2"));
  ASSERT_EQ(Run({"--home", home, "create", "DB1", "Other", "--schema", root + "/cfg.json"}).exitCode, 0);
  run = Run({"--home", home, "rename", "DB1", "Other", "KVSTRAN"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("Invalid table name"));
  EXPECT_TRUE(std::filesystem::exists(db + "/Other.cfg"));
  // The folder's own numbering is untouched: later commits still work.
  WriteText(root + "/more.csv", "ID,Title\n4,Four\n");
  EXPECT_EQ(Run({"load", db + "/Songs.KV2", root + "/more.csv"}).exitCode, 0);
}

// ---- configuration tables that cannot be read -------------------------------

// The bytes of every file of a folder.
std::map<std::string, std::string> FolderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadText(entry.path().string());
  }
  return files;
}

struct ConfigCase {
  const char* name;
  const char* ini;      // tabulon.ini written after the tables ("" for none)
  const char* damaged;  // a table whose bytes are spoilt ("" for none)
};

std::ostream& operator<<(std::ostream& out, const ConfigCase& c) { return out << c.name; }

const ConfigCase kConfigCases[] = {
    {"OtherScrambleSeeds", "[storage]\nconfig_scramble_seeds = 1,2,3,4\n", ""},
    {"DamagedAliasTable", "", "KVSALIAS.KV2"},
    {"DamagedUserTable", "", "KVSUSER.KV2"},
};

class KvtoolConfigTest : public KvtoolHostileTest, public ::testing::WithParamInterface<ConfigCase> {
 protected:
  void SetUp() override {
    KvtoolHostileTest::SetUp();
    WriteText(root + "/pw", "secret\n");
    ASSERT_EQ(std::system(("'" + std::string(KVTOOL_PATH) + "' --home '" + home + "' user add BOB --password-stdin < '" +
                           root + "/pw' > /dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(Run({"--home", home, "user", "list"}).exitCode, 0);
  }
};

// A configuration table the engine cannot read stops every --home command
// with a message naming the file and the setting, and nothing changes;
// "repair-config" is the operator's way out, and never overwrites a copy.
TEST_P(KvtoolConfigTest, AnUnreadableTableStopsEveryCommandAndRepairMovesItAside) {
  const ConfigCase& c = GetParam();
  const auto original = FolderFiles(home);
  if (*c.ini) WriteText(home + "/tabulon.ini", c.ini);
  if (*c.damaged) {
    std::string bytes = original.at(c.damaged);
    for (std::size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    WriteText(home + "/" + c.damaged, bytes);
  }
  const auto before = FolderFiles(home);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"alias", "list"}, {"user", "list"}, {"settings", "show"}, {"tables", "DB1"},
        {"alias", "add", "NEW", db}}) {
    std::vector<std::string> args = {"--home", home};
    args.insert(args.end(), command.begin(), command.end());
    const TkvToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 2) << command[0] << ": " << run.out;
    EXPECT_THAT(run.err, ::testing::ContainsRegex("The configuration table KVS[A-Z]+ \\(" + home +
                                                  "/KVS[A-Z]+\\.KV2\\) cannot be read"));
    EXPECT_THAT(run.err, HasSubstr("config_scramble_seeds"));
    EXPECT_THAT(run.err, HasSubstr("\"kvtool --home " + home + " repair-config\""));
    EXPECT_TRUE(FolderFiles(home) == before) << command[0];
  }
  const TkvToolRun repair = Run({"--home", home, "repair-config"});
  EXPECT_EQ(repair.exitCode, 0) << repair.err;
  EXPECT_THAT(repair.out, HasSubstr("cannot be read"));
  EXPECT_THAT(repair.out, HasSubstr(".1.BAD"));
  const TkvToolRun after = Run({"--home", home, "user", "list"});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  // Every table moved aside is kept byte for byte.
  for (const auto& [name, bytes] : FolderFiles(home)) {
    if (name.size() > 6 && name.substr(name.size() - 6) == ".1.BAD") {
      EXPECT_TRUE(bytes == before.at(name.substr(0, name.size() - 6) + ".KV2")) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, KvtoolConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Setting the seeds back brings back everything; a repair made under the
// wrong seeds keeps the first copies when it is needed a second time.
TEST_F(KvtoolHostileTest, SettingTheSeedsBackBringsTheConfigurationBack) {
  WriteText(home + "/tabulon.ini", "[storage]\nconfig_scramble_seeds = 1,2,3,4\n");
  EXPECT_EQ(Run({"--home", home, "alias", "list"}).exitCode, 2);
  WriteText(home + "/tabulon.ini", "");
  TkvToolRun run = Run({"--home", home, "alias", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("DB1\t" + db));

  const auto good = FolderFiles(home);
  WriteText(home + "/tabulon.ini", "[storage]\nconfig_scramble_seeds = 1,2,3,4\n");
  ASSERT_EQ(Run({"--home", home, "repair-config"}).exitCode, 0);
  ASSERT_EQ(Run({"--home", home, "alias", "add", "OTHER", db}).exitCode, 0);  // new tables, other seeds
  WriteText(home + "/tabulon.ini", "");
  EXPECT_EQ(Run({"--home", home, "alias", "list"}).exitCode, 2);
  ASSERT_EQ(Run({"--home", home, "repair-config"}).exitCode, 0);
  const auto files = FolderFiles(home);
  EXPECT_TRUE(files.at("KVSALIAS.1.BAD") == good.at("KVSALIAS.KV2"));
  EXPECT_TRUE(files.count("KVSALIAS.2.BAD"));
}

// ---- settings ----------------------------------------------------------------

TEST_F(KvtoolHostileTest, AnUnknownCollationLocaleFallsBackAndIsReported) {
  for (const std::string& locale : {std::string("xx_YY"), std::string(10000, 'z'), std::string("de@collation=\\u")}) {
    WriteText(home + "/tabulon.ini", "[storage]\ncollation_locale = " + locale + "\n");
    const TkvToolRun run = Run({"--home", home, "alias", "list"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("DB1\t" + db));
    EXPECT_THAT(run.err, HasSubstr("note: [storage] collation_locale: "));
    EXPECT_THAT(run.err, HasSubstr("using en_US"));
    EXPECT_LT(run.err.size(), 1000u);
  }
}

// ---- stored values and their texts ----------------------------------------

TEST_F(KvtoolHostileTest, EveryDateTimeLoadTakesDumpsBackAsItself) {
  WriteText(root + "/dates.json", R"({
    "fields": [{"name": "ID", "type": "kvtInt32", "required": true}, {"name": "At", "type": "kvtDateTime"}],
    "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true}]})");
  const std::string csv =
      "ID,At\n"
      "1,9999-12-31T23:59:59.999\n"
      "2,9999-12-31T23:59:59\n"
      "3,0000-12-31T00:00:00\n"
      "4,0000-12-31T00:00:00.001\n"
      "5,1899-12-30T23:59:59.999\n";
  WriteText(root + "/dates.csv", csv);
  ASSERT_EQ(Run({"create", db + "/Dates.KV2", "--schema", root + "/dates.json"}).exitCode, 0);
  TkvToolRun run = Run({"load", db + "/Dates.KV2", root + "/dates.csv"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Run({"dump", db + "/Dates.KV2", "--index", "ByID"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, csv);
  // A value load cannot give a text of its own is refused, not stored.
  WriteText(root + "/late.csv", "ID,At\n6,9999-12-31T23:59:59.99999999\n");
  run = Run({"load", db + "/Dates.KV2", root + "/late.csv"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("outside the date-times"));
}

// A table whose stored values are damaged (written below the text layer,
// as damage on disk would leave them): dump and find print every record,
// the damaged values in their raw form, and answer 1.
class KvtoolDamagedValueTest : public KvtoolHostileTest {
 protected:
  void SetUp() override {
    KvtoolHostileTest::SetUp();
    TkvDataDictionary d(4096);
    d.SetTableName("Damaged");
    d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
    d.AddFieldDesc("At", "", kvtDateTime, 0, 0, false);
    d.AddFieldDesc("Day", "", kvtStDate, 0, 0, false);
    const std::int32_t byId[] = {0};
    d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
    TkvBufferManager bm(db);
    TkvBlockTransaction txn(1);
    auto store = TkvTableStore::Create(bm, db, d, txn);
    const double at[] = {693594.5, -5.0, 1e300, 693595.0};  // 1899-12-30 is day 693594
    const std::int32_t day[] = {100, 100, 100, -7};
    for (int i = 0; i < 4; ++i) {
      std::vector<std::byte> record(store->RecordLength());
      store->Dictionary().ClearRecord(record);
      std::byte id[4], when[8], date[4];
      StoreU32(id, static_cast<std::uint32_t>(i + 1));
      std::memcpy(when, &at[i], 8);
      StoreU32(date, static_cast<std::uint32_t>(day[i]));
      store->Dictionary().SetField(record, 0, id);
      store->Dictionary().SetField(record, 1, when);
      store->Dictionary().SetField(record, 2, date);
      ASSERT_TRUE(store->InsertRecord(txn, record).ok());
    }
    bm.Commit(txn);
  }
};

TEST_F(KvtoolDamagedValueTest, DumpAndFindPrintEveryRecordAndMarkTheRawValues) {
  const std::string table = db + "/Damaged.KV2";
  TkvToolRun run = Run({"dump", table, "--index", "ByID"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out,
            "ID,At,Day\n"
            "1,1899-12-30T12:00:00,1600-04-10\n"
            "2,#raw:00000000000014c0,1600-04-10\n"
            "3,#raw:9c7500883ce4377e,1600-04-10\n"  // 1e300 is 0x7E37E43C8800759C
            "4,1899-12-31T00:00:00,#raw:f9ffffff\n");
  EXPECT_THAT(run.err, HasSubstr("record 2 of the output: Field \"At\" (kvtDateTime)"));
  EXPECT_THAT(run.err, HasSubstr("3 stored values have no text form"));
  run = Run({"dump", table, "--index", "ByID", "--format", "json"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_THAT(run.out, HasSubstr(R"({"ID":2,"At":{"raw":"00000000000014c0"},"Day":"1600-04-10"})"));
  run = Run({"find", table, "--index", "ByID", "4"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "ID,At,Day\n4,1899-12-31T00:00:00,#raw:f9ffffff\n");
  // And check no longer calls the table sound.
  run = Run({"check", table});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Field \"At\" (kvtDateTime): the stored value -5 is not a date-time"));
  EXPECT_THAT(run.out, HasSubstr("Field \"Day\" (kvtStDate): the stored day number -7 is not a date"));
}

}  // namespace
}  // namespace tabulon::test
