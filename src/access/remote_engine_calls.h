// The typed request helpers of the remote engine's operations (included by
// its .cpp files only).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/remote_server_engine.h"
#include "base/result_codes.h"
#include "net/messages.h"

namespace tabulon {

// 293: a reply that is not what its request asks for.
inline constexpr std::int32_t kBadReplyResult = TkvBaseTransport::kNotStartedResult;

// Whether every short string of a message fits its field (the writer would
// otherwise cut it, and a cut name can name another object).
class TkvMessageFitCheck {
 public:
  bool Ok() const { return ok_; }
  void Text(std::string_view, const std::string& s, std::size_t fieldSize) {
    if (s.size() + 1 > fieldSize || s.find('\0') != std::string::npos) ok_ = false;
  }
  void PrefixedText(std::string_view, const std::string& s) {
    if (s.size() > 255) ok_ = false;
  }
  template <class... A>
  void U8(A&&...) {}
  template <class... A>
  void Flag(A&&...) {}
  template <class... A>
  void U16(A&&...) {}
  template <class... A>
  void U32(A&&...) {}
  template <class... A>
  void I32(A&&...) {}
  template <class... A>
  void U64(A&&...) {}
  template <class... A>
  void F64(A&&...) {}
  template <class... A>
  void Guid(A&&...) {}
  template <class... A>
  void SizeOf(A&&...) {}
  template <class... A>
  void Data(A&&...) {}
  template <class... A>
  void Sized(A&&...) {}
  template <class... A>
  void Block(A&&...) {}
  template <class... A>
  void U32List(A&&...) {}
  template <class... A>
  void Rest(A&&...) {}
  template <class... A>
  void RestText(A&&...) {}
  template <class... A>
  void AllButLast(A&&...) {}
  template <class... A>
  void I32Rest(A&&...) {}
  template <class... A>
  void Dictionary(A&&...) {}
  template <class... A>
  void TextList(A&&...) {}

 private:
  bool ok_ = true;
};

template <class M>
bool MessageFits(const M& message) {
  TkvMessageFitCheck check;
  M::Fields(check, message);
  return check.Ok();
}

template <class Request, class Reply>
std::int32_t TkvRemoteServerEngine::Call(TKVProxyClient& client, const Request& request, Reply& decoded,
                                         std::uint32_t objectId, std::int32_t timeoutMs, TkvKeptUse kept) {
  if (!MessageFits(request)) return result::InvalidParameter;
  TkvReply reply;
  const std::int32_t code = RequestFor(client, MessageNumber(Request::kMessage), EncodeMessage(request), objectId,
                                       timeoutMs, reply, kept);
  if (code != 0) return code;
  if (!DecodeMessage(reply.data, decoded)) return kBadReplyResult;
  return 0;
}

template <class Request>
std::int32_t TkvRemoteServerEngine::CallNoData(TKVProxyClient& client, const Request& request,
                                               std::uint32_t objectId, std::int32_t timeoutMs) {
  if (!MessageFits(request)) return result::InvalidParameter;
  TkvReply reply;
  return RequestFor(client, MessageNumber(Request::kMessage), EncodeMessage(request), objectId, timeoutMs, reply);
}

}  // namespace tabulon
