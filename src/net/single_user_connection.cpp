/*
 * Sends packets as prefixed datagrams over one local socket and says goodbye once before it
 * closes. SendPacket hands a packet to the base class's queue and waits for it to be written;
 * WriteBlock is where bytes reach the socket, and BlockPrefix supplies the 8 bytes that go ahead
 * of them.
 */
#include "net/single_user_connection.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/texts.h"
#include "net/base_comms_protocol.h"
#include "os/socket_errors.h"

namespace tabulon {

TkvSingleUserConnection::TkvSingleUserConnection(TkvBaseCommsProtocol& protocol, std::uint32_t localId,
                                                 std::uint32_t seed, std::unique_ptr<os::TkvSocket> socket,
                                                 std::uint32_t channelId)
    : TkvConnection(protocol, localId, seed),
      socket_(std::move(socket)),
      channelId_(channelId),
      receive_(kSingleUserMaxDatagram) {}

TkvSingleUserConnection::~TkvSingleUserConnection() = default;

std::size_t TkvSingleUserConnection::BlockPrefix(std::span<std::byte, 8> out) const {
  WriteSingleUserDataPrefix(channelId_, out);
  return kSingleUserPrefix;
}

os::TkvIoResult TkvSingleUserConnection::WriteBlock(std::span<const std::byte> bytes) {
  // A sequenced packet goes whole or not at all.
  return socket_->Send(bytes);
}

std::int32_t TkvSingleUserConnection::SendPacket(std::span<const std::byte> packet) {
  if (OnProtocolThread()) return TrySend(packet);
  std::int32_t code = os::wsa::TimedOut;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    // Queueing and writing share this one deadline, renewed for the second attempt: at worst about
    // 1000 + 25 + 1000 = 2025 ms.
    const std::uint64_t deadline = NowTick() + kSendWaitMs;
    std::uint64_t sequence = 0;
    code = QueueWaiting(packet, deadline, &sequence);
    // A connection already gone is reported without a log entry.
    if (code == kGoneResult) return code;
    if (code == 0) {
      if (WaitWritten(sequence, deadline)) return 0;
      if (Closed()) return kGoneResult;
      code = os::wsa::TimedOut;
    } else if (code != os::wsa::TimedOut) {
      // Only a time-out earns another attempt; other failures are logged at once.
      break;
    }
  }
  WriteConnectionError(FormatText("Error %d sending message via SUP connection: %s",
                                  {code, GetText(TkvTextTable::Winsock, static_cast<std::uint32_t>(code))}));
  return code;
}

void TkvSingleUserConnection::SayDisconnect() {
  // ShutdownMedium and CloseMedium both come here, so the flag keeps a shutdown followed by a
  // close from sending twice.
  if (disconnectSent_ || partnerGone_.load(std::memory_order_acquire)) return;
  disconnectSent_ = true;
  const std::vector<std::byte> bye = SingleUserDisconnectDatagram();
  socket_->Send(bye);
}

void TkvSingleUserConnection::ShutdownMedium() {
  // Must precede the shutdown, after which the socket may no longer send.
  SayDisconnect();
  socket_->Shutdown();
}

void TkvSingleUserConnection::CloseMedium() {
  SayDisconnect();
  socket_->Close();
}

}  // namespace tabulon
