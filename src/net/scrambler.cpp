/*
 * Builds a 256-byte key from a seed and XORs it over a packet, so that running Apply twice
 * restores the bytes.
 */
#include "net/scrambler.h"

#include "storage/file_header.h"

namespace tabulon {

std::array<std::uint8_t, TkvScrambler::kKeySize> TkvScrambler::KeyOf(std::uint32_t seed) {
  std::array<std::uint8_t, kKeySize> key{};
  std::uint64_t x = seed % kModulus;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    x = (x * kMultiplier + kIncrement) % kModulus;
    // Seed 1 gives x = 60616 and key byte 0, then x = 778523634 and key byte 92.
    key[i] = static_cast<std::uint8_t>((x * 256) / kModulus);
  }
  return key;
}

TkvScrambler::TkvScrambler(std::uint32_t seed) : seed_(seed), key_(KeyOf(seed)) {}

void TkvScrambler::Apply(std::span<std::byte> packet) const {
  // The message number lies in the clear prefix, so both ends decide alike.
  if (packet.size() <= kClearPrefix || LoadU32(packet.data()) == kClearMessage) return;
  std::byte* p = packet.data() + kClearPrefix;
  const std::size_t n = packet.size() - kClearPrefix;
  for (std::size_t i = 0; i < n; ++i) p[i] ^= std::byte{key_[i % kKeySize]};
}

std::uint32_t ChooseSeed(bool gotRandom, std::uint32_t randomValue) {
  return gotRandom && randomValue != 0 ? randomValue : TkvScrambler::kFallbackSeed;
}

}  // namespace tabulon
