// Fuzz target for the parameter block of "SQLSetParams": any bytes must be
// read or refused without a read past the block, and a block that is read
// must write back to a block that reads to the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/api/wire_records.h"

namespace {

bool Same(const std::vector<tabulon::TkvSqlParameter>& a, const std::vector<tabulon::TkvSqlParameter>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].number != b[i].number || a[i].name != b[i].name || a[i].fieldType != b[i].fieldType ||
        a[i].isNull != b[i].isNull || a[i].supported != b[i].supported || a[i].value != b[i].value) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Two bytes of count, one of the count the statement expects, then the
  // block; the block is copied so that a read past it is caught.
  const auto count = static_cast<std::uint16_t>(data[0] % 8);
  const auto expected = static_cast<std::uint16_t>(data[1] % 2 == 0 ? count : data[2] % 8);
  std::vector<std::byte> block(size - 3);
  for (std::size_t i = 3; i < size; ++i) block[i - 3] = static_cast<std::byte>(data[i]);
  std::vector<tabulon::TkvSqlParameter> read;
  std::string error;
  if (!tabulon::ReadSqlParameterBlock(count, block, expected, read, error)) {
    if (error.empty() || !read.empty()) std::abort();
    return 0;
  }
  if (read.size() != count) std::abort();
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].number != i + 1 || read[i].name.size() > tabulon::kSqlParameterMaxName) std::abort();
  }
  const std::vector<std::byte> written = tabulon::WriteSqlParameterBlock(read);
  std::vector<tabulon::TkvSqlParameter> again;
  if (!tabulon::ReadSqlParameterBlock(count, written, count, again, error) || !Same(read, again)) {
    std::fprintf(stderr, "a block read back differs: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
