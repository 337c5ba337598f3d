// EkvDataAccessError: what the data access layer raises. An engine result
// that is not 0 becomes one carrying that code and its text; the layer's
// own refusals carry the number and text of the data-access table
// (0xD500 and up).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/exceptions.h"
#include "base/format.h"

namespace tabulon {

class EkvDataAccessError : public EkvException {
 public:
  EkvDataAccessError(std::int32_t code, const std::string& message) : EkvException(code, message) {}
  // The engine's result code, or the layer's text number.
  std::int32_t Code() const { return ErrorNumber(); }
};

// The layer's own texts.
namespace access_text {
inline constexpr std::uint32_t NoTableName = 0xD529;         // "TkvTable.tcCreateHandle: no table name specified"
inline constexpr std::uint32_t NoDatabase = 0xD52A;          // "Table cannot open its database: ..."
inline constexpr std::uint32_t NoIndexField = 0xD52E;        // "TkvTable.tcGetIndexField: cannot find field object"
inline constexpr std::uint32_t SessionClientFailed = 0xD514; // "Could not open the session's client"
inline constexpr std::uint32_t SessionExists = 0xD516;       // "Session name [%s] already exists"
inline constexpr std::uint32_t DatabaseSessionFailed = 0xD519;  // "Could not open the session for database [%s]"
inline constexpr std::uint32_t DatabaseExists = 0xD51C;      // "Database name %s already exists"
inline constexpr std::uint32_t TableMustBeOpen = 0xD51E;     // "The table must be open before performing this operation"
inline constexpr std::uint32_t NotEditing = 0xD526;          // "DataSet not in editing mode"
inline constexpr std::uint32_t UnknownIndex = 0xD52F;        // "Index name [%s] does not exist"
inline constexpr std::uint32_t UnsupportedFieldType = 0xD534;  // "Field type '%s' specified for field '%s' is not supported"
inline constexpr std::uint32_t NoTransport = 0xD53B;         // "Cannot open session: No transport associated with ..."
}  // namespace access_text

// Raises the engine's code with its text. code must not be 0.
[[noreturn]] void RaiseEngineError(std::int32_t code);
// Raises code unless it is 0.
inline void CheckEngine(std::int32_t code) {
  if (code != 0) RaiseEngineError(code);
}
// Raises one of the layer's texts, filled with args.
[[noreturn]] void RaiseAccessError(std::uint32_t text, std::initializer_list<TkvFormatArg> args = {});
// Raises an internal error of the layer (a caller's mistake the layer
// cannot turn into anything sensible).
[[noreturn]] void RaiseAccessInternal(const std::string& what);

}  // namespace tabulon
