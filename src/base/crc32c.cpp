/*
 * Computes the checksum one byte at a time through a 256-entry table built at compile time.
 */
#include "base/crc32c.h"

#include <array>

namespace tabulon {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F6'3B78u;  // 0x1EDC6F41 reflected

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? (value >> 1) ^ kPolynomial : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t Crc32c(std::span<const std::byte> bytes, std::uint32_t crc) {
  // Undoes the final inversion of the previous piece, so Crc32c(b, Crc32c(a)) equals the value
  // over a followed by b.
  std::uint32_t value = ~crc;
  for (const std::byte b : bytes) value = kTable[(value ^ static_cast<std::uint32_t>(b)) & 0xFF] ^ (value >> 8);
  return ~value;
}

}  // namespace tabulon
