// Session messages (0x200 to 0x205).
#pragma once

#include <cstdint>

#include "net/message_codec.h"

namespace tabulon::msg {

// Describes the payloads of the messages that add, close, select and configure sessions. Each
// struct's Fields, its own or inherited, gives a visitor the members in wire order, and the same
// list serves reading and writing. The session ID has one base for requests and another for
// replies, and the derived structs add just the message number.
struct SessionAddRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SessionAdd;
  // Signed, and sent with I32, unlike the IDs, which are unsigned; the pairing of member type and
  // visitor call has to be kept.
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const SessionAddRequest&) const = default;
};
struct SessionIdReply {
  std::uint32_t sessionId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("SessionID", m.sessionId);
  }
  bool operator==(const SessionIdReply&) const = default;
};
struct SessionAddReply : SessionIdReply {
  static constexpr TkvMessage kMessage = TkvMessage::SessionAdd;
};

// Has the same content as SessionIdReply but is a type of its own, so a request cannot be passed
// where a reply is expected.
struct SessionIdRequest {
  std::uint32_t sessionId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("SessionID", m.sessionId);
  }
  bool operator==(const SessionIdRequest&) const = default;
};
struct SessionCloseRequest : SessionIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SessionClose;
};
using SessionCloseReply = TkvNoData<TkvMessage::SessionClose>;

using SessionGetCurrentRequest = TkvNoData<TkvMessage::SessionGetCurrent>;
struct SessionGetCurrentReply : SessionIdReply {
  static constexpr TkvMessage kMessage = TkvMessage::SessionGetCurrent;
};

struct SessionSetCurrentRequest : SessionIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SessionSetCurrent;
};
using SessionSetCurrentReply = TkvNoData<TkvMessage::SessionSetCurrent>;

// Does not build on SessionIdRequest, because it carries a second field; its Fields lists the ID
// again, ahead of the timeout.
struct SessionSetTimeoutRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SessionSetTimeout;
  std::uint32_t sessionId = 0;
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("SessionID", m.sessionId);
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const SessionSetTimeoutRequest&) const = default;
};
using SessionSetTimeoutReply = TkvNoData<TkvMessage::SessionSetTimeout>;

using SessionCloseInactiveTablesRequest = TkvNoData<TkvMessage::SessionCloseInactiveTables>;
using SessionCloseInactiveTablesReply = TkvNoData<TkvMessage::SessionCloseInactiveTables>;

}  // namespace tabulon::msg
