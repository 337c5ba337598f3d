/*
 * Turns error numbers into thrown exceptions whose messages come from the numbered text tables.
 * Server, general, client and component errors share one lookup helper, while socket, result and
 * internal errors put their message together themselves. In the other direction, a catch block can
 * recover the text of whatever it is handling.
 */
#include "base/exceptions.h"

#include <exception>

namespace tabulon {

namespace {

// The numbered texts used by the raise functions themselves.
constexpr std::uint32_t kComponentFormat = 0x501;  // "Korvid: %s [$%x/%d]"
constexpr std::uint32_t kWinsockFormat = 0x180;    // "... Winsock error %d/$%x [%s]"

std::string Message(TkvTextTable table, int number, std::initializer_list<TkvFormatArg> args) {
  // A negative number would become a huge index in the unsigned cast, so it skips the lookup and
  // yields an empty text.
  const std::string_view text = number < 0 ? std::string_view() : GetText(table, static_cast<std::uint32_t>(number));
  // Without arguments the formatter is bypassed, so a percent sign in the text stays literal.
  return args.size() == 0 ? std::string(text) : FormatText(text, args);
}

}  // namespace

void RaiseServerError(int number, std::initializer_list<TkvFormatArg> args) {
  throw EkvServerException(number, Message(TkvTextTable::Server, number, args));
}

void RaiseGeneralError(int number, std::initializer_list<TkvFormatArg> args) {
  throw EkvException(number, Message(TkvTextTable::General, number, args));
}

void RaiseClientError(int number, std::initializer_list<TkvFormatArg> args) {
  throw EkvClientException(number, Message(TkvTextTable::Client, number, args));
}

void RaiseComponentError(int number, std::initializer_list<TkvFormatArg> args) {
  const std::string inner = Message(TkvTextTable::ServerCmp, number, args);
  // The finished inner text goes in as an argument, not as a format; number 1285 ends the message
  // with [$505/1285].
  throw EkvServerComponentError(
      number, FormatText(GetText(TkvTextTable::ServerCmp, kComponentFormat), {inner, number, number}));
}

void RaiseWinsockError(int error) {
  const std::string_view text =
      error < 0 ? std::string_view() : GetText(TkvTextTable::Winsock, static_cast<std::uint32_t>(error));
  throw EkvWinsockException(error, FormatText(GetText(TkvTextTable::General, kWinsockFormat), {error, error, text}));
}

void RaiseResultError(std::int32_t result, const std::string& text) {
  throw EkvResultException(result, text.empty() ? GetResultText(result) : text);
}

void RaiseInternalError(const std::string& what) { throw EkvInternalError(what); }

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception in flight to learn its type; with none being handled, this ends in
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tabulon
