// TkvSqlHost: what the SQL engine needs of a server engine beyond the
// operation interface. The local engine implements it; the SQL engine finds
// it on the engine a statement was allocated for and answers 0x3001 when
// that engine has none.
//
// The SQL engine does its table work through TkvBaseServerEngine as the
// statement's client (opening, reading, changing records, transactions), so
// names, rights, locks and extenders apply to it as to any client. What it
// asks here is only what a client cannot ask: the frame of a whole
// statement, the work tables it builds its results in, their sort, reading
// a key range in one step, room in temporary storage for what a statement
// keeps in memory, and the trace of statement rewriting.
//
// Every operation answers a result code and never throws; identifiers are
// resolved among the caller's objects only, as in TkvBaseServerEngine.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/base_server_engine.h"
#include "engine/api/caller.h"

namespace tabulon {

// What a statement knows of its database and client.
struct TkvSqlDatabaseInfo {
  std::string name;                // the database's name (alias, or folder name)
  std::string userId;              // the client's user id
  std::uint32_t clientVersion = 0;
  bool readOnly = false;
  // The engine's local date and time when asked (days since 1899-12-30).
  double localNow = 0;
};

// A sort field of SortRecords: field number and direction (0 ascending, 1
// descending).
struct TkvSqlSortField {
  std::uint32_t field = 0;
  std::uint8_t direction = 0;
};

class TkvSqlHost {
 public:
  TkvSqlHost() = default;
  TkvSqlHost(const TkvSqlHost&) = delete;
  TkvSqlHost& operator=(const TkvSqlHost&) = delete;
  virtual ~TkvSqlHost() = default;

  // Runs work under the frame of the database: 15459 while the engine is
  // not Started; the database resolved among caller's objects (15508) and
  // activated, so that its client's padlock is held until work returns and
  // the database cannot be freed meanwhile; the calling thread's deadline
  // set to timeoutMs (0: no limit) for the run. An exception from work is
  // turned into its result code.
  virtual std::int32_t RunInDatabase(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                                     const std::function<std::int32_t()>& work) = 0;

  // The database's name and read-only state, and its client's user id and
  // version.
  virtual std::int32_t DescribeDatabase(const TkvCaller& caller, std::uint32_t databaseId,
                                        TkvSqlDatabaseInfo& info) = 0;

  // Builds a simple table (temporary, no content locking, in the engine's
  // temporary storage) from dictionary (stream form; it must have no index
  // but the sequential one, else server error 192) and opens a cursor on it
  // in the database, listed among the client's cursors: a result set when
  // resultSet is set, else a plain simple cursor. The cursor is writable;
  // what is written to the table is part of no transaction. The table goes
  // with its last cursor.
  virtual std::int32_t CreateSimpleTable(const TkvCaller& caller, std::uint32_t databaseId,
                                         std::span<const std::byte> dictionary, bool resultSet,
                                         std::uint32_t& cursorId) = 0;

  // "SortRecords": sorts the cursor's table in place by up to 16 fields
  // (simple cursors, and stored-table cursors on the sequential index that
  // hold their table exclusively and are writable; 0x3001 for any other,
  // with nothing changed). The cursor is left before the first record.
  virtual std::int32_t SortRecords(const TkvCaller& caller, std::uint32_t cursorId,
                                   std::span<const TkvSqlSortField> fields) = 0;

  // As "RecordGetBatch", and with the bookmark of each record read
  // (bookmarkSize bytes each, back to back, in records' order).
  virtual std::int32_t RecordGetBatchMarked(const TkvCaller& caller, std::uint32_t cursorId,
                                            std::uint32_t countWanted, std::uint32_t recordLength,
                                            std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                                            std::uint32_t& bookmarkSize, std::uint32_t& countGot,
                                            std::int32_t& firstError) = 0;

  // "SwitchToIndex" (when the cursor follows another index), "SetRange"
  // with start and end (record images; an empty key is an open end) and a
  // first "RecordGetBatch" (with bookmarks when wanted, as
  // RecordGetBatchMarked) in one operation, for the key look-ups of a
  // statement's joins. The rest of a range longer than countWanted comes
  // from the batch operations. Answers what the first refusing step answers;
  // firstError is the code that stopped the batch (8706 at the range's end).
  virtual std::int32_t ReadKeyRange(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t indexNumber,
                                    const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end,
                                    std::uint32_t countWanted, std::uint32_t recordLength, bool withBookmarks,
                                    std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                                    std::uint32_t& bookmarkSize, std::uint32_t& countGot,
                                    std::int32_t& firstError) = 0;

  // Holds bytes of the temporary storage for what a statement keeps in
  // memory (the kept results of its sub-queries): 0x3C13 when the storage
  // cannot take them beside the pages of simple tables parked there and
  // what is held already (nothing is held then). ReleaseTemporary gives
  // bytes back. Thread-safe.
  virtual std::int32_t ReserveTemporary(std::uint64_t bytes) = 0;
  virtual void ReleaseTemporary(std::uint64_t bytes) = 0;

  // Whether the trace of statement rewriting is written, and one write of
  // it (a whole statement's trace at once). Failures to write are the
  // host's to note; they never fail a statement.
  virtual bool SqlTraceOn() const = 0;
  virtual void WriteSqlTrace(std::string_view text) = 0;
};

}  // namespace tabulon
