// Transaction messages. "EndTransaction" commits or rolls back by its flag.
#include "net/command_operations.h"
#include "net/messages_transaction.h"

namespace tabulon {

namespace {

using M = TkvMessage;

void StartTransaction(TkvCommandCall& call) {
  call.Simple<msg::StartTransactionRequest, msg::StartTransactionReply>(
      LogTagOf(M::StartTransaction), [&](const msg::StartTransactionRequest& r, auto&) {
        // failSafe goes to the engine as received, and the reply stays unfilled: success or
        // failure is told by the returned result alone.
        return call.engine.StartTransaction(call.caller, r.databaseId, r.failSafe);
      });
}

void EndTransaction(TkvCommandCall& call) {
  call.Simple<msg::EndTransactionRequest, msg::EndTransactionReply>(
      LogTagOf(M::EndTransaction), [&](const msg::EndTransactionRequest& r, auto&) {
        // One message serves both endings: commit true calls EndTransactionCommit, false calls
        // EndTransactionRollback, and the chosen call's result is returned. Both address the
        // transaction by databaseId, not by a transaction number.
        return r.commit ? call.engine.EndTransactionCommit(call.caller, r.databaseId)
                        : call.engine.EndTransactionRollback(call.caller, r.databaseId);
      });
}

void StartTransactionWith(TkvCommandCall& call) {
  call.Simple<msg::StartTransactionWithRequest, msg::StartTransactionWithReply>(
      LogTagOf(M::StartTransactionWith), [&](const msg::StartTransactionWithRequest& r, auto&) {
        // Differs from StartTransaction by also passing the request's list of cursors, which goes
        // on as received, even if empty.
        return call.engine.StartTransactionWith(call.caller, r.databaseId, r.failSafe, r.cursorIds);
      });
}

}  // namespace

void AddTransactionOperations(TkvCommandTable& table) {
  table.Set(M::StartTransaction, StartTransaction);
  table.Set(M::EndTransaction, EndTransaction);
  table.Set(M::StartTransactionWith, StartTransactionWith);
}

}  // namespace tabulon
