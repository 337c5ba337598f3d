// User-defined index libraries: shared objects named in the configuration
// whose build-key and compare-key routines give the keys of user-defined
// indexes (the C interface is storage/user_index_abi.h).
//
// A library is loaded with every symbol bound at once and kept local to
// itself. The routines handed out keep their library loaded: it is
// unloaded when the last table (or compare data) using them lets go.
#pragma once

#include <memory>
#include <string>

#include "storage/data_dictionary.h"

namespace tabulon {

class TkvUserIndexLibrary {
 public:
  // The routines buildKeyName and compareKeyName of the library at path.
  // Null, with the loader's reason in error, when the library cannot be
  // loaded or either routine is missing (or a name is empty).
  static std::shared_ptr<const TkvUserKeyRoutines> Resolve(const std::string& path, const std::string& buildKeyName,
                                                           const std::string& compareKeyName, std::string& error);

  // Where a library named in the configuration is loaded from: a name with
  // a "/" as it is (relative to the working folder when it does not start
  // with one), a bare name from folder, never from the system's search
  // path, so that a configuration entry cannot pick up an unrelated
  // library of the same name.
  static std::string LibraryPath(const std::string& name, const std::string& folder);
};

}  // namespace tabulon
