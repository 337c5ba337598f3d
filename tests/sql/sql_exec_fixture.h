// A started engine with the SQL engine attached, a database "DB1" and a
// seeded table "T", and helpers that run statements and read their results
// back through the engine's cursor operations, as a client does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/api/wire_records.h"
#include "engine/database_test_util.h"
#include "sql/sql_engine.h"
#include "sql/sql_value.h"
#include "storage/dictionary_stream.h"
#include "storage/field_value.h"

namespace tabulon::test {

// "T": ID (unique), G (small domain, indexed), N and X (numbers with nulls),
// S (bytes order, indexed) and A (the installation's collation), D (dates),
// B (booleans). About a tenth of the nullable values are null.
inline TkvDataDictionary SeedLayout(const std::string& name = "T") {
  TkvDataDictionary d(4096);
  d.SetTableName(name);
  // The order of these calls fixes the field numbers, ID 0 to B 7, which the index arrays below
  // and SeedRecord use as plain numbers. A field added in the middle shifts them all.
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  d.AddFieldDesc("G", "", kvtInt16, 0, 0, false);
  d.AddFieldDesc("N", "", kvtInt32, 0, 0, false);
  d.AddFieldDesc("X", "", kvtDouble, 0, 0, false);
  d.AddFieldDesc("S", "", kvtShortString, 12, 0, false);
  d.AddFieldDesc("A", "", kvtShortAnsiStr, 12, 0, false);
  d.AddFieldDesc("D", "", kvtStDate, 0, 0, false);
  d.AddFieldDesc("B", "", kvtBoolean, 0, 0, false);
  // Indexes name their fields by position: 0 is ID, 1 is G, 4 is S.
  const std::int32_t byId[] = {0};
  const std::int32_t byG[] = {1};
  const std::int32_t byS[] = {4};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByG", "", 0, byG, {}, true, true, false);
  d.AddCompositeIndex("ByS", "", 0, byS, {}, true, true, false);
  return d;
}

// One row before it is encoded for either engine. An empty optional stands for SQL NULL; id has
// none because it is the unique key.
struct SeedRow {
  std::int32_t id = 0;
  std::optional<std::int32_t> g, n;
  std::optional<double> x;
  std::optional<std::string> s, a;
  std::optional<std::int32_t> d;  // days since 1600-01-01
  std::optional<bool> b;
};

// Rows from a seed: small domains, duplicates, short ASCII texts of both
// cases, about 10% nulls.
inline std::vector<SeedRow> SeedRows(std::size_t count, unsigned seed) {
  // The standard fixes this generator's output, and plain remainders are used instead of library
  // distributions, whose results may differ between implementations. The rows are therefore the
  // same everywhere.
  std::mt19937 random(seed);
  // The value is drawn by the caller before this draws the chance of null, so a null uses up as
  // many numbers as a value: 14 for each row. Adding or reordering a field changes all the rows
  // after it.
  auto maybe = [&](auto value) -> std::optional<decltype(value)> {
    if (random() % 10 == 0) return std::nullopt;
    return value;
  };
  // The list has pairs differing in case alone, the empty text, and words holding the LIKE signs _
  // and %. The remainder by 15 below must match its length, and the words must fit the 12
  // characters of S and A.
  static const char* const kWords[] = {"apple", "Apple", "banana", "b", "B", "cherry", "", "date", "Elder", "fig",
                                       "a_b", "a%c", "kiwi", "Kiwi", "zz"};
  std::vector<SeedRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    SeedRow r;
    r.id = static_cast<std::int32_t>(i + 1);
    r.g = maybe(static_cast<std::int32_t>(random() % 7));
    r.n = maybe(static_cast<std::int32_t>(random() % 41) - 20);
    // The cast to int comes before the subtraction, which would wrap in the generator's unsigned
    // type. Results run from -125 to 125 in steps of 0.125, which binary floating point holds
    // exactly, so sums do not depend on the order of the rows.
    r.x = maybe(static_cast<double>(static_cast<int>(random() % 2001) - 1000) / 8.0);
    r.s = maybe(std::string(kWords[random() % 15]));
    r.a = maybe(std::string(kWords[random() % 15]));
    // Moves the day count to the 1600 epoch, then adds 0 to 59 days: 2020-01-01 up to 2020-02-29.
    r.d = maybe(static_cast<std::int32_t>(DaysFromCivil(2020, 1, 1) - kStDateEpoch + random() % 60));
    r.b = maybe(random() % 2 == 0);
    rows.push_back(std::move(r));
  }
  return rows;
}

inline std::vector<std::byte> SeedRecord(const TkvDataDictionary& layout, const SeedRow& r) {
  std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
  // Null values are never stored below, so a field left out keeps the state set here and must read
  // back as null.
  layout.ClearRecord(record);
  auto put = [&](std::int32_t field, const TkvSqlValue& value) {
    // A non-fatal check, because a fatal one needs a function returning void; zero means the value
    // was stored.
    EXPECT_EQ(StoreFieldValue(value, layout.Field(field), record, layout), 0);
  };
  // The numbers are field positions in SeedLayout. A layout with other indexes works here, one
  // with other fields does not.
  put(0, TkvSqlValue::Int(r.id));
  if (r.g) put(1, TkvSqlValue::Int(*r.g));
  if (r.n) put(2, TkvSqlValue::Int(*r.n));
  if (r.x) put(3, TkvSqlValue::Float(*r.x));
  if (r.s) put(4, TkvSqlValue::Text(*r.s));
  if (r.a) put(5, TkvSqlValue::Text(*r.a));
  if (r.d) put(6, TkvSqlValue::Date(*r.d));
  if (r.b) put(7, TkvSqlValue::Bool(*r.b));
  return record;
}

// A value as text, the same for Tabulon and SQLite sides of a comparison.
inline std::string ValueText(const TkvSqlValue& v) {
  char buffer[64];
  switch (v.kind) {
    case TkvSqlKind::Null: return "NULL";
    // SQLite has no boolean type and yields 1 or 0, so booleans take that form.
    case TkvSqlKind::Boolean: return v.boolean ? "1" : "0";
    case TkvSqlKind::Integer: return std::to_string(v.integer);
    case TkvSqlKind::Float:
      // A whole float prints like an integer, 3.0 as 3, so it does not matter which of the two
      // types an engine gives a result. The bound keeps the cast in range and sends infinities to
      // the branch below.
      if (v.number == std::floor(v.number) && std::fabs(v.number) < 1e15) return std::to_string(static_cast<long long>(v.number));
      // Twelve digits hide differences in the last bits: 0.1 + 0.2 prints as 0.3.
      std::snprintf(buffer, sizeof buffer, "%.12g", v.number);
      return buffer;
    // The quotes keep an empty text apart from NULL and the text 1 apart from the number 1.
    case TkvSqlKind::Text: return "'" + v.text + "'";
    case TkvSqlKind::Date: {
      // A date value counts days from 1600, so the epoch is added back before conversion, the
      // reverse of what SeedRows does.
      const TkvCivilDate c = CivilFromDays(v.integer + kStDateEpoch);
      std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
      return buffer;
    }
    default: return "?";
  }
}

// What Read makes of one reply. A failure fills code and error; a success fills either the cursor,
// layout and rows, or just the counts when cursor is 0.
struct SqlResult {
  std::int32_t code = 0;
  std::string error;                    // the reply's text on failure
  bool hasCursor = false;
  std::uint32_t cursor = 0;
  TkvDataDictionary layout;
  std::vector<std::vector<TkvSqlValue>> rows;
  std::uint32_t affected = 0;
  std::uint32_t recordCount = 0;

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + ValueText(row[i]);
      out.push_back(line);
    }
    return out;
  }
};

class SqlFixture : public DatabaseFixture {
 protected:
  void SetUp() override {
    // Attached before the base SetUp, so that the engine already has its SQL part when it starts.
    engine.SetSQLEngine(&sql);
    DatabaseFixture::SetUp();
    Alias("DB1", Folder("db1"));
    db = Open("DB1");
  }
  void TearDown() override {
    DatabaseFixture::TearDown();
    // Detached after the base has shut down. The sql member is destroyed before the base class's
    // members, so the engine must not keep a pointer to it.
    engine.SetSQLEngine(nullptr);
  }

  void Seed(const std::vector<SeedRow>& rows, const std::string& name = "T") { Seed(rows, SeedLayout(name)); }
  // A table of layout (the seed layout's fields, any indexes) with rows.
  void Seed(const std::vector<SeedRow>& rows, const TkvDataDictionary& layout) {
    const std::string name = layout.TableName();
    ASSERT_EQ(engine.BuildTable(caller, db, true, SaveDictionary(layout), name), result::Success);
    std::uint32_t cursor = 0;
    ASSERT_EQ(OpenTable(db, name, cursor), result::Success);
    // The batch call takes one buffer with the records end to end, each RecordLength bytes long.
    std::vector<std::byte> all;
    for (const SeedRow& r : rows) {
      const std::vector<std::byte> record = SeedRecord(layout, r);
      all.insert(all.end(), record.begin(), record.end());
    }
    ASSERT_EQ(engine.StartTransaction(caller, db, false), result::Success);
    std::vector<std::int32_t> results;
    ASSERT_EQ(engine.RecordInsertBatch(caller, cursor, static_cast<std::uint32_t>(rows.size()), all,
                                       static_cast<std::uint32_t>(layout.RecordLength()), results),
              result::Success);
    // The batch reports on each record separately, so the overall code is not enough to know that
    // all the rows went in.
    for (std::int32_t r : results) ASSERT_EQ(r, result::Success);
    ASSERT_EQ(engine.EndTransactionCommit(caller, db), result::Success);
    ASSERT_EQ(engine.CursorClose(caller, cursor), result::Success);
  }

  // Reads a reply and, with a result cursor, every row of it (then closes
  // the cursor unless keep is set).
  SqlResult Read(std::int32_t code, const std::vector<std::byte>& reply, bool direct, bool keep = false) {
    SqlResult r;
    r.code = code;
    // Copies the bytes because a number may start at any offset. It does not check the size, so
    // the length of the reply must be tested before each use.
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      std::memcpy(&v, reply.data() + at, 4);
      return v;
    };
    if (code != result::Success) {
      // The length must account for the whole reply: a text of 3 bytes makes a reply of 7.
      // Anything else is reported as a malformed failure.
      if (reply.size() >= 4 && u32(0) + 4 == reply.size()) {
        r.error.assign(reinterpret_cast<const char*>(reply.data() + 4), reply.size() - 4);
      } else {
        ADD_FAILURE() << "a failure's reply is not a length and a text (" << reply.size() << " bytes)";
      }
      return r;
    }
    if (reply.size() < 12) {
      ADD_FAILURE() << "short reply: " << reply.size();
      return r;
    }
    r.cursor = u32(0);
    if (r.cursor == 0) {
      r.affected = u32(4);
      r.recordCount = u32(8);
      EXPECT_EQ(reply.size(), 12u);
      return r;
    }
    r.hasCursor = true;
    // Direct execution always answers with a live flag and a row count at the end; a prepared run
    // does so from version 21000 on.
    const bool liveAndCount = direct || version >= 21000;
    const std::size_t tail = liveAndCount ? 5 : 4;
    // The dictionary fills what lies between the cursor id and the tail. With a direct reply of
    // 100 bytes that is 100 - 4 - 5 = 91 bytes from offset 4.
    LoadDictionary(r.layout, std::span(reply).subspan(4, reply.size() - 4 - tail));
    if (liveAndCount) {
      EXPECT_EQ(reply[reply.size() - 5], std::byte{0}) << "results are never live";
      r.recordCount = u32(reply.size() - 4);
    }
    EXPECT_EQ(engine.SetToBegin(caller, r.cursor), result::Success);
    std::vector<std::byte> record;
    std::int32_t step = 0;
    while ((step = engine.RecordGetNext(caller, r.cursor, kLockNone, record)) == result::Success) {
      std::vector<TkvSqlValue> row;
      for (const TkvFieldDesc& f : r.layout.Fields()) row.push_back(LoadFieldValue(f, record, r.layout));
      r.rows.push_back(std::move(row));
    }
    // The loop stops on any code but Success; without this check a read error would pass for a
    // shorter result.
    EXPECT_EQ(step, result::AtEndOfTable);
    if (liveAndCount) {
      EXPECT_EQ(r.recordCount, r.rows.size());
    }
    // With keep set the caller owns the open cursor and has to close r.cursor.
    if (!keep) {
      EXPECT_EQ(engine.CursorClose(caller, r.cursor), result::Success);
    }
    return r;
  }

  SqlResult Run(const std::string& text, bool keep = false) {
    std::vector<std::byte> reply;
    const std::int32_t code = engine.SQLExecDirect(caller, db, 0, 0, text, reply);
    return Read(code, reply, true, keep);
  }
  // Expects success and answers the rows as texts.
  std::vector<std::string> Rows(const std::string& text) {
    // Rows come in the order the cursor gives them, so a test expecting several rows needs an
    // ORDER BY or Sorted.
    SqlResult r = Run(text);
    EXPECT_EQ(r.code, result::Success) << text << "\n" << r.error;
    return r.Texts();
  }

  std::uint32_t Alloc(std::int32_t timeoutMs = 0) {
    std::uint32_t id = 0;
    EXPECT_EQ(engine.SQLAlloc(caller, db, timeoutMs, id), result::Success);
    return id;
  }
  std::int32_t Prepare(std::uint32_t statement, const std::string& text, std::vector<std::byte>* out = nullptr) {
    std::vector<std::byte> reply;
    const std::int32_t code = engine.SQLPrepare(caller, statement, text, reply);
    // The reply is handed out on failure too, so a test can examine the error text.
    if (out != nullptr) *out = reply;
    return code;
  }
  SqlResult Exec(std::uint32_t statement, bool keep = false) {
    std::vector<std::byte> reply;
    const std::int32_t code = engine.SQLExec(caller, statement, 0, reply);
    // Passing false for direct makes Read choose the form of the tail by version.
    return Read(code, reply, false, keep);
  }

  // Runs text as a prepared statement; plan receives the lines of its plan.
  SqlResult RunPrepared(const std::string& text, std::vector<std::string>& plan) {
    const std::uint32_t statement = Alloc();
    EXPECT_EQ(Prepare(statement, text), result::Success) << text;
    SqlResult r = Exec(statement);
    EXPECT_EQ(r.code, result::Success) << text << "\n" << r.error;
    plan.clear();
    // The plan belongs to the statement, so it is asked for after the run and before the statement
    // is freed.
    EXPECT_EQ(sql.Plan(caller, statement, plan), result::Success);
    EXPECT_EQ(engine.SQLFree(caller, statement), result::Success);
    return r;
  }

  TkvSqlEngine sql;
  std::uint32_t db = 0;
  // Tells Read which form of reply to expect; it does not itself change what the engine sends.
  std::uint32_t version = kServerVersion;
};

// A parameter of a block.
inline TkvSqlParameter IntParameter(std::uint16_t number, std::int32_t value) {
  TkvSqlParameter p;
  p.number = number;
  p.fieldType = kvtInt32;
  p.value.resize(4);
  std::memcpy(p.value.data(), &value, 4);
  return p;
}

inline TkvSqlParameter TextParameter(std::uint16_t number, const std::string& value) {
  TkvSqlParameter p;
  p.number = number;
  p.fieldType = kvtShortString;
  // A short string travels as one length byte and then its characters, abc as 3 a b c, so value
  // may hold at most 255.
  p.value.push_back(static_cast<std::byte>(value.size()));
  for (char c : value) p.value.push_back(static_cast<std::byte>(c));
  return p;
}

}  // namespace tabulon::test

namespace tabulon::test {
// Works on its own copy and keeps duplicates, so comparing two sorted lists compares multisets.
// The order is that of the texts, 10 before 9, which is fine as long as both sides use it.
inline std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}
}  // namespace tabulon::test
