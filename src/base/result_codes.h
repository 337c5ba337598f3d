// Result codes and the conversion of an exception into one.
//
// A result code is a 32-bit signed number, 0 for success, otherwise
// category * 256 + sub-code. Categories 0x21 to 0x35 follow the classic
// desktop-database code space; 0x3C holds the engine's own codes. Every code
// has a text in the result table (GetResultText in texts.h).
#pragma once

#include <cstdint>
#include <exception>

#include "base/log_sink.h"

namespace tabulon {

namespace result {

constexpr std::int32_t Success = 0;

// 0x22 not found
constexpr std::int32_t AtBeginningOfTable = 0x2201;  // 8705
constexpr std::int32_t AtEndOfTable = 0x2202;        // 8706
constexpr std::int32_t RecordDeleted = 0x2204;       // 8708 "Record/Key deleted."
constexpr std::int32_t NoCurrentRecord = 0x2205;     // 8709
constexpr std::int32_t RecordNotFound = 0x2206;      // 8710 "Could not find record."
constexpr std::int32_t EndOfBlob = 0x2207;
constexpr std::int32_t ObjectNotFound = 0x2208;      // 8712 "Could not find object."
// 0x24 input and output
constexpr std::int32_t WriteFailure = 0x2402;
// 0x25 limits
constexpr std::int32_t OutOfMemory = 0x2501;
constexpr std::int32_t DiskFull = 0x2503;
constexpr std::int32_t TableFull = 0x2507;
constexpr std::int32_t TooManyIndexes = 0x250F;      // 9487
constexpr std::int32_t BatchTooLarge = 0x251C;       // 9500
// 0x26 integrity
constexpr std::int32_t KeyViolation = 0x2601;        // 9729
constexpr std::int32_t FieldValueRequired = 0x2604;  // 9732
constexpr std::int32_t AutoIncOutOfRange = 0x260E;   // 9742
// 0x27 invalid request
constexpr std::int32_t InvalidParameter = 0x2702;
constexpr std::int32_t InvalidHandle = 0x2706;
constexpr std::int32_t CannotOpenFile = 0x2708;
constexpr std::int32_t IndexDoesNotExist = 0x270D;            // 9997
constexpr std::int32_t InvalidBlobOffset = 0x270E;
constexpr std::int32_t InvalidFieldTransformation = 0x2712;   // 10002
constexpr std::int32_t InvalidFilter = 0x2717;                // 10007 "Invalid filter."
constexpr std::int32_t NameNotUnique = 0x2719;                // 10009
constexpr std::int32_t InvalidRestructureOperation = 0x271C;  // 10012
constexpr std::int32_t UnknownDatabase = 0x271E;              // 10014 (unknown alias)
constexpr std::int32_t AliasDirectoryMissing = 0x2722;        // 10018
constexpr std::int32_t TranslateError = 0x2723;               // 10019 "Value out of bounds."
constexpr std::int32_t CursorOfAnotherTable = 0x2724;         // 10020
constexpr std::int32_t BookmarkMismatch = 0x2725;             // 10021
constexpr std::int32_t InvalidIndexDescriptor = 0x2727;       // 10023
constexpr std::int32_t TableDoesNotExist = 0x2728;            // 10024
constexpr std::int32_t IndexAlreadyExists = 0x272B;           // 10027
constexpr std::int32_t InvalidBlobLength = 0x272D;
constexpr std::int32_t InvalidBlobHandle = 0x272E;
constexpr std::int32_t TableIsOpen = 0x272F;                  // 10031
constexpr std::int32_t IndexOrdersTable = 0x2733;             // 10035
constexpr std::int32_t UnknownUserOrPassword = 0x2734;        // 10036
constexpr std::int32_t InvalidFieldName = 0x2736;             // 10038
constexpr std::int32_t InvalidTableName = 0x2737;             // 10039
constexpr std::int32_t InvalidIndexType = 0x2740;             // 10048
constexpr std::int32_t IndexesNotSupported = 0x2746;
// 0x28 locks
constexpr std::int32_t RecordLocked = 0x2801;                 // 10241
constexpr std::int32_t LockDoesNotExist = 0x2802;
constexpr std::int32_t FileLocked = 0x2805;                   // 10245
constexpr std::int32_t ExclusiveUseDenied = 0x280D;           // 10253
constexpr std::int32_t DeadlockDetected = 0x280F;
constexpr std::int32_t TransactionInProgress = 0x2810;        // 10256
constexpr std::int32_t NoTransaction = 0x2811;                // 10257
// 0x29 security
constexpr std::int32_t InsufficientRights = 0x2902;           // 10498
constexpr std::int32_t DatabaseReadOnly = 0x2905;             // 10501
constexpr std::int32_t FileBlobReadOnly = 0x2906;
constexpr std::int32_t EncryptedFile = 0x2907;
// 0x2A invalid context
constexpr std::int32_t NotApplicable = 0x2A04;                // 10756
constexpr std::int32_t ReplyMessageMismatch = 0x2A08;
constexpr std::int32_t TableReadOnly = 0x2A0B;                // 10763
constexpr std::int32_t NoAssociatedIndex = 0x2A0C;            // 10764
// 0x2C network
constexpr std::int32_t UnknownNetworkError = 0x2C07;
constexpr std::int32_t NoServerName = 0x2C0E;                 // 11278
// 0x2E query
constexpr std::int32_t GeneralBlobError = 0x2E78;
// 0x2F version
constexpr std::int32_t IncompatibleServerVersion = 0x2F07;    // 12039
// 0x30 capability
constexpr std::int32_t CapabilityNotSupported = 0x3001;
// 0x33 miscellaneous
constexpr std::int32_t OperationCancelled = 0x3301;           // 13057
constexpr std::int32_t BlobModified = 0x3302;                 // 13058
constexpr std::int32_t TableAlreadyExists = 0x3304;           // 13060

// 0x3C the engine's own codes
constexpr std::int32_t FileInfoInvalid = 0x3C00;
constexpr std::int32_t FileOpenFailed = 0x3C01;
constexpr std::int32_t FileOpenOutOfMemory = 0x3C02;
constexpr std::int32_t FileCloseFailed = 0x3C03;
constexpr std::int32_t FileReadFailed = 0x3C06;
constexpr std::int32_t FileReadShort = 0x3C07;
constexpr std::int32_t FileWriteFailed = 0x3C08;
constexpr std::int32_t FileWriteShort = 0x3C09;
constexpr std::int32_t FileSeekFailed = 0x3C0A;
constexpr std::int32_t FileFlushFailed = 0x3C0B;
constexpr std::int32_t FileSetEndFailed = 0x3C0C;
constexpr std::int32_t TempStorageFull = 0x3C13;
constexpr std::int32_t FileCopyFailed = 0x3C20;
constexpr std::int32_t FileDeleteFailed = 0x3C21;
constexpr std::int32_t FileRenameFailed = 0x3C22;
constexpr std::int32_t BlockNumberInvalid = 0x3C31;
constexpr std::int32_t RecordAccessedDeleted = 0x3C33;        // 15411
constexpr std::int32_t RecordReferenceInvalid = 0x3C34;
constexpr std::int32_t NotADataBlock = 0x3C35;
constexpr std::int32_t NotAStreamBlock = 0x3C3D;
constexpr std::int32_t StreamOriginInvalid = 0x3C3E;
constexpr std::int32_t StreamSeekFailed = 0x3C3F;
constexpr std::int32_t NotAnIndexBlock = 0x3C40;
constexpr std::int32_t IndexNumberOutOfRange = 0x3C41;
constexpr std::int32_t TooManyIndexesAdded = 0x3C42;
constexpr std::int32_t IndexMergeCorrupt = 0x3C43;
constexpr std::int32_t KeyNotFoundOnDelete = 0x3C44;
constexpr std::int32_t KeyFoundOnAdd = 0x3C45;
constexpr std::int32_t IndexEmpty = 0x3C46;
constexpr std::int32_t NoSequentialAccessPath = 0x3C47;
constexpr std::int32_t ApproximatePositionInvalid = 0x3C48;
constexpr std::int32_t ServerNameInvalid = 0x3C49;
constexpr std::int32_t FileBlobOpenFailed = 0x3C50;
constexpr std::int32_t FileBlobReadFailed = 0x3C51;
constexpr std::int32_t FileBlobCloseFailed = 0x3C52;
constexpr std::int32_t TransactionCorrupt = 0x3C53;           // 15443
constexpr std::int32_t FilterTimedOut = 0x3C54;               // 15444
constexpr std::int32_t ReplyTimedOut = 0x3C55;
constexpr std::int32_t EventWaitFailed = 0x3C56;
constexpr std::int32_t TemporaryClientIdFailed = 0x3C57;
constexpr std::int32_t NoAddClientHandler = 0x3C58;
constexpr std::int32_t NoRemoveClientHandler = 0x3C59;
constexpr std::int32_t DeadlockVictim = 0x3C60;
constexpr std::int32_t ServerOperationTimedOut = 0x3C61;
constexpr std::int32_t LockRequestRejected = 0x3C62;
constexpr std::int32_t ServerNotStarted = 0x3C63;             // 15459
constexpr std::int32_t OldGenerationFile = 0x3C64;
constexpr std::int32_t TimeAllottedExceeded = 0x3C65;
constexpr std::int32_t NoSqlEngine = 0x3C66;
constexpr std::int32_t NewerVersionTable = 0x3C67;
constexpr std::int32_t HelperAlreadyRegistered = 0x3C77;
constexpr std::int32_t HelperNotRegistered = 0x3C78;
constexpr std::int32_t HelperFieldTypeUnsupported = 0x3C79;
constexpr std::int32_t CursorDictionariesIncompatible = 0x3C80;
constexpr std::int32_t SameTableCursors = 0x3C81;
constexpr std::int32_t UnknownClientId = 0x3C90;              // 15504
constexpr std::int32_t UnknownSessionId = 0x3C91;             // 15505
constexpr std::int32_t UnknownDatabaseId = 0x3C94;            // 15508
constexpr std::int32_t UnknownCursorId = 0x3C97;              // 15511
constexpr std::int32_t BlobTooLarge = 0x3C9A;
constexpr std::int32_t UnknownErrorCode = 0x3CA0;             // engine exception, number not convertible
constexpr std::int32_t UnexpectedException = 0x3CA1;          // 15521, not an engine exception
constexpr std::int32_t MessageUnrecognized = 0x3CA2;
constexpr std::int32_t RangesNotSupported = 0x3CD2;

}  // namespace result

// The result code for an exception caught at the edge of an engine
// operation. Writes "Exception Cvt: <message>" to log unless log is null or
// quiet is set. Engine exceptions convert by class and error number:
// EkvServerException numbers are server-table numbers, EkvWinsockException
// counts as the general transport failure 0x180, EkvClientException and
// EkvInternalError numbers convert to nothing, and a plain EkvException or
// EkvCommsException may carry a server or a general number (the two ranges
// that convert are disjoint). The number 0x2A0B passes through; any other
// number gives UnknownErrorCode. Out of memory gives OutOfMemory, any other
// exception UnexpectedException. Never throws.
std::int32_t ExceptionToResult(const std::exception& e, TkvLogSink* log = nullptr,
                               bool quiet = false) noexcept;

// As above for a captured exception; an exception of a type not derived from
// std::exception (and a null pointer) gives UnexpectedException.
std::int32_t ExceptionToResult(std::exception_ptr e, TkvLogSink* log = nullptr,
                               bool quiet = false) noexcept;

}  // namespace tabulon
