// Which folders a client may name. A path that reaches the engine from a
// client ("DatabaseOpenNoAlias", a client's alias add, change or modify) is
// put in canonical form (the real path of its longest existing prefix plus
// the rest, no "." or ".." left, relative paths taken from the home folder)
// and must then lie at or under a data root or equal the folder of a
// registered alias. Aliases the server registers itself and those an
// operator adds are not confined, but are canonical too. A canonical path
// longer than an alias entry holds is refused, never cut.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tabulon {

namespace os {
class TkvFileSystem;
}
class TkvServerConfiguration;

// Where a folder is: its canonical path and, when the folder could be
// read, its device and inode numbers.
struct TkvFolderIdentity {
  std::string canonical;
  bool hasFileId = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The identity of folder ("" is the working folder).
TkvFolderIdentity FolderIdentity(os::TkvFileSystem& fileSystem, const std::string& folder);

// Whether a and b are the same folder: equal canonical paths, or the same
// device and inode when both are known. The second catches what the
// canonical path cannot (a bind mount, a second mount of one file system).
bool SameFolder(const TkvFolderIdentity& a, const TkvFolderIdentity& b);

// The canonical form of path in canonical; 10018 ("The alias references a
// directory that does not exist.") for an empty path, one with a wildcard,
// a control character, a ".." left over, or a canonical form longer than
// 219 characters, and, when confine is set, for one outside the data roots
// that equals none of aliasFolders (canonical paths).
std::int32_t CanonicalDatabasePath(const TkvServerConfiguration& configuration, std::string_view path, bool confine,
                                   std::span<const std::string> aliasFolders, std::string& canonical);

// The canonical form of the outside file a client names for a file BLOB
// ("AddFileBLOB"), in canonical; 0x3C50 (the open failure of a file BLOB)
// for an empty name, one with a control character or a wildcard, a
// canonical form longer than a BLOB header's name (255 bytes), one outside
// the file BLOB roots, one directly in the configuration folder, and a
// table file or journal (extension "KV2" or "KV$", any case). Relative
// names are taken from the home folder. The name is checked again with
// each open of the file, so a component swapped for a link afterwards
// changes the canonical form and is refused.
std::int32_t CanonicalFileBlobPath(const TkvServerConfiguration& configuration, std::string_view name,
                                   std::string& canonical);

// Whether canonical names an existing folder (following links).
bool IsExistingFolder(const TkvServerConfiguration& configuration, const std::string& canonical);

}  // namespace tabulon
