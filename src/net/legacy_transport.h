// TkvLegacyTransport: the transport of the server and of its clients. It
// connects one protocol (the single-user channel, TCP/IP, IPX/SPX) to the
// command handler (listen mode) or to a client of a server such as the
// remote engine (send mode), on a thread of its own (threaded_transport.h)
// that runs the protocol's event loop.
//
// Protocol: single-user, TCP/IP, IPX/SPX, or taken from the client
// configuration file "KV2.INI" in the program (home) folder, section
// "Client Configuration", key "Protocol" ("TCP/IP", "IPX/SPX" or "Single
// User"; the default); for TCP/IP and IPX/SPX the key "ServerName" of that
// section gives the server when ServerName is empty (TCP/IP: "HOST" or
// "HOST:PORT", the port defaulting to the TCP port). The server never uses
// the file. The display names are "Single User", "TCP/IP" and "IPX/SPX";
// an IPX/SPX transport without [net] ipx_emulation walks to Unsupported
// ("Driver not installed") instead of starting.
//
// State entries:
//   Initializing  stops an old thread and frees an old protocol; in send
//                 mode a server name is required (1289, unless the
//                 single-user protocol cleared the flag); a new message
//                 queue; the protocol object (its events hooked, its log
//                 that of the transport); in listen mode ServerName becomes
//                 the protocol's network address; the thread, suspended.
//   Starting      resumes the thread and waits up to 2000 ms for the
//                 protocol to start, else raises 291 "Could not start %s
//                 protocol." with the protocol's name ("TCP/IP", "IPX/SPX",
//                 "Windows Messaging").
//   ShuttingDown  ends the thread (up to 5000 ms).
//   Inactive      the same, then frees the protocol and the queue.
// Requests still queued or waiting when the thread ends answer 292.
//
// Listen mode. The gate: before an attach only message 15 is taken; after
// it only packets carrying the connection's client ID. Anything else is
// logged (kvtpLogErrors) "Hanging up due to bad client password" with the
// IDs and drops the connection, whose client is removed. A second attach
// on one connection, whatever became of the first, drops the connection
// too. A message the assembler refuses is answered 9986 without data.
//
// Send mode. EstablishConnection: the protocol's connect (13), attach (15)
// with the user name and the caller's client version, the connection rebound to
// the client ID, its scrambler seed taken from the connection code (XOR-ed
// with the password hash when the server is secure), the keep-alive values
// taken over (each clamped to 1 to 3 600 000), then "CheckSecureComms"
// (9), the first scrambled request: a failure hangs up and answers 10036
// ("Unknown user name or password."), a time-out 288. An attach reply of
// result 0 shorter than 25 bytes answers 293 and hangs up; a refused attach
// keeps its result whatever its length. Replies are outside input: one
// whose request ID or message number is not awaited is dropped and logged,
// one announcing more than max_message_bytes answers 293 and its packets
// are dropped. A lost connection answers 292 to the client's waiting
// request and posts 0x13F1, which calls OnConnectionLost.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/base_comms_protocol.h"
#include "net/threaded_transport.h"

namespace tabulon {

enum class TkvTransportProtocol : std::uint8_t { SingleUser, TcpIp, IpxSpx, ClientConfiguration };

class TkvLegacyTransport : public TkvThreadedTransport, private TkvProtocolEvents {
 public:
  static constexpr std::string_view kClientConfigFile = "KV2.INI";
  static constexpr std::string_view kClientConfigSection = "Client Configuration";
  static constexpr std::uint32_t kConnectionLostMessage = 0x13F1;
  static constexpr std::int32_t kLoginFailedResult = 10036;
  static constexpr std::int32_t kBadProtocolError = 290;
  static constexpr std::int32_t kCouldNotStartError = 291;

  TkvLegacyTransport();
  ~TkvLegacyTransport() override;

  // ---- properties (set while inactive) ----------------------------------------
  TkvTransportProtocol Protocol() const { return protocol_; }
  // Choosing the single-user protocol clears the server-name flag and sets
  // ServerName "Local".
  void SetProtocol(TkvTransportProtocol protocol);
  // Ports, addresses, keep-alive values, the local socket folder and the
  // environment the protocol is made with.
  void SetProtocolOptions(TkvProtocolOptions options);
  const TkvProtocolOptions& ProtocolOptions() const { return options_; }
  // The folder of "KV2.INI".
  void SetProgramFolder(std::string folder);
  // The protocol in force (read from "KV2.INI" for ClientConfiguration);
  // raises 290 ("Protocol %s may not be specified for transport.") for a
  // value the file may not name.
  TkvTransportProtocol EffectiveProtocol() const;
  static std::string_view DisplayNameOf(TkvTransportProtocol protocol);

  // ---- figures ------------------------------------------------------------------
  std::string TransportName() const override;
  std::string NetworkAddress() const override;
  std::uint32_t ConnectionCount() const override;
  TkvKeepAliveFigures KeepAliveFigures() const override;
  // The protocol object from Initializing to Inactive (null otherwise).
  std::shared_ptr<TkvBaseCommsProtocol> ProtocolObject() const;
  // The ports the listening and discovery sockets are bound to (TCP/IP and
  // IPX/SPX; 0 while not bound), for a port 0 setting.
  std::uint16_t ListenPort() const;
  std::uint16_t DiscoveryPort() const;

  // ---- send mode ------------------------------------------------------------------
  std::int32_t EstablishConnection(std::string_view userName, std::uint32_t passwordHash, std::int32_t timeoutMs,
                                   std::uint32_t clientVersion, TkvEstablishAnswer& answer) override;
  void EndConnection(std::uint32_t clientId) override;

  // ---- state --------------------------------------------------------------------------
  void SetState(TkvComponentState target) override;
  void EnterInitializing() override;
  void EnterStarting() override;
  void EnterShuttingDown() override;
  void EnterInactive() override;

 protected:
  bool AcceptRequestPacket(const std::shared_ptr<TkvBaseConnection>& connection, const TkvPacketHeader& header) override;
  void ReceiveReplyPacket(const std::shared_ptr<TkvBaseConnection>& connection, const TkvPacketHeader& header,
                          std::span<const std::byte> data) override;
  void ClientAttached(TkvBaseConnection& connection, std::uint32_t clientId) override;
  void BroadcastsChanged() override;

  void ThreadStartup() override;
  void ThreadStarted() override;
  void ThreadStartFailed() override;
  void ThreadPass() override;
  void ThreadShutdown() override;
  void WakeTransportThread() override;

  // Makes the protocol object (a test may wrap it).
  virtual std::shared_ptr<TkvBaseCommsProtocol> MakeProtocol(TkvTransportProtocol protocol, const std::string& name,
                                                             bool listen);

 private:
  // TkvProtocolEvents (the transport thread).
  void PacketReceived(const std::shared_ptr<TkvConnection>& connection, std::span<const std::byte> packet) override;
  void ClientGone(const std::shared_ptr<TkvConnection>& connection, bool byPeer) override;
  void DatagramReceived(const std::string& from) override;
  void ItemPosted(const os::TkvPostedItem& item) override;

  bool ProtocolAvailable() const;
  TkvTransportProtocol ReadClientConfiguration(std::string* serverName) const;
  void FreeProtocol();
  void HangUpForMismatch(const std::shared_ptr<TkvConnection>& connection, const TkvPacketHeader& header);
  void SendOneRequest();
  void SendConnect(const std::shared_ptr<TkvRequest>& request);
  // Logs code and ends the request with result (code when none is given).
  void SendFailed(const std::shared_ptr<TkvRequest>& request, std::int32_t code, std::int32_t result = 0);
  void LostConnection(const std::shared_ptr<TkvConnection>& connection);
  std::int32_t AwaitStep(const std::shared_ptr<TkvRequest>& request, TkvSendReply& reply);

  TkvTransportProtocol protocol_ = TkvTransportProtocol::ClientConfiguration;
  TkvProtocolOptions options_;
  std::string programFolder_;

  mutable std::mutex protocolMutex_;
  std::shared_ptr<TkvBaseCommsProtocol> object_;
  TkvTransportProtocol effective_ = TkvTransportProtocol::TcpIp;
  // The transport thread's: one packet of the protocol's maximum, and
  // whether the head of the queue waits for its connection to drain.
  std::vector<std::byte> sendBuffer_;
  bool headBlocked_ = false;
};

}  // namespace tabulon
