// TkvWinsockConnection: a connection of the socket protocols (TCP/IP and
// the SPX emulation): its stream socket and the framer of its receive
// buffer (one packet of the protocol's maximum).
//
// The framer belongs to the protocol's thread; the socket's writes happen
// under the connection's send lock (connection.h).
#pragma once

#include <memory>
#include <string>

#include "net/connection.h"
#include "net/stream_framer.h"
#include "os/socket.h"

namespace tabulon {

class TkvWinsockConnection final : public TkvConnection {
 public:
  TkvWinsockConnection(TkvBaseCommsProtocol& protocol, std::uint32_t localId, std::uint32_t seed,
                       std::unique_ptr<os::TkvSocket> socket, std::string peerAddress);
  ~TkvWinsockConnection() override;

  os::TkvSocket& Socket() { return *socket_; }
  TkvStreamFramer& Framer() { return framer_; }
  const std::string& PeerAddress() const { return peerAddress_; }

 protected:
  os::TkvIoResult WriteBlock(std::span<const std::byte> bytes) override;
  void ShutdownMedium() override;
  void CloseMedium() override;

 private:
  std::unique_ptr<os::TkvSocket> socket_;
  TkvStreamFramer framer_;
  const std::string peerAddress_;
};

}  // namespace tabulon
