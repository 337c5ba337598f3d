// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it):
// the check value of the small durable records the engine writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tabulon {

// The CRC-32C of bytes; crc is the value of the bytes before them (0 to
// start), so a long run may be checked in pieces. Crc32c("123456789") is
// 0xE3069283.
std::uint32_t Crc32c(std::span<const std::byte> bytes, std::uint32_t crc = 0);

}  // namespace tabulon
