// CRC-32C (the Castagnoli polynomial, reflected, 0x82F63B78, as iSCSI and
// ext4 use it): initial value all ones, final value inverted. The check
// value of the journals and of the small durable records the engine writes.
// Crc32c("123456789") is 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tabulon {

// Accumulates the CRC of bytes fed in order, in pieces of any size. Uses
// the processor's CRC32 instruction where it has one.
class TkvCrc32c {
 public:
  TkvCrc32c() = default;
  // Continues from crc, the value of the bytes before those fed next.
  explicit TkvCrc32c(std::uint32_t crc) : state_(~crc) {}

  void Update(std::span<const std::byte> bytes);
  std::uint32_t Value() const { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFF'FFFFu;
};

// The CRC-32C of bytes; crc is the value of the bytes before them (0 to
// start), so a long run may be checked in pieces.
std::uint32_t Crc32c(std::span<const std::byte> bytes, std::uint32_t crc = 0);

}  // namespace tabulon
