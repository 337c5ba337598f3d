/*
 * Looks up prepared statements by identifier, runs one operation at a time on them and decides
 * when they leave the list. Allocate puts a statement in; Prepare, SetParams, Execute and Plan
 * then go through Use, which finds it, counts itself in and works under the use lock. Closing may
 * take two steps: a statement in use is marked close-pending, and the last call to leave it, or
 * CollectGarbage, takes it out. listMutex_ guards the map alone, while shared ownership keeps an
 * erased statement alive for a call that still holds it. ExecuteDirect does without the list.
 */
#include "sql/sql_engine.h"

#include <string>

#include "base/result_codes.h"
#include "engine/api/base_server_engine.h"

namespace tabulon {

TkvSqlEngine::~TkvSqlEngine() = default;

// Returns a copy of the shared pointer, so the statement outlives the list lock even if another
// thread erases it straight after. A foreign or closing statement gives null just like an unknown
// one, so callers cannot tell these cases apart.
TkvSqlEngine::Statement TkvSqlEngine::Find(const TkvCaller& caller, std::uint32_t statementId) const {
  std::lock_guard lock(listMutex_);
  auto found = statements_.find(statementId);
  if (found == statements_.end()) return nullptr;
  const Statement& s = found->second;
  if (s->ClosePending() || !caller.MayUse(s->ClientId())) return nullptr;
  return s;
}

void TkvSqlEngine::Remove(std::uint32_t statementId) {
  Statement gone;
  {
    std::lock_guard lock(listMutex_);
    auto found = statements_.find(statementId);
    if (found == statements_.end()) return;
    gone = std::move(found->second);
    statements_.erase(found);
  }
  // The statement goes outside the list's lock.
}

void TkvSqlEngine::Log(TkvBaseServerEngine& engine, std::int32_t code, const std::vector<std::byte>& reply) const {
  // The text starts behind the first 4 bytes of the reply; a shorter reply has no text to log, and
  // the subtraction below would wrap round.
  if (code == result::Success || reply.size() < 4) return;
  std::string text(reinterpret_cast<const char*>(reply.data() + 4), reply.size() - 4);
  engine.LogFormattedLine("SQL statement failed (%d): %s", {static_cast<std::int64_t>(code), text});
}

// Defined here rather than in the header, so it can be used only from this source file.
template <class Work>
std::int32_t TkvSqlEngine::Use(const TkvCaller& caller, std::uint32_t statementId, Work&& work) {
  Statement s = Find(caller, statementId);
  if (s == nullptr) return result::InvalidHandle;
  std::int32_t code = result::Success;
  {
    // Enter comes before the wait for the use lock, so a call still waiting already counts as use
    // and keeps the other methods from erasing the statement.
    s->Enter();
    std::lock_guard use(s->UseLock());
    // Freed while this call waited for the statement.
    if (s->ClosePending()) {
      code = result::InvalidHandle;
    } else {
      code = work(*s);
    }
    s->Leave();
  }
  // With several calls queued on a closing statement, each one in turn answers InvalidHandle, and
  // the one that finds nobody left in use does the removal. Remove tolerates an identifier that is
  // already gone, so two calls may both get here.
  if (s->ClosePending() && !s->InUse()) Remove(statementId);
  return code;
}

std::int32_t TkvSqlEngine::Allocate(TkvBaseServerEngine& engine, const TkvCaller&, std::uint32_t clientId,
                                    std::uint32_t databaseId, std::int32_t timeoutMs, std::uint32_t& statementId) {
  auto* host = dynamic_cast<TkvSqlHost*>(&engine);
  if (host == nullptr) return result::CapabilityNotSupported;
  std::uint32_t id = 0;
  do {
    // fetch_add gives the value before the addition, so the first identifier is 1. When the
    // counter wraps from 0xFFFFFFFF the sum is 0, which is skipped: ExecuteDirect gives that
    // number to its unlisted statement.
    id = nextId_.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  // Built before the list lock is taken, so other calls do not wait for the construction.
  auto statement = std::make_shared<TkvSqlPreparedStatement>(id, engine, *host, clientId, databaseId, timeoutMs);
  {
    std::lock_guard lock(listMutex_);
    statements_.emplace(id, std::move(statement));
  }
  statementId = id;
  return result::Success;
}

std::int32_t TkvSqlEngine::Prepare(const TkvCaller& caller, std::uint32_t statementId, std::string_view text,
                                   std::vector<std::byte>& reply) {
  return Use(caller, statementId, [&](TkvSqlPreparedStatement& s) {
    const std::int32_t code = s.Prepare(text, reply);
    Log(s.Engine(), code, reply);
    return code;
  });
}

std::int32_t TkvSqlEngine::SetParams(const TkvCaller& caller, std::uint32_t statementId, std::uint16_t parameterCount,
                                     std::span<const std::byte> parameterBlock, std::vector<std::byte>& reply) {
  return Use(caller, statementId, [&](TkvSqlPreparedStatement& s) {
    const std::int32_t code = s.SetParams(parameterCount, parameterBlock, reply);
    Log(s.Engine(), code, reply);
    return code;
  });
}

std::int32_t TkvSqlEngine::Execute(const TkvCaller& caller, std::uint32_t statementId, std::uint8_t openMode,
                                   std::vector<std::byte>& reply) {
  return Use(caller, statementId, [&](TkvSqlPreparedStatement& s) {
    const std::int32_t code = s.Execute(openMode, reply);
    Log(s.Engine(), code, reply);
    return code;
  });
}

std::int32_t TkvSqlEngine::Plan(const TkvCaller& caller, std::uint32_t statementId, std::vector<std::string>& plan) {
  return Use(caller, statementId, [&](TkvSqlPreparedStatement& s) {
    // Filled while the use lock is held, so no execution can change the plan meanwhile. If the
    // statement is not found, the caller's vector stays as it was.
    plan = s.Plan();
    return 0;
  });
}

std::int32_t TkvSqlEngine::ExecuteDirect(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t clientId,
                                         std::uint32_t databaseId, std::string_view text, std::uint8_t openMode,
                                         std::vector<std::byte>& reply) {
  auto* host = dynamic_cast<TkvSqlHost*>(&engine);
  if (host == nullptr) return result::CapabilityNotSupported;
  // A statement of its own, outside the list: nobody else can reach it.
  TkvSqlPreparedStatement statement(0, engine, *host, clientId, databaseId, 0);
  (void)caller;
  std::int32_t code = statement.Prepare(text, reply, true);
  // Runs only after a successful Prepare; otherwise the reply still holds the failure that Log
  // writes below.
  if (code == result::Success) code = statement.Execute(openMode, reply, true);
  Log(engine, code, reply);
  return code;
}

std::int32_t TkvSqlEngine::Free(const TkvCaller& caller, std::uint32_t statementId) {
  Statement s = Find(caller, statementId);
  if (s == nullptr) return result::InvalidHandle;
  // Marked before the lock is tried: a call that gets the use lock from now on sees the mark and
  // refuses to work, and Find no longer returns the statement.
  s->MarkClosePending();
  std::unique_lock use(s->UseLock(), std::try_to_lock);
  // A statement running now goes when its run ends.
  if (use.owns_lock() && !s->InUse()) {
    use.unlock();
    Remove(statementId);
  }
  return result::Success;
}

std::uint32_t TkvSqlEngine::CountForClient(std::uint32_t clientId) {
  std::lock_guard lock(listMutex_);
  std::uint32_t n = 0;
  for (const auto& [id, s] : statements_) n += s->ClientId() == clientId ? 1 : 0;
  return n;
}

void TkvSqlEngine::RemoveForClient(std::uint32_t clientId) {
  std::vector<Statement> gone;
  {
    std::lock_guard lock(listMutex_);
    for (auto it = statements_.begin(); it != statements_.end();) {
      if (it->second->ClientId() == clientId && !it->second->InUse()) {
        // Moving the pointer out keeps the statement alive until the list lock is released; erase
        // then returns the next valid position, so the loop must not advance by itself here.
        gone.push_back(std::move(it->second));
        it = statements_.erase(it);
      } else {
        if (it->second->ClientId() == clientId) it->second->MarkClosePending();
        ++it;
      }
    }
  }
}

bool TkvSqlEngine::DatabaseStatementsMayClose(std::uint32_t databaseId, bool mark) {
  // Called under the engine's tree lock: answers from the counters alone.
  std::lock_guard lock(listMutex_);
  bool may = true;
  // The walk goes on after a running statement is met, so with mark set the idle statements of the
  // database are marked even when the answer is false.
  for (const auto& [id, s] : statements_) {
    if (s->DatabaseId() != databaseId) continue;
    if (s->InUse()) {
      may = false;
    } else if (mark) {
      s->MarkClosePending();
    }
  }
  return may;
}

void TkvSqlEngine::FreeDatabaseStatements(std::uint32_t databaseId) {
  std::vector<Statement> gone;
  {
    std::lock_guard lock(listMutex_);
    for (auto it = statements_.begin(); it != statements_.end();) {
      if (it->second->DatabaseId() == databaseId) {
        // Marks running statements too, so that Use removes them when their last call ends; idle
        // ones leave the list at once.
        it->second->MarkClosePending();
        if (!it->second->InUse()) {
          gone.push_back(std::move(it->second));
          it = statements_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
}

void TkvSqlEngine::CollectGarbage() {
  // Declared before the lock and therefore destroyed after it, since locals go in reverse order.
  // Swapping the two lines would run the statements' destructors under listMutex_.
  std::vector<Statement> gone;
  std::lock_guard lock(listMutex_);
  for (auto it = statements_.begin(); it != statements_.end();) {
    if (it->second->ClosePending() && !it->second->InUse()) {
      gone.push_back(std::move(it->second));
      it = statements_.erase(it);
    } else {
      ++it;
    }
  }
}

void TkvSqlEngine::Shutdown() {}

void TkvSqlEngine::EngineDetached(TkvBaseServerEngine& engine) {
  std::vector<Statement> gone;
  std::lock_guard lock(listMutex_);
  for (auto it = statements_.begin(); it != statements_.end();) {
    // Engines are told apart by address, so only statements allocated through this very object
    // match.
    if (&it->second->Engine() == &engine && !it->second->InUse()) {
      gone.push_back(std::move(it->second));
      it = statements_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TkvSqlEngine::IsRunning(std::uint32_t statementId) const {
  std::lock_guard lock(listMutex_);
  auto found = statements_.find(statementId);
  return found != statements_.end() && found->second->InUse();
}

std::size_t TkvSqlEngine::StatementCount() const {
  std::lock_guard lock(listMutex_);
  return statements_.size();
}

}  // namespace tabulon
