// The plumbing of the differential tests: Tabulon's engine with the SQL
// engine (SqlFixture) beside SQLite (sqlite_peer.h), the SQLite text of a
// statement rendered from our parsed tree (sqlite_mapping.h), and the
// comparisons: rows as multisets by column position (or in order under a
// total ORDER BY), writes by the tables after.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/kvsql.h"
#include "sql_exec_fixture.h"
#include "sqlite_mapping.h"
#include "sqlite_peer.h"

namespace tabulon::test {

class SqlDifferentialFixture : public SqlFixture {
 protected:
  std::string SqliteText(const std::string& text) {
    TKVSQL parser;
    if (!parser.Parse(text)) {
      ADD_FAILURE() << "does not parse: " << text << "\n" << parser.Listing();
      return {};
    }
    const std::string out = mapping.Render(*parser.Statement());
    EXPECT_FALSE(out.empty()) << "no SQLite form for " << text;
    return out;
  }

  // Our rows (as texts) against SQLite's for text, with parameters bound
  // on the SQLite side.
  void CompareRows(const std::string& text, std::vector<std::string> got, bool ordered,
                   const std::vector<TkvSqlValue>& parameters = {}) {
    const std::string liteText = SqliteText(text);
    if (liteText.empty()) return;
    std::vector<std::string> expected = lite.Rows(liteText, parameters);
    if (!ordered) {
      got = Sorted(got);
      expected = Sorted(expected);
    }
    EXPECT_EQ(got, expected) << text << "\nSQLite: " << liteText;
  }

  void Compare(const std::string& text, bool ordered) {
    SqlResult ours = Run(text);
    ASSERT_EQ(ours.code, result::Success) << text << "\n" << ours.error;
    // Date columns show quoted on the SQLite side.
    for (std::size_t c = 0; c < static_cast<std::size_t>(ours.layout.FieldCount()); ++c) {
      if (ours.layout.Field(static_cast<std::int32_t>(c)).type != kvtStDate) continue;
      for (auto& row : ours.rows) {
        if (!row[c].IsNull()) row[c] = TkvSqlValue::Text(ValueText(row[c]));
      }
    }
    CompareRows(text, ours.Texts(), ordered);
  }

  // Runs each write on both sides and compares the tables after each.
  void CompareWrites(const std::vector<const char*>& writes, const std::vector<std::string>& tables) {
    for (const char* text : writes) {
      const std::string liteText = SqliteText(text);
      SqlResult r = Run(text);
      ASSERT_EQ(r.code, result::Success) << text << "\n" << r.error;
      lite.Exec(liteText);
      for (const std::string& table : tables) Compare("SELECT ID, G, N, X, S, A, B FROM " + table, false);
    }
  }

  Sqlite lite;
  TkvSqliteMapping mapping{{{"S", "BINARY"}, {"A", "TABULON"}}};
};

}  // namespace tabulon::test
