// The start-up scripts: their syntax, the keys and their ranges, aliases
// named by unknown keys, sections of the script file, DELETESCRIPT.
#include <gtest/gtest.h>

#include <filesystem>

#include "config_test_util.h"
#include "engine/config_script.h"

namespace tabulon {
namespace {

using Pairs = std::vector<TkvScriptPair>;

// Each bad line is dropped on its own and the parse goes on, so a damaged line costs one alias and
// not the rest of the script.
TEST(ConfigScriptTest, AliasScriptTakesKeySemicolonValueLines) {
  const std::string text =
      "MUSIC;/srv/music\r\n"  // Windows line end
      ";/no/key\n"            // separator first: no pair
      "NOVALUE;\n"            // separator last: no pair
      "ab\n"                  // too short
      "A;B\n"                 // shortest pair
      "PATH;/a;b\n"           // the first separator splits
      + std::string(32, 'K') + ";/too/long/key\n"
      "LAST;/last";           // no line end
  // Eight lines give four pairs. MUSIC's value has lost the carriage return of its Windows line
  // end, "/a;b" keeps its second separator, and the last line counts without a line end.
  EXPECT_EQ(ParseAliasScript(text), (Pairs{{"MUSIC", "/srv/music"}, {"A", "B"}, {"PATH", "/a;b"}, {"LAST", "/last"}}));
  // The upper edge of a pair: a key of 31 characters with 219 of value is taken, and one more
  // character of value drops the whole pair instead of cutting it, since a shortened path would
  // name another folder.
  EXPECT_EQ(ParseAliasScript(std::string(31, 'K') + ";" + std::string(220, 'v')), Pairs{});
  EXPECT_EQ(ParseAliasScript(std::string(31, 'K') + ";" + std::string(219, 'v')).size(), 1u);
}

// One text is parsed twice under different engine names, so the same lines must be taken or
// skipped by the section they stand in alone.
TEST(ConfigScriptTest, ScriptFileCountsLinesBeforeTheFirstSectionAndInTheEnginesSections) {
  const std::string text =
      "  MAXRAM = 20  \n"
      "[Other]\n"
      "MAXRAM=30\n"
      "[serverengine]\n"  // the engine's name without regard to case
      "PRIORITY=HIGHEST\n"
      "=nokey\n"
      "[]\n"              // too short for a section: neither header nor pair
      "KEY=\n"
      "[ServerEngine2]\n"
      "MAXRAM=40\n"
      "[ SERVERENGINE ]\n"  // the name inside the brackets as written
      "MAXRAM=50\n"
      "[ServerEngine]\n"
      "TCPINTERFACE=3\n";
  // MAXRAM=20 stands before any header and counts for whichever engine asks. The values 40 and 50
  // must not appear: "ServerEngine2" only begins with the name, and "[ SERVERENGINE ]" has blanks
  // that belong to its name. The later [ServerEngine] section opens the engine's part again.
  EXPECT_EQ(ParseScriptFile(text, "ServerEngine"),
            (Pairs{{"MAXRAM", "20"}, {"PRIORITY", "HIGHEST"}, {"TCPINTERFACE", "3"}}));
  // A repeated key gives two pairs in file order; the parser does not merge them.
  EXPECT_EQ(ParseScriptFile(text, "Other"), (Pairs{{"MAXRAM", "20"}, {"MAXRAM", "30"}}));
}

// One key, one value, and what the setting becomes (nothing: unchanged).
struct KeyCase {
  const char* key;
  const char* value;
  // Reads the setting under test widened to 64 bits, so that one table can hold flags, signed and
  // unsigned settings alike.
  std::function<std::int64_t(const TkvGeneralSettings&)> field;
  // When empty, the value must be refused and the setting must keep what it had before the pair
  // was applied.
  std::optional<std::int64_t> expected;
};

TEST(ConfigScriptTest, KeysSetTheirSettingsWithinTheirRanges) {
  // The braces refuse a narrowing conversion at compile time, so a setting that no longer fits in
  // 64 signed bits cannot be compared wrongly here.
  auto maxRam = [](const TkvGeneralSettings& g) { return std::int64_t{g.MaxRAM}; };
  auto collectFreq = [](const TkvGeneralSettings& g) { return std::int64_t{g.CollectFreq}; };
  auto priority = [](const TkvGeneralSettings& g) { return std::int64_t{g.Priority}; };
  auto lastMsg = [](const TkvGeneralSettings& g) { return std::int64_t{g.LstMsgIntvl}; };
  auto alive = [](const TkvGeneralSettings& g) { return std::int64_t{g.KAInterval}; };
  auto retries = [](const TkvGeneralSettings& g) { return std::int64_t{g.KARetries}; };
  auto temp = [](const TkvGeneralSettings& g) { return std::int64_t{g.TempStoreSize}; };
  auto iface = [](const TkvGeneralSettings& g) { return std::int64_t{g.TCPInterface}; };
  auto secure = [](const TkvGeneralSettings& g) { return std::int64_t{g.IsSecure}; };
  auto single = [](const TkvGeneralSettings& g) { return std::int64_t{g.UseSingleUser}; };
  auto readOnly = [](const TkvGeneralSettings& g) { return std::int64_t{g.ReadOnly}; };
  auto noSave = [](const TkvGeneralSettings& g) { return std::int64_t{g.NoAutoSaveCfg}; };
  auto collect = [](const TkvGeneralSettings& g) { return std::int64_t{g.CollectEnabld}; };
  auto encrypt = [](const TkvGeneralSettings& g) { return std::int64_t{g.UseEncrypt}; };
  // Ranges are tested on both sides of their edges: LASTMSGINTVAL takes 1000 and 86400000 but
  // neither 999 nor 86400001. A number with trailing text such as "12x" is refused, not read as
  // 12. PRIORITY differs from the numeric keys: an unknown text sets 0 instead of leaving the
  // setting alone.
  const std::vector<KeyCase> cases = {
      {"COLLECTFREQ", "30000", collectFreq, std::nullopt},  // both bounds exclusive
      {"COLLECTFREQ", "30001", collectFreq, 30001},
      {"collectfreq", "3599999", collectFreq, 3599999},
      {"COLLECTFREQ", "3600000", collectFreq, std::nullopt},
      {"COLLECTFREQ", "abc", collectFreq, std::nullopt},
      {"MAXRAM", "0", maxRam, std::nullopt},
      {"MAXRAM", "1", maxRam, 1},
      {"MAXRAM", "-5", maxRam, std::nullopt},
      {"MAXRAM", "12x", maxRam, std::nullopt},
      {"PRIORITY", "LOWEST", priority, -2},
      {"PRIORITY", "BELOWNORMAL", priority, -1},
      {"PRIORITY", "below normal", priority, -1},
      {"PRIORITY", "NORMAL", priority, 0},
      {"PRIORITY", "ABOVE NORMAL", priority, 1},
      {"PRIORITY", "AboveNormal", priority, 1},
      {"PRIORITY", "HIGHEST", priority, 2},
      {"PRIORITY", "REALTIME", priority, 0},  // other texts: normal
      {"LASTMSGINTVAL", "999", lastMsg, std::nullopt},
      {"LASTMSGINTVAL", "1000", lastMsg, 1000},
      {"LASTMSGINTVAL", "86400000", lastMsg, 86400000},
      {"LASTMSGINTVAL", "86400001", lastMsg, std::nullopt},
      {"ALIVEINTERVAL", "1000", alive, 1000},
      {"ALIVEINTERVAL", "500", alive, std::nullopt},
      {"ALIVERETRIES", "0", retries, std::nullopt},
      {"ALIVERETRIES", "100", retries, 100},
      {"ALIVERETRIES", "101", retries, std::nullopt},
      {"TEMPSTORESIZE", "0", temp, std::nullopt},
      {"TEMPSTORESIZE", "2048", temp, 2048},
      {"TEMPSTORESIZE", "2049", temp, std::nullopt},
      {"TCPINTERFACE", "-1", iface, -1},
      {"USELOGIN", "YES", secure, 1},
      {"USELOGIN", "true", secure, 1},
      {"USELOGIN", "1", secure, 1},
      {"USELOGIN", "maybe", secure, std::nullopt},
      {"USESINGLEUSER", "NO", single, 0},
      {"USESINGLEUSER", "false", single, 0},
      {"USESINGLEUSER", "0", single, 0},
      {"READONLY", "TRUE", readOnly, 1},
      {"NOAUTOSAVECFG", "yes", noSave, 1},
      {"COLLECTENABLD", "1", collect, 1},
      {"ALLOWENCRYPT", "NO", encrypt, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Fresh settings for each case, so that no case sees what an earlier one set.
    TkvGeneralSettings general;
    // Must be read before the pair is applied, because the context changes this same object.
    const std::int64_t before = c.field(general);
    TkvScriptContext context{general, {}};
    ApplyScriptPair({c.key, c.value}, context);
    EXPECT_EQ(c.field(general), c.expected.value_or(before));
  }
  TkvGeneralSettings general;
  TkvScriptContext context{general, {}};
  ApplyScriptPair({"SERVERNAME", "Studio Server With A Rather Long Name"}, context);
  // A name that is too long is cut, whereas an alias key that is too long is dropped.
  EXPECT_EQ(general.ServerName, "Studio Server With A Rather Lon");  // 31 characters, case kept
}

TEST(ConfigScriptTest, UnknownKeysAreOfferedAsAliasesAndDeleteScriptCountsOnlyInTheScriptFile) {
  TkvGeneralSettings general;
  std::vector<std::pair<std::string, std::string>> offered;
  TkvScriptContext context{general, [&](const std::string& name, const std::string& path) {
                             offered.emplace_back(name, path);
                           }};
  // The pairs are built by hand and so bypass the parser's checks; the name of 32 characters must
  // be refused here too.
  ApplyScript({{"DELETESCRIPT", "YES"}, {"MUSIC", "/srv/music"}, {std::string(32, 'N'), "/x"}}, context);
  EXPECT_FALSE(context.deleteScript);  // the alias script cannot delete anything
  // DELETESCRIPT has no effect here, yet it is still a known key and must not be offered as an
  // alias.
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, std::string>>{{"MUSIC", "/srv/music"}}));
  context.scriptFile = true;
  ApplyScriptPair({"DELETESCRIPT", "YES"}, context);
  EXPECT_TRUE(context.deleteScript);
  // The last value wins: a later NO takes back an earlier YES.
  ApplyScriptPair({"DELETESCRIPT", "NO"}, context);
  EXPECT_FALSE(context.deleteScript);
}

// A suite name of its own, since GoogleTest does not allow TEST and TEST_F in the same suite.
class ConfigScriptLoadTest : public test::ConfigFixture {};

TEST_F(ConfigScriptLoadTest, ScriptsApplyAtLoadAliasScriptFirstThenTheScriptFile) {
  // Both folders must exist before the load, because an alias whose path is not a folder is
  // ignored.
  std::filesystem::create_directory(dir.path() / "music");
  std::filesystem::create_directory(dir.path() / "news");
  WriteText("KVAlias.sc$",
            "MUSIC;" + dir.file("music") + "\n"
            "NEWS;news\n"                     // relative to the configuration folder
            "GHOST;" + dir.file("none") + "\n"  // not a folder: ignored
            "WILD;" + dir.file("mu*") + "\n"    // a pattern is never a folder
            "ROOT;/\n"                          // outside the data roots: ignored
            "MAXRAM;33\n");
  WriteText("start.script",
            "MAXRAM=44\n"
            "[ServerEngine]\n"
            "COLLECTFREQ=30000\n"
            "COLLECTENABLD=YES\n"
            "MUSIC=news\n"  // the script file re-points the alias
            "DELETESCRIPT=TRUE\n"
            "[SomethingElse]\n"
            "MAXRAM=55\n");
  auto configuration = Loaded({}, dir.file("start.script"));
  const TkvGeneralSettings general = configuration->General();
  // The alias script sets 33, then the script file sets 44 before its first section; 55 belongs to
  // another section.
  EXPECT_EQ(general.MaxRAM, 44u);
  // The script's 30000 lies on the excluded lower bound, so the setting stays at 300000.
  EXPECT_EQ(general.CollectFreq, 300000);
  EXPECT_TRUE(general.CollectEnabld);
  std::vector<TkvAliasItem> aliases = configuration->Aliases().Items();
  // Aliases hold the resolved path, which can differ from the test's own if the temporary folder
  // is reached through a symbolic link.
  const std::string news = std::filesystem::canonical(dir.path() / "news").string();
  EXPECT_EQ(aliases, (std::vector<TkvAliasItem>{{"MUSIC", news, false}, {"NEWS", news, false}}));
  EXPECT_TRUE(log.Contains("\"ROOT\" is ignored"));
  // The script file asked to be deleted; the alias script stays.
  EXPECT_FALSE(Exists("start.script"));
  EXPECT_TRUE(Exists("KVAlias.sc$"));
  // Loading saved what the scripts set.
  configuration.reset();
  // With both scripts gone, the second load can take its values from the saved tables only; a
  // remaining alias script would set MAXRAM to 33 again.
  std::filesystem::remove(dir.path() / "KVAlias.sc$");
  configuration = Loaded();
  EXPECT_EQ(configuration->General().MaxRAM, 44u);
  EXPECT_EQ(configuration->Aliases().Count(), 2u);
}

TEST_F(ConfigScriptLoadTest, DataRootsBoundTheAliasesAScriptMayAdd) {
  std::filesystem::create_directories(dir.path() / "data" / "music");
  std::filesystem::create_directory(dir.path() / "other");
  // Both paths are relative and both folders exist, so only the data root can decide between them.
  WriteText("KVAlias.sc$", "MUSIC;data/music\nOTHER;other\n");
  TkvConfigurationOptions options;
  options.dataRoots = {dir.file("data")};
  auto configuration = Loaded(options);
  // Stops the test here on a wrong count, as the next line reads the first item.
  ASSERT_EQ(configuration->Aliases().Count(), 1u);
  EXPECT_EQ(configuration->Aliases().Items()[0].name, "MUSIC");
  // A root counts as inside itself.
  EXPECT_TRUE(configuration->IsInsideDataRoots(dir.file("data")));
  EXPECT_FALSE(configuration->IsInsideDataRoots(dir.file("database")));  // a prefix is not a parent
}

}  // namespace
}  // namespace tabulon
