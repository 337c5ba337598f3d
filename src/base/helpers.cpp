/*
 * Reduces comparisons of numbers, raw bytes and short texts to -1, 0 or 1, and answers two storage
 * questions. The numeric forms and the length tie-breaks go through one template, and both string
 * forms share one loop that differs only in how a character is folded. The functions keep no
 * state; the disk query calls out to a file system object and throws when that reports an error.
 */
#include "base/helpers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/format.h"
#include "os/file_system.h"

namespace tabulon {
namespace {

// Uses < in both directions instead of a subtraction, which could wrap: for unsigned 1 and 2, a -
// b would be a huge positive number.
template <typename T>
int ThreeWay(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Folding to upper case also settles where letters stand against the signs between Z and a: 'a'
// becomes 65 and sorts before '_' at 95, while unfolded 97 would sort after it.
char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

template <typename Fold>
int CompareCut(std::string_view a, std::string_view b, std::size_t maxLength, Fold fold) {
  a = a.substr(0, std::min(a.size(), maxLength));
  b = b.substr(0, std::min(b.size(), maxLength));
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Going through unsigned char puts bytes from 0x80 up above ASCII even where plain char is
    // signed: 0xE9 counts as 233, not -23.
    const auto ca = static_cast<unsigned char>(fold(a[i]));
    const auto cb = static_cast<unsigned char>(fold(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return ThreeWay(a.size(), b.size());
}

}  // namespace

int CompareByte(std::uint8_t a, std::uint8_t b) { return ThreeWay(a, b); }
int CompareShortInt(std::int8_t a, std::int8_t b) { return ThreeWay(a, b); }
int CompareSmallInt(std::int16_t a, std::int16_t b) { return ThreeWay(a, b); }
int CompareWord(std::uint16_t a, std::uint16_t b) { return ThreeWay(a, b); }
int CompareInt32(std::int32_t a, std::int32_t b) { return ThreeWay(a, b); }
int CompareWord32(std::uint32_t a, std::uint32_t b) { return ThreeWay(a, b); }
int CompareInt64(std::int64_t a, std::int64_t b) { return ThreeWay(a, b); }
int CompareWord64(std::uint64_t a, std::uint64_t b) { return ThreeWay(a, b); }

int CompareMemory(const void* a, const void* b, std::size_t length) {
  // memcmp requires valid pointers even for length zero, and an empty span may hand over null.
  if (length == 0) return 0;
  const int c = std::memcmp(a, b, length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareMemory(std::span<const std::byte> a, std::span<const std::byte> b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = CompareMemory(a.data(), b.data(), common);
  return c != 0 ? c : ThreeWay(a.size(), b.size());
}

int CompareShortString(std::string_view a, std::string_view b, std::size_t maxLength) {
  return CompareCut(a, b, maxLength, [](char c) { return c; });
}

int CompareShortStringNoCase(std::string_view a, std::string_view b, std::size_t maxLength) {
  return CompareCut(a, b, maxLength, FoldAscii);
}

int BlockSizeCode(std::uint32_t blockSize) {
  switch (blockSize) {
    case 8192: return 1;
    case 16384: return 2;
    case 32768: return 3;
    case 65536: return 4;
    default: return 0;
  }
}

std::uint64_t FreeDiskSpaceKB(const std::string& path, os::TkvFileSystem& fileSystem) {
  std::uint64_t bytes = 0;
  const os::TkvIoStatus status = fileSystem.FreeSpace(path, bytes);
  if (!status.ok()) {
    const std::string detail = path + ": " + os::ErrorText(status.error);
    throw std::runtime_error(FormatText("Error getting free disk space: %s", {detail}));
  }
  // Integer division drops a partial kilobyte: 2047 bytes give 1.
  return bytes / 1024;
}

std::uint64_t FreeDiskSpaceKB(const std::string& path) {
  return FreeDiskSpaceKB(path, os::TkvFileSystem::Default());
}

}  // namespace tabulon
