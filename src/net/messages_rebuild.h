// Rebuild messages (0x300 to 0x303). "RestructureTable" carries the new
// dictionary in its stored form (its length found by walking it) and then,
// only when bytes follow, a 32-bit count of field-map texts ("new=old"),
// each a length byte and its characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message_codec.h"
#include "net/messages_database.h"

namespace tabulon::msg {

struct RebuildIdReply {
  std::uint32_t rebuildId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("RebuildID", m.rebuildId);
  }
  bool operator==(const RebuildIdReply&) const = default;
};

struct ReindexTableRequest {
  static constexpr TkvMessage kMessage = TkvMessage::ReindexTable;
  std::uint32_t databaseId = 0;
  std::string tableName;  // 32
  std::string indexName;  // 32
  std::uint32_t indexNumber = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Text("TableName", m.tableName, 32);
    v.Text("IndexName", m.indexName, 32);
    v.U32("IndexNumber", m.indexNumber);
  }
  bool operator==(const ReindexTableRequest&) const = default;
};
struct ReindexTableReply : RebuildIdReply {
  static constexpr TkvMessage kMessage = TkvMessage::ReindexTable;
};

struct PackTableRequest : TableNameRequest {
  static constexpr TkvMessage kMessage = TkvMessage::PackTable;
};
struct PackTableReply : RebuildIdReply {
  static constexpr TkvMessage kMessage = TkvMessage::PackTable;
};

struct RestructureTableRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RestructureTable;
  std::uint32_t databaseId = 0;
  std::string tableName;  // 32
  std::vector<std::byte> dictionary;
  std::vector<std::string> fieldMap;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Text("TableName", m.tableName, 32);
    v.Dictionary("Dictionary", m.dictionary);
    v.TextList("FieldMap", m.fieldMap);
  }
  bool operator==(const RestructureTableRequest&) const = default;
};
struct RestructureTableReply : RebuildIdReply {
  static constexpr TkvMessage kMessage = TkvMessage::RestructureTable;
};

struct GetRebuildStatusRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetRebuildStatus;
  std::uint32_t rebuildId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("RebuildID", m.rebuildId);
  }
  bool operator==(const GetRebuildStatusRequest&) const = default;
};
// The 30-byte status record (wire_records.h reads it). An unknown rebuild
// is answered 8712 without data.
struct GetRebuildStatusReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetRebuildStatus;
  std::vector<std::byte> status;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Status", m.status);
  }
  bool operator==(const GetRebuildStatusReply&) const = default;
};

}  // namespace tabulon::msg
