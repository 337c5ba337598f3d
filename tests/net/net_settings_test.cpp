// The [net] settings of tabulon.ini.
#include <gtest/gtest.h>

#include "base/ini_file.h"
#include "net/net_settings.h"

namespace tabulon {
namespace {

TEST(NetSettingsTest, MaxMessageBytesHasItsDefaultAndItsRange) {
  std::vector<std::string> problems;
  EXPECT_EQ(ReadNetSettings(TkvIniFile{}, &problems).maxMessageBytes, std::size_t{64} << 20);
  EXPECT_TRUE(problems.empty());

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
    problems.clear();
    EXPECT_EQ(ReadNetSettings(ini, &problems).maxMessageBytes, c.expected) << c.value;
    EXPECT_EQ(problems.size(), c.problem ? 1u : 0u) << c.value;
  }
  EXPECT_TRUE(HasIniKey(NetSettingKeys(), "NET", "MAX_MESSAGE_BYTES"));
}

}  // namespace
}  // namespace tabulon
