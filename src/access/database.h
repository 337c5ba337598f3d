// TkvDatabase: an open database of a data access session, found by its
// tables through DatabaseName within their session. Opening makes its
// session current ("SessionSetCurrent") and opens the alias text (AliasName,
// or DatabaseName when that is empty) by path ("DatabaseOpenNoAlias") when
// the text holds ":", a back-slash or "/" (a Linux path) or is "." or "..",
// else by alias ("DatabaseOpen"): read-only when ReadOnly, exclusive when
// Exclusive, with the time-out in force (-1: the session's).
//
// Transactions: an in-transaction flag, set by a StartTransaction the
// engine accepts; while it is set another StartTransaction raises 10256
// without calling the engine. It is cleared by a commit or rollback the
// engine accepts, and also when the engine answers a commit 15443 (it has
// rolled the failed transaction back) or either 10257 (no transaction is
// open): the code is raised all the same. Any other refusal raises and
// leaves the flag set.
#pragma once

#include <cstdint>
#include <string>

#include "access/db_list_item.h"
#include "engine/api/base_server_engine.h"

namespace tabulon {

class TkvSession;

// What PackTable answers.
struct TkvPackAnswer {
  std::int32_t result = 0;
  std::uint32_t rebuildId = 0xFFFF'FFFFu;  // -1 when result is not 0
};

class TkvBaseDatabase : public TkvDBListItem {
 public:
  TkvBaseDatabase() : TkvDBListItem(TkvDBListKind::Database) {}
};

class TkvDatabase : public TkvBaseDatabase {
 public:
  TkvDatabase() = default;
  ~TkvDatabase() override;

  const std::string& DatabaseName() const { return name_; }
  void SetDatabaseName(std::string name);
  const std::string& AliasName() const { return alias_; }
  void SetAliasName(std::string name);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool FailSafe() const { return failSafe_; }
  void SetFailSafe(bool value) { failSafe_ = value; }
  std::int32_t Timeout() const { return timeout_; }
  void SetTimeout(std::int32_t value) { timeout_ = value; }
  std::int32_t EffectiveTimeout() const;

  bool Connected() const { return databaseId_ != 0; }
  void Open();
  // Closes every table of the database, then the engine database.
  void Close();
  void SetConnected(bool value) { value ? Open() : Close(); }

  std::uint32_t DatabaseId() const { return databaseId_; }
  TkvSession* OwnerSession() const { return session_; }
  TkvBaseServerEngine& Engine() const;
  TkvCaller Caller() const;

  bool InTransaction() const { return inTransaction_; }
  void StartTransaction();
  void Commit();
  void Rollback();

  // Starts packing tableName; answers the engine's code without raising it.
  // An empty name is refused (raised) before any engine call.
  TkvPackAnswer PackTable(std::string_view tableName);

  // Whether an alias text names a folder by path.
  static bool IsPathText(std::string_view text);
  // The database named name within the session named sessionName (any
  // session when sessionName is empty), or null.
  static TkvDatabase* FindDatabase(std::string_view sessionName, std::string_view name);

 private:
  std::string name_;
  std::string alias_;
  std::string sessionName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool failSafe_ = false;
  std::int32_t timeout_ = -1;
  TkvSession* session_ = nullptr;
  std::uint32_t databaseId_ = 0;
  bool inTransaction_ = false;
};

}  // namespace tabulon
