// What each activation of the server does to its configuration before it
// starts: the station aliases registered afresh, and the general settings
// that are forced (the rest keep their stored values).
#pragma once

#include <cstdint>
#include <string>

#include "app/status_files.h"

namespace tabulon {

struct TkvGeneralSettings;
class TkvServerConfiguration;

inline constexpr std::string_view kForcedServerName = "TABULON";
inline constexpr std::uint32_t kMinForcedMaxRamMb = 50;

// The buffer manager's RAM limit for a process that may use physicalBytes
// (os::PhysicalMemoryBytes(), already lowered to the control group's limit):
// of MB = physicalBytes / 1 MiB, the smaller of MB - 256 and 2 * MB / 3
// (rounded down), at least 50, at most what the 32-bit field holds. Keeping
// 256 MB and a third of the memory outside the cache leaves room for the
// rest of the process, so a container's limit is not outgrown.
std::uint32_t ForcedMaxRam(std::uint64_t physicalBytes);

// Forces ServerName "TABULON", MaxRAM (above), UseSingleUser, no IPX/SPX and
// no IPX broadcasts, TCP broadcasts on, AutoUp on, DebugLog off, the
// keep-alive values 30000, 5000 and 30, Priority 0. UseTCPIP, IsSecure,
// AutoMini, the ports, ReadOnly, TCPInterface and the garbage-collection and
// temporary-storage settings keep their values.
void ForceGeneralSettings(TkvGeneralSettings& settings, std::uint64_t physicalBytes);

// The station aliases, in order: "TABULON" (the home folder itself), the six
// kinds, the second sets, the third and fourth, then sets 5 to 20 of every
// kind, each with the folder home/NAME and the disk check on. Replaces the
// whole alias list (aliases added by hand do not survive an activation),
// sets UseEncrypt off and saves the list. Answers the counts once
// registered (TkvStationCounts::Registered()); a failure is given in error
// (the caller logs and ignores it).
TkvStationCounts RegisterStationAliases(TkvServerConfiguration& configuration, const std::string& home,
                                        std::string& error);

// The longest alias folder name below the home folder ("JOURDATA20" and its
// separator); a home folder of more than MaxHomeLength() characters cannot
// hold the station aliases within the 219-character alias path.
inline constexpr std::size_t kLongestStationFolder = std::string_view("/JOURDATA20/").size();
std::size_t MaxHomeLength();

}  // namespace tabulon
