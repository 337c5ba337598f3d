// TkvSingleUserConnection: a connection of the single-user channel: its
// local SOCK_SEQPACKET socket and the channel's connection id, which every
// data datagram carries (single_user_datagram.h).
//
// A worker's send waits at most 1000 ms for its datagram to go; when it
// could not (a hung partner), it waits 25 ms and tries once more, then logs
// "Error %d sending message via SUP connection: %s" and gives up. The
// protocol's own thread never waits.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "net/connection.h"
#include "net/single_user_datagram.h"
#include "os/socket.h"

namespace tabulon {

class TkvSingleUserConnection final : public TkvConnection {
 public:
  static constexpr std::uint32_t kSendWaitMs = 1000;
  static constexpr std::uint32_t kRetryPauseMs = 25;

  TkvSingleUserConnection(TkvBaseCommsProtocol& protocol, std::uint32_t localId, std::uint32_t seed,
                          std::unique_ptr<os::TkvSocket> socket, std::uint32_t channelId);
  ~TkvSingleUserConnection() override;

  std::uint32_t ChannelId() const { return channelId_; }
  os::TkvSocket& Socket() { return *socket_; }
  // The receive buffer of one datagram (the protocol's thread).
  std::vector<std::byte>& ReceiveBuffer() { return receive_; }
  // The partner closed or said disconnect: nothing more is sent to it.
  void MarkPartnerGone() { partnerGone_.store(true, std::memory_order_release); }

  std::int32_t SendPacket(std::span<const std::byte> packet) override;

 protected:
  std::size_t BlockPrefix(std::span<std::byte, 8> out) const override;
  os::TkvIoResult WriteBlock(std::span<const std::byte> bytes) override;
  void ShutdownMedium() override;
  void CloseMedium() override;

 private:
  void SayDisconnect();

  std::unique_ptr<os::TkvSocket> socket_;
  const std::uint32_t channelId_;
  std::vector<std::byte> receive_;
  std::atomic<bool> partnerGone_{false};
  bool disconnectSent_ = false;
};

}  // namespace tabulon
