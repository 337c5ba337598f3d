/*
 * Checks Crc32c against known checksums, and that its second argument carries a checksum on from
 * one piece of the data to the next.
 */
#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tabulon {
namespace {

std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(Crc32cTest, KnownValues) {
  EXPECT_EQ(Crc32c(Bytes("")), 0u);
  EXPECT_EQ(Crc32c(Bytes("123456789")), 0xE306'9283u);
  // 32 bytes of zeros (the iSCSI test vector).
  const std::array<std::byte, 32> zeros{};
  EXPECT_EQ(Crc32c(zeros), 0x8A91'36AAu);
}

TEST(Crc32cTest, PiecesGiveTheValueOfTheWhole) {
  const std::string_view text = "the quick brown fox jumps over the lazy dog";
  const std::uint32_t whole = Crc32c(Bytes(text));
  // The first and last cuts leave one piece empty, and an empty piece must not change the running
  // value.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(Crc32c(Bytes(text.substr(cut)), Crc32c(Bytes(text.substr(0, cut)))), whole) << cut;
  }
}

}  // namespace
}  // namespace tabulon
