// TkvSqlEngine: the SQL engine a server engine forwards the statement
// operations to (TkvBaseSqlEngine). It keeps the prepared statements of all
// clients in its statement list and issues their identifiers.
//
// A statement is found only among the statements of the calling client
// (an internal caller may address any); an unknown, foreign or closing
// statement answers 0x2706. Each call holds the statement's use lock, so one
// statement runs on one thread at a time; "SQLFree" of a statement that is
// running marks it, and it goes when that run ends. The list has its own
// lock, held only briefly and never while a statement runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/api/base_sql_engine.h"
#include "sql/sql_prepared_statement.h"

namespace tabulon {

class TkvSqlEngine final : public TkvBaseSqlEngine {
 public:
  TkvSqlEngine() = default;
  ~TkvSqlEngine() override;

  std::int32_t Allocate(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t clientId,
                        std::uint32_t databaseId, std::int32_t timeoutMs, std::uint32_t& statementId) override;
  std::int32_t Prepare(const TkvCaller& caller, std::uint32_t statementId, std::string_view text,
                       std::vector<std::byte>& reply) override;
  std::int32_t SetParams(const TkvCaller& caller, std::uint32_t statementId, std::uint16_t parameterCount,
                         std::span<const std::byte> parameterBlock, std::vector<std::byte>& reply) override;
  std::int32_t Execute(const TkvCaller& caller, std::uint32_t statementId, std::uint8_t openMode,
                       std::vector<std::byte>& reply) override;
  std::int32_t ExecuteDirect(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t clientId,
                             std::uint32_t databaseId, std::string_view text, std::uint8_t openMode,
                             std::vector<std::byte>& reply) override;
  std::int32_t Free(const TkvCaller& caller, std::uint32_t statementId) override;

  std::uint32_t CountForClient(std::uint32_t clientId) override;
  void RemoveForClient(std::uint32_t clientId) override;
  bool DatabaseStatementsMayClose(std::uint32_t databaseId, bool mark) override;
  void FreeDatabaseStatements(std::uint32_t databaseId) override;
  void CollectGarbage() override;
  void Shutdown() override;
  void EngineDetached(TkvBaseServerEngine& engine) override;

  // The plan lines of the statement's last execution (TkvSqlPreparedStatement::Plan),
  // found as the statement operations find it (0x2706 otherwise).
  std::int32_t Plan(const TkvCaller& caller, std::uint32_t statementId, std::vector<std::string>& plan);

  // Statements in the list (close-pending ones included).
  std::size_t StatementCount() const;
  // Whether the statement runs a call now (tests wait for it).
  bool IsRunning(std::uint32_t statementId) const;

 private:
  using Statement = std::shared_ptr<TkvSqlPreparedStatement>;

  // The caller's usable statement, or null.
  Statement Find(const TkvCaller& caller, std::uint32_t statementId) const;
  // Runs work(statement) holding its use lock; frees a statement that was
  // marked to close meanwhile.
  template <class Work>
  std::int32_t Use(const TkvCaller& caller, std::uint32_t statementId, Work&& work);
  void Remove(std::uint32_t statementId);
  void Log(TkvBaseServerEngine& engine, std::int32_t code, const std::vector<std::byte>& reply) const;

  mutable std::mutex listMutex_;
  std::map<std::uint32_t, Statement> statements_;
  std::atomic<std::uint32_t> nextId_{0};
};

}  // namespace tabulon
