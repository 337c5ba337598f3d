// kvtool pack, reindex and restructure end to end, as an operator runs
// them: on a table file and through --home, with plain progress lines when
// stderr is no terminal, Ctrl-C (SIGINT) stopping a run, and the refusal of
// a folder a server holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvtool_runner.h"
#include "os/process_lock.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// ID is filled in by the table itself, so the CSV that MakeTable loads names only Title and Year.
// Rows then get the IDs 1, 2, 3 in load order, which the dump checks rely on.
constexpr const char* kSchema = R"({
  "files": [{"extension": "IDX", "type": "index"}],
  "fields": [{"name": "ID", "type": "kvtAutoInc"}, {"name": "Title", "type": "kvtShortString", "units": 30},
             {"name": "Year", "type": "kvtInt32"}],
  "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true, "file": "IDX"},
              {"name": "ByTitle", "fields": ["Title"], "file": "IDX"}]
})";

// The same with a field more and Year as text.
constexpr const char* kWiderSchema = R"({
  "files": [{"extension": "IDX", "type": "index"}],
  "fields": [{"name": "ID", "type": "kvtAutoInc"}, {"name": "Title", "type": "kvtShortString", "units": 30},
             {"name": "Year", "type": "kvtShortString", "units": 6}, {"name": "Rating", "type": "kvtInt16"}],
  "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true, "file": "IDX"},
              {"name": "ByTitle", "fields": ["Title"], "file": "IDX"}]
})";

// Gives each test a work folder for schemas, CSV files and captured output, with the database one
// level below it. Keeping the two apart means that Leftovers scans only what kvtool itself puts
// beside the table.
class KvtoolRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical needs a path that exists and resolves symbolic links, so each path built from work
    // is absolute and free of links.
    work = std::filesystem::canonical(dir.path()).string();
    folder = work + "/db";
    std::filesystem::create_directories(folder);
    table = folder + "/SONGS.KV2";
    WriteText(work + "/schema.json", kSchema);
    WriteText(work + "/wider.json", kWiderSchema);
  }

  TkvToolRun Run(const std::vector<std::string>& args) { return RunKvtool(args, work); }

  // The table with rows songs loaded through kvtool.
  void MakeTable(int rows) {
    // A failed ASSERT in this helper returns from MakeTable only; the calling test still goes on
    // with whatever table there is.
    ASSERT_EQ(Run({"create", table, "--schema", work + "/schema.json"}).exitCode, 0);
    std::string csv = "Title,Year\n";
    // Years run from 1950 to 2019: row 1 gets 1950 + 1 = 1951, row 70 gets 1950 + 0 = 1950. Four
    // digits also fit the six units that Year has as text in the wider schema.
    for (int i = 1; i <= rows; ++i) csv += "Song " + std::to_string(i) + "," + std::to_string(1950 + i % 70) + "\n";
    WriteText(work + "/rows.csv", csv);
    const TkvToolRun load = Run({"load", table, work + "/rows.csv"});
    ASSERT_EQ(load.exitCode, 0) << load.err;
  }

  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. After a failed
  // dump the caller gets whatever was printed, and the test is already marked as failed.
  std::string Dump(const std::string& file) {
    const TkvToolRun run = Run({"dump", file});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
  }

  // Lists names that begin with _PACK or _REST or hold .RUN.KVR, taken as working files of a
  // rebuild. rfind with position 0 tests the start of the name only. Tests expect an empty list
  // after a success, a refusal and an interrupt alike.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("_PACK", 0) == 0 || name.rfind("_REST", 0) == 0 || name.find(".RUN.KVR") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  TempDir dir;
  std::string work;
  std::string folder;
  std::string table;
};

// The three commands run one after another on the same table. The restructure has to come last,
// because it changes the layout and a dump could no longer equal the one taken at the start.
TEST_F(KvtoolRebuildTest, PackReindexAndRestructureATableFile) {
  MakeTable(300);
  const std::string before = Dump(table);
  TkvToolRun run = Run({"pack", table});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The match ends at "written in " and leaves what follows unchecked.
  EXPECT_THAT(run.out, HasSubstr("SONGS: packed: 300 records read, 300 written in "));
  EXPECT_EQ(Dump(table), before);
  EXPECT_EQ(Run({"check", table}).exitCode, 0);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  // The schema spells the index ByTitle, so this also shows that --index ignores case.
  run = Run({"reindex", table, "--index", "bytitle"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("SONGS: reindexed: 300 records read, 300 keys added"));
  EXPECT_EQ(Run({"check", table}).exitCode, 0);
  // An unknown index is refused with exit code 2, and the message has to name an index the table
  // does have.
  run = Run({"reindex", table, "--index", "NoSuch"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("ByTitle"));

  // With --map-by-name, ID, Title and Year are filled from the old fields of the same names, Year
  // turning from a number into text. Rating has no old field to take values from.
  run = Run({"restructure", table, "--schema", work + "/wider.json", "--map-by-name"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("SONGS: restructured: 300 records read, 300 written"));
  const std::string after = Dump(table);
  EXPECT_THAT(after, HasSubstr("ID,Title,Year,Rating\n"));
  // Row 1 has the year 1950 + 1 % 70 = 1951, and its missing Rating shows as nothing after the
  // last comma. The leading line break ties the match to the start of a line.
  EXPECT_THAT(after, HasSubstr("\n1,Song 1,1951,\n"));
  EXPECT_EQ(Run({"check", table}).exitCode, 0);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// The four refused attempts share one table, so the dump comparison and the Leftovers check at the
// end cover them all together.
TEST_F(KvtoolRebuildTest, ARestructureThatCannotStartSaysWhyAndChangesNothing) {
  MakeTable(10);
  const std::string before = Dump(table);
  // In --map the new field stands left of the equals sign and the old one right of it, so Nope is
  // looked up in the existing table.
  TkvToolRun run = Run({"restructure", table, "--schema", work + "/wider.json", "--map", "Rating=Nope"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("the table has no field \"Nope\""));
  run = Run({"restructure", table, "--schema", work + "/wider.json", "--map", "Rating"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("NEW=OLD"));
  // Without any map the layouts must match field for field.
  run = Run({"restructure", table, "--schema", work + "/wider.json"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("invalid restructure operation"));
  // An explicit map beside --map-by-name wins for its field.
  run = Run({"restructure", table, "--schema", work + "/wider.json", "--map-by-name", "--map", "Rating=Year"});
  // By name alone Rating would stay empty and the run would succeed, as the first test shows. The
  // refusal therefore proves that the explicit map was used: it asks for a 32-bit Year in a 16-bit
  // Rating.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("the field Year (kvtInt32) cannot be copied into the field Rating (kvtInt16)"));
  EXPECT_EQ(Dump(table), before);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// RunKvtool sends stderr to a file, which is what makes it no terminal here. With 3000 rows each
// tenth is 300 records.
TEST_F(KvtoolRebuildTest, ProgressIsAPlainLineAtEachTenthWhenStderrIsNoTerminal) {
  MakeTable(3000);
  const TkvToolRun run = Run({"pack", table});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Stops at 90%, so whether a line for 100% appears is left open.
  for (int tenth = 1; tenth <= 9; ++tenth) {
    EXPECT_THAT(run.err, ContainsRegex("kvtool pack: SONGS: " + std::to_string(tenth * 10) + "% \\([0-9]+ of 3000 "
                                       "records\\)\n"))
        << tenth;
  }
  // Each tenth once, in order, and no terminal control characters.
  EXPECT_EQ(run.err.find("10%"), run.err.rfind("10% ("));
  // find returns npos, the largest value, for a missing text, so a missing 20% line fails here as
  // well.
  EXPECT_LT(run.err.find("20%"), run.err.find("90%"));
  // A carriage return would mean that the line is redrawn in place, which only makes sense on a
  // terminal.
  EXPECT_THAT(run.err, Not(HasSubstr("\r")));
}

// The table is far larger than in the other tests so that the copy still has most of its work
// ahead when the signal arrives just after the first tenth.
TEST_F(KvtoolRebuildTest, CtrlCStopsThePackAndLeavesTheTableAsItWas) {
  MakeTable(30000);
  const std::string before = Dump(table);
  // Spawned directly instead of through Run, which returns only after the tool has ended; the test
  // needs the process id while the pack is running.
  const pid_t pid = SpawnCaptured(KVTOOL_PATH, {"pack", table}, work + "/pack.out", work + "/pack.err");
  // The first progress line says the copy runs; the interrupt follows it.
  bool running = false;
  // Polls the captured stderr once a millisecond, for at least 60 seconds in all, and stops as
  // soon as the line appears.
  for (int i = 0; i < 60000 && !running; ++i) {
    running = ReadText(work + "/pack.err").find("10% (") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(running) << ReadText(work + "/pack.err");
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // The tool has to handle the interrupt and end with its own exit code 2, the one it also gives
  // for refusals.
  EXPECT_EQ(WaitForExit(pid), 2);
  const std::string err = ReadText(work + "/pack.err");
  EXPECT_THAT(err, HasSubstr("interrupted after"));
  EXPECT_THAT(err, HasSubstr("the table is left as it was"));
  EXPECT_EQ(Dump(table), before);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  EXPECT_EQ(Run({"check", table}).exitCode, 0);
}

TEST_F(KvtoolRebuildTest, AFolderAServerHoldsIsRefused) {
  MakeTable(5);
  // The test process plays the server by holding the lock file in the database folder while kvtool
  // runs as another process.
  os::TkvProcessLock lock;
  int error = 0;
  ASSERT_EQ(lock.TryAcquire(folder + "/tabulon.lock", error), os::TkvLockResult::Acquired);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pack", table}, {"reindex", table, "--index", "ByID"},
        {"restructure", table, "--schema", work + "/wider.json", "--map-by-name"}}) {
    const TkvToolRun run = Run(args);
    // args[0] is the command name, so a failure tells which of the three commands was not refused.
    EXPECT_EQ(run.exitCode, 2) << args[0];
    EXPECT_THAT(run.err, HasSubstr("is in use by a server or another kvtool")) << args[0];
  }
  lock.Release();
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(KvtoolRebuildTest, TheHomeFormRunsTheSameThroughAnAlias) {
  const std::string home = work + "/home";
  std::filesystem::create_directories(home);
  // Takes args by value because it puts --home and the folder in front of the command in its own
  // copy.
  const auto Home = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home});
    return Run(args);
  };
  MakeTable(200);
  const std::string before = Dump(table);
  // Each Home call is a process of its own, so the alias has to be stored in the home folder for
  // the later runs to find DB1.
  ASSERT_EQ(Home({"alias", "add", "DB1", folder}).exitCode, 0);
  TkvToolRun run = Home({"pack", "DB1", "SONGS"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("SONGS: packed: 200 records read, 200 written"));
  run = Home({"reindex", "DB1", "SONGS", "--index", "ByID"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Neither pack nor reindex may change what a dump shows, so one comparison after both is enough.
  // The restructure below does change it.
  EXPECT_EQ(Dump(table), before);
  run = Home({"restructure", "DB1", "SONGS", "--schema", work + "/wider.json", "--map-by-name"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(Dump(table), HasSubstr("ID,Title,Year,Rating\n"));
  run = Home({"pack", "DB1", "NOSUCH"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("could not start"));
  // The configuration tables stay closed.
  ASSERT_EQ(Home({"alias", "add", "TABULON", home}).exitCode, 0);
  // The alias TABULON points at the home folder itself, so KVSALIAS is addressed like any other
  // table there. Adding the alias works; the pack is what must be refused.
  run = Home({"pack", "TABULON", "KVSALIAS"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("Insufficient"));
  // And a home a server holds is refused.
  os::TkvProcessLock lock;
  int error = 0;
  // This lock is in the home folder, not in the database folder as in the test above, and the
  // refusal is worded differently.
  ASSERT_EQ(lock.TryAcquire(home + "/tabulon.lock", error), os::TkvLockResult::Acquired);
  run = Home({"pack", "DB1", "SONGS"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("in use by a running server"));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tabulon::test
