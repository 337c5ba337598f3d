// The two start-up scripts of the server engine's configuration.
//
// The alias script "KVAlias.sc$" in the configuration folder: each line of
// more than 2 characters with a ";" after its first character and before
// its last is a pair key;value (key up to 31 characters, value up to 219;
// longer pairs are skipped).
//
// The script file named on the command line: each line is trimmed; a line
// of more than 2 characters that begins with "[" and ends with "]" starts a
// section, and the lines after it count only when the section's name is
// the engine component's name (without regard to case); lines before the
// first section count. Each counting line of more than 2 characters with
// "=" after its first character and before its last is a pair key=value;
// blanks around the key and the value are dropped.
//
// Both hand every pair, in file order, to one key handler (ApplyScriptPair)
// that sets the general settings or adds an alias. Values out of range and
// unknown keys whose value is no existing folder are ignored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server_configuration.h"

namespace tabulon {

inline constexpr std::string_view kAliasScriptName = "KVAlias.sc$";
// Scripts larger than this are not read.
inline constexpr std::size_t kMaxScriptSize = 1 << 20;

struct TkvScriptPair {
  std::string key;
  std::string value;
  bool operator==(const TkvScriptPair&) const = default;
};

std::vector<TkvScriptPair> ParseAliasScript(std::string_view text);
std::vector<TkvScriptPair> ParseScriptFile(std::string_view text, std::string_view componentName);

// What the key handler works on.
struct TkvScriptContext {
  TkvGeneralSettings& general;
  // Adds (or re-points) the alias name to path, check-disk off, when path
  // names an existing folder the aliases may use.
  std::function<void(const std::string& name, const std::string& path)> setAlias;
  // Whether the pairs come from the script file (where "DELETESCRIPT"
  // counts) rather than the alias script.
  bool scriptFile = false;
  // Set by "DELETESCRIPT" with a true value; cleared by a false one.
  bool deleteScript = false;
};

// Booleans: "0", "NO", "FALSE" and "1", "YES", "TRUE" in any case; anything
// else is nothing.
std::optional<bool> ParseScriptBoolean(std::string_view value);
// A decimal integer (optional sign, surrounding blanks allowed) that fits
// 64 bits; nothing for anything else.
std::optional<std::int64_t> ParseScriptNumber(std::string_view value);
// "LOWEST" -2, "BELOW NORMAL"/"BELOWNORMAL" -1, "NORMAL" 0, "ABOVE NORMAL"/
// "ABOVENORMAL" 1, "HIGHEST" 2, any other text 0.
std::int32_t ParseScriptPriority(std::string_view value);

// The key handler (keys without regard to case).
void ApplyScriptPair(const TkvScriptPair& pair, TkvScriptContext& context);
void ApplyScript(const std::vector<TkvScriptPair>& pairs, TkvScriptContext& context);

}  // namespace tabulon
