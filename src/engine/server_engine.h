// TkvServerEngine: the engine proper. It owns the clients and everything
// they open, resolves identifiers, runs every operation through one frame,
// collects garbage on a timer thread, and walks the server's life cycle.
//
// The operation frame (RunOperation below) is the one path by which an
// operation reaches an object:
//  1. the engine must be Started (15459), unless the operation works in any
//     state;
//  2. the identifier is resolved among the caller's own objects of the kind
//     (a shared_ptr is taken under the registry lock, so the memory stays
//     while the operation runs); otherwise the kind's unknown code;
//  3. the object is activated: the client's padlock is taken, then the
//     state is checked again under the client's tree lock (ClosePending,
//     Closing or freed answers the unknown code) and set InUse; re-entrant
//     on the same thread;
//  4. the thread's operation deadline is started from the object's time-out;
//  5. the object's extenders hear the operation's action (a refusal is the
//     answer);
//  6. the work runs; an exception becomes its result code and is logged
//     unless the server is read-only;
//  7. the object is deactivated (also after a failure): InUse becomes Idle,
//     ClosePending becomes Closing; the padlock is released, and then a
//     Closing object is freed if it may close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/engine_manager.h"
#include "base/log_sink.h"
#include "base/operation_deadline.h"
#include "base/result_codes.h"
#include "engine/api/base_sql_engine.h"
#include "engine/database.h"
#include "engine/api/engine_monitor.h"
#include "engine/api/intermediate_server_engine.h"
#include "engine/api/served_engine.h"
#include "engine/api/sql_host.h"
#include "base/main_thread_queue.h"
#include "engine/server_object.h"
#include "engine/server_configuration.h"
#include "engine/server_object_list.h"
#include "engine/timer_thread.h"
#include "os/clock.h"
#include "os/environment.h"

namespace tabulon {

class TkvBufferManager;
class TkvServerEngine;
class TkvSrCursor;
class TkvSrSimpleCursor;
class TkvSimpleTableSpace;
struct TkvCursorContext;
class TkvSrFolder;
class TkvSrFolderList;
class TkvSrTable;
class TkvSrTableList;

// Handlers of the engine's published events.
using TkvEngineEvent = std::function<void(TkvServerEngine& engine)>;

// A user entry as ClientAdd needs it.
struct TkvUserEntry {
  std::string userId;
  std::string lastName;
  std::string firstName;
  std::uint32_t passwordHash = 0;
  std::uint8_t rights = 0;
};

// What the engine takes from its surroundings; tests replace the
// environment or parts of it.
struct TkvServerEngineOptions {
  // The file system, clock, threads and sleeping of the engine and of
  // everything below it: the buffer manager, the configuration and every
  // folder's transaction manager use its parts, and none of them falls back
  // to the process's when the engine was given one. The clock gives the
  // ticks (up-time, deadlines, the shut-down wait, deep clean-ups) and the
  // local date and time. Null: os::TkvEnvironment::Default(). The engine
  // shares ownership; the parts must outlive the engine.
  std::shared_ptr<os::TkvEnvironment> environment;
  // The UTC time that GetServerSystemTime answers. Null: the system clock.
  std::function<std::chrono::system_clock::time_point()> utcNow;
  // How long shutting down waits for clients to go, measured on clock.
  std::uint32_t shutdownWaitMs = 1000;
  // The configuration directory (where the buffer manager keeps temporary
  // storage too); empty: the working directory.
  std::string configDir;
  // The configuration's default administrator, data roots and journaling
  // (build_settings.h reads them from tabulon.ini). Its environment is the
  // engine's, whatever this names.
  TkvConfigurationOptions configuration;
  // The file the SQL engine's trace of statement rewriting is appended to
  // (through the configuration's file layer); empty: no trace.
  std::string sqlTraceFile;
  // RAM the simple tables of SQL results and sorts may keep before they
  // park pages in temporary storage.
  std::uint64_t simpleTableRamBytes = 16u * 1024 * 1024;
};

class TkvServerEngine : public TkvIntermediateServerEngine,
                        public TkvManagedServerEngine,
                        public TkvServedEngine,
                        public TkvSqlHost {
 public:
  static constexpr std::size_t kMaxConfigDirLength = 219;
  static constexpr std::size_t kMaxScriptFileLength = 255;
  static constexpr std::uint32_t kDefaultCollectFrequencyMs = 300'000;
  static constexpr std::uint32_t kDefaultMaxRamMb = 10;
  static constexpr std::uint64_t kDeepCleanIntervalMs = 300'000;
  static constexpr std::int32_t kSqlDeadlineMs = 5000;

  TkvServerEngine();
  explicit TkvServerEngine(TkvServerEngineOptions options);
  // Walks to Inactive (shutting down as usual), stops the timer, detaches
  // the SQL engine and frees what is left.
  ~TkvServerEngine() override;

  // ---- The interface ------------------------------------------------------
  std::int32_t ServerList(std::vector<std::string>& names) override;

  std::int32_t EndTransactionCommit(const TkvCaller& caller, std::uint32_t databaseId) override;
  std::int32_t EndTransactionRollback(const TkvCaller& caller, std::uint32_t databaseId) override;
  std::int32_t StartTransaction(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe) override;
  std::int32_t StartTransactionWith(const TkvCaller& caller, std::uint32_t databaseId, bool failSafe,
                                    std::span<const std::uint32_t> cursorIds) override;

  std::int32_t ClientAdd(std::string_view clientName, std::string_view userId, std::int32_t timeoutMs,
                         std::uint32_t& clientId, std::uint32_t& passwordHash) override;
  std::int32_t ClientAddWithVersion(std::string_view clientName, std::string_view userId, std::int32_t timeoutMs,
                                    std::uint32_t clientVersion, std::uint32_t& clientId,
                                    std::uint32_t& passwordHash) override;
  std::int32_t ClientRemove(const TkvCaller& caller, std::uint32_t clientId) override;
  std::int32_t ClientSetTimeout(const TkvCaller& caller, std::uint32_t clientId, std::int32_t timeoutMs) override;
  std::int32_t SessionAdd(const TkvCaller& caller, std::uint32_t clientId, std::int32_t timeoutMs,
                          std::uint32_t& sessionId) override;
  std::int32_t SessionCloseInactiveTables(const TkvCaller& caller, std::uint32_t clientId) override;
  std::int32_t SessionCount(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t& count) override;
  std::int32_t SessionGetCurrent(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t& sessionId) override;
  std::int32_t SessionClose(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId) override;
  std::int32_t SessionSetCurrent(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId) override;
  std::int32_t SessionSetTimeout(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t sessionId,
                                 std::int32_t timeoutMs) override;

  std::int32_t DatabaseAddAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                std::string_view path, bool checkDisk) override;
  std::int32_t DatabaseAliasList(const TkvCaller& caller, std::uint32_t clientId,
                                 std::vector<std::byte>& entries) override;
  std::int32_t RecoveryAliasList(const TkvCaller& caller, std::uint32_t clientId,
                                 std::vector<std::byte>& entries) override;
  std::int32_t DatabaseChgAliasPath(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                    std::string_view newPath, bool checkDisk) override;
  std::int32_t DatabaseClose(const TkvCaller& caller, std::uint32_t databaseId) override;
  std::int32_t DatabaseDeleteAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias) override;
  std::int32_t DatabaseGetAliasPath(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                    std::string& path) override;
  std::int32_t DatabaseGetFreespace(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t& freeKb) override;
  std::int32_t DatabaseModifyAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                   std::string_view newName, std::string_view newPath, bool checkDisk) override;
  std::int32_t DatabaseOpen(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                            std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs,
                            std::uint32_t& databaseId) override;
  std::int32_t DatabaseOpenNoAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view path,
                                   std::uint8_t openMode, std::uint8_t shareMode, std::int32_t timeoutMs,
                                   std::uint32_t& databaseId) override;
  std::int32_t DatabaseSetTimeout(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs) override;
  std::int32_t DatabaseTableExists(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                   bool& exists) override;
  std::int32_t DatabaseTableList(const TkvCaller& caller, std::uint32_t databaseId, std::string_view mask,
                                 std::vector<std::byte>& entries) override;
  std::int32_t DatabaseTableLockedExclusive(const TkvCaller& caller, std::uint32_t databaseId,
                                            std::string_view tableName, bool& locked) override;

  std::int32_t GetRebuildStatus(const TkvCaller& caller, std::uint32_t rebuildId, std::uint32_t clientId,
                                std::vector<std::byte>& status, bool& present) override;
  std::int32_t AddIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                        std::string_view tableName, std::span<const std::byte> indexDescriptor) override;
  std::int32_t BuildTable(const TkvCaller& caller, std::uint32_t databaseId, bool overwrite,
                          std::span<const std::byte> dictionary, std::string_view tableName) override;
  std::int32_t DeleteTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName) override;
  std::int32_t DropIndex(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                         std::string_view tableName, std::string_view indexName, std::uint32_t indexNumber) override;
  std::int32_t EmptyTable(const TkvCaller& caller, std::uint32_t databaseId, std::uint32_t cursorId,
                          std::string_view tableName) override;
  std::int32_t GetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& value) override;
  std::int32_t GetTableDictionary(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                  std::vector<std::byte>& dictionary) override;
  std::int32_t GetTableRecCount(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& count) override;
  std::int32_t GetTableRecCountAsync(const TkvCaller& caller, std::uint32_t cursorId,
                                     std::uint32_t& rebuildId) override;
  std::int32_t OpenTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                         std::string_view indexName, std::uint32_t indexNumber, std::uint8_t openMode,
                         std::uint8_t shareMode, std::int32_t timeoutMs, std::uint32_t& cursorId,
                         std::vector<std::byte>& dictionary, std::uint32_t& cursorIndexNumber) override;
  std::int32_t PackTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                         std::uint32_t& rebuildId) override;
  std::int32_t ReindexTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                            std::string_view indexName, std::uint32_t indexNumber, std::uint32_t& rebuildId) override;
  std::int32_t RenameTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view oldName,
                           std::string_view newName) override;
  std::int32_t RestructureTable(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                                std::span<const std::byte> newDictionary, std::span<const std::string> fieldMap,
                                std::uint32_t& rebuildId) override;
  std::int32_t SetTableAutoIncValue(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t value) override;
  std::int32_t GetTableVersion(const TkvCaller& caller, std::uint32_t databaseId, std::string_view tableName,
                               std::uint32_t& version) override;
  std::int32_t IsTableLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                             bool& locked) override;
  std::int32_t AcqTableLock(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType) override;
  std::int32_t RelTableLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks,
                            std::uint8_t lockType) override;

  std::int32_t CursorClone(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t openMode,
                           std::uint32_t& newCursorId) override;
  std::int32_t CursorClose(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t CompareBookmarks(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> bookmark1,
                                std::span<const std::byte> bookmark2, std::int32_t& comparison) override;
  std::int32_t CopyRecords(const TkvCaller& caller, std::uint32_t sourceCursorId, std::uint32_t destinationCursorId,
                           bool copyBlobs) override;
  std::int32_t DeleteRecords(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t GetBookmark(const TkvCaller& caller, std::uint32_t cursorId, std::vector<std::byte>& bookmark) override;
  std::int32_t GetBookmarkSize(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t& size) override;
  std::int32_t CursorGetBLOBFreeSpace(const TkvCaller& caller, std::uint32_t cursorId, bool inMemory,
                                      std::vector<std::byte>& listing) override;
  std::int32_t OverrideFilter(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> filter,
                              std::int32_t timeoutMs) override;
  std::int32_t ResetRange(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t RestoreFilter(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t SetRange(const TkvCaller& caller, std::uint32_t cursorId, bool directKey, const TkvKeyRangeEnd& start,
                        const TkvKeyRangeEnd& end) override;
  std::int32_t CursorSetTimeout(const TkvCaller& caller, std::uint32_t cursorId, std::int32_t timeoutMs) override;
  std::int32_t SetToBegin(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t SetToBookmark(const TkvCaller& caller, std::uint32_t cursorId,
                             std::span<const std::byte> bookmark) override;
  std::int32_t SetToCursor(const TkvCaller& caller, std::uint32_t destinationCursorId,
                           std::uint32_t sourceCursorId) override;
  std::int32_t SetToEnd(const TkvCaller& caller, std::uint32_t cursorId) override;
  std::int32_t SetToKey(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t searchAction, bool directKey,
                        std::uint32_t fieldCount, std::uint32_t partialLength, std::span<const std::byte> key) override;
  std::int32_t SwitchToIndex(const TkvCaller& caller, std::uint32_t cursorId, std::string_view indexName,
                             std::uint32_t indexNumber, bool positionOnRecord) override;
  std::int32_t SetFilter(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> filter,
                         std::int32_t timeoutMs) override;

  std::int32_t RecordDelete(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t recordLength,
                            std::vector<std::byte>& record) override;
  std::int32_t RecordDeleteBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t count,
                                 std::span<const std::byte> bookmarks, std::uint32_t bookmarkSize,
                                 std::vector<std::int32_t>& results) override;
  std::int32_t RecordExtractKey(const TkvCaller& caller, std::uint32_t cursorId, bool forCurrentRecord,
                                std::span<const std::byte> record, std::vector<std::byte>& key) override;
  std::int32_t RecordGet(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                         std::vector<std::byte>& record) override;
  std::int32_t RecordGetBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t countWanted,
                              std::uint32_t recordLength, std::vector<std::byte>& records, std::uint32_t& countGot,
                              std::int32_t& firstError) override;
  std::int32_t RecordGetForKey(const TkvCaller& caller, std::uint32_t cursorId, bool directKey,
                               std::uint32_t fieldCount, std::uint32_t partialLength, std::span<const std::byte> key,
                               bool firstCall, std::uint8_t lockType, std::vector<std::byte>& record) override;
  std::int32_t RecordGetNext(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                             std::vector<std::byte>& record) override;
  std::int32_t RecordGetPrev(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                             std::vector<std::byte>& record) override;
  std::int32_t RecordInsert(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                            std::span<const std::byte> record) override;
  std::int32_t RecordInsertBatch(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t count,
                                 std::span<const std::byte> records, std::uint32_t recordLength,
                                 std::vector<std::int32_t>& results) override;
  std::int32_t RecordIsLocked(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                              bool& locked) override;
  std::int32_t RecordModify(const TkvCaller& caller, std::uint32_t cursorId, std::span<const std::byte> record,
                            bool releaseLock) override;
  std::int32_t RecordRelLock(const TkvCaller& caller, std::uint32_t cursorId, bool allLocks) override;

  std::int32_t CreateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t& blobNumber) override;
  std::int32_t DeleteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber) override;
  std::int32_t ListBLOBSegments(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                                std::vector<std::byte>& listing) override;
  std::int32_t ReadBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                        std::uint32_t offset, std::uint32_t length, std::vector<std::byte>& data) override;
  std::int32_t FreeBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                        bool readOnly) override;
  std::int32_t GetBLOBLength(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                             std::uint32_t& length) override;
  std::int32_t TruncateBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                            std::uint32_t newLength) override;
  std::int32_t WriteBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                         std::uint32_t offset, std::span<const std::byte> data) override;
  std::int32_t AddFileBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::string_view fileName,
                           std::uint64_t& blobNumber) override;

  std::int32_t SQLAlloc(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                        std::uint32_t& statementId) override;
  std::int32_t SQLExec(const TkvCaller& caller, std::uint32_t statementId, std::uint8_t openMode,
                       std::vector<std::byte>& reply) override;
  std::int32_t SQLExecDirect(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                             std::uint8_t openMode, std::string_view text, std::vector<std::byte>& reply) override;
  std::int32_t SQLFree(const TkvCaller& caller, std::uint32_t statementId) override;
  std::int32_t SQLPrepare(const TkvCaller& caller, std::uint32_t statementId, std::string_view text,
                          std::vector<std::byte>& reply) override;
  std::int32_t SQLSetParams(const TkvCaller& caller, std::uint32_t statementId, std::uint16_t parameterCount,
                            std::span<const std::byte> parameterBlock, std::vector<std::byte>& reply) override;

  std::int32_t GetServerDateTime(double& dateTime) override;
  std::int32_t GetServerSystemTime(std::vector<std::byte>& systemTime) override;
  std::int32_t GetServerGUID(TkvGuid& guid) override;
  std::int32_t GetServerID(TkvGuid& guid) override;
  std::int32_t ServerStatistics(std::vector<std::byte>& record) override;
  std::int32_t CmdHandlerStatistics(std::uint32_t handlerIndex, std::uint32_t& transportCount) override;
  std::int32_t TransportStatistics(std::uint32_t handlerIndex, std::uint32_t transportIndex,
                                   std::vector<std::byte>& record) override;

  // ---- What the SQL engine asks (sql_host.h; server_engine_simple.cpp) ----
  std::int32_t RunInDatabase(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                             const std::function<std::int32_t()>& work) override;
  std::int32_t DescribeDatabase(const TkvCaller& caller, std::uint32_t databaseId, TkvSqlDatabaseInfo& info) override;
  std::int32_t CreateSimpleTable(const TkvCaller& caller, std::uint32_t databaseId,
                                 std::span<const std::byte> dictionary, bool resultSet,
                                 std::uint32_t& cursorId) override;
  std::int32_t SortRecords(const TkvCaller& caller, std::uint32_t cursorId,
                           std::span<const TkvSqlSortField> fields) override;
  std::int32_t RecordGetBatchMarked(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t countWanted,
                                    std::uint32_t recordLength, std::vector<std::byte>& records,
                                    std::vector<std::byte>& bookmarks, std::uint32_t& bookmarkSize,
                                    std::uint32_t& countGot, std::int32_t& firstError) override;
  std::int32_t ReadKeyRange(const TkvCaller& caller, std::uint32_t cursorId, std::uint32_t indexNumber,
                            const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end, std::uint32_t countWanted,
                            std::uint32_t recordLength, bool withBookmarks, std::vector<std::byte>& records,
                            std::vector<std::byte>& bookmarks, std::uint32_t& bookmarkSize, std::uint32_t& countGot,
                            std::int32_t& firstError) override;
  std::int32_t ReserveTemporary(std::uint64_t bytes) override;
  void ReleaseTemporary(std::uint64_t bytes) override;
  bool SqlTraceOn() const override;
  void WriteSqlTrace(std::string_view text) override;
  // The trace file (empty: none); set before the engine starts.
  void SetSqlTraceFile(std::string path);

  // The temporary storage and RAM budget of simple tables (SQL results,
  // intermediate tables, sort runs).
  TkvSimpleTableSpace& SimpleTableSpace() const { return *simpleSpace_; }

  // ---- The engine's own operations ----------------------------------------

  // What a BLOB is: its kind, its length (an ordinary BLOB's, or a file
  // BLOB's file size when readable), a file BLOB's file name, a link's
  // table and number. Not part of the protocol: the tools in this process
  // (dump) and the SQL engine use it. Runs as a BLOB read (action 48).
  struct TkvBlobDescription {
    TkvBlobKind kind = TkvBlobKind::Ordinary;
    std::uint32_t length = 0;
    std::string fileName;
    std::string linkTable;
    std::uint64_t linkNumber = 0;
  };
  std::int32_t DescribeBLOB(const TkvCaller& caller, std::uint32_t cursorId, std::uint64_t blobNumber,
                            TkvBlobDescription& description);
  // A link to BLOB number of table, which must be a table of the cursor's
  // database folder the caller may read (10039, 10024, 10498 otherwise)
  // holding a live BLOB there that is no link itself (the BLOB layer's code
  // otherwise). A write of the cursor's table (action 45), under the
  // implicit-transaction rule. Not part of the protocol (load, SQL).
  std::int32_t AddBLOBLink(const TkvCaller& caller, std::uint32_t cursorId, std::string_view table,
                           std::uint64_t number, std::uint64_t& blobNumber);

  // Drops the rebuild statuses of a client (called when it is freed).
  virtual void DropRebuildStatuses(std::uint32_t clientId);
  // One garbage collection: lets the SQL engine collect, frees the objects
  // left Closing, posts the collect-garbage notice to the main-thread queue,
  // cleans the table cache and the folder list and, every 5 minutes, gives
  // memory back. Run by the timer thread; serialised with itself.
  void CollectGarbage();

  // ---- Properties ---------------------------------------------------------

  // Whether the garbage-collection timer runs, and its interval. Changing
  // either while the engine runs restarts the timer accordingly; outside of
  // loading the configuration it saves the general settings.
  bool CollectGarbageEnabled() const;
  void SetCollectGarbage(bool value);
  std::uint32_t CollectFrequency() const;
  void SetCollectFrequency(std::uint32_t ms);
  // RAM limit of the buffer manager in MB (passed on at once); saves the
  // general settings like the two above.
  std::uint32_t MaxRAM() const;
  void SetMaxRAM(std::uint32_t megabytes);
  // The server name the statistics answer (31 characters at most).
  std::string ServerName() const;
  void SetServerName(std::string name);
  std::string ConfigDir() const;
  // Cut to 219 characters.
  void SetConfigDir(std::string dir);
  std::string ScriptFile() const;
  // Cut to 255 characters.
  void SetScriptFile(const std::string& path) override;

  // The attached SQL engine (may be null); set while the engine is not
  // running. The previous one hears EngineDetached.
  TkvBaseSqlEngine* SQLEngine() const { return sqlEngine_.load(std::memory_order_acquire); }
  void SetSQLEngine(TkvBaseSqlEngine* engine);

  // Runs on the walking thread instead of journal recovery when set.
  void SetOnRecoveryCheck(TkvEngineEvent handler) { onRecoveryCheck_ = std::move(handler); }
  // Runs on the main thread (from the main-thread queue) after each garbage
  // collection; its exceptions are ignored. Set on the main thread.
  void SetOnCollectGarbage(TkvEngineEvent handler) { onCollectGarbage_ = std::move(handler); }

  // The queue that carries the collect-garbage notice to the main thread:
  // the engine's own unless another is set (before the engine starts).
  TkvMainThreadQueue& MainThreadQueue() const { return *mainQueue_.load(std::memory_order_acquire); }
  void SetMainThreadQueue(TkvMainThreadQueue* queue);

  TkvBufferManager& BufferManager() const { return *bufferManager_; }
  // The environment the engine and the layers below it work in.
  os::TkvEnvironment& Environment() const { return *environment_; }
  // The configuration: general settings, aliases, users, key procedures.
  // CollectGarbage, CollectFrequency, MaxRAM, ServerName, IsReadOnly and
  // NoAutoSaveCfg are fields of its general settings.
  TkvServerConfiguration& Configuration() const { return *configuration_; }

  bool IsReadOnly() const override;
  void SetReadOnly(bool value) override;
  // Whether logins and rights are checked (the general setting IsSecure).
  bool IsSecure() const override;
  // The rights of a registered client (a removed one is unknown).
  bool ClientRights(std::uint32_t clientId, std::uint8_t& rights) const override;
  bool NoAutoSaveCfg() const override;
  void SetNoAutoSaveCfg(bool value) override;
  os::TkvClock& Clock() const { return clock_; }

  // Counts of the engine lists (listed objects, closing ones included).
  std::uint32_t ClientCount() const;
  // Whether shut-down has begun its wait for the clients to go (it has read
  // the clock the wait is measured on).
  bool IsWaitingForClients() const { return waitingForClients_.load(); }
  std::uint32_t SessionListCount() const;
  std::uint32_t DatabaseCount() const;
  std::uint32_t CursorCount() const;
  // Whether the garbage-collection timer runs.
  bool CollectTimerActive() const;
  // Garbage collections run so far.
  std::uint64_t GarbageCollections() const { return gcRuns_.load(std::memory_order_acquire); }

 protected:
  // ---- The operation frame ------------------------------------------------

  // What an operation asks of the frame.
  struct TkvFrame {
    bool anyState = false;   // skip step 1 (closing operations)
    bool activate = true;    // steps 3 and 7
    int action = -1;         // step 5; -1: no extender is asked
    int failAction = engine_action::Failed;
    std::optional<std::int32_t> timeoutMs;  // step 4; default: the object's

    // The frame of the closing operations: any engine state, no activation.
    static TkvFrame ForClosing() {
      TkvFrame frame;
      frame.anyState = true;
      frame.activate = false;
      return frame;
    }
    TkvFrame& Action(int code, int failCode = engine_action::Failed) {
      action = code;
      failAction = failCode;
      return *this;
    }
    TkvFrame& Timeout(std::int32_t ms) {
      timeoutMs = ms;
      return *this;
    }
  };

  // Holds one activation of an object for its scope (steps 3 and 7). Also
  // for operations that activate a second object of the same client (the
  // current session, a destination cursor).
  class TkvActivation {
   public:
    explicit TkvActivation(TkvServerEngine& engine) : engine_(engine) {}
    ~TkvActivation() { End(); }
    TkvActivation(const TkvActivation&) = delete;
    TkvActivation& operator=(const TkvActivation&) = delete;
    // Takes the client's padlock and activates the object; false (padlock
    // released) when the object is not usable.
    bool Begin(TkvServerObject::Ptr object);
    // Deactivates, releases the padlock, then frees the object if it is
    // Closing and may close. Never throws.
    void End() noexcept;

   private:
    TkvServerEngine& engine_;
    TkvServerObject::Ptr object_;
  };

  // Runs work(T&) -> int32 through the frame for the object of kind T with
  // the identifier.
  template <class T, class Work>
  std::int32_t RunOperation(const TkvCaller& caller, std::uint32_t id, const TkvFrame& frame, Work&& work);

  // Step 6 alone: runs work() -> int32, turning an exception into its
  // result code (logged unless read-only).
  template <class Work>
  std::int32_t Guarded(Work&& work) noexcept;

  // Step 2: the usable object of kind T with the identifier among the
  // caller's objects, or null.
  template <class T>
  std::shared_ptr<T> Resolve(const TkvCaller& caller, std::uint32_t id) const;

  // The unknown code of a kind (15504, 15505, 15508, 15511).
  static std::int32_t UnknownCode(TkvServerObjectKind kind);
  // The list of a kind (clients, sessions, databases, cursors).
  TkvServerObjectList& ListOf(TkvServerObjectKind kind) const;

  std::int32_t ConvertException(std::exception_ptr error) noexcept;
  // Asks the object's extenders (monitor notification rule).
  std::int32_t Notify(TkvServerObject& object, int action, int failAction = engine_action::Failed);

  // ---- Objects --------------------------------------------------------------

  // Gives object an identifier, asks the monitors interested in its kind for
  // extenders (a raising monitor is logged with context and skipped).
  void PrepareObject(TkvServerObject& object, const char* context);
  // Frees object now when it may close (marking its tree), else requests
  // close so that the operation using it frees it. Answers whether it was
  // freed.
  bool CloseObject(const TkvServerObject::Ptr& object);
  // Frees the object if it is an unfreed Closing object that may close;
  // then, when its client is Closing and may close, the client too.
  void FreeIfMayClose(const TkvServerObject::Ptr& object) noexcept;
  // Frees the database's cursors that were closed inside its transaction
  // (called once the transaction has ended).
  void FreeCursorsAfterTransaction(TkvSrDatabase& database) noexcept;
  // Frees a tree whose root the caller has claimed (MarkFreedLocked):
  // children first, each released (ReleaseObject), unlisted and unlinked.
  void FreeTree(const TkvServerObject::Ptr& root) noexcept;
  // What freeing an object of each kind involves beyond unlisting it. The
  // client hears action 72 and loses its rebuild statuses and statements.
  // Called without locks; exceptions are logged.
  virtual void ReleaseObject(TkvServerObject& object);
  // After a client is freed: signal a waiting shut-down when none is left.
  void ClientGone();

  // Clean-ups that the table and folder work fills in.
  virtual void CleanTableCache();
  virtual void CleanFolderList();
  virtual std::uint32_t OpenTableCount() const;
  // Gives memory back (every 5 minutes from garbage collection).
  virtual void DeepClean();

  // ---- Configuration seams ------------------------------------------------

  // Loads the configuration once (entering Initializing at the latest);
  // raises when loading failed, leaving it to be tried again.
  virtual void LoadConfiguration();
  // Saves the general settings after a change, once the configuration is
  // loaded and not while it loads.
  virtual void SaveGeneralSettings();
  // The user entry of userId (compared without regard to case); false when
  // the user list has no such user. On a secure server such a user is
  // refused, as is one whose stored hash is kNoPasswordHash.
  virtual bool FindUser(std::string_view userId, TkvUserEntry& entry) const;
  // Journal recovery of every database, when no OnRecoveryCheck is set.
  virtual void RunRecovery();

  // ---- Life cycle -----------------------------------------------------------
  void EnterInitializing() override;
  void EnterStarting() override;
  void EnterShuttingDown() override;
  void EnterInactive() override;

  // The writer for errors of monitors and garbage collection: logs whenever
  // a log is attached and the server is not read-only.
  void LogError(std::string_view format, std::initializer_list<TkvFormatArg> args) const;

 private:
  struct Settings {
    std::string configDir;
    std::string scriptFile;
  };

  // The frame of an operation whose work comes with the database, table
  // and cursor layers: checks and resolution as usual, then 0x3001.
  template <class T>
  std::int32_t NotYetSupported(const TkvCaller& caller, std::uint32_t id, const TkvFrame& frame);
  // Runs work(TkvBaseSqlEngine&) for a statement operation: started check,
  // the 5000 ms deadline, the attached SQL engine (or error 191).
  template <class Work>
  std::int32_t ForwardToSql(Work&& work);
  // The attached SQL engine, or server error 191 naming this engine.
  TkvBaseSqlEngine& RequireSqlEngine() const;
  // The answer for a cursor that is not over a stored table: 0x3001 for a
  // simple cursor (the operation has no simple form), else 15511.
  static std::int32_t NotStoredCursor(TkvSrBaseCursor& base);
  // The simple cursor base is, or null.
  static TkvSrSimpleCursor* AsSimpleCursor(TkvSrBaseCursor& base);
  // Raises the refusal of a key (192) or range (194) operation on a simple
  // cursor; does nothing for other cursors.
  static void RefuseKeysOnSimple(TkvSrBaseCursor& base, bool range);
  // The work of the record operations on a simple cursor.
  std::int32_t SimpleStep(TkvSrBaseCursor& base, TkvSrSimpleCursor& cursor, bool forward,
                          std::vector<std::byte>& record);
  // "SortRecords" on a stored table's sequential index (the cursor holds
  // the table exclusively and is writable).
  std::int32_t SortStoredTable(const TkvCursorContext& context, std::span<const TkvSqlSortField> fields);
  std::int32_t SortSimpleTable(TkvSrSimpleCursor& cursor, std::span<const TkvSqlSortField> fields);
  // Lists a cursor made for database (identifier, monitors, lists); false
  // when the database went meanwhile.
  bool ListNewCursor(TkvSrDatabase& database, const std::shared_ptr<TkvSrBaseCursor>& cursor);
  // Marks, under the client's tree lock, every object below parent that
  // should close, and collects the roots of those trees.
  static void CollectClosingLocked(TkvServerObject& parent, std::vector<TkvServerObject::Ptr>& out);
  // ---- Databases, folders and tables (server_engine_databases.cpp,
  // server_engine_tables.cpp) ----
  // The folder of a canonical path with one use more, opened (journals
  // recovered) when new.
  std::shared_ptr<TkvSrFolder> AcquireFolder(const std::string& canonicalPath);
  // Steps 2 and 5 to 8 of opening a database on a canonical folder path for
  // the client (activated by the caller).
  std::int32_t OpenDatabasePrim(TkvSrClient& client, const std::string& canonicalPath, const std::string* aliasName,
                                bool checkDisk, std::uint8_t openMode, std::uint8_t shareMode,
                                std::int32_t timeoutMs, std::uint32_t& databaseId);
  // What freeing a database or cursor gives back (folder use, table locks).
  void ReleaseStorageObject(TkvServerObject& object);
  // Frees a cached table without users; 10031 when it still has some.
  std::int32_t FreeCachedTableLocked(TkvSrFolder& folder, std::string_view name);
  // The cached table, or the table opened briefly, for reading its
  // dictionary (10039 for a bad name, 10024 for a missing table).
  std::int32_t ReadTableDictionary(TkvSrDatabase& database, std::string_view name, TkvDataDictionary& dictionary);
  // "BuildTable" steps 2 to 6 under the table list's write lock.
  std::int32_t BuildTableLocked(TkvSrDatabase& database, bool overwrite, const TkvDataDictionary& dictionary,
                                std::string_view name);
  // Whether a client may not touch the table (a configuration table).
  bool IsClosedTable(const TkvCaller& caller, const TkvSrFolder& folder, std::string_view name) const;
  // The checks that open an operation on tables by name, in this order: the
  // database still has its folder (15508), it is writable when needsWritable
  // is set (10501), no name is a closed table (10498), every name follows
  // the rules (10039). Answers 0 and sets folder when all pass.
  std::int32_t CheckTableNames(const TkvCaller& caller, TkvSrDatabase& database, bool needsWritable,
                               std::initializer_list<std::string_view> names,
                               std::shared_ptr<TkvSrFolder>& folder) const;
  // A change of tables by name: the database's operation frame with action,
  // CheckTableNames, then change. A refusal, a failure or an exception is
  // told to the extenders as failAction.
  std::int32_t RunTableChange(const TkvCaller& caller, std::uint32_t databaseId, int action, int failAction,
                              bool needsWritable, std::initializer_list<std::string_view> names,
                              const std::function<std::int32_t(TkvSrDatabase&, TkvSrFolder&)>& change);
  void StartGcTimer();
  void StopGcTimer();
  void RestartGcTimerIfRunning();
  void FreeClosingObjects();
  void PostCollectNotice();
  bool WaitForClients(std::uint32_t ms);
  // "RecordGetNext" and "RecordGetPrev": one step along the cursor's index.
  std::int32_t RecordStep(const TkvCaller& caller, std::uint32_t cursorId, std::uint8_t lockType,
                          std::vector<std::byte>& record, bool forward);
  // The work of the record operations on a bound, activated cursor, shared
  // by the single and the batch forms (server_engine_records.cpp).
  // One step, the record left in the cursor's record buffer; no actions.
  std::int32_t StepCursor(const TkvCursorContext& context, std::uint8_t lockType, bool forward);
  // Up to countWanted next records of a stored-table cursor (and their
  // bookmarks when wanted) appended to records; the code that stopped the
  // walk in firstError. Answers 15444 when the very first step timed out.
  std::int32_t CollectStored(TkvSrBaseCursor& base, const TkvCursorContext& context, std::uint32_t countWanted,
                             bool withBookmarks, std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                             std::uint32_t& countGot, std::int32_t& firstError);
  // The same for a simple cursor (answers 0).
  std::int32_t CollectSimple(TkvSrBaseCursor& base, TkvSrSimpleCursor& cursor, std::uint32_t countWanted,
                             bool withBookmarks, std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                             std::uint32_t& countGot, std::int32_t& firstError);

  // An insert after its action 2 was granted; tells the extenders 3 or 4.
  std::int32_t InsertThroughCursor(TkvSrBaseCursor& base, const TkvCursorContext& context, std::uint8_t lockType,
                                   std::span<const std::byte> record);
  // "EmptyTable" with a cursor: every record of the cursor's table deleted
  // in the database's transaction (server_engine_batch.cpp).
  std::int32_t EmptyTableThroughCursor(const TkvCaller& caller, std::uint32_t cursorId);
  // A delete of the current record with its checks and actions.
  // batchImplicit: it runs inside the implicit transaction of a batch,
  // which counts as its own implicit transaction (a failure does not mark
  // it failed, the cursor's own record lock ends with the delete).
  std::int32_t DeleteThroughCursor(TkvSrBaseCursor& base, const TkvCursorContext& context,
                                   std::uint32_t recordLength, std::vector<std::byte>& record, bool batchImplicit);
  // ---- BLOBs (server_engine_blobs.cpp) ----
  // Reaches the outside of file BLOBs and links for one operation.
  class TkvEngineBlobReferences;
  // A BLOB operation on a stored-table cursor: the frame with action, then
  // work(context) under the write preconditions and the implicit-transaction
  // rule (write) or inside read access (read); the extenders hear action + 1
  // after success and action + 2 on failure.
  template <class Work>
  std::int32_t RunBlobWrite(const TkvCaller& caller, std::uint32_t cursorId, int action, Work&& work);
  template <class Work>
  std::int32_t RunBlobRead(const TkvCaller& caller, std::uint32_t cursorId, int action, Work&& work);
  // BLOB number of the table a link names: its length (when length is set)
  // or its bytes from offset, read through a cursor opened read-only on
  // that table, in the folder of context's database, as caller, for the
  // call. Raises the open's code (10039, 10024, 10498 ...) as a result.
  std::size_t ReadLinkedBlob(const TkvCaller& caller, const TkvCursorContext& context, const std::string& table,
                             std::uint64_t number, std::uint32_t offset, std::span<std::byte> out,
                             std::uint32_t* length);
  void ForceOutClients();
  std::uint32_t UptimeSeconds() const;
  TkvGuid NewGuid();

  std::shared_ptr<os::TkvEnvironment> environment_;
  os::TkvClock& clock_;
  std::function<std::chrono::system_clock::time_point()> utcNow_;
  const std::uint32_t shutdownWaitMs_;
  std::atomic<bool> waitingForClients_{false};

  mutable std::mutex settingsMutex_;
  Settings settings_;

  std::unique_ptr<TkvBufferManager> bufferManager_;
  // After the buffer manager, which it uses until it goes.
  std::unique_ptr<TkvServerConfiguration> configuration_;
  // The simple tables' storage; before the object lists, whose cursors
  // hold simple tables until they go.
  std::unique_ptr<TkvSimpleTableSpace> simpleSpace_;
  // The journaling of the database folders' transaction managers, and
  // where their lines (recovery, fences, failed commits) go: the engine's
  // log. Before the folders, which use it.
  TkvTxnSettings txnSettings_;
  TkvLogForwarder folderLog_{[this](std::string_view text) { LogLine(text); }};
  // The folder list and table cache; after the configuration, whose
  // transaction manager the configuration folder borrows.
  std::unique_ptr<TkvSrFolderList> folders_;
  std::unique_ptr<TkvSrTableList> tables_;
  // Serialises the exclusive-use check of an open with the listing of the
  // new database.
  std::mutex databaseOpenMutex_;
  TkvIdIssuer ids_;
  mutable TkvServerObjectList clients_;
  mutable TkvServerObjectList sessions_;
  mutable TkvServerObjectList databases_;
  mutable TkvServerObjectList cursors_;

  std::atomic<TkvBaseSqlEngine*> sqlEngine_{nullptr};
  mutable std::mutex traceMutex_;
  std::string sqlTraceFile_;
  TkvEngineEvent onRecoveryCheck_;
  TkvEngineEvent onCollectGarbage_;

  std::unique_ptr<TkvMainThreadQueue> ownQueue_;
  std::atomic<TkvMainThreadQueue*> mainQueue_;
  // Tasks posted to the main thread hold this weakly, so a notice drained
  // after the engine is gone does nothing.
  std::shared_ptr<TkvServerEngine*> lifeToken_;

  mutable std::mutex timerMutex_;
  std::unique_ptr<TkvTimerThread> gcTimer_;
  std::mutex gcMutex_;
  std::atomic<std::uint64_t> gcRuns_{0};
  std::atomic<std::uint64_t> lastDeepCleanTick_{0};

  mutable std::mutex guidMutex_;
  TkvGuid serverGuid_{};
  std::atomic<std::uint64_t> startTick_{0};
  std::atomic<bool> everStarted_{false};

  std::mutex shutdownMutex_;
  std::condition_variable shutdownSignal_;
};

// ---- Template definitions ---------------------------------------------------

template <class T>
std::shared_ptr<T> TkvServerEngine::Resolve(const TkvCaller& caller, std::uint32_t id) const {
  static_assert(std::is_base_of_v<TkvServerObject, T>);
  if (id == 0) return nullptr;
  TkvServerObject::Ptr object = ListOf(T::kKind).Resolve(id);
  if (object == nullptr || object->Kind() != T::kKind) return nullptr;
  // Another client's object is answered exactly like no object at all.
  if (!caller.MayUse(object->OwnerClientId())) return nullptr;
  return std::static_pointer_cast<T>(std::move(object));
}

template <class Work>
std::int32_t TkvServerEngine::Guarded(Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return ConvertException(std::current_exception());
  }
}

template <class T, class Work>
std::int32_t TkvServerEngine::RunOperation(const TkvCaller& caller, std::uint32_t id, const TkvFrame& frame,
                                           Work&& work) {
  if (!frame.anyState && State() != TkvComponentState::Started) return result::ServerNotStarted;
  std::shared_ptr<T> object = Resolve<T>(caller, id);
  if (object == nullptr) return UnknownCode(T::kKind);
  TkvActivation activation(*this);
  if (frame.activate && !activation.Begin(object)) return UnknownCode(T::kKind);
  TkvOperationDeadlineScope deadline(frame.timeoutMs ? *frame.timeoutMs : object->Timeout(), clock_);
  return Guarded([&]() -> std::int32_t {
    if (frame.action >= 0) {
      const std::int32_t refusal = Notify(*object, frame.action, frame.failAction);
      if (refusal != result::Success) return refusal;
    }
    return work(*object);
  });
}

}  // namespace tabulon
