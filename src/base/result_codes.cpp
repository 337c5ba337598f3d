#include "base/result_codes.h"

#include <new>
#include <string>

#include "base/exceptions.h"
#include "base/format.h"

namespace tabulon {

namespace {

// Which text table an error number belongs to.
enum class Source : std::uint8_t { Server, General };

// first..last convert to result, or, when in_order is set, to result,
// result + 1, ... in order.
struct Conversion {
  Source source;
  int first;
  int last;
  std::int32_t result;
  bool in_order;
};

using enum Source;
namespace r = result;

constexpr Conversion kConversions[] = {
    {Server, 0, 3, r::FileInfoInvalid, true},         // file info, open, memory, close
    {Server, 4, 10, r::FileReadFailed, true},         // read .. set end of file
    {Server, 32, 32, r::CannotOpenFile, false},       // not a formatted file
    {Server, 33, 33, r::BlockNumberInvalid, false},
    {Server, 34, 34, r::EncryptedFile, false},
    {Server, 35, 37, r::RecordAccessedDeleted, true}, // deleted, bad reference, not a data block
    {Server, 48, 48, r::GeneralBlobError, false},     // BLOB deleted
    {Server, 49, 49, r::InvalidBlobHandle, false},    // bad BLOB number
    {Server, 50, 51, r::GeneralBlobError, false},     // bad BLOB block, broken BLOB link
    {Server, 52, 52, r::InvalidBlobLength, false},    // truncate length
    {Server, 53, 53, r::InvalidBlobOffset, false},    // offset past end of BLOB
    {Server, 54, 54, r::FileBlobReadOnly, false},     // write to a file BLOB
    {Server, 64, 66, r::NotAStreamBlock, true},
    {Server, 80, 88, r::NotAnIndexBlock, true},
    {Server, 112, 112, r::ServerNameInvalid, false},
    {Server, 113, 113, r::OldGenerationFile, false},
    {General, 0x72, 0x72, r::CursorDictionariesIncompatible, false},
    {Server, 115, 115, r::BlobTooLarge, false},
    {Server, 144, 145, r::InvalidHandle, false},      // unknown client, session
    {Server, 146, 146, r::UnknownDatabase, false},    // alias not defined
    {Server, 147, 147, r::AliasDirectoryMissing, false},
    {Server, 148, 148, r::InvalidHandle, false},      // unknown database
    {Server, 149, 149, r::TableDoesNotExist, false},
    {Server, 150, 150, r::IndexDoesNotExist, false},
    {Server, 151, 152, r::InvalidHandle, false},      // unknown cursor, transaction
    {Server, 153, 153, r::MessageUnrecognized, false},
    {Server, 160, 160, r::ExclusiveUseDenied, false},
    {Server, 161, 161, r::DatabaseReadOnly, false},
    {Server, 162, 162, r::ExclusiveUseDenied, false},
    {Server, 163, 163, r::TableReadOnly, false},
    {Server, 164, 165, r::RecordLocked, false},       // write- or read-locked by another
    {Server, 166, 166, r::LockDoesNotExist, false},
    {Server, 167, 167, r::FileLocked, false},
    {Server, 168, 168, r::RecordLocked, false},
    {Server, 169, 169, r::NoCurrentRecord, false},
    {Server, 172, 172, r::CursorOfAnotherTable, false},
    {Server, 173, 173, r::AtEndOfTable, false},
    {Server, 174, 174, r::AtBeginningOfTable, false},
    {Server, 175, 175, r::TableAlreadyExists, false},
    {Server, 179, 179, r::TranslateError, false},     // incompatible field copy
    {Server, 182, 182, r::BookmarkMismatch, false},
    {Server, 183, 183, r::WriteFailure, false},       // commit failed
    {Server, 184, 184, r::TableFull, false},
    {Server, 185, 185, r::InvalidHandle, false},      // unknown statement
    {Server, 186, 186, r::DeadlockVictim, false},
    {Server, 187, 188, r::RecordLocked, false},       // lock time-out or rejection with a file
    {Server, 189, 189, r::FileLocked, false},         // lock time-out without a file
    {Server, 190, 190, r::TimeAllottedExceeded, false},
    {Server, 191, 191, r::NoSqlEngine, false},
    {Server, 192, 192, r::IndexesNotSupported, false},
    {Server, 193, 193, r::InvalidTableName, false},
    {Server, 194, 194, r::RangesNotSupported, false},
    {Server, 195, 195, r::TableIsOpen, false},
    {Server, 196, 196, r::SameTableCursors, false},
    {Server, 199, 199, r::DiskFull, false},
    {Server, 200, 200, r::NewerVersionTable, false},
    {General, 0x101, 0x101, r::TempStorageFull, false},
    {General, 0x110, 0x112, r::FileCopyFailed, true}, // copy, delete, rename
    {General, 0x170, 0x172, r::UnknownNetworkError, false},
    {General, 0x180, 0x180, r::UnknownNetworkError, false},
    {General, 0x182, 0x183, r::UnknownNetworkError, false},
};

// The number 0x2A0B is raised by engine code as a result code of its own.
constexpr int kPassThrough = r::TableReadOnly;
constexpr int kWinsockGeneralNumber = 0x180;

std::int32_t Convert(Source source, int number) {
  for (const auto& c : kConversions) {
    if (c.source == source && number >= c.first && number <= c.last) {
      return c.in_order ? c.result + (number - c.first) : c.result;
    }
  }
  return r::UnknownErrorCode;
}

std::int32_t ConvertEngineException(const EkvException& e) {
  const int number = e.ErrorNumber();
  if (dynamic_cast<const EkvInternalError*>(&e) != nullptr) return r::UnknownErrorCode;
  if (dynamic_cast<const EkvResultException*>(&e) != nullptr) return number;
  if (number == kPassThrough) return kPassThrough;
  if (dynamic_cast<const EkvWinsockException*>(&e) != nullptr) return Convert(General, kWinsockGeneralNumber);
  if (dynamic_cast<const EkvServerException*>(&e) != nullptr) return Convert(Server, number);
  if (dynamic_cast<const EkvClientException*>(&e) != nullptr) return r::UnknownErrorCode;
  const std::int32_t as_server = Convert(Server, number);
  return as_server != r::UnknownErrorCode ? as_server : Convert(General, number);
}

void Log(TkvLogSink* log, bool quiet, const char* message) noexcept {
  if (log == nullptr || quiet) return;
  try {
    // The sink escapes control characters in the message.
    log->WriteLine(FormatText("Exception Cvt: %s", {message}));
  } catch (...) {
    // Converting must not fail because the log line could not be built.
  }
}

}  // namespace

std::int32_t ExceptionToResult(const std::exception& e, TkvLogSink* log, bool quiet) noexcept {
  Log(log, quiet, e.what());
  if (const auto* engine = dynamic_cast<const EkvException*>(&e)) return ConvertEngineException(*engine);
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return r::OutOfMemory;
  return r::UnexpectedException;
}

std::int32_t ExceptionToResult(std::exception_ptr e, TkvLogSink* log, bool quiet) noexcept {
  if (!e) {
    Log(log, quiet, "no exception object");
    return r::UnexpectedException;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ExceptionToResult(ex, log, quiet);
  } catch (...) {
    Log(log, quiet, "exception object of unknown type");
    return r::UnexpectedException;
  }
}

}  // namespace tabulon
