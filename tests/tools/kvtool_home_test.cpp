// kvtool --home DIR: the offline administration of a home folder, run as a
// real process: aliases, users (passwords never from the command line),
// general settings, the table commands through the engine, and the refusal
// while a server holds the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kvtool_runner.h"
#include "os/process_lock.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Title is a short string of 20 units and ID has a unique index, which the find commands look up
// by name.
constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "kvtInt32"}, {"name": "Title", "type": "kvtShortString", "units": 20}],
  "indexes": [{"name": "ByID", "fields": ["ID"], "unique": true}]
})";

// Each test gets its own home folder with an empty database folder db1 in it. Schemas, CSV files
// and captured output go to work, outside home.
class KvtoolHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical form has no symbolic links or dot parts, so the paths expected in kvtool's
    // output do not depend on how the temporary folder is reached.
    home = std::filesystem::canonical(dir.path()).string() + "/home";
    std::filesystem::create_directories(home + "/db1");
    work = dir.str();
  }
  // Puts the location in front of the command, so callers pass only the command and its arguments.
  TkvToolRun Home(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home});
    return RunKvtool(args, work);
  }
  // Runs kvtool with text on standard input (through the shell).
  int HomeWithInput(const std::string& input, const std::string& args) {
    WriteText(work + "/stdin.txt", input);
    // The paths are quoted for the shell but args is not: the shell splits it into words, so it
    // must hold no character with a meaning to the shell. Each call overwrites piped.out and
    // piped.err.
    const std::string command = std::string("'") + KVTOOL_PATH + "' --home '" + home + "' " + args + " < '" + work +
                                "/stdin.txt' > '" + work + "/piped.out' 2> '" + work + "/piped.err'";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only after a
    // normal exit; -1 stands for any other end and cannot equal an exit code, which is 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir;
  std::string home;
  std::string work;
};

TEST_F(KvtoolHomeTest, AliasesAreAddedListedAndDeleted) {
  ASSERT_EQ(Home({"alias", "add", "DB1", home + "/db1"}).exitCode, 0);
  ASSERT_EQ(Home({"alias", "add", "LATER", home + "/later"}).exitCode, 0);  // may not exist yet
  // Differs from DB1 only in case and names another folder, so the refusal shows that alias names
  // are compared without regard to case.
  TkvToolRun run = Home({"alias", "add", "db1", home});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("Name not unique"));
  run = Home({"alias", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("DB1\t" + home + "/db1\n"));
  EXPECT_THAT(run.out, HasSubstr("LATER\t" + home + "/later\n"));
  EXPECT_EQ(Home({"alias", "delete", "LATER"}).exitCode, 0);
  // The second delete finds no such alias and is an error, not a silent success.
  EXPECT_EQ(Home({"alias", "delete", "LATER"}).exitCode, 2);
  EXPECT_THAT(Home({"alias", "list"}).out, Not(HasSubstr("LATER")));
}

TEST_F(KvtoolHomeTest, UsersTakePasswordsOnlyFromStdinOrTheTerminal) {
  // The user has to exist with known rights before the listing and the password change below can
  // be checked.
  ASSERT_EQ(HomeWithInput("secret\n", "user add BOB --rights r,i --password-stdin"), 0)
      << ReadText(work + "/piped.err");
  TkvToolRun run = Home({"user", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("BOB\tr,i\t"));
  EXPECT_THAT(run.out, Not(HasSubstr("secret")));
  // Without a terminal and without --password-stdin nothing is changed.
  run = Home({"user", "passwd", "BOB"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("use --password-stdin"));
  // There is no way to give it on the command line.
  EXPECT_EQ(Home({"user", "add", "EVE", "--password", "secret"}).exitCode, 2);
  // The letter x is not among the rights, so the whole command is refused.
  EXPECT_EQ(Home({"user", "add", "EVE", "--rights", "x"}).exitCode, 2);
  // Input that ends before any text gives no password, and the user is not added with an empty
  // one.
  EXPECT_EQ(HomeWithInput("", "user add EVE --password-stdin"), 2);
  // Changing a password through standard input works for an existing user, unlike the attempt
  // above without the option.
  EXPECT_EQ(HomeWithInput("other\n", "user passwd BOB --password-stdin"), 0);
  EXPECT_EQ(Home({"user", "delete", "BOB"}).exitCode, 0);
  EXPECT_THAT(Home({"user", "list"}).out, Not(HasSubstr("BOB")));
}

TEST_F(KvtoolHomeTest, GeneralSettingsAreShownAndSet) {
  // The key is given in lower case and shown as MaxRAM below, so keys are matched without regard
  // to case and listed in their own spelling.
  ASSERT_EQ(Home({"settings", "set", "maxram", "64"}).exitCode, 0);
  TkvToolRun run = Home({"settings", "show"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("MaxRAM=64\n"));
  // Nothing here set IsSecure: show also lists settings left at their defaults.
  EXPECT_THAT(run.out, HasSubstr("IsSecure=false\n"));
  // A value that is not a number and a key that does not exist are both refused with 2.
  EXPECT_EQ(Home({"settings", "set", "MaxRAM", "lots"}).exitCode, 2);
  EXPECT_EQ(Home({"settings", "set", "NoSuchKey", "1"}).exitCode, 2);
  // A record that stops the server's own saves is still written.
  ASSERT_EQ(Home({"settings", "set", "NoAutoSaveCfg", "yes"}).exitCode, 0);
  // The value was given as yes and is shown as true, the form used for every boolean here.
  EXPECT_THAT(Home({"settings", "show"}).out, HasSubstr("NoAutoSaveCfg=true\n"));
}

TEST_F(KvtoolHomeTest, LoadDumpAndFindNameTheTableByAliasAsTheFileFormsDo) {
  WriteText(work + "/schema.json", kSchema);
  // The alias comes first because create finds the folder of DB1 through it.
  ASSERT_EQ(Home({"alias", "add", "DB1", home + "/db1"}).exitCode, 0);
  ASSERT_EQ(Home({"create", "DB1", "SONGS", "--schema", work + "/schema.json"}).exitCode, 0);
  WriteText(work + "/rows.csv", "ID,Title\n1,One\n2,Two\n3,Three\n");
  TkvToolRun run = Home({"load", "DB1", "SONGS", work + "/rows.csv"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  run = Home({"dump", "DB1", "SONGS"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "ID,Title\n1,One\n2,Two\n3,Three\n");
  // The file form reads the same table the same way.
  EXPECT_EQ(RunKvtool({"dump", home + "/db1/SONGS.KV2"}, work).out, run.out);
  // The index is named byid here and ByID in the schema, so its name is matched without regard to
  // case. The index is unique, so key 2 gives the header and one row.
  run = Home({"find", "DB1", "SONGS", "--index", "byid", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "ID,Title\n2,Two\n");
  // The pair is needed with a location, and refused without one.
  run = Home({"dump", "DB1"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("name the table by ALIAS TABLE"));
  // find takes the key after the options; with the index alone there is nothing to look up.
  run = Home({"find", "DB1", "SONGS", "--index", "ByID"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("KEY is required"));
  run = RunKvtool({"dump", "DB1", "SONGS"}, work);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("ALIAS TABLE needs --home, --server or --local"));
  // The message has to name the unknown alias, so the user can see which argument was wrong.
  run = Home({"dump", "NOALIAS", "SONGS"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("NOALIAS"));
  // The locations exclude each other.
  run = RunKvtool({"--home", home, "--server", "127.0.0.1", "alias", "list"}, work);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("excludes"));
}

TEST_F(KvtoolHomeTest, TableCommandsGoThroughTheEngine) {
  WriteText(work + "/schema.json", kSchema);
  ASSERT_EQ(Home({"alias", "add", "DB1", home + "/db1"}).exitCode, 0);
  TkvToolRun run = Home({"create", "DB1", "SONGS", "--schema", work + "/schema.json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(home + "/db1/SONGS.KV2"));
  // Creating a table that exists is refused, not taken as a request to replace it.
  EXPECT_EQ(Home({"create", "DB1", "SONGS", "--schema", work + "/schema.json"}).exitCode, 2);
  ASSERT_EQ(Home({"create", "DB1", "OTHER", "--schema", work + "/schema.json"}).exitCode, 0);
  run = Home({"tables", "DB1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("OTHER\t"));
  EXPECT_THAT(run.out, HasSubstr("SONGS\t"));
  // The pattern S* matches SONGS but not OTHER.
  run = Home({"tables", "DB1", "S*"});
  EXPECT_THAT(run.out, Not(HasSubstr("OTHER")));
  // A pattern with a path in it is refused, so the listing cannot be pointed outside the alias's
  // folder.
  EXPECT_EQ(Home({"tables", "DB1", "../x"}).exitCode, 2);

  // OTHER was created above as the occupied target. The refused rename leaves SONGS in place,
  // which the next rename relies on.
  run = Home({"rename", "DB1", "SONGS", "OTHER"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("Table already exists"));
  ASSERT_EQ(Home({"rename", "DB1", "SONGS", "TUNES"}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(home + "/db1/TUNES.KV2"));
  // The table is emptied before it is dropped, since both commands need it to exist under its new
  // name.
  EXPECT_EQ(Home({"empty", "DB1", "TUNES"}).exitCode, 0);
  EXPECT_EQ(Home({"drop", "DB1", "TUNES"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(home + "/db1/TUNES.KV2"));
  EXPECT_EQ(Home({"drop", "NOALIAS", "X"}).exitCode, 2);

  // The configuration tables stay closed to the table commands.
  ASSERT_EQ(Home({"alias", "add", "TABULON", home}).exitCode, 0);
  // The alias TABULON names the home folder itself, which makes KVSUSER look like an ordinary
  // table of a database. The engine still refuses to drop it, for lack of rights.
  run = Home({"drop", "TABULON", "KVSUSER"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("Insufficient"));
  EXPECT_TRUE(std::filesystem::exists(home + "/KVSUSER.KV2") || std::filesystem::exists(home + "/KVSINFO.KV2"));
}

TEST_F(KvtoolHomeTest, RefusesAFolderARunningServerHolds) {
  // The test process takes the lock a server would hold; kvtool runs as another process and so
  // meets it as it would a real server's.
  os::TkvProcessLock lock;
  int error = 0;
  ASSERT_EQ(lock.TryAcquire(home + "/tabulon.lock", error), os::TkvLockResult::Acquired);
  TkvToolRun run = Home({"alias", "list"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("in use by a running server"));
  lock.Release();
  // The same command succeeds once the lock is released, so the refusal came from the lock and not
  // from the folder.
  EXPECT_EQ(Home({"alias", "list"}).exitCode, 0);
  // The home folder itself has to exist, unlike the folder an alias names.
  run = RunKvtool({"--home", home + "/missing", "alias", "list"}, work);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("does not exist"));
}

}  // namespace
}  // namespace tabulon::test
