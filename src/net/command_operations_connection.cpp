// Connection messages. 9 and 12 need no engine call; 4 removes the client
// and is not answered; the keep-alive is not answered.
#include "net/command_operations.h"
#include "net/messages_connection.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Does not go through Simple, which would send a reply. Nothing is decoded either: the request
// logged is a default one, and the engine's code goes only to the log.
void DetachServer(TkvCommandCall& call) {
  msg::DetachServerRequest request;
  call.LogRequest(LogTagOf(M::DetachServer), request);
  call.LogCode(call.engine.ClientRemove(call.caller, call.ClientId()));
}

// The work has nothing to do, yet Simple still decodes first, so a malformed request answers 9986
// instead of 0.
void CheckSecureComms(TkvCommandCall& call) {
  call.Simple<msg::CheckSecureCommsRequest, msg::CheckSecureCommsReply>(
      LogTagOf(M::CheckSecureComms), [](auto&, auto&) { return 0; });
}

// The empty function gives the message a table entry, so Find returns an operation for it and not
// null.
void KeepAlive(TkvCommandCall&) {}

// Reads the handler's clock, not the engine, so the code is 0 once the request decodes.
void GetServerDateTime(TkvCommandCall& call) {
  call.Simple<msg::GetServerDateTimeRequest, msg::GetServerDateTimeReply>(
      LogTagOf(M::GetServerDateTime), [&](auto&, msg::GetServerDateTimeReply& reply) {
        reply.dateTime = call.handler.Clock().Now();
        return 0;
      });
}

// The client is the one bound to the connection; the request supplies only the timeout, so it
// cannot name another client.
void ClientSetTimeout(TkvCommandCall& call) {
  call.Simple<msg::ClientSetTimeoutRequest, msg::ClientSetTimeoutReply>(
      LogTagOf(M::ClientSetTimeout), [&](const msg::ClientSetTimeoutRequest& request, auto&) {
        return call.engine.ClientSetTimeout(call.caller, call.ClientId(), request.timeoutMs);
      });
}

// Asks the engine, unlike GetServerDateTime, so this one can fail with the engine's code.
void GetServerSystemTime(TkvCommandCall& call) {
  call.Simple<msg::GetServerSystemTimeRequest, msg::GetServerSystemTimeReply>(
      LogTagOf(M::GetServerSystemTime),
      [&](auto&, msg::GetServerSystemTimeReply& reply) { return call.engine.GetServerSystemTime(reply.systemTime); });
}

void GetServerGUID(TkvCommandCall& call) {
  call.Simple<msg::GetServerGUIDRequest, msg::GetServerGUIDReply>(
      LogTagOf(M::GetServerGUID),
      [&](auto&, msg::GetServerGUIDReply& reply) { return call.engine.GetServerGUID(reply.guid); });
}

// The reply field is called guid here too, but it is filled by GetServerID, not GetServerGUID.
void GetServerID(TkvCommandCall& call) {
  call.Simple<msg::GetServerIDRequest, msg::GetServerIDReply>(
      LogTagOf(M::GetServerID),
      [&](auto&, msg::GetServerIDReply& reply) { return call.engine.GetServerID(reply.guid); });
}

}  // namespace

// KeepAlive and DetachServer are registered like the rest; not answering is decided in their
// bodies, not in the table.
void AddConnectionOperations(TkvCommandTable& table) {
  table.Set(M::DetachServer, DetachServer);
  table.Set(M::CheckSecureComms, CheckSecureComms);
  table.Set(M::KeepAlive, KeepAlive);
  table.Set(M::GetServerDateTime, GetServerDateTime);
  table.Set(M::ClientSetTimeout, ClientSetTimeout);
  table.Set(M::GetServerSystemTime, GetServerSystemTime);
  table.Set(M::GetServerGUID, GetServerGUID);
  table.Set(M::GetServerID, GetServerID);
}

}  // namespace tabulon
