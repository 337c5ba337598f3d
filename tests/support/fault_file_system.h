// A file system for tests that forwards every call to another one and can
// make the disk misbehave: die at a chosen operation, write short, run out
// of space, fail with an I/O error, or hold unsynced changes that a
// simulated power loss then drops or tears.
//
// Counted operations are the ones that change the disk or make a change
// durable: a file's Write, Sync, SetEnd and Allocate; an Open that creates
// or truncates (CreateNew, CreateAlways, OpenAlways of a missing file);
// Remove, Rename, SyncFolder, CreateFolder and RemoveFolder. They are
// numbered from 1 in the order they happen. With a path filter only the
// operations on paths containing the filter are counted and faulted.
//
// Lazy disk: writes reach the file at once but are remembered as unsynced
// until the file's Sync (a write-through file's writes are durable at once;
// Close makes nothing durable). Creations, renames and removals are unsynced
// until SyncFolder of the folders they touch. PowerLoss undoes every unsynced
// change on the real files:
//   Drop  restores the old content and length of every unsynced write;
//   Tear  restores a seeded random subset of the 512-byte sectors changed
//         since the last Sync and keeps either the old or the new length,
//         so a write can survive half new, half old;
// and, in both modes, unsynced creations disappear, unsynced renames go
// back and unsynced removals come back with their content.
//
// The base file system must outlive this object and every file opened
// through it. All calls are serialised by one mutex, so the object may be
// shared by the threads of the code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace tabulon::os {

enum class TkvFault : std::uint8_t {
  Kill,        // this and every later mutating call fail with EIO and do
               // nothing, as if the process died here; reads keep working
  ShortWrite,  // a Write stores its first half (rounded down to 512 bytes)
               // and fails with ENOSPC; any other operation fails as NoSpace
  NoSpace,     // ENOSPC, nothing done
  IoError,     // EIO, nothing done
};

enum class TkvPowerLossMode : std::uint8_t { Drop, Tear };

// One counted operation, as recorded for a test's diagnostics.
struct TkvFaultOperation {
  std::uint64_t number = 0;
  std::string kind;  // "Write", "Sync", "SetEnd", "Allocate", "Create",
                     // "Truncate", "Remove", "Rename", "SyncFolder",
                     // "CreateFolder", "RemoveFolder"
  std::string path;  // for a rename: "from -> to"
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class TkvFaultFileSystem final : public TkvFileSystem {
 public:
  explicit TkvFaultFileSystem(TkvFileSystem& base);
  ~TkvFaultFileSystem() override;

  // Only operations on paths containing filter are counted and faulted
  // (empty: all). After a Kill every mutating call fails regardless.
  void SetPathFilter(std::string filter);
  // Arms a fault at counted operation number (1-based). One-shot faults
  // hit that operation only; sticky ones every counted operation from it on.
  // Kill is always sticky. Replaces any fault armed before.
  void InjectFault(std::uint64_t operation, TkvFault fault, bool sticky = false);
  void ClearFault();
  // Counted operations so far (those refused after a Kill included).
  std::uint64_t OperationCount() const;
  bool Killed() const;
  std::vector<TkvFaultOperation> Operations() const;

  // Switches the lazy disk on or off; only changes made while it is on can
  // be lost. Switching it off keeps what is already remembered.
  void SetLazyDisk(bool on);
  // Number of files with unsynced data plus unsynced folder changes.
  std::size_t UnsyncedCount() const;
  // Simulates a power loss: every file opened through this object becomes
  // dead (each call fails with EIO, its descriptor and share lock are
  // released), and, with the lazy disk, every unsynced change is undone on
  // the base file system. Afterwards the object is like a new one over the
  // same disk (count 0, no fault, not killed; the lazy setting stays). The
  // status is the first failure met while undoing.
  TkvIoStatus PowerLoss(TkvPowerLossMode mode, std::uint64_t seed);

  std::unique_ptr<TkvFile> Open(const std::string& path, const TkvOpenOptions& options,
                                TkvIoStatus& status) override;
  TkvIoStatus Remove(const std::string& path) override;
  TkvIoStatus Rename(const std::string& from, const std::string& to, bool noReplace) override;
  TkvIoStatus SyncFolder(const std::string& folder) override;
  TkvIoStatus CreateFolder(const std::string& folder, unsigned mode) override;
  TkvIoStatus RemoveFolder(const std::string& folder) override;
  bool Exists(const std::string& path) override;
  TkvIoStatus Info(const std::string& path, TkvFileInfo& info) override;
  TkvIoStatus SetMode(const std::string& path, unsigned mode) override;
  TkvIoStatus ListFolder(const std::string& folder, std::vector<TkvFolderEntry>& entries) override;
  TkvIoStatus FreeSpace(const std::string& path, std::uint64_t& bytes) override;
  std::uint64_t MaxFileSize(const std::string& path) override;
  TkvNameMatch FindName(const std::string& folder, std::string_view name, std::string& actual) override;
  std::string Canonical(const std::string& path) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tabulon::os
