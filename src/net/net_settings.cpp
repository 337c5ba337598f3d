/*
 * Turns the [net] section and the stored general settings into the values the transports run with,
 * and works out where the local sockets live. ReadNetSettings replaces what it cannot understand
 * by a default and reports it; a port stays unset instead, so that ResolvePorts can fall back to
 * the stored setting and then to the built-in one. LocalSocketFolder only computes a path from the
 * settings and the process's environment, and PrepareLocalSocketFolder then makes or checks that
 * folder on disk.
 */
#include "net/net_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/elf_hash.h"
#include "os/private_folder.h"
#include "os/socket.h"

namespace tabulon {

namespace {

// Gives no value both for a missing key and for a bad one, but adds a note only for the bad one.
std::optional<std::uint16_t> ReadPort(const TkvIniFile& ini, std::string_view key, std::vector<std::string>& notes) {
  const std::optional<std::string> value = ini.Get(kNetSection, key);
  if (!value) return std::nullopt;
  unsigned parsed = 0;
  const char* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
  // The whole value must be digits: "25445x" stops before the end, "-1" does not parse as
  // unsigned, and "70000" parses but is out of range. 0 passes.
  if (ec != std::errc() || ptr != end || value->empty() || parsed > 65535) {
    notes.push_back("[net] " + std::string(key) + " = " + *value + ": not a port (0 to 65535); the stored setting is used");
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(parsed);
}

// Replaces a stored number that does not fit a port, such as -1 or 65536, instead of letting the
// cast wrap it.
std::uint16_t StoredPort(std::int32_t value, std::uint16_t builtIn) {
  return value >= 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : builtIn;
}

// The empty test must precede front(), which is undefined on an empty string.
bool Usable(const std::optional<std::string>& variable) {
  return variable && !variable->empty() && variable->front() == '/';
}

// Measures with the longer socket name, so either socket fits if this holds. With a limit of 107
// bytes and the 17 characters of "Korvid2SingleUser", the folder may have at most 107 - 1 - 17 =
// 89.
bool Fits(const std::string& folder) {
  const std::size_t longest = std::max(kSingleUserSocketName.size(), kControlSocketName.size());
  return folder.size() + 1 + longest <= os::kMaxLocalSocketPath;
}

// Stops at one character so that the root "/" survives; "/srv/run//" becomes "/srv/run".
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

TkvLocalSocketInputs TkvLocalSocketInputs::FromProcess(const std::string& homeFolder) {
  TkvLocalSocketInputs inputs;
  std::error_code ec;
  // Links in the existing part of the path are resolved, so two spellings of one home give the
  // same folder and the same hash.
  std::filesystem::path home = std::filesystem::weakly_canonical(std::filesystem::absolute(homeFolder, ec), ec);
  // Purely textual, so it needs no access to the disk, but it leaves links unresolved.
  if (ec) home = std::filesystem::path(homeFolder).lexically_normal();
  inputs.canonicalHome = Trimmed(home.string());
  inputs.xdgRuntimeDir = os::EnvironmentVariable("XDG_RUNTIME_DIR");
  inputs.tmpDir = os::EnvironmentVariable("TMPDIR");
  return inputs;
}

std::string TkvNetSettings::LocalSocketFolder(const std::string& homeFolder) const {
  return LocalSocketFolder(TkvLocalSocketInputs::FromProcess(homeFolder));
}

std::string TkvNetSettings::LocalSocketFolder(const TkvLocalSocketInputs& inputs) const {
  // An empty setting counts as the default, which also makes the front() below valid.
  const std::string configured = singleUserFolder.empty() ? std::string(kDefaultSingleUserFolder) : singleUserFolder;
  // With the home /srv/db, "run" gives /srv/db/run and "../s" gives /srv/s; an absolute setting
  // ignores the home.
  std::string folder = configured.front() == '/'
                           ? configured
                           : (std::filesystem::path(inputs.canonicalHome) / configured).lexically_normal().string();
  folder = Trimmed(folder);
  if (Fits(folder)) return folder;
  std::string base = inputs.systemTemp;
  if (Usable(inputs.xdgRuntimeDir)) {
    base = *inputs.xdgRuntimeDir;
  } else if (Usable(inputs.tmpDir)) {
    base = *inputs.tmpDir;
  }
  char name[32];
  // The hash is of the home, not of the configured folder, so server and client agree when they
  // share a home and the same variables. The name takes 16 characters and its terminator, well
  // inside the 32.
  std::snprintf(name, sizeof name, "tabulon-%08x", static_cast<unsigned>(ElfHash(inputs.canonicalHome)));
  return Trimmed(base) + "/" + name;
}

std::string LocalSocketPath(const std::string& folder, std::string_view socketName) {
  return folder + "/" + std::string(socketName);
}

bool PrepareLocalSocketFolder(const std::string& folder, bool create, std::string& error) {
  const std::string setting = "[net] " + std::string(kSingleUserFolderKey);
  // Tested before the disk is touched, so no folder is made that the sockets could not use. It
  // also covers the fallback folder, which LocalSocketFolder returns unmeasured.
  if (!Fits(folder)) {
    error = "The folder of the local sockets " + folder + " (" + setting +
            ") is too long for a socket address; choose a shorter folder";
    return false;
  }
  std::string detail;
  const os::TkvPrivateFolderCheck check = os::CheckPrivateFolder(folder, create, detail);
  const std::string must = "; it must be a folder of mode 0700 owned by user " +
                           std::to_string(os::EffectiveUserId()) + ", not a link (" + setting + ")";
  // There is no default case: a new check result needs its own, or it would return false with
  // error left as it was.
  switch (check) {
    case os::TkvPrivateFolderCheck::Ok: return true;
    case os::TkvPrivateFolderCheck::Missing: error = "The folder of the local sockets " + folder + " does not exist" + must; break;
    case os::TkvPrivateFolderCheck::NotFolder: error = "The folder of the local sockets " + folder + " is not a folder" + must; break;
    case os::TkvPrivateFolderCheck::Link: error = "The folder of the local sockets " + folder + " is a symbolic link" + must; break;
    case os::TkvPrivateFolderCheck::OtherOwner:
    case os::TkvPrivateFolderCheck::WrongMode:
      error = "The folder of the local sockets " + folder + " has " + detail + must;
      break;
    case os::TkvPrivateFolderCheck::Failed: error = "The folder of the local sockets " + folder + " cannot be used: " + detail + must; break;
  }
  return false;
}

// A key that is set wins even when it is 0. With tcp_port unset, a stored 3000 gives 3000 and a
// stored 70000 gives 25445.
TkvProtocolPorts ResolvePorts(const TkvStoredNetSettings& stored, const TkvNetSettings& settings) {
  const TkvProtocolPorts builtIn;
  TkvProtocolPorts ports;
  ports.tcp = settings.tcpPort.value_or(StoredPort(stored.TCPPort, builtIn.tcp));
  ports.udpServer = settings.udpServerPort.value_or(StoredPort(stored.UDPPortSr, builtIn.udpServer));
  ports.udpClient = settings.udpClientPort.value_or(StoredPort(stored.UDPPortCl, builtIn.udpClient));
  ports.ipxServer = settings.ipxServerSocket.value_or(StoredPort(stored.IPXSocketSr, builtIn.ipxServer));
  ports.ipxClient = settings.ipxClientSocket.value_or(StoredPort(stored.IPXSocketCl, builtIn.ipxClient));
  ports.spx = settings.spxSocket.value_or(StoredPort(stored.SPXSocket, builtIn.spx));
  return ports;
}

std::span<const TkvIniKey> NetSettingKeys() {
  // Static, because the returned span points into it. A key newly read by ReadNetSettings must be
  // added here too.
  static constexpr TkvIniKey kKeys[] = {
      {kNetSection, kMaxMessageBytesKey}, {kNetSection, kTcpPortKey},          {kNetSection, kUdpServerPortKey},
      {kNetSection, kUdpClientPortKey},   {kNetSection, kIpxServerSocketKey},  {kNetSection, kIpxClientSocketKey},
      {kNetSection, kSpxSocketKey},       {kNetSection, kBindAddressKey},      {kNetSection, kSingleUserFolderKey},
      {kNetSection, kIpxEmulationKey},    {kNetSection, kIpxPortOffsetKey},    {kNetSection, kIpxNetworkKey},
  };
  return kKeys;
}

TkvNetSettings ReadNetSettings(const TkvIniFile& ini, std::vector<std::string>* problems) {
  TkvNetSettings settings;
  std::vector<std::string> notes;
  // Remembers how many problems ini already held, so that only those added by the reads below are
  // passed on.
  const std::size_t before = ini.Problems().size();
  settings.maxMessageBytes = static_cast<std::size_t>(
      ini.GetInt(kNetSection, kMaxMessageBytesKey, static_cast<std::int64_t>(TkvNetSettings::kDefaultMaxMessageBytes),
                 static_cast<std::int64_t>(TkvNetSettings::kMinMaxMessageBytes),
                 static_cast<std::int64_t>(TkvNetSettings::kMaxMaxMessageBytes)));
  settings.ipxPortOffset = static_cast<std::uint32_t>(ini.GetInt(kNetSection, kIpxPortOffsetKey,
                                                                 TkvNetSettings::kDefaultIpxPortOffset, 0,
                                                                 TkvNetSettings::kMaxIpxPortOffset));
  settings.ipxEmulation = ini.GetBool(kNetSection, kIpxEmulationKey, false);
  settings.tcpPort = ReadPort(ini, kTcpPortKey, notes);
  settings.udpServerPort = ReadPort(ini, kUdpServerPortKey, notes);
  settings.udpClientPort = ReadPort(ini, kUdpClientPortKey, notes);
  settings.ipxServerSocket = ReadPort(ini, kIpxServerSocketKey, notes);
  settings.ipxClientSocket = ReadPort(ini, kIpxClientSocketKey, notes);
  settings.spxSocket = ReadPort(ini, kSpxSocketKey, notes);
  if (const auto value = ini.Get(kNetSection, kBindAddressKey); value && !value->empty()) {
    // The port 0 is a filler; only whether the address parses matters.
    if (os::TkvSocketAddress::ParseNumeric(*value, 0)) {
      settings.bindAddress = *value;
    } else {
      notes.push_back("[net] bind_address = " + *value +
                      ": not a numeric IPv4 or IPv6 address; the interface setting is used");
    }
  }
  if (const auto value = ini.Get(kNetSection, kSingleUserFolderKey); value && !value->empty()) {
    settings.singleUserFolder = *value;
  }
  if (const auto value = ini.Get(kNetSection, kIpxNetworkKey)) {
    unsigned network = 0;
    const char* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, network, 16);
    // "1F" gives 31, while "0x1F" stops at the x and is refused. Nine digits are refused even when
    // the value would fit, and a present but empty value is reported, not skipped.
    if (ec != std::errc() || ptr != end || value->empty() || value->size() > 8) {
      notes.push_back("[net] ipx_network = " + *value + ": not 1 to 8 hexadecimal digits; 00000001 is used");
    } else {
      settings.ipxNetwork = network;
    }
  }
  // Without a list from the caller the defaults still apply, but the notes are dropped.
  if (problems != nullptr) {
    const std::vector<std::string>& noted = ini.Problems();
    problems->insert(problems->end(), noted.begin() + static_cast<std::ptrdiff_t>(before), noted.end());
    problems->insert(problems->end(), notes.begin(), notes.end());
  }
  return settings;
}

}  // namespace tabulon
