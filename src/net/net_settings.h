// The settings of the messaging layer and the transports in "tabulon.ini",
// section [net]:
//
//   [net]
//   max_message_bytes   the largest message, request or reply, in bytes
//                       (4096 to 1073741824). A request announcing more is
//                       refused with 9986 before anything is allocated for
//                       it, and a connection's unfinished messages may hold
//                       no more in all. Default: 67108864 (64 MiB).
//   tcp_port, udp_server_port, udp_client_port, ipx_server_socket,
//   ipx_client_socket, spx_socket
//                       the ports (0 to 65535; 0 binds a free port) for
//                       this run. Unset, the stored general settings
//                       (TCPPort, UDPPortSr, UDPPortCl, IPXSocketSr,
//                       IPXSocketCl, SPXSocket) give them; what is stored
//                       is never changed.
//   bind_address        a numeric IPv4 or IPv6 address the TCP/IP transport
//                       listens on and answers discovery from. Default:
//                       empty, the address of the interface the stored
//                       TCPInterface index chooses.
//   single_user_folder  the folder of the single-user socket
//                       "Korvid2SingleUser" and the control socket
//                       "control.sock" (mode 0700, owned by the server's
//                       user, not a link); relative to the home folder.
//                       Default: run. See LocalSocketFolder.
//   ipx_emulation       IPX/SPX emulated on loopback (IPX over UDP, SPX over
//                       TCP). Default: false, the IPX/SPX transport reports
//                       "Driver not installed".
//   ipx_port_offset     added to an IPX or SPX socket number to give its
//                       loopback port (0 to 40000). Default: 10000.
//   ipx_network         the emulated network number, 1 to 8 hexadecimal
//                       digits. Default: 00000001.
//
// TkvNetSettings reads every [net] key; NetSettingKeys() lists them for the
// "section.key=value" overrides (ApplySettingOverrides), which override
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"

namespace tabulon {

inline constexpr std::string_view kNetSection = "net";
inline constexpr std::string_view kMaxMessageBytesKey = "max_message_bytes";
inline constexpr std::string_view kTcpPortKey = "tcp_port";
inline constexpr std::string_view kUdpServerPortKey = "udp_server_port";
inline constexpr std::string_view kUdpClientPortKey = "udp_client_port";
inline constexpr std::string_view kIpxServerSocketKey = "ipx_server_socket";
inline constexpr std::string_view kIpxClientSocketKey = "ipx_client_socket";
inline constexpr std::string_view kSpxSocketKey = "spx_socket";
inline constexpr std::string_view kBindAddressKey = "bind_address";
inline constexpr std::string_view kSingleUserFolderKey = "single_user_folder";
inline constexpr std::string_view kIpxEmulationKey = "ipx_emulation";
inline constexpr std::string_view kIpxPortOffsetKey = "ipx_port_offset";
inline constexpr std::string_view kIpxNetworkKey = "ipx_network";

// The local sockets of the server and the longest path one of them needs.
inline constexpr std::string_view kSingleUserSocketName = "Korvid2SingleUser";
inline constexpr std::string_view kControlSocketName = "control.sock";
inline constexpr std::string_view kDefaultSingleUserFolder = "run";

// The six port and socket numbers of the protocols.
struct TkvProtocolPorts {
  std::uint16_t tcp = 25445;
  std::uint16_t udpServer = 25445;
  std::uint16_t udpClient = 25701;
  std::uint16_t ipxServer = 25445;
  std::uint16_t ipxClient = 25701;
  std::uint16_t spx = 25957;
  bool operator==(const TkvProtocolPorts&) const = default;
};

// The general settings the transports read (fields of the stored general
// settings, KVSINFO, under their field names; the composition copies them
// from the engine's configuration). Defaults are the built-in ones.
struct TkvStoredNetSettings {
  std::int32_t TCPPort = 25445;
  std::int32_t UDPPortSr = 25445;
  std::int32_t UDPPortCl = 25701;
  std::int32_t IPXSocketSr = 25445;
  std::int32_t IPXSocketCl = 25701;
  std::int32_t SPXSocket = 25957;
  std::int32_t LstMsgIntvl = 30000;  // ms
  std::int32_t KAInterval = 5000;    // ms
  std::int32_t KARetries = 5;
  std::int32_t TCPInterface = 0;     // index into the host's addresses, -1 any
};

// What the process gives LocalSocketFolder: the canonical home folder and
// the variables of the temporary places.
struct TkvLocalSocketInputs {
  std::string canonicalHome;
  std::optional<std::string> xdgRuntimeDir;  // $XDG_RUNTIME_DIR
  std::optional<std::string> tmpDir;         // $TMPDIR
  std::string systemTemp = "/tmp";

  // The process's: the home folder made canonical (a folder that does not
  // exist yet is taken as absolute as it can be made) and its variables.
  static TkvLocalSocketInputs FromProcess(const std::string& homeFolder);
};

struct TkvNetSettings {
  static constexpr std::size_t kDefaultMaxMessageBytes = 64u << 20;
  static constexpr std::size_t kMinMaxMessageBytes = 4096;
  static constexpr std::size_t kMaxMaxMessageBytes = 1u << 30;
  static constexpr std::uint32_t kDefaultIpxPortOffset = 10000;
  static constexpr std::uint32_t kMaxIpxPortOffset = 40000;
  static constexpr std::uint32_t kDefaultIpxNetwork = 1;

  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
  // Set only when the key is present.
  std::optional<std::uint16_t> tcpPort, udpServerPort, udpClientPort, ipxServerSocket, ipxClientSocket, spxSocket;
  std::string bindAddress;  // empty: by interface index
  std::string singleUserFolder = std::string(kDefaultSingleUserFolder);
  bool ipxEmulation = false;
  std::uint32_t ipxPortOffset = kDefaultIpxPortOffset;
  std::uint32_t ipxNetwork = kDefaultIpxNetwork;

  // The folder of the server's local sockets ("Korvid2SingleUser" and the
  // control socket "control.sock"). The server (tabulon), kvtool --local
  // and tabulonctl all find the server here; nothing else computes it.
  //
  //   1. single_user_folder, taken from the canonical home folder when it
  //      is relative (default: <home>/run);
  //   2. when the longer socket path in it ("<folder>/Korvid2SingleUser")
  //      does not fit a local socket address (107 bytes), the folder
  //      "tabulon-<ELF hash of the canonical home, 8 hex digits>" under
  //      $XDG_RUNTIME_DIR, else $TMPDIR, else the system's temporary
  //      folder (a system service has no $XDG_RUNTIME_DIR). Unset, empty
  //      or relative variables are skipped.
  //
  // The place is computed, never checked: the server makes and checks it
  // with PrepareLocalSocketFolder, clients only check it.
  std::string LocalSocketFolder(const std::string& homeFolder) const;
  std::string LocalSocketFolder(const TkvLocalSocketInputs& inputs) const;
};

// The path of a local socket in a folder LocalSocketFolder gave.
std::string LocalSocketPath(const std::string& folder, std::string_view socketName);

// Makes (create: the server) or checks (a client) the folder of the local
// sockets: a real folder, not a link, owned by the process's user, mode
// 0700. False with a message naming net.single_user_folder otherwise, or
// when the socket path would not fit.
bool PrepareLocalSocketFolder(const std::string& folder, bool create, std::string& error);

// The ports of this run: each [net] key that is set, else the stored
// setting (one outside 0 to 65535 gives the built-in value).
TkvProtocolPorts ResolvePorts(const TkvStoredNetSettings& stored, const TkvNetSettings& settings);

// The keys ReadNetSettings reads.
std::span<const TkvIniKey> NetSettingKeys();

// Reads [net] from ini. A missing key gives its default; a value that is not
// understood, or out of range, gives the default and a line in problems.
TkvNetSettings ReadNetSettings(const TkvIniFile& ini, std::vector<std::string>* problems = nullptr);

}  // namespace tabulon
