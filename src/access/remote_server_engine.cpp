// The remote engine's frame: the process-wide list, the transport, the
// proxy lists with their resolution, and the request routine every
// operation goes through.
#include "access/remote_server_engine.h"
#include "access/remote_engine_calls.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "storage/dictionary_stream.h"

namespace tabulon {

namespace {

// A static inside a function is built on first use, and thread-safely, so an engine constructed
// during static initialization in another source file still finds the mutex ready.
std::mutex& EnginesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds plain pointers and owns none of the engines. EnginesMutex must be held for every access;
// the constructor, the destructor and Engines all do so.
std::vector<TkvRemoteServerEngine*>& EngineList() {
  static std::vector<TkvRemoteServerEngine*> engines;
  return engines;
}

}  // namespace

TkvRemoteServerEngine::TkvRemoteServerEngine() {
  SetName("RemoteServerEngine");
  std::lock_guard lock(EnginesMutex());
  EngineList().push_back(this);
}

// The order matters. The engine leaves the list first so Engines no longer hands it out, then
// shuts down, then hangs up what is still connected, and gives up the transport last because
// hanging up needs it.
TkvRemoteServerEngine::~TkvRemoteServerEngine() {
  {
    std::lock_guard lock(EnginesMutex());
    std::erase(EngineList(), this);
  }
  Destroy();
  // Connections still open are hung up, so the server sees the clients go.
  std::vector<std::uint32_t> open;
  {
    // Ids are only collected under the lock. EndConnection is called after it is released, since a
    // loss reported during that call would enter ConnectionLost, which takes the same mutex.
    std::shared_lock lock(listsMutex_);
    for (const auto& [id, client] : clients_) {
      if (!client->ConnectionGone()) open.push_back(id);
    }
  }
  {
    const TkvGuardedLink<TkvBaseTransport>::Use transport(transport_);
    if (transport) {
      for (std::uint32_t id : open) transport->EndConnection(id);
    }
  }
  // Removes the connection-lost callback, which captures this engine, before the object is gone.
  // The transport use above has already ended with its block.
  SetTransport(nullptr);
}

// Returns a copy made under the lock. It is a snapshot that does not keep the engines alive, so a
// caller must make sure by other means that they outlast its use of the pointers.
std::vector<TkvRemoteServerEngine*> TkvRemoteServerEngine::Engines() {
  std::lock_guard lock(EnginesMutex());
  return EngineList();
}

// Clients whose connection is gone still count: losing a connection marks the proxy, and only
// ForgetClient removes it.
std::size_t TkvRemoteServerEngine::ProxyClientCount() const {
  std::shared_lock lock(listsMutex_);
  return clients_.size();
}

// ---- Transport ------------------------------------------------------------------

void TkvRemoteServerEngine::SetTransport(TkvBaseTransport* transport) {
  // One change at a time, so two callers cannot interleave their detach and attach steps. Setting
  // the transport already in place returns early and does not even stop the engine.
  std::lock_guard serial(transportChange_);
  TkvBaseTransport* old = transport_.Peek();
  if (old == transport) return;
  // The engine is stopped while the old transport is still linked, so whatever stopping has to
  // send can still go out.
  if (State() != TkvComponentState::Inactive) SetState(TkvComponentState::Inactive);
  if (old != nullptr) Detach(old);
  transport_.Exchange(transport);
  if (transport != nullptr) Attach(transport);
}

// Registering as a dependent is what brings the transport's notices to ComponentNotice. The
// callback holds a bare this pointer, so Detach has to run before the engine is destroyed.
void TkvRemoteServerEngine::Attach(TkvBaseTransport* transport) {
  transport->RegisterDependent(*this);
  transport->SetOnConnectionLost([this](TkvBaseTransport&, std::uint32_t clientId) { ConnectionLost(clientId); });
}

void TkvRemoteServerEngine::Detach(TkvBaseTransport* transport) {
  transport->SetOnConnectionLost(nullptr);
  transport->UnregisterDependent(*this);
}

void TkvRemoteServerEngine::ComponentNotice(TkvComponent& sender, const TkvComponentNotice& notice) {
  TkvIntermediateServerEngine::ComponentNotice(sender, notice);
  TkvBaseTransport* transport = transport_.Peek();
  // Notices from other components, including a transport that has since been replaced, end here.
  // The cast makes both sides the same base pointer type before their addresses are compared.
  if (transport == nullptr || static_cast<TkvComponent*>(transport) != &sender) return;
  if (notice.kind == TkvNoticeKind::GoingAway) {
    // A failure to stop is swallowed because the transport is leaving regardless, and the
    // unlinking below must still happen or the engine would keep a dangling pointer.
    try {
      if (State() != TkvComponentState::Inactive) SetState(TkvComponentState::Inactive);
    } catch (...) {
    }
    transport->SetOnConnectionLost(nullptr);
    sender.UnregisterDependent(*this);
    transport_.Exchange(nullptr);
    // Every connection went with the transport.
    std::shared_lock lock(listsMutex_);
    // A shared lock is enough: the map keeps its entries and only the client objects are marked.
    for (const auto& [id, client] : clients_) client->MarkConnectionGone();
    return;
  }
  // The engine follows its transport down but not up: a transport that starts again does not start
  // the engine.
  if (notice.state == TkvComponentState::Inactive && State() != TkvComponentState::Inactive) {
    try {
      SetState(TkvComponentState::Inactive);
    } catch (...) {
    }
  }
}

// The proxy stays listed, so a later call on it gets the connection-gone result instead of an
// unknown client id. An id that is not listed is ignored.
void TkvRemoteServerEngine::ConnectionLost(std::uint32_t clientId) {
  std::shared_lock lock(listsMutex_);
  if (const auto it = clients_.find(clientId); it != clients_.end()) it->second->MarkConnectionGone();
}

// ---- Resolution -------------------------------------------------------------------

namespace {

// Gate shared by the lookups below. With anyState set it passes whatever the state, for callers
// that must also work on an engine that is not started.
std::int32_t NotStarted(const TkvStateComponent& engine, bool anyState) {
  return !anyState && engine.State() != TkvComponentState::Started ? result::ServerNotStarted : result::Success;
}

}  // namespace

// An id that does not exist and one the caller may not use give the same code, so the answer does
// not reveal which it was. The shared pointer keeps the proxy alive after the lock is released,
// even if another thread forgets the client meanwhile.
std::shared_ptr<TKVProxyClient> TkvRemoteServerEngine::ClientFor(const TkvCaller& caller, std::uint32_t clientId,
                                                                 std::int32_t& code, bool anyState) const {
  if ((code = NotStarted(*this, anyState)) != 0) return nullptr;
  std::shared_lock lock(listsMutex_);
  const auto it = clients_.find(clientId);
  if (it == clients_.end() || !caller.MayUse(clientId)) {
    code = result::UnknownClientId;
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<TKVProxySession> TkvRemoteServerEngine::SessionFor(const TkvCaller& caller, std::uint32_t clientId,
                                                                   std::uint32_t sessionId,
                                                                   std::int32_t& code) const {
  if ((code = NotStarted(*this, false)) != 0) return nullptr;
  std::shared_lock lock(listsMutex_);
  const auto it = sessions_.find(sessionId);
  // The session must also belong to the client named: session 5 of client 2, asked for with client
  // 3, is answered as unknown.
  if (it == sessions_.end() || it->second->Client().Id() != clientId || !caller.MayUse(clientId)) {
    code = result::UnknownSessionId;
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<TKVProxyDatabase> TkvRemoteServerEngine::DatabaseFor(const TkvCaller& caller,
                                                                     std::uint32_t databaseId, std::int32_t& code,
                                                                     bool anyState) const {
  if ((code = NotStarted(*this, anyState)) != 0) return nullptr;
  std::shared_lock lock(listsMutex_);
  const auto it = databases_.find(databaseId);
  // No client id is passed in, so permission is tested on the owner found through the proxy.
  // CursorFor and StatementFor do the same.
  if (it == databases_.end() || !caller.MayUse(it->second->Client().Id())) {
    code = result::UnknownDatabaseId;
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<TKVProxyCursor> TkvRemoteServerEngine::CursorFor(const TkvCaller& caller, std::uint32_t cursorId,
                                                                 std::int32_t& code, bool anyState) const {
  if ((code = NotStarted(*this, anyState)) != 0) return nullptr;
  std::shared_lock lock(listsMutex_);
  const auto it = cursors_.find(cursorId);
  if (it == cursors_.end() || !caller.MayUse(it->second->Client().Id())) {
    code = result::UnknownCursorId;
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<TkvProxySQLStmt> TkvRemoteServerEngine::StatementFor(const TkvCaller& caller,
                                                                    std::uint32_t statementId,
                                                                    std::int32_t& code) const {
  if ((code = NotStarted(*this, false)) != 0) return nullptr;
  std::shared_lock lock(listsMutex_);
  const auto it = statements_.find(statementId);
  if (it == statements_.end() || !caller.MayUse(it->second->Client().Id())) {
    code = result::InvalidHandle;
    return nullptr;
  }
  return it->second;
}

// For requests that belong to no particular client: picks the first one still connected, without a
// caller check. If none is left, the code is the connection-gone result.
std::shared_ptr<TKVProxyClient> TkvRemoteServerEngine::AnyClient(std::int32_t& code) const {
  if ((code = NotStarted(*this, false)) != 0) return nullptr;
  std::shared_lock lock(listsMutex_);
  for (const auto& [id, client] : clients_) {
    if (!client->ConnectionGone()) return client;
  }
  code = TkvBaseTransport::kConnectionGoneResult;
  return nullptr;
}

// ---- Forgetting proxies --------------------------------------------------------------

void TkvRemoteServerEngine::ForgetStatement(std::uint32_t statementId) {
  // The exclusive lock keeps lookups out during the change. Erasing an id that is not there does
  // nothing, and no request is sent.
  std::unique_lock lock(listsMutex_);
  statements_.erase(statementId);
}

void TkvRemoteServerEngine::ForgetCursor(std::uint32_t cursorId) {
  std::unique_lock lock(listsMutex_);
  cursors_.erase(cursorId);
}

// Cursors and statements go together with their database under one lock, so no lookup can find a
// cursor whose database has already been forgotten.
void TkvRemoteServerEngine::ForgetDatabase(std::uint32_t databaseId) {
  std::unique_lock lock(listsMutex_);
  std::erase_if(cursors_, [&](const auto& entry) { return entry.second->Database().Id() == databaseId; });
  std::erase_if(statements_, [&](const auto& entry) { return entry.second->Database().Id() == databaseId; });
  databases_.erase(databaseId);
}

void TkvRemoteServerEngine::ForgetSession(TKVProxyClient& client, std::uint32_t sessionId) {
  std::unique_lock lock(listsMutex_);
  // The default session closes only with its client; closing the current
  // session makes the default one current, as the server does.
  if (sessionId == client.defaultSession) return;
  // Matches on the client object as well as the session id, so databases of other clients are left
  // alone.
  const auto inSession = [&](const TKVProxyDatabase& database) {
    return &database.Client() == &client && database.SessionId() == sessionId;
  };
  std::erase_if(cursors_, [&](const auto& entry) { return inSession(entry.second->Database()); });
  std::erase_if(statements_, [&](const auto& entry) { return inSession(entry.second->Database()); });
  std::erase_if(databases_, [&](const auto& entry) { return inSession(*entry.second); });
  sessions_.erase(sessionId);
  // With default session 4 and current session 9, forgetting 9 sets the current one to 0, while
  // forgetting 4 has already returned above with nothing changed.
  if (client.currentSession == sessionId) client.currentSession = 0;
}

void TkvRemoteServerEngine::ForgetClient(std::uint32_t clientId) {
  std::unique_lock lock(listsMutex_);
  std::erase_if(cursors_, [&](const auto& entry) { return entry.second->Client().Id() == clientId; });
  std::erase_if(statements_, [&](const auto& entry) { return entry.second->Client().Id() == clientId; });
  std::erase_if(databases_, [&](const auto& entry) { return entry.second->Client().Id() == clientId; });
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second->Client().Id() == clientId; });
  clients_.erase(clientId);
}

// ---- The request routine ----------------------------------------------------------------

std::int32_t TkvRemoteServerEngine::Guarded(const std::function<std::int32_t()>& work) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the process.
  // Internal errors come first because they are also written to the error line; anything
  // unrecognized ends in the catch-all.
  try {
    return work();
  } catch (const EkvInternalError& e) {
    WriteErrorLine(e.what());
    return ExceptionToResult(e, nullptr, true);
  } catch (const EkvException& e) {
    return ExceptionToResult(e, nullptr, true);
  } catch (const std::bad_alloc&) {
    return result::OutOfMemory;
  } catch (...) {
    return TkvBaseTransport::kNotStartedResult;
  }
}

// Performs one request for one client: try a kept reply, otherwise send, put the answer in the
// client's queue and take it out again by message number.
std::int32_t TkvRemoteServerEngine::RequestFor(TKVProxyClient& client, std::uint32_t messageNumber,
                                               std::span<const std::byte> data, std::uint32_t objectId,
                                               std::int32_t timeoutMs, TkvReply& reply, TkvKeptUse kept) {
  // Held until the reply is taken, because the queue belongs to the client: a second request in
  // between could clear this answer or take it. Other clients are not held up by it.
  std::lock_guard one(client.RequestMutex());
  if (client.ConnectionGone()) return TkvBaseTransport::kConnectionGoneResult;
  TkvClientReplyQueue& queue = client.Replies();
  // A kept step of a combined reply answers the call without a request when
  // it is of this number and for this object; what lies before it, and a
  // kept step of another object, is dropped.
  if (kept == TkvKeptUse::Take && queue.TakeKept(messageNumber, objectId, reply)) return reply.result;
  // Leftovers of earlier calls must go before sending, or the count test after the request would
  // fail on them.
  queue.Clear();

  const TkvGuardedLink<TkvBaseTransport>::Use transport(transport_);
  if (!transport) return TkvBaseTransport::kNotStartedResult;
  TkvSendReply sent;
  // Two results come back: code says whether the exchange itself worked, sent.result is what the
  // server answered. Either can report the connection gone, and both mark the client, but only a
  // nonzero code returns before the queue is used.
  const std::int32_t code = transport->Request(client.Id(), messageNumber, data, timeoutMs, sent);
  if (code == TkvBaseTransport::kConnectionGoneResult) client.MarkConnectionGone();
  if (code != 0) return code;
  if (sent.result == TkvBaseTransport::kConnectionGoneResult) client.MarkConnectionGone();
  // Only this request's reply may be there: anything else means the queue
  // and the transport disagree about what was asked.
  if (queue.Count() != 0) RaiseInternalError(std::string(kTooManyMessagesText));
  queue.Push(sent.messageNumber, sent.result, sent.data, objectId);
  // A nonzero value here means no matching answer could be taken, so it is returned in place of
  // reply.result.
  const std::int32_t taken = queue.TakeAnswer(messageNumber, reply);
  if (taken != 0) return taken;
  return reply.result;
}

// Builds and checks the proxy completely before taking the lock, so parsing does not hold up
// lookups and a refused cursor never appears in the list.
std::int32_t TkvRemoteServerEngine::AddCursor(const std::shared_ptr<TKVProxyDatabase>& database,
                                              std::uint32_t cursorId, std::string tableName,
                                              std::span<const std::byte> dictionary, std::uint32_t indexNumber,
                                              std::int32_t timeoutMs, std::uint8_t openMode,
                                              std::uint8_t shareMode, bool simple) {
  TkvDataDictionary loaded(4096);
  try {
    // The name only labels the dictionary's messages.
    if (!tableName.empty()) loaded.SetTableName(tableName);
  } catch (const std::exception&) {
  }
  try {
    LoadDictionary(loaded, dictionary);
  } catch (const std::exception&) {
    return TkvBaseTransport::kNotStartedResult;
  }
  // With three indexes the numbers 0 to 2 pass and 3 is refused; a dictionary without indexes
  // refuses every number. This also keeps the signed cast below in range.
  if (indexNumber >= static_cast<std::uint32_t>(loaded.IndexCount())) return TkvBaseTransport::kNotStartedResult;
  auto cursor = std::make_shared<TKVProxyCursor>(database, cursorId, std::move(tableName), loaded,
                                                 static_cast<std::int32_t>(indexNumber), timeoutMs, openMode,
                                                 shareMode, simple);
  std::unique_lock lock(listsMutex_);
  // Assigning by key replaces a proxy already listed under this id.
  cursors_[cursorId] = std::move(cursor);
  return 0;
}

}  // namespace tabulon
