/*
 * Writes and reads the sub-header that precedes each step of a combined reply, keeping both
 * directions of the layout together.
 */
#include "net/combined_reply.h"

#include <algorithm>

#include "storage/file_header.h"

namespace tabulon {

void TkvCombinedReplyBuilder::Add(std::uint32_t messageNumber, std::int32_t result, std::span<const std::byte> data,
                                  bool stream) {
  // The offset is taken first and the pointer after the resize, which may move the buffer.
  const std::size_t at = out_.size();
  out_.resize(at + kSubHeaderSize + data.size());
  std::byte* p = out_.data() + at;
  StoreU32(p, messageNumber);
  // The size counts the header: 5 data bytes give 17.
  StoreU32(p + 4, static_cast<std::uint32_t>(kSubHeaderSize + data.size()));
  StoreU16(p + 8, static_cast<std::uint16_t>(result));
  p[10] = std::byte{stream ? std::uint8_t{1} : std::uint8_t{0}};
  p[11] = std::byte{0};
  if (!data.empty()) std::copy(data.begin(), data.end(), p + kSubHeaderSize);
}

bool ReadSubReply(std::span<const std::byte> data, TkvSubReply& sub, std::size_t& size) {
  if (data.size() < kSubHeaderSize) return false;
  const std::uint32_t declared = LoadU32(data.data() + 4);
  // A size below 12 would wrap the subtraction below, and 0 would never advance the split.
  if (declared < kSubHeaderSize || declared > data.size()) return false;
  sub.messageNumber = LoadU32(data.data());
  sub.result = static_cast<std::int32_t>(LoadU16(data.data() + 8));
  sub.stream = data[10] != std::byte{0};
  sub.data = data.subspan(kSubHeaderSize, declared - kSubHeaderSize);
  size = declared;
  return true;
}

}  // namespace tabulon
