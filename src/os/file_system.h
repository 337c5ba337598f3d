// The file layer: everything the engine asks of the operating system about
// files and folders, behind one small abstract interface.
//
// Every storage, journal, temporary-storage and log write goes through a
// TkvFileSystem, so a test can hand the engine a TkvFaultFileSystem (a test
// double in tests/support/fault_file_system.h) that kills, shortens, fails
// or loses writes at any chosen operation. The POSIX implementation is
// TkvFileSystem::Default().
//
// Errors are reported as an errno value in TkvIoStatus; this layer never
// throws. The storage layers turn a failed status into their numbered
// exceptions, naming the file and the operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::os {

// Outcome of one call: error is 0 on success, otherwise an errno value.
// bytes is the count moved by a read or write (a short count with error 0
// means end of file for reads; writes are retried until complete or failed).
struct TkvIoStatus {
  int error = 0;
  std::size_t bytes = 0;
  bool ok() const { return error == 0; }
  static TkvIoStatus Ok(std::size_t n = 0) { return {0, n}; }
  static TkvIoStatus Fail(int err) { return {err, 0}; }
};

// The system's text for an errno value ("No space left on device").
std::string ErrorText(int error);

// An error value beyond errno's range: the name is there but is not a
// regular file (a FIFO, a socket, a device), which the engine never reads
// or writes. ErrorText says "not a regular file".
constexpr int kErrorNotRegularFile = 0x10001;

enum class TkvFileAccess : std::uint8_t { ReadWrite, ReadOnly };

// Windows-style share modes, enforced between every open of the same file,
// in this process and in others (open-file-description byte-range locks):
//   Exclusive   no other open at all;
//   Shared      others may read and write;
//   SharedRead  others may read; no other open may have write access.
// An open is refused with EBUSY when its access or share mode conflicts with
// an open that already exists (see the conflict table in file_system.cpp).
enum class TkvFileShare : std::uint8_t { Exclusive, Shared, SharedRead };

enum class TkvFileCreate : std::uint8_t {
  OpenExisting,  // fail with ENOENT when missing
  OpenAlways,    // create when missing, keep the content otherwise
  CreateAlways,  // create or truncate; truncation happens only after the
                 // share lock is held, so a refused open never destroys data
  CreateNew,     // O_EXCL: fail with EEXIST when the name exists (also as a
                 // dangling symbolic link)
};

struct TkvOpenOptions {
  TkvFileAccess access = TkvFileAccess::ReadWrite;
  TkvFileShare share = TkvFileShare::Exclusive;
  TkvFileCreate create = TkvFileCreate::OpenExisting;
  bool writeThrough = false;  // O_DSYNC: a write returns once it is durable
  unsigned mode = 0644;       // permission bits for a created file
  bool noFollow = false;      // refuse a symbolic link as the last component
  // Refuse a symbolic link as any component of the path (ELOOP), so a
  // folder swapped for a link cannot lead the open elsewhere.
  bool noLinks = false;
  // Open without waiting (O_NONBLOCK): a FIFO or device is refused like any
  // file that is not regular instead of holding the caller at the open.
  bool nonBlocking = false;
};

// An open file. Not copyable; closing happens in the destructor when Close()
// was not called. Positioned reads and writes only, so one TkvFile may be
// used by several threads at once; Close() and SetEnd() need the caller's
// exclusion.
class TkvFile {
 public:
  TkvFile() = default;
  TkvFile(const TkvFile&) = delete;
  TkvFile& operator=(const TkvFile&) = delete;
  virtual ~TkvFile() = default;

  // Reads up to data.size() bytes at offset; bytes < size only at end of file.
  virtual TkvIoStatus Read(std::uint64_t offset, std::span<std::byte> data) = 0;
  // Writes all of data at offset (retrying partial writes); on failure bytes
  // tells how much reached the file.
  virtual TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Makes every completed write durable (fdatasync).
  virtual TkvIoStatus Sync() = 0;
  // Sets the file's length (ftruncate).
  virtual TkvIoStatus SetEnd(std::uint64_t size) = 0;
  // Reserves disk space so that writes inside [0, size) cannot fail for want
  // of space (posix_fallocate); the length becomes at least size. ENOSPC
  // when the disk is too full.
  virtual TkvIoStatus Allocate(std::uint64_t size) = 0;
  // Current length in bytes; error set when it cannot be read.
  virtual TkvIoStatus Size(std::uint64_t& size) = 0;
  // Releases the descriptor and the share lock. Idempotent.
  virtual TkvIoStatus Close() = 0;

  // The path the file was opened with.
  virtual const std::string& Path() const = 0;
  // The access the file really has (a file without write permission opens
  // read-only whatever was asked, see TkvFileSystem::Open).
  virtual TkvFileAccess Access() const = 0;
};

// Kind of a folder entry, as ListFolder reports it. isFolder and isRegular
// describe what a symbolic link points at; a dangling link is neither.
struct TkvFolderEntry {
  std::string name;
  bool isFolder = false;
  bool isLink = false;
  bool isRegular = false;  // a regular file: not a FIFO, socket or device
};

// What a file's attributes say.
struct TkvFileInfo {
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;  // seconds since the Unix epoch
  std::int64_t modifiedNanos = 0;
  bool isFolder = false;
  bool writable = false;  // a write permission bit is set (root included)
  unsigned mode = 0;      // the permission bits (07777)
  // Which file it is: two paths name the same file or folder exactly when
  // both numbers are equal (bind mounts and links included).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Outcome of a case-insensitive name lookup in one folder.
enum class TkvNameMatch : std::uint8_t {
  Exact,      // the name exists as given
  Folded,     // exactly one entry equals the name without regard to case
  Missing,    // no entry matches
  Ambiguous,  // two or more entries differ from the name only in case
};

class TkvFileSystem {
 public:
  TkvFileSystem() = default;
  TkvFileSystem(const TkvFileSystem&) = delete;
  TkvFileSystem& operator=(const TkvFileSystem&) = delete;
  virtual ~TkvFileSystem() = default;

  // The process-wide POSIX file system. Never null; lives for the process.
  static TkvFileSystem& Default();

  // Opens or creates a file. An existing file that has no write permission
  // bit opens read-only with share mode Shared whatever was asked (the
  // caller sees this through TkvFile::Access()); CreateAlways refuses it
  // with EACCES. Only regular files open: a FIFO, socket or device is
  // refused with kErrorNotRegularFile without waiting for a peer (the open
  // itself does not block), a folder with EISDIR. On failure returns null
  // and sets status.error (EBUSY for a share conflict).
  virtual std::unique_ptr<TkvFile> Open(const std::string& path, const TkvOpenOptions& options,
                                        TkvIoStatus& status) = 0;

  virtual TkvIoStatus Remove(const std::string& path) = 0;
  // Renames a file or folder. With noReplace an existing target is refused
  // with EEXIST (renameat2 RENAME_NOREPLACE, with a link/unlink fallback).
  virtual TkvIoStatus Rename(const std::string& from, const std::string& to, bool noReplace) = 0;
  // Makes creations, renames and removals inside the folder durable.
  virtual TkvIoStatus SyncFolder(const std::string& folder) = 0;
  // Creates the folder and any missing parents with the given mode.
  virtual TkvIoStatus CreateFolder(const std::string& folder, unsigned mode) = 0;
  virtual TkvIoStatus RemoveFolder(const std::string& folder) = 0;

  // True when the name exists, also as a dangling symbolic link.
  virtual bool Exists(const std::string& path) = 0;
  // Follows symbolic links.
  virtual TkvIoStatus Info(const std::string& path, TkvFileInfo& info) = 0;
  virtual TkvIoStatus SetMode(const std::string& path, unsigned mode) = 0;
  // Every entry of a folder except "." and "..", unsorted.
  virtual TkvIoStatus ListFolder(const std::string& folder, std::vector<TkvFolderEntry>& entries) = 0;

  // Bytes free to an unprivileged caller on the file system holding path.
  virtual TkvIoStatus FreeSpace(const std::string& path, std::uint64_t& bytes) = 0;
  // The largest file the file system holding path (or its nearest existing
  // folder) can hold: 4 294 967 294 on FAT, 0 for no limit or unknown.
  virtual std::uint64_t MaxFileSize(const std::string& path) = 0;

  // Looks a name up in a folder without regard to case (ASCII letters and
  // the letters of Windows-1252 as folded by code_page.h): the exact name
  // first, then a scan. actual receives the name as stored when found.
  virtual TkvNameMatch FindName(const std::string& folder, std::string_view name,
                                std::string& actual) = 0;

  // The canonical form of a path: the real path of its longest existing
  // prefix followed by the rest, with "." and ".." resolved and no trailing
  // separator. A path that still climbs with ".." past an existing prefix
  // keeps no ".."; relative paths are taken from the working directory.
  virtual std::string Canonical(const std::string& path) = 0;
};

// MaxFileSize for a file system known by its statfs type number.
std::uint64_t MaxFileSizeOfType(std::uint64_t fileSystemType);

// Joins a folder and a name with one separator.
std::string JoinPath(std::string_view folder, std::string_view name);
// The folder part of a path ("" when none) and the last component.
std::string FolderOf(std::string_view path);
std::string NameOf(std::string_view path);

}  // namespace tabulon::os
