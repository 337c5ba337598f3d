// Operations whose work arrives with the remaining cursor and rebuild
// work. Each already runs through the operation frame (started
// check, resolution among the caller's objects, activation, deadline), so
// callers get the codes they will keep getting for stale or foreign
// identifiers; the work itself answers 0x3001 ("Capability not supported.")
// for now. The SQL operations are complete: they forward to the attached
// SQL engine.
#include "engine/server_engine.h"

namespace tabulon {

template <class T>
std::int32_t TkvServerEngine::NotYetSupported(const TkvCaller& caller, std::uint32_t id, const TkvFrame& frame) {
  return RunOperation<T>(caller, id, frame, [](T&) { return result::CapabilityNotSupported; });
}

// ---- Cursors ----------------------------------------------------------------------

std::int32_t TkvServerEngine::CursorSetTimeout(const TkvCaller& caller, std::uint32_t cursorId,
                                               std::int32_t timeoutMs) {
  // Complete already: a cursor object stores its own time-out.
  return RunOperation<TkvSrBaseCursor>(caller, cursorId, {}, [&](TkvSrBaseCursor& cursor) {
    cursor.SetTimeout(timeoutMs);
    return result::Success;
  });
}

// ---- SQL ----------------------------------------------------------------------------

std::int32_t TkvServerEngine::SQLAlloc(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                                       std::uint32_t& statementId) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead).Timeout(kSqlDeadlineMs),
      [&](TkvSrDatabase& database) {
        return RequireSqlEngine().Allocate(*this, caller, database.OwnerClientId(), database.Id(), timeoutMs,
                                           statementId);
      });
}

std::int32_t TkvServerEngine::SQLExecDirect(const TkvCaller& caller, std::uint32_t databaseId, std::int32_t timeoutMs,
                                            std::uint8_t openMode, std::string_view text,
                                            std::vector<std::byte>& reply) {
  return RunOperation<TkvSrDatabase>(
      caller, databaseId, TkvFrame{}.Action(engine_action::DatabaseRead).Timeout(timeoutMs),
      [&](TkvSrDatabase& database) {
        return RequireSqlEngine().ExecuteDirect(*this, caller, database.OwnerClientId(), database.Id(), text,
                                                openMode, reply);
      });
}

template <class Work>
std::int32_t TkvServerEngine::ForwardToSql(Work&& work) {
  if (State() != TkvComponentState::Started) return result::ServerNotStarted;
  TkvOperationDeadlineScope deadline(kSqlDeadlineMs, clock_);
  return Guarded([&]() -> std::int32_t { return work(RequireSqlEngine()); });
}

std::int32_t TkvServerEngine::SQLExec(const TkvCaller& caller, std::uint32_t statementId, std::uint8_t openMode,
                                      std::vector<std::byte>& reply) {
  return ForwardToSql([&](TkvBaseSqlEngine& sql) { return sql.Execute(caller, statementId, openMode, reply); });
}

std::int32_t TkvServerEngine::SQLFree(const TkvCaller& caller, std::uint32_t statementId) {
  return ForwardToSql([&](TkvBaseSqlEngine& sql) { return sql.Free(caller, statementId); });
}

std::int32_t TkvServerEngine::SQLPrepare(const TkvCaller& caller, std::uint32_t statementId, std::string_view text,
                                         std::vector<std::byte>& reply) {
  return ForwardToSql([&](TkvBaseSqlEngine& sql) { return sql.Prepare(caller, statementId, text, reply); });
}

std::int32_t TkvServerEngine::SQLSetParams(const TkvCaller& caller, std::uint32_t statementId,
                                           std::uint16_t parameterCount, std::span<const std::byte> parameterBlock,
                                           std::vector<std::byte>& reply) {
  return ForwardToSql([&](TkvBaseSqlEngine& sql) {
    return sql.SetParams(caller, statementId, parameterCount, parameterBlock, reply);
  });
}

}  // namespace tabulon
