// Folders only the server's user may enter (mode 0700, owned by the
// process's effective user, not a symbolic link), for the local sockets,
// and the process's environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tabulon::os {

enum class TkvPrivateFolderCheck : std::uint8_t {
  Ok,          // a real folder of this user with mode 0700
  Missing,     // nothing there (and create was false)
  NotFolder,   // a file, a socket, ...
  Link,        // a symbolic link (never followed)
  OtherOwner,  // owned by another user
  WrongMode,   // permission bits other than 0700
  Failed,      // the folder could not be made or looked at
};

// Looks at path without following a link there; with create, a missing
// folder is made with mode 0700 (its parent must exist). detail says what
// was found ("mode 0755", "owner 1001", the system's error text).
TkvPrivateFolderCheck CheckPrivateFolder(const std::string& path, bool create, std::string& detail);

// The process's effective user id.
std::uint32_t EffectiveUserId();

// The value of an environment variable; nothing when unset.
std::optional<std::string> EnvironmentVariable(const std::string& name);

}  // namespace tabulon::os
