// kvtool's table commands end to end, as an operator runs them: create a
// table from a schema, load CSV, check, dump, info. The tables hold every
// field type but the BLOBs, nulls, empty texts, accented letters and
// currency cents; the expected orders are worked out here from the values,
// independently of the storage code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvtool_runner.h"
#include "os/code_page.h"
#include "support/temp_dir.h"

namespace tabulon::test {
namespace {

using ::testing::HasSubstr;
using ::testing::ContainsRegex;

// AllTypesRows fills its cells by position in this field list, and kTitle, kGroup and kPrice are
// positions in it too. Moving, adding or removing a field means changing all of these together, as
// well as the positions the info and JSON tests use.
constexpr const char* kAllTypesSchema = R"({
  "blockSize": 4096,
  "files": [{"extension": "IDX", "type": "index", "description": "Second index file"}],
  "fields": [
    {"name": "ID", "type": "kvtAutoInc"},
    {"name": "Flag", "type": "kvtBoolean", "required": true},
    {"name": "Letter", "type": "kvtChar"},
    {"name": "Glyph", "type": "kvtWideChar"},
    {"name": "Small", "type": "kvtByte"},
    {"name": "Word", "type": "kvtWord16", "default": "7", "min": "0", "max": "60000", "picture": "#####",
     "description": "A counter"},
    {"name": "Long", "type": "kvtWord32"},
    {"name": "Tiny", "type": "kvtInt8"},
    {"name": "Short", "type": "kvtInt16"},
    {"name": "Group", "type": "kvtInt32"},
    {"name": "Ratio", "type": "kvtSingle"},
    {"name": "Measure", "type": "kvtDouble"},
    {"name": "Precise", "type": "kvtExtended"},
    {"name": "Count", "type": "kvtComp"},
    {"name": "Price", "type": "kvtCurrency", "units": 12, "decimals": 2},
    {"name": "Day", "type": "kvtStDate"},
    {"name": "Clock", "type": "kvtStTime"},
    {"name": "Stamp", "type": "kvtDateTime"},
    {"name": "Bytes", "type": "kvtByteArray", "units": 6},
    {"name": "Title", "type": "kvtShortString", "units": 24},
    {"name": "Artist", "type": "kvtShortAnsiStr", "units": 24},
    {"name": "Note", "type": "kvtNullString", "units": 30},
    {"name": "Remark", "type": "kvtNullAnsiStr", "units": 30},
    {"name": "Wide", "type": "kvtWideString", "units": 12}
  ],
  "indexes": [
    {"name": "ByID", "fields": ["ID"], "unique": true},
    {"name": "ByTitle", "fields": ["Title"], "caseInsensitive": true},
    {"name": "ByGroupPrice", "fields": ["Group", "Price"], "descending": true, "file": "IDX"},
    {"name": "ByArtist", "fields": ["Artist"], "caseInsensitive": true, "file": "IDX",
     "description": "Collated"}
  ]
})";

constexpr std::size_t kFieldCount = 24;
// These positions count from zero, so 19 is the twentieth field, Title.
constexpr std::size_t kTitle = 19;
constexpr std::size_t kGroup = 9;
constexpr std::size_t kPrice = 14;

// A cell of the test data: nothing is null.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// The CSV form written here by its own rules: null empty, empty text "",
// quotes where a comma, quote or line end needs them.
std::string CsvCell(const Cell& cell) {
  // A null writes nothing between the commas, which keeps it apart from an empty text.
  if (!cell) return "";
  // An empty text fails this test on purpose and goes on to the quoting below, where it becomes a
  // bare pair of quotes. Without the first condition it would read back as null.
  if (!cell->empty() && cell->find_first_of(",\"\r\n") == std::string::npos) return *cell;
  std::string out = "\"";
  for (char c : *cell) {
    // A quote inside a cell is doubled: say "x" becomes "say ""x""" with its outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The cells must be in CSV form already, since nothing is quoted here. Lines end in a bare line
// feed, which the exact comparisons with dump rely on.
std::string CsvLine(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) line += (i ? "," : "") + cells[i];
  return line + "\n";
}

std::string CsvRow(const Row& row) {
  std::vector<std::string> cells;
  for (const Cell& cell : row) cells.push_back(CsvCell(cell));
  return CsvLine(cells);
}

// Without a precision, to_chars gives the shortest text that reads back to the same value of type
// T. The type therefore matters: 0.1f gives 0.1, while the same value widened to double would give
// a long run of digits.
template <typename T>
std::string Shortest(T v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, end);
}

// An amount in ten-thousandths as its text: no trailing zeros, no point
// without decimals.
std::string Amount(std::int64_t tenThousandths) {
  const bool negative = tenThousandths < 0;
  // The sign is removed in unsigned arithmetic, because negating the lowest 64-bit value as a
  // signed number would overflow.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(tenThousandths)
                                           : static_cast<std::uint64_t>(tenThousandths);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  std::string fraction = std::to_string(magnitude % 10000);
  // The fraction needs its leading zeros back before the trailing ones go. One cent is 100
  // ten-thousandths: "100" becomes "0100", then "01", and the result is 0.01. Without the padding
  // it would read 0.1.
  fraction.insert(0, 4 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? text : text + "." + fraction;
}

// The list must not be empty, as the remainder by zero is undefined. The result refers into the
// list and lives as long as it does.
template <typename T>
const T& Pick(const std::vector<T>& values, std::uint64_t r) {
  return values[r % values.size()];
}

// Rows of the all-types table in its field order. ID is a permutation of 1
// to count, so the ID order differs from the order of loading.
std::vector<Row> AllTypesRows(std::size_t count) {
  // The fixed seed gives the same rows in every run. Each call of next moves the sequence on, so
  // adding or removing one draw changes all the values after it.
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the top 31 bits are used.
    // The largest result is therefore 2147483647.
    return seed >> 33;
  };
  // In these lists nullopt is a null and "" an empty text, and the two must come back from the
  // table as different values.
  const std::vector<Cell> letters = {std::nullopt, "", "a", "Z", "é", "€", ",", "\""};
  const std::vector<Cell> glyphs = {std::nullopt, "", "Ж", "日", "a"};
  // The value 3 stands twice and is drawn twice as often. Rows that tie on Group leave their order
  // to Price, the second field of ByGroupPrice.
  const std::vector<Cell> groups = {std::nullopt, "-2147483648", "-5", "0", "3", "3", "17", "2147483647"};
  // The literals are floats, so Shortest writes them with float precision. They include the
  // largest finite float and the smallest one above zero.
  const std::vector<std::string> ratios = {Shortest(0.1f), Shortest(-2.5f), Shortest(3.4028235e38f),
                                           Shortest(1e-45f), "0", "-0", "inf"};
  const std::vector<std::string> measures = {Shortest(0.1), Shortest(1e300), Shortest(-123.456), Shortest(5e-324),
                                             "-inf", "nan", "42"};
  // -1e4000L lies beyond the range of a 64-bit double, so this value needs a long double with a
  // wider exponent, and a detour through double would lose it.
  const std::vector<std::string> precise = {Shortest(0.1L), Shortest(-1e4000L), Shortest(3.0L), "0"};
  const std::vector<Cell> counts = {std::nullopt, "-9223372036854775808", "9223372036854775807", "0", "-17"};
  // These are whole cents. The row code multiplies them by 100 to get the ten-thousandths Amount
  // expects: 1250 becomes 125000 and then 12.5.
  const std::vector<std::int64_t> cents = {0, 1, 5, 50, 1250, -99999999, 100000000, 99, -1};
  const std::vector<Cell> days = {std::nullopt, "", "1600-01-01", "3999-12-31", "2024-02-29", "1969-07-20"};
  const std::vector<Cell> clocks = {std::nullopt, "", "00:00:00", "23:59:59", "12:34:56"};
  const std::vector<Cell> stamps = {std::nullopt, "0001-01-01T00:00:00", "2024-06-30T12:30:15.125",
                                    "1899-12-30T00:00:00", "9999-12-31T23:59:59", "1999-12-31T23:59:59.999"};
  // Each title must have a Windows-1252 form, because CompareTitles converts it. Pairs such as
  // apple and Apple are equal keys in ByTitle, and the line breaks test quoted cells that span
  // lines.
  const std::vector<Cell> titles = {std::nullopt, "", "Zebra", "apple", "Apple", "Äpfel", "café", "Café",
                                    "naïve", "Œuvre", "€uro", "quote \"x\"", "comma, here", "line\nbreak",
                                    "crlf\r\nkept", "z", "ZZ top"};
  const std::vector<Cell> artists = {std::nullopt, "", "Björk", "bjork", "Ørsted", "Motörhead", "ABBA", "abba"};
  const std::vector<Cell> notes = {std::nullopt, "", "ß and ÿ", "plain", "tab\there", "x"};
  const std::vector<Cell> wides = {std::nullopt, "", "日本語", "Ωmega", "emoji 😀", "ascii"};

  std::vector<Row> rows;
  for (std::size_t i = 0; i < count; ++i) {
    // All cells start as null, so a column that is not assigned below stays null.
    Row row(kFieldCount);
    // 7919 is prime, so this runs through every ID from 1 to count once, provided count is no
    // multiple of it. With 400 rows the IDs start 1, 320, 239. A repeated ID would be refused by
    // the unique index ByID.
    row[0] = std::to_string((i * 7919) % count + 1);
    row[1] = next() % 2 ? "true" : "false";
    row[2] = Pick(letters, next());
    row[3] = Pick(glyphs, next());
    row[4] = next() % 3 == 0 ? Cell() : Cell(std::to_string(next() % 256));
    // The range is 0 to 60000 inclusive, the same limits the schema sets for Word.
    row[5] = std::to_string(next() % 60001);
    // A draw stops at 2147483647, so the largest 32-bit value has to be given by hand.
    row[6] = next() % 4 == 0 ? Cell("4294967295") : Cell(std::to_string(next()));
    // The cast comes before the subtraction, since the draw is unsigned and would wrap instead of
    // going below zero. The range is -128 to 127.
    row[7] = std::to_string(static_cast<int>(next() % 256) - 128);
    row[8] = std::to_string(static_cast<int>(next() % 65536) - 32768);
    row[9] = Pick(groups, next());
    row[10] = next() % 5 == 0 ? Cell() : Cell(Pick(ratios, next()));
    row[11] = Pick(measures, next());
    row[12] = Pick(precise, next());
    row[13] = Pick(counts, next());
    row[14] = next() % 6 == 0 ? Cell() : Cell(Amount(Pick(cents, next()) * 100));
    row[15] = Pick(days, next());
    row[16] = Pick(clocks, next());
    row[17] = Pick(stamps, next());
    // About one row in four skips this block and keeps a null. The others get six bytes as twelve
    // lower-case hex digits, the form the dump is compared with.
    if (next() % 4 != 0) {
      std::string hex;
      for (int b = 0; b < 6; ++b) {
        static const char* digits = "0123456789abcdef";
        const auto v = next() % 256;
        // The high four bits give the first digit and the low four the second: 171 becomes "ab".
        hex += digits[v >> 4];
        hex += digits[v & 15];
      }
      row[18] = hex;
    }
    row[19] = Pick(titles, next());
    row[20] = Pick(artists, next());
    row[21] = Pick(notes, next());
    row[22] = Pick(notes, next());
    row[23] = Pick(wides, next());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> AllTypesHeader() {
  // The header comes from the schema text itself, so its names stay in field order without a
  // second list to maintain.
  const nlohmann::json schema = nlohmann::json::parse(kAllTypesSchema);
  std::vector<std::string> names;
  for (const auto& field : schema["fields"]) names.push_back(field["name"].get<std::string>());
  return names;
}

std::string CsvOf(const std::vector<std::string>& header, const std::vector<Row>& rows) {
  std::string text = CsvLine(header);
  for (const Row& row : rows) text += CsvRow(row);
  return text;
}

// kvtShortString order without regard to case: the Windows-1252 bytes with
// a to z taken as A to Z, a prefix before the longer text; null first.
int CompareTitles(const Cell& a, const Cell& b) {
  // Two nulls are equal, and a null comes before a text, the empty one included.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  std::string x;
  std::string y;
  // The conversion gives one byte per character, so the loop below compares characters: é takes
  // two bytes in UTF-8 and one here. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  EXPECT_TRUE(os::Utf8ToCp1252(*a, x).ok);
  EXPECT_TRUE(os::Utf8ToCp1252(*b, y).ok);
  auto fold = [](char c) {
    // The byte must be unsigned, or accented letters would be negative and sort before A. Folding
    // touches a to z alone, so é and É stay different while apple and Apple compare as equal.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? u - 32 : u;
  };
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (fold(x[i]) != fold(y[i])) return fold(x[i]) < fold(y[i]) ? -1 : 1;
  }
  // When one text is the beginning of the other, the shorter comes first: "z" goes before "Zebra".
  return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

long double Number(const std::string& text) { return std::stold(text); }

// The descending (Group, Price) order: a null first in each key field, then
// the greater value.
int CompareGroupPrice(const Row& a, const Row& b) {
  // The fields are taken in key order, so Price is looked at only when the groups are equal or
  // both null.
  for (std::size_t field : {kGroup, kPrice}) {
    const Cell& x = a[field];
    const Cell& y = b[field];
    if (!x || !y) {
      // The null comes first although the order is descending, so this result does not follow the
      // reversed comparison of the values below.
      if (x || y) return x ? 1 : -1;
      continue;
    }
    // The values are compared as numbers. As texts, 17 would count as less than 3 and the expected
    // order would be wrong.
    const long double vx = Number(*x);
    const long double vy = Number(*y);
    if (vx != vy) return vx > vy ? -1 : 1;
  }
  return 0;
}

// The expected dump in an index order: equal keys keep the order of loading
// (a fresh table's record references grow with it).
template <typename Compare>
std::string SortedCsv(const std::vector<std::string>& header, std::vector<Row> rows, Compare compare) {
  // The sort must be stable, because rows with equal keys are expected in loading order. The rows
  // are a copy, so the caller's list keeps its order for the next comparison.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return compare(a, b) < 0; });
  return CsvOf(header, rows);
}

// Each test gets its own temporary directory through dir_, so tables with the same name in
// different tests do not meet.
class KvtoolTableTest : public ::testing::Test {
 protected:
  TkvToolRun Run(const std::vector<std::string>& args) { return RunKvtool(args, dir_.str()); }

  // Runs a command that must succeed with nothing on stderr.
  std::string Ok(const std::vector<std::string>& args) {
    // A failed expectation is recorded but does not stop the test, and the output is returned
    // either way. A failing command can thus cause further failures in whatever uses its output.
    const TkvToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run.out;
  }

  std::string File(const std::string& name) { return dir_.file(name); }

  // The schema file carries the table's name, so one test can create several tables side by side.
  // The path returned is that of the main KV2 file, which the other commands take as their
  // argument.
  std::string Create(const std::string& table, const std::string& schema) {
    const std::string schemaFile = File(table + ".schema.json");
    WriteText(schemaFile, schema);
    const std::string data = File(table + ".KV2");
    Ok({"create", data, "--schema", schemaFile});
    return data;
  }

  std::string Write(const std::string& name, const std::string& text) {
    WriteText(File(name), text);
    return File(name);
  }

  TempDir dir_;
};

TEST_F(KvtoolTableTest, CreateLoadCheckDumpKeepsEveryValueAndIndexOrder) {
  // The same rows serve as the input and, sorted in different ways, as every expected dump. A
  // value changed on its way in or out shows up in a plain text comparison.
  const std::vector<std::string> header = AllTypesHeader();
  const std::vector<Row> rows = AllTypesRows(400);
  const std::string csv = CsvOf(header, rows);
  const std::string table = Create("Music", kAllTypesSchema);
  Ok({"load", table, Write("music.csv", csv)});
  EXPECT_EQ(Ok({"check", table}), "ok\n");

  // The sequential order is the order of loading, so the dump is the file.
  EXPECT_EQ(Ok({"dump", table}), csv);
  // The name is given in lower case while the schema says ByID, so this also shows that case does
  // not matter in index names.
  EXPECT_EQ(Ok({"dump", table, "--index", "byid"}),
            SortedCsv(header, rows, [](const Row& a, const Row& b) {
              // The IDs are compared as numbers, since as texts 10 would come before 2. They are
              // never null, so they are read without a test.
              return std::stoll(*a[0]) < std::stoll(*b[0]) ? -1 : (std::stoll(*a[0]) > std::stoll(*b[0]) ? 1 : 0);
            }));
  EXPECT_EQ(Ok({"dump", table, "--index", "ByTitle"}),
            SortedCsv(header, rows, [](const Row& a, const Row& b) { return CompareTitles(a[kTitle], b[kTitle]); }));
  // ByArtist is left out here, as no expected order for it is worked out. The dump and load test
  // below compares it between two tables instead.
  EXPECT_EQ(Ok({"dump", table, "--index", "ByGroupPrice"}), SortedCsv(header, rows, CompareGroupPrice));

  // JSON: the same records, null as null, numbers of the integer types.
  const nlohmann::json json = nlohmann::json::parse(Ok({"dump", table, "--format", "json"}));
  ASSERT_EQ(json.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      const nlohmann::json& value = json[r][header[f]];
      // A null is settled first, because the branches after it read the cell's text.
      if (!rows[r][f]) {
        EXPECT_TRUE(value.is_null()) << r << " " << header[f];
      } else if (f == 0 || (f >= 4 && f <= 9) || f == 13) {
        // Dumping the JSON value gives the bare digits of a number, while a string would keep its
        // quotes and fail. Comparing text also checks the 64-bit limits of Count exactly, without
        // a detour through a double.
        EXPECT_EQ(value.dump(), *rows[r][f]) << r << " " << header[f];
      } else if (f == 1) {
        EXPECT_EQ(value.get<bool>(), *rows[r][f] == "true");
      } else {
        // The remaining types arrive as JSON strings, the floating-point ones included. JSON has
        // no number for inf or nan.
        EXPECT_EQ(value.get<std::string>(), *rows[r][f]) << r << " " << header[f];
      }
    }
  }
}

TEST_F(KvtoolTableTest, DumpLoadDumpIsIdenticalThroughTheSchemaInfoWrites) {
  // The second table is built from nothing but the tool's own output: the schema that info reports
  // and the CSV that dump prints. A detail that either of them dropped would make the two tables
  // differ.
  const std::string first = Create("Music", kAllTypesSchema);
  Ok({"load", first, Write("music.csv", CsvOf(AllTypesHeader(), AllTypesRows(250)))});
  const std::string dump = Ok({"dump", first});
  const nlohmann::json info = nlohmann::json::parse(Ok({"info", first, "--json"}));

  // A second table from the schema info reports: the same dictionary.
  const std::string second = Create("Copy", info["schema"].dump());
  const nlohmann::json copyInfo = nlohmann::json::parse(Ok({"info", second, "--json"}));
  // Equal schemas show that create understands all that info writes, and that writing it out a
  // second time changes nothing.
  EXPECT_EQ(copyInfo["schema"], info["schema"]);
  Ok({"load", second, Write("dump.csv", dump)});
  EXPECT_EQ(Ok({"check", second}), "ok\n");
  EXPECT_EQ(Ok({"dump", second}), dump);
  // For ByArtist this is the one check of the order: the two tables must agree, while the order
  // itself is not judged.
  for (const char* index : {"ByTitle", "ByGroupPrice", "ByArtist"}) {
    EXPECT_EQ(Ok({"dump", second, "--index", index}), Ok({"dump", first, "--index", index})) << index;
  }
  EXPECT_EQ(Ok({"dump", second, "--format", "json"}), Ok({"dump", first, "--format", "json"}));
}

TEST_F(KvtoolTableTest, InfoJsonDescribesHeaderDictionaryAndCounts) {
  const std::string table = Create("Music", kAllTypesSchema);
  Ok({"load", table, Write("music.csv", CsvOf(AllTypesHeader(), AllTypesRows(120)))});
  const nlohmann::json info = nlohmann::json::parse(Ok({"info", table, "--json"}));
  EXPECT_EQ(info["table"], "Music");
  // The schema adds one file, IDX, to the main one, and info lists the main file first.
  ASSERT_EQ(info["files"].size(), 2u);
  EXPECT_EQ(info["files"][0]["name"], "Music.KV2");
  EXPECT_EQ(info["files"][1]["name"], "Music.IDX");
  const nlohmann::json& header = info["files"][0]["header"];
  EXPECT_EQ(header["blockSize"], 4096);
  EXPECT_EQ(header["recordCount"], 120);
  EXPECT_EQ(header["fieldCount"], 24);
  // This is one more than the four indexes the schema declares, and the list of counts below has
  // five entries as well. The schema part of the output numbers the declared ones from zero, so
  // ByGroupPrice is entry 2 there.
  EXPECT_EQ(header["indexCount"], 5);
  EXPECT_EQ(header["version"], 41300);
  EXPECT_EQ(header["lastAutoInc"], 120);  // the highest ID loaded
  // Two commits: the creation and the load.
  EXPECT_EQ(header["lastTransaction"], 2);

  const nlohmann::json& schema = info["schema"];
  ASSERT_EQ(schema["fields"].size(), kFieldCount);
  const nlohmann::json& word = schema["fields"][5];
  EXPECT_EQ(word["default"], "7");
  EXPECT_EQ(word["min"], "0");
  EXPECT_EQ(word["max"], "60000");
  EXPECT_EQ(word["picture"], "#####");
  EXPECT_EQ(word["description"], "A counter");
  EXPECT_EQ(schema["fields"][14]["decimals"], 2);
  EXPECT_EQ(schema["fields"][19]["units"], 24);
  EXPECT_EQ(schema["files"][0]["extension"], "IDX");
  const nlohmann::json& byGroup = schema["indexes"][2];
  EXPECT_EQ(byGroup["fields"], nlohmann::json::parse(R"(["Group", "Price"])"));
  EXPECT_EQ(byGroup["descending"], true);
  // The schema text does not mention unique for this index, so info writes the value out even when
  // it was left to its default.
  EXPECT_EQ(byGroup["unique"], false);
  EXPECT_EQ(byGroup["file"], "IDX");
  EXPECT_EQ(schema["indexes"][0]["unique"], true);
  EXPECT_EQ(schema["indexes"][3]["description"], "Collated");

  const nlohmann::json& counts = info["counts"];
  EXPECT_EQ(counts["records"], 120);
  ASSERT_EQ(counts["indexes"].size(), 5u);
  // Every index must hold a key for each of the 120 records. The rows can have null titles, groups
  // and artists, and such a record counts too.
  for (const auto& index : counts["indexes"]) EXPECT_EQ(index["keys"], 120) << index["name"];
  EXPECT_EQ(info["layout"]["fields"][1]["offset"], 4);  // after the 4-byte ID

  // The text form names the same things.
  const std::string text = Ok({"info", table});
  EXPECT_THAT(text, HasSubstr("ByGroupPrice"));
  EXPECT_THAT(text, HasSubstr("Records 120"));
}

// The failing rows rely on these limits: ID is required and unique, Title takes 10 characters and
// Small 0 to 255. The second file gives the damage tests an index outside the main file.
constexpr const char* kSmallSchema = R"({
  "files": [{"extension": "IDX"}],
  "fields": [
    {"name": "ID", "type": "kvtInt32", "required": true},
    {"name": "Title", "type": "kvtShortString", "units": 10},
    {"name": "Small", "type": "kvtByte"}
  ],
  "indexes": [
    {"name": "ByID", "fields": ["ID"], "unique": true},
    {"name": "ByTitle", "fields": ["Title"], "caseInsensitive": true, "file": "IDX"}
  ]
})";

// Both ends are included. The remainders keep Small within a byte and make titles repeat every 13
// rows: row 14 is "14,T1,14" and row 201 is "201,T6,1".
std::string SmallRows(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    text += std::to_string(i) + ",T" + std::to_string(i % 13) + "," + std::to_string(i % 200) + "\n";
  }
  return text;
}

TEST_F(KvtoolTableTest, CommitEveryPrintsEachCommitAndDrawsNoProgressIntoAFile) {
  const std::string table = Create("Small", kSmallSchema);
  const TkvToolRun run =
      Run({"load", table, Write("rows.csv", "ID,Title,Small\r\n" + SmallRows(1, 23)), "--commit-every", "5"});
  EXPECT_EQ(run.exitCode, 0);
  // With 23 rows and 5 to a commit there are four full groups, and the last three rows get a
  // commit of their own. The numbers are running totals.
  EXPECT_EQ(run.out, "committed 5\ncommitted 10\ncommitted 15\ncommitted 20\ncommitted 23\n");
  EXPECT_EQ(run.err, "");  // stderr is a file here: no progress bar
  // The header went in with a carriage return and the rows without. The dump has plain line feeds
  // throughout, so both line ends were accepted in one file.
  EXPECT_EQ(Ok({"dump", table}), "ID,Title,Small\n" + SmallRows(1, 23));
  EXPECT_EQ(Ok({"check", table}), "ok\n");
  const nlohmann::json info = nlohmann::json::parse(Ok({"info", table, "--json"}));
  // Creation, then five commits.
  EXPECT_EQ(info["files"][0]["header"]["lastTransaction"], 6);
}

struct BadRow {
  const char* name;
  std::string row;  // replaces data row 13
  const char* reason;
};

// Shown by name in test listings and failure reports.
void PrintTo(const BadRow& value, std::ostream* os) { *os << value.name; }

// The first base supplies the directory and the command helpers, the second GetParam, which
// returns the case being run.
class KvtoolFailingRowTest : public KvtoolTableTest, public ::testing::WithParamInterface<BadRow> {};

// Twelve good rows, the third spanning two lines, so the thirteenth row
// starts on line 15 of the file.
TEST_P(KvtoolFailingRowTest, ReportsTheLineAndKeepsWhatWasCommitted) {
  const BadRow& bad = GetParam();
  const std::string table = Create("Small", kSmallSchema);
  const std::string good = SmallRows(1, 2) + "3,\"two\nlines\",3\n" + SmallRows(4, 12);
  // Good rows follow the bad one, so a load that skipped it and went on would show in the output
  // and the dump.
  const std::string data = Write("rows.csv", "ID,Title,Small\n" + good + bad.row + "\n" + SmallRows(14, 20));

  TkvToolRun run = Run({"load", table, data, "--commit-every", "5"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "committed 5\ncommitted 10\n");
  EXPECT_THAT(run.err, HasSubstr("rows.csv line 15: "));
  EXPECT_THAT(run.err, HasSubstr(bad.reason));
  EXPECT_THAT(run.err, HasSubstr("10 rows committed before it are kept"));
  EXPECT_EQ(Ok({"check", table}), "ok\n");
  // The dump ends at row 10. Rows 11 and 12 were good, but their commit was not reached, so they
  // are gone as well.
  const std::string committed = "ID,Title,Small\n" + SmallRows(1, 2) + "3,\"two\nlines\",3\n" + SmallRows(4, 10);
  EXPECT_EQ(Ok({"dump", table}), committed);

  // In one transaction nothing stays.
  const std::string other = Create("Other", kSmallSchema);
  // Without --commit-every the whole file is one transaction, so the twelve good rows before the
  // bad one are undone too.
  run = Run({"load", other, data});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("line 15: "));
  EXPECT_THAT(run.err, HasSubstr("nothing was committed"));
  EXPECT_EQ(Ok({"dump", other}), "ID,Title,Small\n");
  EXPECT_EQ(Ok({"check", other}), "ok\n");
}

// Each row breaks one rule. The key 7 of the duplicate is among the rows loaded before it: already
// committed in the first run, still part of the open transaction in the second. The last argument
// makes the name field part of the test name, so names must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, KvtoolFailingRowTest,
    ::testing::Values(BadRow{"TextTooLong", "13,Elevenchars,1", "has 11 characters, more than the field's 10"},
                      BadRow{"NoWindows1252Form", "13,日本,1", "has no Windows-1252 code"},
                      BadRow{"OutOfRange", "13,x,256", "outside 0 to 255"},
                      BadRow{"NotANumber", "13,x,1.5", "not a whole number"},
                      BadRow{"DuplicateKey", "7,x,1", "already in the unique index \"ByID\""},
                      BadRow{"RequiredNull", ",x,1", "field \"ID\" is required"},
                      BadRow{"CellCount", "13,x", "the row has 2 cells, the header 3"},
                      BadRow{"StrayQuote", "13,x\"y,1", "a quote inside a cell"},
                      BadRow{"TextAfterQuote", "13,\"x\"y,1", "characters follow the closing quote"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<char> ReadBytes(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
  // list, not an error.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from reading the expression
  // as a function type.
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  // The old content is cut off first, so the file ends up exactly as long as the byte list.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The lowest byte is stored first, so the loop starts at the highest: the bytes 01 10 00 00 give
// 4097. The cast keeps a byte above 127 from filling the upper bits with ones. The offset must
// leave four bytes in the list, which is not tested.
std::uint32_t U32(const std::vector<char>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Writes the byte order U32 reads, so a number set here can be read back from the same offset.
void SetU32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The function changes the bytes in memory and the test writes them back. A plain function pointer
// accepts lambdas as long as they capture nothing.
struct Damage {
  const char* name;
  const char* file;  // "KV2" or "IDX"
  void (*apply)(std::vector<char>& bytes);
  const char* finding;  // a regular expression one finding matches
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of Damage.
// Without it a failure report would show the raw bytes of the struct.
void PrintTo(const Damage& value, std::ostream* os) { *os << value.name; }

class KvtoolDamageTest : public KvtoolTableTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(KvtoolDamageTest, CheckReportsDamageInACopyAndWritesNothing) {
  const Damage& damage = GetParam();
  const std::string table = Create("Small", kSmallSchema);
  // The damage to the data chain needs a second data block, so the table must be larger than one
  // block. Far fewer rows would leave that case without a block to link back.
  Ok({"load", table, Write("rows.csv", "ID,Title,Small\n" + SmallRows(1, 600))});
  // The table must pass before it is damaged, so that a finding later on comes from the damage
  // alone.
  ASSERT_EQ(Ok({"check", table}), "ok\n");

  // The copy keeps the name Small and differs only in its directory, because the expected findings
  // name Small.KV2 and Small.IDX. Both files are copied, as they make up one table.
  std::filesystem::create_directory(File("copy"));
  for (const char* ext : {"KV2", "IDX"}) {
    std::filesystem::copy_file(File(std::string("Small.") + ext), File(std::string("copy/Small.") + ext));
  }
  const std::string damaged = File(std::string("copy/Small.") + damage.file);
  std::vector<char> bytes = ReadBytes(damaged);
  damage.apply(bytes);
  WriteBytes(damaged, bytes);
  // Both files are read again after the damage is written, so the comparison at the end is with
  // the damaged state that check was given.
  const std::vector<char> kv2 = ReadBytes(File("copy/Small.KV2"));
  const std::vector<char> idx = ReadBytes(File("copy/Small.IDX"));

  const TkvToolRun run = Run({"check", File("copy/Small.KV2")});
  // Exit code 1 means that check ran and found something. Refused commands give 2, as the usage
  // tests below show.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out, "ok\n");
  EXPECT_THAT(run.out, ContainsRegex(damage.finding)) << run.out;
  EXPECT_EQ(run.err, "");
  // Read-only: not one byte changed.
  EXPECT_EQ(ReadBytes(File("copy/Small.KV2")), kv2);
  EXPECT_EQ(ReadBytes(File("copy/Small.IDX")), idx);
  EXPECT_EQ(Ok({"check", table}), "ok\n");
}

// The offsets are fixed for blocks of 4096 bytes. kSmallSchema names no block size, so these cases
// depend on the default and on the field and index layout staying as they are. RecordCount raises
// the stored 600 by one, which is why the finding must mention 601.
INSTANTIATE_TEST_SUITE_P(
    Damages, KvtoolDamageTest,
    ::testing::Values(
        Damage{"HeaderSignature", "KV2", [](std::vector<char>& b) { b[0] = 'X'; }, "Small.KV2: file header unreadable"},
        Damage{"RecordCount", "KV2", [](std::vector<char>& b) { SetU32(b, 40, U32(b, 40) + 1); }, "601"},
        Damage{"DataChainCycle", "KV2",
               [](std::vector<char>& b) {
                 // The second data block links back to the first.
                 const std::uint32_t first = U32(b, 68);
                 // A block number times 4096 is the block's place in the file, and the link to the
                 // next block lies 24 bytes into it. The number is widened before the
                 // multiplication so that the product cannot wrap at 32 bits.
                 const std::uint32_t second = U32(b, std::size_t{first} * 4096 + 24);
                 // A walk along the chain now goes first, second, first again, and would not end
                 // unless check notices a block it has already seen.
                 SetU32(b, std::size_t{second} * 4096 + 24, first);
               },
               "[Ll]oop|[Cc]ycle|twice|again"},
        Damage{"IndexNodeSignature", "IDX",
               [](std::vector<char>& b) {
                 const std::uint32_t headerBlock = U32(b, 108);
                 // The sum 1828 + 4 * 2 is byte 1836 of the header block, entry 2 in a list of
                 // four-byte block numbers. It gives the block where the index tree starts.
                 const std::uint32_t root = U32(b, std::size_t{headerBlock} * 4096 + 1828 + 4 * 2);
                 // One wrong byte at the start of the root node is enough. The finding is matched
                 // by the file name alone, so its wording may change freely.
                 b[std::size_t{root} * 4096] = 'X';
               },
               "Small.IDX"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadUsage {
  const char* name;
  std::vector<std::string> args;  // "$T" is the table, "$D" a good data file, "$S" a good schema
  const char* message;
};

void PrintTo(const BadUsage& value, std::ostream* os) { *os << value.name; }

class KvtoolUsageTest : public KvtoolTableTest, public ::testing::WithParamInterface<BadUsage> {};

TEST_P(KvtoolUsageTest, BadUsageExitsTwoWithAMessage) {
  const std::string table = Create("Small", kSmallSchema);
  const std::string data = Write("rows.csv", "ID,Title,Small\n" + SmallRows(1, 3));
  const std::string schema = Write("s.json", kSmallSchema);
  std::vector<std::string> args;
  // Each argument is copied, so the placeholders are replaced in the copy and the shared test case
  // stays as it is.
  for (std::string arg : GetParam().args) {
    if (arg == "$T") arg = table;
    if (arg == "$D") arg = data;
    if (arg == "$S") arg = schema;
    // A "$/" at the start stands for the test's directory, so "$/none.csv" becomes a path there
    // without the file being created. Searching backwards from position 0 finds a match at the
    // very start or none.
    if (arg.rfind("$/", 0) == 0) arg = File(arg.substr(2));
    args.push_back(arg);
  }
  const TkvToolRun run = Run(args);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  // Refusals go to stderr and leave stdout empty, so a caller that reads the output does not take
  // a message for data.
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(GetParam().message)) << run.err;
  // Nothing a refused command touched changed the table.
  EXPECT_EQ(Ok({"dump", table}), "ID,Title,Small\n");
}

// Apart from the one mistake, the arguments of a case are valid. CommitEveryZero names a real
// table and a good data file, and CreateOverExisting a good schema, so the refusal can be pinned
// on the zero and on the existing table.
INSTANTIATE_TEST_SUITE_P(
    Usage, KvtoolUsageTest,
    ::testing::Values(
        BadUsage{"InfoWithoutFile", {"info"}, "FILE is required"},
        BadUsage{"UnknownOption", {"dump", "$T", "--colour"}, "colour"},
        BadUsage{"BadFormat", {"dump", "$T", "--format", "xml"}, "xml"},
        BadUsage{"UnknownIndex", {"dump", "$T", "--index", "ByNothing"}, "no index \"ByNothing\""},
        BadUsage{"CheckMissingFile", {"check", "$/Missing.KV2"}, "does not exist"},
        BadUsage{"InfoMissingFile", {"info", "$/Missing.KV2"}, "Missing.KV2"},
        BadUsage{"NotATableName", {"info", "$/bad*name.KV2"}, "is not a table name"},
        BadUsage{"MissingData", {"load", "$T", "$/none.csv"}, "cannot read"},
        BadUsage{"CommitEveryZero", {"load", "$T", "$D", "--commit-every", "0"}, "commit-every"},
        BadUsage{"CreateOverExisting", {"create", "$T", "--schema", "$S"}, "already exists"},
        BadUsage{"CreateWithoutSchema", {"create", "$/New.KV2"}, "--schema is required"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ID column is valid and the second is not, so the message must give the position, counted
// from 1, as well as the name. The line is that of the header, not of the data row below it.
TEST_F(KvtoolTableTest, UnknownColumnIsRefusedBeforeAnyRow) {
  const std::string table = Create("Small", kSmallSchema);
  const TkvToolRun run = Run({"load", table, Write("cols.csv", "ID,Name\n1,x\n")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("line 1: column 2 (\"Name\") names no field of table Small"));
}

struct BadSchema {
  const char* name;
  const char* schema;
  const char* message;
};

void PrintTo(const BadSchema& value, std::ostream* os) { *os << value.name; }

class KvtoolSchemaTest : public KvtoolTableTest, public ::testing::WithParamInterface<BadSchema> {};

TEST_P(KvtoolSchemaTest, MalformedSchemaNamesTheKeyAndCreatesNothing) {
  // The target table is new in each case, so a file found afterwards can only come from this
  // command.
  const TkvToolRun run = Run({"create", File("New.KV2"), "--schema", Write("s.json", GetParam().schema)});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(GetParam().message)) << run.err;
  EXPECT_FALSE(std::filesystem::exists(File("New.KV2")));
  // The IDX file is tested too, so that a create that fails half way cannot leave a second file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(File("New.IDX")));
}

// Most messages begin with the path to the faulty key, counting from zero, so fields[0] is the
// first field. In DuplicateField "a" clashes with "A", which shows that field names ignore case,
// and the later one is blamed. RecordTooLong has no single faulty key, so its message starts with
// "schema: ".
INSTANTIATE_TEST_SUITE_P(
    Schemas, KvtoolSchemaTest,
    ::testing::Values(
        BadSchema{"NotJson", R"({"fields": [)", "is not valid JSON"},
        BadSchema{"NotAnObject", "[1]", "schema: expected an object, found an array"},
        BadSchema{"NoFields", R"({"blockSize": 4096})", "fields: is required"},
        BadSchema{"EmptyFields", R"({"fields": []})", "fields: a table needs at least one field"},
        BadSchema{"UnknownKey", R"({"fields": [{"name": "A", "type": "kvtInt32", "colour": 1}]})",
                  "fields[0].colour: unknown key"},
        BadSchema{"UnknownType", R"({"fields": [{"name": "A", "type": "kvtInt"}]})",
                  "fields[0].type: \"kvtInt\" is not a field type"},
        BadSchema{"UnitsMissing", R"({"fields": [{"name": "A", "type": "kvtShortString"}]})",
                  "fields[0].units: is required"},
        BadSchema{"UnitsNotANumber", R"({"fields": [{"name": "A", "type": "kvtInt32", "units": "ten"}]})",
                  "fields[0].units: expected a whole number, found a string"},
        BadSchema{"DefaultOutOfRange", R"({"fields": [{"name": "A", "type": "kvtByte", "default": "300"}]})",
                  "fields[0].default: Field \"A\" (kvtByte): \"300\" is outside 0 to 255"},
        BadSchema{"DefaultOnAutoInc", R"({"fields": [{"name": "A", "type": "kvtAutoInc", "default": "1"}]})",
                  "fields[0].default: a kvtAutoInc field takes no default"},
        BadSchema{"BlockSize", R"({"blockSize": 5000, "fields": [{"name": "A", "type": "kvtInt32"}]})",
                  "blockSize: 5000 is not a block size"},
        BadSchema{"DuplicateField",
                  R"({"fields": [{"name": "A", "type": "kvtInt32"}, {"name": "a", "type": "kvtInt32"}]})",
                  "fields[1]: "},
        BadSchema{"IndexFieldUnknown",
                  R"({"fields": [{"name": "A", "type": "kvtInt32"}], "indexes": [{"name": "X", "fields": ["B"]}]})",
                  "indexes[0].fields[0]: \"B\" names no field"},
        BadSchema{"IndexFileUnknown",
                  R"({"fields": [{"name": "A", "type": "kvtInt32"}],
                      "indexes": [{"name": "X", "fields": ["A"], "file": "IX2"}]})",
                  "indexes[0].file: \"IX2\" is the extension of no file"},
        BadSchema{"UniqueNotBoolean",
                  R"({"fields": [{"name": "A", "type": "kvtInt32"}],
                      "indexes": [{"name": "X", "fields": ["A"], "unique": "yes"}]})",
                  "indexes[0].unique: expected true or false, found a string"},
        BadSchema{"NameWithoutWindows1252Form", R"({"fields": [{"name": "日", "type": "kvtInt32"}]})",
                  "fields[0].name: \"日\" has a character without a Windows-1252 form"},
        BadSchema{"RecordTooLong",
                  R"({"fields": [{"name": "A", "type": "kvtNullString", "units": 5000}]})", "schema: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tabulon::test
