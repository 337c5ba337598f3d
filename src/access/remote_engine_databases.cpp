// The remote engine's alias and database operations.
#include "access/remote_engine_calls.h"

namespace tabulon {

// Aliases are the server's, so this only fills the request. A text that does not fit its message
// field is refused by CallNoData before anything is sent, because a cut name could mean another
// alias.
std::int32_t TkvRemoteServerEngine::DatabaseAddAlias(const TkvCaller& caller, std::uint32_t clientId,
                                                     std::string_view alias, std::string_view path,
                                                     bool checkDisk) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseAddAliasRequest request;
    request.alias = alias;
    request.path = path;
    request.checkDisk = checkDisk;
    return CallNoData(*client, request, 0, client->TimeOut());
  });
}

// Hands the alias entries on as one block of bytes, which the caller splits into entries of
// kAliasListEntrySize.
std::int32_t TkvRemoteServerEngine::DatabaseAliasList(const TkvCaller& caller, std::uint32_t clientId,
                                                      std::vector<std::byte>& entries) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseAliasListReply reply;
    code = Call(*client, msg::DatabaseAliasListRequest{}, reply, 0, client->TimeOut());
    if (code != 0) return code;
    // Only whole entries are accepted: a reply of two and a half entries is refused before the
    // caller's vector is touched. An empty reply passes, since zero divides evenly.
    if (reply.entries.size() % kAliasListEntrySize != 0) return kBadReplyResult;
    entries = std::move(reply.entries);
    return 0;
  });
}

// Neither the caller nor the client id is looked at, and the vector keeps what it held, so callers
// must go by the code alone.
std::int32_t TkvRemoteServerEngine::RecoveryAliasList(const TkvCaller&, std::uint32_t, std::vector<std::byte>&) {
  // No message carries it: the recovery check runs inside the server.
  return result::CapabilityNotSupported;
}

// The new path travels in the field that DatabaseAddAlias uses for its path. Databases already
// open keep their local objects as they are.
std::int32_t TkvRemoteServerEngine::DatabaseChgAliasPath(const TkvCaller& caller, std::uint32_t clientId,
                                                         std::string_view alias, std::string_view newPath,
                                                         bool checkDisk) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseChgAliasPathRequest request;
    request.alias = alias;
    request.path = newPath;
    request.checkDisk = checkDisk;
    return CallNoData(*client, request, 0, client->TimeOut());
  });
}

// Works like CursorClose: the server closes first, then the local entry is dropped, and a client
// that has lost its connection is handled on the local side only.
std::int32_t TkvRemoteServerEngine::DatabaseClose(const TkvCaller& caller, std::uint32_t databaseId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code, true);
    if (!database) return code;
    TKVProxyClient& client = database->Client();
    if (!client.ConnectionGone()) {
      msg::DatabaseCloseRequest request;
      request.databaseId = databaseId;
      code = CallNoData(client, request, 0, database->TimeOut());
      // An error counts only while the connection is up. If the connection was lost on the way,
      // nothing is left to retry against, so the database is forgotten and the close reports 0.
      if (code != 0 && !client.ConnectionGone()) return code;
    }
    // Reached with the server's consent or without a connection; after any other failure the entry
    // must stay, or the caller could not try again with the same id.
    ForgetDatabase(databaseId);
    return 0;
  });
}

// Takes the alias away on the server. Local database objects are found by id and not by alias, so
// none of them is looked up or dropped.
std::int32_t TkvRemoteServerEngine::DatabaseDeleteAlias(const TkvCaller& caller, std::uint32_t clientId,
                                                        std::string_view alias) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseDeleteAliasRequest request;
    request.alias = alias;
    return CallNoData(*client, request, 0, client->TimeOut());
  });
}

// The path is moved out of the reply on success only; after an error the caller's string still has
// its earlier value.
std::int32_t TkvRemoteServerEngine::DatabaseGetAliasPath(const TkvCaller& caller, std::uint32_t clientId,
                                                         std::string_view alias, std::string& path) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseGetAliasPathRequest request;
    request.alias = alias;
    msg::DatabaseGetAliasPathReply reply;
    code = Call(*client, request, reply, 0, client->TimeOut());
    if (code == 0) path = std::move(reply.path);
    return code;
  });
}

// The figure is taken from the server's reply, so it speaks of the server's disk and not of one on
// this machine. It is written only when the code is 0.
std::int32_t TkvRemoteServerEngine::DatabaseGetFreespace(const TkvCaller& caller, std::uint32_t databaseId,
                                                         std::uint32_t& freeKb) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::DatabaseGetFreespaceRequest request;
    request.databaseId = databaseId;
    msg::DatabaseGetFreespaceReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code == 0) freeKb = reply.freeKb;
    return code;
  });
}

// Changes name and path in one request. Empty texts are sent as they are, with no replacement by
// the old name or path on this side.
std::int32_t TkvRemoteServerEngine::DatabaseModifyAlias(const TkvCaller& caller, std::uint32_t clientId,
                                                        std::string_view alias, std::string_view newName,
                                                        std::string_view newPath, bool checkDisk) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseModifyAliasRequest request;
    // This message carries the client id itself, which the other alias requests here leave to the
    // connection.
    request.clientId = clientId;
    request.alias = alias;
    request.newName = newName;
    request.newPath = newPath;
    request.checkDisk = checkDisk;
    return CallNoData(*client, request, 0, client->TimeOut());
  });
}

// The server opens the database and assigns its id; a local object is then listed under that id,
// and later calls find their client and timeout through it.
std::int32_t TkvRemoteServerEngine::DatabaseOpen(const TkvCaller& caller, std::uint32_t clientId,
                                                 std::string_view alias, std::uint8_t openMode,
                                                 std::uint8_t shareMode, std::int32_t timeoutMs,
                                                 std::uint32_t& databaseId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseOpenRequest request;
    request.alias = alias;
    request.openMode = openMode;
    request.shareMode = shareMode;
    // This value is for the database once it is open: it goes to the server and into the local
    // object. The opening itself still waits by the client's timeout.
    request.timeoutMs = timeoutMs;
    msg::DatabaseOpenReply reply;
    code = Call(*client, request, reply, 0, client->TimeOut());
    if (code != 0) return code;
    // Besides the map, this lock covers the read of currentSession below, which SessionSetCurrent
    // changes under the same lock.
    std::unique_lock lock(listsMutex_);
    // The database is tied to the session that is current when the reply has come in. Under the
    // default session that value is 0, not the session's real id.
    databases_[reply.databaseId] =
        std::make_shared<TKVProxyDatabase>(client, reply.databaseId, client->currentSession, timeoutMs);
    databaseId = reply.databaseId;
    return 0;
  });
}

// Takes a folder path instead of an alias and otherwise registers the database as DatabaseOpen
// does. A path too long for its field is not sent and comes back as AliasDirectoryMissing, where
// other requests would give InvalidParameter.
std::int32_t TkvRemoteServerEngine::DatabaseOpenNoAlias(const TkvCaller& caller, std::uint32_t clientId,
                                                        std::string_view path, std::uint8_t openMode,
                                                        std::uint8_t shareMode, std::int32_t timeoutMs,
                                                        std::uint32_t& databaseId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::DatabaseOpenNoAliasRequest request;
    request.path = path;
    request.openMode = openMode;
    request.shareMode = shareMode;
    request.timeoutMs = timeoutMs;
    msg::DatabaseOpenNoAliasReply reply;
    code = Call(*client, request, reply, 0, client->TimeOut());
    if (code != 0) return code;
    std::unique_lock lock(listsMutex_);
    // An opening always gets a new local object, even if the id is still listed; the old object
    // then lives on only where someone holds a pointer to it.
    databases_[reply.databaseId] =
        std::make_shared<TKVProxyDatabase>(client, reply.databaseId, client->currentSession, timeoutMs);
    databaseId = reply.databaseId;
    return 0;
  });
}

// Affects this database only; the client's timeout, and those of cursors made earlier, are not
// touched here.
std::int32_t TkvRemoteServerEngine::DatabaseSetTimeout(const TkvCaller& caller, std::uint32_t databaseId,
                                                       std::int32_t timeoutMs) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::DatabaseSetTimeoutRequest request;
    request.databaseId = databaseId;
    request.timeoutMs = timeoutMs;
    code = CallNoData(database->Client(), request, 0, database->TimeOut());
    // Stored after the server agreed, so a failed change leaves the old wait in force on this
    // side.
    if (code == 0) database->SetTimeOut(timeoutMs);
    return code;
  });
}

// Tell the code and the flag apart: a name that does not fit its field gives an error code and
// leaves exists unchanged, while a missing table is reported through the flag with code 0.
std::int32_t TkvRemoteServerEngine::DatabaseTableExists(const TkvCaller& caller, std::uint32_t databaseId,
                                                        std::string_view tableName, bool& exists) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::DatabaseTableExistsRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    msg::DatabaseTableExistsReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code == 0) exists = reply.flag;
    return code;
  });
}

// The mask is applied by the server, so only matching entries cross the connection; nothing is
// filtered here.
std::int32_t TkvRemoteServerEngine::DatabaseTableList(const TkvCaller& caller, std::uint32_t databaseId,
                                                      std::string_view mask, std::vector<std::byte>& entries) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::DatabaseTableListRequest request;
    request.databaseId = databaseId;
    request.mask = mask;
    msg::DatabaseTableListReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code != 0) return code;
    // The caller steps through the block by kTableListEntrySize, so a length that is no multiple
    // of it is refused here; otherwise the last step would reach past the end. No tables at all is
    // a valid, empty result.
    if (reply.entries.size() % kTableListEntrySize != 0) return kBadReplyResult;
    entries = std::move(reply.entries);
    return 0;
  });
}

// The answer holds for the moment the server gave it. Another client may take or release the lock
// before the caller acts on it, so a later open still has to check its own code.
std::int32_t TkvRemoteServerEngine::DatabaseTableLockedExclusive(const TkvCaller& caller, std::uint32_t databaseId,
                                                                 std::string_view tableName, bool& locked) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::DatabaseTableIsLockedRequest request;
    request.databaseId = databaseId;
    request.tableName = tableName;
    msg::DatabaseTableIsLockedReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code == 0) locked = reply.flag;
    return code;
  });
}

}  // namespace tabulon
