// What the table commands of kvtool share: naming a table by its data file,
// opening it with a buffer manager of its own, and reporting failures.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "storage/buffer_manager.h"
#include "storage/table_file.h"
#include "storage/table_store.h"

namespace tabulon::kvtool {

// A table named on the command line by its data file: "dir/Songs.KV2" (the
// extension in any case) or "dir/Songs".
struct TkvTablePath {
  std::string folder;     // "." when FILE names no folder
  std::string tableName;  // the file name without ".KV2", as stored bytes
  std::string dataFile;   // folder/tableName.KV2
};

// Splits FILE; nothing (with why) when its name cannot be a table's.
bool ParseTablePath(std::string_view file, TkvTablePath& path, std::string& why);

// A table opened by one command, with the buffer manager that serves it.
class TkvOpenTable {
 public:
  // Opens an existing table; storage errors pass on as exceptions.
  TkvOpenTable(const TkvTablePath& path, TkvOpenMode mode, TkvShareMode share);
  ~TkvOpenTable();
  TkvOpenTable(const TkvOpenTable&) = delete;
  TkvOpenTable& operator=(const TkvOpenTable&) = delete;

  TkvBufferManager& Buffers() { return *buffers_; }
  TkvTableStore& Table() { return *table_; }
  const TkvDataDictionary& Dictionary() const { return table_->Dictionary(); }
  // Closes the table; failures pass on (the destructor swallows them).
  void Close();

 private:
  std::unique_ptr<TkvBufferManager> buffers_;
  std::unique_ptr<TkvTableStore> table_;
};

// A buffer manager sized for a command-line run over one table.
std::unique_ptr<TkvBufferManager> MakeBufferManager(const std::string& folder);

// A text of the storage layer as UTF-8: the engine's numbered texts and
// stored names are Windows-1252, while texts made at the edges are UTF-8
// already, so a text that is valid UTF-8 is taken as such.
std::string DisplayText(std::string_view text);
// The text of a failure as UTF-8.
std::string FailureText(const std::exception& e);

// Prints "kvtool <command>: <message>" to stderr and ends the command with
// exit code 2.
[[noreturn]] void FailWith(std::string_view command, const std::string& message);

// The one message of every command refused because a server or another
// kvtool holds the folder's lock file: "the folder F is in use by a server
// or another kvtool (it holds tabulon.lock); try again when it has finished".
std::string FolderInUseText(const std::string& folder);
// Whether another open (another process, or another lock of this one)
// holds the lock file of folder.
bool FolderLockHeld(const std::string& folder);

}  // namespace tabulon::kvtool
