// Statistics messages (0xB00 to 0xB03), the engine manager's four messages
// (0xA00 to 0xA03: no data, no reply) and the plug-in's message (0x4001,
// whose body the plug-in reads).
#pragma once

#include <cstdint>
#include <vector>

#include "net/message_codec.h"

namespace tabulon::msg {

using ServerIsReadOnlyRequest = TkvNoData<TkvMessage::ServerIsReadOnly>;
// The request has no data, so this single flag is the whole exchange. Like the other structs here
// it lists its fields once in Fields, and the visitor decides whether they are read or written.
struct ServerIsReadOnlyReply {
  static constexpr TkvMessage kMessage = TkvMessage::ServerIsReadOnly;
  bool readOnly = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Flag("ReadOnly", m.readOnly);
  }
  bool operator==(const ServerIsReadOnlyReply&) const = default;
};

using ServerStatisticsRequest = TkvNoData<TkvMessage::ServerStatistics>;
// The 328-byte record (wire_records.h reads it).
struct ServerStatisticsReply {
  static constexpr TkvMessage kMessage = TkvMessage::ServerStatistics;
  // Kept as raw bytes: Fields passes on whatever the message holds and attaches no length to it,
  // so the size of the record matters only to the code that interprets it.
  std::vector<std::byte> record;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Statistics", m.record);
  }
  bool operator==(const ServerStatisticsReply&) const = default;
};

// The handler is chosen by its index, carried as a plain 32-bit number; nothing here limits its
// range.
struct CmdHandlerStatisticsRequest {
  static constexpr TkvMessage kMessage = TkvMessage::CmdHandlerStatistics;
  std::uint32_t handlerIndex = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CmdHandlerIndex", m.handlerIndex);
  }
  bool operator==(const CmdHandlerStatisticsRequest&) const = default;
};
struct CmdHandlerStatisticsReply {
  static constexpr TkvMessage kMessage = TkvMessage::CmdHandlerStatistics;
  // The only figure in this reply; figures on a single transport take a TransportStatisticsRequest
  // with the handler's index and the transport's.
  std::uint32_t transportCount = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("TransportCount", m.transportCount);
  }
  bool operator==(const CmdHandlerStatisticsReply&) const = default;
};

// Two indexes address a transport, first the handler and then the transport. Both are 32-bit
// numbers side by side, so swapping the calls in Fields would still decode, but to the wrong pair.
struct TransportStatisticsRequest {
  static constexpr TkvMessage kMessage = TkvMessage::TransportStatistics;
  std::uint32_t handlerIndex = 0;
  std::uint32_t transportIndex = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CmdHandlerIndex", m.handlerIndex);
    v.U32("TransportIndex", m.transportIndex);
  }
  bool operator==(const TransportStatisticsRequest&) const = default;
};
// The 368-byte record (wire_records.h reads it).
struct TransportStatisticsReply {
  static constexpr TkvMessage kMessage = TkvMessage::TransportStatistics;
  // Uses the same "Statistics" label as the server record but holds a longer one, 368 bytes
  // against 328, so the message number has to decide which layout applies.
  std::vector<std::byte> record;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Statistics", m.record);
  }
  bool operator==(const TransportStatisticsReply&) const = default;
};

using EngineRestartRequest = TkvNoData<TkvMessage::EngineRestart>;
using EngineRestartReply = TkvNoData<TkvMessage::EngineRestart>;  // never sent
using EngineShutDownRequest = TkvNoData<TkvMessage::EngineShutDown>;
using EngineShutDownReply = TkvNoData<TkvMessage::EngineShutDown>;  // never sent
using EngineStartUpRequest = TkvNoData<TkvMessage::EngineStartUp>;
using EngineStartUpReply = TkvNoData<TkvMessage::EngineStartUp>;  // never sent
using EngineStopRequest = TkvNoData<TkvMessage::EngineStop>;
using EngineStopReply = TkvNoData<TkvMessage::EngineStop>;  // never sent

// The body is opaque at this level: all bytes of the message go to it unchanged, and an empty
// message gives an empty vector.
struct PluginRequest {
  static constexpr TkvMessage kMessage = TkvMessage::Plugin;
  std::vector<std::byte> body;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Body", m.body);
  }
  bool operator==(const PluginRequest&) const = default;
};
// Same number and shape as the request, yet a separate type without a common base, so the two
// directions cannot be compared or assigned to each other by mistake.
struct PluginReply {
  static constexpr TkvMessage kMessage = TkvMessage::Plugin;
  std::vector<std::byte> body;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Body", m.body);
  }
  bool operator==(const PluginReply&) const = default;
};

}  // namespace tabulon::msg
