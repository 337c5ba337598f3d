/*
 * Checks ElfHash against known values, through both its text and its byte form.
 */
#include "base/elf_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace tabulon {
namespace {

TEST(ElfHash, KnownVectors) {
  struct Case {
    std::string_view text;
    std::uint32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"printf", 0x077905A6},
      {"exit", 0x0006CF04},
      {"abcdefghijklmnop", 0x0BB9A310},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ElfHash(c.text), c.hash) << '"' << c.text << '"';
    EXPECT_EQ(ElfHash(std::as_bytes(std::span(c.text.data(), c.text.size()))), c.hash);
  }
}

TEST(ElfHash, HighBytesCountAsUnsigned) {
  const std::array<std::byte, 3> bytes = {std::byte{0xE6}, std::byte{0xF8}, std::byte{0xE5}};
  // Each step shifts the hash by 4 bits and adds the byte: 0xE6, then 0xE60 + 0xF8 = 0xF58, then
  // 0xF580 + 0xE5 = 0xF665. Sign-extended characters would give another value.
  EXPECT_EQ(ElfHash(bytes), 0xF665u);
  EXPECT_EQ(ElfHash(std::string_view("\xE6\xF8\xE5")), 0xF665u);
}

}  // namespace
}  // namespace tabulon
