// SQLite as the peer of the differential tests: an in-memory database with
// the installation's collator registered as TABULON, case-sensitive LIKE, and
// tables of the seed layout (sql_exec_fixture.h) filled with the same rows
// as Tabulon's.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "os/collation.h"
#include "sql_exec_fixture.h"
#include "storage/storage_settings.h"

namespace tabulon::test {

// SQLite passes both texts as byte counts and pointers with no terminating zero, so the views are
// built from la and lb. The first argument is the pointer given at registration, here null, and
// goes unused.
inline int TabulonCollation(void*, int la, const void* a, int lb, const void* b) {
  return StorageCollator(false).Compare(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(la)),
                                        std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(lb)));
}

// Owns one connection for its lifetime. SQL errors become non-fatal test failures, so the test
// runs on and shows its differences as well.
class Sqlite {
 public:
  Sqlite() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // Registered before any table is made, because column A in Seed declares this collation.
    sqlite3_create_collation(db_, "TABULON", SQLITE_UTF8, nullptr, &TabulonCollation);
    Exec("PRAGMA case_sensitive_like = ON");
  }
  ~Sqlite() { sqlite3_close(db_); }
  void Exec(const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << (error ? error : "?") << "\n" << text;
      // SQLite allocated the message, so its own free must release it; null is allowed.
      sqlite3_free(error);
    }
  }
  // A table of the seed layout named name, with the SQL of its indexes.
  void Seed(const std::vector<SeedRow>& rows, const std::string& name, const std::vector<std::string>& indexes) {
    Exec("DROP TABLE IF EXISTS " + name);
    Exec("CREATE TABLE " + name + " (ID INTEGER NOT NULL, G INTEGER, N INTEGER, X REAL, S TEXT COLLATE BINARY, "
         "A TEXT COLLATE TABULON, D TEXT, B INTEGER)");
    // Each index text must name the table itself. The rows come later, so every insert maintains
    // the indexes.
    for (const std::string& index : indexes) Exec(index);
    Exec("BEGIN");
    for (const SeedRow& r : rows) {
      // Turns an optional field into SQL text: fn formats a present value, an absent one becomes
      // the bare word NULL.
      auto opt = [](const auto& v, auto fn) { return v ? fn(*v) : std::string("NULL"); };
      auto num = [](auto v) { return std::to_string(v); };
      auto text = [](const std::string& s) { return "'" + s + "'"; };
      // 17 significant digits bring a double back exactly. 2.0 prints as "2", which the REAL
      // column turns into a float again.
      auto real = [](double v) {
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", v);
        return std::string(b);
      };
      auto date = [](std::int32_t d) { return "'" + ValueText(TkvSqlValue::Date(d)) + "'"; };
      auto boolean = [](bool v) { return std::string(v ? "1" : "0"); };
      Exec("INSERT INTO " + name + " VALUES (" + std::to_string(r.id) + ", " + opt(r.g, num) + ", " + opt(r.n, num) + ", " +
           opt(r.x, real) + ", " + opt(r.s, text) + ", " + opt(r.a, text) + ", " + opt(r.d, date) + ", " +
           opt(r.b, boolean) + ")");
    }
    Exec("COMMIT");
  }
  // The rows of a query as texts; parameters bind "?" in order (NULL when
  // a value is null).
  std::vector<std::string> Rows(const std::string& text, const std::vector<TkvSqlValue>& parameters = {}) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite prepare: " << sqlite3_errmsg(db_) << "\n" << text;
      return out;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const TkvSqlValue& v = parameters[i];
      // SQLite counts parameters from 1, so parameters[0] binds at 1.
      const int at = static_cast<int>(i + 1);
      if (v.kind == TkvSqlKind::Integer) {
        sqlite3_bind_int64(stmt, at, v.integer);
      } else if (v.kind == TkvSqlKind::Float) {
        sqlite3_bind_double(stmt, at, v.number);
      } else if (v.kind == TkvSqlKind::Text) {
        // SQLITE_TRANSIENT makes SQLite copy the text before the call returns.
        sqlite3_bind_text(stmt, at, v.text.c_str(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt, at);
      }
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) line += "|";
        // The type is that of the stored value, not of the column's declaration. Quotes keep the
        // text 'NULL' apart from a null and '1' from the number: 1|NULL|'a'.
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: line += "NULL"; break;
          case SQLITE_INTEGER: line += std::to_string(sqlite3_column_int64(stmt, i)); break;
          // Floats go through Tabulon's own formatter, so both sides spell the same number alike.
          case SQLITE_FLOAT: line += ValueText(TkvSqlValue::Float(sqlite3_column_double(stmt, i))); break;
          default: line += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))) + "'"; break;
        }
      }
      out.push_back(line);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tabulon::test
