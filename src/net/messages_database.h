// Database and alias messages (0x100 to 0x10E). "DatabaseAddAlias",
// "DatabaseChgAliasPath" and "DatabaseModifyAlias" also come in an older
// form without the check-disk flag, told apart by its length (252, 252 and
// 288 bytes); it decodes with oldForm set and check-disk off, and encodes
// without the flag when oldForm is set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message_codec.h"

namespace tabulon::msg {

// Describes the payloads of the database and alias messages as plain structs, each with its own or
// an inherited static Fields that hands labels and members to a visitor in wire order. Because M
// is deduced, one field list serves both a visitor that fills a mutable message and one that reads
// a const message. Shapes shared by several messages are bases without a kMessage; the structs
// derived from them add only the number. The requests with an older form also have a Sizing step,
// which has to set oldForm before Fields runs on incoming bytes.
struct DatabaseIdRequest {
  std::uint32_t databaseId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
  }
  bool operator==(const DatabaseIdRequest&) const = default;
};
// Base of the replies to both open messages, so a field added here changes the wire layout of
// "DatabaseOpen" and "DatabaseOpenNoAlias" together.
struct DatabaseIdReply {
  std::uint32_t databaseId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
  }
  bool operator==(const DatabaseIdReply&) const = default;
};

struct DatabaseOpenRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseOpen;
  std::string alias;  // 32
  std::uint8_t openMode = 0;
  std::uint8_t shareMode = 0;
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    // The string member carries no width of its own; the 32 passed here is the only place the
    // visitor learns the size of the field.
    v.Text("Alias", m.alias, 32);
    v.U8("OpenMode", m.openMode);
    v.U8("ShareMode", m.shareMode);
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const DatabaseOpenRequest&) const = default;
};
// Fields and operator== come from the base, and kMessage is static, so comparing two replies looks
// at the ID alone and not at the message number.
struct DatabaseOpenReply : DatabaseIdReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseOpen;
};

// The base subobject makes this an aggregate whose databaseId cannot be named in a designated
// initializer; set the member after construction, or write DatabaseCloseRequest{{7}}.
struct DatabaseCloseRequest : DatabaseIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseClose;
};
using DatabaseCloseReply = TkvNoData<TkvMessage::DatabaseClose>;

using DatabaseAliasListRequest = TkvNoData<TkvMessage::DatabaseAliasList>;
// 252-byte entries (wire_records.h reads them).
struct DatabaseAliasListReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseAliasList;
  std::vector<std::byte> entries;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    // No count travels with the list: Rest takes all remaining bytes, so 504 bytes mean two
    // entries of 252. It has to stay the last field.
    v.Rest("Aliases", m.entries);
  }
  bool operator==(const DatabaseAliasListReply&) const = default;
};

struct DatabaseTableListRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseTableList;
  std::uint32_t databaseId = 0;
  std::string mask;  // 36
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    // The mask field is 36 wide, not 32 like the table name fields, so the two widths are not
    // interchangeable.
    v.Text("Mask", m.mask, 36);
  }
  bool operator==(const DatabaseTableListRequest&) const = default;
};
// 48-byte entries (wire_records.h reads them).
struct DatabaseTableListReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseTableList;
  std::vector<std::byte> entries;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Tables", m.entries);
  }
  bool operator==(const DatabaseTableListReply&) const = default;
};

// The alias-and-path messages with the older form.
template <TkvMessage Number, const char* PathLabel>
struct AliasPathRequest {
  // The number is a template argument, so add-alias and change-path requests are distinct types
  // although their members are the same.
  static constexpr TkvMessage kMessage = Number;
  // The alias and path fields alone: 32 + 220 = 252. Changing either width in Fields means
  // changing this sum too, or old messages are no longer recognised.
  static constexpr std::size_t kOldFormSize = 252;
  std::string alias;  // 32
  std::string path;   // 220
  bool checkDisk = false;
  // Not a wire field, but it takes part in operator==: an old-form message differs from a new-form
  // one even when alias, path and checkDisk agree.
  bool oldForm = false;
  // Needs the length of the whole payload. 252 selects the old form; any other length, such as 253
  // with the one-byte flag, clears oldForm, so a reused object does not keep its earlier setting.
  void Sizing(std::size_t length) { oldForm = length == kOldFormSize; }
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Text("Alias", m.alias, 32);
    // PathLabel changes only the label given to the visitor; position and width are the same for
    // both messages.
    v.Text(PathLabel, m.path, 220);
    // The flag is last, so leaving it out does not shift the fields before it. With oldForm set,
    // checkDisk is not visited: decoding leaves it as it was, and encoding drops even a true
    // value.
    if (!m.oldForm) v.Flag("CheckDisk", m.checkDisk);
  }
  bool operator==(const AliasPathRequest&) const = default;
};
// A string literal cannot be a template argument, so the labels are named arrays. Being inline,
// each is one object across all translation units, which keeps AliasPathRequest<..., kPathLabel>
// the same type everywhere.
inline constexpr char kPathLabel[] = "Path";
inline constexpr char kNewPathLabel[] = "NewPath";

using DatabaseAddAliasRequest = AliasPathRequest<TkvMessage::DatabaseAddAlias, kPathLabel>;
using DatabaseAddAliasReply = TkvNoData<TkvMessage::DatabaseAddAlias>;

// Differs from DatabaseOpenRequest only in its first field, a 220-wide path instead of a 32-wide
// alias; the modes and the timeout follow in the same order.
struct DatabaseOpenNoAliasRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseOpenNoAlias;
  std::string path;  // 220
  std::uint8_t openMode = 0;
  std::uint8_t shareMode = 0;
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Text("Path", m.path, 220);
    v.U8("OpenMode", m.openMode);
    v.U8("ShareMode", m.shareMode);
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const DatabaseOpenNoAliasRequest&) const = default;
};
struct DatabaseOpenNoAliasReply : DatabaseIdReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseOpenNoAlias;
};

// Shared by the delete-alias and get-path requests, so both always have the same single-field
// layout.
struct AliasRequest {
  std::string alias;  // 32
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Text("Alias", m.alias, 32);
  }
  bool operator==(const AliasRequest&) const = default;
};
struct DatabaseDeleteAliasRequest : AliasRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseDeleteAlias;
};
using DatabaseDeleteAliasReply = TkvNoData<TkvMessage::DatabaseDeleteAlias>;

using DatabaseChgAliasPathRequest = AliasPathRequest<TkvMessage::DatabaseChgAliasPath, kNewPathLabel>;
using DatabaseChgAliasPathReply = TkvNoData<TkvMessage::DatabaseChgAliasPath>;

struct DatabaseSetTimeoutRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseSetTimeout;
  std::uint32_t databaseId = 0;
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const DatabaseSetTimeoutRequest&) const = default;
};
using DatabaseSetTimeoutReply = TkvNoData<TkvMessage::DatabaseSetTimeout>;

struct DatabaseGetFreespaceRequest : DatabaseIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseGetFreespace;
};
struct DatabaseGetFreespaceReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseGetFreespace;
  std::uint32_t freeKb = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("FreeSpace", m.freeKb);
  }
  bool operator==(const DatabaseGetFreespaceReply&) const = default;
};

// The client ID field is carried for the older clients' sake; the server
// works for the client bound to the connection, never this one.
struct DatabaseModifyAliasRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseModifyAlias;
  // 4 for the client ID, 32 + 32 for the two names and 220 for the path make 288; the new form
  // adds the flag byte and comes to 289.
  static constexpr std::size_t kOldFormSize = 288;
  std::uint32_t clientId = 0;
  std::string alias;    // 32
  std::string newName;  // 32
  std::string newPath;  // 220
  bool checkDisk = false;
  bool oldForm = false;
  // Must run before Fields on decoding, because Fields reads oldForm to decide whether a flag byte
  // is still to come.
  void Sizing(std::size_t length) { oldForm = length == kOldFormSize; }
  template <class V, class M>
  static void Fields(V& v, M& m) {
    // The field has to stay although its value is not used: it takes up the first four bytes, and
    // both the later offsets and the 288-byte test count on it.
    v.U32("ClientIDField", m.clientId);
    v.Text("Alias", m.alias, 32);
    v.Text("NewName", m.newName, 32);
    v.Text("NewPath", m.newPath, 220);
    if (!m.oldForm) v.Flag("CheckDisk", m.checkDisk);
  }
  bool operator==(const DatabaseModifyAliasRequest&) const = default;
};
using DatabaseModifyAliasReply = TkvNoData<TkvMessage::DatabaseModifyAlias>;

struct DatabaseGetAliasPathRequest : AliasRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseGetAliasPath;
};
struct DatabaseGetAliasPathReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseGetAliasPath;
  std::string path;  // 220
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Text("Path", m.path, 220);
  }
  bool operator==(const DatabaseGetAliasPathReply&) const = default;
};

// Also the base of PackTableRequest in messages_rebuild.h, so a change here reaches beyond the
// database messages.
struct TableNameRequest {
  std::uint32_t databaseId = 0;
  std::string tableName;  // 32
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Text("TableName", m.tableName, 32);
  }
  bool operator==(const TableNameRequest&) const = default;
};
// One-flag answer shared by the table-exists and table-locked replies here and by
// RecordIsLockedReply in messages_record.h.
struct FlagReply {
  bool flag = false;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Flag("Flag", m.flag);
  }
  bool operator==(const FlagReply&) const = default;
};

struct DatabaseTableExistsRequest : TableNameRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseTableExists;
};
struct DatabaseTableExistsReply : FlagReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseTableExists;
};
struct DatabaseTableIsLockedRequest : TableNameRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseTableIsLocked;
};
// One byte, like "DatabaseTableExists".
struct DatabaseTableIsLockedReply : FlagReply {
  static constexpr TkvMessage kMessage = TkvMessage::DatabaseTableIsLocked;
};

}  // namespace tabulon::msg
