/*
 * Turns a file argument into a table's folder, name and data file, opens that table on a buffer
 * manager of its own, and words the failures kvtool reports. ParseTablePath comes first, since
 * TkvOpenTable takes its folder and name as they are. Failure texts pass through DisplayText,
 * which settles their encoding, and FailWith ends the command.
 */
#include "table_access.h"

#include <iostream>

#include "base/exceptions.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "os/process_lock.h"
#include "storage/data_dictionary.h"
#include "txn/txn_settings.h"

namespace tabulon::kvtool {

namespace {

// Room for the pages of a large load or walk; the manager gives clean pages
// back beyond it.
constexpr std::uint64_t kToolRamBytes = 256ull * 1'048'576;

bool HasDataExtension(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] == 'K' || ext[1] == 'k') && (ext[2] == 'V' || ext[2] == 'v') && ext[3] == '2';
}

}  // namespace

// The path is filled only after every check has passed. "music/Songs.kv2" gives folder "music",
// name "Songs" and a data file ending in "Songs.KV2": the extension is written in capitals however
// it was typed.
bool ParseTablePath(std::string_view file, TkvTablePath& path, std::string& why) {
  std::string name = os::NameOf(file);
  if (file.empty() || file.back() == '/' || name.empty()) {
    why = "names no file";
    return false;
  }
  if (HasDataExtension(name)) name.resize(name.size() - 4);
  if (!IsValidTableName(name)) {
    why = "\"" + os::EscapeControls(name) +
          "\" is not a table name (1 to 31 characters, none of \" * . / : < > ? \\ | or control characters)";
    return false;
  }
  path.folder = os::FolderOf(file);
  if (path.folder.empty()) path.folder = ".";
  path.tableName = name;
  path.dataFile = os::JoinPath(path.folder, name + ".KV2");
  return true;
}

std::unique_ptr<TkvBufferManager> MakeBufferManager(const std::string& folder) {
  auto buffers = std::make_unique<TkvBufferManager>(folder);
  buffers->SetMaxRAMBytes(kToolRamBytes);
  return buffers;
}

// The table works on the buffer manager, which is therefore declared first and destroyed last.
TkvOpenTable::TkvOpenTable(const TkvTablePath& path, TkvOpenMode mode, TkvShareMode share)
    : buffers_(MakeBufferManager(path.folder)) {
  table_ = TkvTableStore::Open(*buffers_, path.folder, path.tableName, mode, share);
}

TkvOpenTable::~TkvOpenTable() {
  try {
    Close();
  } catch (...) {
    // A close that fails after the work was reported cannot change it.
  }
}

void TkvOpenTable::Close() {
  if (table_ == nullptr) return;
  // Moved out first, so that a Close that throws leaves table_ null and the destructor does not
  // try again. Table() and Dictionary() must not be used afterwards.
  std::unique_ptr<TkvTableStore> table = std::move(table_);
  table->Close();
}

std::string DisplayText(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // One undecodable sequence makes the whole text Windows-1252: "Caf" and a final byte E9 fails
    // at position 3 and becomes "Café". Plain ASCII comes out the same either way.
    const auto decoded = os::DecodeUtf8(text, pos);
    if (!decoded) return os::Cp1252ToUtf8(text);
    pos += decoded->length;
  }
  return std::string(text);
}

std::string FailureText(const std::exception& e) { return os::EscapeControls(DisplayText(e.what())); }

std::string FolderInUseText(const std::string& folder) {
  return "the folder " + os::EscapeControls(folder) + " is in use by a server or another kvtool (it holds " +
         std::string(kFolderLockName) + "); try again when it has finished";
}

// Only a look at the moment of the call; the lock is not kept, so another process may take the
// folder right after.
bool FolderLockHeld(const std::string& folder) {
  return os::TkvProcessLock::IsHeld(os::JoinPath(folder, std::string(kFolderLockName)));
}

void FailWith(std::string_view command, const std::string& message) {
  // Flushed first, so that output already printed stands before the message when both go to one
  // terminal.
  std::cout.flush();
  std::cerr << "kvtool " << command << ": " << message << "\n";
  ExitWith(kExitError);
}

}  // namespace tabulon::kvtool
