#include "net/net_settings.h"

namespace tabulon {

std::span<const TkvIniKey> NetSettingKeys() {
  static constexpr TkvIniKey kKeys[] = {{kNetSection, kMaxMessageBytesKey}};
  return kKeys;
}

TkvNetSettings ReadNetSettings(const TkvIniFile& ini, std::vector<std::string>* problems) {
  TkvNetSettings settings;
  const std::size_t before = ini.Problems().size();
  settings.maxMessageBytes = static_cast<std::size_t>(
      ini.GetInt(kNetSection, kMaxMessageBytesKey, static_cast<std::int64_t>(TkvNetSettings::kDefaultMaxMessageBytes),
                 static_cast<std::int64_t>(TkvNetSettings::kMinMaxMessageBytes),
                 static_cast<std::int64_t>(TkvNetSettings::kMaxMaxMessageBytes)));
  if (problems != nullptr) {
    const std::vector<std::string>& noted = ini.Problems();
    problems->insert(problems->end(), noted.begin() + static_cast<std::ptrdiff_t>(before), noted.end());
  }
  return settings;
}

}  // namespace tabulon
