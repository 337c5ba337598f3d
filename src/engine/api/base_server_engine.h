// TkvBaseServerEngine: the server engine's operation interface.
//
// Two engines implement it: the local TkvServerEngine, which owns the
// clients, sessions, databases, tables and cursors, and the remote engine,
// which sends every operation as the request message of the same name to a
// server and unpacks the reply. The command handler and the embedded data
// access layer call only this interface.
//
// Rules every operation follows:
//  - It answers a 32-bit result code, 0 for success, and never throws.
//  - Out-values are written only on success unless the contract says
//    otherwise; on failure they keep what the caller put there.
//  - Identifiers are the 32-bit values the engine issued. An operation that
//    addresses an object takes the caller (caller.h) and resolves every
//    identifier only among the objects of the caller's client: an identifier
//    of another client's object, of a closing object, or of nothing answers
//    the kind's unknown code (client 15504, session 15505, database 15508,
//    cursor 15511). Internal callers may address any client's objects.
//  - An operation that addresses an object answers 15459 while the engine is
//    not Started, except the closing operations (SessionClose, DatabaseClose,
//    CursorClose, ClientRemove) and RecoveryAliasList.
//  - Records whose layout the protocol fixes (statistics, alias and table
//    lists, bookmarks, dictionaries in stream form, batch buffers) travel as
//    bytes in exactly that layout, little-endian, so that the command
//    handler sends them as they are. Texts are Windows-1252 bytes.
//  - Time-outs are milliseconds; 0 (or less) means no limit.
//
// Concurrency and deadlines. Every operation may be called from any thread
// at any time. Operations addressing objects of the same client are
// serialised by that client's padlock: one runs, the others wait for it;
// operations of different clients, the server-information and statistics
// operations, ServerList and the log writers run in parallel with anything.
// The closing operations and RecoveryAliasList never wait for the client's
// work: a busy object is marked and freed when that work ends. The
// operation deadline belongs to the calling thread: an operation starts it
// from the addressed object's time-out (or the time-out it is given), every
// lock wait inside it gets only the time left, and the caller's deadline is
// put back when the operation returns. Work an operation hands to another
// thread (a rebuild) does not carry the deadline along.
//
// operation_catalogue.h names every operation below with its message number
// and log tag, and records how the local engine answers a mode byte outside
// the values the protocol defines.
//
// The declaration order below is the slot order of the interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/read_write_portal.h"
#include "base/state_component.h"
#include "engine/api/caller.h"
#include "engine/api/engine_types.h"

namespace tabulon {

class TkvBaseEngineMonitor;

// One end of a key range for "SetRange". An end whose key is empty is open.
struct TkvKeyRangeEnd {
  std::span<const std::byte> key;  // direct key or record image, per the request's flag
  std::uint32_t fieldCount = 0;    // fields of the index used in comparisons
  std::uint32_t partialLength = 0; // characters of a last text field compared (0 = all)
  bool inclusive = true;           // whether a key equal to this end lies inside
};

class TkvBaseServerEngine : public TkvStateComponent {
 public:
  TkvBaseServerEngine();
  // Monitors still registered drop their link (they are told through the
  // going-away notice of the component base).
  ~TkvBaseServerEngine() override;

  // ---- Server and log ---------------------------------------------------

  // The server names this engine reaches; a local engine answers exactly
  // one, "Direct".
  virtual std::int32_t ServerList(std::vector<std::string>& names) = 0;
  // The event-log writers: write only while an event log is attached,
  // EventLogEnabled is on and the engine is not read-only. Never throw.
  virtual void LogLine(std::string_view text);
  virtual void LogBlock(std::string_view title, std::span<const std::byte> data);
  // format must be one of the program's own texts, never outside input.
  virtual void LogFormattedLine(std::string_view format, std::initializer_list<TkvFormatArg> args);

  // ---- Transactions -----------------------------------------------------

  // "EndTransaction" with commit: commits the database's transaction
  // (10257 when none; 15443 after rolling back one that an earlier failure
  // marked corrupt).
  virtual std::int32_t EndTransactionCommit(const TkvCaller& caller, std::uint32_t databaseId) = 0;
  // "EndTransaction" with rollback: rolls the database's transaction back
  // (10257 when none).
  virtual std::int32_t EndTransactionRollback(const TkvCaller& caller, std::uint32_t databaseId) = 0;
  // "StartTransaction": starts a transaction on the database, or a nested
  // level when one is open; failSafe writes a journal.
  virtual std::int32_t StartTransaction(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe) = 0;
  // "StartTransactionWith": starts a transaction and takes write access to
  // the tables of cursorIds (retried every 10 ms within the deadline; 10241
  // when it never succeeds, and no transaction remains).
  virtual std::int32_t StartTransactionWith(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe,
                                            std::span<const std::uint32_t> cursorIds) = 0;

  // ---- Clients and sessions ---------------------------------------------

  // ClientAdd without version: as ClientAddWithVersion with 41300.
  virtual std::int32_t ClientAdd(std::string_view clientName, std::string_view userId, std::int32_t timeoutMs,
                                 std::uint32_t& clientId, std::uint32_t& passwordHash) = 0;
  // ClientAdd ("AddClientEvent"): makes a client with its first session and
  // answers its identifier and the stored password hash of userId (0 when
  // the server is not secure). On a secure server with users, an unknown
  // userId answers 10036. The engine compares no password: the caller does.
  // clientId is set to 0 first, so a failure leaves it 0.
  // For an engine that reaches a server (the remote engine) passwordHash is
  // also an in-value: the hash the caller computed of the password proves
  // it to the server (it seeds the connection's scrambler), and it comes
  // back unchanged when the server is secure, 0 when it is not, as the
  // local engine answers; a wrong password answers 10036.
  virtual std::int32_t ClientAddWithVersion(std::string_view clientName, std::string_view userId,
                                            std::int32_t timeoutMs, std::uint32_t clientVersion,
                                            std::uint32_t& clientId, std::uint32_t& passwordHash) = 0;
  // ClientRemove ("RemoveClientEvent"): the identifier becomes unknown at
  // once (15504 when it already is); the client and everything it owns are
  // freed now, or, when one of its operations runs, when that ends.
  virtual std::int32_t ClientRemove(const TkvCaller& caller, std::uint32_t clientId) = 0;
  // "ClientSetTimeout": stores the client's time-out.
  virtual std::int32_t ClientSetTimeout(const TkvCaller& caller, std::uint32_t clientId, std::int32_t timeoutMs) = 0;
  // "SessionAdd": the first call after ClientAdd hands out the session made
  // with the client (keeping the client's time-out); later calls make a new
  // session with timeoutMs.
  virtual std::int32_t SessionAdd(const TkvCaller& caller, std::uint32_t clientId, std::int32_t timeoutMs,
                                  std::uint32_t& sessionId) = 0;
  // "SessionCloseInactiveTables": closes every cached table without cursors.
  virtual std::int32_t SessionCloseInactiveTables(const TkvCaller& caller, std::uint32_t clientId) = 0;
  // SessionCount: the number of sessions of the client.
  virtual std::int32_t SessionCount(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t& count) = 0;
  // "SessionGetCurrent": the client's current session.
  virtual std::int32_t SessionGetCurrent(const TkvCaller& caller, std::uint32_t clientId,
                                         std::uint32_t& sessionId) = 0;
  // "SessionClose": frees the session of the client (now, or when the work
  // using it ends). Closing the current session makes the default session
  // current; the default session closes only with its client, so closing it
  // answers success and leaves it open.
  virtual std::int32_t SessionClose(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId) = 0;
  // "SessionSetCurrent": makes the client's session current (15505 for 0 or
  // any identifier that names no live session of the client).
  virtual std::int32_t SessionSetCurrent(const TkvCaller& caller, std::uint32_t clientId,
                                         std::uint32_t sessionId) = 0;
  // "SessionSetTimeout": stores the session's time-out.
  virtual std::int32_t SessionSetTimeout(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId,
                                         std::int32_t timeoutMs) = 0;

  // ---- Aliases and databases --------------------------------------------

  // "DatabaseAddAlias": adds an alias (10009 when the name exists).
  virtual std::int32_t DatabaseAddAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                        std::string_view path, bool checkDisk) = 0;
  // "DatabaseAliasList": one 252-byte entry per alias (name 32, path 220).
  virtual std::int32_t DatabaseAliasList(const TkvCaller& caller, std::uint32_t clientId,
                                         std::vector<std::byte>& entries) = 0;
  // RecoveryAliasList: as DatabaseAliasList, in any engine state and
  // without activating the client.
  virtual std::int32_t RecoveryAliasList(const TkvCaller& caller, std::uint32_t clientId,
                                         std::vector<std::byte>& entries) = 0;
  // "DatabaseChgAliasPath": gives an alias a new path and check-disk flag
  // (10014 for an unknown alias).
  virtual std::int32_t DatabaseChgAliasPath(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                            std::string_view newPath, bool checkDisk) = 0;
  // "DatabaseClose": frees the database now, or when its current work ends.
  virtual std::int32_t DatabaseClose(const TkvCaller& caller, std::uint32_t databaseId) = 0;
  // "DatabaseDeleteAlias": removes an alias (10014 for an unknown alias).
  virtual std::int32_t DatabaseDeleteAlias(const TkvCaller& caller, std::uint32_t clientId,
                                           std::string_view alias) = 0;
  // "DatabaseGetAliasPath": the alias's path; an unknown alias answers
  // success and an empty path.
  virtual std::int32_t DatabaseGetAliasPath(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                            std::string& path) = 0;
  // "DatabaseGetFreespace": free space of the database folder's drive in KB.
  virtual std::int32_t DatabaseGetFreespace(const TkvCaller& caller, std::uint32_t databaseId,
                                            std::uint32_t& freeKb) = 0;
  // "DatabaseModifyAlias": renames an alias and changes its path (empty
  // texts keep the old values).
  virtual std::int32_t DatabaseModifyAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                           std::string_view newName, std::string_view newPath, bool checkDisk) = 0;
  // "DatabaseOpen": opens the alias's folder in the client's current
  // session and answers the database identifier.
  virtual std::int32_t DatabaseOpen(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                    std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs,
                                    std::uint32_t& databaseId) = 0;
  // "DatabaseOpenNoAlias": as DatabaseOpen with a folder path.
  virtual std::int32_t DatabaseOpenNoAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view path,
                                           std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs,
                                           std::uint32_t& databaseId) = 0;
  // "DatabaseSetTimeout": stores the database's time-out.
  virtual std::int32_t DatabaseSetTimeout(const TkvCaller& caller, std::uint32_t databaseId,
                                          std::int32_t timeoutMs) = 0;
  // "DatabaseTableExists": whether the table's main file exists.
  virtual std::int32_t DatabaseTableExists(const TkvCaller& caller, std::uint32_t databaseId,
                                           std::string_view tableName, bool& exists) = 0;
  // "DatabaseTableList": one 48-byte entry per table file matching mask
  // (empty: every table).
  virtual std::int32_t DatabaseTableList(const TkvCaller& caller, std::uint32_t databaseId, std::string_view mask,
                                         std::vector<std::byte>& entries) = 0;
  // DatabaseTableLockedExclusive: whether the cached table is held with the
  // exclusive table lock.
  virtual std::int32_t DatabaseTableLockedExclusive(const TkvCaller& caller, std::uint32_t databaseId,
                                                    std::string_view tableName, bool& locked) = 0;

  // ---- Tables and rebuilds ----------------------------------------------

  // "GetRebuildStatus": the 30-byte status record of a rebuild started by
  // clientId; present is false (and status untouched) when the identifier
  // is unknown. A finished status is answered once and then dropped.
  virtual std::int32_t GetRebuildStatus(const TkvCaller& caller, std::uint32_t rebuildId, std::uint32_t clientId,
                                        std::vector<std::byte>& status, bool& present) = 0;
  // "AddIndex": adds an index described by indexDescriptor (its stream
  // form) to the table, through cursorId when not 0 (it must hold the table
  // exclusively), else by name.
  virtual std::int32_t AddIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                                std::string_view tableName, std::span<const std::byte> indexDescriptor) = 0;
  // "BuildTable": creates the table from the dictionary in stream form
  // (13060 when it exists and overwrite is off).
  virtual std::int32_t BuildTable(const TkvCaller& caller, std::uint32_t databaseId, bool overwrite,
                                  std::span<const std::byte> dictionary, std::string_view tableName) = 0;
  // "DeleteTable": deletes the table's files (success when it does not
  // exist).
  virtual std::int32_t DeleteTable(const TkvCaller& caller, std::uint32_t databaseId,
                                   std::string_view tableName) = 0;
  // "DropIndex": removes an index chosen by name, else by number.
  virtual std::int32_t DropIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                                 std::string_view tableName, std::string_view indexName,
                                 std::uint32_t indexNumber) = 0;
  // "EmptyTable": deletes every record, through cursorId when not 0, else
  // by recreating the named table empty.
  virtual std::int32_t EmptyTable(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                                  std::string_view tableName) = 0;
  // "GetTableAutoIncValue": the table's auto-increment value.
  virtual std::int32_t GetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                            std::uint32_t& value) = 0;
  // "GetTableDictionary": the table's data dictionary in stream form.
  virtual std::int32_t GetTableDictionary(const TkvCaller& caller, std::uint32_t databaseId,
                                          std::string_view tableName, std::vector<std::byte>& dictionary) = 0;
  // "GetTableRecCount": records the cursor sees (range and filter applied).
  virtual std::int32_t GetTableRecCount(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& count) = 0;
  // "GetTableRecCountAsync": starts a background count; answers its
  // rebuild identifier (kNoRebuild when the start failed).
  virtual std::int32_t GetTableRecCountAsync(const TkvCaller& caller, std::uint32_t cursorId,
                                             std::uint32_t& rebuildId) = 0;
  // "OpenTable": opens a cursor on the table along the index chosen by name
  // (when not empty) or number; answers the cursor identifier, the table's
  // dictionary in stream form and the number of the index followed.
  virtual std::int32_t OpenTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                 std::string_view indexName, std::uint32_t indexNumber, std::uint8_t openMode,
                                 std::uint8_t shareMode, std::int32_t timeoutMs, std::uint32_t& cursorId,
                                 std::vector<std::byte>& dictionary, std::uint32_t& cursorIndexNumber) = 0;
  // "PackTable": starts a pack; answers its rebuild identifier.
  virtual std::int32_t PackTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                 std::uint32_t& rebuildId) = 0;
  // "ReindexTable": starts rebuilding one index; answers its rebuild
  // identifier.
  virtual std::int32_t ReindexTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                    std::string_view indexName, std::uint32_t indexNumber,
                                    std::uint32_t& rebuildId) = 0;
  // "RenameTable": renames every file of the table.
  virtual std::int32_t RenameTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view oldName,
                                   std::string_view newName) = 0;
  // "RestructureTable": starts copying the table into newDictionary's
  // layout through fieldMap ("new=old" texts; empty: records as they are);
  // answers its rebuild identifier.
  virtual std::int32_t RestructureTable(const TkvCaller& caller, std::uint32_t databaseId,
                                        std::string_view tableName, std::span<const std::byte> newDictionary,
                                        std::span<const std::string> fieldMap, std::uint32_t& rebuildId) = 0;
  // "SetTableAutoIncValue": sets the table's auto-increment value (a write).
  virtual std::int32_t SetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId,
                                            std::uint32_t value) = 0;
  // "GetTableVersion": the engine version that wrote the table.
  virtual std::int32_t GetTableVersion(const TkvCaller& caller, std::uint32_t databaseId,
                                       std::string_view tableName, std::uint32_t& version) = 0;
  // "IsTableLocked": whether this cursor holds a table lock of exactly the
  // mode lockType maps to.
  virtual std::int32_t IsTableLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                     bool& locked) = 0;
  // "AcqTableLock": takes a client table lock for the cursor.
  virtual std::int32_t AcqTableLock(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType) = 0;
  // "RelTableLock": releases the cursor's client table lock, or all of its
  // table locks. lockType is what the request carries; the release does not
  // depend on it.
  virtual std::int32_t RelTableLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks,
                                    std::uint8_t lockType) = 0;

  // ---- Cursors ----------------------------------------------------------

  // "CursorClone": a new cursor on the same table and index, copying
  // position, range and filter.
  virtual std::int32_t CursorClone(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t openMode,
                                   std::uint32_t& newCursorId) = 0;
  // "CursorClose": frees the cursor now, or when its current work (or the
  // transaction it takes part in) ends.
  virtual std::int32_t CursorClose(const TkvCaller& caller, std::uint32_t cursorId) = 0;
  // "CompareBookmarks": -1, 0 or 1.
  virtual std::int32_t CompareBookmarks(const TkvCaller& caller, std::uint32_t cursorId,
                                        std::span<const std::byte> bookmark1, std::span<const std::byte> bookmark2,
                                        std::int32_t& comparison) = 0;
  // "CopyRecords": copies the records the source sees into the destination.
  virtual std::int32_t CopyRecords(const TkvCaller& caller, std::uint32_t sourceCursorId,
                                   std::uint32_t destinationCursorId, bool copyBlobs) = 0;
  // "DeleteRecords": deletes every record the cursor sees, in one
  // transaction.
  virtual std::int32_t DeleteRecords(const TkvCaller& caller, std::uint32_t cursorId) = 0;
  // "GetBookmark": the bookmark of the cursor's position (key length + 24
  // bytes).
  virtual std::int32_t GetBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                   std::vector<std::byte>& bookmark) = 0;
  // GetBookmarkSize: the size of the cursor's bookmarks.
  virtual std::int32_t GetBookmarkSize(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& size) = 0;
  // "CursorGetBLOBFreeSpace": the listing of free BLOB segments of the
  // table's BLOB files (text).
  virtual std::int32_t CursorGetBLOBFreeSpace(const TkvCaller& caller, std::uint32_t cursorId, bool inMemory,
                                              std::vector<std::byte>& listing) = 0;
  // "OverrideFilter": keeps the current filter aside and sets filter (empty:
  // none).
  virtual std::int32_t OverrideFilter(const TkvCaller& caller, std::uint32_t cursorId,
                                      std::span<const std::byte> filter, std::int32_t timeoutMs) = 0;
  // "ResetRange": drops the range; the position is kept.
  virtual std::int32_t ResetRange(const TkvCaller& caller, std::uint32_t cursorId) = 0;
  // "RestoreFilter": puts back the filter an override kept aside.
  virtual std::int32_t RestoreFilter(const TkvCaller& caller, std::uint32_t cursorId) = 0;
  // "SetRange": sets the range and moves the cursor to its beginning.
  // directKey says whether the ends' keys are keys or record images.
  virtual std::int32_t SetRange(const TkvCaller& caller, std::uint32_t cursorId, bool directKey,
                                const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end) = 0;
  // "CursorSetTimeout": stores the cursor's time-out.
  virtual std::int32_t CursorSetTimeout(const TkvCaller& caller, std::uint32_t cursorId,
                                        std::int32_t timeoutMs) = 0;
  // "SetToBegin": before the first record (of the range).
  virtual std::int32_t SetToBegin(const TkvCaller& caller, std::uint32_t cursorId) = 0;
  // "SetToBookmark": to the bookmarked position (10021 for a bookmark of
  // another index or a corrupt one).
  virtual std::int32_t SetToBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                                     std::span<const std::byte> bookmark) = 0;
  // "SetToCursor": to the source cursor's position on the same table.
  virtual std::int32_t SetToCursor(const TkvCaller& caller, std::uint32_t destinationCursorId,
                                   std::uint32_t sourceCursorId) = 0;
  // "SetToEnd": after the last record (of the range).
  virtual std::int32_t SetToEnd(const TkvCaller& caller, std::uint32_t cursorId) = 0;
  // "SetToKey": onto the crack before the key found with searchAction (0
  // equal, 2 greater, 3 greater or equal).
  virtual std::int32_t SetToKey(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t searchAction,
                                bool directKey, std::uint32_t fieldCount, std::uint32_t partialLength,
                                std::span<const std::byte> key) = 0;
  // "SwitchToIndex": follows another index, chosen by name (when not empty)
  // or number; with positionOnRecord the current record stays current.
  virtual std::int32_t SwitchToIndex(const TkvCaller& caller, std::uint32_t cursorId, std::string_view indexName,
                                     std::uint32_t indexNumber, bool positionOnRecord) = 0;
  // "SetFilter": the server-side filter block (none when empty or its size
  // field is 10 or less) with its time-out.
  virtual std::int32_t SetFilter(const TkvCaller& caller, std::uint32_t cursorId,
                                 std::span<const std::byte> filter, std::int32_t timeoutMs) = 0;

  // ---- Records ----------------------------------------------------------
  // Records travel in the table's record layout; a record answered is the
  // table's record length long.

  // "RecordDelete": deletes the current record. With recordLength not 0 the
  // record is read again under a write lock and answered in record.
  virtual std::int32_t RecordDelete(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t recordLength,
                                    std::vector<std::byte>& record) = 0;
  // "RecordDeleteBatch": deletes the record of each of count bookmarks
  // (bookmarkSize bytes each, back to back); one result code per bookmark.
  virtual std::int32_t RecordDeleteBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t count,
                                         std::span<const std::byte> bookmarks, std::uint32_t bookmarkSize,
                                         std::vector<std::int32_t>& results) = 0;
  // "RecordExtractKey": the key of the cursor's index built from record, or
  // from the current record when forCurrentRecord is set.
  virtual std::int32_t RecordExtractKey(const TkvCaller& caller, std::uint32_t cursorId, bool forCurrentRecord,
                                        std::span<const std::byte> record, std::vector<std::byte>& key) = 0;
  // "RecordGet": the current record; lockType 2 locks it for the cursor.
  virtual std::int32_t RecordGet(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                 std::vector<std::byte>& record) = 0;
  // "RecordGetBatch": up to countWanted next records into recordLength-byte
  // slots; countGot of them, and the code of the get that stopped the batch
  // in firstError. Answers 15444 only when the very first get timed out.
  virtual std::int32_t RecordGetBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t countWanted,
                                      std::uint32_t recordLength, std::vector<std::byte>& records,
                                      std::uint32_t& countGot, std::int32_t& firstError) = 0;
  // "RecordGetForKey" / "RecordGetForKey2": the record with the key (the
  // next one with the same key when firstCall is false).
  virtual std::int32_t RecordGetForKey(const TkvCaller& caller, std::uint32_t cursorId, bool directKey,
                                       std::uint32_t fieldCount, std::uint32_t partialLength,
                                       std::span<const std::byte> key, bool firstCall, std::uint8_t lockType,
                                       std::vector<std::byte>& record) = 0;
  // "RecordGetNext": the next record (8706 at the end).
  virtual std::int32_t RecordGetNext(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                     std::vector<std::byte>& record) = 0;
  // "RecordGetPrev": the previous record (8705 at the beginning).
  virtual std::int32_t RecordGetPrev(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                     std::vector<std::byte>& record) = 0;
  // "RecordInsert": inserts record and positions the cursor on it.
  virtual std::int32_t RecordInsert(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                    std::span<const std::byte> record) = 0;
  // "RecordInsertBatch": inserts count records of recordLength bytes each;
  // one result code per record.
  virtual std::int32_t RecordInsertBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t count,
                                         std::span<const std::byte> records, std::uint32_t recordLength,
                                         std::vector<std::int32_t>& results) = 0;
  // "RecordIsLocked": whether anybody holds a lock on the current record.
  virtual std::int32_t RecordIsLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                                      bool& locked) = 0;
  // "RecordModify": replaces the current record.
  virtual std::int32_t RecordModify(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> record,
                                    bool releaseLock) = 0;
  // "RecordRelLock": releases the lock on the current record (all locks:
  // 15521).
  virtual std::int32_t RecordRelLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks) = 0;

  // ---- BLOBs --------------------------------------------------------------

  // "CreateBLOB": a new empty BLOB; answers its number.
  virtual std::int32_t CreateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t& blobNumber) = 0;
  // "DeleteBLOB": frees the BLOB's segments in the table's BLOB file (a
  // write, under the implicit-transaction rule). An invalid or already
  // deleted BLOB number answers the BLOB layer's code and changes nothing.
  virtual std::int32_t DeleteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber) = 0;
  // "ListBLOBSegments": the segment listing of one BLOB (text).
  virtual std::int32_t ListBLOBSegments(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                        std::vector<std::byte>& listing) = 0;
  // "ReadBLOB": up to length bytes from offset; data holds the bytes read
  // and never grows past what lies beyond the offset.
  virtual std::int32_t ReadBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                std::uint32_t offset, std::uint32_t length, std::vector<std::byte>& data) = 0;
  // "FreeBLOB": with the read-only flag, 0 at once; otherwise an ordinary
  // BLOB of length 0 is deleted (a write, committed with the call outside a
  // client transaction) and 13058 answered, and any other BLOB answers 0.
  virtual std::int32_t FreeBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                bool readOnly) = 0;
  // "GetBLOBLength": the BLOB's length in bytes (a file BLOB's: its file's
  // size), written only on success; an invalid BLOB number, or a file BLOB
  // whose file cannot be read, answers the BLOB layer's code.
  virtual std::int32_t GetBLOBLength(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                     std::uint32_t& length) = 0;
  // "TruncateBLOB": cuts the BLOB to newLength bytes (a write, under the
  // implicit-transaction rule); nothing is written back.
  // A newLength above the BLOB's length, a file BLOB or an invalid number
  // answers the BLOB layer's code and changes nothing.
  virtual std::int32_t TruncateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                    std::uint32_t newLength) = 0;
  // "WriteBLOB": writes data at offset.
  virtual std::int32_t WriteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                 std::uint32_t offset, std::span<const std::byte> data) = 0;
  // "AddFileBLOB": a BLOB that refers to a file; answers its number. The
  // name must lie at or under a file BLOB root and name a regular file
  // outside the configuration folder that is no table file or journal,
  // else 0x3C50.
  virtual std::int32_t AddFileBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::string_view fileName,
                                   std::uint64_t& blobNumber) = 0;

  // ---- SQL ----------------------------------------------------------------
  // Forwarded to the attached SQL engine; without one each answers the code
  // of server error 191 naming this engine. reply is written also on
  // failure when the SQL engine writes an error listing into it.

  // "SQLAlloc": a statement for the database.
  virtual std::int32_t SQLAlloc(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                                std::uint32_t& statementId) = 0;
  // "SQLExec": executes the prepared statement.
  virtual std::int32_t SQLExec(const TkvCaller& caller, std::uint32_t statementId, std::uint8_t openMode,
                               std::vector<std::byte>& reply) = 0;
  // "SQLExecDirect": prepares and executes text once.
  virtual std::int32_t SQLExecDirect(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                                     std::uint8_t openMode, std::string_view text, std::vector<std::byte>& reply) = 0;
  // "SQLFree": frees the statement now, or marks it to go when its current
  // use ends; writes nothing. An unknown statement answers the SQL engine's
  // code.
  virtual std::int32_t SQLFree(const TkvCaller& caller, std::uint32_t statementId) = 0;
  // "SQLPrepare": parses text into the statement, replacing what it held.
  // A syntax error answers its code and writes the listing length (4
  // bytes) and the listing into reply; an unknown statement answers the
  // SQL engine's code.
  virtual std::int32_t SQLPrepare(const TkvCaller& caller, std::uint32_t statementId, std::string_view text,
                                  std::vector<std::byte>& reply) = 0;
  // "SQLSetParams": parameterBlock is the descriptions followed by the data
  // buffer, as the request carries them.
  virtual std::int32_t SQLSetParams(const TkvCaller& caller, std::uint32_t statementId,
                                    std::uint16_t parameterCount, std::span<const std::byte> parameterBlock,
                                    std::vector<std::byte>& reply) = 0;

  // ---- Server information -------------------------------------------------

  // "GetServerDateTime": local date and time, days since 1899-12-30.
  virtual std::int32_t GetServerDateTime(double& dateTime) = 0;
  // "GetServerSystemTime": UTC as eight 16-bit fields (year, month, day of
  // week with 0 = Sunday, day, hour, minute, second, millisecond).
  virtual std::int32_t GetServerSystemTime(std::vector<std::byte>& systemTime) = 0;
  // "GetServerGUID": a fresh random GUID on every call.
  virtual std::int32_t GetServerGUID(TkvGuid& guid) = 0;
  // "GetServerID": the GUID made when the engine last entered Starting.
  virtual std::int32_t GetServerID(TkvGuid& guid) = 0;
  // "ServerStatistics": the 328-byte statistics record.
  virtual std::int32_t ServerStatistics(std::vector<std::byte>& record) = 0;
  // "CmdHandlerStatistics": the number of transports of the attached
  // command handler at handlerIndex (8712 when there is none).
  virtual std::int32_t CmdHandlerStatistics(std::uint32_t handlerIndex, std::uint32_t& transportCount) = 0;
  // "TransportStatistics": the 368-byte record of one transport (8712 when
  // either index is out of range).
  virtual std::int32_t TransportStatistics(std::uint32_t handlerIndex, std::uint32_t transportIndex,
                                           std::vector<std::byte>& record) = 0;

  // ---- Properties ---------------------------------------------------------

  // The component's name (log lines, error 191, script sections).
  std::string Name() const;
  void SetName(std::string name);

  // Whether the server changes nothing; also silences the log writers.
  virtual bool IsReadOnly() const { return readOnly_.load(std::memory_order_acquire); }
  virtual void SetReadOnly(bool value) { readOnly_.store(value, std::memory_order_release); }
  // Whether the configuration tables are never written.
  virtual bool NoAutoSaveCfg() const { return noAutoSaveCfg_.load(std::memory_order_acquire); }
  virtual void SetNoAutoSaveCfg(bool value) { noAutoSaveCfg_.store(value, std::memory_order_release); }

  // ---- Monitors -------------------------------------------------------------

  // Called by TkvBaseEngineMonitor::SetServerEngine; registering twice keeps
  // one entry, unregistering an unknown monitor does nothing.
  void RegisterMonitor(TkvBaseEngineMonitor& monitor);
  void UnregisterMonitor(TkvBaseEngineMonitor& monitor);
  std::vector<TkvBaseEngineMonitor*> Monitors() const;

 protected:
  // Runs fn(monitor) for every registered monitor, in registration order,
  // under the monitor list's read lock (a monitor cannot go away meanwhile).
  template <class Fn>
  void ForEachMonitor(Fn&& fn) const {
    TkvPortalReadLock lock(monitorsPortal_);
    for (TkvBaseEngineMonitor* monitor : monitors_) fn(*monitor);
  }

  // The walk of a server engine: before each step every monitor, last
  // registered first, is set to the step's state; Stopped and Stopping run
  // the entry actions of Inactive and ShuttingDown.
  void BeforeStep(TkvComponentState step, TkvComponentState target) override;
  void RunEntryAction(TkvComponentState entered) override;

  // Whether the log writers write now.
  bool LoggingOn() const;

 private:
  mutable std::mutex nameMutex_;
  std::string name_ = "ServerEngine";
  std::atomic<bool> readOnly_{false};
  std::atomic<bool> noAutoSaveCfg_{false};
  mutable TkvReadWritePortal monitorsPortal_;
  std::vector<TkvBaseEngineMonitor*> monitors_;
};

}  // namespace tabulon
