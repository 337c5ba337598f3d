// The numbered text tables: server errors, general errors, result codes,
// component errors, socket errors, client errors, data-access errors and the
// table reader's own messages. Generated at build time from texts.txt.
// Texts are Windows-1252 bytes, like every text the engine stores.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon {

enum class TkvTextTable : std::uint8_t {
  SrMgr,      // "KVSRMGR_STRINGS": the table reader's messages
  Server,     // "KV_SERVER_STRINGS": server error numbers
  General,    // "KV_GENERAL_STRINGS": general error numbers and captions
  Result,     // "KV_RESULT_STRINGS": result codes
  ServerCmp,  // "KV_SERVER_CMP_STRINGS": component errors
  Winsock,    // "KV_WINSOCK_ERROR_STRINGS": socket error numbers
  Client,     // "KV_CLIENT_STRINGS": client-side errors
  Dataset,    // "KV_DATASET_ERROR_STRINGS": data-access errors
};

// The text of id in table, or an empty view when the table has no such id.
// The view stays valid for the life of the process.
std::string_view GetText(TkvTextTable table, std::uint32_t id);

// Whether the table has a text for id.
bool HasText(TkvTextTable table, std::uint32_t id);

// Every id of a table, ascending.
std::span<const std::uint32_t> TextIds(TkvTextTable table);

// The table's resource name ("KV_RESULT_STRINGS").
std::string_view TableName(TkvTextTable table);

// The text of a result code cut to the longest prefix of at most 127 bytes,
// as a client's 128-byte buffer with its terminating zero receives it.
std::string GetResultText(std::int32_t code);

}  // namespace tabulon
