/*
 * Checks the three-way comparison helpers, the block size codes and the free-space query. The
 * comparisons are held to exactly -1, 0 or 1, with inputs where signed and unsigned, or folded and
 * unfolded, readings give different answers. The free-space tests pass in a stub file system that
 * answers that query from its own fields and forwards the other calls to the default file system,
 * so a test sets the fields before it calls the helper.
 */
#include "base/helpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "os/file_system.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

TEST(Helpers, NumberComparisonsAnswerMinusOneZeroOne) {
  EXPECT_EQ(CompareByte(0x7F, 0x80), -1);
  EXPECT_EQ(CompareByte(0xFF, 0x00), 1);
  EXPECT_EQ(CompareShortInt(-128, 127), -1);  // signed: 0x80 below 0x7F
  EXPECT_EQ(CompareShortInt(5, 5), 0);
  EXPECT_EQ(CompareSmallInt(-1, 0), -1);
  EXPECT_EQ(CompareWord(0xFFFF, 0), 1);  // unsigned: 0xFFFF above 0
  EXPECT_EQ(CompareInt32(INT32_MIN, INT32_MAX), -1);
  // Read as signed, 0x80000000 would be the lowest value and the answer -1, so the 1 pins an
  // unsigned comparison.
  EXPECT_EQ(CompareWord32(0x80000000u, 0x7FFFFFFFu), 1);
  EXPECT_EQ(CompareInt64(-2, -2), 0);
  EXPECT_EQ(CompareWord64(~0ull, 0), 1);
}

TEST(Helpers, MemoryComparesUnsignedBytes) {
  const std::array<unsigned char, 3> a = {1, 0x80, 3};
  const std::array<unsigned char, 3> b = {1, 0x7F, 9};
  // The second byte decides: 0x80 is above 0x7F only when bytes are unsigned. The third pair (3
  // against 9) points the other way and must not be reached.
  EXPECT_EQ(CompareMemory(a.data(), b.data(), 3), 1);
  EXPECT_EQ(CompareMemory(b.data(), a.data(), 3), -1);
  EXPECT_EQ(CompareMemory(a.data(), b.data(), 1), 0);
  EXPECT_EQ(CompareMemory(a.data(), b.data(), 0), 0);
}

TEST(Helpers, ShortStringsComparePrefixThenLengthCutAtMaximum) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t max;
    int sensitive;
    int insensitive;
  };
  // When the shared prefix is equal the shorter string is lower. In the "a[" row the
  // case-sensitive answer comes from 'a' (0x61) above 'A' (0x41). Without case the first letters
  // tie and '[' (0x5B) against '{' (0x7B) gives -1; folding by clearing bit 0x20 would turn '{'
  // into '[' and wrongly give 0.
  const Case cases[] = {
      {"abc", "abd", 255, -1, -1},
      {"abc", "ab", 255, 1, 1},
      {"ab", "abc", 255, -1, -1},
      {"abc", "abd", 2, 0, 0},      // only the first two count
      {"abcdef", "abc", 3, 0, 0},   // lengths are cut too
      {"ABC", "abc", 255, -1, 0},
      {"a[", "A{", 255, 1, -1},     // only a to z fold: '[' < '{'
      {"\xE9", "\xC9", 255, 1, 1},  // bytes beyond ASCII never fold
      {"", "", 255, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareShortString(c.a, c.b, c.max), c.sensitive) << c.a << " / " << c.b;
    EXPECT_EQ(CompareShortStringNoCase(c.a, c.b, c.max), c.insensitive) << c.a << " / " << c.b;
  }
}

TEST(Helpers, BlockSizeCodes) {
  EXPECT_EQ(BlockSizeCode(8192), 1);
  EXPECT_EQ(BlockSizeCode(16384), 2);
  EXPECT_EQ(BlockSizeCode(32768), 3);
  EXPECT_EQ(BlockSizeCode(65536), 4);
  // The codes follow 8192 * 2^(code - 1), so 65536 gives 4. A size that is not exactly one of the
  // four gives 0 and is not rounded to a neighbour.
  EXPECT_EQ(BlockSizeCode(4096), 0);
  EXPECT_EQ(BlockSizeCode(65535), 0);
}

// Forwards to the real file system but answers FreeSpace itself.
class FreeSpaceStub : public os::TkvFileSystem {
 public:
  os::TkvIoStatus freeSpace = os::TkvIoStatus::Ok();
  std::uint64_t bytes = 0;

  // On failure out keeps the caller's value, so a caller has to test the status before it reads
  // the number.
  os::TkvIoStatus FreeSpace(const std::string&, std::uint64_t& out) override {
    if (freeSpace.ok()) out = bytes;
    return freeSpace;
  }
  std::unique_ptr<os::TkvFile> Open(const std::string& path, const os::TkvOpenOptions& options,
                                    os::TkvIoStatus& status) override {
    return base().Open(path, options, status);
  }
  os::TkvIoStatus Remove(const std::string& path) override { return base().Remove(path); }
  os::TkvIoStatus Rename(const std::string& from, const std::string& to, bool noReplace) override {
    return base().Rename(from, to, noReplace);
  }
  os::TkvIoStatus SyncFolder(const std::string& folder) override { return base().SyncFolder(folder); }
  os::TkvIoStatus CreateFolder(const std::string& folder, unsigned mode) override {
    return base().CreateFolder(folder, mode);
  }
  os::TkvIoStatus RemoveFolder(const std::string& folder) override { return base().RemoveFolder(folder); }
  bool Exists(const std::string& path) override { return base().Exists(path); }
  os::TkvIoStatus Info(const std::string& path, os::TkvFileInfo& info) override { return base().Info(path, info); }
  os::TkvIoStatus SetMode(const std::string& path, unsigned mode) override { return base().SetMode(path, mode); }
  os::TkvIoStatus ListFolder(const std::string& folder, std::vector<os::TkvFolderEntry>& entries) override {
    return base().ListFolder(folder, entries);
  }
  std::uint64_t MaxFileSize(const std::string& path) override { return base().MaxFileSize(path); }
  os::TkvNameMatch FindName(const std::string& folder, std::string_view name, std::string& actual) override {
    return base().FindName(folder, name, actual);
  }
  std::string Canonical(const std::string& path) override { return base().Canonical(path); }

 private:
  static os::TkvFileSystem& base() { return os::TkvFileSystem::Default(); }
};

TEST(Helpers, FreeDiskSpaceIsInWholeKilobytes) {
  FreeSpaceStub stub;
  // 11263 bytes is one byte short of 11 KB, so rounding up or to the nearest would give 11 and
  // only rounding down gives 10.
  stub.bytes = 10 * 1024 + 1023;
  EXPECT_EQ(FreeDiskSpaceKB("/data", stub), 10u);

  test::TempDir dir;
  EXPECT_GT(FreeDiskSpaceKB(dir.str()), 0u) << "the real file system answers for a real folder";
}

TEST(Helpers, FreeDiskSpaceFailureNamesThePathAndTheSystemError) {
  FreeSpaceStub stub;
  stub.freeSpace = os::TkvIoStatus::Fail(EIO);
  try {
    // The path need not exist, because the stub ignores it; it matters only for the error text.
    FreeDiskSpaceKB("/data/db", stub);
    FAIL() << "a failed query gave no error";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // The whole message is compared. Its last part comes from ErrorText, so the test does not
    // depend on how the system words EIO.
    EXPECT_EQ(text, "Error getting free disk space: /data/db: " + os::ErrorText(EIO));
  }
}

}  // namespace
}  // namespace tabulon
