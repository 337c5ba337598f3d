/*
 * Turns engine codes and data-access text numbers into raised EkvDataAccessError exceptions,
 * looking the message up at the moment of raising.
 */
#include "access/access_error.h"

#include "base/texts.h"

namespace tabulon {

void RaiseEngineError(std::int32_t code) { throw EkvDataAccessError(code, GetResultText(code)); }

void RaiseAccessError(std::uint32_t text, std::initializer_list<TkvFormatArg> args) {
  const std::string_view format = GetText(TkvTextTable::Dataset, text);
  // With no args the text is taken as it stands, bypassing FormatText.
  throw EkvDataAccessError(static_cast<std::int32_t>(text), args.size() == 0 ? std::string(format)
                                                                              : FormatText(format, args));
}

void RaiseAccessInternal(const std::string& what) { RaiseInternalError(what); }

}  // namespace tabulon
