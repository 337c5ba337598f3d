/*
 * Checks that a folder is open to the effective user alone, making it first if asked, and reads
 * the user id and environment variables. The checks run from link to type, owner and mode, and the
 * first that fails decides the answer.
 */
#include "os/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tabulon::os {

TkvPrivateFolderCheck CheckPrivateFolder(const std::string& path, bool create, std::string& detail) {
  detail.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      detail = std::strerror(errno);
      return TkvPrivateFolderCheck::Failed;
    }
    if (!create) return TkvPrivateFolderCheck::Missing;
    // EEXIST means something appeared at the path since the lstat; it is not an error here,
    // because the checks below judge whatever is there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      detail = std::strerror(errno);
      return TkvPrivateFolderCheck::Failed;
    }
    if (::lstat(path.c_str(), &st) != 0) {
      detail = std::strerror(errno);
      return TkvPrivateFolderCheck::Failed;
    }
    // mkdir's mode passes the umask; a folder just made is ours to set.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
      if (::chmod(path.c_str(), 0700) != 0 || ::lstat(path.c_str(), &st) != 0) {
        detail = std::strerror(errno);
        return TkvPrivateFolderCheck::Failed;
      }
    }
  }
  if (S_ISLNK(st.st_mode)) return TkvPrivateFolderCheck::Link;
  if (!S_ISDIR(st.st_mode)) return TkvPrivateFolderCheck::NotFolder;
  if (st.st_uid != ::geteuid()) {
    detail = "owner " + std::to_string(st.st_uid);
    return TkvPrivateFolderCheck::OtherOwner;
  }
  // The mask includes the setuid, setgid and sticky bits, so a folder with mode 2700 is refused
  // too and reported as "mode 2700".
  if ((st.st_mode & 07777) != 0700) {
    char text[16];
    std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
    detail = text;
    return TkvPrivateFolderCheck::WrongMode;
  }
  return TkvPrivateFolderCheck::Ok;
}

std::uint32_t EffectiveUserId() { return static_cast<std::uint32_t>(::geteuid()); }

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing yields an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tabulon::os
