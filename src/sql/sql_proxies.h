// The SQL engine's handles on the server engine's objects.
//
// TKVSqlDatabaseProxy: the statement's database, reached as the
// statement's client through the engine's operations (so names, rights,
// locks and extenders apply), plus the work tables the SQL host builds. It
// opens tables, makes result and intermediate tables, and runs the
// statement's transaction level.
//
// TKVSqlTableProxy: one server cursor over a base table or a work table,
// with the table's layout, name and alias; it closes its cursor when it
// goes (a result handed to the client is released first, so the client
// keeps it). TKVSqlFieldProxy names one field of it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/api/base_server_engine.h"
#include "engine/api/sql_host.h"
#include "sql/sql_field_def.h"
#include "sql/sql_layout_cache.h"
#include "storage/data_dictionary.h"

namespace tabulon {

class TKVSqlDatabaseProxy;

struct TKVSqlFieldProxy {
  std::int32_t number = 0;
  TkvFieldType type = kvtInt32;
  std::uint32_t cursorId = 0;
};

class TKVSqlTableProxy {
 public:
  TKVSqlTableProxy(TKVSqlDatabaseProxy& database, std::uint32_t cursorId, TkvDataDictionary layout,
                   std::string name, bool isResult);
  // Closes the cursor unless it was released; a failure is logged as
  // "Exception when closing TkvSqlTableProxy: %s" and not raised.
  ~TKVSqlTableProxy();
  TKVSqlTableProxy(const TKVSqlTableProxy&) = delete;
  TKVSqlTableProxy& operator=(const TKVSqlTableProxy&) = delete;

  std::uint32_t CursorId() const { return cursorId_; }
  const TkvDataDictionary& Layout() const { return layout_; }
  const std::string& Name() const { return name_; }
  const std::string& Alias() const { return alias_; }
  void SetAlias(std::string alias) { alias_ = std::move(alias); }
  bool IsResult() const { return isResult_; }
  TKVSqlFieldProxy Field(std::int32_t number) const;
  // Hands the cursor over (to the client): it is not closed here.
  std::uint32_t Release();

  // Appends records (each the record length) through the cursor in
  // batches; raises the first refusal.
  void Append(std::span<const std::byte> records);
  // Reads up to count records from the cursor's position on; false at the
  // end (records then holds what was left).
  bool ReadBatch(std::uint32_t count, std::vector<std::byte>& records, std::uint32_t& got);
  // The same with each record's bookmark (bookmarkSize bytes each).
  bool ReadBatchMarked(std::uint32_t count, std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                       std::uint32_t& bookmarkSize, std::uint32_t& got);
  // Reads the first count records of the key range along index (switching
  // the cursor to it); false when the range held no more.
  bool ReadRange(std::int32_t index, const TkvKeyRangeEnd& start, const TkvKeyRangeEnd& end, std::uint32_t count,
                 bool withBookmarks, std::vector<std::byte>& records, std::vector<std::byte>& bookmarks,
                 std::uint32_t& bookmarkSize, std::uint32_t& got);
  // Before the first record of the whole table (along the sequential index
  // of a base table, which drops a range).
  void StartScan();
  // Follows index (a base table's), without a range.
  void FollowIndex(std::int32_t index);
  std::int32_t CurrentIndex() const { return index_; }
  void SetToBegin();
  std::uint32_t RecordCount();
  // The record count when first asked in this execution (before any range
  // was set); a work table's is always its present count.
  std::uint32_t CachedRecordCount();
  // A work table takes the cursor of another of the same layout (a derived
  // table filled again); the old cursor is closed.
  void TakeCursor(TKVSqlTableProxy& other);

 private:
  TKVSqlDatabaseProxy& database_;
  std::uint32_t cursorId_;
  TkvDataDictionary layout_;
  std::string name_;
  std::string alias_;
  bool isResult_;
  bool released_ = false;
  std::int32_t index_ = 0;
  bool ranged_ = false;
  std::int64_t cachedCount_ = -1;
};

class TKVSqlDatabaseProxy {
 public:
  // layouts (may be null, else it must outlive the proxy): the statement's
  // kept layouts, which OpenTable reuses for unchanged tables.
  TKVSqlDatabaseProxy(TkvBaseServerEngine& engine, TkvSqlHost& host, std::uint32_t clientId,
                      std::uint32_t databaseId, TkvSqlDatabaseInfo info, TkvSqlLayoutCache* layouts = nullptr);

  TkvBaseServerEngine& Engine() const { return engine_; }
  TkvSqlHost& Host() const { return host_; }
  const TkvCaller& Caller() const { return caller_; }
  std::uint32_t DatabaseId() const { return databaseId_; }
  const TkvSqlDatabaseInfo& Info() const { return info_; }

  // Opens a base table as the client ("OpenTable" on the sequential
  // index), read-write when forWriting; raises the engine's refusal.
  std::unique_ptr<TKVSqlTableProxy> OpenTable(const std::string& name, bool forWriting);
  // A work table with the columns of defs: a result set for the client
  // when resultSet, else an intermediate table.
  std::unique_ptr<TKVSqlTableProxy> CreateTable(const TkvSqlFieldDefList& defs, bool resultSet);

  // The statement's level: a nested level of the client's transaction, or
  // a transaction of its own.
  void StartLevel();
  void CommitLevel();
  // Never raises (a failure is already being answered).
  void RollbackLevel() noexcept;

 private:
  TkvBaseServerEngine& engine_;
  TkvSqlHost& host_;
  TkvCaller caller_;
  std::uint32_t databaseId_;
  TkvSqlDatabaseInfo info_;
  TkvSqlLayoutCache* layouts_;
};

}  // namespace tabulon
