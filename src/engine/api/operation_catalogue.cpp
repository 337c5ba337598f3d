/*
 * Holds the constant tables that tie message numbers, names and engine operations together, and
 * the lookups over them. Messages stand in ascending number, so a name is found by binary search;
 * operations stand in slot order, so an operation's enum value is its index. Static assertions
 * check both orders at compile time. A third table records how operations treat a mode byte
 * outside its enum, beside converters that turn a raw byte into its enum or answer nothing. All
 * tables are constexpr, so the spans, references and pointers handed out stay valid for the whole
 * run and can be read from any thread without a lock.
 */
#include "engine/api/operation_catalogue.h"

#include <algorithm>
#include <array>

#include "base/result_codes.h"

namespace tabulon {

namespace {

using M = TkvMessage;
using Op = TkvEngineOperation;
using Reach = TkvOperationReach;

// Pairs a message with the text MessageName answers. The names are string literals, so a view of
// one outlives any caller and is never freed.
struct TkvMessageEntry {
  TkvMessage message;
  std::string_view name;
};

// Ascending by number.
constexpr TkvMessageEntry kMessages[] = {
    {M::RemoveClient, "RemoveClient"},
    {M::DetachServer, "DetachServer"},
    {M::CheckSecureComms, "CheckSecureComms"},
    {M::KeepAlive, "KeepAlive"},
    {M::GetServerDateTime, "GetServerDateTime"},
    {M::Connect, "Connect"},
    {M::ClientSetTimeout, "ClientSetTimeout"},
    {M::Attach, "Attach"},
    {M::GetServerSystemTime, "GetServerSystemTime"},
    {M::GetServerGUID, "GetServerGUID"},
    {M::GetServerID, "GetServerID"},
    {M::Batch, "Batch"},
    {M::DatabaseOpen, "DatabaseOpen"},
    {M::DatabaseClose, "DatabaseClose"},
    {M::DatabaseAliasList, "DatabaseAliasList"},
    {M::DatabaseTableList, "DatabaseTableList"},
    {M::DatabaseAddAlias, "DatabaseAddAlias"},
    {M::DatabaseOpenNoAlias, "DatabaseOpenNoAlias"},
    {M::DatabaseDeleteAlias, "DatabaseDeleteAlias"},
    {M::DatabaseChgAliasPath, "DatabaseChgAliasPath"},
    {M::DatabaseSetTimeout, "DatabaseSetTimeout"},
    {M::DatabaseGetFreespace, "DatabaseGetFreespace"},
    {M::DatabaseModifyAlias, "DatabaseModifyAlias"},
    {M::DatabaseGetAliasPath, "DatabaseGetAliasPath"},
    {M::DatabaseTableExists, "DatabaseTableExists"},
    {M::DatabaseTableIsLocked, "DatabaseTableIsLocked"},
    {M::SessionAdd, "SessionAdd"},
    {M::SessionClose, "SessionClose"},
    {M::SessionGetCurrent, "SessionGetCurrent"},
    {M::SessionSetCurrent, "SessionSetCurrent"},
    {M::SessionSetTimeout, "SessionSetTimeout"},
    {M::SessionCloseInactiveTables, "SessionCloseInactiveTables"},
    {M::ReindexTable, "ReindexTable"},
    {M::PackTable, "PackTable"},
    {M::RestructureTable, "RestructureTable"},
    {M::GetRebuildStatus, "GetRebuildStatus"},
    {M::StartTransaction, "StartTransaction"},
    {M::EndTransaction, "EndTransaction"},
    {M::StartTransactionWith, "StartTransactionWith"},
    {M::OpenTable, "OpenTable"},
    {M::AcqTableLock, "AcqTableLock"},
    {M::RelTableLock, "RelTableLock"},
    {M::IsTableLocked, "IsTableLocked"},
    {M::GetTableDictionary, "GetTableDictionary"},
    {M::BuildTable, "BuildTable"},
    {M::DeleteTable, "DeleteTable"},
    {M::RenameTable, "RenameTable"},
    {M::GetTableRecCount, "GetTableRecCount"},
    {M::EmptyTable, "EmptyTable"},
    {M::AddIndex, "AddIndex"},
    {M::DropIndex, "DropIndex"},
    {M::SetTableAutoIncValue, "SetTableAutoIncValue"},
    {M::GetTableAutoIncValue, "GetTableAutoIncValue"},
    {M::GetTableRecCountAsync, "GetTableRecCountAsync"},
    {M::GetTableVersion, "GetTableVersion"},
    {M::CreateBLOB, "CreateBLOB"},
    {M::DeleteBLOB, "DeleteBLOB"},
    {M::ReadBLOB, "ReadBLOB"},
    {M::GetBLOBLength, "GetBLOBLength"},
    {M::TruncateBLOB, "TruncateBLOB"},
    {M::WriteBLOB, "WriteBLOB"},
    {M::AddFileBLOB, "AddFileBLOB"},
    {M::FreeBLOB, "FreeBLOB"},
    {M::CursorGetBLOBFreeSpace, "CursorGetBLOBFreeSpace"},
    {M::ListBLOBSegments, "ListBLOBSegments"},
    {M::SetToBegin, "SetToBegin"},
    {M::SetToEnd, "SetToEnd"},
    {M::CursorClose, "CursorClose"},
    {M::GetBookmark, "GetBookmark"},
    {M::SetToBookmark, "SetToBookmark"},
    {M::SetToKey, "SetToKey"},
    {M::SwitchToIndex, "SwitchToIndex"},
    {M::SetRange, "SetRange"},
    {M::ResetRange, "ResetRange"},
    {M::CompareBookmarks, "CompareBookmarks"},
    {M::CursorClone, "CursorClone"},
    {M::SetToCursor, "SetToCursor"},
    {M::SetFilter, "SetFilter"},
    {M::OverrideFilter, "OverrideFilter"},
    {M::RestoreFilter, "RestoreFilter"},
    {M::CursorSetTimeout, "CursorSetTimeout"},
    {M::CopyRecords, "CopyRecords"},
    {M::DeleteRecords, "DeleteRecords"},
    {M::RecordGet, "RecordGet"},
    {M::RecordGetNext, "RecordGetNext"},
    {M::RecordGetPrev, "RecordGetPrev"},
    {M::RecordRelLock, "RecordRelLock"},
    {M::RecordDelete, "RecordDelete"},
    {M::RecordInsert, "RecordInsert"},
    {M::RecordModify, "RecordModify"},
    {M::RecordExtractKey, "RecordExtractKey"},
    {M::RecordGetForKey, "RecordGetForKey"},
    {M::RecordGetBatch, "RecordGetBatch"},
    {M::RecordInsertBatch, "RecordInsertBatch"},
    {M::RecordGetForKey2, "RecordGetForKey2"},
    {M::RecordDeleteBatch, "RecordDeleteBatch"},
    {M::RecordIsLocked, "RecordIsLocked"},
    {M::SQLAlloc, "SQLAlloc"},
    {M::SQLExec, "SQLExec"},
    {M::SQLExecDirect, "SQLExecDirect"},
    {M::SQLFree, "SQLFree"},
    {M::SQLPrepare, "SQLPrepare"},
    {M::SQLSetParams, "SQLSetParams"},
    {M::EngineRestart, "EngineRestart"},
    {M::EngineShutDown, "EngineShutDown"},
    {M::EngineStartUp, "EngineStartUp"},
    {M::EngineStop, "EngineStop"},
    {M::ServerIsReadOnly, "ServerIsReadOnly"},
    {M::ServerStatistics, "ServerStatistics"},
    {M::CmdHandlerStatistics, "CmdHandlerStatistics"},
    {M::TransportStatistics, "TransportStatistics"},
    {M::Plugin, "Plugin"},
};

// Copies the message column out of kMessages at compile time, so that Messages can hand out a
// plain span of messages without a second hand-written list that could drift from the first. The
// array's size comes from kMessages too, so a new entry there needs no change here.
constexpr std::array<TkvMessage, std::size(kMessages)> MessageList() {
  std::array<TkvMessage, std::size(kMessages)> list{};
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = kMessages[i].message;
  return list;
}
// Needs storage of its own at namespace scope: Messages answers a span over it, which would dangle
// over the array MessageList returns.
constexpr std::array<TkvMessage, std::size(kMessages)> kMessageList = MessageList();

// Compares each entry with the one before it, which is why the loop starts at 1. Equal numbers
// fail as well as falling ones, so passing also proves that no message is listed twice.
constexpr bool Ascending() {
  for (std::size_t i = 1; i < std::size(kMessages); ++i) {
    if (MessageNumber(kMessages[i - 1].message) >= MessageNumber(kMessages[i].message)) return false;
  }
  return true;
}
// MessageName's binary search depends on this order. A message inserted in the wrong place stops
// the build here instead of making some names impossible to find at run time.
static_assert(Ascending(), "the message list is kept in ascending number");

// Entry for an operation that no message reaches. Both message fields stay empty, so
// OperationOfMessage can never answer it, and the name serves as the log tag as well.
constexpr TkvOperationInfo Internal(Op op, std::string_view name) {
  return {op, name, name, Reach::None, std::nullopt, std::nullopt, {}};
}
// Entry for an operation whose log tag differs from its name: EndTransactionCommit and
// EndTransactionRollback both log "EndTransaction" and share one message. The alternate message
// and its tag stay empty, so an operation with two messages, such as RecordGetForKey, or with
// another reach, such as ClientAddWithVersion, is written out in full in the table.
constexpr TkvOperationInfo Msg(Op op, std::string_view name, std::string_view tag, TkvMessage message) {
  return {op, name, tag, Reach::Message, message, std::nullopt, {}};
}
// Shorthand for the common case in which the operation logs its own name; it passes the name on as
// the tag.
constexpr TkvOperationInfo Msg(Op op, std::string_view name, TkvMessage message) {
  return Msg(op, name, name, message);
}

// Slot order. Log tags are the command handler's; an operation without one
// of its own logs its name.
constexpr TkvOperationInfo kOperations[] = {
    Internal(Op::ServerList, "ServerList"),
    Internal(Op::LogLine, "LogLine"),
    Internal(Op::LogBlock, "LogBlock"),
    Internal(Op::LogFormattedLine, "LogFormattedLine"),
    Msg(Op::EndTransactionCommit, "EndTransactionCommit", "EndTransaction", M::EndTransaction),
    Msg(Op::EndTransactionRollback, "EndTransactionRollback", "EndTransaction", M::EndTransaction),
    Msg(Op::StartTransaction, "StartTransaction", M::StartTransaction),
    Msg(Op::StartTransactionWith, "StartTransactionWith", M::StartTransactionWith),
    Internal(Op::ClientAdd, "ClientAdd"),
    {Op::ClientAddWithVersion, "ClientAddWithVersion", "AddClientEvent", Reach::AttachEvent, M::Attach,
     std::nullopt, {}},
    // Message 4 asks for it directly; the transport's detach event (message
    // 2 releases the connection) calls it too.
    {Op::ClientRemove, "ClientRemove", "DetachServer - just in case", Reach::Message, M::DetachServer,
     M::RemoveClient, "RemoveClientEvent"},
    Msg(Op::ClientSetTimeout, "ClientSetTimeout", M::ClientSetTimeout),
    Msg(Op::SessionAdd, "SessionAdd", M::SessionAdd),
    Msg(Op::SessionCloseInactiveTables, "SessionCloseInactiveTables", M::SessionCloseInactiveTables),
    Internal(Op::SessionCount, "SessionCount"),
    Msg(Op::SessionGetCurrent, "SessionGetCurrent", M::SessionGetCurrent),
    Msg(Op::SessionClose, "SessionClose", M::SessionClose),
    Msg(Op::SessionSetCurrent, "SessionSetCurrent", M::SessionSetCurrent),
    Msg(Op::SessionSetTimeout, "SessionSetTimeout", M::SessionSetTimeout),
    Msg(Op::DatabaseAddAlias, "DatabaseAddAlias", M::DatabaseAddAlias),
    Msg(Op::DatabaseAliasList, "DatabaseAliasList", M::DatabaseAliasList),
    Internal(Op::RecoveryAliasList, "RecoveryAliasList"),
    Msg(Op::DatabaseChgAliasPath, "DatabaseChgAliasPath", M::DatabaseChgAliasPath),
    Msg(Op::DatabaseClose, "DatabaseClose", M::DatabaseClose),
    Msg(Op::DatabaseDeleteAlias, "DatabaseDeleteAlias", M::DatabaseDeleteAlias),
    Msg(Op::DatabaseGetAliasPath, "DatabaseGetAliasPath", M::DatabaseGetAliasPath),
    Msg(Op::DatabaseGetFreespace, "DatabaseGetFreespace", M::DatabaseGetFreespace),
    Msg(Op::DatabaseModifyAlias, "DatabaseModifyAlias", M::DatabaseModifyAlias),
    Msg(Op::DatabaseOpen, "DatabaseOpen", M::DatabaseOpen),
    Msg(Op::DatabaseOpenNoAlias, "DatabaseOpenNoAlias", M::DatabaseOpenNoAlias),
    Msg(Op::DatabaseSetTimeout, "DatabaseSetTimeout", M::DatabaseSetTimeout),
    Msg(Op::DatabaseTableExists, "DatabaseTableExists", M::DatabaseTableExists),
    Msg(Op::DatabaseTableList, "DatabaseTableList", M::DatabaseTableList),
    Msg(Op::DatabaseTableLockedExclusive, "DatabaseTableLockedExclusive", M::DatabaseTableIsLocked),
    Msg(Op::GetRebuildStatus, "GetRebuildStatus", M::GetRebuildStatus),
    Msg(Op::AddIndex, "AddIndex", M::AddIndex),
    Msg(Op::BuildTable, "BuildTable", M::BuildTable),
    Msg(Op::DeleteTable, "DeleteTable", M::DeleteTable),
    Msg(Op::DropIndex, "DropIndex", M::DropIndex),
    Msg(Op::EmptyTable, "EmptyTable", M::EmptyTable),
    Msg(Op::GetTableAutoIncValue, "GetTableAutoIncValue", M::GetTableAutoIncValue),
    Msg(Op::GetTableDictionary, "GetTableDictionary", M::GetTableDictionary),
    Msg(Op::GetTableRecCount, "GetTableRecCount", M::GetTableRecCount),
    Msg(Op::GetTableRecCountAsync, "GetTableRecCountAsync", M::GetTableRecCountAsync),
    Msg(Op::OpenTable, "OpenTable", M::OpenTable),
    Msg(Op::PackTable, "PackTable", M::PackTable),
    Msg(Op::ReindexTable, "ReindexTable", M::ReindexTable),
    Msg(Op::RenameTable, "RenameTable", M::RenameTable),
    Msg(Op::RestructureTable, "RestructureTable", M::RestructureTable),
    Msg(Op::SetTableAutoIncValue, "SetTableAutoIncValue", M::SetTableAutoIncValue),
    Msg(Op::GetTableVersion, "GetTableVersion", M::GetTableVersion),
    Msg(Op::IsTableLocked, "IsTableLocked", M::IsTableLocked),
    Msg(Op::AcqTableLock, "AcqTableLock", M::AcqTableLock),
    Msg(Op::RelTableLock, "RelTableLock", M::RelTableLock),
    Msg(Op::CursorClone, "CursorClone", M::CursorClone),
    Msg(Op::CursorClose, "CursorClose", M::CursorClose),
    Msg(Op::CompareBookmarks, "CompareBookmarks", M::CompareBookmarks),
    Msg(Op::CopyRecords, "CopyRecords", M::CopyRecords),
    Msg(Op::DeleteRecords, "DeleteRecords", M::DeleteRecords),
    Msg(Op::GetBookmark, "GetBookmark", M::GetBookmark),
    Internal(Op::GetBookmarkSize, "GetBookmarkSize"),
    Msg(Op::CursorGetBLOBFreeSpace, "CursorGetBLOBFreeSpace", M::CursorGetBLOBFreeSpace),
    Msg(Op::OverrideFilter, "OverrideFilter", M::OverrideFilter),
    Msg(Op::ResetRange, "ResetRange", M::ResetRange),
    Msg(Op::RestoreFilter, "RestoreFilter", M::RestoreFilter),
    Msg(Op::SetRange, "SetRange", M::SetRange),
    Msg(Op::CursorSetTimeout, "CursorSetTimeout", M::CursorSetTimeout),
    Msg(Op::SetToBegin, "SetToBegin", M::SetToBegin),
    Msg(Op::SetToBookmark, "SetToBookmark", M::SetToBookmark),
    Msg(Op::SetToCursor, "SetToCursor", M::SetToCursor),
    Msg(Op::SetToEnd, "SetToEnd", M::SetToEnd),
    Msg(Op::SetToKey, "SetToKey", M::SetToKey),
    Msg(Op::SwitchToIndex, "SwitchToIndex", M::SwitchToIndex),
    Msg(Op::SetFilter, "SetFilter", M::SetFilter),
    Msg(Op::RecordDelete, "RecordDelete", M::RecordDelete),
    Msg(Op::RecordDeleteBatch, "RecordDeleteBatch", M::RecordDeleteBatch),
    Msg(Op::RecordExtractKey, "RecordExtractKey", M::RecordExtractKey),
    Msg(Op::RecordGet, "RecordGet", M::RecordGet),
    Msg(Op::RecordGetBatch, "RecordGetBatch", M::RecordGetBatch),
    {Op::RecordGetForKey, "RecordGetForKey", "RecordGetForKey", Reach::Message, M::RecordGetForKey,
     M::RecordGetForKey2, "RecordGetForKey2"},
    Msg(Op::RecordGetNext, "RecordGetNext", M::RecordGetNext),
    Msg(Op::RecordGetPrev, "RecordGetPrev", M::RecordGetPrev),
    Msg(Op::RecordInsert, "RecordInsert", M::RecordInsert),
    Msg(Op::RecordInsertBatch, "RecordInsertBatch", M::RecordInsertBatch),
    Msg(Op::RecordIsLocked, "RecordIsLocked", M::RecordIsLocked),
    Msg(Op::RecordModify, "RecordModify", M::RecordModify),
    Msg(Op::RecordRelLock, "RecordRelLock", M::RecordRelLock),
    Msg(Op::CreateBLOB, "CreateBLOB", M::CreateBLOB),
    Msg(Op::DeleteBLOB, "DeleteBLOB", M::DeleteBLOB),
    Msg(Op::ListBLOBSegments, "ListBLOBSegments", M::ListBLOBSegments),
    Msg(Op::ReadBLOB, "ReadBLOB", M::ReadBLOB),
    Msg(Op::FreeBLOB, "FreeBLOB", M::FreeBLOB),
    Msg(Op::GetBLOBLength, "GetBLOBLength", M::GetBLOBLength),
    Msg(Op::TruncateBLOB, "TruncateBLOB", M::TruncateBLOB),
    Msg(Op::WriteBLOB, "WriteBLOB", M::WriteBLOB),
    Msg(Op::AddFileBLOB, "AddFileBLOB", M::AddFileBLOB),
    Msg(Op::SQLAlloc, "SQLAlloc", M::SQLAlloc),
    Msg(Op::SQLExec, "SQLExec", M::SQLExec),
    Msg(Op::SQLExecDirect, "SQLExecDirect", M::SQLExecDirect),
    Msg(Op::SQLFree, "SQLFree", M::SQLFree),
    Msg(Op::SQLPrepare, "SQLPrepare", M::SQLPrepare),
    Msg(Op::SQLSetParams, "SQLSetParams", M::SQLSetParams),
    Msg(Op::GetServerDateTime, "GetServerDateTime", M::GetServerDateTime),
    Msg(Op::GetServerSystemTime, "GetServerSystemTime", M::GetServerSystemTime),
    Msg(Op::GetServerGUID, "GetServerGUID", M::GetServerGUID),
    Msg(Op::GetServerID, "GetServerID", M::GetServerID),
    Msg(Op::ServerStatistics, "ServerStatistics", M::ServerStatistics),
    Msg(Op::CmdHandlerStatistics, "CmdHandlerStatistics", M::CmdHandlerStatistics),
    Msg(Op::TransportStatistics, "TransportStatistics", M::TransportStatistics),
};
// InSlotOrder walks only the entries that exist, so a table lacking its last operations would
// still pass it. This count closes that gap; without it OperationInfo could index past the end for
// the operations left out.
static_assert(std::size(kOperations) == kEngineOperationCount, "one entry per operation");

// Checks that each entry's enum value equals its position: ServerList must be 0, LogLine 1, and
// EndTransactionCommit, the fifth entry, 4. A swapped, repeated or skipped operation makes some
// position differ and the answer false.
constexpr bool InSlotOrder() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    if (static_cast<std::size_t>(kOperations[i].operation) != i) return false;
  }
  return true;
}
// OperationInfo indexes the table without searching, so an entry out of place would silently
// answer another operation's name, tag and message. When an operation is added to the enum, its
// entry has to go in at the same place here.
static_assert(InSlotOrder(), "the catalogue is indexed by operation");

using Handling = TkvOutOfRangeHandling;
using Byte = TkvModeByte;

// Rule for a byte that ends the operation with InvalidParameter. The value field is 0 only to fill
// the record, since no value is put in the byte's place. The note tells at which point the refusal
// comes, which decides what error a caller sees when several things are wrong at once.
constexpr TkvModeRule Refused(Op op, Byte byte, std::string_view note) {
  return {op, byte, Handling::Refused, result::InvalidParameter, 0, note};
}
// Rule for a byte that raises no error but acts as the given value. An open mode of 7 sent to
// CursorClone, for example, acts as kOpenReadOnly, 0, and makes a read-only clone. The result is
// Success because the byte by itself never fails the operation.
constexpr TkvModeRule TakenAs(Op op, Byte byte, std::uint8_t value, std::string_view note) {
  return {op, byte, Handling::TakenAs, result::Success, value, note};
}

// Shared by the four record reads that take a lock type. It covers 1 as well, which is a valid
// lock type and yet takes no lock in these operations.
constexpr std::string_view kOnlyWriteLocks = "only 2 locks the record; every other value reads without a lock";

// What the local engine does today with a byte outside the enums, operation
// by operation (slot order). Recorded, not chosen: a remote engine and the
// command handler pass the bytes on so that both answer alike.
constexpr TkvModeRule kModeRules[] = {
    Refused(Op::DatabaseOpen, Byte::OpenMode, "after the frame and action 29, before the alias is looked up"),
    Refused(Op::DatabaseOpen, Byte::ShareMode, "after the frame and action 29, before the alias is looked up"),
    Refused(Op::DatabaseOpenNoAlias, Byte::OpenMode, "after the frame and action 29, before the path is checked"),
    Refused(Op::DatabaseOpenNoAlias, Byte::ShareMode, "after the frame and action 29, before the path is checked"),
    Refused(Op::OpenTable, Byte::OpenMode, "after the frame and action 11, before the table name is looked at"),
    Refused(Op::OpenTable, Byte::ShareMode, "after the frame and action 11, before the table name is looked at"),
    Refused(Op::IsTableLocked, Byte::LockType,
            "0 answers false before the frame; above 2 is refused after the frame and action 11"),
    Refused(Op::AcqTableLock, Byte::LockType,
            "0 answers success before the frame; above 2 is refused after the frame and action 26"),
    {Op::RelTableLock, Byte::LockType, Handling::Ignored, result::Success, 0,
     "the release does not depend on the lock type"},
    TakenAs(Op::CursorClone, Byte::OpenMode, kOpenReadOnly, "every value but 1 makes a read-only clone"),
    Refused(Op::SetToKey, Byte::SearchAction,
            "1 and above 3; after the frame, the index check (10764 on index 0) and the key's checks"),
    TakenAs(Op::RecordGet, Byte::LockType, kLockNone, kOnlyWriteLocks),
    TakenAs(Op::RecordGetForKey, Byte::LockType, kLockNone, kOnlyWriteLocks),
    TakenAs(Op::RecordGetNext, Byte::LockType, kLockNone, kOnlyWriteLocks),
    TakenAs(Op::RecordGetPrev, Byte::LockType, kLockNone, kOnlyWriteLocks),
    TakenAs(Op::RecordInsert, Byte::LockType, kLockNone, "only 2 locks the inserted record"),
    TakenAs(Op::RecordIsLocked, Byte::LockType, kLockWrite,
            "every value but 0 asks whether any lock is held on the current record, as 1 and 2 do"),
    {Op::SQLExec, Byte::OpenMode, Handling::Forwarded, result::Success, 0, "the SQL engine's to answer"},
    {Op::SQLExecDirect, Byte::OpenMode, Handling::Forwarded, result::Success, 0, "the SQL engine's to answer"},
};

}  // namespace

// Finds the name by binary search over kMessages. An unknown number answers an empty view rather
// than failing, so a caller that logs the name has to provide its own text for that case.
std::string_view MessageName(std::uint32_t number) {
  const auto* end = std::end(kMessages);
  // Compares an entry with a bare number, so no dummy entry has to be built for the search.
  // std::lower_bound calls it only with the element first and the sought value second, so this one
  // order of arguments is enough.
  const auto before = [](const TkvMessageEntry& e, std::uint32_t n) { return MessageNumber(e.message) < n; };
  const auto* found = std::lower_bound(std::begin(kMessages), end, number, before);
  // The search stops at the first entry whose number is not below the one sought. A number in a
  // gap therefore lands on the next message, and the equality test turns it away; a number above
  // the last entry gives end, which must be ruled out before found is read.
  return found != end && MessageNumber(found->message) == number ? found->name : std::string_view();
}

// Lists every message in kMessages, in ascending number, including those that no operation in the
// catalogue answers, such as KeepAlive, Batch and Plugin.
std::span<const TkvMessage> Messages() { return kMessageList; }

// The position in the span is the operation's enum value, so a caller may index it the same way
// OperationInfo does.
std::span<const TkvOperationInfo> OperationCatalogue() { return kOperations; }

// A plain index with no bounds check, valid because of the two assertions after the table. The
// argument must be a real enumerator; a number from outside has to be compared with
// kEngineOperationCount before it is cast.
const TkvOperationInfo& OperationInfo(TkvEngineOperation operation) {
  return kOperations[static_cast<std::size_t>(operation)];
}

// Scans the table in slot order and answers the first entry that names the number as its main or
// alternate message. Commit and rollback share a message, so EndTransaction's number answers the
// EndTransactionCommit entry, and the caller must tell the two apart by other means. Null when no
// operation has the number, as with KeepAlive.
const TkvOperationInfo* OperationOfMessage(std::uint32_t number) {
  for (const TkvOperationInfo& info : kOperations) {
    // Each optional is tested before it is read, because internal operations have neither message
    // and most others have no alternate. The alternate is what lets RecordGetForKey2 find
    // RecordGetForKey, and RemoveClient find ClientRemove.
    if ((info.message && MessageNumber(*info.message) == number) ||
        (info.alternateMessage && MessageNumber(*info.alternateMessage) == number)) {
      return &info;
    }
  }
  return nullptr;
}

// Converts only 0 and 1 and answers nothing for the rest, so a caller can tell a bad byte from a
// valid mode. The check comes before the cast, since a cast alone would accept any byte and yield
// an enum value without a name.
std::optional<TkvClientOpenMode> OpenModeOf(std::uint8_t raw) {
  if (raw == kOpenReadOnly || raw == kOpenReadWrite) return static_cast<TkvClientOpenMode>(raw);
  return std::nullopt;
}

// Works as OpenModeOf does, but here 0 is exclusive and 1 shared, so a byte left at zero asks for
// the stricter mode.
std::optional<TkvClientShareMode> ShareModeOf(std::uint8_t raw) {
  if (raw == kShareExclusive || raw == kShareShared) return static_cast<TkvClientShareMode>(raw);
  return std::nullopt;
}

// The lock types 0, 1 and 2 have no gap and the byte is unsigned, so one upper bound is enough: 2
// converts, 3 answers nothing. A lock type added above kLockWrite would need this bound moved.
std::optional<TkvClientLockType> ClientLockTypeOf(std::uint8_t raw) {
  if (raw <= kLockWrite) return static_cast<TkvClientLockType>(raw);
  return std::nullopt;
}

// The valid values 0, 2 and 3 leave a gap at 1, so each is tested by name; an upper bound as in
// ClientLockTypeOf would let 1 through. This agrees with the SetToKey rule, which refuses 1 and
// everything above 3.
std::optional<TkvSearchAction> SearchActionOf(std::uint8_t raw) {
  if (raw == kSearchEqual || raw == kSearchGreater || raw == kSearchGreaterOrEqual) {
    return static_cast<TkvSearchAction>(raw);
  }
  return std::nullopt;
}

// Covers only the operation and byte pairs that have a recorded rule, so its positions do not
// match operation values and cannot be used as an index.
std::span<const TkvModeRule> ModeRules() { return kModeRules; }

// The key is the pair, because one operation can have a rule for each of several bytes: OpenTable
// has one for the open mode and one for the share mode. No pair occurs twice, so the first match
// is the only one. Null means that no rule is recorded, as for OpenTable with a lock type, and
// says nothing about whether a byte would be accepted.
const TkvModeRule* ModeRuleOf(TkvEngineOperation operation, TkvModeByte byte) {
  for (const TkvModeRule& rule : kModeRules) {
    if (rule.operation == operation && rule.byte == byte) return &rule;
  }
  return nullptr;
}

}  // namespace tabulon
