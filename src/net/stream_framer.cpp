/*
 * Keeps a connection's unread bytes between start_ and fill_ of one fixed buffer, sliding them to
 * the front to regain room.
 */
#include "net/stream_framer.h"

#include <cstring>

#include "storage/file_header.h"

namespace tabulon {

std::uint32_t FramerLoadU32(const std::byte* p) { return LoadU32(p); }

TkvStreamFramer::TkvStreamFramer(std::size_t maxPacket) : buffer_(maxPacket) {}

std::span<std::byte> TkvStreamFramer::Room() {
  if (fill_ == buffer_.size()) Compact();
  return std::span<std::byte>(buffer_.data() + fill_, buffer_.size() - fill_);
}

void TkvStreamFramer::Commit(std::size_t n) { fill_ += n; }

void TkvStreamFramer::Compact() {
  if (start_ == 0) return;
  const std::size_t have = fill_ - start_;
  // The ranges may overlap, hence memmove: with start_ 10 and fill_ 100, 90 bytes move to offset
  // 0.
  if (have > 0) std::memmove(buffer_.data(), buffer_.data() + start_, have);
  start_ = 0;
  fill_ = have;
}

}  // namespace tabulon
