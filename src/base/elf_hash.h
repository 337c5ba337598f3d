// The ELF symbol hash over a byte string: passwords, bookmark check values
// and folder hashing use it, so its values are part of stored data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tabulon {

// For each byte: h = h * 16 + byte; the top four bits, when set, are folded
// into bits 4 to 7 and cleared. Bytes count as unsigned; "" gives 0.
std::uint32_t ElfHash(std::span<const std::byte> bytes);
std::uint32_t ElfHash(std::string_view text);

}  // namespace tabulon
