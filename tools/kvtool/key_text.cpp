/*
 * Turns key values and conditions given as text into record images, and conditions into a filter
 * block. ParseKeyText reads its text as CSV, while ParseWhere does so just for a quoted value;
 * both then pass their cells through SetFieldFromCell into a cleared record. WhereFilterBlock
 * takes the conditions from ParseWhere and needs the same dictionary, since a condition holds a
 * field index and a record laid out by it. Text that cannot be used ends in TkvUsageError, and CSV
 * errors are turned into that type.
 */
#include "key_text.h"

#include <optional>
#include <sstream>

#include "csv.h"
#include "storage/filter_builder.h"
#include "os/code_page.h"
#include "storage/field_text.h"
#include "storage/field_type.h"
#include "table_access.h"

namespace tabulon::kvtool {

namespace {

// Sets field in record from a cell: null leaves it null.
void SetFieldFromCell(const TkvDataDictionary& dictionary, std::int32_t field, const TkvCsvCell& cell,
                      std::vector<std::byte>& record, std::vector<std::byte>& scratch) {
  if (cell.IsNull()) return;
  const TkvFieldDesc& desc = dictionary.Field(field);
  const TkvFieldTextStatus status = ParseFieldText(desc, cell.text, scratch);
  if (!status) throw TkvUsageError(status.error);
  // The parsed value sits in scratch at the field's own record offset, so scratch must be as long
  // as a whole record. A field at offset 10 with length 4 is taken from bytes 10 to 13.
  dictionary.SetField(record, field,
                      std::span<const std::byte>(scratch).subspan(static_cast<std::size_t>(desc.offset),
                                                                  static_cast<std::size_t>(desc.length)));
}

std::vector<std::byte> EmptyRecord(const TkvDataDictionary& dictionary) {
  std::vector<std::byte> record(static_cast<std::size_t>(dictionary.RecordLength()));
  // Fields that no cell sets keep the state ClearRecord gives them, which is what lets
  // SetFieldFromCell return early for a null cell.
  dictionary.ClearRecord(record);
  return record;
}

}  // namespace

TkvKeyImage ParseKeyText(const TkvDataDictionary& dictionary, std::int32_t index, std::string_view text) {
  const TkvIndexDesc& desc = dictionary.Index(index);
  if (desc.IsUserDefined()) {
    throw TkvUsageError("the index \"" + DisplayText(desc.name) +
                        "\" builds its keys with user-defined routines; its keys cannot be given as values");
  }
  std::istringstream in{std::string(text)};
  TkvCsvReader reader(in);
  std::vector<TkvCsvCell> cells;
  try {
    // Empty text may yield no record at all; clearing the cells sends that case to the "at least
    // one value" error below.
    if (!reader.Next(cells)) cells.clear();
    std::vector<TkvCsvCell> more;
    // A second record means the text held more than one line, which is refused instead of being
    // silently cut to the first.
    if (reader.Next(more)) throw TkvUsageError("a key is one line of comma-separated values");
  } catch (const TkvCsvError& e) {
    throw TkvUsageError(e.what());
  }
  if (cells.empty()) throw TkvUsageError("a key needs at least one value");
  // Fewer values than fields are fine and give a search on the leading part of the key; more would
  // run past keyFields in the loop below.
  if (cells.size() > static_cast<std::size_t>(desc.fieldCount)) {
    throw TkvUsageError(std::to_string(cells.size()) + " values, but the index \"" + DisplayText(desc.name) +
                        "\" has " + std::to_string(desc.fieldCount) + (desc.fieldCount == 1 ? " field" : " fields"));
  }
  TkvKeyImage key;
  key.record = EmptyRecord(dictionary);
  std::vector<std::byte> scratch(key.record.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    SetFieldFromCell(dictionary, desc.keyFields[i], cells[i], key.record, scratch);
  }
  // Null cells count too: three cells with an empty second one give fieldCount 3, with that field
  // left null in the record.
  key.fieldCount = static_cast<std::uint32_t>(cells.size());
  return key;
}

TkvWhereCondition ParseWhere(const TkvDataDictionary& dictionary, std::string_view text) {
  // The first equals sign splits the text, so a value may contain others: A=B=C gives the name A
  // and the value B=C.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    throw TkvUsageError("\"" + os::EscapeControls(text) + "\" is not FIELD=VALUE");
  }
  const std::string_view name = text.substr(0, equals);
  const std::string_view value = text.substr(equals + 1);
  std::string stored;
  std::int32_t field = -1;
  // Field names are looked up in Windows-1252. A name that has no form there cannot match, so it
  // takes the same path as an unknown one and field stays -1.
  if (!name.empty() && os::Utf8ToCp1252(name, stored).ok) field = dictionary.FindField(stored);
  if (field < 0) {
    std::string names;
    for (const TkvFieldDesc& desc : dictionary.Fields()) names += "\n  " + DisplayText(desc.name);
    throw TkvUsageError("the table has no field \"" + os::EscapeControls(name) + "\"; its fields are:" + names);
  }
  const TkvFieldDesc& desc = dictionary.Field(field);
  if (IsBlobType(desc.type)) {
    throw TkvUsageError("the field \"" + DisplayText(desc.name) + "\" is a BLOB, which a condition cannot compare");
  }
  // The value is one CSV cell: quoted when it starts with a quote, else
  // taken as it is (commas included).
  TkvCsvCell cell;
  if (!value.empty() && value.front() == '"') {
    std::istringstream in{std::string(value)};
    TkvCsvReader reader(in);
    std::vector<TkvCsvCell> cells;
    try {
      if (!reader.Next(cells) || cells.size() != 1 || reader.Next(cells)) {
        throw TkvUsageError("the value of \"" + os::EscapeControls(text) + "\" is not one quoted cell");
      }
    } catch (const TkvCsvError& e) {
      throw TkvUsageError("the value of \"" + os::EscapeControls(text) + "\": " + e.what());
    }
    cell = std::move(cells.front());
  } else {
    cell.text = std::string(value);
  }
  TkvWhereCondition condition;
  condition.field = field;
  // Must agree with the record: a null cell leaves the field unset there, and WhereFilterBlock
  // then builds a null test and does not read the record.
  condition.null = cell.IsNull();
  condition.record = EmptyRecord(dictionary);
  std::vector<std::byte> scratch(condition.record.size());
  SetFieldFromCell(dictionary, field, cell, condition.record, scratch);
  return condition;
}

std::vector<std::byte> WhereFilterBlock(const TkvDataDictionary& dictionary,
                                        std::span<const TkvWhereCondition> conditions) {
  TkvFilterBuilder builder;
  std::optional<TkvFilterNode> root;
  for (const TkvWhereCondition& condition : conditions) {
    // The filter numbers fields from 1, the dictionary from 0, so dictionary field 0 becomes
    // filter field 1. The constant's descriptor is still fetched with the dictionary index.
    const auto number = static_cast<std::uint16_t>(condition.field + 1);
    const TkvFilterNode test =
        condition.null ? builder.IsNull(builder.Field(number))
                       : builder.Compare(TkvFilterOp::Equal, builder.Field(number),
                                         builder.Constant(dictionary.Field(condition.field), condition.record));
    // The first test becomes the root and each later one wraps it: tests a, b and c give
    // And(And(a, b), c).
    root = root ? builder.And(*root, test) : test;
  }
  // Without conditions there is no root to build from, and the caller gets an empty block.
  if (!root) return {};
  return builder.Build(*root);
}

}  // namespace tabulon::kvtool
