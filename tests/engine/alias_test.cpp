// Aliases: add, list, path, change, modify and delete, their result codes,
// the 252-byte list entries, and the confinement of the paths clients give.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "database_test_util.h"

namespace tabulon {
namespace {

using test::DatabaseFixture;

class AliasTest : public DatabaseFixture {
 protected:
  std::string PathOf(const std::string& alias) {
    std::string path = "unset";
    EXPECT_EQ(engine.DatabaseGetAliasPath(caller, client, alias, path), result::Success);
    return path;
  }
};

TEST_F(AliasTest, AddListChangeModifyDelete) {
  const std::string one = Folder("one");
  const std::string two = Folder("two");
  EXPECT_EQ(engine.DatabaseAddAlias(caller, client, "Music", one, false), result::Success);
  EXPECT_EQ(engine.DatabaseAddAlias(caller, client, "MUSIC", two, false), result::NameNotUnique);
  EXPECT_EQ(PathOf("music"), one);
  EXPECT_EQ(PathOf("unknown"), "");

  EXPECT_EQ(engine.DatabaseChgAliasPath(caller, client, "music", two, true), result::Success);
  EXPECT_EQ(PathOf("Music"), two);
  EXPECT_EQ(engine.DatabaseChgAliasPath(caller, client, "nope", two, true), result::UnknownDatabase);

  EXPECT_EQ(engine.DatabaseModifyAlias(caller, client, "Music", "Songs", "", false), result::Success);
  EXPECT_EQ(PathOf("Songs"), two);
  EXPECT_EQ(PathOf("Music"), "");
  EXPECT_EQ(engine.DatabaseModifyAlias(caller, client, "nope", "x", "", false), result::UnknownDatabase);

  // A modify that fails after the old entry was taken out puts it back.
  EXPECT_EQ(engine.DatabaseAddAlias(caller, client, "Other", one, false), result::Success);
  EXPECT_EQ(engine.DatabaseModifyAlias(caller, client, "Songs", "Other", "", false), result::NameNotUnique);
  EXPECT_EQ(PathOf("Songs"), two);
  EXPECT_EQ(engine.DatabaseModifyAlias(caller, client, "Songs", "", "/etc", false), result::AliasDirectoryMissing);
  EXPECT_EQ(PathOf("Songs"), two);

  EXPECT_EQ(engine.DatabaseDeleteAlias(caller, client, "songs"), result::Success);
  EXPECT_EQ(engine.DatabaseDeleteAlias(caller, client, "songs"), result::UnknownDatabase);
  EXPECT_EQ(PathOf("Songs"), "");
}

TEST_F(AliasTest, ListEntriesAre252Bytes) {
  const std::string one = Folder("one");
  Alias("A1", one);
  Alias("B2", Folder("two"));
  std::vector<std::byte> entries;
  ASSERT_EQ(engine.DatabaseAliasList(caller, client, entries), result::Success);
  ASSERT_EQ(entries.size(), 2 * kAliasListEntrySize);
  EXPECT_EQ(static_cast<int>(entries[0]), 2);
  EXPECT_EQ(std::memcmp(entries.data() + 1, "A1", 2), 0);
  EXPECT_EQ(static_cast<std::size_t>(entries[32]), one.size());
  EXPECT_EQ(std::memcmp(entries.data() + 33, one.data(), one.size()), 0);
  EXPECT_EQ(std::memcmp(entries.data() + kAliasListEntrySize + 1, "B2", 2), 0);
  std::vector<std::byte> recovery;
  ASSERT_EQ(engine.RecoveryAliasList(caller, client, recovery), result::Success);
  EXPECT_EQ(recovery, entries);
}

TEST_F(AliasTest, ClientPathsAreConfinedOperatorPathsAreNot) {
  test::TempDir outside;
  std::filesystem::create_symlink(outside.path(), Home() + "/escape");
  const std::string longPath = Home() + "/" + std::string(230, 'y');
  struct Case {
    std::string path;
    std::int32_t client;    // a client's add
    std::int32_t operator_; // the engine's own add
  };
  const Case cases[] = {
      {Home() + "/later", result::Success, result::Success},  // missing folders may be added
      {"/etc", result::AliasDirectoryMissing, result::Success},
      {Home() + "/escape", result::AliasDirectoryMissing, result::Success},
      {Home() + "/../..", result::AliasDirectoryMissing, result::Success},
      {longPath, result::AliasDirectoryMissing, result::AliasDirectoryMissing},
      {"", result::AliasDirectoryMissing, result::AliasDirectoryMissing},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string name = "C" + std::to_string(n++);
    EXPECT_EQ(engine.DatabaseAddAlias(caller, client, name, c.path, false), c.client);
    if (n > 1) {
      EXPECT_EQ(engine.DatabaseChgAliasPath(caller, client, "OC0", c.path, false), c.client);
    }
    // Once an operator registered the folder, clients may name it too.
    EXPECT_EQ(engine.DatabaseAddAlias(TkvCaller::Internal(), client, "O" + name, c.path, false), c.operator_);
  }
  // A stored path is canonical: the link is resolved.
  EXPECT_EQ(PathOf("OC2"), std::filesystem::canonical(outside.path()).string());
  // A missing folder answers 10018 when opened, and opens once it exists.
  std::uint32_t db = 0;
  EXPECT_EQ(engine.DatabaseOpen(caller, client, "C0", kOpenReadWrite, kShareShared, 0, db),
            result::AliasDirectoryMissing);
  std::filesystem::create_directory(Home() + "/later");
  EXPECT_EQ(engine.DatabaseOpen(caller, client, "C0", kOpenReadWrite, kShareShared, 0, db), result::Success);
  // A client may point an alias at a folder an operator registered.
  EXPECT_EQ(engine.DatabaseAddAlias(caller, client, "Mine", outside.str(), false), result::Success);
}

}  // namespace
}  // namespace tabulon
