// The compiled text tables behind texts.h. The definitions are generated at
// build time from texts.txt (gen/text_table_gen.cpp); only texts.cpp uses
// this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "base/texts.h"

namespace tabulon::detail {

struct TkvTextTableData {
  std::string_view name;                    // resource name, "KV_RESULT_STRINGS"
  std::span<const std::uint32_t> ids;       // ascending, unique
  std::span<const std::string_view> texts;  // texts[i] is the text of ids[i]
};

// The table's data; table must be one of the TkvTextTable enumerators.
const TkvTextTableData& TextTableData(TkvTextTable table);

// Number of generated tables (one per TkvTextTable enumerator).
std::size_t TextTableCount();

}  // namespace tabulon::detail
