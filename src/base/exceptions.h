// The engine's exceptions. Storage and engine code raise them with a number
// and a text formatted from the numbered text tables (texts.h); the engine
// turns them into result codes at the edge of every operation
// (ExceptionToResult in result_codes.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "base/format.h"
#include "base/texts.h"

namespace tabulon {

// Base of the engine's errors; carries the error number of its table.
class EkvException : public std::runtime_error {
 public:
  EkvException(int number, const std::string& message)
      : std::runtime_error(message), number_(number) {}
  int ErrorNumber() const { return number_; }

 private:
  int number_;
};

class EkvCommsException : public EkvException {
 public:
  using EkvException::EkvException;
};

// Storage and engine errors numbered in the server table.
class EkvServerException : public EkvException {
 public:
  using EkvException::EkvException;
};

class EkvClientException : public EkvException {
 public:
  using EkvException::EkvException;
};

// A socket failure: ErrorNumber() is the Winsock-style error number.
class EkvWinsockException : public EkvCommsException {
 public:
  using EkvCommsException::EkvCommsException;
};

// A failure that the engine answers with the result code it carries
// (ErrorNumber()), for the few storage failures the result table names
// directly (the outside file of a file BLOB, a damaged BLOB listing).
class EkvResultException : public EkvException {
 public:
  using EkvException::EkvException;
};

// A broken invariant inside the engine (RaiseInternalError). Numbered 0 in
// no table; converts to the "unknown error code" result.
class EkvInternalError : public EkvException {
 public:
  explicit EkvInternalError(const std::string& message) : EkvException(0, message) {}
};

// Failures of the text tables themselves.
class EkvStringResourceError : public std::runtime_error {
 public:
  EkvStringResourceError(int number, const std::string& message)
      : std::runtime_error(message), number_(number) {}
  int ErrorNumber() const { return number_; }

 private:
  int number_;
};

// State-component errors; the message is already in the
// "Korvid: %s [$%x/%d]" form.
class EkvServerComponentError : public std::runtime_error {
 public:
  EkvServerComponentError(int number, const std::string& message)
      : std::runtime_error(message), number_(number) {}
  int ErrorNumber() const { return number_; }

 private:
  int number_;
};

// Raise an exception whose text is the numbered text of the named table
// filled with args (without args the text is used as it is). A number
// without a text raises with an empty message. Server errors raise
// EkvServerException, general errors EkvException, client errors
// EkvClientException.
[[noreturn]] void RaiseServerError(int number, std::initializer_list<TkvFormatArg> args = {});
[[noreturn]] void RaiseGeneralError(int number, std::initializer_list<TkvFormatArg> args = {});
[[noreturn]] void RaiseClientError(int number, std::initializer_list<TkvFormatArg> args = {});
// Component error: the component table's text for number (0x505 for 1285
// and so on), wrapped in text 0x501 with the number in hex and decimal.
[[noreturn]] void RaiseComponentError(int number, std::initializer_list<TkvFormatArg> args = {});
// A socket error: EkvWinsockException numbered error, its message the
// Winsock text of error wrapped in general text 0x180 (which is also how the
// result conversion reads it).
[[noreturn]] void RaiseWinsockError(int error);
// EkvResultException with result code and text; an empty text takes the
// result table's text of the code.
[[noreturn]] void RaiseResultError(std::int32_t result, const std::string& text = {});
// An internal error (a broken invariant): EkvInternalError, numbered 0 in no
// table, with the given description; converts to 0x3CA0.
[[noreturn]] void RaiseInternalError(const std::string& what);

// The text of the exception being handled (call only inside a catch
// block): what() of a standard exception, else "unknown exception".
std::string CurrentExceptionText();

}  // namespace tabulon
