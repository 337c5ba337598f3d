// The names a table swap works with: the files a table of a layout has,
// the smallest free temporary and saved names of a folder, and the run
// record that names them all (txn/table_swap.h). Shared by the rebuilds
// and by "BuildTable" with overwrite. Callers hold the table list's write
// lock, so that no other operation of this engine makes files meanwhile
// (and the folder's lock file keeps other processes out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"
#include "storage/data_dictionary.h"
#include "txn/swap_record.h"

namespace tabulon {

// "KV2" and the extension of every further file of the layout.
std::vector<std::string> LayoutExtensions(const TkvDataDictionary& layout);

// The names of the folder's entries (empty when it cannot be listed).
std::vector<std::string> FolderEntryNames(os::TkvFileSystem& fileSystem, const std::string& folder);

// The name of the folder's file that name names without regard to case, as
// stored; name itself when there is none.
std::string StoredFileName(os::TkvFileSystem& fileSystem, const std::string& folder, const std::string& name);

// A temporary table name for a layout: prefix and the smallest number for
// which no file of that layout, no run record, and no name another run
// record of the folder names exists (txn/table_swap.h).
std::string FreeTemporaryName(os::TkvFileSystem& fileSystem, const std::string& folder, std::string_view prefix,
                              const TkvDataDictionary& layout);

// The same for the name the files sourceFiles take aside.
std::string FreeSavedName(os::TkvFileSystem& fileSystem, const std::string& folder, std::string_view prefix,
                          const std::vector<std::string>& sourceFiles);

// The run record of exchanging the table whose files are sourceFiles (as
// stored; the first the main file) for the temporary table temporary of
// temporaryLayout, the old files taking the name saved.
TkvSwapRecord MakeSwapRecord(TkvSwapKind kind, const std::vector<std::string>& sourceFiles,
                             const std::string& temporary, const TkvDataDictionary& temporaryLayout,
                             const std::string& saved);

// The saved names of sourceFiles under saved.
std::vector<std::string> SavedFileNames(const std::vector<std::string>& sourceFiles, const std::string& saved);

}  // namespace tabulon
