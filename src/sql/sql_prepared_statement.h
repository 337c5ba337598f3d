// TkvSqlPreparedStatement: one statement of a client on one database: its
// parser, the tree of the last parse, the parameter values bound to it,
// and its time-out. It is prepared (parsed and rewritten), given parameters
// and executed, any number of times.
//
// The statement's use lock serialises the calls on it: one thread at a time
// works with a statement. Each call answers a result code and never throws;
// reply receives what the client is sent back (see the .cpp for layouts).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/base_server_engine.h"
#include "engine/api/sql_host.h"
#include "sql/kvsql.h"
#include "sql/sql_layout_cache.h"
#include "sql/sql_value.h"

namespace tabulon {

class TkvSqlPreparedStatement {
 public:
  static constexpr std::int32_t kDefaultTimeoutMs = 5000;
  // Clients of this version and later get the live flag and the record
  // count after a result's dictionary.
  static constexpr std::uint32_t kLiveFlagVersion = 21000;

  TkvSqlPreparedStatement(std::uint32_t id, TkvBaseServerEngine& engine, TkvSqlHost& host, std::uint32_t clientId,
                          std::uint32_t databaseId, std::int32_t timeoutMs);

  std::uint32_t Id() const { return id_; }
  std::uint32_t ClientId() const { return clientId_; }
  std::uint32_t DatabaseId() const { return databaseId_; }
  TkvBaseServerEngine& Engine() const { return engine_; }

  // Parses text. A syntax error answers 0x3CA0 with the listing's length
  // (4 bytes) and text in reply; direct picks the text of direct execution.
  std::int32_t Prepare(std::string_view text, std::vector<std::byte>& reply, bool direct = false);
  // Binds the parameter block (sql_parameters.h). Nothing changes on a
  // failure, whose text is in reply (length, text).
  std::int32_t SetParams(std::uint16_t count, std::span<const std::byte> block, std::vector<std::byte>& reply);
  // Executes the prepared statement (with a result: the cursor, the result's
  // dictionary, for clients from version 21000 the live flag and the record
  // count, for older ones four zero bytes; without: 0, the affected count,
  // the record count). direct always writes the live flag and one more
  // count. A failure answers its code with the text's length and the text.
  std::int32_t Execute(std::uint8_t openMode, std::vector<std::byte>& reply, bool direct = false);

  // The statement's use lock and state, for the SQL engine's list.
  std::mutex& UseLock() { return useLock_; }
  bool InUse() const { return inUse_.load(std::memory_order_acquire) > 0; }
  void Enter() { inUse_.fetch_add(1, std::memory_order_acq_rel); }
  void Leave() { inUse_.fetch_sub(1, std::memory_order_acq_rel); }
  bool ClosePending() const { return closePending_.load(std::memory_order_acquire); }
  void MarkClosePending() { closePending_.store(true, std::memory_order_release); }

  // The plan of the last execution: one line per table of each loop of
  // each joiner, in the order the joiners first ran (sql_planner.h).
  const std::vector<std::string>& Plan() const { return plan_; }

  // The tree of the last successful parse (null before one).
  const TkvSqlStatement* Tree() const { return prepared_ ? parser_.Statement() : nullptr; }
  std::size_t ParameterCount() const;

 private:
  std::int32_t Fail(std::vector<std::byte>& reply, std::int32_t code, const std::string& text) const;

  const std::uint32_t id_;
  TkvBaseServerEngine& engine_;
  TkvSqlHost& host_;
  const std::uint32_t clientId_;
  const std::uint32_t databaseId_;
  const std::int32_t timeoutMs_;
  TKVSQL parser_;
  bool prepared_ = false;
  bool parametersSet_ = false;
  std::vector<TkvSqlValue> parameters_;
  std::vector<std::string> plan_;
  TkvSqlLayoutCache layouts_;  // of the tables opened, kept between executions
  std::int64_t tables_ = -1;  // tables the parse names; -1 before the first execution
  std::mutex useLock_;
  std::atomic<int> inUse_{0};
  std::atomic<bool> closePending_{false};
};

}  // namespace tabulon
