// Small shared helpers: three-way comparisons, the block-size code and the
// free-space query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tabulon {

namespace os {
class TkvFileSystem;
}

// Three-way comparisons: each answers -1, 0 or 1.
int CompareByte(std::uint8_t a, std::uint8_t b);
int CompareShortInt(std::int8_t a, std::int8_t b);
int CompareSmallInt(std::int16_t a, std::int16_t b);
int CompareWord(std::uint16_t a, std::uint16_t b);
int CompareInt32(std::int32_t a, std::int32_t b);
int CompareWord32(std::uint32_t a, std::uint32_t b);
int CompareInt64(std::int64_t a, std::int64_t b);
int CompareWord64(std::uint64_t a, std::uint64_t b);
// Raw memory as unsigned bytes over the shorter span's length when the two
// differ in length (a common prefix equal then orders by length); 0 for two
// empty spans.
int CompareMemory(std::span<const std::byte> a, std::span<const std::byte> b);
// Compares length bytes of a and b as unsigned bytes; 0 for length 0.
int CompareMemory(const void* a, const void* b, std::size_t length);

// Short strings: both texts are cut at maxLength, the common prefix decides,
// then the (cut) lengths. The insensitive form folds only the letters a to z.
int CompareShortString(std::string_view a, std::string_view b, std::size_t maxLength = 255);
int CompareShortStringNoCase(std::string_view a, std::string_view b, std::size_t maxLength = 255);

// Code of a block size: 8192 -> 1, 16384 -> 2, 32768 -> 3, 65536 -> 4,
// anything else -> 0.
int BlockSizeCode(std::uint32_t blockSize);

// Free space in kilobytes available to this process on the file system that
// holds path. Raises std::runtime_error "Error getting free disk space: %s"
// (filled with the path and the system's message) when it cannot be read.
std::uint64_t FreeDiskSpaceKB(const std::string& path, os::TkvFileSystem& fileSystem);
std::uint64_t FreeDiskSpaceKB(const std::string& path);

}  // namespace tabulon
