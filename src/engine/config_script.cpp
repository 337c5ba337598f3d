/*
 * Parses the two start-up script formats into key and value pairs and applies them to the server's
 * general settings. ParseAliasScript and ParseScriptFile share the line splitter and SplitPair but
 * differ in separator, trimming and sections. ApplyScript then feeds the pairs one by one to
 * ApplyScriptPair, which finds the setting by its upper-cased key and treats an unknown key as an
 * alias name. Values that cannot be parsed or lie out of range mostly leave the setting as it was,
 * and nothing is reported.
 */
#include "engine/config_script.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "os/code_page.h"

namespace tabulon {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Works byte by byte in Windows-1252, so accented letters are handled by the code page and not by
// the C locale. The cast to an unsigned byte keeps values from 0x80 up from turning negative.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(os::Cp1252Upper(static_cast<std::uint8_t>(c)));
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// The lines of a text, without their line ends ("\n", "\r\n" or "\r").
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, so the text must outlive them. The parsers copy what they keep into
  // strings.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Skips the LF of a CR LF pair, which would otherwise count as another, empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Takes a last line that has no line end. A text that does end in one adds no empty line here.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A pair when the separator lies after the first character and before the
// last of a line of more than 2 characters.
std::optional<TkvScriptPair> SplitPair(std::string_view line, char separator) {
  if (line.size() <= 2) return std::nullopt;
  // The search starts at index 1, so a separator in first place belongs to the key. The first one
  // found decides: "a=b=c" gives key "a" and value "b=c", while "ab=" is refused because its
  // separator is the last character.
  const std::size_t at = line.find(separator, 1);
  if (at == std::string_view::npos || at >= line.size() - 1) return std::nullopt;
  return TkvScriptPair{std::string(line.substr(0, at)), std::string(line.substr(at + 1))};
}

// Sets target from a number value within [min, max] (both inclusive).
template <class T>
void SetNumber(std::string_view value, std::int64_t min, std::int64_t max, T& target) {
  // The range is checked in 64 bits before the cast, so a value too large for T is refused instead
  // of wrapping: 4294967296 for a 32-bit target would otherwise become 0. On failure target keeps
  // its value.
  const std::optional<std::int64_t> number = ParseScriptNumber(value);
  if (number && *number >= min && *number <= max) target = static_cast<T>(*number);
}

void SetBoolean(std::string_view value, bool& target) {
  if (const std::optional<bool> flag = ParseScriptBoolean(value)) target = *flag;
}

}  // namespace

// Nothing is trimmed here, so blanks around the ";" become part of the name or the path and count
// towards the length limits.
std::vector<TkvScriptPair> ParseAliasScript(std::string_view text) {
  std::vector<TkvScriptPair> pairs;
  for (std::string_view line : Lines(text)) {
    std::optional<TkvScriptPair> pair = SplitPair(line, ';');
    if (!pair) continue;
    if (pair->key.size() > TkvAliasItem::kMaxNameLength || pair->value.size() > TkvAliasItem::kMaxPathLength) {
      continue;
    }
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::vector<TkvScriptPair> ParseScriptFile(std::string_view text, std::string_view componentName) {
  std::vector<TkvScriptPair> pairs;
  // Starts true so that lines before the first section count. After that each section header
  // switches it on or off, and a section name may occur more than once.
  bool counting = true;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = Trim(raw);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      // The name between the brackets is compared as it stands, so "[ Name ]" with inner blanks
      // does not match "Name".
      counting = EqualsIgnoringCase(line.substr(1, line.size() - 2), componentName);
      continue;
    }
    if (!counting) continue;
    std::optional<TkvScriptPair> pair = SplitPair(line, '=');
    if (!pair) continue;
    // Trim returns a view into the key itself; building a new string first keeps that view valid
    // while the key is replaced.
    pair->key = std::string(Trim(pair->key));
    pair->value = std::string(Trim(pair->value));
    if (pair->key.empty()) continue;
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

// Does not trim. Pairs from ParseScriptFile arrive trimmed, but a value from the alias script with
// a trailing blank, such as "YES ", is not recognised and leaves the setting unchanged.
std::optional<bool> ParseScriptBoolean(std::string_view value) {
  const std::string upper = Upper(value);
  if (upper == "0" || upper == "NO" || upper == "FALSE") return false;
  if (upper == "1" || upper == "YES" || upper == "TRUE") return true;
  return std::nullopt;
}

std::optional<std::int64_t> ParseScriptNumber(std::string_view value) {
  value = Trim(value);
  // std::from_chars accepts a minus sign but not a plus sign, so the plus is removed by hand.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The end test refuses trailing text such as "12k"; the error test refuses numbers beyond 64
  // bits.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

std::int32_t ParseScriptPriority(std::string_view value) {
  const std::string upper = Upper(value);
  if (upper == "LOWEST") return -2;
  if (upper == "BELOW NORMAL" || upper == "BELOWNORMAL") return -1;
  if (upper == "NORMAL") return 0;
  if (upper == "ABOVE NORMAL" || upper == "ABOVENORMAL") return 1;
  if (upper == "HIGHEST") return 2;
  // Unknown text gives a real value and not "nothing", so a misspelt PRIORITY resets the priority
  // to 0 where other settings would keep theirs.
  return 0;
}

// The named settings are tested before the alias branch, so a script cannot create an alias
// called, say, "READONLY": that key always goes to the setting, even when its value is a path.
void ApplyScriptPair(const TkvScriptPair& pair, TkvScriptContext& context) {
  TkvGeneralSettings& g = context.general;
  const std::string key = Upper(pair.key);
  const std::string_view value = pair.value;
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

  if (key == "SERVERNAME") {
    // A name that is too long is cut to the limit, not refused. An empty value cannot come from
    // the parsers, because SplitPair wants text after the separator.
    g.ServerName = std::string(value.substr(0, TkvGeneralSettings::kMaxServerNameLength));
  } else if (key == "MAXRAM") {
    SetNumber(value, 1, std::numeric_limits<std::uint32_t>::max(), g.MaxRAM);
  } else if (key == "USESINGLEUSER") {
    SetBoolean(value, g.UseSingleUser);
  } else if (key == "USEIPXSPX") {
    SetBoolean(value, g.UseIPXSPX);
  } else if (key == "USETCPIP") {
    SetBoolean(value, g.UseTCPIP);
  } else if (key == "USELOGIN") {
    SetBoolean(value, g.IsSecure);
  } else if (key == "AUTOUPSERVER") {
    SetBoolean(value, g.AutoUp);
  } else if (key == "AUTOMINIMIZE") {
    SetBoolean(value, g.AutoMini);
  } else if (key == "IPXSPXLFB") {
    SetBoolean(value, g.IPXSPXLFB);
  } else if (key == "TCPIPLFB") {
    SetBoolean(value, g.TCPIPLFB);
  } else if (key == "ALLOWENCRYPT") {
    SetBoolean(value, g.UseEncrypt);
  } else if (key == "READONLY") {
    // The engine's logging follows ReadOnly through the configuration.
    SetBoolean(value, g.ReadOnly);
  } else if (key == "LASTMSGINTVAL") {
    SetNumber(value, 1000, 86'400'000, g.LstMsgIntvl);
  } else if (key == "ALIVEINTERVAL") {
    SetNumber(value, 1000, 86'400'000, g.KAInterval);
  } else if (key == "ALIVERETRIES") {
    SetNumber(value, 1, 100, g.KARetries);
  } else if (key == "PRIORITY") {
    g.Priority = ParseScriptPriority(value);
  } else if (key == "DELETESCRIPT") {
    // The key is matched in both scripts but acts only in the script file. In the alias script it
    // is swallowed here and does not fall through to become an alias.
    if (context.scriptFile) SetBoolean(value, context.deleteScript);
  } else if (key == "TCPINTERFACE") {
    SetNumber(value, kInt32Min, kInt32Max, g.TCPInterface);
  } else if (key == "NOAUTOSAVECFG") {
    SetBoolean(value, g.NoAutoSaveCfg);
  } else if (key == "TEMPSTORESIZE") {
    SetNumber(value, 1, 2048, g.TempStoreSize);
  } else if (key == "COLLECTENABLD") {
    SetBoolean(value, g.CollectEnabld);
  } else if (key == "COLLECTFREQ") {
    // Both bounds are exclusive.
    SetNumber(value, 30'001, 3'599'999, g.CollectFreq);
  } else if (context.setAlias) {
    // The lengths are checked again because ParseScriptFile, unlike ParseAliasScript, sets no
    // limit. The alias receives pair.key in its original case, not the upper-cased copy used for
    // matching.
    if (pair.key.empty() || pair.key.size() > TkvAliasItem::kMaxNameLength) return;
    if (value.empty() || value.size() > TkvAliasItem::kMaxPathLength) return;
    context.setAlias(pair.key, std::string(value));
  }
}

void ApplyScript(const std::vector<TkvScriptPair>& pairs, TkvScriptContext& context) {
  // Pairs are applied in order, so for a repeated setting the last valid value wins. A pair that
  // is ignored does not stop the ones after it.
  for (const TkvScriptPair& pair : pairs) ApplyScriptPair(pair, context);
}

}  // namespace tabulon
