/*
 * Checks an ini reader and writer that keeps the text it was given: parsing, typed lookups with
 * fallbacks, edits in place, and saving to disk. Parsing does not stop at bad lines but collects
 * them as problems, and lookups of unusable values add to the same list. The disk tests work in a
 * temporary folder and use a fault-injecting file system to break a save halfway.
 */
#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/fault_file_system.h"
#include "os/file_system.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

TEST(IniFile, ReadsSectionsAndKeysWithoutRegardToCase) {
  // The input mixes a byte order mark, CRLF and LF line ends, and blanks around the equals sign;
  // none of these may end up in a name or value.
  const auto ini = TkvIniFile::Parse(
      "\xEF\xBB\xBF; comment\r\n[Storage]\r\ncollation = da_DK \r\n\n[journal]\nrecovery=keep\nrecovery=rollback\n");
  EXPECT_EQ(ini.Get("storage", "COLLATION"), "da_DK");
  EXPECT_EQ(ini.Get("Journal", "recovery"), "rollback");  // the last occurrence counts
  EXPECT_FALSE(ini.Get("journal", "missing"));
  // Lookup ignores case, but section names are listed as written and in file order.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Storage", "journal"}));
  EXPECT_TRUE(ini.Problems().empty());
}

TEST(IniFile, TypedValuesFallBackAndSayWhy) {
  const auto ini = TkvIniFile::Parse("[a]\nn=42\nbig=99999\nbad=4x\nflag=Yes\nodd=maybe\n");
  EXPECT_EQ(ini.GetInt("a", "n", 7, 0, 100), 42);
  // A number out of range gives the fallback 7; it is not clamped to 100.
  EXPECT_EQ(ini.GetInt("a", "big", 7, 0, 100), 7);
  EXPECT_EQ(ini.GetInt("a", "bad", 7, 0, 100), 7);
  EXPECT_EQ(ini.GetInt("a", "none", 7, 0, 100), 7);
  EXPECT_TRUE(ini.GetBool("a", "flag", false));
  EXPECT_FALSE(ini.GetBool("a", "odd", false));
  EXPECT_EQ(ini.Problems().size(), 3u);  // big, bad, odd; a missing key is no problem
}

TEST(IniFile, MalformedLinesAreKeptAndReported) {
  const auto ini = TkvIniFile::Parse("[a\nno equals sign\n=novalue\n[b]\nk=v\n");
  EXPECT_EQ(ini.Problems().size(), 3u);
  EXPECT_EQ(ini.Get("b", "k"), "v");
  EXPECT_EQ(ini.Text(), "[a\nno equals sign\n=novalue\n[b]\nk=v\n");
}

// Texts the fuzzer found unstable: saving and reading again must give the
// same text, or every save would change the file a little more.
TEST(IniFile, SavedTextReadsBackTheSame) {
  const char* cases[] = {"\xEF\xBB\xBF\xEF\xBB\xBF[[a", "k=v\r\r\r\n[s]\r", "\xEF\xBB\xBF\n\xEF\xBB\xBFx=1"};
  for (const char* text : cases) {
    // The saved text may differ from the input. What must hold is that a second parse and save
    // changes nothing more.
    const std::string saved = TkvIniFile::Parse(text).Text();
    EXPECT_EQ(TkvIniFile::Parse(saved).Text(), saved) << text;
  }
}

TEST(IniFile, SetKeepsCommentsAndOrder) {
  auto ini = TkvIniFile::Parse("; top\n[a]\n; about x\nx=1\n\n[b]\ny=2\n");
  ASSERT_TRUE(ini.Set("A", "x", "5"));
  // A new key goes after the last key of its section, ahead of the blank line that separates it
  // from the next one.
  ASSERT_TRUE(ini.Set("a", "z", "6"));
  ASSERT_TRUE(ini.Set("c", "w", "7"));
  // The empty section name means the lines before the first header, so this key lands between ";
  // top" and "[a]".
  ASSERT_TRUE(ini.Set("", "top", "0"));
  // A value with a line break would read back as two lines, so it is refused and x stays 5.
  EXPECT_FALSE(ini.Set("a", "x", "two\nlines"));
  EXPECT_EQ(ini.Text(), "; top\ntop=0\n[a]\n; about x\nx=5\nz=6\n\n[b]\ny=2\n\n[c]\nw=7\n");
  EXPECT_TRUE(ini.Remove("b", "Y"));
  EXPECT_FALSE(ini.Remove("b", "y"));
}

TEST(IniFile, SaveReplacesAtomicallyAndLoadRoundTrips) {
  test::TempDir dir;
  auto& fs = os::TkvFileSystem::Default();
  const std::string path = dir.file("tabulon.ini");
  TkvIniFile ini;
  std::string error;
  ASSERT_TRUE(TkvIniFile::Load(fs, path, ini, error)) << error;  // missing: empty
  ini.Set("journal", "recovery", "commit");
  ASSERT_TRUE(ini.Save(fs, path, 0600, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TkvIniFile again;
  ASSERT_TRUE(TkvIniFile::Load(fs, path, again, error)) << error;
  EXPECT_EQ(again.Get("journal", "recovery"), "commit");

  // A save that dies before the rename leaves the old file intact.
  os::TkvFaultFileSystem faulty(fs);
  faulty.InjectFault(3, os::TkvFault::Kill);  // create, write, then the sync dies
  again.Set("journal", "recovery", "keep");
  EXPECT_FALSE(again.Save(faulty, path, 0600, error));
  // The object that failed to save still holds "keep" in memory, so a fresh one has to read what
  // is on disk.
  TkvIniFile after;
  ASSERT_TRUE(TkvIniFile::Load(fs, path, after, error)) << error;
  EXPECT_EQ(after.Get("journal", "recovery"), "commit");
}

TEST(IniFile, RefusesHugeFiles) {
  test::TempDir dir;
  const std::string path = dir.file("big.ini");
  {
    std::ofstream out(path);
    // 2 << 20 is 2 MiB, twice the limit named in the error. The inner block closes the stream, so
    // the data is written out before Load runs.
    out << std::string(2 << 20, 'x');
  }
  TkvIniFile ini;
  std::string error;
  EXPECT_FALSE(TkvIniFile::Load(os::TkvFileSystem::Default(), path, ini, error));
  EXPECT_NE(error.find("1 MiB"), std::string::npos);
}

}  // namespace
}  // namespace tabulon
