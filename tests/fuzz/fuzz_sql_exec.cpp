// Fuzz target for SQL execution: the input drives a grammar-aware generator
// of statements (selections, conditions, grouping, ordering, writes,
// parameter marks, joins of every kind, derived tables and sub-queries of
// every form) over two seeded tables; each statement is prepared, given
// parameters from the input, executed and its result walked to the end, on
// an engine in this process. A first byte with its low bit
// set takes the rest of the input as the statement text itself.
//
// No input may crash, hang or leak; every failure must be a result code
// with its text in the reply. Writes run inside a client transaction that
// is rolled back after each input, so inputs do not see each other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "engine/api/wire_records.h"
#include "engine/server_engine.h"
#include "sql/sql_engine.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"

namespace {

using namespace tabulon;

// The input, read a byte at a time; zeros once it runs out.
class Bytes {
 public:
  // Keeps the pointer without copying, so the input must outlive this object. A null pointer with
  // size 0 is valid, because Next() then returns before touching data_.
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Past the end the position stays put and the result is 0. The generator relies on this: a run
  // of zeros picks "ID" in Field(), no condition in Where() and plain "T" in From(), so text
  // generation ends soon after the input does.
  unsigned Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Spends one byte whatever n is, and none when n is 0. A byte of 14 with n = 11 gives 3. One
  // byte can't choose beyond 255, so larger choices would need more than one.
  unsigned Pick(unsigned n) { return n == 0 ? 0 : Next() % n; }
  bool Done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Builds statement text by recursive descent, each choice taking a byte from the shared input.
// Only the shape is steered towards valid SQL: names, types and qualifiers may not fit together,
// and the engine may refuse the result as long as it says why.
class Generator {
 public:
  explicit Generator(Bytes& in) : in_(in) {}

  // Picks 9 and 10 both land in the default, so the general SELECT comes up twice as often as each
  // other form. With no bytes left the result is "UPDATE T SET ID = NULL".
  std::string Statement() {
    switch (in_.Pick(11)) {
      case 0: return "UPDATE T SET " + Set() + Where();
      case 1: return "DELETE FROM T" + Where();
      case 2: return "INSERT INTO T (ID, G, N, S) VALUES (" + Expr(1) + ", " + Expr(1) + ", " + Expr(1) + ", " + Expr(1) + ")";
      // Adding 1000 keeps the copied keys clear of the seeded IDs, 0 to 39.
      case 3: return "INSERT INTO T (ID, G, N, S) SELECT ID + 1000, G, N, S FROM T" + Where();
      // Order(3) matches the three selected columns: G and the two aggregates.
      case 4: return "SELECT G, " + Aggregate() + ", " + Aggregate() + " FROM T" + Where() + " GROUP BY G" +
                     (in_.Pick(2) ? " HAVING " + Aggregate() + " > " + Literal() : "") + Order(3);
      case 5: return std::string(in_.Pick(2) ? "NOINDEX " : "") + (in_.Pick(2) ? "NOREDUCE " : "") + "SELECT " +
                     Aggregate() + " FROM T" + Where();
      case 6: {
        // A join is a statement of its own.
        const std::string from = From(0);
        // Each entry of kJoins contains " JOIN ", so a text without it came from the branches that
        // start with "T". The first character is then a table name, and the statement becomes
        // "TABLE T".
        return from.find(" JOIN ") != std::string::npos ? from : "TABLE " + from.substr(0, 1);
      }
      case 7: return "INSERT INTO T (ID, G, N) SELECT " + Field() + ", " + Field() + ", " + Field() + " FROM " + From(0) +
                     Where();
      // MAX keeps the correlated sub-query to one value per row of T, however many rows of U
      // match.
      case 8: return "UPDATE T SET N = (SELECT MAX(U.N) FROM U WHERE U.ID = T.ID)" + Where();
      default: {
        std::string s = std::string(in_.Pick(4) == 0 ? "NOINDEX " : "") + "SELECT " + (in_.Pick(3) == 0 ? "DISTINCT " : "");
        const unsigned n = 1 + in_.Pick(4);
        for (unsigned i = 0; i < n; ++i) s += (i ? ", " : "") + Expr(0) + (in_.Pick(3) == 0 ? " AS C" + std::to_string(i) : "");
        return s + " FROM " + From(0) + Where() + Order(n);
      }
    }
  }

  // Counts the "?" marks as Expr() writes them. Read it only after Statement() has returned, when
  // it decides how many parameter values are made up.
  int params = 0;

 private:
  // Two of the five qualifiers are empty, so two fifths of byte picks modulo 5 leave the name
  // bare. "U." and "D1." are chosen without looking at the FROM list, so a reference may have
  // nothing to resolve to.
  std::string Field() {
    static const char* const kFields[] = {"ID", "G", "N", "X", "S", "A", "D", "B"};
    static const char* const kQualifiers[] = {"", "", "T.", "U.", "D1."};
    return std::string(kQualifiers[in_.Pick(5)]) + kFields[in_.Pick(8)];
  }
  // A FROM list: tables, joins of every kind (UNION ones refused), chains,
  // derived tables.
  std::string From(int depth) {
    // The order matters: the code below selects by position which joins take a condition, and the
    // chained join draws only from the first five.
    static const char* const kJoins[] = {" JOIN ", " INNER JOIN ", " LEFT JOIN ", " RIGHT OUTER JOIN ", " FULL JOIN ",
                                         " NATURAL JOIN ", " NATURAL LEFT JOIN ", " CROSS JOIN ", " UNION JOIN "};
    auto operand = [&](const char* name) -> std::string {
      // The depth test bounds the recursion through From(): derived tables can nest two levels, at
      // depths 0 and 1, and operands at depth 2 are plain names.
      if (depth < 2 && in_.Pick(5) == 0) {
        return "(SELECT " + Field() + ", " + Field() + " FROM " + From(depth + 1) + Where() + ") " + name +
               (in_.Pick(2) ? " (ID, G)" : "");
      }
      return name;
    };
    switch (in_.Pick(6)) {
      case 0: return "T";
      case 1: return "T, U" + std::string(in_.Pick(2) ? ", " + operand("D1") : "");
      default: {
        const unsigned kind = in_.Pick(9);
        std::string s = operand("T") + kJoins[kind] + operand("U");
        // Kinds 0 to 4 and UNION JOIN (8) get USING or ON; the NATURAL and CROSS joins (5 to 7)
        // take neither. Cond(2) starts part of the way to the depth limit, which keeps ON
        // conditions short.
        if (kind < 5 || kind == 8) {
          s += in_.Pick(3) == 0 ? " USING (ID)" : " ON " + Cond(2);
        }
        // Limited to the first five joins because an ON clause always follows here.
        if (in_.Pick(3) == 0) s += std::string(kJoins[in_.Pick(5)]) + "U D1 ON D1.ID = " + Field();
        return s;
      }
    }
  }
  // A sub-query of one column, sometimes correlated.
  std::string SubQuery() {
    // The inner condition reaches the outer query only when Field() yields a name that belongs
    // there, such as "T.G"; a bare name can resolve to U itself.
    return "(SELECT " + std::string(in_.Pick(2) ? "U.N" : "MAX(U.G)") + " FROM U" +
           (in_.Pick(2) ? " WHERE U.G = " + Field() : "") + ")";
  }
  std::string Literal() {
    // Includes edge cases on purpose of coverage: the largest 64-bit signed integer, an exponent
    // without digits, an empty string and LIKE wildcards. Pick(14) must stay equal to the number
    // of entries.
    static const char* const kLiterals[] = {"0", "1", "-7", "2.5", "'a'", "'B%'", "''", "TRUE", "DATE '2020-01-03'",
                                            "9223372036854775807", "1e", "'x_y'", "NULL", "INTERVAL '2' DAY"};
    const unsigned i = in_.Pick(14);
    // Entry 12, NULL, is replaced by 3, so this method doesn't produce a NULL literal; Set()
    // writes its own.
    return i == 12 ? "3" : kLiterals[i];
  }
  // Each nested call passes depth + 1, and beyond 3 only a field name is returned, so the
  // recursion ends. Cond() shares the same counter, which also bounds the loop between the two
  // through CASE WHEN.
  std::string Expr(int depth) {
    if (depth > 3) return Field();
    switch (in_.Pick(13)) {
      case 0:
      case 1:
      case 2: return Field();
      case 3:
      case 4: return Literal();
      case 5: {
        static const char* const kOps[] = {" + ", " - ", " * ", " / ", " || "};
        return "(" + Expr(depth + 1) + kOps[in_.Pick(5)] + Expr(depth + 1) + ")";
      }
      case 6: {
        static const char* const kOne[] = {"UPPER", "LOWER", "CHAR_LENGTH", "ABS", "ROUND", "CEILING", "FLOOR",
                                           "EXP", "LOG"};
        return std::string(kOne[in_.Pick(9)]) + "(" + Expr(depth + 1) + ")";
      }
      case 7: return "SUBSTRING(" + Expr(depth + 1) + " FROM " + Expr(depth + 1) + " FOR " + Expr(depth + 1) + ")";
      case 8: return "CASE WHEN " + Cond(depth + 1) + " THEN " + Expr(depth + 1) + " ELSE " + Expr(depth + 1) + " END";
      case 9: return "COALESCE(" + Expr(depth + 1) + ", " + Expr(depth + 1) + ")";
      case 10:
        ++params;
        return "?";
      case 11: return in_.Pick(2) ? SubQuery() : "-" + Field();
      default: return "-" + Field();
    }
  }
  // Picks 8 and 14 have no case and fall to the default. Past the depth limit a plain comparison
  // ends the recursion, as the field name does in Expr().
  std::string Cond(int depth) {
    if (depth > 3) return Field() + " = " + Literal();
    static const char* const kRel[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    switch (in_.Pick(15)) {
      case 9: return Expr(depth + 1) + (in_.Pick(2) ? " NOT IN " : " IN ") + SubQuery();
      case 10: return "EXISTS (SELECT * FROM U WHERE U.ID = " + Field() + ")";
      case 11: return Expr(depth + 1) + kRel[in_.Pick(6)] + (in_.Pick(2) ? "ALL " : "ANY ") + SubQuery();
      case 12: return "UNIQUE (SELECT G, N FROM U WHERE U.ID > " + Field() + ")";
      case 13: return Expr(depth + 1) + " MATCH " + (in_.Pick(2) ? "UNIQUE " : "") + (in_.Pick(2) ? "FULL " : "") + SubQuery();
      case 0: return Expr(depth + 1) + kRel[in_.Pick(6)] + Expr(depth + 1);
      case 1: return Field() + " IS " + (in_.Pick(2) ? "NOT " : "") + "NULL";
      case 2: return Expr(depth + 1) + " BETWEEN " + Literal() + " AND " + Literal();
      case 3: return Field() + (in_.Pick(2) ? " NOT" : "") + " LIKE " + Literal() + (in_.Pick(3) == 0 ? " ESCAPE '\\'" : "") +
                     (in_.Pick(3) == 0 ? " IGNORE CASE" : "");
      case 4: {
        std::string s = Field() + (in_.Pick(3) == 0 ? " NOT IN (" : " IN (");
        const unsigned n = 1 + in_.Pick(12);
        for (unsigned i = 0; i < n; ++i) s += (i ? ", " : "") + Literal();
        return s + ")";
      }
      case 5: return "(" + Cond(depth + 1) + " OR " + Cond(depth + 1) + ")";
      // Needs no brackets of its own: AND binds tighter than OR, and the NOT and IS forms bracket
      // their operand.
      case 6: return Cond(depth + 1) + " AND " + Cond(depth + 1);
      case 7: return "NOT (" + Cond(depth + 1) + ")";
      default: return "(" + Cond(depth + 1) + ") IS " + (in_.Pick(2) ? "UNKNOWN" : "TRUE");
    }
  }
  std::string Where() { return in_.Pick(4) == 0 ? "" : " WHERE " + Cond(0); }
  std::string Aggregate() {
    static const char* const kAgg[] = {"COUNT", "MIN", "MAX", "SUM", "AVG"};
    if (in_.Pick(4) == 0) return "COUNT(*)";
    return std::string(kAgg[in_.Pick(5)]) + "(" + (in_.Pick(4) == 0 ? "DISTINCT " : "") + Expr(1) + ")";
  }
  // Ordinals run from 1 to columns + 1, so one of them lies just past the select list. With 3
  // columns the choice is 1 to 4, and 4 names no column.
  std::string Order(unsigned columns) {
    if (in_.Pick(2) == 0) return "";
    std::string s = " ORDER BY ";
    const unsigned n = 1 + in_.Pick(2);
    for (unsigned i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(1 + in_.Pick(columns + 1)) + (in_.Pick(2) ? " DESC" : "");
    return s;
  }
  // Columns are drawn independently, so one statement may assign the same column twice or use a
  // qualified name as the target.
  std::string Set() {
    std::string s;
    const unsigned n = 1 + in_.Pick(3);
    for (unsigned i = 0; i < n; ++i) s += (i ? ", " : "") + Field() + " = " + (in_.Pick(5) == 0 ? "NULL" : Expr(1));
    return s;
  }

  // A reference, not a copy: the bytes left over after the statement go on to choose the parameter
  // values.
  Bytes& in_;
};

// The engine, client and open database that the inputs share. Building them once keeps each run
// cheap, but it means a run must leave the tables as it found them.
struct World {
  World() {
    // The random suffix keeps fuzzing processes that run side by side out of each other's folder.
    folder = (std::filesystem::temp_directory_path() / ("tabulon_fuzz_sql_" + std::to_string(std::random_device{}()))).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/db");
    TkvServerEngineOptions options;
    options.configDir = folder;
    engine = std::make_unique<TkvServerEngine>(std::move(options));
    engine->SetSQLEngine(&sql);
    engine->Startup();
    std::uint32_t hash = 0;
    engine->ClientAdd("fuzz", "ADMIN", 0, client, hash);
    // Has to follow ClientAdd, which supplies the client number.
    caller = TkvCaller::Client(client);
    engine->DatabaseAddAlias(TkvCaller::Internal(), client, "DB", folder + "/db", false);
    engine->DatabaseOpen(caller, client, "DB", kOpenReadWrite, kShareShared, 0, db);
    TkvDataDictionary d(4096);
    d.SetTableName("T");
    d.AddFieldDesc("ID", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("G", "", kvtInt16, 0, 0, false);
    d.AddFieldDesc("N", "", kvtInt32, 0, 0, false);
    d.AddFieldDesc("X", "", kvtDouble, 0, 0, false);
    d.AddFieldDesc("S", "", kvtShortString, 8, 0, false);
    d.AddFieldDesc("A", "", kvtShortAnsiStr, 8, 0, false);
    d.AddFieldDesc("D", "", kvtStDate, 0, 0, false);
    d.AddFieldDesc("B", "", kvtBoolean, 0, 0, false);
    // Field positions count from 0 in the order added, so 1 is G; byId below uses 0 for ID.
    const std::int32_t byG[] = {1};
    d.AddCompositeIndex("ByG", "", 0, byG, {}, true, true, false);
    engine->BuildTable(caller, db, false, SaveDictionary(d), "T");
    const std::int32_t byId[] = {0};
    // The same dictionary goes on to describe U, giving it T's columns in T's order. The INSERT
    // that fills U without a column list depends on that.
    d.SetTableName("U");
    d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
    engine->BuildTable(caller, db, false, SaveDictionary(d), "U");
    std::vector<std::byte> reply;
    // Row 5, for example, gets G 0, N 1 (35 % 23 - 11), X 5.5, S 'w1', A 'V2' and B TRUE. Each G
    // value covers eight rows, which gives grouping and duplicate keys something to work on. D is
    // left out of the list.
    for (int i = 0; i < 40; ++i) {
      const std::string row = "INSERT INTO T (ID, G, N, X, S, A, B) VALUES (" + std::to_string(i) + ", " +
                              std::to_string(i % 5) + ", " + std::to_string(i * 7 % 23 - 11) + ", " +
                              std::to_string(i) + ".5, 'w" + std::to_string(i % 4) + "', 'V" + std::to_string(i % 3) +
                              "', " + (i % 2 ? "TRUE" : "FALSE") + ")";
      // No client transaction is open yet, so the seeded rows are outside what later inputs roll
      // back.
      engine->SQLExecDirect(caller, db, 0, 0, row, reply);
    }
    // U: every other row of T under other keys.
    engine->SQLExecDirect(caller, db, 0, 0, "INSERT INTO U SELECT ID * 2, G, N + 1, X, S, A, D, B FROM T WHERE ID < 30",
                          reply);
  }
  // The engine stays to the end of the process (thread-local state of its
  // locks goes before static objects do); only the files go.
  ~World() {
    kept = engine.release();
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Volatile, so that the store is kept and the engine stays reachable.
  static inline TkvServerEngine* volatile kept = nullptr;
  std::string folder;
  TkvSqlEngine sql;
  std::unique_ptr<TkvServerEngine> engine;
  std::uint32_t client = 0;
  std::uint32_t db = 0;
  TkvCaller caller = TkvCaller::Client(0);
};

// Built on the first call, so only the first input pays for the setup; the destructor removes the
// folder at process exit.
World& TheWorld() {
  static World world;
  return world;
}

// A failure reply must be a 4-byte length followed by exactly that many bytes: a text of 10 bytes
// needs a reply of 14. A huge length wraps length + 4 to at most 3, which can't equal a size
// already known to be 4 or more.
void CheckFailureReply(std::int32_t code, const std::vector<std::byte>& reply, const char* step) {
  if (code == result::Success) return;
  std::uint32_t length = 0;
  if (reply.size() >= 4) std::memcpy(&length, reply.data(), 4);
  if (reply.size() < 4 || length + 4 != reply.size()) {
    std::fprintf(stderr, "%s failed with %d without its text in the reply\n", step, code);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  Bytes in(data, size);
  std::string text;
  int params = 0;
  // In raw mode params stays 0, so a text with its own "?" marks is executed without any values
  // set.
  if (size > 0 && (data[0] & 1) != 0) {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    in = Bytes(nullptr, 0);
  } else {
    // Drops the byte that chose the mode, so that it doesn't also choose the statement form.
    in.Next();
    Generator generator(in);
    text = generator.Statement();
    params = generator.params;
  }
  TkvServerEngine& engine = *w.engine;
  std::vector<std::byte> reply;
  // Aborts on failure because without a transaction this input's writes would remain for the next
  // one.
  if (engine.StartTransaction(w.caller, w.db, false) != result::Success) std::abort();
  std::uint32_t statement = 0;
  if (engine.SQLAlloc(w.caller, w.db, 2000, statement) != result::Success) std::abort();
  // Refusal is an acceptable outcome here; the handle is still freed and the transaction still
  // rolled back below.
  std::int32_t code = engine.SQLPrepare(w.caller, statement, text, reply);
  CheckFailureReply(code, reply, "prepare");
  if (code == result::Success) {
    if (params > 0) {
      std::vector<TkvSqlParameter> parameters;
      for (int i = 0; i < params; ++i) {
        TkvSqlParameter p;
        // Parameter numbers start at 1.
        p.number = static_cast<std::uint16_t>(i + 1);
        const unsigned kind = in.Pick(3);
        if (kind == 0) {
          p.fieldType = kvtInt32;
          // Maps a byte to -100 up to 155, so negative values and values outside the seeded keys
          // both occur.
          const std::int32_t v = static_cast<std::int32_t>(in.Next()) - 100;
          p.value.resize(4);
          std::memcpy(p.value.data(), &v, 4);
        } else if (kind == 1) {
          p.fieldType = kvtShortString;
          // A length byte of 1, then one character from 'a' to 'c'.
          p.value = {std::byte{1}, static_cast<std::byte>('a' + in.Pick(3))};
        } else {
          p.fieldType = kvtInt32;
          p.isNull = true;
        }
        parameters.push_back(std::move(p));
      }
      const std::vector<std::byte> block = WriteSqlParameterBlock(parameters);
      code = engine.SQLSetParams(w.caller, statement, static_cast<std::uint16_t>(params), block, reply);
      CheckFailureReply(code, reply, "set parameters");
    }
    // Runs even if setting the parameters failed; the execution must then succeed or report its
    // own error text.
    code = engine.SQLExec(w.caller, statement, 0, reply);
    CheckFailureReply(code, reply, "execute");
    // The first 4 bytes of a successful reply are taken as the cursor; 0 means there is no result
    // to walk.
    std::uint32_t cursor = 0;
    if (code == result::Success && reply.size() >= 4) std::memcpy(&cursor, reply.data(), 4);
    if (cursor != 0) {
      std::vector<std::byte> record;
      engine.SetToBegin(w.caller, cursor);
      int guard = 0;
      // The guard stops the walk after 100000 records, so a cursor that keeps returning rows can't
      // hold up the run.
      while (engine.RecordGetNext(w.caller, cursor, kLockNone, record) == result::Success && ++guard < 100000) {
      }
      if (engine.CursorClose(w.caller, cursor) != result::Success) std::abort();
    }
  }
  // The cursor, if any, is closed before its statement is freed, and both are done before the
  // rollback.
  if (engine.SQLFree(w.caller, statement) != result::Success) std::abort();
  engine.EndTransactionRollback(w.caller, w.db);
  return 0;
}
