// The [net] settings of tabulon.ini.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/elf_hash.h"
#include "base/ini_file.h"
#include "engine/build_settings.h"
#include "net/base_comms_protocol.h"
#include "net/net_settings.h"
#include "os/private_folder.h"
#include "support/temp_dir.h"

namespace tabulon {
namespace {

// Checks how network settings come together from ini text, command overrides, stored values and
// built-in defaults. ReadNetSettings turns a parsed TkvIniFile into a TkvNetSettings; a value it
// refuses leaves the default in place and adds an entry to the problems list. ResolvePorts then
// lays those settings over the stored ones, and ProtocolOptionsFor joins both with the keep-alive
// figures and the local socket folder. The folder has two steps of its own: LocalSocketFolder only
// works out a path, while PrepareLocalSocketFolder touches the disk and reports through its error
// text.
TEST(NetSettingsTest, MaxMessageBytesHasItsDefaultAndItsRange) {
  std::vector<std::string> problems;
  EXPECT_EQ(ReadNetSettings(TkvIniFile{}, &problems).maxMessageBytes, std::size_t{64} << 20);
  EXPECT_TRUE(problems.empty());

  // Both limits are accepted: 4096 and 1073741824 (1 << 30). A value outside them is not clamped
  // to the nearer limit: 4095 gives the default 67108864 (64 << 20), not 4096, just as unreadable
  // text does.
  const struct {
    const char* value;
    std::size_t expected;
    bool problem;
  } cases[] = {
      {"1048576", 1048576, false},
      {"4096", 4096, false},
      {"1073741824", 1073741824, false},
      {"4095", std::size_t{64} << 20, true},
      {"2000000000", std::size_t{64} << 20, true},
      {"sixty-four", std::size_t{64} << 20, true},
      {"-1", std::size_t{64} << 20, true},
  };
  for (const auto& c : cases) {
    const TkvIniFile ini = TkvIniFile::Parse(std::string("[net]\nmax_message_bytes = ") + c.value + "\n");
    // Emptied for each row, so that the size check below counts this row's problems alone.
    problems.clear();
    EXPECT_EQ(ReadNetSettings(ini, &problems).maxMessageBytes, c.expected) << c.value;
    EXPECT_EQ(problems.size(), c.problem ? 1u : 0u) << c.value;
  }
  // The key table is searched without regard to case, in the section name as well as in the key.
  EXPECT_TRUE(HasIniKey(NetSettingKeys(), "NET", "MAX_MESSAGE_BYTES"));
}

TEST(NetSettingsTest, PortKeysOverrideTheStoredSettingsAndOverridesOverrideTheFile) {
  TkvStoredNetSettings stored;
  stored.TCPPort = 30000;
  stored.UDPPortSr = 30001;
  stored.SPXSocket = 70000;  // out of range: the built-in value
  std::vector<std::string> problems;
  // With an empty ini nothing overrides the stored values, so 30000 and 30001 come through.
  // ResolvePorts takes no problems list: the stored 70000 is replaced without an entry, which the
  // empty check further down relies on.
  TkvProtocolPorts ports = ResolvePorts(stored, ReadNetSettings(TkvIniFile{}, &problems));
  EXPECT_EQ(ports.tcp, 30000);
  EXPECT_EQ(ports.udpServer, 30001);
  EXPECT_EQ(ports.udpClient, 25701);
  EXPECT_EQ(ports.ipxServer, 25445);
  EXPECT_EQ(ports.ipxClient, 25701);
  EXPECT_EQ(ports.spx, 25957);

  TkvIniFile ini = TkvIniFile::Parse("[net]\ntcp_port = 4000\nudp_client_port=0\nspx_socket = 99999\n");
  const std::string overrides[] = {"net.tcp_port=5000", "net.ipx_server_socket=6000"};
  // Overrides are written into the ini before it is read, so 5000 replaces the file's 4000 under
  // the same key. Applied after ReadNetSettings they would have no effect on the settings.
  ApplySettingOverrides(ini, overrides, NetSettingKeys(), problems);
  EXPECT_TRUE(problems.empty());
  const TkvNetSettings settings = ReadNetSettings(ini, &problems);
  ports = ResolvePorts(stored, settings);
  EXPECT_EQ(ports.tcp, 5000);
  // An explicit 0 must stay distinct from a key that is absent, which would give 25701 here.
  EXPECT_EQ(ports.udpClient, 0);  // a free port
  EXPECT_EQ(ports.ipxServer, 6000);
  EXPECT_EQ(ports.spx, 25957);  // 99999 refused, the stored (built-in) value
  // Only the file's 99999 is reported; the stored 70000 it falls back to is also out of range but
  // adds no entry.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("spx_socket"), std::string::npos);
  // What is stored is untouched.
  EXPECT_EQ(stored.TCPPort, 30000);
}

TEST(NetSettingsTest, TheOtherKeysHaveTheirDefaultsAndRefuseWhatTheyCannotTake) {
  std::vector<std::string> problems;
  const TkvNetSettings defaults = ReadNetSettings(TkvIniFile{}, &problems);
  EXPECT_TRUE(defaults.bindAddress.empty());
  EXPECT_EQ(defaults.singleUserFolder, "run");
  EXPECT_FALSE(defaults.ipxEmulation);
  EXPECT_EQ(defaults.ipxPortOffset, 10000u);
  EXPECT_EQ(defaults.ipxNetwork, 1u);
  EXPECT_TRUE(problems.empty());

  const TkvIniFile good = TkvIniFile::Parse(
      "[net]\nbind_address=127.0.0.1\nsingle_user_folder=/srv/sock\nipx_emulation=yes\n"
      "ipx_port_offset=0\nipx_network=C0FFEE\n");
  const TkvNetSettings s = ReadNetSettings(good, &problems);
  EXPECT_EQ(s.bindAddress, "127.0.0.1");
  EXPECT_EQ(s.singleUserFolder, "/srv/sock");
  EXPECT_TRUE(s.ipxEmulation);
  EXPECT_EQ(s.ipxPortOffset, 0u);
  // The network number is read as hexadecimal without a prefix, so C0FFEE is 12648430.
  EXPECT_EQ(s.ipxNetwork, 0xC0FFEEu);
  EXPECT_TRUE(problems.empty());

  // Each of the four values fails for its own reason: a host name is not a numeric address,
  // "perhaps" is no yes or no, 50000 is beyond the offset's range, and nine hex digits
  // (0x123456789) do not fit in 32 bits.
  const TkvIniFile bad = TkvIniFile::Parse(
      "[net]\nbind_address=localhost\nipx_emulation=perhaps\nipx_port_offset=50000\nipx_network=123456789\n");
  const TkvNetSettings b = ReadNetSettings(bad, &problems);
  EXPECT_TRUE(b.bindAddress.empty());
  EXPECT_FALSE(b.ipxEmulation);
  EXPECT_EQ(b.ipxPortOffset, 10000u);
  EXPECT_EQ(b.ipxNetwork, 1u);
  EXPECT_EQ(problems.size(), 4u);

  // ApplySettingOverrides is given this same key table, so a key has to be listed here as well as
  // understood by ReadNetSettings.
  for (std::string_view key : {"tcp_port", "udp_server_port", "udp_client_port", "ipx_server_socket",
                               "ipx_client_socket", "spx_socket", "bind_address", "single_user_folder",
                               "ipx_emulation", "ipx_port_offset", "ipx_network"}) {
    EXPECT_TRUE(HasIniKey(NetSettingKeys(), "net", key)) << key;
  }
}

TEST(NetSettingsTest, TheLocalSocketFolderMovesToTheTemporaryPlacesWhenItsPathIsTooLong) {
  TkvNetSettings settings;
  TkvLocalSocketInputs in;
  in.canonicalHome = "/home/ops/tabulon-home";
  in.xdgRuntimeDir = "/run/user/1000";
  in.tmpDir = "/var/tmp";
  // The default "run" is relative and is therefore joined to the home folder; an absolute setting,
  // as below, is taken as it stands.
  EXPECT_EQ(settings.LocalSocketFolder(in), "/home/ops/tabulon-home/run");
  settings.singleUserFolder = "sockets/";
  EXPECT_EQ(settings.LocalSocketFolder(in), "/home/ops/tabulon-home/sockets");
  settings.singleUserFolder = "/srv/tabulon";
  EXPECT_EQ(settings.LocalSocketFolder(in), "/srv/tabulon");

  // "<folder>/Korvid2SingleUser" must fit in 107 bytes: a folder of 89
  // characters fits, one of 90 does not.
  settings.singleUserFolder = "/" + std::string(88, 'a');
  // The socket name has 17 characters: 89 + 1 for the slash + 17 = 107, just within the limit. One
  // more character in the folder makes 108 and sends the path to the fallback places.
  EXPECT_EQ(settings.LocalSocketFolder(in), settings.singleUserFolder);
  settings.singleUserFolder = "/" + std::string(89, 'a');
  char name[32];
  // The fallback name carries a hash of the home folder, so that two homes sharing one temporary
  // place do not share a socket folder. It takes 16 characters and the terminator, well inside the
  // buffer.
  std::snprintf(name, sizeof name, "tabulon-%08x", static_cast<unsigned>(ElfHash(in.canonicalHome)));
  EXPECT_EQ(settings.LocalSocketFolder(in), std::string("/run/user/1000/") + name);
  in.xdgRuntimeDir = "";  // empty: skipped
  EXPECT_EQ(settings.LocalSocketFolder(in), std::string("/var/tmp/") + name);
  in.tmpDir = "relative/tmp";  // relative: skipped
  EXPECT_EQ(settings.LocalSocketFolder(in), std::string("/tmp/") + name);
  in.tmpDir.reset();
  // The trailing slash must not be doubled in the result.
  in.systemTemp = "/tmp/";
  EXPECT_EQ(settings.LocalSocketFolder(in), std::string("/tmp/") + name);
  // Another home gets another folder.
  in.canonicalHome = "/home/ops/other-home";
  // The setting is still the overlong absolute path, so the home's hash is all that can tell the
  // two results apart.
  EXPECT_NE(settings.LocalSocketFolder(in), std::string("/tmp/") + name);
}

TEST(NetSettingsTest, PreparingTheLocalSocketFolderRefusesAnotherModeALinkOrAFileNamingTheSetting) {
  test::TempDir dir;
  std::string error;
  const std::string folder = dir.file("run");
  EXPECT_FALSE(PrepareLocalSocketFolder(folder, false, error));  // a client never makes it
  EXPECT_NE(error.find("single_user_folder"), std::string::npos);
  ASSERT_TRUE(PrepareLocalSocketFolder(folder, true, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps the set-ID and sticky bits too, so the mode has to be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(PrepareLocalSocketFolder(folder, false, error));

  ::chmod(folder.c_str(), 0750);
  // Being allowed to create the folder does not mean being allowed to repair it: an existing
  // folder with another mode is an error.
  EXPECT_FALSE(PrepareLocalSocketFolder(folder, true, error));
  EXPECT_NE(error.find("mode 0750"), std::string::npos) << error;
  EXPECT_NE(error.find("single_user_folder"), std::string::npos);

  const std::string link = dir.file("link");
  std::filesystem::create_directory_symlink(folder, link);
  ::chmod(folder.c_str(), 0700);
  // The target has its mode 0700 back, so the link itself is the only reason left to refuse.
  EXPECT_FALSE(PrepareLocalSocketFolder(link, true, error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

  // A folder of another owner, which only a privileged run can make.
  if (os::EffectiveUserId() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(PrepareLocalSocketFolder(folder, false, error));
    EXPECT_NE(error.find("owner 65534"), std::string::npos) << error;
    EXPECT_NE(error.find("single_user_folder"), std::string::npos);
    // Giving the folder back to root shows that the owner alone caused the refusal.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    EXPECT_TRUE(PrepareLocalSocketFolder(folder, false, error)) << error;
  }

  const std::string file = dir.file("file");
  std::ofstream(file) << "x";
  EXPECT_FALSE(PrepareLocalSocketFolder(file, true, error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;

  // 101 characters of folder plus 18 for the slash and socket name make 119, over the 107 that
  // fit.
  EXPECT_FALSE(PrepareLocalSocketFolder("/" + std::string(100, 'b'), true, error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

TEST(NetSettingsTest, TheProtocolOptionsOfARunJoinTheSettingsAndTheStoredValues) {
  TkvNetSettings settings;
  settings.bindAddress = "127.0.0.1";
  // Set to 0 explicitly, which has to win over the stored TCP port rather than count as unset.
  settings.tcpPort = 0;
  settings.ipxEmulation = true;
  TkvStoredNetSettings stored;
  stored.KAInterval = 0;         // clamped to 1
  stored.KARetries = 10'000'000;  // clamped to 3 600 000
  stored.LstMsgIntvl = 20000;
  stored.TCPInterface = -1;
  const TkvProtocolOptions options = ProtocolOptionsFor(settings, stored, "/home/ops/h");
  EXPECT_EQ(options.ports.tcp, 0);
  EXPECT_EQ(options.bindAddress, "127.0.0.1");
  EXPECT_EQ(options.interfaceIndex, -1);
  EXPECT_TRUE(options.ipxEmulation);
  EXPECT_EQ(options.keepAlive.intervalMs, 1u);
  EXPECT_EQ(options.keepAlive.retries, 3'600'000u);
  EXPECT_EQ(options.keepAlive.lastMessageIntervalMs, 20000u);
  // Compared with the settings' own answer, not a literal path, so the folder rule is stated in
  // one place.
  EXPECT_EQ(options.localSocketFolder, settings.LocalSocketFolder("/home/ops/h"));
}

}  // namespace
}  // namespace tabulon
