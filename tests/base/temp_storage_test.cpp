/*
 * Exercises the slotted temporary file behind TkvTempStorageMM: a requested size becomes a number
 * of slots, WriteBlock hands out a slot number, and ReadBlock or ReleaseSlot gives the slot back.
 * Each test builds its own storage in a fresh TempDir, so slot numbering starts over and no file
 * is shared. Blocks come from Image, failures become plain numbers through ErrorOf, and FileBytes
 * looks at the disk without going through the storage. The file appears with the first successful
 * write, so tests that inspect it must write first.
 */
#include "base/temp_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "base/exceptions.h"
#include "support/fault_file_system.h"
#include "os/file_system.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSlot = 65536;

// The first byte is a fixed marker and the rest hold fill, so two images with different fills
// differ in every byte after the first. size must be at least 1, because front() on an empty
// vector is undefined.
std::vector<std::byte> Image(std::uint8_t fill, std::size_t size = kSlot) {
  std::vector<std::byte> image(size, std::byte{fill});
  image.front() = std::byte{0xA5};
  return image;
}

// Differs from the error numbers expected below (0x101 and 0x102) and from the -1 that ErrorOf
// gives for no error.
constexpr int kInternalError = -2;

// The error number an operation raises, kInternalError for an internal
// error, or -1 when it raises nothing.
int ErrorOf(const std::function<void()>& operation) {
  // The handler for internal errors comes first because handlers are tried in order; after a
  // handler for a base class it would not be reached.
  try {
    operation();
  } catch (const EkvInternalError&) {
    return kInternalError;
  } catch (const EkvException& e) {
    return e.ErrorNumber();
  }
  return -1;
}

std::vector<std::byte> FileBytes(const std::string& path, std::uint64_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> raw(length);
  in.read(raw.data(), static_cast<std::streamsize>(length));
  // gcount() is what was really read, so a missing or short file gives a shorter vector and the
  // comparison with a whole slot fails.
  std::vector<std::byte> bytes(static_cast<std::size_t>(in.gcount()));
  std::transform(raw.begin(), raw.begin() + in.gcount(), bytes.begin(), [](char c) { return std::byte(c); });
  return bytes;
}

TEST(TempStorage, SizeIsRoundedAndDividedIntoSlots) {
  test::TempDir dir;
  TkvTempStorageMM storage(dir.str(), kSlot, 1'000'000);
  // 1,000,000 bytes would be about 15.3 slots; rounded up to 1,048,576 they make exactly 16 slots
  // of 65,536.
  EXPECT_EQ(storage.SizeInBytes(), 1'048'576u);
  EXPECT_EQ(storage.SlotCount(), 16u);
  EXPECT_EQ(storage.SlotSize(), kSlot);
  EXPECT_TRUE(storage.HasRoom(16));
  EXPECT_FALSE(storage.HasRoom(17));
  EXPECT_FALSE(storage.HasFile()) << "no file before the first write";
  const fs::path name = storage.FileName();
  EXPECT_EQ(name.parent_path(), dir.path());
  EXPECT_EQ(name.extension(), ".TMP");
}

TEST(TempStorage, FillsUpThenReusesTheSlotThatWasRead) {
  test::TempDir dir;
  TkvTempStorageMM storage(dir.str(), kSlot, 1'000'000);
  std::set<std::uint64_t> slots;
  for (int i = 0; i < 16; ++i) slots.insert(storage.WriteBlock(Image(static_cast<std::uint8_t>(i))));
  EXPECT_EQ(slots.size(), 16u);
  // Sixteen different numbers with 15 as the highest can only be 0 to 15, each handed out once.
  EXPECT_EQ(*slots.rbegin(), 15u);
  EXPECT_TRUE(storage.IsFull());
  EXPECT_EQ(ErrorOf([&] { storage.WriteBlock(Image(99)); }), 0x101);
  EXPECT_EQ(storage.UsedSlots(), 16u);

  std::vector<std::byte> back(kSlot);
  // Reading also frees the slot, so a block can be fetched once. Slot 5 is then the one free slot
  // and the next write must return it.
  storage.ReadBlock(5, back);
  EXPECT_EQ(back, Image(5));
  EXPECT_EQ(storage.UsedSlots(), 15u);
  EXPECT_FALSE(storage.IsFull());
  EXPECT_EQ(storage.WriteBlock(Image(42)), 5u);
  storage.ReadBlock(5, back);
  EXPECT_EQ(back, Image(42));
}

TEST(TempStorage, SlotReadBackIsZeroOnDisk) {
  test::TempDir dir;
  TkvTempStorageMM storage(dir.str(), kSlot, 1'000'000);
  storage.WriteBlock(Image(1));
  const std::uint64_t slot = storage.WriteBlock(Image(2));
  EXPECT_EQ(FileBytes(storage.FileName(), slot * kSlot, kSlot), Image(2));
  std::vector<std::byte> back(kSlot);
  storage.ReadBlock(slot, back);
  EXPECT_EQ(FileBytes(storage.FileName(), slot * kSlot, kSlot), std::vector<std::byte>(kSlot));
  EXPECT_EQ(FileBytes(storage.FileName(), 0, kSlot), Image(1)) << "the neighbour is untouched";
}

TEST(TempStorage, ShortImageIsPaddedOverAReleasedSlot) {
  test::TempDir dir;
  TkvTempStorageMM storage(dir.str(), kSlot, 1);
  const std::uint64_t slot = storage.WriteBlock(Image(7));
  // Frees the slot without reading it. The 100-byte image written next must read back with the
  // other 65,436 bytes zero, not with the 7s of the earlier block.
  storage.ReleaseSlot(slot);
  EXPECT_EQ(storage.WriteBlock(Image(8, 100)), slot);
  std::vector<std::byte> back(kSlot);
  storage.ReadBlock(slot, back);
  std::vector<std::byte> expected = Image(8, 100);
  expected.resize(kSlot);
  EXPECT_EQ(back, expected);
}

TEST(TempStorage, FreeOrUnknownSlotsAreInternalErrorsThatChangeNoCount) {
  test::TempDir dir;
  TkvTempStorageMM storage(dir.str(), kSlot, 1'000'000);
  std::vector<std::byte> back(kSlot);
  EXPECT_EQ(ErrorOf([&] { storage.ReadBlock(0, back); }), kInternalError) << "read before any write";

  const std::uint64_t kept = storage.WriteBlock(Image(1));
  const std::uint64_t slot = storage.WriteBlock(Image(2));
  storage.ReadBlock(slot, back);
  ASSERT_EQ(storage.UsedSlots(), 1u);
  EXPECT_EQ(ErrorOf([&] { storage.ReadBlock(slot, back); }), kInternalError);
  EXPECT_EQ(ErrorOf([&] { storage.ReleaseSlot(slot); }), kInternalError);
  // With 16 slots the highest valid number is 15, so 16 tests the first number past the end.
  EXPECT_EQ(ErrorOf([&] { storage.ReleaseSlot(16); }), kInternalError);
  EXPECT_EQ(ErrorOf([&] { storage.ReadBlock(1u << 20, back); }), kInternalError);
  EXPECT_EQ(storage.UsedSlots(), 1u);
  EXPECT_TRUE(storage.HasRoom(15));

  storage.ReleaseSlot(kept);
  EXPECT_EQ(ErrorOf([&] { storage.ReleaseSlot(kept); }), kInternalError);
  EXPECT_EQ(storage.UsedSlots(), 0u);
  // One byte more than a slot is refused even though every slot is free.
  EXPECT_EQ(ErrorOf([&] { storage.WriteBlock(Image(1, kSlot + 1)); }), kInternalError);
}

TEST(TempStorage, SizeZeroIsFullAtOnce) {
  test::TempDir dir;
  TkvTempStorageMM storage(dir.str(), kSlot, 0);
  EXPECT_EQ(storage.SlotCount(), 0u);
  EXPECT_TRUE(storage.IsFull());
  // Asking for no slots succeeds even in a storage that has none.
  EXPECT_TRUE(storage.HasRoom(0));
  EXPECT_FALSE(storage.HasRoom(1));
  EXPECT_EQ(ErrorOf([&] { storage.WriteBlock(Image(1)); }), 0x101);
  EXPECT_FALSE(storage.HasFile());
}

TEST(TempStorage, SizesBeyond32BitsAreKept) {
  test::TempDir dir;
  const std::uint64_t size = (std::uint64_t{5} << 32) + 1;  // never written: the file is made lazily
  TkvTempStorageMM storage(dir.str(), kSlot, size);
  // The single byte above 5 * 2^32 costs one whole kSizeStep. A size cut to 32 bits would leave
  // just that byte and give one step.
  EXPECT_EQ(storage.SizeInBytes(), (std::uint64_t{5} << 32) + TkvTempStorageMM::kSizeStep);
  EXPECT_EQ(storage.SlotCount(), storage.SizeInBytes() / kSlot);
}

TEST(TempStorage, FileIsPrivateAndRemovedWithTheStorage) {
  test::TempDir dir;
  std::string name;
  {
    TkvTempStorageMM storage(dir.str(), kSlot, 1'000'000);
    storage.WriteBlock(Image(1));
    name = storage.FileName();
    ASSERT_TRUE(fs::exists(name));
    // Masking with perms::all keeps the nine read, write and execute bits, which must amount to
    // 0600.
    EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(name), 1'048'576u) << "the whole size is reserved at creation";
  }
  EXPECT_FALSE(fs::exists(name));
}

TEST(TempStorage, LinkAtTheChosenNameIsNeitherFollowedNorRemoved) {
  test::TempDir dir;
  const std::string victim = dir.file("victim");
  {
    std::ofstream out(victim, std::ios::binary);
    out << "keep me";
  }
  std::string linkName;
  {
    TkvTempStorageMM storage(dir.str(), kSlot, 1'000'000);
    // The name is known before the file exists, so the link can be planted where the first write
    // will try to create it.
    linkName = storage.FileName();
    fs::create_symlink(victim, linkName);
    storage.WriteBlock(Image(3));
    EXPECT_NE(storage.FileName(), linkName) << "a taken name moves on to the next number";
    EXPECT_FALSE(fs::is_symlink(storage.FileName()));
  }
  EXPECT_TRUE(fs::is_symlink(linkName)) << "someone else's link stays";
  // The victim still has the 7 bytes of "keep me"; writing through the link would have changed its
  // size.
  EXPECT_EQ(fs::file_size(victim), 7u);
}

TEST(TempStorage, FullDiskFailsAtCreationAndLeavesNoFile) {
  test::TempDir dir;
  os::TkvFaultFileSystem faulty(os::TkvFileSystem::Default());
  faulty.SetPathFilter(dir.str());
  faulty.InjectFault(2, os::TkvFault::NoSpace);  // 1 creates the file, 2 reserves its space
  TkvTempStorageMM storage(dir.str(), kSlot, 1'000'000, faulty);
  EXPECT_EQ(ErrorOf([&] { storage.WriteBlock(Image(1)); }), 0x102);
  EXPECT_FALSE(storage.HasFile());
  EXPECT_EQ(storage.UsedSlots(), 0u);
  // The first step had already created the file, so the failed reservation must remove it again.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The fault was one-shot: the next write creates the file.
  EXPECT_EQ(storage.WriteBlock(Image(1)), 0u);
  EXPECT_TRUE(storage.HasFile());
}

}  // namespace
}  // namespace tabulon
