// Database and alias messages. The alias messages with an older form log
// their name with " - Old" when it came in that form (check-disk off).
// "DatabaseModifyAlias" carries a client ID field that is never used: the
// client is the one bound to the connection.
#include <string>

#include "net/command_operations.h"
#include "net/messages_database.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Decode, then name the form it came in.
template <class Request, class Work>
void WithOldForm(TkvCommandCall& call, M message, Work&& work) {
  const std::string_view tag = LogTagOf(message);
  Request request;
  if (!call.Decode(tag, request)) return;
  // Decode has to come first, because oldForm is read from the filled request. A decoding failure
  // is therefore reported under the tag without the suffix.
  const std::string name = request.oldForm ? std::string(tag) + " - Old" : std::string(tag);
  call.LogRequest(name, request);
  const std::int32_t code = work(request);
  call.LogCode(code);
  // Success and failure are answered alike, with the code and no data, so this helper suits only
  // messages whose reply has no fields.
  call.SendBytes(code);
}

void DatabaseOpen(TkvCommandCall& call) {
  call.Simple<msg::DatabaseOpenRequest, msg::DatabaseOpenReply>(
      LogTagOf(M::DatabaseOpen), [&](const msg::DatabaseOpenRequest& r, msg::DatabaseOpenReply& reply) {
        // The client comes from the connection and the rest from the request. The new database's
        // ID is written straight into the reply, and later messages such as DatabaseClose name the
        // database by it.
        return call.engine.DatabaseOpen(call.caller, call.ClientId(), r.alias, r.openMode, r.shareMode, r.timeoutMs,
                                        reply.databaseId);
      });
}

void DatabaseClose(TkvCommandCall& call) {
  call.Simple<msg::DatabaseCloseRequest, msg::DatabaseCloseReply>(
      LogTagOf(M::DatabaseClose),
      [&](const msg::DatabaseCloseRequest& r, auto&) { return call.engine.DatabaseClose(call.caller, r.databaseId); });
}

void DatabaseAliasList(TkvCommandCall& call) {
  call.Simple<msg::DatabaseAliasListRequest, msg::DatabaseAliasListReply>(
      LogTagOf(M::DatabaseAliasList), [&](auto&, msg::DatabaseAliasListReply& reply) {
        // The request parameter is unnamed because nothing in it is used: the client ID alone
        // selects the list.
        return call.engine.DatabaseAliasList(call.caller, call.ClientId(), reply.entries);
      });
}

void DatabaseTableList(TkvCommandCall& call) {
  call.Simple<msg::DatabaseTableListRequest, msg::DatabaseTableListReply>(
      LogTagOf(M::DatabaseTableList), [&](const msg::DatabaseTableListRequest& r, msg::DatabaseTableListReply& reply) {
        // The mask is handed over as received; any filtering of table names is the engine's work.
        return call.engine.DatabaseTableList(call.caller, r.databaseId, r.mask, reply.entries);
      });
}

void DatabaseAddAlias(TkvCommandCall& call) {
  WithOldForm<msg::DatabaseAddAliasRequest>(call, M::DatabaseAddAlias, [&](const auto& r) {
    // An old-form request gives false whatever checkDisk holds; a newer one gives its own value.
    // So oldForm true with checkDisk true still passes false, and the check is on only with
    // oldForm false and checkDisk true.
    return call.engine.DatabaseAddAlias(call.caller, call.ClientId(), r.alias, r.path, !r.oldForm && r.checkDisk);
  });
}

void DatabaseOpenNoAlias(TkvCommandCall& call) {
  call.Simple<msg::DatabaseOpenNoAliasRequest, msg::DatabaseOpenNoAliasReply>(
      LogTagOf(M::DatabaseOpenNoAlias),
      [&](const msg::DatabaseOpenNoAliasRequest& r, msg::DatabaseOpenNoAliasReply& reply) {
        // A path stands where DatabaseOpen passes an alias; the other arguments and their order
        // are the same.
        return call.engine.DatabaseOpenNoAlias(call.caller, call.ClientId(), r.path, r.openMode, r.shareMode,
                                               r.timeoutMs, reply.databaseId);
      });
}

void DatabaseDeleteAlias(TkvCommandCall& call) {
  call.Simple<msg::DatabaseDeleteAliasRequest, msg::DatabaseDeleteAliasReply>(
      LogTagOf(M::DatabaseDeleteAlias), [&](const msg::DatabaseDeleteAliasRequest& r, auto&) {
        // This goes through Simple and not WithOldForm, as there is no disk check to pass and so
        // no form to tell apart.
        return call.engine.DatabaseDeleteAlias(call.caller, call.ClientId(), r.alias);
      });
}

void DatabaseChgAliasPath(TkvCommandCall& call) {
  WithOldForm<msg::DatabaseChgAliasPathRequest>(call, M::DatabaseChgAliasPath, [&](const auto& r) {
    // The same rule as in DatabaseAddAlias: the disk check needs the newer form and its flag.
    return call.engine.DatabaseChgAliasPath(call.caller, call.ClientId(), r.alias, r.path, !r.oldForm && r.checkDisk);
  });
}

void DatabaseSetTimeout(TkvCommandCall& call) {
  call.Simple<msg::DatabaseSetTimeoutRequest, msg::DatabaseSetTimeoutReply>(
      LogTagOf(M::DatabaseSetTimeout), [&](const msg::DatabaseSetTimeoutRequest& r, auto&) {
        // The timeout is set for one database ID, not for the client or its session.
        return call.engine.DatabaseSetTimeout(call.caller, r.databaseId, r.timeoutMs);
      });
}

void DatabaseGetFreespace(TkvCommandCall& call) {
  call.Simple<msg::DatabaseGetFreespaceRequest, msg::DatabaseGetFreespaceReply>(
      LogTagOf(M::DatabaseGetFreespace),
      [&](const msg::DatabaseGetFreespaceRequest& r, msg::DatabaseGetFreespaceReply& reply) {
        // The amount is returned through reply.freeKb, which leaves the return value free for the
        // result code.
        return call.engine.DatabaseGetFreespace(call.caller, r.databaseId, reply.freeKb);
      });
}

void DatabaseModifyAlias(TkvCommandCall& call) {
  WithOldForm<msg::DatabaseModifyAliasRequest>(call, M::DatabaseModifyAlias, [&](const auto& r) {
    // The alias to change comes first, then the new name and the new path. Both new values are
    // passed on even when empty, so what an empty one means is up to the engine.
    return call.engine.DatabaseModifyAlias(call.caller, call.ClientId(), r.alias, r.newName, r.newPath,
                                           !r.oldForm && r.checkDisk);
  });
}

void DatabaseGetAliasPath(TkvCommandCall& call) {
  call.Simple<msg::DatabaseGetAliasPathRequest, msg::DatabaseGetAliasPathReply>(
      LogTagOf(M::DatabaseGetAliasPath),
      [&](const msg::DatabaseGetAliasPathRequest& r, msg::DatabaseGetAliasPathReply& reply) {
        // The alias is looked up under the connection's client ID, as in the other alias messages.
        return call.engine.DatabaseGetAliasPath(call.caller, call.ClientId(), r.alias, reply.path);
      });
}

void DatabaseTableExists(TkvCommandCall& call) {
  call.Simple<msg::DatabaseTableExistsRequest, msg::DatabaseTableExistsReply>(
      LogTagOf(M::DatabaseTableExists),
      [&](const msg::DatabaseTableExistsRequest& r, msg::DatabaseTableExistsReply& reply) {
        // The answer is in reply.flag and not in the code: the code says whether the question
        // could be answered, the flag what the answer is. A missing table must not be read from a
        // nonzero code alone.
        return call.engine.DatabaseTableExists(call.caller, r.databaseId, r.tableName, reply.flag);
      });
}

void DatabaseTableIsLocked(TkvCommandCall& call) {
  call.Simple<msg::DatabaseTableIsLockedRequest, msg::DatabaseTableIsLockedReply>(
      LogTagOf(M::DatabaseTableIsLocked),
      [&](const msg::DatabaseTableIsLockedRequest& r, msg::DatabaseTableIsLockedReply& reply) {
        // The engine method has a different name from the message: it asks about an exclusive
        // lock. Search for DatabaseTableLockedExclusive when following this request.
        return call.engine.DatabaseTableLockedExclusive(call.caller, r.databaseId, r.tableName, reply.flag);
      });
}

}  // namespace

// Each message value is paired with the handler of the same name. Nothing checks the pairing,
// since all handlers share one signature and a crossed pair would compile.
void AddDatabaseOperations(TkvCommandTable& table) {
  table.Set(M::DatabaseOpen, DatabaseOpen);
  table.Set(M::DatabaseClose, DatabaseClose);
  table.Set(M::DatabaseAliasList, DatabaseAliasList);
  table.Set(M::DatabaseTableList, DatabaseTableList);
  table.Set(M::DatabaseAddAlias, DatabaseAddAlias);
  table.Set(M::DatabaseOpenNoAlias, DatabaseOpenNoAlias);
  table.Set(M::DatabaseDeleteAlias, DatabaseDeleteAlias);
  table.Set(M::DatabaseChgAliasPath, DatabaseChgAliasPath);
  table.Set(M::DatabaseSetTimeout, DatabaseSetTimeout);
  table.Set(M::DatabaseGetFreespace, DatabaseGetFreespace);
  table.Set(M::DatabaseModifyAlias, DatabaseModifyAlias);
  table.Set(M::DatabaseGetAliasPath, DatabaseGetAliasPath);
  table.Set(M::DatabaseTableExists, DatabaseTableExists);
  table.Set(M::DatabaseTableIsLocked, DatabaseTableIsLocked);
}

}  // namespace tabulon
