/*
 * Pins down how a caught exception becomes a 32-bit result code. The main table feeds one
 * exception per row through the exception_ptr overload and compares the code; other tests go
 * through the overload that takes a std::exception reference. Engine classes are judged by class
 * and number together, while foreign exceptions get one code for memory failure and another for
 * the rest. Two further tests tie the codes to the Result text table, and the last two watch what
 * reaches the log sink and what happens when that sink raises.
 */
#include "base/result_codes.h"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/texts.h"

namespace tabulon {
namespace {

class CaptureLog : public TkvLogSink {
 public:
  // Copies the text into an owned string, because the view need not stay valid after this call.
  void WriteLine(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// Raises on every write, to show that a broken sink does not change the result of a conversion.
class ThrowingLog : public TkvLogSink {
 public:
  void WriteLine(std::string_view) override { throw std::runtime_error("log broken"); }
};

// Builds a table case from a class and a number. E needs a constructor taking an int and a text;
// EkvInternalError is given only a text, so its row calls make_exception_ptr itself.
template <typename E>
std::exception_ptr Make(int number) {
  // The pointer holds an object of exactly type E, so the conversion sees the class named in the
  // row and not a base of it.
  return std::make_exception_ptr(E(number, "message"));
}

// The same number can mean different things by class: 0x72 is 114, which gives 0x3C80 in an
// EkvException but 0x3CA0 in an EkvServerException. Mind the base when adding rows: 149 gives
// 0x2728, whereas 0x149 is 329 and has no row, so it gives 0x3CA0. Engine exceptions with unmapped
// numbers end at 0x3CA0; the rows marked as not engine exceptions, apart from memory failures, end
// at 0x3CA1.
TEST(ExceptionToResultTest, ConvertsByClassAndNumber) {
  const struct {
    // May be empty: the last row passes a null exception_ptr and expects 0x3CA1.
    std::exception_ptr e;
    std::int32_t want;
    const char* what;
  } cases[] = {
      {Make<EkvServerException>(0), 0x3C00, "server 0"},
      {Make<EkvServerException>(3), 0x3C03, "server 3"},
      {Make<EkvServerException>(4), 0x3C06, "server 4"},
      {Make<EkvServerException>(10), 0x3C0C, "server 10"},
      {Make<EkvServerException>(32), 0x2708, "not a formatted file"},
      {Make<EkvServerException>(33), 0x3C31, "server 33"},
      {Make<EkvServerException>(34), 0x2907, "encrypted file"},
      {Make<EkvServerException>(37), 0x3C35, "server 37"},
      {Make<EkvServerException>(48), 0x2E78, "BLOB deleted"},
      {Make<EkvServerException>(49), 0x272E, "bad BLOB number"},
      {Make<EkvServerException>(51), 0x2E78, "broken BLOB link"},
      {Make<EkvServerException>(52), 0x272D, "truncate length"},
      {Make<EkvServerException>(53), 0x270E, "offset past end"},
      {Make<EkvServerException>(54), 0x2906, "write to a file BLOB"},
      {Make<EkvServerException>(65), 0x3C3E, "server 65"},
      {Make<EkvServerException>(80), 0x3C40, "server 80"},
      {Make<EkvServerException>(88), 0x3C48, "server 88"},
      {Make<EkvServerException>(112), 0x3C49, "server 112"},
      {Make<EkvServerException>(113), 0x3C64, "older generation"},
      {Make<EkvServerException>(115), 0x3C9A, "BLOB too large"},
      {Make<EkvServerException>(144), 0x2706, "unknown client"},
      {Make<EkvServerException>(148), 0x2706, "unknown database"},
      {Make<EkvServerException>(152), 0x2706, "unknown transaction"},
      {Make<EkvServerException>(185), 0x2706, "unknown statement"},
      {Make<EkvServerException>(146), 0x271E, "alias not defined"},
      {Make<EkvServerException>(149), 0x2728, "table does not exist"},
      {Make<EkvServerException>(153), 0x3CA2, "message not recognised"},
      {Make<EkvServerException>(162), 0x280D, "exclusive conflict"},
      {Make<EkvServerException>(163), 0x2A0B, "cursor read-only"},
      {Make<EkvServerException>(165), 0x2801, "read-locked by another"},
      {Make<EkvServerException>(166), 0x2802, "lock does not exist"},
      {Make<EkvServerException>(168), 0x2801, "record locked"},
      {Make<EkvServerException>(188), 0x2801, "lock rejected with a file"},
      {Make<EkvServerException>(189), 0x2805, "lock time-out without a file"},
      {Make<EkvServerException>(173), 0x2202, "no next record"},
      {Make<EkvServerException>(174), 0x2201, "no prior record"},
      {Make<EkvServerException>(179), 0x2723, "incompatible field copy"},
      {Make<EkvServerException>(183), 0x2402, "commit failed"},
      {Make<EkvServerException>(186), 0x3C60, "deadlock victim"},
      {Make<EkvServerException>(193), 0x2737, "table name with extension"},
      {Make<EkvServerException>(199), 0x2503, "disk full"},
      {Make<EkvServerException>(200), 0x3C67, "newer version"},
      {Make<EkvServerException>(197), 0x3CA0, "sort failure has no row"},
      {Make<EkvServerException>(181), 0x3CA0, "no such server number"},
      {Make<EkvServerException>(114), 0x3CA0, "114 is a general number"},
      {Make<EkvServerException>(0x101), 0x3CA0, "general number in a server exception"},
      {Make<EkvServerException>(0x2A0B), 0x2A0B, "0x2A0B passes through"},
      // plain engine exceptions carry general numbers, and some server numbers
      {Make<EkvException>(0x72), 0x3C80, "cursor dictionaries incompatible"},
      {Make<EkvException>(0x101), 0x3C13, "temporary storage full"},
      {Make<EkvException>(0x110), 0x3C20, "copy"},
      {Make<EkvException>(0x111), 0x3C21, "delete"},
      {Make<EkvException>(0x112), 0x3C22, "rename"},
      {Make<EkvException>(0x149), 0x3CA0, "general number without a row"},
      {Make<EkvException>(149), 0x2728, "server number raised directly"},
      {Make<EkvException>(0x2A0B), 0x2A0B, "0x2A0B passes through"},
      {Make<EkvCommsException>(0x170), 0x2C07, "transport failure"},
      {Make<EkvCommsException>(0x172), 0x2C07, "transport failure"},
      {Make<EkvCommsException>(0x180), 0x2C07, "transport failure"},
      {Make<EkvCommsException>(0x183), 0x2C07, "transport failure"},
      {Make<EkvCommsException>(0x181), 0x3CA0, "no row for 0x181"},
      {Make<EkvWinsockException>(10054), 0x2C07, "socket error"},
      {Make<EkvClientException>(1024), 0x3CA0, "client number"},
      {Make<EkvClientException>(0x2A0B), 0x2A0B, "0x2A0B passes through"},
      {std::make_exception_ptr(EkvInternalError("broken")), 0x3CA0, "internal error"},
      // not engine exceptions
      {std::make_exception_ptr(std::bad_alloc()), 0x2501, "out of memory"},
      {std::make_exception_ptr(std::bad_array_new_length()), 0x2501, "out of memory"},
      {std::make_exception_ptr(std::runtime_error("x")), 0x3CA1, "runtime_error"},
      {std::make_exception_ptr(EkvServerComponentError(1285, "x")), 0x3CA1, "component error"},
      {std::make_exception_ptr(EkvStringResourceError(3, "x")), 0x3CA1, "string resource error"},
      {std::make_exception_ptr(42), 0x3CA1, "not a std::exception"},
      {std::exception_ptr(), 0x3CA1, "no exception"},
  };
  for (const auto& c : cases) {
    // Every row fails at the same source line, so the label is what tells which row went wrong.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExceptionToResult(c.e), c.want);
  }
}

// Each handler sees only a std::exception reference, so the conversion has to recover the real
// class at run time before it can read the number.
TEST(ExceptionToResultTest, RaisedErrorsConvertThroughTheReferenceOverload) {
  try {
    RaiseServerError(149, {"T", "D"});
  } catch (const std::exception& e) {
    // With the table row for 149, this fixes the constant at 0x2728.
    EXPECT_EQ(ExceptionToResult(e), result::TableDoesNotExist);
  }
  try {
    RaiseGeneralError(0x72);
  } catch (const std::exception& e) {
    EXPECT_EQ(ExceptionToResult(e), result::CursorDictionariesIncompatible);
  }
  try {
    RaiseWinsockError(10061);
  } catch (const std::exception& e) {
    // 10061 gives the same code as 10054 in the table, so these two socket errors share one
    // answer.
    EXPECT_EQ(ExceptionToResult(e), result::UnknownNetworkError);
  }
}

// Whatever number an engine exception carries, the answer is a code with a
// text, so a client can always show what went wrong.
TEST(ExceptionToResultTest, EveryAnswerHasAText) {
  std::set<std::int32_t> answers;
  // Runs through 514 numbers, from one below zero to 512, for four classes. That covers the
  // table's server and transport numbers except 0x2A0B, and many gaps between them.
  for (int n = -1; n <= 0x200; ++n) {
    answers.insert(ExceptionToResult(EkvServerException(n, "")));
    answers.insert(ExceptionToResult(EkvException(n, "")));
    answers.insert(ExceptionToResult(EkvCommsException(n, "")));
    answers.insert(ExceptionToResult(EkvClientException(n, "")));
  }
  // 0x2A0B is 10763, far beyond the loop's end, so it needs its own call.
  answers.insert(ExceptionToResult(EkvException(0x2A0B, "")));
  answers.insert(ExceptionToResult(EkvWinsockException(10054, "")));
  answers.insert(ExceptionToResult(std::bad_alloc()));
  answers.insert(ExceptionToResult(std::logic_error("")));
  // Guards against an empty success: if nearly every number fell through to 0x3CA0, the text check
  // below would still pass.
  EXPECT_GE(answers.size(), 60u);
  for (auto code : answers) {
    EXPECT_TRUE(HasText(TkvTextTable::Result, static_cast<std::uint32_t>(code))) << std::hex << code;
  }
}

TEST(ExceptionToResultTest, NamedCodesHaveTexts) {
  namespace r = result;
  // Kept by hand: a constant added to the result namespace is checked here only once it is listed.
  // The previous test reaches codes through conversions, so a constant that no exception maps to
  // depends on this list.
  const std::int32_t codes[] = {
      r::AtBeginningOfTable, r::AtEndOfTable, r::RecordDeleted, r::NoCurrentRecord, r::RecordNotFound,
      r::EndOfBlob, r::ObjectNotFound, r::WriteFailure, r::OutOfMemory, r::DiskFull, r::TableFull,
      r::TooManyIndexes, r::BatchTooLarge, r::KeyViolation, r::FieldValueRequired, r::InvalidParameter,
      r::InvalidHandle, r::CannotOpenFile, r::IndexDoesNotExist, r::InvalidBlobOffset,
      r::InvalidFieldTransformation, r::NameNotUnique, r::InvalidRestructureOperation, r::UnknownDatabase,
      r::AliasDirectoryMissing, r::TranslateError, r::CursorOfAnotherTable, r::BookmarkMismatch,
      r::InvalidIndexDescriptor, r::TableDoesNotExist, r::IndexAlreadyExists, r::InvalidBlobLength,
      r::InvalidBlobHandle, r::TableIsOpen, r::IndexOrdersTable, r::UnknownUserOrPassword,
      r::InvalidFieldName, r::InvalidTableName, r::InvalidIndexType, r::IndexesNotSupported,
      r::RecordLocked, r::LockDoesNotExist, r::FileLocked, r::ExclusiveUseDenied, r::DeadlockDetected,
      r::TransactionInProgress, r::NoTransaction, r::InsufficientRights, r::DatabaseReadOnly,
      r::FileBlobReadOnly, r::EncryptedFile, r::NotApplicable, r::ReplyMessageMismatch, r::TableReadOnly,
      r::NoAssociatedIndex, r::UnknownNetworkError, r::NoServerName, r::GeneralBlobError,
      r::IncompatibleServerVersion, r::CapabilityNotSupported, r::BlobModified, r::TableAlreadyExists,
      r::FileInfoInvalid, r::FileOpenFailed, r::FileOpenOutOfMemory, r::FileCloseFailed, r::FileReadFailed,
      r::FileReadShort, r::FileWriteFailed, r::FileWriteShort, r::FileSeekFailed, r::FileFlushFailed,
      r::FileSetEndFailed, r::TempStorageFull, r::FileCopyFailed, r::FileDeleteFailed, r::FileRenameFailed,
      r::BlockNumberInvalid, r::RecordAccessedDeleted, r::RecordReferenceInvalid, r::NotADataBlock,
      r::NotAStreamBlock, r::StreamOriginInvalid, r::StreamSeekFailed, r::NotAnIndexBlock,
      r::IndexNumberOutOfRange, r::TooManyIndexesAdded, r::IndexMergeCorrupt, r::KeyNotFoundOnDelete,
      r::KeyFoundOnAdd, r::IndexEmpty, r::NoSequentialAccessPath, r::ApproximatePositionInvalid,
      r::ServerNameInvalid, r::FileBlobOpenFailed, r::FileBlobReadFailed, r::FileBlobCloseFailed,
      r::TransactionCorrupt, r::FilterTimedOut, r::ReplyTimedOut, r::EventWaitFailed,
      r::TemporaryClientIdFailed, r::NoAddClientHandler, r::NoRemoveClientHandler, r::DeadlockVictim,
      r::ServerOperationTimedOut, r::LockRequestRejected, r::ServerNotStarted, r::OldGenerationFile,
      r::TimeAllottedExceeded, r::NoSqlEngine, r::NewerVersionTable, r::HelperAlreadyRegistered,
      r::HelperNotRegistered, r::HelperFieldTypeUnsupported, r::CursorDictionariesIncompatible,
      r::SameTableCursors, r::UnknownClientId, r::UnknownSessionId, r::UnknownDatabaseId,
      r::UnknownCursorId, r::BlobTooLarge, r::UnknownErrorCode, r::UnexpectedException,
      r::MessageUnrecognized, r::RangesNotSupported,
  };
  for (auto code : codes) {
    EXPECT_TRUE(HasText(TkvTextTable::Result, static_cast<std::uint32_t>(code))) << std::hex << code;
  }
}

// The third argument silences the log and does not alter the code. Of the five calls below, the
// second is quiet and the third has no sink, which leaves three lines.
TEST(ExceptionToResultTest, LogsTheMessageUnlessQuiet) {
  CaptureLog log;
  const EkvServerException e(149, "Table PLAYLOG does not exist within database STATION1");
  EXPECT_EQ(ExceptionToResult(e, &log, false), 0x2728);
  EXPECT_EQ(ExceptionToResult(e, &log, true), 0x2728);
  // A null sink is accepted even when logging is wanted.
  EXPECT_EQ(ExceptionToResult(e, nullptr, false), 0x2728);
  // The %s must reach the log untouched, so the message is written as text and not used as a
  // format.
  EXPECT_EQ(ExceptionToResult(std::make_exception_ptr(std::runtime_error("disk %s gone")), &log, false),
            0x3CA1);
  // A thrown int has no what(), so a fixed phrase stands in for the message.
  EXPECT_EQ(ExceptionToResult(std::make_exception_ptr(7), &log, false), 0x3CA1);
  // ASSERT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "Exception Cvt: Table PLAYLOG does not exist within database STATION1");
  EXPECT_EQ(log.lines[1], "Exception Cvt: disk %s gone");
  EXPECT_EQ(log.lines[2], "Exception Cvt: exception object of unknown type");
}

TEST(ExceptionToResultTest, FailingLogDoesNotStopTheConversion) {
  ThrowingLog log;
  // The sink's runtime_error has to be caught inside the conversion: number 199 must still give
  // 0x2503, and an escaping exception would fail the test.
  EXPECT_EQ(ExceptionToResult(EkvServerException(199, "full"), &log, false), 0x2503);
}

}  // namespace
}  // namespace tabulon
