// Statistics messages. "ServerIsReadOnly" reads the engine's flag without
// an operation call.
#include "net/command_operations.h"
#include "net/messages_server.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Answers questions about the server's state and counters. The read-only flag comes from the
// command handler, and the statistics come from engine calls that, unlike those for cursors or
// tables, take no caller. The engine writes its figures directly into the reply.
void ServerIsReadOnly(TkvCommandCall& call) {
  call.Simple<msg::ServerIsReadOnlyRequest, msg::ServerIsReadOnlyReply>(
      LogTagOf(M::ServerIsReadOnly), [&](auto&, msg::ServerIsReadOnlyReply& reply) {
        reply.readOnly = call.handler.EngineIsReadOnly();
        // Reading the flag has no failure path, so the code is fixed at 0.
        return 0;
      });
}

void ServerStatistics(TkvCommandCall& call) {
  call.Simple<msg::ServerStatisticsRequest, msg::ServerStatisticsReply>(
      LogTagOf(M::ServerStatistics),
      [&](auto&, msg::ServerStatisticsReply& reply) { return call.engine.ServerStatistics(reply.record); });
}

void CmdHandlerStatistics(TkvCommandCall& call) {
  call.Simple<msg::CmdHandlerStatisticsRequest, msg::CmdHandlerStatisticsReply>(
      LogTagOf(M::CmdHandlerStatistics),
      [&](const msg::CmdHandlerStatisticsRequest& r, msg::CmdHandlerStatisticsReply& reply) {
        // The index is not checked here; the engine's code tells whether it was accepted.
        return call.engine.CmdHandlerStatistics(r.handlerIndex, reply.transportCount);
      });
}

void TransportStatistics(TkvCommandCall& call) {
  call.Simple<msg::TransportStatisticsRequest, msg::TransportStatisticsReply>(
      LogTagOf(M::TransportStatistics),
      [&](const msg::TransportStatisticsRequest& r, msg::TransportStatisticsReply& reply) {
        // A transport is addressed by two indexes, the handler first and then the transport within
        // it.
        return call.engine.TransportStatistics(r.handlerIndex, r.transportIndex, reply.record);
      });
}

}  // namespace

void AddServerOperations(TkvCommandTable& table) {
  table.Set(M::ServerIsReadOnly, ServerIsReadOnly);
  table.Set(M::ServerStatistics, ServerStatistics);
  table.Set(M::CmdHandlerStatistics, CmdHandlerStatistics);
  table.Set(M::TransportStatistics, TransportStatistics);
}

}  // namespace tabulon
