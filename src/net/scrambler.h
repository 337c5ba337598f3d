// TkvScrambler: the per-connection scrambling of packets. Each connection
// has a 32-bit seed (sent to the client in the attach reply); both ends
// build the same 256-byte key from it with a linear congruential
// generator:
//
//   x := seed mod M
//   for i = 0 .. 255:  x := (x * A + C) mod M;  key[i] := (x * 256) div M
//
// with the numbers below (computed in 64 bits; the seed is unsigned). A
// packet longer than 7 bytes whose message number is not 15 (attach) has
// its bytes from offset 8 on XOR-ed with the key: the i-th such byte,
// counting from 0 at offset 8 in every packet, with key[i mod 256]. The
// operation is its own inverse. Keep-alives (4 bytes) and attach packets
// travel in the clear.
//
// Outside clients build the same key: A, C, M and the fallback seed are
// published in the README and never change. Scrambling hides a packet from
// a glance; it is not encryption.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tabulon {

class TkvScrambler {
 public:
  static constexpr std::uint64_t kMultiplier = 48271;   // A
  static constexpr std::uint64_t kIncrement = 12345;    // C
  static constexpr std::uint64_t kModulus = 2147483647; // M = 2^31 - 1
  // The seed a connection takes when the random source gives 0.
  static constexpr std::uint32_t kFallbackSeed = 0x4B565331;
  static constexpr std::size_t kKeySize = 256;
  // Bytes before the scrambled part of a packet, and the smallest packet
  // that is scrambled.
  static constexpr std::size_t kClearPrefix = 8;
  static constexpr std::uint32_t kClearMessage = 15;

  explicit TkvScrambler(std::uint32_t seed = kFallbackSeed);

  std::uint32_t Seed() const { return seed_; }
  const std::array<std::uint8_t, kKeySize>& Key() const { return key_; }

  // Scrambles (or unscrambles) one whole packet in place; packets of 7
  // bytes or fewer and attach packets are left alone.
  void Apply(std::span<std::byte> packet) const;

  // The key of a seed.
  static std::array<std::uint8_t, kKeySize> KeyOf(std::uint32_t seed);

 private:
  std::uint32_t seed_;
  std::array<std::uint8_t, kKeySize> key_;
};

// The seed of a new connection: 4 random bytes, or the fallback seed when
// they make 0 (or no random bytes could be had).
std::uint32_t ChooseSeed(bool gotRandom, std::uint32_t randomValue);

}  // namespace tabulon
