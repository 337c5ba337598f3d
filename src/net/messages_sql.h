// SQL messages (0x900 to 0x905). Query texts run to the end of the
// message; the replies are the SQL engine's result streams, carried as they
// are (also with a failure, when the SQL engine wrote a listing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message_codec.h"

namespace tabulon::msg {

// Describes the payloads of the SQL messages: allocating, preparing, parameterising, executing and
// freeing a statement, and executing a query directly. The statement ID in the allocation reply is
// the handle that the later statement requests carry, while direct execution names a database and
// needs no statement. Each struct's Fields, its own or inherited, visits the members in wire
// order. Query texts, parameter blocks and result streams have no length field and run to the end
// of the message, so each has to stay the last field of its message.
struct SqlStreamReply {
  std::vector<std::byte> stream;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Result", m.stream);
  }
  bool operator==(const SqlStreamReply&) const = default;
};
// Base for requests that carry nothing but a statement ID; here only SQLFreeRequest uses it, as
// the others have further fields and list the ID themselves.
struct StatementIdRequest {
  std::uint32_t statementId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("StatementID", m.statementId);
  }
  bool operator==(const StatementIdRequest&) const = default;
};

struct SQLAllocRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SQLAlloc;
  std::uint32_t databaseId = 0;
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const SQLAllocRequest&) const = default;
};
struct SQLAllocReply {
  static constexpr TkvMessage kMessage = TkvMessage::SQLAlloc;
  std::uint32_t statementId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("StatementID", m.statementId);
  }
  bool operator==(const SQLAllocReply&) const = default;
};

struct SQLExecRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SQLExec;
  std::uint32_t statementId = 0;
  std::uint8_t openMode = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("StatementID", m.statementId);
    v.U8("OpenMode", m.openMode);
  }
  bool operator==(const SQLExecRequest&) const = default;
};
struct SQLExecReply : SqlStreamReply {
  static constexpr TkvMessage kMessage = TkvMessage::SQLExec;
};

// Combines the database ID and timeout of SQLAllocRequest, the open mode of SQLExecRequest and the
// text of SQLPrepareRequest in one message.
struct SQLExecDirectRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SQLExecDirect;
  std::uint32_t databaseId = 0;
  std::int32_t timeoutMs = 0;
  std::uint8_t openMode = 0;
  std::string text;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.I32("Timeout", m.timeoutMs);
    v.U8("OpenMode", m.openMode);
    // The text has no length in front and no fixed width, unlike the Text fields of other
    // messages; a field added after it would be swallowed into the query.
    v.RestText("Query", m.text);
  }
  bool operator==(const SQLExecDirectRequest&) const = default;
};
struct SQLExecDirectReply : SqlStreamReply {
  static constexpr TkvMessage kMessage = TkvMessage::SQLExecDirect;
};

struct SQLFreeRequest : StatementIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SQLFree;
};
using SQLFreeReply = TkvNoData<TkvMessage::SQLFree>;

struct SQLPrepareRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SQLPrepare;
  std::uint32_t statementId = 0;
  std::string text;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("StatementID", m.statementId);
    v.RestText("Query", m.text);
  }
  bool operator==(const SQLPrepareRequest&) const = default;
};
struct SQLPrepareReply : SqlStreamReply {
  static constexpr TkvMessage kMessage = TkvMessage::SQLPrepare;
};

struct SQLSetParamsRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SQLSetParams;
  std::uint32_t statementId = 0;
  // Only 16 bits wide, so at most 65535 parameters can be stated.
  std::uint16_t parameterCount = 0;
  std::vector<std::byte> parameterBlock;  // descriptions, then the data buffer
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("StatementID", m.statementId);
    v.U16("ParamCount", m.parameterCount);
    // The block is passed on undivided. Where the descriptions end and the data buffer begins is
    // not marked here; its reader needs parameterCount to tell them apart.
    v.Rest("Parameters", m.parameterBlock);
  }
  bool operator==(const SQLSetParamsRequest&) const = default;
};
struct SQLSetParamsReply : SqlStreamReply {
  static constexpr TkvMessage kMessage = TkvMessage::SQLSetParams;
};

}  // namespace tabulon::msg
