// The key values and conditions operators type for find and dump.
//
// KEY, --from and --to: the values of an index's leading fields, separated
// by commas, each in the text form load reads and with its CSV rules (a
// value holding a comma goes in double quotes, an empty value is null, ""
// is an empty text). n values search on the first n fields of the index,
// each compared whole; they travel to the engine as a record image with
// those fields set.
//
// --where FIELD=VALUE: the field (by name, without regard to case) equals
// the value, given in the field's text form; an empty VALUE asks for a null
// field, "" for an empty text, and a VALUE in double quotes is taken as a
// CSV cell (quotes inside doubled).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon::kvtool {

// A value or condition that cannot be used; the message says why (UTF-8).
class TkvUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TkvKeyImage {
  std::vector<std::byte> record;  // the table's record layout
  std::uint32_t fieldCount = 0;   // index fields set, from the first
};

// The key of text for index. Raises TkvUsageError for no values, more
// values than the index has fields, a value its field cannot hold, or a
// user-defined index.
TkvKeyImage ParseKeyText(const TkvDataDictionary& dictionary, std::int32_t index, std::string_view text);

struct TkvWhereCondition {
  std::int32_t field = 0;         // dictionary index
  bool null = false;              // the field must be null
  std::vector<std::byte> record;  // a record image holding the value
};

// One --where condition. Raises TkvUsageError for text without "=", an
// unknown field (the message lists the fields), a BLOB field, or a value
// the field cannot hold.
TkvWhereCondition ParseWhere(const TkvDataDictionary& dictionary, std::string_view text);

// The filter block that holds when every condition holds (an AND of
// equality comparisons, or null tests), for SetFilter.
std::vector<std::byte> WhereFilterBlock(const TkvDataDictionary& dictionary,
                                        std::span<const TkvWhereCondition> conditions);

}  // namespace tabulon::kvtool
