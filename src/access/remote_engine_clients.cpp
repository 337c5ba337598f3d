// The remote engine's server-list, transaction, client and session
// operations.
#include <algorithm>

#include "access/remote_engine_calls.h"

namespace tabulon {

namespace {
// Counted in bytes: 31 plus a terminating zero fill a 32-byte field. ClientAddWithVersion refuses
// a user name above this limit but only cuts a client name, so a 40-byte client name keeps its
// first 31 bytes.
constexpr std::size_t kClientNameLimit = 31;
}  // namespace

// Answered from the transport alone, with no request to the server. The list is cleared first, so
// it ends with one name when there is a transport and empty when there is none; both cases return
// 0.
std::int32_t TkvRemoteServerEngine::ServerList(std::vector<std::string>& names) {
  return Guarded([&]() -> std::int32_t {
    const TkvGuardedLink<TkvBaseTransport>::Use transport(transport_);
    names.clear();
    if (transport) names.push_back(transport->ServerName());
    return 0;
  });
}

// ---- Transactions -------------------------------------------------------------------

std::int32_t TkvRemoteServerEngine::EndTransactionCommit(const TkvCaller& caller, std::uint32_t databaseId) {
  // Commit and rollback share one request type and differ only in its commit flag. Nothing is
  // noted on the local database object, so the code of the request is the whole outcome.
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::EndTransactionRequest request;
    request.databaseId = databaseId;
    request.commit = true;
    // Database requests pass 0 as the object id and name the database inside the message, while
    // cursor requests pass the cursor's id in both places. The wait is bounded by the database's
    // own timeout, not the client's.
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

std::int32_t TkvRemoteServerEngine::EndTransactionRollback(const TkvCaller& caller, std::uint32_t databaseId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::EndTransactionRequest request;
    request.databaseId = databaseId;
    // This flag is all that tells the request from a commit, so it is set explicitly instead of
    // relying on the field's initial value.
    request.commit = false;
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

// The local side keeps no record that a transaction is open. A second start is therefore not
// caught here but sent like the first, and its code comes back to the caller.
std::int32_t TkvRemoteServerEngine::StartTransaction(const TkvCaller& caller, std::uint32_t databaseId,
                                                     bool failSafe) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::StartTransactionRequest request;
    request.databaseId = databaseId;
    request.failSafe = failSafe;
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

std::int32_t TkvRemoteServerEngine::StartTransactionWith(const TkvCaller& caller, std::uint32_t databaseId,
                                                         bool failSafe, std::span<const std::uint32_t> cursorIds) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    // The cursors are the server's to judge, among the objects of the
    // client the connection carries, as the local engine judges them.
    msg::StartTransactionWithRequest request;
    request.databaseId = databaseId;
    request.failSafe = failSafe;
    // Copied because the span only views the caller's memory, while the request owns its list. An
    // empty span gives an empty list and the request is still sent.
    request.cursorIds.assign(cursorIds.begin(), cursorIds.end());
    return CallNoData(database->Client(), request, 0, database->TimeOut());
  });
}

// ---- Clients ------------------------------------------------------------------------

std::int32_t TkvRemoteServerEngine::ClientAdd(std::string_view clientName, std::string_view userId,
                                              std::int32_t timeoutMs, std::uint32_t& clientId,
                                              std::uint32_t& passwordHash) {
  // Same path as a client that names its version; only the version is fixed here to the engine's
  // own.
  return ClientAddWithVersion(clientName, userId, timeoutMs, kServerVersion, clientId, passwordHash);
}

// Connects first and registers afterwards: the transport establishes the connection, and only its
// answer supplies the id under which the client is listed. The client name is not handed to the
// transport here; it is kept in the local client object.
std::int32_t TkvRemoteServerEngine::ClientAddWithVersion(std::string_view clientName, std::string_view userId,
                                                         std::int32_t timeoutMs, std::uint32_t clientVersion,
                                                         std::uint32_t& clientId, std::uint32_t& passwordHash) {
  // Cleared before any check, so every failing path leaves the caller with 0 and not with an id
  // from an earlier call.
  clientId = 0;
  return Guarded([&]() -> std::int32_t {
    if (State() != TkvComponentState::Started) return result::ServerNotStarted;
    // The user name travels in two 32-byte fields of the attach request.
    if (userId.size() > kClientNameLimit) return result::InvalidParameter;
    // The Use object stays in scope until the body ends, so the transport is held through the
    // connection attempt and the registration after it.
    const TkvGuardedLink<TkvBaseTransport>::Use transport(transport_);
    if (!transport) return kBadReplyResult;
    TkvEstablishAnswer answer;
    const std::int32_t code = transport->EstablishConnection(userId, passwordHash, timeoutMs, clientVersion, answer);
    if (code != 0) return code;
    // Built before the lock is taken, which keeps the allocation and the name copy out of the
    // locked part. The same timeout that bounded the connection attempt becomes the client's
    // timeout for later requests.
    auto client = std::make_shared<TKVProxyClient>(
        answer.clientId, std::string(clientName.substr(0, std::min(clientName.size(), kClientNameLimit))), timeoutMs);
    {
      // The lock covers the map change only. The assignment replaces an entry that may still stand
      // under the same id.
      std::unique_lock lock(listsMutex_);
      clients_[answer.clientId] = std::move(client);
    }
    clientId = answer.clientId;
    // The hash is meaningful to the caller only when the answer says the server is secure;
    // otherwise it is reset to 0.
    if (!answer.secure) passwordHash = 0;
    return 0;
  });
}

// Removal does not depend on the server: once the client is resolved, the result is 0 even if the
// connection had already gone or no transport is left to end it.
std::int32_t TkvRemoteServerEngine::ClientRemove(const TkvCaller& caller, std::uint32_t clientId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code, true);
    if (!client) return code;
    // The client leaves the lists before its connection is ended, so new lookups stop finding it
    // first. The pointer held here keeps the object usable for the steps below.
    ForgetClient(clientId);
    if (!client->ConnectionGone()) {
      // Marked before the transport is told, so whoever tests ConnectionGone on this client during
      // the ending already sees it as gone. The test above also keeps EndConnection from being
      // called for a connection that is gone already.
      client->MarkConnectionGone();
      const TkvGuardedLink<TkvBaseTransport>::Use transport(transport_);
      if (transport) transport->EndConnection(clientId);
    }
    return 0;
  });
}

// Changes the timeout in two places, the server first and then the local client object.
std::int32_t TkvRemoteServerEngine::ClientSetTimeout(const TkvCaller& caller, std::uint32_t clientId,
                                                     std::int32_t timeoutMs) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::ClientSetTimeoutRequest request;
    request.timeoutMs = timeoutMs;
    // This request still waits under the old timeout. With 5000 in force and 1000 asked for, it
    // may take 5000; later requests use 1000, and a failure leaves 5000 on the local side.
    code = CallNoData(*client, request, 0, client->TimeOut());
    if (code == 0) client->SetTimeOut(timeoutMs);
    return code;
  });
}

// ---- Sessions -----------------------------------------------------------------------

std::int32_t TkvRemoteServerEngine::SessionAdd(const TkvCaller& caller, std::uint32_t clientId,
                                               std::int32_t timeoutMs, std::uint32_t& sessionId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::SessionAddRequest request;
    request.timeoutMs = timeoutMs;
    msg::SessionAddReply reply;
    // Finished before the list lock is taken, so a slow server does not block other users of the
    // lists.
    code = Call(*client, request, reply, 0, client->TimeOut());
    if (code != 0) return code;
    std::unique_lock lock(listsMutex_);
    // The first session added becomes the default unless one is known already. If the first add
    // returns 7, the default is 7 and a later 8 changes nothing; if SessionGetCurrent had noted 5
    // before, the first add keeps 5 and only sets the flag.
    if (!client->sessionAdded) {
      client->sessionAdded = true;
      if (client->defaultSession == 0) client->defaultSession = reply.sessionId;
    }
    // An id already listed keeps its object, so pointers handed out earlier and the list still
    // mean the same session.
    if (!sessions_.contains(reply.sessionId)) {
      sessions_[reply.sessionId] = std::make_shared<TKVProxySession>(client, reply.sessionId);
    }
    sessionId = reply.sessionId;
    return 0;
  });
}

// The request has no fields: the connection it travels on tells whose sessions are meant. No entry
// is dropped from the local lists afterwards.
std::int32_t TkvRemoteServerEngine::SessionCloseInactiveTables(const TkvCaller& caller, std::uint32_t clientId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    return CallNoData(*client, msg::SessionCloseInactiveTablesRequest{}, 0, client->TimeOut());
  });
}

// Counts local entries without asking the server, so a session that never entered sessions_ is not
// included. A shared lock is enough because nothing is changed.
std::int32_t TkvRemoteServerEngine::SessionCount(const TkvCaller& caller, std::uint32_t clientId,
                                                 std::uint32_t& count) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    std::shared_lock lock(listsMutex_);
    count = static_cast<std::uint32_t>(std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
      // Compares the client objects by address, not by id, so a session still tied to an older
      // object under the same id would not count.
      return &entry.second->Client() == client.get();
    }));
    return 0;
  });
}

// The server decides which session is current; the answer is then entered in the local lists, so
// that its id can be used in later session calls.
std::int32_t TkvRemoteServerEngine::SessionGetCurrent(const TkvCaller& caller, std::uint32_t clientId,
                                                      std::uint32_t& sessionId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = ClientFor(caller, clientId, code);
    if (!client) return code;
    msg::SessionGetCurrentReply reply;
    code = Call(*client, msg::SessionGetCurrentRequest{}, reply, 0, client->TimeOut());
    if (code != 0) return code;
    std::unique_lock lock(listsMutex_);
    // Before any other session is current, the current one is the default.
    if (client->currentSession == 0 && client->defaultSession == 0) client->defaultSession = reply.sessionId;
    // The current session may be one that no SessionAdd returned here, so it gets a local object
    // on first sight.
    if (!sessions_.contains(reply.sessionId)) {
      sessions_[reply.sessionId] = std::make_shared<TKVProxySession>(client, reply.sessionId);
    }
    sessionId = reply.sessionId;
    return 0;
  });
}

// The client id argument is ignored: the session entry leads to its client, and the caller must be
// allowed to use that client.
std::int32_t TkvRemoteServerEngine::SessionClose(const TkvCaller& caller, std::uint32_t, std::uint32_t sessionId) {
  return Guarded([&]() -> std::int32_t {
    // Only the session is resolved, in any state of the engine.
    std::shared_ptr<TKVProxySession> session;
    {
      std::shared_lock lock(listsMutex_);
      const auto it = sessions_.find(sessionId);
      // A session of a client the caller may not use is left unresolved, so the answer is the same
      // as for an id that does not exist.
      if (it != sessions_.end() && caller.MayUse(it->second->Client().Id())) session = it->second;
    }
    if (!session) return result::UnknownSessionId;
    TKVProxyClient& client = session->Client();
    if (!client.ConnectionGone()) {
      msg::SessionCloseRequest request;
      request.sessionId = sessionId;
      const std::int32_t code = CallNoData(client, request, 0, client.TimeOut());
      // A refusal over a live connection keeps the session listed. If the connection went during
      // the request, the session is forgotten locally all the same, since no later request could
      // close it.
      if (code != 0 && !client.ConnectionGone()) return code;
    }
    ForgetSession(client, sessionId);
    return 0;
  });
}

// The server is switched first and the local note follows only on success, so a refused switch
// leaves currentSession as it was.
std::int32_t TkvRemoteServerEngine::SessionSetCurrent(const TkvCaller& caller, std::uint32_t clientId,
                                                      std::uint32_t sessionId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto session = SessionFor(caller, clientId, sessionId, code);
    if (!session) return code;
    msg::SessionSetCurrentRequest request;
    request.sessionId = sessionId;
    code = CallNoData(session->Client(), request, 0, session->Client().TimeOut());
    if (code != 0) return code;
    std::unique_lock lock(listsMutex_);
    TKVProxyClient& client = session->Client();
    // Zero stands for the default session. With default 4, choosing 4 stores 0 and choosing 9
    // stores 9; databases opened afterwards are given this stored value.
    client.currentSession = sessionId == client.defaultSession ? 0 : sessionId;
    return 0;
  });
}

// Only the server receives the new value. Nothing is stored locally, and requests for the session
// go on waiting by the client's timeout.
std::int32_t TkvRemoteServerEngine::SessionSetTimeout(const TkvCaller& caller, std::uint32_t clientId,
                                                      std::uint32_t sessionId, std::int32_t timeoutMs) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto session = SessionFor(caller, clientId, sessionId, code);
    if (!session) return code;
    msg::SessionSetTimeoutRequest request;
    request.sessionId = sessionId;
    request.timeoutMs = timeoutMs;
    return CallNoData(session->Client(), request, 0, session->Client().TimeOut());
  });
}

}  // namespace tabulon
