/*
 * Connects a database, given by alias or path, through its session and runs transactions and
 * packing on it. Open finds the session by name, opens it and keeps it in session_ beside the
 * engine's databaseId_; transactions and packing then reach the engine through that pair. Changing
 * the name, alias or session closes the connection first. inTransaction_ follows the engine's
 * transaction state from the codes it answers.
 */
#include "access/database.h"

#include "access/access_error.h"
#include "access/client.h"
#include "access/session.h"
#include "access/table.h"
#include "base/result_codes.h"

namespace tabulon {

TkvDatabase::~TkvDatabase() {
  try {
    Close();
  } catch (...) {
  }
}

// Decides between opening by path and by alias: C:\data and ../data count as paths, while
// sales.old is an alias, since a dot matters only when the whole text is "." or "..".
bool TkvDatabase::IsPathText(std::string_view text) {
  return text.find(':') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
         text.find('/') != std::string_view::npos || text == "." || text == "..";
}

// An empty sessionName matches databases of every session.
TkvDatabase* TkvDatabase::FindDatabase(std::string_view sessionName, std::string_view name) {
  return static_cast<TkvDatabase*>(TkvDBListItem::Find(TkvDBListKind::Database, [&](TkvDBListItem& item) {
    auto& database = static_cast<TkvDatabase&>(item);
    return SameName(database.DatabaseName(), name) &&
           (sessionName.empty() || SameName(database.SessionName(), sessionName));
  }));
}

void TkvDatabase::SetDatabaseName(std::string name) {
  if (name == name_) return;
  // Checked before closing, so a refused name leaves an open database connected. Empty names may
  // repeat.
  if (TkvDatabase* other = FindDatabase(sessionName_, name); other != nullptr && other != this && !name.empty()) {
    RaiseAccessError(access_text::DatabaseExists, {name});
  }
  if (Connected()) Close();
  name_ = std::move(name);
}

void TkvDatabase::SetAliasName(std::string name) {
  if (Connected()) Close();
  alias_ = std::move(name);
}

void TkvDatabase::SetSessionName(std::string name) {
  if (Connected()) Close();
  sessionName_ = std::move(name);
}

std::int32_t TkvDatabase::EffectiveTimeout() const {
  // The value -1 means inherit: from the bound session, else from the one found by name, else the
  // client default of 10000.
  if (timeout_ != -1) return timeout_;
  const TkvSession* session = session_ != nullptr ? session_ : TkvSession::FindSession(sessionName_);
  return session != nullptr ? session->EffectiveTimeOut() : TkvClient::kDefaultTimeOut;
}

// Both need session_, which is set only from Open to Close.
TkvBaseServerEngine& TkvDatabase::Engine() const { return session_->Engine(); }
TkvCaller TkvDatabase::Caller() const { return session_->Caller(); }

void TkvDatabase::Open() {
  if (Connected()) return;
  TkvSession* session = TkvSession::FindSession(sessionName_);
  if (session == nullptr) RaiseAccessError(access_text::DatabaseSessionFailed, {name_});
  session->Open();
  TkvBaseServerEngine& engine = session->Engine();
  const TkvCaller caller = session->Caller();
  const std::uint32_t clientId = session->OwnerClient()->ClientId();
  // The open calls below take no session id, so the session has to be made current beforehand.
  CheckEngine(engine.SessionSetCurrent(caller, clientId, session->SessionId()));
  const std::string& text = alias_.empty() ? name_ : alias_;
  const std::uint8_t openMode = readOnly_ ? kOpenReadOnly : kOpenReadWrite;
  const std::uint8_t shareMode = exclusive_ ? kShareExclusive : kShareShared;
  // Set before EffectiveTimeout so that it asks this very session; taken back when the engine
  // refuses the open.
  session_ = session;
  const std::int32_t timeout = EffectiveTimeout();
  std::uint32_t id = 0;
  const std::int32_t code = IsPathText(text)
                                ? engine.DatabaseOpenNoAlias(caller, clientId, text, openMode, shareMode, timeout, id)
                                : engine.DatabaseOpen(caller, clientId, text, openMode, shareMode, timeout, id);
  if (code != 0) {
    session_ = nullptr;
    RaiseEngineError(code);
  }
  databaseId_ = id;
  inTransaction_ = false;
}

void TkvDatabase::Close() {
  if (!Connected()) return;
  // Tables close while the database id and session are still in place.
  for (TkvDBListItem* item : TkvDBListItem::Items(TkvDBListKind::Table)) {
    auto* table = static_cast<TkvTable*>(item);
    if (table->Active() && table->OwnerDatabase() == this) table->Close();
  }
  const std::uint32_t id = databaseId_;
  databaseId_ = 0;
  inTransaction_ = false;
  TkvSession* session = session_;
  session_ = nullptr;
  if (session != nullptr && session->Active()) session->Engine().DatabaseClose(session->Caller(), id);
}

void TkvDatabase::StartTransaction() {
  if (!Connected()) Open();
  // A second start is refused here without asking the engine.
  if (inTransaction_) RaiseEngineError(result::TransactionInProgress);
  CheckEngine(Engine().StartTransaction(Caller(), databaseId_, failSafe_));
  inTransaction_ = true;
}

void TkvDatabase::Commit() {
  if (!Connected()) RaiseEngineError(result::NoTransaction);
  const std::int32_t code = Engine().EndTransactionCommit(Caller(), databaseId_);
  // A commit the engine answered 15443 has been rolled back, and 10257
  // says no transaction is open: either way none is open any more.
  if (code == 0 || code == result::TransactionCorrupt || code == result::NoTransaction) inTransaction_ = false;
  // The flag is settled before this can throw; after any other failure it stays set.
  CheckEngine(code);
}

void TkvDatabase::Rollback() {
  if (!Connected()) RaiseEngineError(result::NoTransaction);
  const std::int32_t code = Engine().EndTransactionRollback(Caller(), databaseId_);
  if (code == 0 || code == result::NoTransaction) inTransaction_ = false;
  CheckEngine(code);
}

TkvPackAnswer TkvDatabase::PackTable(std::string_view tableName) {
  if (tableName.empty()) RaiseAccessInternal("PackTable: no table name");
  if (!Connected()) Open();
  TkvPackAnswer answer;
  std::uint32_t id = 0;
  // An engine refusal comes back in the answer with rebuildId 0xFFFFFFFF, whereas a failing Open
  // above still raises.
  answer.result = Engine().PackTable(Caller(), databaseId_, tableName, id);
  answer.rebuildId = answer.result == 0 ? id : 0xFFFF'FFFFu;
  return answer;
}

}  // namespace tabulon
