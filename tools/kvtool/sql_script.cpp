/*
 * Splits a text into SQL statements and runs them in order through the engine interface, printing
 * rows or a count for each. Every statement is converted to Windows-1252 and parsed here before
 * the engine gets the same bytes. The engine's reply then decides the output: a nonzero first word
 * is a cursor whose records are printed, zero means a write whose count follows. An optional
 * transaction spans the whole run, and the stop helper rolls it back when a statement cannot be
 * converted, does not parse or fails.
 */
#include "sql_script.h"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>
#include <iostream>

#include "base/result_codes.h"
#include "base/texts.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "record_printer.h"
#include "table_access.h"
#include "sql/kvsql.h"
#include "sql/kvsql_scanner.h"
#include "storage/dictionary_stream.h"

namespace tabulon::kvtool {

// Uses the scanner of the statement language, so that its tokens decide where a statement ends.
// For "A;;B" the first ";" at 1 yields "A" and moves start to 2, the second finds no token and
// moves start to 3, and the end yields "B".
std::vector<std::string> SplitSqlScript(std::string_view script) {
  std::vector<std::string> statements;
  TKVSQLScanner scanner;
  scanner.SetSource(script);
  std::size_t start = 0;
  bool tokens = false;
  for (;;) {
    const TCocoRToken token = scanner.Scan();
    if (token.kind == tkEOF || token.kind == tkSemicolon) {
      // The last piece runs to the end of the script instead of the last token, so text after that
      // token stays with its statement.
      const std::size_t end = token.kind == tkEOF ? script.size() : token.position.pos;
      if (tokens) statements.emplace_back(script.substr(start, end - start));
      if (token.kind == tkEOF) break;
      start = token.position.pos + token.position.len;
      tokens = false;
      continue;
    }
    tokens = true;
  }
  return statements;
}

namespace {

// Copies the bytes because a word in a reply need not be aligned. There is no bounds check: the
// caller must know that at + 4 bytes are there.
std::uint32_t Word(const std::vector<std::byte>& reply, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, reply.data() + at, 4);
  return v;
}

// Prints a result cursor's records and closes it.
void PrintResult(TkvBaseServerEngine& engine, const TkvCaller& caller, const std::vector<std::byte>& reply,
                 bool json) {
  // A result reply is the cursor number (4 bytes), the dictionary stream, and 5 closing bytes that
  // are left out here. It must hold at least 9 bytes; one of 109 gives a stream of 100.
  const std::uint32_t cursor = Word(reply, 0);
  TkvDataDictionary layout;
  LoadDictionary(layout, std::span(reply).subspan(4, reply.size() - 4 - 5));
  // BLOB contents are read through the same cursor as the records, so the cursor has to stay open
  // until the printer has finished.
  TkvRecordPrinter printer(layout, json, "sql", [&](std::uint64_t number) {
    std::string text;
    if (const std::int32_t code = ReadBlobBase64(engine, caller, cursor, number, text); code != result::Success) {
      FailWith("sql", "reading a BLOB of the result: " + os::EscapeControls(os::Cp1252ToUtf8(GetResultText(code))));
    }
    return text;
  });
  printer.Begin();
  engine.SetToBegin(caller, cursor);
  std::vector<std::byte> records;
  const std::uint32_t length = static_cast<std::uint32_t>(layout.RecordLength());
  for (;;) {
    std::uint32_t got = 0;
    std::int32_t first = 0;
    if (engine.RecordGetBatch(caller, cursor, 256, length, records, got, first) != result::Success) break;
    // Records lie back to back at a fixed length: with length 40, record 2 starts at byte 80. They
    // are printed before first is tested, so rows that arrive together with an end code are not
    // lost. An empty batch also ends the loop, which could otherwise repeat without progress.
    for (std::uint32_t i = 0; i < got; ++i) printer.Record(std::span(records).subspan(std::size_t{i} * length, length));
    if (first != result::Success || got == 0) break;
  }
  printer.End();
  engine.CursorClose(caller, cursor);
}

// The verb of a write, for its count line.
std::string Verb(const TkvSqlStatement& statement) {
  // A statement with neither insert nor update set counts as a DELETE, so this is meant for
  // statements whose reply carries no cursor.
  if (statement.insert) return "INSERT";
  if (statement.update) return "UPDATE";
  return "DELETE";
}

std::string Shown(std::string_view stored) { return os::EscapeControls(os::Cp1252ToUtf8(stored)); }

}  // namespace

int RunSqlScript(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t databaseId,
                 const std::vector<std::string>& statements, const TkvSqlScriptOptions& options) {
  bool transaction = false;
  // Shared exit for a statement that stops the script. The answer of the rollback is ignored, so
  // the exit code stays that of the first failure.
  auto stop = [&](int code) {
    if (transaction) engine.EndTransactionRollback(caller, databaseId);
    std::cout.flush();
    return code;
  };
  if (options.singleTransaction) {
    const std::int32_t code = engine.StartTransaction(caller, databaseId, false);
    if (code != result::Success) {
      std::cerr << "kvtool sql: cannot start the transaction: " << Shown(GetResultText(code)) << " (result " << code
                << ")\n";
      return kExitError;
    }
    // Set only once the start has succeeded, so stop does not roll back a transaction that was
    // never begun.
    transaction = true;
  }
  bool first = true;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    std::string text;
    if (!os::Utf8ToCp1252(statements[i], text).ok) {
      std::cerr << "kvtool sql: statement " << i + 1 << " holds a character the server's code page cannot hold\n";
      return stop(kExitError);
    }
    // The tool parses first so that a fault in the text shows its listing.
    TKVSQL parser;
    // Parser and engine both get the Windows-1252 bytes, which is why the listing is converted
    // back to UTF-8 for printing.
    parser.genListWhen = glOnError;
    if (!parser.Parse(text)) {
      std::cerr << "kvtool sql: statement " << i + 1 << " does not parse:\n" << os::Cp1252ToUtf8(parser.Listing());
      return stop(kExitFinding);
    }
    std::vector<std::byte> reply;
    std::int32_t code = 0;
    std::vector<std::string> plan;
    if (options.plan) {
      // Prepared, so that the statement's plan can be read after the run;
      // the tool sets no time-out of its own.
      std::uint32_t statement = 0;
      code = engine.SQLAlloc(caller, databaseId, std::numeric_limits<std::int32_t>::max(), statement);
      if (code == result::Success) {
        code = engine.SQLPrepare(caller, statement, text, reply);
        if (code == result::Success) code = engine.SQLExec(caller, statement, 0, reply);
        // Asked before SQLFree gives up the identifier. It is read after a failed run too, but
        // then not printed, since the error branch returns first.
        plan = options.plan(statement);
        engine.SQLFree(caller, statement);
      }
    } else {
      code = engine.SQLExecDirect(caller, databaseId, 0, 0, text, reply);
    }
    if (code != result::Success) {
      std::string why = GetResultText(code);
      // An error reply may carry its own text: a length word and exactly that many bytes, such as
      // 20 followed by 20 bytes in a reply of 24. Any other shape keeps the general text of the
      // code. The size test comes first so that Word stays inside the reply.
      if (reply.size() >= 4 && Word(reply, 0) + 4 == reply.size()) {
        why.assign(reinterpret_cast<const char*>(reply.data() + 4), reply.size() - 4);
      }
      std::cerr << "kvtool sql: statement " << i + 1 << " failed (result " << code << "): " << Shown(why) << "\n";
      return stop(kExitError);
    }
    if (!first) std::cout << "\n";
    first = false;
    if (options.plan && options.json) {
      nlohmann::json lines = nlohmann::json::array();
      // Shown makes the line UTF-8, which dump() requires: it throws on invalid bytes.
      for (const std::string& line : plan) lines.push_back(Shown(line));
      std::cout << nlohmann::json{{"plan", lines}}.dump() << "\n";
    } else if (options.plan) {
      for (const std::string& line : plan) std::cout << "plan: " << Shown(line) << "\n";
    }
    if (Word(reply, 0) != 0) {
      PrintResult(engine, caller, reply, options.json);
    } else if (options.json) {
      std::cout << "{\"affected\": " << Word(reply, 4) << "}\n";
    } else {
      std::cout << Verb(*parser.Statement()) << " " << Word(reply, 4) << "\n";
    }
  }
  if (transaction) {
    // From here on nothing goes through stop: a failed commit is reported and returned directly,
    // without a rollback request.
    transaction = false;
    const std::int32_t code = engine.EndTransactionCommit(caller, databaseId);
    if (code != result::Success) {
      std::cerr << "kvtool sql: the commit failed: " << Shown(GetResultText(code)) << " (result " << code << ")\n";
      return kExitError;
    }
  }
  std::cout.flush();
  return kExitSuccess;
}

}  // namespace tabulon::kvtool
