// CRC32C (the Castagnoli polynomial, reflected, 0x82F63B78), as journals
// store it: initial value all ones, final value inverted. The check value
// of "123456789" is 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tabulon {

// Accumulates the CRC of bytes fed in order, in pieces of any size. Uses
// the processor's CRC32 instruction where it has one.
class TkvCrc32c {
 public:
  void Update(std::span<const std::byte> bytes);
  std::uint32_t Value() const { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFF'FFFFu;
};

std::uint32_t Crc32c(std::span<const std::byte> bytes);

}  // namespace tabulon
