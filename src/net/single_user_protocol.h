// TkvSingleUserProtocol: the single-user channel between programs of one
// user on one machine (the plug-in's and maintenance's own connections to
// their server, kvtool --local). A listening local SOCK_SEQPACKET socket
// "Korvid2SingleUser" in the folder TkvNetSettings::LocalSocketFolder gives
// (made and checked by the listening end: mode 0700, owned by the server's
// user, not a link); one socket connection per client; one datagram per
// packet (single_user_datagram.h); the maximum packet 65 536 bytes.
//
//   - A peer of another user (SO_PEERCRED) is closed and logged, on either
//     end.
//   - Find: connect to the socket, again every 1000 ms until the time-out
//     ("Error %d when finding SUP partner: %s" when it gives up); then the
//     connect datagram with the connection id, answered 0x4631 (0 from an
//     end in send mode).
//   - Data datagrams are checked before use: a known tag, the socket's own
//     connection id, a header length equal to the datagram's and at least
//     32, or exactly a keep-alive; anything else closes the connection
//     ("Could not find connection for client %d" for another id).
//   - Disconnect: [0x4633], or the socket closing; a connection closed
//     here says it to its partner.
//   - Keep-alives run on the same timer; answering broadcasts only sets a
//     flag: there is no discovery socket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/base_comms_protocol.h"
#include "net/single_user_connection.h"

namespace tabulon {

class TkvSingleUserProtocol final : public TkvBaseCommsProtocol {
 public:
  static constexpr std::uint32_t kFindRetryMs = 1000;
  static constexpr int kBacklog = 5;
  // Accepted sockets that have not said connect yet, at most.
  static constexpr std::size_t kMaxPending = 64;

  TkvSingleUserProtocol(std::string serverName, bool listen, TkvProtocolEvents& events, TkvProtocolOptions options);
  ~TkvSingleUserProtocol() override;

  std::string DisplayName() const override { return "Windows Messaging"; }
  // "<folder>/Korvid2SingleUser".
  std::string SocketPath() const;

  void Listen() override;
  std::int32_t Connect(const std::string& address, std::uint32_t timeoutMs,
                       std::shared_ptr<TkvConnection>& out) override;

 protected:
  void OpenMedium() override;
  void CloseMedium() override;
  void ConnectionEvent(const std::shared_ptr<TkvConnection>& connection, std::uint32_t events) override;
  void TimerTick() override;

 private:
  struct Pending {
    std::unique_ptr<os::TkvSocket> socket;
    os::TkvEventLoop::SourceId source = 0;
    std::uint64_t since = 0;
  };

  void AcceptReady();
  void PendingReady(std::uint64_t key);
  void DropPending(std::uint64_t key);
  bool SameUser(os::TkvSocket& socket);

  std::unique_ptr<os::TkvSocket> listener_;
  os::TkvEventLoop::SourceId listenerSource_ = 0;
  bool acceptPaused_ = false;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t nextPending_ = 0;
};

}  // namespace tabulon
