// Small types and numbers shared by the engine interface, its objects and
// its callers: object kinds and states, the action codes the engine sends to
// extenders, and the sizes of the fixed records the operations answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tabulon {

// The kinds of objects a client addresses by identifier.
enum class TkvServerObjectKind : std::uint8_t {
  Client = 0,
  Session = 1,
  Database = 2,
  Cursor = 3,
  Statement = 4,
};
inline constexpr int kServerObjectKindCount = 5;

// Life of an engine object: made Idle; Idle -> InUse -> Idle for each
// operation; a close while InUse makes it ClosePending, and the end of that
// operation makes it Closing and frees it.
enum class TkvServerObjectState : std::uint8_t {
  Idle = 0,
  InUse = 1,
  ClosePending = 2,
  Closing = 3,
};

// A 16-byte GUID as the messages carry it: a 32-bit, two 16-bit fields
// (little-endian) and eight bytes.
using TkvGuid = std::array<std::byte, 16>;

// Open modes and share modes as requests carry them.
inline constexpr std::uint8_t kOpenReadOnly = 0;
inline constexpr std::uint8_t kOpenReadWrite = 1;
inline constexpr std::uint8_t kShareExclusive = 0;
inline constexpr std::uint8_t kShareShared = 1;

// Client lock types in table and record requests.
inline constexpr std::uint8_t kLockNone = 0;
inline constexpr std::uint8_t kLockRead = 1;
inline constexpr std::uint8_t kLockWrite = 2;

// Search actions of "SetToKey".
inline constexpr std::uint8_t kSearchEqual = 0;
inline constexpr std::uint8_t kSearchGreater = 2;
inline constexpr std::uint8_t kSearchGreaterOrEqual = 3;

// A user's rights, one bit each, as the user entries store them and the
// security check asks for them.
namespace user_rights {
inline constexpr std::uint8_t Admin = 1;
inline constexpr std::uint8_t Read = 2;
inline constexpr std::uint8_t Insert = 4;
inline constexpr std::uint8_t Update = 8;
inline constexpr std::uint8_t Delete = 16;
inline constexpr std::uint8_t All = Admin | Read | Insert | Update | Delete;
}  // namespace user_rights

// Identifiers the engine issues lie in 1 to kLastEngineId. The transports
// number a connection from kFirstConnectionLocalId up until its client
// attaches, so a connection's own number never names an engine object and
// a request carrying it can never run as a client.
inline constexpr std::uint32_t kLastEngineId = 0x7FFF'FFFFu;
inline constexpr std::uint32_t kFirstConnectionLocalId = 0x8000'0000u;
inline constexpr std::uint32_t kLastConnectionLocalId = 0xFFFF'FFFEu;

// The rebuild identifier answered when a rebuild could not be started (-1).
inline constexpr std::uint32_t kNoRebuild = 0xFFFF'FFFFu;

// The engine version every client and table is measured against.
inline constexpr std::uint32_t kServerVersion = 41300;

// Record sizes the operations answer, in the byte layouts the messages send
// as they are.
inline constexpr std::size_t kServerStatisticsSize = 328;
inline constexpr std::size_t kTransportStatisticsSize = 368;
inline constexpr std::size_t kAliasListEntrySize = 252;   // name (32), path (220)
inline constexpr std::size_t kTableListEntrySize = 48;    // name (32), ext (4), size (8), time (4)
inline constexpr std::size_t kSystemTimeSize = 16;        // eight 16-bit fields
// Rebuild status: seven 32-bit fields, the finished flag, one reserved zero
// byte, so that the record fills the 30-byte field of its reply.
inline constexpr std::size_t kRebuildStatusSize = 30;
inline constexpr std::size_t kBookmarkHeaderSize = 24;

// Action codes the engine sends to the extenders of its objects, and the
// operations that send them. Codes 80 and above are never part of an
// action set.
namespace engine_action {
inline constexpr int RecordRead = 0;
inline constexpr int AfterRecordRead = 1;
inline constexpr int RecordInsert = 2;
inline constexpr int AfterRecordInsert = 3;
inline constexpr int RecordInsertFailed = 4;
inline constexpr int RecordModify = 5;
inline constexpr int AfterRecordModify = 6;
inline constexpr int RecordModifyFailed = 7;
inline constexpr int RecordDelete = 8;
inline constexpr int AfterRecordDelete = 9;
inline constexpr int RecordDeleteFailed = 10;
inline constexpr int DatabaseRead = 11;
inline constexpr int TableUpdate = 12;
inline constexpr int TableUpdateFailed = 13;
inline constexpr int TableDelete = 14;
inline constexpr int TableDeleteFailed = 15;
inline constexpr int TableBuild = 16;
inline constexpr int TableBuildFailed = 17;
inline constexpr int TableRestructure = 18;
inline constexpr int TableRestructureFailed = 19;
inline constexpr int TablePack = 20;
inline constexpr int TablePackFailed = 21;
inline constexpr int IndexAdd = 22;
inline constexpr int IndexAddFailed = 23;
inline constexpr int TableReindex = 24;
inline constexpr int TableReindexFailed = 25;
inline constexpr int TableLock = 26;
inline constexpr int AfterTableLock = 27;
inline constexpr int TableLockFailed = 28;
inline constexpr int ClientRead = 29;
inline constexpr int AliasDelete = 32;
inline constexpr int AliasDeleteFailed = 33;
inline constexpr int AliasAdd = 34;
inline constexpr int AliasAddFailed = 35;
inline constexpr int TransactionStarted = 38;
inline constexpr int BeforeCommit = 39;
inline constexpr int AfterCommit = 40;
inline constexpr int CommitFailed = 41;
inline constexpr int BeforeRollback = 42;
inline constexpr int AfterRollback = 43;
inline constexpr int CursorClosed = 44;
inline constexpr int BlobCreate = 45;
inline constexpr int BlobRead = 48;
inline constexpr int BlobWrite = 51;
inline constexpr int BlobDelete = 54;
inline constexpr int BlobTruncate = 57;
inline constexpr int BlobLength = 60;
inline constexpr int BlobFree = 63;
inline constexpr int FileBlobAdd = 66;
inline constexpr int ClientRemoved = 72;
inline constexpr int ClientAdded = 73;
inline constexpr int Failed = 74;  // the empty fail action
// Action sets hold codes 0 to kSetSize - 1.
inline constexpr int kSetSize = 80;
}  // namespace engine_action

}  // namespace tabulon
