// The catalogue of the engine's operations: for each operation of the
// interface (base_server_engine.h), in slot order, its name, the tag the
// command handler logs for it and the message number that reaches it; the
// message numbers of the protocol with their names; and the typed forms of
// the raw mode bytes that requests carry, together with the answer the local
// engine gives a value outside them.
//
// The command handler and the remote engine are both written against this
// one table, so a message reaches the operation the remote engine sent it
// for, and a mode byte the local engine refuses is refused alike on both
// sides: the command handler passes mode bytes on unchanged.
//
// Everything here is constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/api/engine_types.h"

namespace tabulon {

// The message numbers of the protocol (little-endian in the packet header).
enum class TkvMessage : std::uint32_t {
  // Connection.
  RemoveClient = 0x002,
  DetachServer = 0x004,
  CheckSecureComms = 0x009,
  KeepAlive = 0x00A,
  GetServerDateTime = 0x00C,
  Connect = 0x00D,  // inside client programs only; never sent to a server
  ClientSetTimeout = 0x00E,
  Attach = 0x00F,
  GetServerSystemTime = 0x010,
  GetServerGUID = 0x011,
  GetServerID = 0x012,
  // Several sub-messages in one (the server sends it only as a combined
  // reply).
  Batch = 0x0FF,
  // Databases and aliases.
  DatabaseOpen = 0x100,
  DatabaseClose = 0x101,
  DatabaseAliasList = 0x102,
  DatabaseTableList = 0x103,
  DatabaseAddAlias = 0x104,
  DatabaseOpenNoAlias = 0x105,
  DatabaseDeleteAlias = 0x107,
  DatabaseChgAliasPath = 0x108,
  DatabaseSetTimeout = 0x109,
  DatabaseGetFreespace = 0x10A,
  DatabaseModifyAlias = 0x10B,
  DatabaseGetAliasPath = 0x10C,
  DatabaseTableExists = 0x10D,
  DatabaseTableIsLocked = 0x10E,
  // Sessions.
  SessionAdd = 0x200,
  SessionClose = 0x201,
  SessionGetCurrent = 0x202,
  SessionSetCurrent = 0x203,
  SessionSetTimeout = 0x204,
  SessionCloseInactiveTables = 0x205,
  // Rebuilds.
  ReindexTable = 0x300,
  PackTable = 0x301,
  RestructureTable = 0x302,
  GetRebuildStatus = 0x303,
  // Transactions.
  StartTransaction = 0x400,
  EndTransaction = 0x401,
  StartTransactionWith = 0x402,
  // Tables.
  OpenTable = 0x500,
  AcqTableLock = 0x510,
  RelTableLock = 0x511,
  IsTableLocked = 0x512,
  GetTableDictionary = 0x513,
  BuildTable = 0x514,
  DeleteTable = 0x515,
  RenameTable = 0x516,
  GetTableRecCount = 0x517,
  EmptyTable = 0x518,
  AddIndex = 0x519,
  DropIndex = 0x51A,
  SetTableAutoIncValue = 0x51B,
  GetTableAutoIncValue = 0x51C,
  GetTableRecCountAsync = 0x51D,
  GetTableVersion = 0x51E,
  // BLOBs.
  CreateBLOB = 0x600,
  DeleteBLOB = 0x601,
  ReadBLOB = 0x602,
  GetBLOBLength = 0x603,
  TruncateBLOB = 0x604,
  WriteBLOB = 0x605,
  AddFileBLOB = 0x607,
  FreeBLOB = 0x608,
  CursorGetBLOBFreeSpace = 0x609,
  ListBLOBSegments = 0x60A,
  // Cursors.
  SetToBegin = 0x700,
  SetToEnd = 0x701,
  CursorClose = 0x702,
  GetBookmark = 0x703,
  SetToBookmark = 0x704,
  SetToKey = 0x705,
  SwitchToIndex = 0x706,
  SetRange = 0x707,
  ResetRange = 0x708,
  CompareBookmarks = 0x709,
  CursorClone = 0x70A,
  SetToCursor = 0x70B,
  SetFilter = 0x70C,
  OverrideFilter = 0x70D,
  RestoreFilter = 0x70E,
  CursorSetTimeout = 0x70F,
  CopyRecords = 0x710,
  DeleteRecords = 0x711,
  // Records.
  RecordGet = 0x800,
  RecordGetNext = 0x801,
  RecordGetPrev = 0x802,
  RecordRelLock = 0x803,
  RecordDelete = 0x804,
  RecordInsert = 0x805,
  RecordModify = 0x806,
  RecordExtractKey = 0x807,
  RecordGetForKey = 0x808,
  RecordGetBatch = 0x809,
  RecordInsertBatch = 0x80A,
  RecordGetForKey2 = 0x80C,
  RecordDeleteBatch = 0x80D,
  RecordIsLocked = 0x80E,
  // SQL.
  SQLAlloc = 0x900,
  SQLExec = 0x901,
  SQLExecDirect = 0x902,
  SQLFree = 0x903,
  SQLPrepare = 0x904,
  SQLSetParams = 0x905,
  // Engine manager (no data, no reply).
  EngineRestart = 0xA00,
  EngineShutDown = 0xA01,
  EngineStartUp = 0xA02,
  EngineStop = 0xA03,
  // Statistics.
  ServerIsReadOnly = 0xB00,
  ServerStatistics = 0xB01,
  CmdHandlerStatistics = 0xB02,
  TransportStatistics = 0xB03,
  // The scheduling plug-in's one message.
  Plugin = 0x4001,
};

constexpr std::uint32_t MessageNumber(TkvMessage message) { return static_cast<std::uint32_t>(message); }

// The catalogue's name of a message number ("DatabaseTableIsLocked"); empty
// for a number the protocol does not know.
std::string_view MessageName(std::uint32_t number);
// Every message of the protocol, in ascending number.
std::span<const TkvMessage> Messages();

// The operations of the interface, in slot order.
enum class TkvEngineOperation : std::uint8_t {
  ServerList,
  LogLine,
  LogBlock,
  LogFormattedLine,
  EndTransactionCommit,
  EndTransactionRollback,
  StartTransaction,
  StartTransactionWith,
  ClientAdd,
  ClientAddWithVersion,
  ClientRemove,
  ClientSetTimeout,
  SessionAdd,
  SessionCloseInactiveTables,
  SessionCount,
  SessionGetCurrent,
  SessionClose,
  SessionSetCurrent,
  SessionSetTimeout,
  DatabaseAddAlias,
  DatabaseAliasList,
  RecoveryAliasList,
  DatabaseChgAliasPath,
  DatabaseClose,
  DatabaseDeleteAlias,
  DatabaseGetAliasPath,
  DatabaseGetFreespace,
  DatabaseModifyAlias,
  DatabaseOpen,
  DatabaseOpenNoAlias,
  DatabaseSetTimeout,
  DatabaseTableExists,
  DatabaseTableList,
  DatabaseTableLockedExclusive,
  GetRebuildStatus,
  AddIndex,
  BuildTable,
  DeleteTable,
  DropIndex,
  EmptyTable,
  GetTableAutoIncValue,
  GetTableDictionary,
  GetTableRecCount,
  GetTableRecCountAsync,
  OpenTable,
  PackTable,
  ReindexTable,
  RenameTable,
  RestructureTable,
  SetTableAutoIncValue,
  GetTableVersion,
  IsTableLocked,
  AcqTableLock,
  RelTableLock,
  CursorClone,
  CursorClose,
  CompareBookmarks,
  CopyRecords,
  DeleteRecords,
  GetBookmark,
  GetBookmarkSize,
  CursorGetBLOBFreeSpace,
  OverrideFilter,
  ResetRange,
  RestoreFilter,
  SetRange,
  CursorSetTimeout,
  SetToBegin,
  SetToBookmark,
  SetToCursor,
  SetToEnd,
  SetToKey,
  SwitchToIndex,
  SetFilter,
  RecordDelete,
  RecordDeleteBatch,
  RecordExtractKey,
  RecordGet,
  RecordGetBatch,
  RecordGetForKey,
  RecordGetNext,
  RecordGetPrev,
  RecordInsert,
  RecordInsertBatch,
  RecordIsLocked,
  RecordModify,
  RecordRelLock,
  CreateBLOB,
  DeleteBLOB,
  ListBLOBSegments,
  ReadBLOB,
  FreeBLOB,
  GetBLOBLength,
  TruncateBLOB,
  WriteBLOB,
  AddFileBLOB,
  SQLAlloc,
  SQLExec,
  SQLExecDirect,
  SQLFree,
  SQLPrepare,
  SQLSetParams,
  GetServerDateTime,
  GetServerSystemTime,
  GetServerGUID,
  GetServerID,
  ServerStatistics,
  CmdHandlerStatistics,
  TransportStatistics,
};
inline constexpr std::size_t kEngineOperationCount =
    static_cast<std::size_t>(TkvEngineOperation::TransportStatistics) + 1;

// How a message, when there is one, reaches an operation.
enum class TkvOperationReach : std::uint8_t {
  Message,      // the request message `message` (and `alternateMessage`)
  AttachEvent,  // the transport's attach event (message Attach)
  None,         // only from inside the process
};

struct TkvOperationInfo {
  TkvEngineOperation operation;
  std::string_view name;    // the interface's name ("DatabaseTableLockedExclusive")
  std::string_view logTag;  // what the command handler logs; the name where none is fixed
  TkvOperationReach reach;
  std::optional<TkvMessage> message;           // the message that reaches it
  std::optional<TkvMessage> alternateMessage;  // a second message reaching it (RecordGetForKey2)
  std::string_view alternateLogTag;            // what is logged for that one
};

// Every operation, in slot order: Catalogue()[i].operation is the i-th.
std::span<const TkvOperationInfo> OperationCatalogue();
const TkvOperationInfo& OperationInfo(TkvEngineOperation operation);
// The operation a request message reaches; null for messages that reach
// none (connection housekeeping, engine manager, plug-in, an unknown
// number). EndTransaction answers EndTransactionCommit: its commit flag
// chooses between that and EndTransactionRollback.
const TkvOperationInfo* OperationOfMessage(std::uint32_t number);

// ---- Mode bytes -----------------------------------------------------------------
// Requests carry these as single raw bytes. The enums name the values the
// protocol defines; a byte outside them is handed to the engine unchanged,
// and the local engine's answer to it is recorded in ModeRules() below.

enum class TkvClientOpenMode : std::uint8_t { ReadOnly = kOpenReadOnly, ReadWrite = kOpenReadWrite };
enum class TkvClientShareMode : std::uint8_t { Exclusive = kShareExclusive, Shared = kShareShared };
enum class TkvClientLockType : std::uint8_t { None = kLockNone, Read = kLockRead, Write = kLockWrite };
enum class TkvSearchAction : std::uint8_t {
  Equal = kSearchEqual,
  Greater = kSearchGreater,
  GreaterOrEqual = kSearchGreaterOrEqual,
};

// The typed value of a raw byte; nothing when the byte names no value.
std::optional<TkvClientOpenMode> OpenModeOf(std::uint8_t raw);
std::optional<TkvClientShareMode> ShareModeOf(std::uint8_t raw);
std::optional<TkvClientLockType> ClientLockTypeOf(std::uint8_t raw);
std::optional<TkvSearchAction> SearchActionOf(std::uint8_t raw);

enum class TkvModeByte : std::uint8_t { OpenMode, ShareMode, LockType, SearchAction };

// What the local engine does with a mode byte outside its enum.
enum class TkvOutOfRangeHandling : std::uint8_t {
  Refused,    // the operation answers `code`, after the checks listed in `note`
  TakenAs,    // the byte counts as `takenAs`; nothing is refused
  Ignored,    // the operation does not look at the byte
  Forwarded,  // handed unchanged to the attached SQL engine (191 without one)
};

struct TkvModeRule {
  TkvEngineOperation operation;
  TkvModeByte byte;
  TkvOutOfRangeHandling handling;
  std::int32_t code;      // Refused: the answer
  std::uint8_t takenAs;   // TakenAs: the value it counts as
  std::string_view note;  // when the refusal comes, or what the value means
};

// One rule per operation and mode byte it takes, in slot order.
std::span<const TkvModeRule> ModeRules();
// The rule for one operation's byte; null when the operation takes none.
const TkvModeRule* ModeRuleOf(TkvEngineOperation operation, TkvModeByte byte);

}  // namespace tabulon
