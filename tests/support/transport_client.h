// A client of a server through a send-mode transport, making its calls the
// way a remote engine does: a kept sub-reply of a combined reply answers a
// call without a request; otherwise the request goes out through the
// transport and its reply (or the first step of a combined one) is taken
// from the client's reply queue. Used by the transport tests and the
// benchmarks; it links the messaging library.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/api/engine_types.h"
#include "net/base_transport.h"
#include "net/client_reply_queue.h"
#include "net/messages.h"

namespace tabulon::test {

// EstablishConnection with this build's client version, answering the
// client ID through clientId (0 on failure).
inline std::int32_t Establish(TkvBaseTransport& transport, std::string_view userName, std::uint32_t passwordHash,
                              std::int32_t timeoutMs, std::uint32_t& clientId) {
  TkvEstablishAnswer answer;
  const std::int32_t code = transport.EstablishConnection(userName, passwordHash, timeoutMs, kServerVersion, answer);
  clientId = answer.clientId;
  return code;
}

class TransportClient {
 public:
  TransportClient(TkvBaseTransport& transport, std::uint32_t clientId, std::int32_t timeoutMs = 10000)
      : transport_(transport), clientId_(clientId), timeoutMs_(timeoutMs) {}

  std::uint32_t ClientId() const { return clientId_; }
  TkvClientReplyQueue& Replies() { return replies_; }

  // The call's result code: the transport's (288, 292, 293) when no reply
  // came, else the reply's.
  template <class Request>
  std::int32_t Call(const Request& request, TkvReply& reply, std::uint32_t objectId = 0) {
    const std::uint32_t number = MessageNumber(Request::kMessage);
    if (replies_.TakeKept(number, objectId, reply)) return reply.result;
    EncodeMessage(request, buffer_);
    TkvSendReply answer;
    const std::int32_t sent = transport_.Request(clientId_, number, buffer_, timeoutMs_, answer);
    buffer_.clear();
    if (sent != 0) return sent;
    replies_.Push(answer.messageNumber, answer.result, answer.data, objectId);
    const std::int32_t code = replies_.TakeAnswer(number, reply);
    return code != 0 ? code : reply.result;
  }
  // The same, decoding the reply's data on success (false result when it
  // does not decode: 293).
  template <class Request, class Reply>
  std::int32_t Call(const Request& request, Reply& decoded, std::uint32_t objectId = 0) {
    TkvReply reply;
    const std::int32_t code = Call(request, reply, objectId);
    if (code == 0 && !DecodeMessage(reply.data, decoded)) return 293;
    return code;
  }

 private:
  TkvBaseTransport& transport_;
  const std::uint32_t clientId_;
  const std::int32_t timeoutMs_;
  TkvClientReplyQueue replies_;
  std::vector<std::byte> buffer_;
};

}  // namespace tabulon::test
