// Connection messages: remove client (2), "DetachServer" (4),
// "CheckSecureComms" (9), the keep-alive (10, a bare 4-byte packet),
// "GetServerDateTime" (12), connect (13, inside client programs only),
// "ClientSetTimeout" (14), attach (15), "GetServerSystemTime" (16),
// "GetServerGUID" (17), "GetServerID" (18), and the combined reply (255).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message_codec.h"

namespace tabulon::msg {

using RemoveClientRequest = TkvNoData<TkvMessage::RemoveClient>;
using RemoveClientReply = TkvNoData<TkvMessage::RemoveClient>;  // never sent
using DetachServerRequest = TkvNoData<TkvMessage::DetachServer>;
using DetachServerReply = TkvNoData<TkvMessage::DetachServer>;  // never sent
using CheckSecureCommsRequest = TkvNoData<TkvMessage::CheckSecureComms>;
using CheckSecureCommsReply = TkvNoData<TkvMessage::CheckSecureComms>;
using KeepAliveRequest = TkvNoData<TkvMessage::KeepAlive>;
using KeepAliveReply = TkvNoData<TkvMessage::KeepAlive>;  // never sent

using GetServerDateTimeRequest = TkvNoData<TkvMessage::GetServerDateTime>;
struct GetServerDateTimeReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetServerDateTime;
  double dateTime = 0.0;  // days since 1899-12-30, fraction = time of day
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.F64("DateTime", m.dateTime);
  }
  bool operator==(const GetServerDateTimeReply&) const = default;
};

// Connect: the server name as the channel's address; answered by the
// protocol with the new connection's identifier.
struct ConnectRequest {
  static constexpr TkvMessage kMessage = TkvMessage::Connect;
  std::string serverName;  // 32
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Text("ServerName", m.serverName, 32);
  }
  bool operator==(const ConnectRequest&) const = default;
};
struct ConnectReply {
  static constexpr TkvMessage kMessage = TkvMessage::Connect;
  std::uint32_t connectionId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("ConnectionID", m.connectionId);
  }
  bool operator==(const ConnectReply&) const = default;
};

struct ClientSetTimeoutRequest {
  static constexpr TkvMessage kMessage = TkvMessage::ClientSetTimeout;
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const ClientSetTimeoutRequest&) const = default;
};
using ClientSetTimeoutReply = TkvNoData<TkvMessage::ClientSetTimeout>;

// Attach: 72 bytes.
struct AttachRequest {
  static constexpr TkvMessage kMessage = TkvMessage::Attach;
  std::string clientName;  // 32
  std::string userName;    // 32
  std::int32_t timeoutMs = 0;
  std::uint32_t clientVersion = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Text("ClientName", m.clientName, 32);
    v.Text("UserID", m.userName, 32);
    v.I32("timeout", m.timeoutMs);
    v.U32("clientVersion", m.clientVersion);
  }
  bool operator==(const AttachRequest&) const = default;
};
// Attach reply: 25 bytes. The connection code is the connection's
// scrambler seed, XOR-ed with the user's password hash when secure is set;
// a refused attach answers client ID 0, connection code 0, secure off.
struct AttachReply {
  static constexpr TkvMessage kMessage = TkvMessage::Attach;
  static constexpr std::size_t kSize = 25;
  std::uint32_t clientId = 0;
  std::uint32_t serverVersion = 0;
  std::uint32_t connectionCode = 0;
  std::uint32_t lastMessageIntervalMs = 0;
  std::uint32_t keepAliveIntervalMs = 0;
  std::uint32_t keepAliveRetries = 0;
  bool secure = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("ClientID", m.clientId);
    v.U32("ServerVersion", m.serverVersion);
    v.U32("ConnectionCode", m.connectionCode);
    v.U32("LastMessageInterval", m.lastMessageIntervalMs);
    v.U32("KeepAliveInterval", m.keepAliveIntervalMs);
    v.U32("KeepAliveRetries", m.keepAliveRetries);
    v.Flag("IsSecure", m.secure);
  }
  bool operator==(const AttachReply&) const = default;
};

using GetServerSystemTimeRequest = TkvNoData<TkvMessage::GetServerSystemTime>;
// The 16-byte system time record (wire_records.h reads it).
struct GetServerSystemTimeReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetServerSystemTime;
  std::vector<std::byte> systemTime;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("SystemTime", m.systemTime);
  }
  bool operator==(const GetServerSystemTimeReply&) const = default;
};

using GetServerGUIDRequest = TkvNoData<TkvMessage::GetServerGUID>;
struct GetServerGUIDReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetServerGUID;
  TkvGuid guid{};
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Guid("GUID", m.guid);
  }
  bool operator==(const GetServerGUIDReply&) const = default;
};

using GetServerIDRequest = TkvNoData<TkvMessage::GetServerID>;
struct GetServerIDReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetServerID;
  TkvGuid guid{};
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Guid("ServerID", m.guid);
  }
  bool operator==(const GetServerIDReply&) const = default;
};

// The server has no operation for a 255 request; its reply is the combined
// reply's sub-messages (combined_reply.h splits them).
using BatchRequest = TkvNoData<TkvMessage::Batch>;
struct BatchReply {
  static constexpr TkvMessage kMessage = TkvMessage::Batch;
  std::vector<std::byte> subMessages;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("SubMessages", m.subMessages);
  }
  bool operator==(const BatchReply&) const = default;
};

}  // namespace tabulon::msg
