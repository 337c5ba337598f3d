// The settings of the messaging layer in "tabulon.ini", section [net]:
//
//   [net]
//   max_message_bytes   the largest message, request or reply, in bytes
//                       (4096 to 1073741824). A request announcing more is
//                       refused with 9986 before anything is allocated for
//                       it, and a connection's unfinished messages may hold
//                       no more in all. Default: 67108864 (64 MiB).
//
// TkvNetSettings reads every [net] key; NetSettingKeys() lists them for the
// "section.key=value" overrides.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"

namespace tabulon {

inline constexpr std::string_view kNetSection = "net";
inline constexpr std::string_view kMaxMessageBytesKey = "max_message_bytes";

struct TkvNetSettings {
  static constexpr std::size_t kDefaultMaxMessageBytes = 64u << 20;
  static constexpr std::size_t kMinMaxMessageBytes = 4096;
  static constexpr std::size_t kMaxMaxMessageBytes = 1u << 30;

  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
};

// The keys ReadNetSettings reads.
std::span<const TkvIniKey> NetSettingKeys();

// Reads [net] from ini. A missing key gives its default; a value that is not
// understood, or out of range, gives the default and a line in problems.
TkvNetSettings ReadNetSettings(const TkvIniFile& ini, std::vector<std::string>* problems = nullptr);

}  // namespace tabulon
