// Pieces shared by the messaging tests: hand-written hex fixtures, and a
// connection that keeps what is sent through it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/base_connection.h"
#include "net/packet.h"

namespace tabulon::test {

// The bytes of a hex text: pairs of hex digits; blanks, line ends and
// "//" comments (to the end of the line) are skipped.
inline std::vector<std::byte> Hex(std::string_view text) {
  std::vector<std::byte> out;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::byte>(high * 16 + v));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd number of hex digits";
  return out;
}

inline std::vector<std::byte> Bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

inline std::vector<std::byte> Concat(std::initializer_list<std::span<const std::byte>> parts) {
  std::vector<std::byte> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A connection that keeps every packet sent through it and can be told to
// fail or to close.
class CaptureConnection : public TkvBaseConnection {
 public:
  explicit CaptureConnection(std::size_t maxPacket = kNetworkMaxPacket, std::uint32_t code = 0x5EED5EED)
      : maxPacket_(maxPacket), code_(code) {}

  std::int32_t SendPacket(std::span<const std::byte> packet) override {
    std::lock_guard lock(mutex_);
    if (closed_) return 292;
    if (failAfter_ >= 0 && sentCount_ >= failAfter_) return 10;
    ++sentCount_;
    packets_.emplace_back(packet.begin(), packet.end());
    changed_.notify_all();
    return 0;
  }
  bool Closed() const override { return closed_.load(); }
  std::size_t MaxPacketSize() const override { return maxPacket_; }
  std::uint32_t ConnectionCode() const override { return code_; }

  void Close() { closed_ = true; }
  // Sends fail once n packets have gone (-1: never).
  void FailAfter(int n) {
    std::lock_guard lock(mutex_);
    failAfter_ = n;
  }

  std::vector<std::vector<std::byte>> Packets() const {
    std::lock_guard lock(mutex_);
    return {packets_.begin(), packets_.end()};
  }
  std::size_t PacketCount() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }
  // Waits (bounded) until at least n packets have been sent.
  bool WaitForPackets(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }
  // Takes the oldest packet out; false when none came within limit.
  bool TakePacket(std::vector<std::byte>& packet, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !packets_.empty(); })) return false;
    packet = std::move(packets_.front());
    packets_.pop_front();
    return true;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    packets_.clear();
  }

 private:
  const std::size_t maxPacket_;
  const std::uint32_t code_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::byte>> packets_;
  int failAfter_ = -1;
  int sentCount_ = 0;
};

}  // namespace tabulon::test
