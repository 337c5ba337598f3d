// Server discovery over datagrams (TCP/IP: UDP; IPX/SPX: its emulation on
// UDP). A client sends the 4-byte datagram holding 6 to the server port; a
// server that answers broadcasts sends back, to the sender's address on the
// client port, 68 bytes: 7 (4 bytes), its server name (short string, 32)
// and its network name (short string, 32). The client collects
// "<server name>@<network name>" until its time-out ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "os/environment.h"
#include "os/socket.h"

namespace tabulon {

inline constexpr std::uint32_t kDiscoveryQuery = 6;
inline constexpr std::uint32_t kDiscoveryAnswer = 7;
inline constexpr std::size_t kDiscoveryQuerySize = 4;
inline constexpr std::size_t kDiscoveryAnswerSize = 68;

// Whether a datagram is the query (exactly 4 bytes holding 6).
bool IsDiscoveryQuery(std::span<const std::byte> datagram);
std::vector<std::byte> DiscoveryQuery();
std::vector<std::byte> DiscoveryAnswer(const std::string& serverName, const std::string& networkName);
// "<server name>@<network name>" of an answer; false for anything that is
// not exactly a well-formed 68-byte answer.
bool ParseDiscoveryAnswer(std::span<const std::byte> datagram, std::string& found);

// The client side: sends the query to target from a socket bound to
// answerAt (the client port) and collects answers until timeoutMs has
// passed (real time). Answers 0 or a Winsock error number; found keeps
// each answer once, in arrival order.
std::int32_t DiscoverServers(os::TkvEnvironment& environment, const os::TkvSocketAddress& target,
                             const os::TkvSocketAddress& answerAt, bool broadcast, std::uint32_t timeoutMs,
                             std::vector<std::string>& found);

}  // namespace tabulon
