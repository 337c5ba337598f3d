// kvtool find, dump's key range and conditions, and load, all of which run
// through the server engine inside the tool. The expected records are
// worked out here from the rows loaded, independently of the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvtool_runner.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kSchema = R"({
  "files": [{"extension": "IDX"}],
  "fields": [
    {"name": "ID", "type": "kvtInt32", "required": true},
    {"name": "Grp", "type": "kvtInt32"},
    {"name": "Title", "type": "kvtShortString", "units": 12},
    {"name": "Price", "type": "kvtCurrency"}
  ],
  "indexes": [
    {"name": "ByID", "fields": ["ID"], "unique": true},
    {"name": "ByGroupTitle", "fields": ["Grp", "Title"], "file": "IDX"},
    {"name": "ByTitle", "fields": ["Title"], "caseInsensitive": true, "file": "IDX"}
  ]
})";

struct Song {
  int id;
  std::optional<int> group;
  std::optional<std::string> title;  // as written in the CSV cell
  std::string price;                  // "" for null
};

std::string Line(const Song& s) {
  std::string title;
  if (s.title) title = s.title->empty() ? "\"\"" : (s.title->find(',') != std::string::npos ? "\"" + *s.title + "\"" : *s.title);
  return std::to_string(s.id) + "," + (s.group ? std::to_string(*s.group) : "") + "," + title + "," + s.price + "\n";
}

const std::string kHeader = "ID,Grp,Title,Price\n";

// Forty songs in five groups; the titles repeat so that keys repeat, one
// holds a comma, some are null or empty; IDs are loaded out of order.
std::vector<Song> Songs() {
  const std::vector<std::optional<std::string>> titles = {"b", "a", "c", std::nullopt, "a,b", "", "B", "d"};
  std::vector<Song> songs;
  for (int i = 0; i < 40; ++i) {
    Song s;
    s.id = (i * 17) % 40 + 1;
    if (i % 9 != 4) s.group = i % 5;
    s.title = titles[static_cast<std::size_t>(i) % titles.size()];
    s.price = i % 4 == 0 ? "" : std::to_string(i % 3) + ".5";
    songs.push_back(s);
  }
  return songs;
}

std::string Csv(const std::vector<Song>& songs) {
  std::string text = kHeader;
  for (const Song& s : songs) text += Line(s);
  return text;
}

// Songs that pass, in the order of a stable sort by less.
std::string Expected(std::vector<Song> songs, const std::function<bool(const Song&)>& pass,
                     const std::function<bool(const Song&, const Song&)>& less) {
  songs.erase(std::remove_if(songs.begin(), songs.end(), [&](const Song& s) { return !pass(s); }), songs.end());
  std::stable_sort(songs.begin(), songs.end(), less);
  return Csv(songs);
}

bool ById(const Song& a, const Song& b) { return a.id < b.id; }

// ByGroupTitle's order: null before every value in each field; titles by
// their bytes (the index is case-sensitive and the titles are ASCII).
bool ByGroupTitle(const Song& a, const Song& b) {
  if (a.group != b.group) return !a.group || (b.group && *a.group < *b.group);
  if (a.title != b.title) return !a.title || (b.title && *a.title < *b.title);
  return false;
}

class KvtoolQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.file("db"));
    table_ = dir_.file("db/Songs.KV2");
    WriteText(dir_.file("songs.schema.json"), kSchema);
    Ok({"create", table_, "--schema", dir_.file("songs.schema.json")});
    WriteText(dir_.file("songs.csv"), Csv(songs_));
    Ok({"load", table_, dir_.file("songs.csv"), "--commit-every", "16"});
  }

  TkvToolRun Run(const std::vector<std::string>& args) { return RunKvtool(args, dir_.str()); }

  std::string Ok(const std::vector<std::string>& args) {
    const TkvToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run.out;
  }

  TempDir dir_;
  std::string table_;
  std::vector<Song> songs_ = Songs();
};

TEST_F(KvtoolQueryTest, FindPrintsEveryRecordWithTheKeyAndOnlyTheHeaderForNone) {
  EXPECT_EQ(Ok({"find", table_, "--index", "ByID", "17"}),
            Expected(songs_, [](const Song& s) { return s.id == 17; }, ById));
  // One value of a two-field index: every record of the group, in index
  // order (equal keys in the order of loading).
  EXPECT_EQ(Ok({"find", table_, "--index", "bygrouptitle", "2"}),
            Expected(songs_, [](const Song& s) { return s.group == 2; }, ByGroupTitle));
  EXPECT_EQ(Ok({"find", table_, "--index", "ByGroupTitle", "3,a"}),
            Expected(songs_, [](const Song& s) { return s.group == 3 && s.title == "a"; }, ByGroupTitle));
  // Quoting, the empty text and null as values.
  EXPECT_EQ(Ok({"find", table_, "--index", "ByGroupTitle", "4,\"a,b\""}),
            Expected(songs_, [](const Song& s) { return s.group == 4 && s.title == "a,b"; }, ByGroupTitle));
  EXPECT_EQ(Ok({"find", table_, "--index", "ByGroupTitle", "0,\"\""}),
            Expected(songs_, [](const Song& s) { return s.group == 0 && s.title == ""; }, ByGroupTitle));
  EXPECT_EQ(Ok({"find", table_, "--index", "ByGroupTitle", ",a"}),
            Expected(songs_, [](const Song& s) { return !s.group && s.title == "a"; }, ByGroupTitle));
  // A case-insensitive index finds both spellings.
  const std::string bs = Ok({"find", table_, "--index", "ByTitle", "b"});
  EXPECT_EQ(bs, Expected(songs_, [](const Song& s) { return s.title == "b" || s.title == "B"; },
                         [](const Song&, const Song&) { return false; }));
  EXPECT_EQ(Ok({"find", table_, "--index", "ByID", "41"}), kHeader);
  EXPECT_EQ(Ok({"find", table_, "--index", "ByGroupTitle", "2,zzz"}), kHeader);
}

TEST_F(KvtoolQueryTest, DumpKeepsToARangeWithBothEndsInclusive) {
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByID", "--from", "5", "--to", "9"}),
            Expected(songs_, [](const Song& s) { return s.id >= 5 && s.id <= 9; }, ById));
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByID", "--from", "36"}),
            Expected(songs_, [](const Song& s) { return s.id >= 36; }, ById));
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByID", "--to", "3"}),
            Expected(songs_, [](const Song& s) { return s.id <= 3; }, ById));
  // Ends of one field on a two-field index take in every title of the end
  // groups; two fields narrow the ends.
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByGroupTitle", "--from", "1", "--to", "2"}),
            Expected(songs_, [](const Song& s) { return s.group == 1 || s.group == 2; }, ByGroupTitle));
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByGroupTitle", "--from", "1,b", "--to", "3,a"}),
            Expected(
                songs_,
                [](const Song& s) {
                  if (!s.group || *s.group < 1 || *s.group > 3) return false;
                  if (*s.group == 1) return s.title && *s.title >= "b";
                  // A null title is below every title.
                  if (*s.group == 3) return !s.title || *s.title <= "a";
                  return true;
                },
                ByGroupTitle));
  // A range holding nothing, and one whose ends are reversed.
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByID", "--from", "41"}), kHeader);
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByID", "--from", "9", "--to", "5"}), kHeader);
}

TEST_F(KvtoolQueryTest, DumpPrintsOnlyRecordsMeetingEveryCondition) {
  const auto byLoad = [](const Song&, const Song&) { return false; };
  EXPECT_EQ(Ok({"dump", table_, "--where", "Grp=3", "--where", "title=a"}),
            Expected(songs_, [](const Song& s) { return s.group == 3 && s.title == "a"; }, byLoad));
  // Comparison is whole and with case; an amount compares by value.
  EXPECT_EQ(Ok({"dump", table_, "--where", "Title=B"}),
            Expected(songs_, [](const Song& s) { return s.title == "B"; }, byLoad));
  EXPECT_EQ(Ok({"dump", table_, "--where", "Price=1.50"}),
            Expected(songs_, [](const Song& s) { return s.price == "1.5"; }, byLoad));
  // An empty value selects nulls, "" the empty text, a quoted value may
  // hold a comma.
  EXPECT_EQ(Ok({"dump", table_, "--where", "Grp=", "--where", "Price="}),
            Expected(songs_, [](const Song& s) { return !s.group && s.price.empty(); }, byLoad));
  EXPECT_EQ(Ok({"dump", table_, "--where", "Title=\"\""}),
            Expected(songs_, [](const Song& s) { return s.title == ""; }, byLoad));
  EXPECT_EQ(Ok({"dump", table_, "--where", "Title=\"a,b\""}),
            Expected(songs_, [](const Song& s) { return s.title == "a,b"; }, byLoad));
  // Conditions and a range together, in index order.
  EXPECT_EQ(Ok({"dump", table_, "--index", "ByID", "--from", "10", "--to", "30", "--where", "Grp=1"}),
            Expected(songs_, [](const Song& s) { return s.id >= 10 && s.id <= 30 && s.group == 1; }, ById));
  // Nothing matches: the header alone, and exit 0; JSON gives an empty array.
  EXPECT_EQ(Ok({"dump", table_, "--where", "Grp=3", "--where", "Title=zzz"}), kHeader);
  EXPECT_EQ(nlohmann::json::parse(Ok({"dump", table_, "--where", "ID=99", "--format", "json"})),
            nlohmann::json::array());
}

TEST_F(KvtoolQueryTest, LoadWorksInTheTablesFolderAloneAndKeepsEveryRow) {
  // The engine's configuration is in memory: the folder holds the table,
  // the folder's transaction numbering and its lock file, nothing else.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("db"))) {
    names.insert(entry.path().filename().string());
  }
  const std::set<std::string> allowed = {"Songs.KV2", "Songs.IDX", "KVSTRAN.CFG", "tabulon.lock"};
  for (const std::string& name : names) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_EQ(Ok({"dump", table_}), Csv(songs_));
  EXPECT_EQ(Ok({"check", table_}), "ok\n");

  // A second load appends, committing every 7 rows.
  std::vector<Song> more;
  for (int i = 41; i <= 50; ++i) more.push_back(Song{i, 9, "new", "2"});
  WriteText(dir_.file("more.csv"), Csv(more));
  EXPECT_EQ(Ok({"load", table_, dir_.file("more.csv"), "--commit-every", "7"}), "committed 7\ncommitted 10\n");
  EXPECT_EQ(Ok({"find", table_, "--index", "ByGroupTitle", "9,new"}), Csv(more));
  std::vector<Song> all = songs_;
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_EQ(Ok({"dump", table_}), Csv(all));
}

struct BadQuery {
  const char* name;
  std::vector<std::string> args;  // "$T" is the table
  const char* message;
};

void PrintTo(const BadQuery& value, std::ostream* os) { *os << value.name; }

class KvtoolBadQueryTest : public KvtoolQueryTest, public ::testing::WithParamInterface<BadQuery> {};

TEST_P(KvtoolBadQueryTest, ExitsTwoWithAMessageAndNothingOnStdout) {
  std::vector<std::string> args;
  for (std::string arg : GetParam().args) args.push_back(arg == "$T" ? table_ : arg);
  const TkvToolRun run = Run(args);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(GetParam().message)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, KvtoolBadQueryTest,
    ::testing::Values(
        BadQuery{"FindWithoutIndex", {"find", "$T", "3"}, "--index is required"},
        BadQuery{"FindWithoutKey", {"find", "$T", "--index", "ByID"}, "KEY is required"},
        BadQuery{"FindUnknownIndex", {"find", "$T", "--index", "ByNone", "3"}, "no index \"ByNone\""},
        BadQuery{"FindOnSequentialIndex", {"find", "$T", "--index", "Sequential Access Index", "3"}, "sequential index"},
        BadQuery{"TooManyValues", {"find", "$T", "--index", "ByID", "3,4"}, "2 values, but the index \"ByID\" has 1 field"},
        BadQuery{"ValueNotOfItsType", {"find", "$T", "--index", "ByID", "x"}, "not a whole number"},
        BadQuery{"RangeWithoutIndex", {"dump", "$T", "--from", "3"}, "name it with --index"},
        BadQuery{"BadRangeEnd", {"dump", "$T", "--index", "ByGroupTitle", "--to", "1,abcdefghijklm"},
                 "more than the field's 12"},
        BadQuery{"WhereWithoutEquals", {"dump", "$T", "--where", "Grp"}, "is not FIELD=VALUE"},
        BadQuery{"WhereUnknownField", {"dump", "$T", "--where", "Genre=x"}, "no field \"Genre\""},
        BadQuery{"WhereBadValue", {"dump", "$T", "--where", "Grp=many"}, "not a whole number"},
        BadQuery{"WhereBadQuote", {"dump", "$T", "--where", "Title=\"a"}, "never closed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tabulon::test
