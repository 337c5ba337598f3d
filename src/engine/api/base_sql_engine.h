// TkvBaseSqlEngine: what the server engine asks of the SQL engine attached
// to it. The server engine forwards the SQL statement operations here after
// its own checks, lets it collect garbage, tells it when the server shuts
// down, and asks it about the statements of a database that is closing.
//
// Statement identifiers are issued and resolved by the SQL engine; it must
// resolve them only among the statements of caller's client unless the
// caller is internal, answering 15505-style unknown codes otherwise (the
// code for an unknown statement is the SQL engine's to choose).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/api/caller.h"

namespace tabulon {

class TkvBaseServerEngine;

class TkvBaseSqlEngine {
 public:
  TkvBaseSqlEngine() = default;
  TkvBaseSqlEngine(const TkvBaseSqlEngine&) = delete;
  TkvBaseSqlEngine& operator=(const TkvBaseSqlEngine&) = delete;
  virtual ~TkvBaseSqlEngine() = default;

  // The statement operations. The server engine calls them with the
  // calling thread's operation deadline set; each answers a result code and
  // never throws. Reply streams are written also on failure where the
  // statement language says so (syntax listing, error text).

  // Makes a statement for the database (already resolved and activated by
  // the server engine on behalf of caller) and answers its identifier.
  virtual std::int32_t Allocate(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t clientId,
                                std::uint32_t databaseId, std::int32_t timeoutMs, std::uint32_t& statementId) = 0;
  // Parses text into the statement.
  virtual std::int32_t Prepare(const TkvCaller& caller, std::uint32_t statementId, std::string_view text,
                               std::vector<std::byte>& reply) = 0;
  // Binds parameterCount parameters from the request's parameter block
  // (descriptions followed by the data buffer, as the request carries them).
  virtual std::int32_t SetParams(const TkvCaller& caller, std::uint32_t statementId, std::uint16_t parameterCount,
                                 std::span<const std::byte> parameterBlock, std::vector<std::byte>& reply) = 0;
  // Executes the prepared statement; the reply holds the result cursor
  // identifier and the result description, or the row counts.
  virtual std::int32_t Execute(const TkvCaller& caller, std::uint32_t statementId, std::uint8_t openMode,
                               std::vector<std::byte>& reply) = 0;
  // Prepares and executes text once on the database.
  virtual std::int32_t ExecuteDirect(TkvBaseServerEngine& engine, const TkvCaller& caller, std::uint32_t clientId,
                                     std::uint32_t databaseId, std::string_view text, std::uint8_t openMode,
                                     std::vector<std::byte>& reply) = 0;
  // Frees the statement now, or when its current use ends.
  virtual std::int32_t Free(const TkvCaller& caller, std::uint32_t statementId) = 0;

  // Housekeeping for the server engine.

  // Number of statements of the client.
  virtual std::uint32_t CountForClient(std::uint32_t clientId) = 0;
  // Frees every statement of the client (the client is being freed).
  virtual void RemoveForClient(std::uint32_t clientId) = 0;
  // Whether every statement of the database may close now; with mark set,
  // idle statements are marked closing on the way.
  virtual bool DatabaseStatementsMayClose(std::uint32_t databaseId, bool mark) = 0;
  // Frees every statement of the database (the database is being freed).
  virtual void FreeDatabaseStatements(std::uint32_t databaseId) = 0;
  // Frees what is no longer used; called by the engine's garbage collection
  // on its timer thread.
  virtual void CollectGarbage() = 0;
  // The server is shutting down; statements will not be executed again
  // until it starts.
  virtual void Shutdown() = 0;
  // The engine no longer uses this SQL engine (detached or destroyed).
  virtual void EngineDetached(TkvBaseServerEngine& engine) = 0;
};

}  // namespace tabulon
