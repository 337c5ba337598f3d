// The status files: "tabhost.ini" group by group through a temporary file
// (a failed write stops the groups, the file put in place holds those
// before it), "halted.ini" created and removed; and the database list they
// publish, read from "settings.ini" within its bounds.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/database_list.h"
#include "app/status_files.h"
#include "base/ini_file.h"
#include "support/child_process.h"
#include "support/fault_file_system.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// Fields left alone here keep their TDatabaseItem defaults, and the exact text of the last group
// depends on them: DStan1, DBook1 and the others print 0 because nothing sets them.
TkvStatusFacts Facts() {
  TkvStatusFacts facts;
  facts.netName = "127.0.0.1";
  // Without this line the counts stay at their starting values, 4 instead of 20, which the
  // base-count test relies on.
  facts.counts = TkvStationCounts::Registered();
  TDatabaseItem item;
  item.name = "Morning";
  item.log = 3;
  item.central = -1;
  // With the C++ escapes removed the first text is \\PC\C\PRG\TALVENOR.EXE, and it reaches the
  // file just so, with no escaping of its own.
  item.modules = {"\\\\PC\\C\\PRG\\TALVENOR.EXE", "*"};
  facts.databases.entries.push_back(item);
  return facts;
}

TEST(StatusFileTest, GroupsHoldTheSystemSectionCountsAndDatabaseList) {
  const std::vector<std::string> groups = StatusFileGroups(Facts());
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[0], "[System]\r\n");
  EXPECT_EQ(groups[1], "NetName=127.0.0.1\r\n");
  EXPECT_EQ(groups[2], "Local=0\r\n");
  EXPECT_EQ(groups[3], "FailSafe=0\r\n");
  // Every per-kind count and each of the 20 block counts is 20 once the
  // aliases are registered; JOURDATACOUNT comes after the block counts.
  const TkvIniFile counts = TkvIniFile::Parse("[System]\n" + groups[4]);
  for (std::string_view kind : kStationKinds) {
    EXPECT_EQ(counts.Get("System", std::string(kind) + "COUNT"), "20") << kind;
  }
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(counts.Get("System", "BOOKBLOKCOUNT" + std::to_string(n)), "20") << n;
  // The numbered keys end at the count itself, so 20 booking sets must not produce a 21st key.
  EXPECT_FALSE(counts.Get("System", "BOOKBLOKCOUNT21"));
  EXPECT_LT(groups[4].find("BOOKBLOKCOUNT20="), groups[4].find("JOURDATACOUNT="));
  // The digit after a D key is the entry's number from 1. Module keys carry entry and module, so
  // E1_2 is the second module of entry 1, and EAntal1=2 follows the modules it counts.
  EXPECT_EQ(groups[5],
            "DCount=1\r\nDName1=Morning\r\nDStan1=0\r\nDLog1=3\r\nDBook1=0\r\nDRota1=0\r\nDBlok1=0\r\nDJour1=0\r\n"
            "DBookBlok1=0\r\nDCentral1=-1\r\nE1_1=\\\\PC\\C\\PRG\\TALVENOR.EXE\r\nE1_2=*\r\nEAntal1=2\r\n");
}

TEST(StatusFileTest, OnlyLocalLeavesTheNetNameEmpty) {
  TkvStatusFacts facts = Facts();
  facts.onlyLocal = true;
  const std::vector<std::string> groups = StatusFileGroups(facts);
  EXPECT_EQ(groups[1], "NetName=\r\n");
  EXPECT_EQ(groups[2], "Local=1\r\n");
}

TEST(StatusFileTest, BaseCountsBeforeTheAliasesAreRegistered) {
  TkvStatusFacts facts;
  // The count group has no section line of its own, because in the file it follows [System]. One
  // is put before it for parsing, and its name is free as long as the Get calls use the same.
  const TkvIniFile counts = TkvIniFile::Parse("[S]\n" + StatusFileGroups(facts)[4]);
  EXPECT_EQ(counts.Get("S", "STANDATACOUNT"), "4");
  EXPECT_EQ(counts.Get("S", "BOOKBLOKCOUNT4"), "4");
  EXPECT_FALSE(counts.Get("S", "BOOKBLOKCOUNT5"));  // only 4 booking sets yet
}

TEST(StatusFileTest, ReplacesTheOldFileAndLeavesNoTemporaryFile) {
  TempDir home;
  WriteText(home.file("tabhost.ini"), "[Main]\r\nTop=5\r\n");
  const std::vector<std::string> groups = StatusFileGroups(Facts());
  std::string error;
  // The result is the number of groups written, so 6 with an empty error text means the whole file
  // was written.
  EXPECT_EQ(WriteStatusFile(os::TkvFileSystem::Default(), home.str(), groups, error), 6u);
  EXPECT_EQ(error, "");
  std::string all;
  for (const std::string& group : groups) all += group;
  EXPECT_EQ(ReadText(home.file("tabhost.ini")), all);
  // Walking the folder finds a leftover under whatever name, which a check for one temporary name
  // would not.
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    EXPECT_EQ(entry.path().filename(), "tabhost.ini");
  }
}

// Each group is one write: a write that fails ends the groups, and the file
// put in place holds exactly the groups before it (readers never see one
// half-written, nor the temporary file).
TEST(StatusFileTest, GroupsStopAtTheFirstFailedWrite) {
  const std::vector<std::string> groups = StatusFileGroups(Facts());
  for (const os::TkvFault fault : {os::TkvFault::ShortWrite, os::TkvFault::NoSpace, os::TkvFault::IoError}) {
    // The index of the failing group is also the number of groups before it, so it serves as the
    // expected result. With failing = 2 the fault hits operation 4, the Local group; the call
    // answers 2 and the file holds only the [System] and NetName lines. With failing = 0 the old
    // text gives way to an empty file.
    for (std::size_t failing = 0; failing < groups.size(); ++failing) {
      SCOPED_TRACE("group " + std::to_string(failing + 1) + ", fault " + std::to_string(static_cast<int>(fault)));
      // A fresh folder in each round puts "old" back, so text from an earlier round cannot pass
      // for this one's.
      TempDir home;
      WriteText(home.file("tabhost.ini"), "old");
      os::TkvFaultFileSystem fs(os::TkvFileSystem::Default());
      // Operation 1 creates the temporary file; the writes follow.
      fs.InjectFault(2 + failing, fault);
      std::string error;
      EXPECT_EQ(WriteStatusFile(fs, home.str(), groups, error), failing);
      EXPECT_NE(error, "");
      std::string expected;
      for (std::size_t g = 0; g < failing; ++g) expected += groups[g];
      EXPECT_EQ(ReadText(home.file("tabhost.ini")), expected);
      EXPECT_FALSE(std::filesystem::exists(home.file(".tabhost.ini.new")));
    }
  }
}

TEST(StatusFileTest, HaltedFileIsCreatedEmptyAndRemoved) {
  TempDir home;
  // Starting from a file with content shows that creating it also empties it; the size check below
  // would otherwise find 9 bytes.
  WriteText(home.file("halted.ini"), "left over");
  std::string error;
  ASSERT_TRUE(WriteHaltedFile(os::TkvFileSystem::Default(), home.str(), error)) << error;
  EXPECT_TRUE(std::filesystem::exists(home.file("halted.ini")));
  EXPECT_EQ(std::filesystem::file_size(home.file("halted.ini")), 0u);
  ASSERT_TRUE(RemoveHaltedFile(os::TkvFileSystem::Default(), home.str(), error)) << error;
  EXPECT_FALSE(std::filesystem::exists(home.file("halted.ini")));
  EXPECT_TRUE(RemoveHaltedFile(os::TkvFileSystem::Default(), home.str(), error));  // missing: no failure
}

// An empty settings file gives two entries, not none. The second is checked because its default
// name carries the entry number, counted from 1. These defaults belong to loading and differ from
// those of a plain TDatabaseItem: book is 1 here, while the item in Facts() prints DBook1=0.
TEST(DatabaseListTest, MissingKeysGiveTheDefaults) {
  const TkvDatabaseList list = LoadDatabaseList(TkvIniFile::Parse(""));
  ASSERT_EQ(list.entries.size(), 2u);
  const TDatabaseItem& second = list.entries[1];
  EXPECT_EQ(second.name, "Database 2");
  EXPECT_EQ(second.stan, 0);
  EXPECT_EQ(second.log, 1);
  EXPECT_EQ(second.book, 1);
  EXPECT_EQ(second.rota, 1);
  EXPECT_EQ(second.blok, 1);
  EXPECT_EQ(second.jour, 1);
  EXPECT_EQ(second.bookBlok, 0);
  EXPECT_EQ(second.central, -1);
  EXPECT_TRUE(second.modules.empty());
  EXPECT_EQ(second.keepWeeks, 261);
  EXPECT_FALSE(second.lastReduceTime);
}

TEST(DatabaseListTest, ReadsEntriesAndBoundsTheirCounts) {
  struct Case {
    std::string text;
    std::size_t entries;
    std::size_t modulesOfFirst;
  };
  // DCount is held to 0..1000 and EAntal to 0..100, so -4 gives no entries, 5000 gives 1000, and
  // 100000 modules become 100. Values out of range are moved to the nearest bound, not replaced by
  // the default.
  const std::vector<Case> cases = {
      {"DCount=1\nEAntal1=2\nE1_1=A.EXE\n", 1, 2},  // a missing module text reads "*"
      {"DCount=-4\n", 0, 0},
      {"DCount=5000\nEAntal1=-1\n", 1000, 0},
      {"DCount=1\nEAntal1=100000\n", 1, 100},
      {"DCount=many\n", 2, 0},  // malformed: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TkvDatabaseList list = LoadDatabaseList(TkvIniFile::Parse("[Databases]\n" + c.text));
    ASSERT_EQ(list.entries.size(), c.entries);
    // With DCount=-4 the list is empty and has no first entry to look at.
    if (c.entries > 0) {
      EXPECT_EQ(list.entries[0].modules.size(), c.modulesOfFirst);
    }
  }
  const TkvDatabaseList list =
      LoadDatabaseList(TkvIniFile::Parse("[Databases]\nDCount=1\nDName1=" + std::string(60, 'x') +
                                         "\nEAntal1=2\nE1_1=A.EXE\nLastReduceTime1= 4.61230000000000E+0004\n"));
  // A name is cut to 50 characters, here from 60, and the entry is kept.
  EXPECT_EQ(list.entries[0].name, std::string(50, 'x'));
  EXPECT_EQ(list.entries[0].modules, (std::vector<std::string>{"A.EXE", "*"}));
  ASSERT_TRUE(list.entries[0].lastReduceTime);
  // The leading blank and the four-digit exponent must both be accepted: 4.6123 times 10 to the
  // 4th is 46123.
  EXPECT_DOUBLE_EQ(*list.entries[0].lastReduceTime, 46123.0);
}

}  // namespace
}  // namespace tabulon
