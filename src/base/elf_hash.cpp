/*
 * Folds bytes into a 28-bit hash, with one step shared by both overloads.
 */
#include "base/elf_hash.h"

namespace tabulon {
namespace {

std::uint32_t Step(std::uint32_t h, std::uint8_t byte) {
  h = (h << 4) + byte;
  const std::uint32_t top = h & 0xF0000000u;
  if (top != 0) h ^= top >> 24;
  // With the top four bits clear, the next shift loses nothing: "ab" gives 0x61, then 0x672.
  return h & ~top;
}

}  // namespace

std::uint32_t ElfHash(std::span<const std::byte> bytes) {
  std::uint32_t h = 0;
  for (const std::byte b : bytes) h = Step(h, static_cast<std::uint8_t>(b));
  return h;
}

std::uint32_t ElfHash(std::string_view text) {
  std::uint32_t h = 0;
  for (const char c : text) h = Step(h, static_cast<std::uint8_t>(c));
  return h;
}

}  // namespace tabulon
