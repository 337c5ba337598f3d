/*
 * Looks up numbered texts in tables built into the program. A call first resolves the table, then
 * searches its sorted ids; an unknown table or id gives an empty result, not an error.
 */
#include "base/texts.h"

#include <algorithm>
#include <cstddef>

#include "base/texts_data.h"

namespace tabulon {

namespace {

// Lookups take no lock: the tables are immutable data built into the program.
const detail::TkvTextTableData* Data(TkvTextTable table) {
  const auto index = static_cast<std::size_t>(table);
  // TextTableData accepts only real enumerators, so a value cast from outside the enum stops here.
  if (index >= detail::TextTableCount()) return nullptr;
  return &detail::TextTableData(table);
}

// Binary search, so ids must ascend: among 3, 7 and 9, a search for 8 lands on 9, which differs,
// and gives -1.
std::ptrdiff_t Find(const detail::TkvTextTableData& data, std::uint32_t id) {
  const auto it = std::lower_bound(data.ids.begin(), data.ids.end(), id);
  if (it == data.ids.end() || *it != id) return -1;
  return it - data.ids.begin();
}

// A client's result-text buffer holds 128 bytes including the terminating zero.
constexpr std::size_t kResultTextLimit = 127;

}  // namespace

std::string_view GetText(TkvTextTable table, std::uint32_t id) {
  const auto* data = Data(table);
  if (data == nullptr) return {};
  const auto index = Find(*data, id);
  return index < 0 ? std::string_view() : data->texts[static_cast<std::size_t>(index)];
}

bool HasText(TkvTextTable table, std::uint32_t id) {
  const auto* data = Data(table);
  return data != nullptr && Find(*data, id) >= 0;
}

std::span<const std::uint32_t> TextIds(TkvTextTable table) {
  const auto* data = Data(table);
  return data == nullptr ? std::span<const std::uint32_t>() : data->ids;
}

std::string_view TableName(TkvTextTable table) {
  const auto* data = Data(table);
  return data == nullptr ? std::string_view() : data->name;
}

std::string GetResultText(std::int32_t code) {
  // Without this test the cast below would turn -1 into id 4294967295.
  if (code < 0) return {};
  const std::string_view text = GetText(TkvTextTable::Result, static_cast<std::uint32_t>(code));
  // Windows-1252 uses one byte per character, so the cut cannot split one.
  return std::string(text.substr(0, kResultTextLimit));
}

}  // namespace tabulon
