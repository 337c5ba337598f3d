/*
 * Turns folder and file names into canonical paths and decides which of them may be used. The two
 * Canonical functions share one order: refuse bad characters in the raw name, let the
 * configuration normalise it, check shape and length, then check where it lies. Their output
 * string is written only on success, so a refused caller keeps its old value. FolderIdentity and
 * SameFolder compare folders, by path first and by device and inode second.
 */
#include "engine/path_policy.h"

#include "base/result_codes.h"
#include "engine/server_configuration.h"
#include "os/file_system.h"

namespace tabulon {

namespace {

bool HasUnsafeCharacter(std::string_view path) {
  for (const char c : path) {
    // Without the cast, bytes from 0x80 up (UTF-8 text) would be negative where char is signed,
    // and would count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '*' || c == '?') return true;
  }
  return false;
}

bool HasParentStep(std::string_view path) {
  std::size_t start = 0;
  // Only a whole part counts: "/a/.." is cut into "", "a" and "..", while "a..b" is one harmless
  // part. An end of path sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

TkvFolderIdentity FolderIdentity(os::TkvFileSystem& fileSystem, const std::string& folder) {
  const std::string path = folder.empty() ? std::string(".") : folder;
  TkvFolderIdentity identity;
  identity.canonical = fileSystem.Canonical(path);
  os::TkvFileInfo info;
  if (fileSystem.Info(path, info).ok() && info.isFolder) {
    identity.hasFileId = true;
    identity.device = info.device;
    identity.inode = info.inode;
  }
  return identity;
}

bool SameFolder(const TkvFolderIdentity& a, const TkvFolderIdentity& b) {
  if (a.canonical == b.canonical) return true;
  // Both flags are needed: two folders that could not be read both carry device 0 and inode 0 and
  // would otherwise match.
  return a.hasFileId && b.hasFileId && a.device == b.device && a.inode == b.inode;
}

std::int32_t CanonicalDatabasePath(const TkvServerConfiguration& configuration, std::string_view path, bool confine,
                                   std::span<const std::string> aliasFolders, std::string& canonical) {
  if (path.empty() || HasUnsafeCharacter(path)) return result::AliasDirectoryMissing;
  std::string normal = configuration.NormalPath(std::string(path));
  if (normal.empty() || normal.front() != '/' || HasParentStep(normal) ||
      normal.size() > TkvAliasItem::kMaxPathLength) {
    return result::AliasDirectoryMissing;
  }
  if (confine && !configuration.IsInsideDataRoots(normal)) {
    // Outside the data roots the match is exact: an alias on /srv/a admits /srv/a but not
    // /srv/a/b.
    bool registered = false;
    for (const std::string& folder : aliasFolders) {
      if (!folder.empty() && configuration.NormalPath(folder) == normal) {
        registered = true;
        break;
      }
    }
    if (!registered) return result::AliasDirectoryMissing;
  }
  canonical = std::move(normal);
  return result::Success;
}

std::int32_t CanonicalFileBlobPath(const TkvServerConfiguration& configuration, std::string_view name,
                                   std::string& canonical) {
  constexpr std::size_t kMaxName = 255;
  if (name.empty() || HasUnsafeCharacter(name)) return result::FileBlobOpenFailed;
  std::string normal = configuration.NormalPath(std::string(name));
  if (normal.empty() || normal.front() != '/' || HasParentStep(normal) || normal.size() > kMaxName) {
    return result::FileBlobOpenFailed;
  }
  if (!configuration.IsInsideFileBlobRoots(normal)) return result::FileBlobOpenFailed;
  if (configuration.IsConfigurationFolder(os::FolderOf(normal))) return result::FileBlobOpenFailed;
  const std::string file = os::NameOf(normal);
  const std::size_t dot = file.rfind('.');
  if (dot != std::string::npos) {
    std::string extension = file.substr(dot + 1);
    // Upper-cases ASCII letters only, whatever the locale: "kv2" becomes "KV2".
    for (char& c : extension) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (extension == "KV2" || extension == "KV$") return result::FileBlobOpenFailed;
  }
  canonical = std::move(normal);
  return result::Success;
}

bool IsExistingFolder(const TkvServerConfiguration& configuration, const std::string& canonical) {
  if (canonical.empty() || canonical.find_first_of("*?") != std::string::npos) return false;
  os::TkvFileInfo info;
  return configuration.FileSystem().Info(canonical, info).ok() && info.isFolder;
}

}  // namespace tabulon
