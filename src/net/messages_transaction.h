// Transaction messages (0x400 to 0x402). "StartTransactionWith" carries a
// 32-bit count and that many 32-bit cursor IDs after its fail-safe flag.
#pragma once

#include <cstdint>
#include <vector>

#include "net/message_codec.h"

namespace tabulon::msg {

// failSafe starts as false, so a sender that wants it must set it; databaseId 0 is likewise just
// the unfilled value.
struct StartTransactionRequest {
  static constexpr TkvMessage kMessage = TkvMessage::StartTransaction;
  std::uint32_t databaseId = 0;
  bool failSafe = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Flag("FailSafe", m.failSafe);
  }
  bool operator==(const StartTransactionRequest&) const = default;
};
using StartTransactionReply = TkvNoData<TkvMessage::StartTransaction>;

// One message ends a transaction either way. Because commit starts as false, a request whose flag
// was never set asks for a rollback.
struct EndTransactionRequest {
  static constexpr TkvMessage kMessage = TkvMessage::EndTransaction;
  std::uint32_t databaseId = 0;
  bool commit = false;  // true commits, false rolls back
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Flag("Commit", m.commit);
  }
  bool operator==(const EndTransactionRequest&) const = default;
};
using EndTransactionReply = TkvNoData<TkvMessage::EndTransaction>;

// Repeats the fields of StartTransactionRequest in the same order, then adds the list.
struct StartTransactionWithRequest {
  static constexpr TkvMessage kMessage = TkvMessage::StartTransactionWith;
  std::uint32_t databaseId = 0;
  bool failSafe = false;
  std::vector<std::uint32_t> cursorIds;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Flag("FailSafe", m.failSafe);
    // The list carries its own count, so an empty one is still written as a count of 0, and fields
    // could follow it, unlike data that runs to the end of the message.
    v.U32List("CursorIDs", m.cursorIds);
  }
  bool operator==(const StartTransactionWithRequest&) const = default;
};
using StartTransactionWithReply = TkvNoData<TkvMessage::StartTransactionWith>;

}  // namespace tabulon::msg
