// The command handler's operations: one function per message number in a
// table, and the steps they share. Included by the handler's .cpp files
// only.
//
// An operation gets a TkvCommandCall: the record being processed, the
// engine (held for the call), the caller (the client bound to the receiving
// connection) and whether logging is on. The common operation is
// Simple<Request, Reply>(name, work): decode, log the parameters, run work
// (the engine call) for the result code, log the outputs and "*ERROR*  %x",
// reply with the reply's data on success.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "engine/api/caller.h"
#include "engine/api/intermediate_server_engine.h"
#include "engine/api/operation_catalogue.h"
#include "engine/api/served_engine.h"
#include "net/base_transport.h"
#include "net/combined_reply.h"
#include "net/intermediate_command_handler.h"
#include "net/message_codec.h"
#include "net/request_record.h"

namespace tabulon {

struct TkvCommandCall {
  TkvIntermediateCommandHandler& handler;
  TkvRequestRecord& record;
  TkvIntermediateServerEngine& engine;
  TkvCaller caller;
  bool logging;

  // The client bound to the receiving connection.
  std::uint32_t ClientId() const { return record.boundClientId; }

  // Decodes the request; on failure answers 9986 without data, logs it, and
  // answers false.
  template <class Request>
  bool Decode(std::string_view name, Request& request);
  template <class Request>
  void LogRequest(std::string_view name, const Request& request);
  template <class Reply>
  void LogResult(const Reply& reply, std::int32_t code);
  void LogCode(std::int32_t code);
  // One step of a combined reply: "Label (multipart)" and its code.
  void LogStep(std::string_view label, std::int32_t code);
  // Logs a buffer under a label (an output of a combined reply's step).
  void LogBuffer(std::string_view label, std::span<const std::byte> data);

  template <class Reply>
  void Send(std::int32_t code, const Reply& reply);
  void SendBytes(std::int32_t code, std::span<const std::byte> data = {});
  // A combined reply: message 255, result 0.
  void SendCombined(std::span<const std::byte> subMessages);

  template <class Request, class Reply, class Work>
  void Simple(std::string_view name, Work&& work);
};

using TkvCommandOperation = void (*)(TkvCommandCall& call);

// One entry per message number below 0xC00; the rest have none.
class TkvCommandTable {
 public:
  static constexpr std::size_t kSize = 0xC00;
  void Set(TkvMessage message, TkvCommandOperation operation) {
    entries_[MessageNumber(message)] = operation;
  }
  TkvCommandOperation Find(std::uint32_t number) const { return number < kSize ? entries_[number] : nullptr; }

 private:
  std::array<TkvCommandOperation, kSize> entries_{};
};

// The table of every operation, built once.
const TkvCommandTable& CommandTable();

// The groups fill their entries (command_operations_<group>.cpp).
void AddConnectionOperations(TkvCommandTable& table);
void AddSessionOperations(TkvCommandTable& table);
void AddDatabaseOperations(TkvCommandTable& table);
void AddTableOperations(TkvCommandTable& table);
void AddRebuildOperations(TkvCommandTable& table);
void AddTransactionOperations(TkvCommandTable& table);
void AddBlobOperations(TkvCommandTable& table);
void AddCursorOperations(TkvCommandTable& table);
void AddRecordOperations(TkvCommandTable& table);
void AddSqlOperations(TkvCommandTable& table);
void AddServerOperations(TkvCommandTable& table);

// The bookmark step of a combined reply (0x703, "CursorGetBookmark
// (multipart)"), and the check of "GetBookmark": a requested size that is
// not the cursor's bookmark size (0 included: no bookmark asked for)
// answers 10021 without data.
std::int32_t ReadBookmark(TkvCommandCall& call, std::uint32_t cursorId, std::uint32_t bookmarkSize,
                          std::vector<std::byte>& bookmark);
void AddBookmarkStep(TkvCommandCall& call, TkvCombinedReplyBuilder& builder, std::uint32_t cursorId,
                     std::uint32_t bookmarkSize);

// The tag an operation logs for a message: the catalogue's log tag of the
// operation the message reaches, else the message's name.
std::string_view LogTagOf(TkvMessage message);

// A reusable buffer per thread for encoding replies.
std::vector<std::byte>& ReplyBuffer();

// ---- templates ------------------------------------------------------------------

template <class Request>
bool TkvCommandCall::Decode(std::string_view name, Request& request) {
  if (DecodeMessage(record.Data(), request)) return true;
  if (logging) {
    const std::vector<std::string> lines = {
        std::string(name), FormatText("  ClientID  %d", {ClientId()}),
        FormatText("  Bad request data (%d bytes)", {record.DataLength()}),
        FormatText("*ERROR*  %x", {TkvIntermediateCommandHandler::kBadRequestResult})};
    handler.WriteLines(lines);
  }
  SendBytes(TkvIntermediateCommandHandler::kBadRequestResult);
  return false;
}

template <class Request>
void TkvCommandCall::LogRequest(std::string_view name, const Request& request) {
  if (!logging) return;
  std::vector<std::string> lines = {std::string(name), FormatText("  ClientID  %d", {ClientId()})};
  TkvMessageLogWriter writer(lines);
  LogMessageFields(request, writer);
  handler.WriteLines(lines);
  for (const auto& dump : writer.Dumps()) handler.WriteBlock(dump.title, dump.data);
}

template <class Reply>
void TkvCommandCall::LogResult(const Reply& reply, std::int32_t code) {
  if (!logging) return;
  std::vector<std::string> lines;
  TkvMessageLogWriter writer(lines);
  if (code == 0) LogMessageFields(reply, writer);
  lines.push_back(FormatText("*ERROR*  %x", {code}));
  handler.WriteLines(lines);
  for (const auto& dump : writer.Dumps()) handler.WriteBlock(dump.title, dump.data);
}

template <class Reply>
void TkvCommandCall::Send(std::int32_t code, const Reply& reply) {
  if (code != 0) {
    SendBytes(code);
    return;
  }
  std::vector<std::byte>& buffer = ReplyBuffer();
  buffer.clear();
  EncodeMessage(reply, buffer);
  SendBytes(code, buffer);
}

template <class Request, class Reply, class Work>
void TkvCommandCall::Simple(std::string_view name, Work&& work) {
  Request request;
  if (!Decode(name, request)) return;
  LogRequest(name, request);
  Reply reply;
  const std::int32_t code = work(request, reply);
  LogResult(reply, code);
  Send(code, reply);
}

}  // namespace tabulon
