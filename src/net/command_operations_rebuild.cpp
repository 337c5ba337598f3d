// Rebuild messages. "GetRebuildStatus" of a rebuild the engine does not
// know answers 8712 without data.
#include "net/command_operations.h"
#include "net/messages_rebuild.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Starts table rebuilds and reports on them. The reindex, pack and restructure handlers name a
// table by database ID and table name, and each returns the rebuild ID that the engine writes into
// the reply. The client sends that ID back with GetRebuildStatus, so no rebuild state is kept in
// these handlers.
void ReindexTable(TkvCommandCall& call) {
  call.Simple<msg::ReindexTableRequest, msg::ReindexTableReply>(
      LogTagOf(M::ReindexTable), [&](const msg::ReindexTableRequest& r, msg::ReindexTableReply& reply) {
        return call.engine.ReindexTable(call.caller, r.databaseId, r.tableName, r.indexName, r.indexNumber,
                                        reply.rebuildId);
      });
}

void PackTable(TkvCommandCall& call) {
  call.Simple<msg::PackTableRequest, msg::PackTableReply>(
      LogTagOf(M::PackTable), [&](const msg::PackTableRequest& r, msg::PackTableReply& reply) {
        return call.engine.PackTable(call.caller, r.databaseId, r.tableName, reply.rebuildId);
      });
}

void RestructureTable(TkvCommandCall& call) {
  call.Simple<msg::RestructureTableRequest, msg::RestructureTableReply>(
      LogTagOf(M::RestructureTable), [&](const msg::RestructureTableRequest& r, msg::RestructureTableReply& reply) {
        // The new dictionary and the field map go to the engine together; neither is checked
        // against the other here.
        return call.engine.RestructureTable(call.caller, r.databaseId, r.tableName, r.dictionary, r.fieldMap,
                                            reply.rebuildId);
      });
}

void GetRebuildStatus(TkvCommandCall& call) {
  call.Simple<msg::GetRebuildStatusRequest, msg::GetRebuildStatusReply>(
      LogTagOf(M::GetRebuildStatus), [&](const msg::GetRebuildStatusRequest& r, msg::GetRebuildStatusReply& reply) {
        // Starts as false, so a rebuild counts as unknown unless the engine says otherwise.
        bool present = false;
        const std::int32_t code =
            call.engine.GetRebuildStatus(call.caller, r.rebuildId, call.ClientId(), reply.status, present);
        // The engine's own error takes precedence: a nonzero code is returned whatever present
        // says. Code 0 with present true gives 0 and the status; code 0 with present false becomes
        // the not-found result.
        if (code == 0 && !present) return TkvIntermediateCommandHandler::kObjectNotFoundResult;
        return code;
      });
}

}  // namespace

void AddRebuildOperations(TkvCommandTable& table) {
  table.Set(M::ReindexTable, ReindexTable);
  table.Set(M::PackTable, PackTable);
  table.Set(M::RestructureTable, RestructureTable);
  table.Set(M::GetRebuildStatus, GetRebuildStatus);
}

}  // namespace tabulon
