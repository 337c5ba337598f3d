// The scrambler against a key built here by hand from the published
// numbers (A 48271, C 12345, M 2^31 - 1, fallback seed 0x4B565331) and the
// README's worked example, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "net/scrambler.h"
#include "net_test_util.h"

namespace tabulon {
namespace {

using test::Hex;

// The generator as the README writes it, with its numbers spelled out.
std::array<std::uint8_t, 256> HandKey(std::uint32_t seed) {
  std::array<std::uint8_t, 256> key{};
  unsigned long long x = seed % 2147483647ull;
  for (int i = 0; i < 256; ++i) {
    x = (x * 48271ull + 12345ull) % 2147483647ull;
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((x * 256ull) / 2147483647ull);
  }
  return key;
}

TEST(ScramblerTest, TheKeyIsTheGeneratorsForEverySeedTried) {
  for (std::uint32_t seed : {0u, 1u, 0x12345678u, 0x7FFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(TkvScrambler(seed).Key(), HandKey(seed)) << seed;
  }
  // The published first bytes of the worked example's seed and of the
  // fallback seed.
  const auto key = TkvScrambler(0x12345678).Key();
  EXPECT_EQ(std::vector<std::byte>(reinterpret_cast<const std::byte*>(key.data()),
                                   reinterpret_cast<const std::byte*>(key.data()) + 16),
            Hex("35 0D 2D 37 78 70 6F AD 46 C3 4D E5 EC F2 07 E4"));
  const auto fallback = TkvScrambler().Key();
  EXPECT_EQ(TkvScrambler().Seed(), 0x4B565331u);
  EXPECT_EQ(std::vector<std::byte>(reinterpret_cast<const std::byte*>(fallback.data()),
                                   reinterpret_cast<const std::byte*>(fallback.data()) + 16),
            Hex("F4 BB 64 DC 3B 42 29 67 7A 21 4A B2 04 37 93 51"));
}

TEST(ScramblerTest, TheWorkedExamplePacketScramblesFromOffset8AndBack) {
  // "CheckSecureComms" (9) of client 7, request 1, time-out 5000 ms.
  std::vector<std::byte> packet = Hex(
      "09 00 00 00 20 00 00 00 00 00 00 00 07 00 00 00"
      "01 00 00 00 00 00 00 00 88 13 00 00 01 01 00 01");
  const std::vector<std::byte> clear = packet;
  const TkvScrambler scrambler(0x12345678);
  scrambler.Apply(packet);
  EXPECT_EQ(packet, Hex("09 00 00 00 20 00 00 00 35 0D 2D 37 7F 70 6F AD"
                        "47 C3 4D E5 EC F2 07 E4 0E 97 F8 BD 0B C6 E4 68"));
  scrambler.Apply(packet);
  EXPECT_EQ(packet, clear);
}

TEST(ScramblerTest, TheKeyRepeatsEvery256BytesAndAttachAndShortPacketsStayClear) {
  const TkvScrambler scrambler(0xCAFEF00D);
  const auto key = HandKey(0xCAFEF00D);
  std::vector<std::byte> big(8 + 600, std::byte{0});
  big[0] = std::byte{0x01};
  big[1] = std::byte{0x08};  // message 0x801
  scrambler.Apply(big);
  for (std::size_t i = 8; i < big.size(); ++i) {
    ASSERT_EQ(std::to_integer<std::uint8_t>(big[i]), key[(i - 8) % 256]) << i;
  }
  // Attach (15) travels in the clear, and so does anything of 8 bytes or
  // fewer (the keep-alive is 4).
  std::vector<std::byte> attach = Hex("0F 00 00 00 68 00 00 00 48 00 00 00 00 00 00 00");
  const auto attachClear = attach;
  scrambler.Apply(attach);
  EXPECT_EQ(attach, attachClear);
  for (std::size_t n : {4u, 7u, 8u}) {
    std::vector<std::byte> small(n, std::byte{0x5A});
    const auto before = small;
    scrambler.Apply(small);
    EXPECT_EQ(small, before) << n;
  }
}

TEST(ScramblerTest, ASeedOfZeroRandomBytesIsTheFallback) {
  EXPECT_EQ(ChooseSeed(true, 0), TkvScrambler::kFallbackSeed);
  EXPECT_EQ(ChooseSeed(false, 1234), TkvScrambler::kFallbackSeed);
  EXPECT_EQ(ChooseSeed(true, 1234), 1234u);
}

}  // namespace
}  // namespace tabulon
