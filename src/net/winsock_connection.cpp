/*
 * Ties a connection's write, shutdown and close steps to the one stream socket it owns, and sizes
 * its receive framer to the protocol's largest packet.
 */
#include "net/winsock_connection.h"

#include "net/base_comms_protocol.h"

namespace tabulon {

TkvWinsockConnection::TkvWinsockConnection(TkvBaseCommsProtocol& protocol, std::uint32_t localId, std::uint32_t seed,
                                           std::unique_ptr<os::TkvSocket> socket, std::string peerAddress)
    : TkvConnection(protocol, localId, seed),
      socket_(std::move(socket)),
      framer_(protocol.MaxPacketSize()),
      peerAddress_(std::move(peerAddress)) {}

TkvWinsockConnection::~TkvWinsockConnection() = default;

// The socket's result goes back unchanged; nothing is retried or queued here.
os::TkvIoResult TkvWinsockConnection::WriteBlock(std::span<const std::byte> bytes) { return socket_->Send(bytes); }

void TkvWinsockConnection::ShutdownMedium() { socket_->Shutdown(); }

void TkvWinsockConnection::CloseMedium() { socket_->Close(); }

}  // namespace tabulon
