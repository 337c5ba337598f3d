/*
 * Raises statement failures as EkvSqlError and turns the exception being handled back into a
 * result code and text.
 */
#include "sql/sql_errors.h"

#include <exception>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "base/texts.h"

namespace tabulon {

void RaiseSqlError(std::string_view format, std::initializer_list<TkvFormatArg> args) {
  throw EkvSqlError(result::UnknownErrorCode, args.size() == 0 ? std::string(format) : FormatText(format, args));
}

void RaiseSqlCode(std::int32_t code) { throw EkvSqlError(code, GetResultText(code)); }

TkvSqlFailure CurrentSqlFailure() {
  try {
    // Rethrows the active exception so the handlers below can sort it by type; with none active
    // this would terminate the program.
    throw;
  } catch (const EkvSqlError& e) {
    return {e.Code(), e.what()};
  } catch (const std::exception& e) {
    return {ExceptionToResult(e, nullptr, true), e.what()};
  } catch (...) {
    return {result::UnexpectedException, "unknown exception"};
  }
}

}  // namespace tabulon
