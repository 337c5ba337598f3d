#include "storage/image_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tabulon {
namespace {

// Images taken across many slabs never overlap and keep their bytes while
// others come and go; an image given back is the next one of its size, and
// sizes never mix.
TEST(ImageArenaTest, ImagesStayApartAcrossSlabsAndAreReusedBySize) {
  TkvImageArena arena;
  std::mt19937 random(5);
  struct Held {
    TkvImage image;
    std::uint32_t size;
    std::byte fill;
  };
  std::vector<Held> held;
  for (int step = 0; step < 3000; ++step) {
    if (!held.empty() && random() % 3 == 0) {
      const std::size_t at = random() % held.size();
      std::byte* given = held[at].image.get();
      const std::uint32_t size = held[at].size;
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
      TkvImage again = arena.Take(size);
      EXPECT_EQ(again.get(), given) << "the image given back is reused first";
      const auto fill = static_cast<std::byte>(random() % 256);
      std::memset(again.get(), std::to_integer<int>(fill), size);
      held.push_back({std::move(again), size, fill});
      continue;
    }
    const std::uint32_t size = random() % 4 == 0 ? 1024 : 4096;
    const auto fill = static_cast<std::byte>(random() % 256);
    TkvImage image = arena.Take(size);
    std::memset(image.get(), std::to_integer<int>(fill), size);
    held.push_back({std::move(image), size, fill});
  }
  for (const Held& h : held) {
    ASSERT_TRUE(std::all_of(h.image.get(), h.image.get() + h.size, [&](std::byte b) { return b == h.fill; }));
  }
  EXPECT_GT(arena.SlabBytes(), 4u * 1024 * 1024);
  // A 1 KB image given back does not answer a request for 4 KB.
  auto small = std::find_if(held.begin(), held.end(), [](const Held& h) { return h.size == 1024; });
  ASSERT_NE(small, held.end());
  std::byte* given = small->image.get();
  held.erase(small);
#if defined(__SANITIZE_ADDRESS__)
  // An image given back is out of bounds until it is taken again, so a
  // holder that kept its pointer is caught.
  EXPECT_TRUE(__asan_address_is_poisoned(given));
  EXPECT_TRUE(__asan_address_is_poisoned(given + 1023));
  EXPECT_FALSE(__asan_address_is_poisoned(held.front().image.get()));
#endif
  EXPECT_NE(arena.Take(4096).get(), given);
  EXPECT_EQ(arena.WaitingBytes(), 1024u + 4096u);
}

// Slabs go back to the system once every image carved from them waits for
// reuse; one image still held keeps its slab, and the arena goes on working.
TEST(ImageArenaTest, ReleaseUnusedGivesBackOnlyWhollyUnusedSlabs) {
  TkvImageArena arena;
  std::vector<TkvImage> images;
  for (int i = 0; i < 200; ++i) images.push_back(arena.Take(4096));  // several slabs: 64 KB, 128 KB, 256 KB, ...
  const std::size_t slabs = arena.SlabBytes();
  EXPECT_EQ(arena.ReleaseUnused(), 0u);
  TkvImage kept = std::move(images.front());  // from the first slab
  images.clear();
  const std::size_t released = arena.ReleaseUnused();
  EXPECT_GT(released, 0u);
  EXPECT_EQ(arena.SlabBytes(), slabs - released);
  EXPECT_EQ(arena.SlabBytes(), 64u * 1024);
  EXPECT_EQ(arena.WaitingBytes(), 64u * 1024 - 4096);
  std::memset(kept.get(), 7, 4096);
  TkvImage next = arena.Take(4096);
  std::memset(next.get(), 8, 4096);
  EXPECT_EQ(kept.get()[4095], std::byte{7});
  next.reset();
  kept.reset();
  EXPECT_EQ(arena.ReleaseUnused(), 64u * 1024);
  EXPECT_EQ(arena.SlabBytes(), 0u);
  TkvImage after = arena.Take(4096);
  std::memset(after.get(), 9, 4096);
  EXPECT_EQ(arena.SlabBytes(), 64u * 1024);
}

}  // namespace
}  // namespace tabulon
