/*
 * Turns the INI file of the home folder, command-line overrides and the environment into the
 * option structures the server engine starts with. LoadBuildSettings loads the file, writes the
 * overrides into the same TkvIniFile and hands it to ReadBuildSettings, so both origins pass the
 * same checks. A value that fails a check leaves its default in place and adds a line to the
 * problem list; it does not stop the start. The initial password takes its own path through
 * ReadInitialPassword, which wipes the text and passes on a hash. The two OptionsFor functions at
 * the end copy settings and hash into the engine's options.
 */
#include "engine/build_settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/elf_hash.h"
#include "engine/server_engine.h"
#include "base/ini_file.h"
#include "os/code_page.h"
#include "os/collation.h"
#include "os/file_system.h"
#include "storage/scramble.h"

namespace tabulon {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only a leading '/' counts as absolute; any other path is joined to home. With an empty home the
// base is ".", so the result then depends on the working directory.
std::string Absolute(const std::string& path, const std::string& home) {
  if (!path.empty() && path.front() == '/') return path;
  return os::JoinPath(home.empty() ? "." : home, path);
}

// The limit of 31 counts bytes. The cast matters where char is signed: without it, bytes from 0x80
// up would be negative, compare below 0x20 and be refused as control characters.
bool ValidUserId(std::string_view id) {
  if (id.empty() || id.size() > 31) return false;
  for (char c : id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Has to stay in step with the keys ReadBuildSettings looks up. ApplySettingOverrides refuses an
// override whose key is not in its known list, and callers build that list from this table.
constexpr TkvIniKey kBuildSettingKeys[] = {
    {kEngineSection, kDataRootsKey},        {kEngineSection, kFileBlobRootsKey},
    {kEngineSection, kAdminUserIdKey},
    {kEngineSection, kAdminPasswordFileKey}, {kStorageSection, kCollationLocaleKey},
    {kStorageSection, kScrambleSeedsKey},   {kStorageSection, kConfigScrambleSeedsKey},
    {kSqlSection, kSqlTraceFileKey},
};

// Wipes a secret before its memory is given back.
void Wipe(std::string& text) {
  // The volatile pointer keeps the compiler from dropping these writes as dead stores. Only the
  // current size() bytes are cleared, so a caller that shortens a secret must clear the cut-off
  // part first.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// Consumes the secret: the caller's string is empty afterwards whether or not the conversion
// succeeds. On success source and hash are set together; on failure source stays None and hash
// stays empty, so the two agree.
TkvInitialPassword FromSecret(std::string& secret, TkvPasswordSource source, const std::string& where) {
  TkvInitialPassword out;
  std::string stored;
  // The hash is taken over Windows-1252 bytes, so the conversion has to come first. An "é" is the
  // two bytes C3 A9 in UTF-8 but the single byte E9 here, and the two forms would be hashed as
  // different input.
  const os::TkvCodePageResult converted = os::Utf8ToCp1252(secret, stored);
  Wipe(secret);
  if (!converted.ok) {
    Wipe(stored);
    out.note = "The initial administrator password from " + where +
               " is not valid UTF-8 or has characters outside Windows-1252; it is ignored.";
    return out;
  }
  out.source = source;
  out.hash = ElfHash(stored);
  Wipe(stored);
  out.note = "The initial administrator password is taken from " + where + ".";
  return out;
}

}  // namespace

// Takes one word per pass, up to the next comma. For "0x1F, 2,3,4" the parts are 1F, 2, 3 and 4,
// giving {0x1F, 2, 3, 4}.
std::optional<std::array<std::uint32_t, 4>> ParseSeeds(std::string_view text) {
  std::array<std::uint32_t, 4> seeds{};
  std::size_t count = 0;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view part = Trim(text.substr(0, comma));
    // std::from_chars does not accept a "0x" prefix in base 16, so it is removed here. A bare "0x"
    // is left alone and fails below, where parsing stops at the x.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) part.remove_prefix(2);
    // Eight hex digits are the most that fit 32 bits. The count test comes before the store, so a
    // fifth word is refused instead of being written past the array. An empty part, as after a
    // trailing comma, is refused too.
    if (part.empty() || part.size() > 8 || count == seeds.size()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    // Comparing end catches trailing text: for "12G4" from_chars reads 12 without error but stops
    // at the G.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    seeds[count++] = value;
    // Must leave before the remove_prefix below: npos + 1 wraps to 0, so the same last word would
    // be read again.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (count != seeds.size()) return std::nullopt;
  return seeds;
}

// Zero-padded to eight upper-case digits, so the result can be read back by ParseSeeds with the
// same values. The buffer holds eight digits and the terminating null.
std::string FormatSeeds(const std::array<std::uint32_t, 4>& seeds) {
  std::string out;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08X", seeds[i]);
    if (i > 0) out += ',';
    out += word;
  }
  return out;
}

TkvBuildSettings ReadBuildSettings(const TkvIniFile& ini, const std::string& homeFolder,
                                   std::vector<std::string>* problems) {
  auto note = [&](std::string text) {
    if (problems != nullptr) problems->push_back(std::move(text));
  };
  TkvBuildSettings settings;
  settings.homeFolder = homeFolder;

  // Splits at colons and skips blank parts, so "a::b:" gives just a and b. A text of nothing but
  // colons and blanks gives an empty list, which the callers below treat as no value.
  const auto folders = [&](std::string_view text) {
    std::vector<std::string> out;
    while (true) {
      const std::size_t colon = text.find(':');
      const std::string_view part = Trim(text.substr(0, colon));
      if (!part.empty()) out.push_back(Absolute(std::string(part), homeFolder));
      if (colon == std::string_view::npos) break;
      text.remove_prefix(colon + 1);
    }
    return out;
  };
  if (std::optional<std::string> roots = ini.Get(kEngineSection, kDataRootsKey)) {
    settings.dataRoots = folders(*roots);
    if (settings.dataRoots.empty()) note("[engine] data_roots names no folder; using the home folder");
  }
  // Covers both a missing key and a list without folders, so dataRoots holds at least one entry
  // from here on. fileBlobRoots, in contrast, may stay empty, which has its own meaning.
  if (settings.dataRoots.empty()) settings.dataRoots.push_back(homeFolder.empty() ? "." : homeFolder);
  if (std::optional<std::string> roots = ini.Get(kEngineSection, kFileBlobRootsKey)) {
    settings.fileBlobRoots = folders(*roots);
    if (settings.fileBlobRoots.empty()) {
      note("[engine] file_blob_roots names no folder; using the data roots and the alias folders");
    }
  }

  if (std::optional<std::string> id = ini.Get(kEngineSection, kAdminUserIdKey)) {
    if (ValidUserId(*id)) {
      settings.adminUserId = *id;
    } else {
      note("[engine] admin_user_id: \"" + *id + "\" is not 1 to 31 printable characters; using ADMIN");
    }
  }
  settings.adminPasswordFile =
      Absolute(ini.GetString(kEngineSection, kAdminPasswordFileKey, kDefaultAdminPasswordFile), homeFolder);

  if (std::optional<std::string> locale = ini.Get(kStorageSection, kCollationLocaleKey)) {
    // A locale ICU does not know (or cannot open) would stop every start;
    // like every other value that cannot be understood, it falls back to
    // the default and is reported.
    std::string why;
    if (locale->empty()) {
      // the default
    } else if (os::TkvCollator::Create(*locale, os::TkvCollationStrength::Tertiary, why) != nullptr) {
      settings.storage.collationLocale = *locale;
    } else {
      constexpr std::size_t kShown = 64;
      // The value is cut to 64 bytes before escaping, so the cut cannot fall inside an escape
      // sequence, and a very long value cannot flood the problem line.
      std::string shown = os::EscapeControls(std::string_view(*locale).substr(0, kShown));
      if (locale->size() > kShown) shown += "...";
      note("[storage] collation_locale: \"" + shown + "\" is not a locale the collation library can open; using " +
           settings.storage.collationLocale);
    }
  }
  // The target is assigned only after all four words have parsed, so a bad list never leaves a mix
  // of new and default seeds. A missing key is not reported.
  auto readSeeds = [&](std::string_view key, std::array<std::uint32_t, 4>& target) {
    std::optional<std::string> text = ini.Get(kStorageSection, key);
    if (!text) return;
    if (std::optional<std::array<std::uint32_t, 4>> seeds = ParseSeeds(*text)) {
      target = *seeds;
    } else {
      note("[storage] " + std::string(key) + ": \"" + *text + "\" is not four hex words; using the default");
    }
  };
  readSeeds(kScrambleSeedsKey, settings.storage.firstPadSeeds);
  readSeeds(kConfigScrambleSeedsKey, settings.storage.secondPadSeeds);
  settings.txn = ReadTxnSettings(ini, problems);
  // An empty value switches the trace off.
  const std::string trace = ini.GetString(kSqlSection, kSqlTraceFileKey, kDefaultSqlTraceFile);
  // An empty value must not go through Absolute, which would join it to the home folder and lose
  // the meaning "no trace".
  settings.sqlTraceFile = trace.empty() ? std::string() : Absolute(trace, homeFolder);
  return settings;
}

std::span<const TkvIniKey> BuildSettingKeys() { return kBuildSettingKeys; }

void ApplySettingOverrides(TkvIniFile& ini, std::span<const std::string> overrides,
                           std::span<const TkvIniKey> knownKeys, std::vector<std::string>& problems) {
  for (const std::string& text : overrides) {
    // The first dot and the first equals sign divide the text, so the value may contain both:
    // "engine.data_roots=/a=b.c" gives the value "/a=b.c".
    const std::size_t dot = text.find('.');
    const std::size_t equals = text.find('=');
    // The last test covers an empty key and an equals sign before the dot. "a.=x" has dot 1 and
    // equals 2; "a=b.c" has dot 3 and equals 1. An empty value passes, as in "sql.trace_file=".
    if (dot == std::string::npos || equals == std::string::npos || dot == 0 || dot + 1 >= equals) {
      problems.push_back("setting override \"" + text + "\" is not section.key=value; ignored");
      continue;
    }
    const std::string section(Trim(std::string_view(text).substr(0, dot)));
    const std::string key(Trim(std::string_view(text).substr(dot + 1, equals - dot - 1)));
    const std::string value(Trim(std::string_view(text).substr(equals + 1)));
    if (!HasIniKey(knownKeys, section, key)) {
      problems.push_back("setting override \"" + section + "." + key + "\" names no setting; ignored");
      continue;
    }
    if (!ini.Set(section, key, value)) problems.push_back("setting override for " + section + "." + key + " refused");
  }
}

TkvBuildSettings LoadBuildSettings(os::TkvFileSystem& fileSystem, const std::string& homeFolder,
                                   std::span<const std::string> overrides, std::span<const TkvIniKey> knownKeys,
                                   std::vector<std::string>& problems) {
  TkvIniFile ini;
  std::string error;
  const std::string path = os::JoinPath(homeFolder.empty() ? "." : homeFolder, kBuildSettingsFileName);
  if (!TkvIniFile::Load(fileSystem, path, ini, error)) {
    problems.push_back(path + " cannot be read (" + error + "); using the defaults");
    // Drops whatever a failed load may have left behind, so that the overrides below are applied
    // to an empty set of keys.
    ini = TkvIniFile{};
  }
  for (const std::string& problem : ini.Problems()) problems.push_back(path + ": " + problem);
  ApplySettingOverrides(ini, overrides, knownKeys, problems);
  return ReadBuildSettings(ini, homeFolder, &problems);
}

bool ApplyStorageSettings(const TkvBuildSettings& settings, std::string& error) {
  // The order matters: RefreshScramblePads takes no seeds itself, so the new settings must be
  // stored first. When they are refused, the pads are not refreshed.
  if (!SetStorageSettings(settings.storage, error)) return false;
  RefreshScramblePads();
  return true;
}

// Each check that fails returns a result with source None, no hash and a note giving the reason.
TkvInitialPassword ReadInitialPassword(os::TkvFileSystem& fs, const TkvBuildSettings& settings,
                                       std::optional<std::string> environmentValue) {
  // A value that is not empty decides the outcome alone: if FromSecret cannot convert it, the
  // password file is not tried. A variable set to an empty text counts as unset.
  if (environmentValue && !environmentValue->empty()) {
    return FromSecret(*environmentValue, TkvPasswordSource::Environment,
                      "the environment variable " + std::string(kAdminPasswordEnvironment));
  }
  if (environmentValue) Wipe(*environmentValue);

  TkvInitialPassword none;
  const std::string& path = settings.adminPasswordFile;
  if (path.empty() || !fs.Exists(path)) {
    none.note = "No initial administrator password is set (neither " + std::string(kAdminPasswordEnvironment) +
                " nor " + (path.empty() ? std::string("a password file") : path) + ").";
    return none;
  }
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadOnly;
  options.share = os::TkvFileShare::Shared;
  options.create = os::TkvFileCreate::OpenExisting;
  options.noFollow = true;
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> file = fs.Open(path, options, status);
  if (file == nullptr) {
    none.note = "The password file " + path + " cannot be opened (" + os::ErrorText(status.error) +
                "; links are not followed); no initial administrator password is set.";
    return none;
  }
  os::TkvFileInfo info;
  if (!fs.Info(path, info).ok() || info.isFolder) {
    none.note = "The password file " + path + " is not a file; no initial administrator password is set.";
    return none;
  }
  // The octal mask 077 selects the group and other bits. Mode 0640 leaves 040 and is refused; 0600
  // leaves 0 and passes.
  if ((info.mode & 077) != 0) {
    none.note = "The password file " + path +
                " may be read by others (its mode must be 0600 or stricter); it is ignored and no initial "
                "administrator password is set.";
    return none;
  }
  std::uint64_t size = 0;
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (!file->Size(size).ok() || size > kMaxPasswordFileSize) {
    none.note = "The password file " + path + " is too large or unreadable; no initial administrator password is set.";
    return none;
  }
  std::string secret(static_cast<std::size_t>(size), '\0');
  const os::TkvIoStatus read = file->Read(0, {reinterpret_cast<std::byte*>(secret.data()), secret.size()});
  file->Close();
  if (!read.ok()) {
    Wipe(secret);
    none.note = "The password file " + path + " cannot be read; no initial administrator password is set.";
    return none;
  }
  // A read may deliver fewer bytes than the size reported; without this the zero bytes of the
  // buffer's tail would become part of the password.
  secret.resize(read.bytes);
  const std::size_t end = secret.find_first_of("\r\n");
  if (end != std::string::npos) {
    // The rest of the file is overwritten before the resize, because the later Wipe reaches only
    // the bytes still inside the string. For "abc", CR, LF, "xyz" end is 3, bytes 3 to 7 are
    // zeroed and "abc" remains. Blanks around the password are kept as part of it.
    for (std::size_t i = end; i < secret.size(); ++i) secret[i] = 0;
    secret.resize(end);
  }
  if (secret.empty()) {
    none.note = "The password file " + path + " holds no password; no initial administrator password is set.";
    return none;
  }
  return FromSecret(secret, TkvPasswordSource::File, "the password file " + path);
}

TkvInitialPassword ReadInitialPassword(os::TkvFileSystem& fs, const TkvBuildSettings& settings) {
  std::optional<std::string> value;
  // A null from getenv means the variable is unset and leaves value empty. The key is copied into
  // a std::string because getenv needs a null-terminated name, which a string_view does not
  // promise.
  if (const char* text = std::getenv(std::string(kAdminPasswordEnvironment).c_str())) value = std::string(text);
  return ReadInitialPassword(fs, settings, std::move(value));
}

TkvConfigurationOptions ConfigurationOptionsFor(const TkvBuildSettings& settings, const TkvInitialPassword& password) {
  TkvConfigurationOptions options;
  options.adminUserId = settings.adminUserId;
  // Passed on as it is, so the option stays empty when no password was found.
  options.adminPasswordHash = password.hash;
  options.dataRoots = settings.dataRoots;
  options.fileBlobRoots = settings.fileBlobRoots;
  options.txnSettings = settings.txn;
  return options;
}

TkvServerEngineOptions ServerEngineOptionsFor(const TkvBuildSettings& settings, const TkvInitialPassword& password) {
  TkvServerEngineOptions options;
  options.configDir = settings.homeFolder;
  options.configuration = ConfigurationOptionsFor(settings, password);
  // Has to follow the assignment above, which replaces the whole configuration member and would
  // undo it.
  options.configuration.takeFolderLock = false;
  options.sqlTraceFile = settings.sqlTraceFile;
  return options;
}

}  // namespace tabulon
