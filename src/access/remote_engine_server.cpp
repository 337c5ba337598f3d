// The remote engine's SQL statement and server-information operations.
#include <cstring>

#include "access/remote_engine_calls.h"
#include "storage/dictionary_stream.h"

namespace tabulon {

// Common end of the statement calls: it decodes the raw answer, registers a proxy if the answer
// opens a cursor, and passes the stream to the caller. The incoming code is the server's and is
// returned unless decoding or registering fails.
std::int32_t TkvRemoteServerEngine::TakeStatementReply(const std::shared_ptr<TKVProxyDatabase>& database,
                                                       std::int32_t code, const TkvReply& answer,
                                                       std::uint8_t openMode, std::vector<std::byte>& reply) {
  // An answer without data is valid and has nothing to decode, so the code goes back alone and
  // reply keeps its old contents.
  if (answer.data.empty()) return code;
  msg::SqlStreamReply decoded;
  if (!DecodeMessage(answer.data, decoded)) return kBadReplyResult;
  // A result cursor: its identifier, its dictionary, then the result's
  // flags. The caller walks it like any cursor, so it gets a proxy.
  if (code == 0 && decoded.stream.size() >= 4) {
    std::uint32_t cursorId = 0;
    // The bytes are copied because a byte buffer need not be aligned for a 32-bit read; they are
    // taken in the machine's own byte order. An identifier of 0 means there is no cursor to
    // register, and a stream shorter than 4 bytes does not get this far.
    std::memcpy(&cursorId, decoded.stream.data(), 4);
    if (cursorId != 0) {
      const std::span<const std::byte> rest = std::span<const std::byte>(decoded.stream).subspan(4);
      // Measures the dictionary so that the flags behind it stay out of the cursor's definition.
      // In a stream of 204 bytes with a dictionary of 190, the first 4 are the identifier,
      // AddCursor gets the next 190, and the last 10 are left.
      const auto length = DictionaryStreamLength(rest);
      if (!length) return kBadReplyResult;
      // The proxy is registered before the caller sees the identifier, so later calls with it can
      // find the cursor. If this fails, its code replaces the server's and reply is not set.
      const std::int32_t added = AddCursor(database, cursorId, std::string(), rest.first(*length), 0,
                                           database->TimeOut(), openMode, kShareShared, true);
      if (added != 0) return added;
    }
  }
  // The move comes last because rest points into this buffer. The caller gets the full stream,
  // identifier and dictionary included. A failing code also reaches this line, so data sent along
  // with an error is delivered with it.
  reply = std::move(decoded.stream);
  return code;
}

// Two time-outs are at work: timeoutMs is carried in the request for the new statement, while this
// call itself uses the database's own.
std::int32_t TkvRemoteServerEngine::SQLAlloc(const TkvCaller& caller, std::uint32_t databaseId,
                                             std::int32_t timeoutMs, std::uint32_t& statementId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::SQLAllocRequest request;
    request.databaseId = databaseId;
    request.timeoutMs = timeoutMs;
    msg::SQLAllocReply reply;
    code = Call(database->Client(), request, reply, 0, database->TimeOut());
    if (code != 0) return code;
    {
      // The lock covers only the change to the map and not the server call above, so a slow reply
      // does not hold up others who need the lists. The statement is stored before its identifier
      // is given to the caller.
      std::unique_lock lock(listsMutex_);
      statements_[reply.statementId] = std::make_shared<TkvProxySQLStmt>(database, reply.statementId);
    }
    statementId = reply.statementId;
    return 0;
  });
}

// Uses RequestFor and not Call, to keep the raw answer together with its code. TakeStatementReply
// needs both, as data may come with an error. The open mode goes to the server and also to the
// proxy of a result cursor.
std::int32_t TkvRemoteServerEngine::SQLExec(const TkvCaller& caller, std::uint32_t statementId,
                                            std::uint8_t openMode, std::vector<std::byte>& reply) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto statement = StatementFor(caller, statementId, code);
    if (!statement) return code;
    msg::SQLExecRequest request;
    request.statementId = statementId;
    request.openMode = openMode;
    TkvReply answer;
    code = RequestFor(statement->Client(), MessageNumber(TkvMessage::SQLExec), EncodeMessage(request), 0,
                      statement->Database().TimeOut(), answer);
    return TakeStatementReply(statement->DatabasePtr(), code, answer, openMode, reply);
  });
}

// Runs a text without a statement identifier, so nothing is added to statements_. A result cursor
// is still registered, under the database found here.
std::int32_t TkvRemoteServerEngine::SQLExecDirect(const TkvCaller& caller, std::uint32_t databaseId,
                                                  std::int32_t timeoutMs, std::uint8_t openMode,
                                                  std::string_view text, std::vector<std::byte>& reply) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto database = DatabaseFor(caller, databaseId, code);
    if (!database) return code;
    msg::SQLExecDirectRequest request;
    request.databaseId = databaseId;
    request.timeoutMs = timeoutMs;
    request.openMode = openMode;
    request.text = text;
    TkvReply answer;
    // The statement runs under the time-out it carries.
    code = RequestFor(database->Client(), MessageNumber(TkvMessage::SQLExecDirect), EncodeMessage(request), 0,
                      timeoutMs, answer);
    return TakeStatementReply(database, code, answer, openMode, reply);
  });
}

std::int32_t TkvRemoteServerEngine::SQLFree(const TkvCaller& caller, std::uint32_t statementId) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto statement = StatementFor(caller, statementId, code);
    if (!statement) return code;
    msg::SQLFreeRequest request;
    request.statementId = statementId;
    code = CallNoData(statement->Client(), request, 0, statement->Database().TimeOut());
    // The entry is dropped only once the server has confirmed the release. After a failure the
    // statement stays known here, so a later SQLFree can still find it.
    if (code == 0) ForgetStatement(statementId);
    return code;
  });
}

// The caller gives no open mode for a prepare, so 0 is passed on. The answer takes the same path
// as that of SQLExec.
std::int32_t TkvRemoteServerEngine::SQLPrepare(const TkvCaller& caller, std::uint32_t statementId,
                                               std::string_view text, std::vector<std::byte>& reply) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto statement = StatementFor(caller, statementId, code);
    if (!statement) return code;
    msg::SQLPrepareRequest request;
    request.statementId = statementId;
    request.text = text;
    TkvReply answer;
    code = RequestFor(statement->Client(), MessageNumber(TkvMessage::SQLPrepare), EncodeMessage(request), 0,
                      statement->Database().TimeOut(), answer);
    return TakeStatementReply(statement->DatabasePtr(), code, answer, 0, reply);
  });
}

// The count and the block are forwarded as given; nothing here checks that the block holds that
// many parameters.
std::int32_t TkvRemoteServerEngine::SQLSetParams(const TkvCaller& caller, std::uint32_t statementId,
                                                 std::uint16_t parameterCount,
                                                 std::span<const std::byte> parameterBlock,
                                                 std::vector<std::byte>& reply) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto statement = StatementFor(caller, statementId, code);
    if (!statement) return code;
    msg::SQLSetParamsRequest request;
    request.statementId = statementId;
    request.parameterCount = parameterCount;
    request.parameterBlock.assign(parameterBlock.begin(), parameterBlock.end());
    TkvReply answer;
    code = RequestFor(statement->Client(), MessageNumber(TkvMessage::SQLSetParams), EncodeMessage(request), 0,
                      statement->Database().TimeOut(), answer);
    return TakeStatementReply(statement->DatabasePtr(), code, answer, 0, reply);
  });
}

// ---- Server information ----------------------------------------------------------------

std::int32_t TkvRemoteServerEngine::GetServerDateTime(double& dateTime) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    // The server-information calls name no caller, cursor or database, so they take whichever
    // client AnyClient yields. Without one, its code is returned and nothing is sent.
    const auto client = AnyClient(code);
    if (!client) return code;
    msg::GetServerDateTimeReply reply;
    code = Call(*client, msg::GetServerDateTimeRequest{}, reply, 0, client->TimeOut());
    if (code == 0) dateTime = reply.dateTime;
    return code;
  });
}

std::int32_t TkvRemoteServerEngine::GetServerSystemTime(std::vector<std::byte>& systemTime) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = AnyClient(code);
    if (!client) return code;
    msg::GetServerSystemTimeReply reply;
    code = Call(*client, msg::GetServerSystemTimeRequest{}, reply, 0, client->TimeOut());
    if (code != 0) return code;
    // The caller gets raw bytes of a fixed layout, so any size other than kSystemTimeSize is
    // refused before the output is touched.
    if (reply.systemTime.size() != kSystemTimeSize) return kBadReplyResult;
    systemTime = std::move(reply.systemTime);
    return 0;
  });
}

// Differs from GetServerID only in the message it sends. Both fill a TkvGuid, so a mix-up of the
// two would compile without complaint.
std::int32_t TkvRemoteServerEngine::GetServerGUID(TkvGuid& guid) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = AnyClient(code);
    if (!client) return code;
    msg::GetServerGUIDReply reply;
    code = Call(*client, msg::GetServerGUIDRequest{}, reply, 0, client->TimeOut());
    if (code == 0) guid = reply.guid;
    return code;
  });
}

std::int32_t TkvRemoteServerEngine::GetServerID(TkvGuid& guid) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = AnyClient(code);
    if (!client) return code;
    msg::GetServerIDReply reply;
    code = Call(*client, msg::GetServerIDRequest{}, reply, 0, client->TimeOut());
    if (code == 0) guid = reply.guid;
    return code;
  });
}

std::int32_t TkvRemoteServerEngine::ServerStatistics(std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = AnyClient(code);
    if (!client) return code;
    msg::ServerStatisticsReply reply;
    code = Call(*client, msg::ServerStatisticsRequest{}, reply, 0, client->TimeOut());
    if (code != 0) return code;
    // As with the system time, the block must match its fixed size exactly, neither shorter nor
    // longer.
    if (reply.record.size() != kServerStatisticsSize) return kBadReplyResult;
    record = std::move(reply.record);
    return 0;
  });
}

// The index is not range-checked here, so one the server does not accept shows only as an error
// code, with transportCount unchanged.
std::int32_t TkvRemoteServerEngine::CmdHandlerStatistics(std::uint32_t handlerIndex, std::uint32_t& transportCount) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = AnyClient(code);
    if (!client) return code;
    msg::CmdHandlerStatisticsRequest request;
    request.handlerIndex = handlerIndex;
    msg::CmdHandlerStatisticsReply reply;
    code = Call(*client, request, reply, 0, client->TimeOut());
    if (code == 0) transportCount = reply.transportCount;
    return code;
  });
}

// The two indexes together select one block of statistics. They are sent unchecked, and the block
// is handed over only if it has exactly kTransportStatisticsSize bytes.
std::int32_t TkvRemoteServerEngine::TransportStatistics(std::uint32_t handlerIndex, std::uint32_t transportIndex,
                                                        std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    std::int32_t code = 0;
    const auto client = AnyClient(code);
    if (!client) return code;
    msg::TransportStatisticsRequest request;
    request.handlerIndex = handlerIndex;
    request.transportIndex = transportIndex;
    msg::TransportStatisticsReply reply;
    code = Call(*client, request, reply, 0, client->TimeOut());
    if (code != 0) return code;
    if (reply.record.size() != kTransportStatisticsSize) return kBadReplyResult;
    record = std::move(reply.record);
    return 0;
  });
}

}  // namespace tabulon
