// The settings of tabulon.ini this build adds, and where the initial
// administrator password may come from.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/elf_hash.h"
#include "base/ini_file.h"
#include "engine/build_settings.h"
#include "os/file_system.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

// The mode is set after writing, so the umask has no say in it and even a file meant to be 0400
// can be filled first. ASSERT_NE leaves just this helper on failure; the calling test goes on.
void WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

TEST(BuildSettingsTest, EveryKeyHasItsDefault) {
  std::vector<std::string> problems;
  // An empty ini file leaves every key to its default. The home folder passed here becomes the one
  // data root and the folder of the password file.
  const TkvBuildSettings s = ReadBuildSettings(TkvIniFile{}, "/srv/home", &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.dataRoots, std::vector<std::string>{"/srv/home"});
  EXPECT_EQ(s.adminUserId, "ADMIN");
  EXPECT_EQ(s.adminPasswordFile, "/srv/home/admin.password");
  // The storage defaults are compared with a default-constructed TkvStorageSettings, so a default
  // changed there needs no second change here.
  const TkvStorageSettings defaults;
  EXPECT_EQ(s.storage.collationLocale, defaults.collationLocale);
  EXPECT_EQ(s.storage.firstPadSeeds, defaults.firstPadSeeds);
  EXPECT_EQ(s.storage.secondPadSeeds, defaults.secondPadSeeds);
  EXPECT_TRUE(s.txn.journalEveryCommit);
}

TEST(BuildSettingsTest, ValuesAreReadAndBadOnesFallBackWithAProblem) {
  const TkvIniFile ini = TkvIniFile::Parse(
      "[engine]\n"
      "data_roots = /data/music : relative/news ::\n"
      "admin_user_id = CHIEF\n"
      "admin_password_file = secrets/admin.pw\n"
      "[storage]\n"
      "collation_locale = sv_SE\n"
      "scramble_seeds = 0x1,2, 3 ,FFFFFFFF\n"
      "config_scramble_seeds = 1,2,3\n"
      "[journal]\n"
      "journal_every_commit = no\n");
  std::vector<std::string> problems;
  const TkvBuildSettings s = ReadBuildSettings(ini, "/home/t", &problems);
  // The roots are split at colons and trimmed. An absolute path stays as it is, a relative one is
  // put under the home folder, and the empty parts after the last colons are dropped.
  EXPECT_EQ(s.dataRoots, (std::vector<std::string>{"/data/music", "/home/t/relative/news"}));
  EXPECT_EQ(s.adminUserId, "CHIEF");
  EXPECT_EQ(s.adminPasswordFile, "/home/t/secrets/admin.pw");
  EXPECT_EQ(s.storage.collationLocale, "sv_SE");
  // Seeds are hexadecimal, with or without 0x, and may have spaces around them.
  EXPECT_EQ(s.storage.firstPadSeeds, (std::array<std::uint32_t, 4>{1, 2, 3, 0xFFFFFFFF}));
  EXPECT_EQ(s.storage.secondPadSeeds, TkvStorageSettings{}.secondPadSeeds);  // three words: refused
  EXPECT_FALSE(s.txn.journalEveryCommit);
  // A bad value costs just its own key: the other settings of the same file are still taken, and
  // one problem is reported that names the key.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("config_scramble_seeds"), std::string::npos);

  // An ID of 32 characters is refused and the default is used in its place.
  const TkvIniFile badId = TkvIniFile::Parse("[engine]\nadmin_user_id = " + std::string(32, 'X') + "\n");
  // The list is used again, so it is emptied first and the count below belongs to this call alone.
  problems.clear();
  EXPECT_EQ(ReadBuildSettings(badId, "/h", &problems).adminUserId, "ADMIN");
  EXPECT_EQ(problems.size(), 1u);
}

// A collation locale that cannot be opened falls back to the default and
// is reported, shortened and escaped; it never stops the start.
TEST(BuildSettingsTest, AnUnknownCollationLocaleFallsBackAndIsReported) {
  // Each case fails in its own way: an unknown name, a value of 10000 characters that puts the
  // length limit to the test, a bad collation keyword, and an escape character that must not reach
  // the report raw.
  const std::string cases[] = {"xx_YY", std::string(10000, 'q'), "en_US@collation=\\x", "en\x1B[2J"};
  for (const std::string& locale : cases) {
    SCOPED_TRACE(locale.substr(0, 20));
    std::vector<std::string> problems;
    const TkvBuildSettings s =
        ReadBuildSettings(TkvIniFile::Parse("[storage]\ncollation_locale = " + locale + "\n"), "/h", &problems);
    EXPECT_EQ(s.storage.collationLocale, "en_US");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("collation_locale"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("using en_US"), std::string::npos) << problems[0];
    EXPECT_LT(problems[0].size(), 200u);
    EXPECT_EQ(problems[0].find('\x1B'), std::string::npos);
    std::string error;
    // The value fallen back to has to be usable itself, so the settings are applied and not just
    // compared.
    EXPECT_TRUE(ApplyStorageSettings(s, error)) << error;
  }
  std::vector<std::string> problems;
  // A locale that can be opened is kept without a problem, which shows that the fallback is not
  // taken for every value other than en_US.
  EXPECT_EQ(ReadBuildSettings(TkvIniFile::Parse("[storage]\ncollation_locale = da_DK\n"), "/h", &problems)
                .storage.collationLocale,
            "da_DK");
  EXPECT_TRUE(problems.empty());
  std::string error;
  // The problem list may be null: the reader then reports nothing and still returns the settings.
  ASSERT_TRUE(ApplyStorageSettings(ReadBuildSettings(TkvIniFile{}, "/h", nullptr), error)) << error;
}

TEST(BuildSettingsTest, SeedsParseAndFormat) {
  // Exactly four words are needed, each of one to eight hexadecimal digits. So 123456789 fails
  // with nine digits, G is no digit, and the empty word in 1,2,,4 is not read as zero.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"4B563253,1F2E3D4C,7A695847,0DEC0DED", true}, {"1,2,3,4", true},  {" 0x1 , 0X2,3,4 ", true},
      {"1,2,3", false}, {"1,2,3,4,5", false}, {"1,2,,4", false}, {"1,2,3,123456789", false}, {"1,2,3,G", false},
      {"", false}};
  for (const auto& [text, ok] : cases) EXPECT_EQ(ParseSeeds(text).has_value(), ok) << text;
  // Each word is padded to eight upper-case digits, so 0xABC becomes 00000ABC.
  EXPECT_EQ(FormatSeeds({0x4B563253, 1, 0xABC, 0}), "4B563253,00000001,00000ABC,00000000");
  // 10 is written as 0000000A and read back as 10, since both directions use base 16.
  EXPECT_EQ(ParseSeeds(FormatSeeds({7, 8, 9, 10})), (std::array<std::uint32_t, 4>{7, 8, 9, 10}));
}

TEST(BuildSettingsTest, OverridesChangeOnlyKnownKeys) {
  test::TempDir home;
  WriteFile(home.file("tabulon.ini"), "[engine]\nadmin_user_id = CHIEF\n", 0600);
  std::vector<std::string> problems;
  // An override has the form section.key=value, and spaces around the equals sign are allowed, as
  // the second one shows.
  const std::vector<std::string> overrides = {"engine.admin_user_id=BOSS", "storage.collation_locale = de_DE",
                                              "journal.recovery_policy=rollback", "engine.password=x", "nonsense"};
  const std::vector<TkvIniKey> known = JoinIniKeys({BuildSettingKeys(), TxnSettingKeys()});
  const TkvBuildSettings s = LoadBuildSettings(os::TkvFileSystem::Default(), home.str(), overrides, known, problems);
  // The file says CHIEF and the override BOSS, so overrides are applied over what the file holds.
  // The two bad ones do not keep the rest from taking effect.
  EXPECT_EQ(s.adminUserId, "BOSS");
  EXPECT_EQ(s.storage.collationLocale, "de_DE");
  EXPECT_EQ(s.txn.recoveryPolicy, TkvRecoveryPolicy::Rollback);
  EXPECT_EQ(problems.size(), 2u);  // the unknown key and the malformed override
}

TEST(BuildSettingsTest, OverridesKnowOnlyTheKeysTheirCallerLists) {
  // A key of another subsystem's reader is taken only when the caller joins
  // that reader's list; the engine's own list does not know it.
  const TkvIniKey netKeys[] = {{"net", "max_message_bytes"}};
  // Section and key are matched without regard to case: NET.Max_Message_Bytes is found below under
  // its lower-case name.
  const std::vector<std::string> overrides = {"NET.Max_Message_Bytes=4096", "journal.recovery_policy=keep"};

  TkvIniFile withNet;
  std::vector<std::string> problems;
  ApplySettingOverrides(withNet, overrides, JoinIniKeys({BuildSettingKeys(), TxnSettingKeys(), netKeys}), problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(withNet.Get("net", "max_message_bytes"), "4096");
  EXPECT_EQ(withNet.Get("journal", "recovery_policy"), "keep");

  TkvIniFile engineOnly;
  problems.clear();
  ApplySettingOverrides(engineOnly, overrides, BuildSettingKeys(), problems);
  EXPECT_EQ(problems.size(), 2u);
  // A refused override leaves no trace in the ini file. Get answers that the key is absent, so a
  // later reader would use its default.
  EXPECT_FALSE(engineOnly.Get("net", "max_message_bytes").has_value());
  EXPECT_FALSE(engineOnly.Get("journal", "recovery_policy").has_value());
}

class InitialPasswordTest : public ::testing::Test {
 protected:
  // The settings are built by hand, without an ini file. The tests write to this same password
  // path, and adminUserId keeps the default that is checked further down.
  TkvBuildSettings Settings() const {
    TkvBuildSettings s;
    s.homeFolder = home.str();
    s.adminPasswordFile = home.file("admin.password");
    return s;
  }
  test::TempDir home;
};

TEST_F(InitialPasswordTest, TheEnvironmentComesFirstThenAPrivateFile) {
  WriteFile(home.file("admin.password"), "from file\nsecond line\n", 0600);
  // The value of the environment variable is passed in as an argument, so the tests need not
  // change the environment of the process. The file is valid here too, which makes this a test of
  // precedence.
  const TkvInitialPassword env = ReadInitialPassword(os::TkvFileSystem::Default(), Settings(), "from env");
  EXPECT_EQ(env.source, TkvPasswordSource::Environment);
  EXPECT_EQ(env.hash, ElfHash("from env"));

  // An empty variable counts as unset.
  const TkvInitialPassword file = ReadInitialPassword(os::TkvFileSystem::Default(), Settings(), "");
  EXPECT_EQ(file.source, TkvPasswordSource::File);
  EXPECT_EQ(file.hash, ElfHash("from file"));  // the first line only
  for (const TkvInitialPassword& p : {env, file}) {
    // The note names the source, never the password.
    EXPECT_EQ(p.note.find("from env"), std::string::npos);
    EXPECT_EQ(p.note.find("from file"), std::string::npos);
  }

  // Configuration options carry the hash, never the text.
  const TkvConfigurationOptions options = ConfigurationOptionsFor(Settings(), file);
  EXPECT_EQ(options.adminUserId, "ADMIN");
  EXPECT_EQ(options.adminPasswordHash, ElfHash("from file"));
}

TEST_F(InitialPasswordTest, AFileOthersMayReadOrALinkGivesNoPassword) {
  struct Case {
    const char* what;
    unsigned mode;
    bool link;
    bool taken;
  };
  // A file is taken when its owner alone has rights to it; a read bit for the group (0640) or for
  // others (0604) is enough to refuse it. A link is refused even though its target has mode 0600.
  const std::vector<Case> cases = {{"0600", 0600, false, true},  {"0400", 0400, false, true},
                                   {"0640", 0640, false, false}, {"0604", 0604, false, false},
                                   {"0644", 0644, false, false}, {"a link to a 0600 file", 0600, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared before each case. create_symlink throws if its name already exists,
    // and writing to a link left behind would change the file it points to.
    std::filesystem::remove(home.file("admin.password"));
    std::filesystem::remove(home.file("real.password"));
    if (c.link) {
      WriteFile(home.file("real.password"), "pw", c.mode);
      std::filesystem::create_symlink(home.file("real.password"), home.file("admin.password"));
    } else {
      WriteFile(home.file("admin.password"), "pw", c.mode);
    }
    const TkvInitialPassword p = ReadInitialPassword(os::TkvFileSystem::Default(), Settings(), std::nullopt);
    // Without an environment value the outcome rests on the file alone. A note is wanted in every
    // case, also when no password was taken.
    EXPECT_EQ(p.hash.has_value(), c.taken);
    EXPECT_EQ(p.source, c.taken ? TkvPasswordSource::File : TkvPasswordSource::None);
    EXPECT_FALSE(p.note.empty());
  }
  std::filesystem::remove(home.file("admin.password"));
  const TkvInitialPassword none = ReadInitialPassword(os::TkvFileSystem::Default(), Settings(), std::nullopt);
  EXPECT_FALSE(none.hash.has_value());
  // A missing password stays nullopt in the options and is not turned into the hash of an empty
  // text.
  EXPECT_EQ(ConfigurationOptionsFor(Settings(), none).adminPasswordHash, std::nullopt);
  // An empty file holds no password.
  WriteFile(home.file("admin.password"), "\n", 0600);
  // The file is not empty in bytes, but its first line is, and that line is all that counts.
  EXPECT_FALSE(ReadInitialPassword(os::TkvFileSystem::Default(), Settings(), std::nullopt).hash.has_value());
}

}  // namespace
}  // namespace tabulon
