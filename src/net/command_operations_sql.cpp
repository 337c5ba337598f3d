// SQL messages: forwarded to the engine, which forwards them to its SQL
// engine (without one each answers the code of server error 191). A result
// stream the SQL engine wrote is sent also with a failure: it carries the
// error listing.
#include "net/command_operations.h"
#include "net/messages_sql.h"

namespace tabulon {

namespace {

using M = TkvMessage;

// Decode, log, work(request, stream) -> code, log, reply with the stream
// whenever there is one.
template <class Request, class Reply, class Work>
void WithStream(TkvCommandCall& call, M message, Work&& work) {
  const std::string_view tag = LogTagOf(message);
  Request r;
  if (!call.Decode(tag, r)) return;
  call.LogRequest(tag, r);
  Reply reply;
  const std::int32_t code = work(r, reply);
  call.LogResult(reply, code);
  if (code == 0 || !reply.stream.empty()) {
    std::vector<std::byte>& buffer = ReplyBuffer();
    buffer.clear();
    EncodeMessage(reply, buffer);
    call.SendBytes(code, buffer);
  } else {
    call.SendBytes(code);
  }
}

void SQLAlloc(TkvCommandCall& call) {
  call.Simple<msg::SQLAllocRequest, msg::SQLAllocReply>(
      LogTagOf(M::SQLAlloc), [&](const msg::SQLAllocRequest& r, msg::SQLAllocReply& reply) {
        return call.engine.SQLAlloc(call.caller, r.databaseId, r.timeoutMs, reply.statementId);
      });
}

void SQLExec(TkvCommandCall& call) {
  WithStream<msg::SQLExecRequest, msg::SQLExecReply>(call, M::SQLExec, [&](const auto& r, auto& reply) {
    return call.engine.SQLExec(call.caller, r.statementId, r.openMode, reply.stream);
  });
}

void SQLExecDirect(TkvCommandCall& call) {
  WithStream<msg::SQLExecDirectRequest, msg::SQLExecDirectReply>(
      call, M::SQLExecDirect, [&](const auto& r, auto& reply) {
        return call.engine.SQLExecDirect(call.caller, r.databaseId, r.timeoutMs, r.openMode, r.text, reply.stream);
      });
}

void SQLFree(TkvCommandCall& call) {
  call.Simple<msg::SQLFreeRequest, msg::SQLFreeReply>(
      LogTagOf(M::SQLFree),
      [&](const msg::SQLFreeRequest& r, auto&) { return call.engine.SQLFree(call.caller, r.statementId); });
}

void SQLPrepare(TkvCommandCall& call) {
  WithStream<msg::SQLPrepareRequest, msg::SQLPrepareReply>(call, M::SQLPrepare, [&](const auto& r, auto& reply) {
    return call.engine.SQLPrepare(call.caller, r.statementId, r.text, reply.stream);
  });
}

void SQLSetParams(TkvCommandCall& call) {
  WithStream<msg::SQLSetParamsRequest, msg::SQLSetParamsReply>(
      call, M::SQLSetParams, [&](const auto& r, auto& reply) {
        return call.engine.SQLSetParams(call.caller, r.statementId, r.parameterCount, r.parameterBlock, reply.stream);
      });
}

}  // namespace

void AddSqlOperations(TkvCommandTable& table) {
  table.Set(M::SQLAlloc, SQLAlloc);
  table.Set(M::SQLExec, SQLExec);
  table.Set(M::SQLExecDirect, SQLExecDirect);
  table.Set(M::SQLFree, SQLFree);
  table.Set(M::SQLPrepare, SQLPrepare);
  table.Set(M::SQLSetParams, SQLSetParams);
}

}  // namespace tabulon
