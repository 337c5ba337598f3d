/*
 * Loads a shared library and looks up the two routines that build and compare the keys of a
 * user-defined index. LibraryPath turns a configured name into a path, and Resolve takes a path,
 * returning either both routines or null with a reason in the error text. The result shares
 * ownership of the library, so the code behind the function pointers stays mapped while a caller
 * holds it.
 */
#include "engine/user_index_library.h"

#include "os/dynamic_library.h"
#include "os/file_system.h"

namespace tabulon {

namespace {

// What the routines of one resolution keep alive.
struct LoadedRoutines {
  std::shared_ptr<os::TkvDynamicLibrary> library;
  TkvUserKeyRoutines routines;
};

}  // namespace

std::string TkvUserIndexLibrary::LibraryPath(const std::string& name, const std::string& folder) {
  // A slash anywhere counts, so "lib/keys.so" ignores folder, while "keys.so" is joined to it, or
  // to "." when folder is empty.
  if (name.find('/') != std::string::npos) return name;
  return os::JoinPath(folder.empty() ? "." : folder, name);
}

std::shared_ptr<const TkvUserKeyRoutines> TkvUserIndexLibrary::Resolve(const std::string& path,
                                                                       const std::string& buildKeyName,
                                                                       const std::string& compareKeyName,
                                                                       std::string& error) {
  error.clear();
  if (path.empty()) {
    error = "no library is named";
    return nullptr;
  }
  if (buildKeyName.empty() || compareKeyName.empty()) {
    error = "a routine name is empty";
    return nullptr;
  }
  std::shared_ptr<os::TkvDynamicLibrary> library = os::TkvDynamicLibrary::Load(path, error);
  if (library == nullptr) return nullptr;
  auto loaded = std::make_shared<LoadedRoutines>();
  loaded->library = library;
  loaded->routines.buildKey = library->Function<std::remove_pointer_t<TkvUserBuildKeyProc>>(buildKeyName, error);
  if (loaded->routines.buildKey == nullptr) return nullptr;
  loaded->routines.compareKey =
      library->Function<std::remove_pointer_t<TkvUserCompareKeyProc>>(compareKeyName, error);
  // A library with just one of the routines is refused whole, so callers never receive a
  // half-filled record.
  if (loaded->routines.compareKey == nullptr) return nullptr;
  loaded->routines.owner = library;
  // The routines point into the library; the aliasing pointer shares the
  // ownership of the whole record, the library with it.
  return std::shared_ptr<const TkvUserKeyRoutines>(loaded, &loaded->routines);
}

}  // namespace tabulon
