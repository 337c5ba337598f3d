// Client and session operations of the server engine.
#include <algorithm>

#include "engine/server_engine.h"

namespace tabulon {

namespace {

// Shortens a name to at most kMaxNameLength bytes and copies a shorter one whole. The limit counts
// bytes, not characters, so a multi-byte character at the limit can be split.
std::string CutName(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), TkvSrClient::kMaxNameLength)));
}

}  // namespace

// Replaces whatever the caller's list held, and reads no engine state, so the answer is the same
// whether or not the engine is started.
std::int32_t TkvServerEngine::ServerList(std::vector<std::string>& names) {
  names = {"Direct"};
  return result::Success;
}

// Stands in for a client that reports no version: it is recorded with the server's own,
// kServerVersion.
std::int32_t TkvServerEngine::ClientAdd(std::string_view clientName, std::string_view userId, std::int32_t timeoutMs,
                                        std::uint32_t& clientId, std::uint32_t& passwordHash) {
  return ClientAddWithVersion(clientName, userId, timeoutMs, kServerVersion, clientId, passwordHash);
}

// Builds the client with its default session, asks Notify for consent, lists both and only then
// hands out the identifier. The order matters: up to the listing, a failure is undone by discard
// alone. passwordHash is written on success only.
std::int32_t TkvServerEngine::ClientAddWithVersion(std::string_view clientName, std::string_view userId,
                                                   std::int32_t timeoutMs, std::uint32_t clientVersion,
                                                   std::uint32_t& clientId, std::uint32_t& passwordHash) {
  // Cleared before the first return, so a refused caller holds 0, an identifier ClientRemove
  // rejects.
  clientId = 0;
  // A client added while the engine waits for its clients to go would keep
  // it waiting; the configuration's own client is added while Initializing,
  // so only the way down is closed.
  const TkvComponentState state = State();
  if (state == TkvComponentState::ShuttingDown || state == TkvComponentState::Stopping) {
    return result::ServerNotStarted;
  }
  TkvOperationDeadlineScope deadline(timeoutMs, clock_);
  return Guarded([&]() -> std::int32_t {
    std::uint32_t hash = 0;
    TkvUserEntry user;
    bool haveUser = false;
    // Without security no user is looked up: the client keeps the given userId, gets no user
    // entry, and the hash handed back is 0.
    if (IsSecure()) {
      // Only a listed user with a password gets in: an unknown user is
      // refused even when nobody is listed, and an entry without a password
      // (kNoPasswordHash) is refused too, so presenting that value as a
      // hash never logs anybody in.
      if (!FindUser(userId, user) || user.passwordHash == kNoPasswordHash) return result::UnknownUserOrPassword;
      hash = user.passwordHash;
      haveUser = true;
    }

    // The names are cut only now, after FindUser has seen the whole userId, so an overlong one is
    // not matched by its shortened form.
    auto client = std::make_shared<TkvSrClient>(CutName(clientName), CutName(userId), timeoutMs, clientVersion);
    if (haveUser) client->SetUserEntry(user.lastName, user.firstName, user.rights);
    auto session = std::make_shared<TkvSrSession>(client, timeoutMs, true);
    PrepareObject(*client, "ClientAdd");
    PrepareObject(*session, "ClientAdd");
    {
      // Linked before the client is listed, so whoever finds it through clients_ also finds its
      // default session.
      std::lock_guard tree(client->TreeMutex());
      client->AddChildLocked(session);
      client->SetDefaultSessionLocked(session);
    }
    // A client that never made it into the lists is dropped without the
    // removal action.
    auto discard = [&] {
      {
        std::lock_guard tree(client->TreeMutex());
        client->MarkFreedLocked();
        client->ClearChildrenLocked();
        client->ForgetSessionsLocked();
      }
      // The identifiers go back last, once the client is marked freed and has let go of its
      // session.
      ids_.Release(session->Id());
      ids_.Release(client->Id());
    };

    // Asked before the listing, so a refusal needs no removal from clients_ or sessions_.
    const std::int32_t refusal = Notify(*client, engine_action::ClientAdded, engine_action::Failed);
    if (refusal != result::Success) {
      discard();
      return refusal;
    }
    try {
      clients_.Add(client);
      sessions_.Add(session);
    } catch (...) {
      // Either Add can throw. If the second does, the client is already listed, so both removals
      // run whichever one failed.
      clients_.Remove(*client);
      sessions_.Remove(*session);
      discard();
      throw;
    }
    // Set only once both lists hold their object; a client that went through discard never gets
    // the mark.
    client->SetAdded(true);
    clientId = client->Id();
    passwordHash = hash;
    return result::Success;
  });
}

// Takes the client off the list first and closes it afterwards, so a later call with the same
// identifier no longer finds it and answers UnknownClientId.
std::int32_t TkvServerEngine::ClientRemove(const TkvCaller& caller, std::uint32_t clientId) {
  // Another client's identifier is not even looked at.
  if (clientId == 0 || !caller.MayUse(clientId)) return result::UnknownClientId;
  TkvServerObject::Ptr client = clients_.Unregister(clientId);
  if (client == nullptr) return result::UnknownClientId;
  // Closing is bounded by the client's own time-out, read from the object that was just
  // unregistered.
  TkvOperationDeadlineScope deadline(client->Timeout(), clock_);
  return Guarded([&]() -> std::int32_t {
    CloseObject(client);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::ClientSetTimeout(const TkvCaller& caller, std::uint32_t clientId,
                                               std::int32_t timeoutMs) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) {
    client.SetTimeout(timeoutMs);
    return result::Success;
  });
}

// Hands out the default session made by ClientAddWithVersion when TakeFirstSessionLocked allows
// it, and builds a new session otherwise. In the first case timeoutMs is not applied: the session
// keeps the time-out it has.
std::int32_t TkvServerEngine::SessionAdd(const TkvCaller& caller, std::uint32_t clientId, std::int32_t timeoutMs,
                                         std::uint32_t& sessionId) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) -> std::int32_t {
    {
      std::lock_guard tree(client.TreeMutex());
      if (client.TakeFirstSessionLocked()) {
        std::shared_ptr<TkvSrSession> first = client.DefaultSessionLocked();
        // A default session that is missing or no longer usable is not handed out; control falls
        // through and a new session is built.
        if (first != nullptr && first->UsableLocked()) {
          sessionId = first->Id();
          return result::Success;
        }
      }
    }
    // The session wants shared ownership of its client, while the operation only has a reference.
    auto owner = std::static_pointer_cast<TkvSrClient>(client.shared_from_this());
    auto session = std::make_shared<TkvSrSession>(owner, timeoutMs, false);
    PrepareObject(*session, "SessionAdd");
    // Listed before it is linked: whoever frees it later finds it listed.
    sessions_.Add(session);
    {
      std::lock_guard tree(client.TreeMutex());
      client.AddChildLocked(session);
    }
    sessionId = session->Id();
    return result::Success;
  });
}

// The client serves only to check the caller. The table cache belongs to the whole engine, so
// unused tables go whichever client had opened them.
std::int32_t TkvServerEngine::SessionCloseInactiveTables(const TkvCaller& caller, std::uint32_t clientId) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient&) {
    CleanTableCache();
    return result::Success;
  });
}

// Counts the default session too, so a client that never called SessionAdd has 1. Children of
// another kind, and sessions that are linked but no longer usable, are left out.
std::int32_t TkvServerEngine::SessionCount(const TkvCaller& caller, std::uint32_t clientId, std::uint32_t& count) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) {
    std::lock_guard tree(client.TreeMutex());
    const auto& children = client.ChildrenLocked();
    count = static_cast<std::uint32_t>(std::count_if(children.begin(), children.end(), [](const auto& child) {
      return child->Kind() == TkvServerObjectKind::Session && child->UsableLocked();
    }));
    return result::Success;
  });
}

// Falls back to the default session when no current one is set or the current one is no longer
// usable. On failure sessionId is left as it was.
std::int32_t TkvServerEngine::SessionGetCurrent(const TkvCaller& caller, std::uint32_t clientId,
                                                std::uint32_t& sessionId) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) -> std::int32_t {
    std::lock_guard tree(client.TreeMutex());
    std::shared_ptr<TkvSrSession> current = client.CurrentSessionLocked();
    if (current == nullptr || !current->UsableLocked()) current = client.DefaultSessionLocked();
    if (current == nullptr) return result::UnknownSessionId;
    sessionId = current->Id();
    return result::Success;
  });
}

// Either frees the session now or, if MayCloseLocked objects, leaves a close request on it. Both
// answer Success, so success does not mean that the session is already gone.
std::int32_t TkvServerEngine::SessionClose(const TkvCaller& caller, std::uint32_t clientId,
                                           std::uint32_t sessionId) {
  // The session must be one of the caller's own; the client identifier
  // given must be the caller's too.
  if (!caller.IsInternal() && clientId != caller.ClientId()) return result::UnknownClientId;
  std::shared_ptr<TkvSrSession> session = Resolve<TkvSrSession>(caller, sessionId);
  if (session == nullptr) return result::UnknownSessionId;
  TkvOperationDeadlineScope deadline(session->Timeout(), clock_);
  return Guarded([&]() -> std::int32_t {
    TkvSrClient& client = session->Client();
    bool claimed = false;
    {
      std::lock_guard tree(client.TreeMutex());
      // Tested again under the mutex, as another thread may have freed the session since Resolve
      // found it.
      if (!session->UsableLocked()) return result::UnknownSessionId;
      // The default session lives as long as its client.
      if (session->IsDefault()) return result::Success;
      // Moved off before the closing, so that OpenDatabasePrim does not pick a session that is on
      // its way out.
      if (client.CurrentSessionLocked() == session) client.SetCurrentSessionLocked(client.DefaultSessionLocked());
      if (session->MayCloseLocked(true)) {
        // Marking under the same lock as the test lets one closer claim the session. The freeing
        // itself waits until the mutex is released.
        session->MarkFreedLocked();
        claimed = true;
      } else {
        session->RequestCloseLocked();
      }
    }
    if (claimed) FreeTree(session);
    return result::Success;
  });
}

// The search covers this client's own sessions only, so another client's session identifier is
// simply unknown.
std::int32_t TkvServerEngine::SessionSetCurrent(const TkvCaller& caller, std::uint32_t clientId,
                                                std::uint32_t sessionId) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) -> std::int32_t {
    std::lock_guard tree(client.TreeMutex());
    std::shared_ptr<TkvSrSession> session = client.FindSessionLocked(sessionId);
    if (session == nullptr || !session->UsableLocked()) return result::UnknownSessionId;
    client.SetCurrentSessionLocked(std::move(session));
    return result::Success;
  });
}

// Found in the same way as in SessionSetCurrent. The new value also bounds a later SessionClose,
// which takes its deadline from the session.
std::int32_t TkvServerEngine::SessionSetTimeout(const TkvCaller& caller, std::uint32_t clientId,
                                                std::uint32_t sessionId, std::int32_t timeoutMs) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) -> std::int32_t {
    std::lock_guard tree(client.TreeMutex());
    std::shared_ptr<TkvSrSession> session = client.FindSessionLocked(sessionId);
    if (session == nullptr || !session->UsableLocked()) return result::UnknownSessionId;
    session->SetTimeout(timeoutMs);
    return result::Success;
  });
}

}  // namespace tabulon
