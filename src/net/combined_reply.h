// Combined replies (message 255): several sub-replies back to back, each
// with a 12-byte sub-header:
//   0 message number (4)   4 size: 12 + data (4)   8 result (16-bit)
//  10 stream flag (1)     11 reserved (1)          12 data
// The server answers some requests with one 255 reply whose own result is
// 0 and whose sub-replies carry the result of each step; the client splits
// it into one reply per sub-message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tabulon {

inline constexpr std::uint32_t kCombinedMessage = 255;
inline constexpr std::size_t kSubHeaderSize = 12;
// What splitting answers when a sub-size is below 12 or runs past the data
// (the general transport failure).
inline constexpr std::int32_t kCombinedSplitFailure = 293;

struct TkvSubReply {
  std::uint32_t messageNumber = 0;
  std::int32_t result = 0;
  std::span<const std::byte> data;  // a view into the combined reply
  bool stream = false;
};

// Appends sub-replies to out (the combined reply's data).
class TkvCombinedReplyBuilder {
 public:
  explicit TkvCombinedReplyBuilder(std::vector<std::byte>& out) : out_(out) {}

  // The result travels in 16 bits; every result code of the engine fits.
  void Add(std::uint32_t messageNumber, std::int32_t result, std::span<const std::byte> data = {},
           bool stream = false);

 private:
  std::vector<std::byte>& out_;
};

// Hands each sub-reply of a combined reply's data to each(const
// TkvSubReply&), in order. Answers 0 when the data splits exactly; 293 when
// a sub-size below 12 or past the end of the data ends the split (the
// sub-replies before it have been handed on, the rest is dropped). The
// 16-bit result is read as unsigned.
template <class Each>
std::int32_t SplitCombinedReply(std::span<const std::byte> data, Each&& each);

// Reads the sub-header at the front of data; false when fewer than 12
// bytes are there or the size does not fit in data.
bool ReadSubReply(std::span<const std::byte> data, TkvSubReply& sub, std::size_t& size);

template <class Each>
std::int32_t SplitCombinedReply(std::span<const std::byte> data, Each&& each) {
  while (!data.empty()) {
    TkvSubReply sub;
    std::size_t size = 0;
    if (!ReadSubReply(data, sub, size)) return kCombinedSplitFailure;
    each(static_cast<const TkvSubReply&>(sub));
    data = data.subspan(size);
  }
  return 0;
}

}  // namespace tabulon
