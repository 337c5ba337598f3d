// Table messages (0x500 to 0x51E). "OpenTable" answers the cursor ID, the
// table's dictionary in its stored form and the number of the index the
// cursor follows (the last four bytes); "AddIndex" carries one index
// descriptor in its stored form, to the end of the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message_codec.h"
#include "net/messages_database.h"

namespace tabulon::msg {

// Body made of a cursor ID alone; a message derives from it and adds only its number. M is
// deduced, so the one field list serves both a const message and one being filled. Derived types
// also compare through this operator==, which sees just the fields declared here: a field added to
// a derived type without its own Fields and operator== would be neither visited nor compared.
struct CursorIdRequest {
  std::uint32_t cursorId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
  }
  bool operator==(const CursorIdRequest&) const = default;
};
// Has no kMessage, so it names no message by itself; a reply with this body derives from it and
// supplies the number.
struct CursorIdReply {
  std::uint32_t cursorId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
  }
  bool operator==(const CursorIdReply&) const = default;
};
// The count is unsigned and 32 bits wide, so 4294967295 is the largest number a reply built on it
// can report.
struct CountReply {
  std::uint32_t count = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("Count", m.count);
  }
  bool operator==(const CountReply&) const = default;
};
// Shared by the lock messages whose body is exactly a cursor followed by a lock type. The type is
// passed on as a plain byte; Fields sets no range for it.
struct CursorLockRequest {
  std::uint32_t cursorId = 0;
  std::uint8_t lockType = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U8("LockType", m.lockType);
  }
  bool operator==(const CursorLockRequest&) const = default;
};

// Carries both an index name and an index number. Fields passes both on without choosing between
// them, so a sender should set them with equal care; left alone they are an empty name and 0.
struct OpenTableRequest {
  // Request and reply share one number, so the number alone does not tell which of the two layouts
  // a body has.
  static constexpr TkvMessage kMessage = TkvMessage::OpenTable;
  std::uint32_t databaseId = 0;
  std::string tableName;  // 32
  std::string indexName;  // 32
  std::uint32_t indexNumber = 0;
  std::uint8_t openMode = 0;
  std::uint8_t shareMode = 0;
  std::int32_t timeoutMs = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    // The order of these calls is the order of the fields in the message. Moving, adding or
    // removing one changes the layout for both sides, even if the struct members stay where they
    // are.
    v.U32("DatabaseID", m.databaseId);
    // The string member itself has no limit; the 32 handed to the visitor here is what states the
    // size of the name.
    v.Text("TableName", m.tableName, 32);
    v.Text("IndexName", m.indexName, 32);
    v.U32("IndexNumber", m.indexNumber);
    v.U8("OpenMode", m.openMode);
    v.U8("ShareMode", m.shareMode);
    // Signed, unlike the other numbers of this request, so it needs I32 and not U32.
    v.I32("Timeout", m.timeoutMs);
  }
  bool operator==(const OpenTableRequest&) const = default;
};
struct OpenTableReply {
  static constexpr TkvMessage kMessage = TkvMessage::OpenTable;
  std::uint32_t cursorId = 0;
  std::vector<std::byte> dictionary;
  std::uint32_t indexNumber = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    // The dictionary has no length field of its own. Its size follows from what remains once the 4
    // bytes of the index number are set aside: in a body of 108 bytes, 4 are the cursor ID, 100
    // the dictionary and 4 the index number. A field added after it must raise the 4 by its own
    // size.
    v.AllButLast("Dictionary", m.dictionary, 4);
    v.U32("IndexNumber", m.indexNumber);
  }
  bool operator==(const OpenTableReply&) const = default;
};

// Adds only the number; the fields and the comparison are those of CursorLockRequest.
struct AcqTableLockRequest : CursorLockRequest {
  static constexpr TkvMessage kMessage = TkvMessage::AcqTableLock;
};
using AcqTableLockReply = TkvNoData<TkvMessage::AcqTableLock>;

// Cannot derive from CursorLockRequest although it has the same two members: the AllLocks flag
// lies between them, and a base's fields could only be visited as one unbroken run.
struct RelTableLockRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RelTableLock;
  std::uint32_t cursorId = 0;
  bool allLocks = false;
  std::uint8_t lockType = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.Flag("AllLocks", m.allLocks);
    v.U8("LockType", m.lockType);
  }
  bool operator==(const RelTableLockRequest&) const = default;
};
using RelTableLockReply = TkvNoData<TkvMessage::RelTableLock>;

// Same body as AcqTableLockRequest, but a different type with a different number, so the two
// cannot be mixed up where the message type selects the handling.
struct IsTableLockedRequest : CursorLockRequest {
  static constexpr TkvMessage kMessage = TkvMessage::IsTableLocked;
};
struct IsTableLockedReply : FlagReply {
  static constexpr TkvMessage kMessage = TkvMessage::IsTableLocked;
};

struct GetTableDictionaryRequest : TableNameRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableDictionary;
};
// The dictionary is the whole body here, so it can run to the end, whereas OpenTableReply must
// hold back four bytes for its index number.
struct GetTableDictionaryReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableDictionary;
  std::vector<std::byte> dictionary;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.Rest("Dictionary", m.dictionary);
  }
  bool operator==(const GetTableDictionaryReply&) const = default;
};

// The table's name and its dictionary travel together, with overwrite false unless the sender sets
// it.
struct BuildTableRequest {
  static constexpr TkvMessage kMessage = TkvMessage::BuildTable;
  std::uint32_t databaseId = 0;
  bool overwrite = false;
  std::string tableName;  // 32
  std::vector<std::byte> dictionary;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Flag("Overwrite", m.overwrite);
    v.Text("TableName", m.tableName, 32);
    // Takes everything up to the end of the message, so it must stay the last call; a field
    // visited after it would find no bytes left.
    v.Rest("Dictionary", m.dictionary);
  }
  bool operator==(const BuildTableRequest&) const = default;
};
using BuildTableReply = TkvNoData<TkvMessage::BuildTable>;

struct DeleteTableRequest : TableNameRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DeleteTable;
};
using DeleteTableReply = TkvNoData<TkvMessage::DeleteTable>;

// Both names belong to the one databaseId, so a rename cannot name a second database. The old name
// comes first; swapping the two calls would still build and would reverse the meaning.
struct RenameTableRequest {
  static constexpr TkvMessage kMessage = TkvMessage::RenameTable;
  std::uint32_t databaseId = 0;
  std::string oldName;  // 32
  std::string newName;  // 32
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.Text("OldName", m.oldName, 32);
    v.Text("NewName", m.newName, 32);
  }
  bool operator==(const RenameTableRequest&) const = default;
};
using RenameTableReply = TkvNoData<TkvMessage::RenameTable>;

struct GetTableRecCountRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableRecCount;
};
// Gives the count itself, unlike GetTableRecCountAsyncReply, which gives an ID.
struct GetTableRecCountReply : CountReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableRecCount;
};

// Names a table by database and name and also carries a cursor ID; Fields sends all three
// whichever of them the sender filled in. It has no number, so a message must derive from it.
struct TableOfCursorRequest {
  std::uint32_t databaseId = 0;
  std::uint32_t cursorId = 0;
  std::string tableName;  // 32
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.U32("CursorID", m.cursorId);
    v.Text("TableName", m.tableName, 32);
  }
  bool operator==(const TableOfCursorRequest&) const = default;
};

struct EmptyTableRequest : TableOfCursorRequest {
  static constexpr TkvMessage kMessage = TkvMessage::EmptyTable;
};
using EmptyTableReply = TkvNoData<TkvMessage::EmptyTable>;

// Starts with the same three fields as TableOfCursorRequest but lists them itself, since a Fields
// declared here hides a base's and would have to repeat or call it anyway.
struct AddIndexRequest {
  static constexpr TkvMessage kMessage = TkvMessage::AddIndex;
  std::uint32_t databaseId = 0;
  std::uint32_t cursorId = 0;
  std::string tableName;  // 32
  std::vector<std::byte> indexDescriptor;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.U32("CursorID", m.cursorId);
    v.Text("TableName", m.tableName, 32);
    v.Rest("IndexDescriptor", m.indexDescriptor);
  }
  bool operator==(const AddIndexRequest&) const = default;
};
using AddIndexReply = TkvNoData<TkvMessage::AddIndex>;

// The index is given both by name and by ID, and both are always visited, so an unused one still
// takes its place in the message.
struct DropIndexRequest {
  static constexpr TkvMessage kMessage = TkvMessage::DropIndex;
  std::uint32_t databaseId = 0;
  std::uint32_t cursorId = 0;
  std::string tableName;  // 32
  std::string indexName;  // 32
  std::uint32_t indexId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("DatabaseID", m.databaseId);
    v.U32("CursorID", m.cursorId);
    v.Text("TableName", m.tableName, 32);
    v.Text("IndexName", m.indexName, 32);
    v.U32("IndexID", m.indexId);
  }
  bool operator==(const DropIndexRequest&) const = default;
};
using DropIndexReply = TkvNoData<TkvMessage::DropIndex>;

// The value is an unsigned 32-bit number, the same width GetTableAutoIncValueReply returns, so a
// value read can be set again unchanged.
struct SetTableAutoIncValueRequest {
  static constexpr TkvMessage kMessage = TkvMessage::SetTableAutoIncValue;
  std::uint32_t cursorId = 0;
  std::uint32_t value = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("CursorID", m.cursorId);
    v.U32("Value", m.value);
  }
  bool operator==(const SetTableAutoIncValueRequest&) const = default;
};
using SetTableAutoIncValueReply = TkvNoData<TkvMessage::SetTableAutoIncValue>;

struct GetTableAutoIncValueRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableAutoIncValue;
};
struct GetTableAutoIncValueReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableAutoIncValue;
  std::uint32_t value = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("Value", m.value);
  }
  bool operator==(const GetTableAutoIncValueReply&) const = default;
};

struct GetTableRecCountAsyncRequest : CursorIdRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableRecCountAsync;
};
// Answers with a rebuild ID in place of a count, so a caller must not read this number as the
// number of records.
struct GetTableRecCountAsyncReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableRecCountAsync;
  std::uint32_t rebuildId = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("RebuildID", m.rebuildId);
  }
  bool operator==(const GetTableRecCountAsyncReply&) const = default;
};

struct GetTableVersionRequest : TableNameRequest {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableVersion;
};
// The version is a plain unsigned number; 0 is also what a reply holds before it is filled.
struct GetTableVersionReply {
  static constexpr TkvMessage kMessage = TkvMessage::GetTableVersion;
  std::uint32_t version = 0;
  template <class V, class M>
  static void Fields(V& v, M& m) {
    v.U32("Version", m.version);
  }
  bool operator==(const GetTableVersionReply&) const = default;
};

}  // namespace tabulon::msg
