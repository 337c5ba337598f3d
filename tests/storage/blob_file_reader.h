// A reader of BLOBs written for the tests from the file layout alone: it
// takes the bytes of a table file (not scrambled) and follows a BLOB number
// to its header segment, the lookup segments and the content segments,
// using only the published tables (block 0 fields at 16, 24, 76, 80, 88,
// 120; segments from offset 28 of "KVBH" blocks; marks H, L, C, D and their
// fields). It shares no code with the storage library, so a file it reads
// back is readable by anyone who works from the same tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tabulon::test {

class BlobFileReader {
 public:
  enum class Kind { Ordinary, File, Link };
  struct Blob {
    Kind kind = Kind::Ordinary;
    std::vector<std::byte> bytes;  // an ordinary BLOB's content
    std::string name;              // a file BLOB's file, a link's table
    std::uint64_t other = 0;       // a link's BLOB number in its table
  };

  explicit BlobFileReader(std::vector<std::byte> file) : file_(std::move(file)) {
    if (file_.size() >= 124) {
      blockSize_ = U32(16);
      shift_ = U32(24);
      version_ = U32(120);
    }
  }

  std::uint32_t BlockSize() const { return blockSize_; }
  std::uint32_t BlobCount() const { return U32(76); }
  // The largest segment: (block size - 48) / 64 * 64.
  std::uint32_t Largest() const { return (blockSize_ - 48) / 64 * 64; }

  // The BLOB at number; nothing (and why) when the bytes do not hold one.
  std::optional<Blob> Read(std::uint64_t number, std::string& why) const {
    const std::uint64_t offsetInBlock = number & (blockSize_ - 1);
    if (number == 0 || offsetInBlock < 28 || (offsetInBlock - 28) % 64 != 0) return Fail(why, "not a segment start");
    if (!BlobBlock(number >> shift_)) return Fail(why, "not in a KVBH block");
    if (Mark(number) != 'H') return Fail(why, std::string("header marked ") + Mark(number));
    Blob blob;
    const std::uint32_t length = U32(number + 4);
    const auto count = static_cast<std::int32_t>(U32(number + 8));
    if (count == -1 || count == -2) {
      blob.kind = count == -1 ? Kind::File : Kind::Link;
      const std::uint8_t n = Byte(number + 20);
      blob.name.assign(reinterpret_cast<const char*>(file_.data() + number + 21), n);
      if (count == -2) blob.other = U64(number + 21 + n);
      return blob;
    }
    if (count < 0) return Fail(why, "unknown segment count");
    std::uint64_t lookup = U64(number + 12);
    std::int32_t entries = 0;
    std::set<std::uint64_t> seen;
    const std::uint32_t share = Largest() - 20;
    while (static_cast<std::uint32_t>(lookup) != 0xFFFF'FFFFu && blob.bytes.size() < length) {
      if (!seen.insert(lookup).second || !BlobBlock(lookup >> shift_) || Mark(lookup) != 'L') {
        return Fail(why, "bad lookup segment");
      }
      if (U64(lookup + 4) != number) return Fail(why, "lookup of another BLOB");
      const std::uint32_t slots = (U16(lookup + 2) - 20) / 12;
      for (std::uint32_t slot = 0; slot < slots && entries < count; ++slot) {
        const std::uint64_t entry = lookup + 20 + std::uint64_t{slot} * 12;
        const std::uint64_t content = U64(entry);
        const std::uint32_t bytes = U32(entry + 8);
        if (static_cast<std::uint32_t>(content) == 0xFFFF'FFFFu || content == 0) return Fail(why, "empty entry");
        if (!BlobBlock(content >> shift_) || Mark(content) != 'C' || U64(content + 4) != number) {
          return Fail(why, "bad content segment");
        }
        if (bytes > U16(content + 2) - 20u) return Fail(why, "entry longer than its segment");
        // The older layout: every content segment but the last holds the
        // full share, so a reader may find any byte by division.
        if (version_ <= 21000 && entries + 1 < count && bytes != share) return Fail(why, "share not full");
        blob.bytes.insert(blob.bytes.end(), file_.begin() + static_cast<std::ptrdiff_t>(content + 20),
                          file_.begin() + static_cast<std::ptrdiff_t>(content + 20 + bytes));
        ++entries;
      }
      lookup = U64(lookup + 12);
    }
    if (entries != count || blob.bytes.size() != length) return Fail(why, "entries do not hold the length");
    return blob;
  }

  // The deleted chain from the header's first entry, or nothing when it
  // loops or leaves deleted segments.
  std::optional<std::vector<std::uint64_t>> DeletedChain() const {
    std::vector<std::uint64_t> chain;
    std::set<std::uint64_t> seen;
    for (std::uint64_t at = U64(80); static_cast<std::uint32_t>(at) != 0xFFFF'FFFFu; at = U64(at + 4)) {
      if (!seen.insert(at).second || !BlobBlock(at >> shift_) || Mark(at) != 'D') return std::nullopt;
      chain.push_back(at);
    }
    return chain;
  }

 private:
  static std::optional<Blob> Fail(std::string& why, std::string text) {
    why = std::move(text);
    return std::nullopt;
  }
  bool BlobBlock(std::uint64_t block) const {
    const std::uint64_t at = block << shift_;
    if (block == 0 || at + blockSize_ > file_.size()) return false;
    return std::memcmp(file_.data() + at, "KVBH", 4) == 0 && U32(at + 8) == block;
  }
  char Mark(std::uint64_t at) const { return static_cast<char>(file_.at(at)); }
  std::uint8_t Byte(std::uint64_t at) const { return std::to_integer<std::uint8_t>(file_.at(at)); }
  std::uint32_t U16(std::uint64_t at) const { return Byte(at) | (std::uint32_t{Byte(at + 1)} << 8); }
  std::uint32_t U32(std::uint64_t at) const { return U16(at) | (U16(at + 2) << 16); }
  std::uint64_t U64(std::uint64_t at) const { return U32(at) | (std::uint64_t{U32(at + 4)} << 32); }

  std::vector<std::byte> file_;
  std::uint32_t blockSize_ = 4096;
  std::uint32_t shift_ = 12;
  std::uint32_t version_ = 0;
};

}  // namespace tabulon::test
