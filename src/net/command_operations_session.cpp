// Session messages. Every one works for the client bound to the connection.
#include "net/command_operations.h"
#include "net/messages_session.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Opens, closes, selects and times out sessions by forwarding each request to the engine.
// SessionAdd returns a session ID, which the client names in later close, select and timeout
// requests, while SessionGetCurrent reads back the selected one. No session state is kept in the
// handlers.
void SessionAdd(TkvCommandCall& call) {
  call.Simple<msg::SessionAddRequest, msg::SessionAddReply>(
      LogTagOf(M::SessionAdd), [&](const msg::SessionAddRequest& request, msg::SessionAddReply& reply) {
        return call.engine.SessionAdd(call.caller, call.ClientId(), request.timeoutMs, reply.sessionId);
      });
}

void SessionClose(TkvCommandCall& call) {
  call.Simple<msg::SessionCloseRequest, msg::SessionCloseReply>(
      LogTagOf(M::SessionClose), [&](const msg::SessionCloseRequest& request, auto&) {
        // The client ID goes along with the session ID, so the engine can tell whose session is
        // being closed.
        return call.engine.SessionClose(call.caller, call.ClientId(), request.sessionId);
      });
}

void SessionGetCurrent(TkvCommandCall& call) {
  call.Simple<msg::SessionGetCurrentRequest, msg::SessionGetCurrentReply>(
      LogTagOf(M::SessionGetCurrent), [&](auto&, msg::SessionGetCurrentReply& reply) {
        // The request has no field that is used; the client ID alone determines the answer.
        return call.engine.SessionGetCurrent(call.caller, call.ClientId(), reply.sessionId);
      });
}

void SessionSetCurrent(TkvCommandCall& call) {
  call.Simple<msg::SessionSetCurrentRequest, msg::SessionSetCurrentReply>(
      LogTagOf(M::SessionSetCurrent), [&](const msg::SessionSetCurrentRequest& request, auto&) {
        return call.engine.SessionSetCurrent(call.caller, call.ClientId(), request.sessionId);
      });
}

void SessionSetTimeout(TkvCommandCall& call) {
  call.Simple<msg::SessionSetTimeoutRequest, msg::SessionSetTimeoutReply>(
      LogTagOf(M::SessionSetTimeout), [&](const msg::SessionSetTimeoutRequest& request, auto&) {
        // The session is named explicitly, so the timeout need not be for the current one.
        return call.engine.SessionSetTimeout(call.caller, call.ClientId(), request.sessionId, request.timeoutMs);
      });
}

// Takes no session ID, so it cannot be aimed at a particular session by the request.
void SessionCloseInactiveTables(TkvCommandCall& call) {
  call.Simple<msg::SessionCloseInactiveTablesRequest, msg::SessionCloseInactiveTablesReply>(
      LogTagOf(M::SessionCloseInactiveTables),
      [&](auto&, auto&) { return call.engine.SessionCloseInactiveTables(call.caller, call.ClientId()); });
}

}  // namespace

// A session message without an entry here would never reach its handler, as the handlers are
// visible only in this unit.
void AddSessionOperations(TkvCommandTable& table) {
  table.Set(M::SessionAdd, SessionAdd);
  table.Set(M::SessionClose, SessionClose);
  table.Set(M::SessionGetCurrent, SessionGetCurrent);
  table.Set(M::SessionSetCurrent, SessionSetCurrent);
  table.Set(M::SessionSetTimeout, SessionSetTimeout);
  table.Set(M::SessionCloseInactiveTables, SessionCloseInactiveTables);
}

}  // namespace tabulon
