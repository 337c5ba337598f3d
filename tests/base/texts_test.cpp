/*
 * Checks the text tables against fixed expectations: the number and order of ids in each table,
 * the exact set of result codes, the wording of selected texts, the answer for missing ids, and
 * the 127-byte cut made by GetResultText. The tests only read the tables and share no changing
 * state, so their order does not matter. An id is looked up together with its table, since the
 * same number can have a text in one table and none in another. Adding or removing a text means
 * updating the counts here, and for a result code the ranges as well.
 */
#include "base/texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tabulon {
namespace {

// What one table must report: the name TableName gives for it and the number of ids TextIds
// returns.
struct TableCase {
  TkvTextTable table;
  std::string_view name;
  std::size_t count;
};

// The counts add up to 844, the total checked at the end of the first test. A table left out of
// this list would not be examined by that test.
constexpr TableCase kTables[] = {
    {TkvTextTable::SrMgr, "KVSRMGR_STRINGS", 6},
    {TkvTextTable::Server, "KV_SERVER_STRINGS", 89},
    {TkvTextTable::General, "KV_GENERAL_STRINGS", 58},
    {TkvTextTable::Result, "KV_RESULT_STRINGS", 545},
    {TkvTextTable::ServerCmp, "KV_SERVER_CMP_STRINGS", 11},
    {TkvTextTable::Winsock, "KV_WINSOCK_ERROR_STRINGS", 51},
    {TkvTextTable::Client, "KV_CLIENT_STRINGS", 23},
    {TkvTextTable::Dataset, "KV_DATASET_ERROR_STRINGS", 61},
};

TEST(TextsTest, EveryTableHasItsCountOfUniqueAscendingIdsWithTexts) {
  std::size_t total = 0;
  for (const auto& t : kTables) {
    SCOPED_TRACE(std::string(t.name));
    EXPECT_EQ(TableName(t.table), t.name);
    const auto ids = TextIds(t.table);
    EXPECT_EQ(ids.size(), t.count);
    total += ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) {
        // Strictly less than rejects a repeated id as well as one out of order.
        EXPECT_LT(ids[i - 1], ids[i]) << "ids must be unique and ascending";
      }
      EXPECT_TRUE(HasText(t.table, ids[i]));
      const std::string_view text = GetText(t.table, ids[i]);
      EXPECT_FALSE(text.empty()) << "id " << ids[i];
      for (char c : text) {
        // The cast matters where char is signed: a byte of 0x80 or more would be negative there
        // and would be mistaken for a control character below 0x20.
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << "control character in id " << ids[i];
      }
    }
  }
  EXPECT_EQ(total, 844u);
}

// The result table holds exactly the codes of the 22 categories.
TEST(TextsTest, ResultTableHoldsExactlyTheCategoryCodes) {
  // Both ends of a pair belong to the range, so 0x2101 to 0x210B gives 11 codes. The gaps count as
  // much as the codes: 0x2304 lies between two ranges and must have no text. Expanded, the pairs
  // give 545 codes, 481 before the engine's own and 64 of those, which matches the count for the
  // result table in kTables.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
      {0x2101, 0x210B}, {0x2201, 0x220B}, {0x2301, 0x2303}, {0x2305, 0x2309}, {0x2401, 0x2406},
      {0x2501, 0x2518}, {0x251A, 0x251D}, {0x2601, 0x2617}, {0x2701, 0x2748}, {0x274A, 0x2752},
      {0x2801, 0x2814}, {0x2901, 0x2908}, {0x2A01, 0x2A14}, {0x2B01, 0x2B0D}, {0x2B0F, 0x2B16},
      {0x2B21, 0x2B23}, {0x2B27, 0x2B27}, {0x2B32, 0x2B35}, {0x2B64, 0x2B69}, {0x2C01, 0x2C0B},
      {0x2C0D, 0x2C0E}, {0x2D01, 0x2D02}, {0x2E01, 0x2E7A}, {0x2E96, 0x2EA1}, {0x2EAA, 0x2EB9},
      {0x2F01, 0x2F08}, {0x3001, 0x3006}, {0x3101, 0x3106}, {0x3201, 0x3207}, {0x3209, 0x320C},
      {0x3301, 0x3306}, {0x3401, 0x3403}, {0x3501, 0x350E}, {0x3510, 0x351A},
      // the engine's own codes
      {0x3C00, 0x3C03}, {0x3C06, 0x3C0C}, {0x3C13, 0x3C13}, {0x3C20, 0x3C22}, {0x3C31, 0x3C31},
      {0x3C33, 0x3C35}, {0x3C3D, 0x3C49}, {0x3C50, 0x3C59}, {0x3C60, 0x3C67}, {0x3C77, 0x3C79},
      {0x3C80, 0x3C81}, {0x3C90, 0x3C91}, {0x3C94, 0x3C94}, {0x3C97, 0x3C97}, {0x3C9A, 0x3C9A},
      {0x3CA0, 0x3CA2}, {0x3CD2, 0x3CD2}};
  std::set<std::uint32_t> expected;
  for (auto [first, last] : ranges) {
    // The comparison includes last, so a pair with equal ends such as 0x2B27 still adds its one
    // code.
    for (auto c = first; c <= last; ++c) expected.insert(c);
  }
  const auto ids = TextIds(TkvTextTable::Result);
  // Comparing whole sets reports a missing code as well as a surplus one. Order is lost in a set,
  // but the first test checks it.
  EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()), expected);
}

TEST(TextsTest, LooksUpTextsOfEveryTable) {
  // Texts are expected exactly as stored: placeholders such as %s and %5.4f stay unfilled, and the
  // doubled quotes in the Client text stay doubled.
  const struct {
    TkvTextTable table;
    std::uint32_t id;
    std::string_view text;
  } cases[] = {
      {TkvTextTable::SrMgr, 5, "Invalid ZQString resource"},
      {TkvTextTable::Server, 0, "INTERNAL: TbtdFileInfo record contains invalid data"},
      {TkvTextTable::Server, 200,
       "Cannot open table %s. It was created with version %5.4f of Korvid, which is newer than this "
       "server's version (%5.4f)."},
      {TkvTextTable::General, 0x72,
       "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and "
       "decimal places have been specified."},
      {TkvTextTable::General, 0x180, "Winsock communications: Unexpected Winsock error %d/$%x [%s]"},
      {TkvTextTable::General, 0x1B0, "Sequential Access Index"},
      {TkvTextTable::ServerCmp, 0x501, "Korvid: %s [$%x/%d]"},
      {TkvTextTable::ServerCmp, 0x50A, "Parameter %s must be specified for %s."},
      {TkvTextTable::Winsock, 10039, "The destination address is required for this operation"},
      {TkvTextTable::Winsock, 11004, "Valid name, but no data record of requested type"},
      {TkvTextTable::Client, 1104, "The MasterSource property of ''%s'' must be linked to a DataSource"},
      {TkvTextTable::Dataset, 0xD53C, "Table %s passed to TkvBaseDatabase.StartTransactionWith is not active."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(GetText(c.table, c.id), c.text);
  }
}

// Codes that the engine answers by number; their texts must stay as quoted.
TEST(TextsTest, ResultCodesAnsweredByNumberHaveTheirTexts) {
  // These codes are mostly decimal while the ranges above are hexadecimal: 8705 is 0x2201 and
  // 15411 is 0x3C33. The comparison is exact, including the small first letter of 10012 and the
  // absent full stop of 10048.
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {8705, "At beginning of table."},
      {8706, "At end of table."},
      {8708, "Record/Key deleted."},
      {8709, "No current record."},
      {8710, "Could not find record."},
      {8712, "Could not find object."},
      {9487, "Too many indexes on table."},
      {9729, "Key violation."},
      {9732, "Field value required."},
      {9997, "Index does not exist."},
      {10002, "Invalid field transformation."},
      {10009, "Name not unique in this context."},
      {10012, "invalid restructure operation."},
      {10014, "Unknown database."},
      {10018, "The alias references a directory that does not exist."},
      {10019, "Translate Error. Value out of bounds."},
      {10020, "Cannot set cursor of one table to another."},
      {10021, "Bookmarks do not match table."},
      {10023, "Invalid index descriptor."},
      {10024, "Table does not exist."},
      {10027, "Index already exists."},
      {10031, "Table is open."},
      {10035, "Index is being used to order table."},
      {10036, "Unknown user name or password."},
      {10038, "Invalid field name."},
      {10039, "Invalid table name."},
      {10048, "Invalid index type"},
      {10241, "Record locked by another user."},
      {10245, "File is locked."},
      {10253, "Table cannot be opened for exclusive use."},
      {10256, "A user transaction is already in progress."},
      {10257, "No user transaction is currently in progress."},
      {10498, "Insufficient table rights for operation. Password required."},
      {10501, "Database is read only."},
      {10756, "Operation not applicable."},
      {10763, "Table is read only."},
      {10764, "No associated index."},
      {12039, "Server is incompatible version."},
      {13058, "BLOB has been modified."},
      {13060, "Table already exists."},
      {15411, "KV SERVER ERROR: Record accessed is deleted"},
      {15443,
       "KV SERVER ERROR: The transaction was corrupt due to an earlier failure and has been rolled back. No "
       "commit took place."},
      {15444, "KV SERVER ERROR: The server-side filter timed out."},
      {15459, "The server is not started and cannot process requests."},
      {15504, "Unknown client or client may be in process of being removed."},
      {15505, "Unknown session or session may be in process of closing."},
      {15508, "Unknown database or database may be in process of closing."},
      {15511, "Unknown cursor or cursor may be in process of closing."},
      {0x2A08, "Message ID of reply does not match expected message ID."},
      {0x3001, "Capability not supported."},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    // The codes are signed here and table ids are unsigned; all listed codes are positive, so the
    // cast keeps their value.
    EXPECT_EQ(GetText(TkvTextTable::Result, static_cast<std::uint32_t>(code)), text);
  }
}

TEST(TextsTest, MissingIdsGiveEmptyText) {
  // The result ids sit at the edges of the ranges: 0x2304 and 0x2749 are single gaps between two
  // ranges, and 0x3CD3 follows the last code, 0x3CD2.
  const std::pair<TkvTextTable, std::uint32_t> cases[] = {
      {TkvTextTable::Server, 114},   // exists only in the general table (0x72)
      {TkvTextTable::Server, 181},
      {TkvTextTable::Server, 201},
      {TkvTextTable::Result, 0},
      {TkvTextTable::Result, 0x2304},
      {TkvTextTable::Result, 0x2749},
      {TkvTextTable::Result, 0x3CD3},
      {TkvTextTable::Winsock, 10000},
      {TkvTextTable::SrMgr, 0},
      {TkvTextTable::SrMgr, 7},
      {TkvTextTable::Dataset, 0xFFFFFFFFu},
  };
  for (const auto& [table, id] : cases) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(HasText(table, id));
    EXPECT_TRUE(GetText(table, id).empty());
  }
  // 114 is 0x72, the id that the Server table lacks above. Finding it here shows that the miss
  // depended on the table and not on the number.
  EXPECT_TRUE(HasText(TkvTextTable::General, 114));
}

TEST(TextsTest, ResultTextIsCutTo127Bytes) {
  // 0x3C80 is the longest result text (129 bytes).
  const std::string_view full = GetText(TkvTextTable::Result, 0x3C80);
  // Without a text longer than the limit, the next comparison would pass even if nothing were cut.
  // From 129 bytes the last two are dropped.
  ASSERT_GT(full.size(), 127u);
  EXPECT_EQ(GetResultText(0x3C80), full.substr(0, 127));
  for (auto id : TextIds(TkvTextTable::Result)) {
    const std::string_view text = GetText(TkvTextTable::Result, id);
    // substr stops at the end of the text, so for texts of 127 bytes or fewer this expects the
    // whole text.
    EXPECT_EQ(GetResultText(static_cast<std::int32_t>(id)), text.substr(0, 127));
  }
  EXPECT_EQ(GetResultText(0x2737), "Invalid table name.");
  EXPECT_EQ(GetResultText(0), "");
  // The sign is not dropped: 10039 has a text, as the line for 0x2737 shows, but its negative has
  // none.
  EXPECT_EQ(GetResultText(-10039), "");
}

}  // namespace
}  // namespace tabulon
