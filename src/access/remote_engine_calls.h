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
  // The label of the first field that does not fit.
  std::string_view Label() const { return label_; }
  void Text(std::string_view label, const std::string& s, std::size_t fieldSize) {
    if (s.size() + 1 > fieldSize || s.find('\0') != std::string::npos) Refuse(label);
  }
  void PrefixedText(std::string_view label, const std::string& s) {
    if (s.size() > 255) Refuse(label);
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
  void Refuse(std::string_view label) {
    if (ok_) label_ = label;
    ok_ = false;
  }

  bool ok_ = true;
  std::string_view label_;
};

// What a request whose text does not fit its field answers, without being
// sent: the local engine's own answer where its checks refuse such a text
// first (a table name longer than 31 characters is 10039, a folder path
// too long to be a folder 10018), else 0x2702. 0 when everything fits.
template <class M>
std::int32_t UnfitMessageCode(const M& message) {
  TkvMessageFitCheck check;
  M::Fields(check, message);
  if (check.Ok()) return 0;
  if (check.Label() == "TableName") return result::InvalidTableName;
  if constexpr (M::kMessage == TkvMessage::DatabaseOpenNoAlias) return result::AliasDirectoryMissing;
  return result::InvalidParameter;
}

template <class Request, class Reply>
std::int32_t TkvRemoteServerEngine::Call(TKVProxyClient& client, const Request& request, Reply& decoded,
                                         std::uint32_t objectId, std::int32_t timeoutMs, TkvKeptUse kept) {
  if (const std::int32_t unfit = UnfitMessageCode(request); unfit != 0) return unfit;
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
  if (const std::int32_t unfit = UnfitMessageCode(request); unfit != 0) return unfit;
  TkvReply reply;
  return RequestFor(client, MessageNumber(Request::kMessage), EncodeMessage(request), objectId, timeoutMs, reply);
}

}  // namespace tabulon
