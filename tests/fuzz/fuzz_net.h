// Pieces the messaging fuzz targets share: a connection that takes what is
// sent and throws it away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/base_connection.h"
#include "net/packet.h"

namespace tabulon::fuzz {

class NullConnection : public TkvBaseConnection {
 public:
  explicit NullConnection(std::size_t maxPacket = kLocalMaxPacket) : maxPacket_(maxPacket) {}
  std::int32_t SendPacket(std::span<const std::byte>) override { return 0; }
  bool Closed() const override { return false; }
  std::size_t MaxPacketSize() const override { return maxPacket_; }
  std::uint32_t ConnectionCode() const override { return 0; }

 private:
  const std::size_t maxPacket_;
};

}  // namespace tabulon::fuzz
