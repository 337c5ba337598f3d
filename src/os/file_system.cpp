// The POSIX file layer behind TkvFileSystem::Default().
//
// Share modes
// -----------
// An open has an access (read, or read and write; every open can read) and a
// share mode that says what it denies to the other opens of the same file:
//   Exclusive denies read and write, SharedRead denies write, Shared nothing.
// A new open is refused with EBUSY when
//   - an existing open denies read (every open reads), or
//   - the new open writes and an existing open denies write, or
//   - the new open denies read and any open exists, or
//   - the new open denies write and an existing open writes.
// This gives the conflict table below (X Exclusive, S Shared, SR SharedRead;
// "ok" the second open succeeds, "busy" it is refused):
//
//   existing \ new | R,X   R,S   R,SR  RW,X  RW,S  RW,SR
//   ---------------+------------------------------------
//   R,X            | busy  busy  busy  busy  busy  busy
//   R,S            | busy  ok    ok    busy  ok    ok
//   R,SR           | busy  ok    ok    busy  busy  busy
//   RW,X           | busy  busy  busy  busy  busy  busy
//   RW,S           | busy  ok    busy  busy  ok    busy
//   RW,SR          | busy  ok    busy  busy  busy  busy
//
// Each open records what it has and denies as shared open-file-description
// locks (F_OFD_SETLK) on four marker bytes far beyond any data: "has read",
// "has write", "denies read", "denies write". A new open probes the markers
// it would conflict with for any holder (F_OFD_GETLK of a write lock; an
// open's own locks never conflict with themselves) and then takes its own.
// Because open-file-description locks belong to the open, not the process,
// two opens inside one process see each other like two processes do. The
// probe-and-take runs under an exclusive flock of the file (held only for
// those few calls) so two opens cannot both pass the probe; flock is used
// for this guard because it also works on a descriptor opened read-only,
// where a write lock could not be taken. flock and fcntl locks do not
// interact on local Linux file systems; on NFS, where flock is emulated by a
// whole-file byte-range lock, the guard would wait until the other opens
// close, so database folders belong on a local file system.
#include "os/file_system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <dirent.h>
#include <stdio.h>

#include "os/code_page.h"

namespace tabulon::os {

namespace {

// Far beyond the largest file any supported file system holds, and still a
// positive off_t with room for the lock length.
constexpr off_t kMarkerBase = off_t{1} << 62;
enum Marker : off_t { kHasRead = 0, kHasWrite = 1, kDenyRead = 2, kDenyWrite = 3 };

template <typename Call>
auto RetryEintr(Call call) {
  for (;;) {
    auto r = call();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

TkvIoStatus FromErrno() { return TkvIoStatus::Fail(errno); }
TkvIoStatus FromResult(int r) { return r == 0 ? TkvIoStatus::Ok() : FromErrno(); }

bool MarkerHeldByOther(int fd, Marker marker, int& error) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kMarkerBase + marker;
  probe.l_len = 1;
  if (RetryEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }) != 0) {
    error = errno;
    return true;
  }
  return probe.l_type != F_UNLCK;
}

int TakeMarker(int fd, Marker marker) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkerBase + marker;
  lock.l_len = 1;
  return RetryEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0 ? 0 : errno;
}

// Checks the new open against the existing ones and records it; 0, EBUSY
// for a conflict, or the errno of a failed lock call.
int TakeShareLock(int fd, TkvFileAccess access, TkvFileShare share) {
  const bool writes = access == TkvFileAccess::ReadWrite;
  const bool deniesRead = share == TkvFileShare::Exclusive;
  const bool deniesWrite = share != TkvFileShare::Shared;

  if (RetryEintr([&] { return ::flock(fd, LOCK_EX); }) != 0) return errno;
  int error = 0;
  bool conflict = MarkerHeldByOther(fd, kDenyRead, error) ||
                  (writes && MarkerHeldByOther(fd, kDenyWrite, error)) ||
                  (deniesRead && MarkerHeldByOther(fd, kHasRead, error)) ||
                  (deniesWrite && MarkerHeldByOther(fd, kHasWrite, error));
  if (!conflict) {
    error = TakeMarker(fd, kHasRead);
    if (!error && writes) error = TakeMarker(fd, kHasWrite);
    if (!error && deniesRead) error = TakeMarker(fd, kDenyRead);
    if (!error && deniesWrite) error = TakeMarker(fd, kDenyWrite);
  }
  ::flock(fd, LOCK_UN);
  if (error) return error;
  return conflict ? EBUSY : 0;
}

class PosixFile final : public TkvFile {
 public:
  PosixFile(int fd, std::string path, TkvFileAccess access)
      : fd_(fd), path_(std::move(path)), access_(access) {}
  ~PosixFile() override { Close(); }

  TkvIoStatus Read(std::uint64_t offset, std::span<std::byte> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = RetryEintr([&] {
        return ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      });
      if (n < 0) return {errno, done};
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return TkvIoStatus::Ok(done);
  }

  TkvIoStatus Write(std::uint64_t offset, std::span<const std::byte> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = RetryEintr([&] {
        return ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      });
      if (n < 0) return {errno, done};
      // A regular file never accepts nothing without an error; refuse to spin.
      if (n == 0) return {EIO, done};
      done += static_cast<std::size_t>(n);
    }
    return TkvIoStatus::Ok(done);
  }

  TkvIoStatus Sync() override { return FromResult(RetryEintr([&] { return ::fdatasync(fd_); })); }

  TkvIoStatus SetEnd(std::uint64_t size) override {
    if (size > static_cast<std::uint64_t>(kMarkerBase)) return TkvIoStatus::Fail(EFBIG);
    return FromResult(RetryEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }));
  }

  TkvIoStatus Allocate(std::uint64_t size) override {
    if (size == 0) return TkvIoStatus::Ok();
    if (size > static_cast<std::uint64_t>(kMarkerBase)) return TkvIoStatus::Fail(EFBIG);
    int r;
    do {
      r = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
    } while (r == EINTR);
    return r == 0 ? TkvIoStatus::Ok() : TkvIoStatus::Fail(r);
  }

  TkvIoStatus Size(std::uint64_t& size) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FromErrno();
    size = static_cast<std::uint64_t>(st.st_size);
    return TkvIoStatus::Ok();
  }

  TkvIoStatus Close() override {
    if (fd_ < 0) return TkvIoStatus::Ok();
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) return FromErrno();
    return TkvIoStatus::Ok();
  }

  const std::string& Path() const override { return path_; }
  TkvFileAccess Access() const override { return access_; }

 private:
  int fd_;
  std::string path_;
  TkvFileAccess access_;
};

// Case folding of a file name: a valid UTF-8 name is folded character by
// character, a name that is not UTF-8 byte by byte as Windows-1252; letters
// of Windows-1252 compare equal to their partner of the other case.
std::u32string FoldName(std::string_view name) {
  std::u32string folded;
  folded.reserve(name.size());
  std::size_t pos = 0;
  bool utf8 = true;
  while (pos < name.size()) {
    auto decoded = DecodeUtf8(name, pos);
    if (!decoded) {
      utf8 = false;
      break;
    }
    auto byte = UnicodeToCp1252(decoded->ch);
    folded.push_back(byte ? Cp1252ToUnicode(Cp1252Upper(*byte)) : decoded->ch);
    pos += decoded->length;
  }
  if (!utf8) {
    folded.clear();
    for (char c : name) folded.push_back(Cp1252ToUnicode(Cp1252Upper(static_cast<std::uint8_t>(c))));
  }
  return folded;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) parts.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// The path itself when it exists, else its nearest existing ancestor, for
// the volume queries that need something to stat.
std::string ExistingAncestor(const std::string& path) {
  std::string p = path.empty() ? "." : path;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    std::string parent = FolderOf(p);
    if (parent.empty()) return ".";
    if (parent == p) return p;
    p = parent;
  }
  return p;
}

// open(2) refusing a symbolic link in any component of path: openat2 with
// RESOLVE_NO_SYMLINKS, or, where the kernel lacks it, open(2) with
// O_NOFOLLOW once the canonical path is the path itself (every component
// before the last then resolved to itself, so none was a link).
int OpenWithoutLinks(const std::string& path, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = RetryEintr([&] { return ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); });
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  char* real = ::realpath(FolderOf(path).empty() ? "." : FolderOf(path).c_str(), nullptr);
  if (real == nullptr) return -1;
  const bool same = JoinPath(real, NameOf(path)) == path;
  std::free(real);
  if (!same) {
    errno = ELOOP;
    return -1;
  }
  return RetryEintr([&] { return ::open(path.c_str(), flags, static_cast<mode_t>(mode)); });
}

class PosixFileSystem final : public TkvFileSystem {
 public:
  std::unique_ptr<TkvFile> Open(const std::string& path, const TkvOpenOptions& options,
                                TkvIoStatus& status) override {
    status = TkvIoStatus::Ok();
    TkvFileAccess access = options.access;
    TkvFileShare share = options.share;
    if (access == TkvFileAccess::ReadOnly && options.create == TkvFileCreate::CreateAlways) {
      status = TkvIoStatus::Fail(EINVAL);  // truncation needs write access
      return nullptr;
    }
    // The mode bits, not access(2), decide: root passes every access check.
    if (options.create != TkvFileCreate::CreateNew) {
      struct stat st {};
      int r = options.noFollow || options.noLinks ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
      if (r == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        if (options.create == TkvFileCreate::CreateAlways) {
          status = TkvIoStatus::Fail(EACCES);
          return nullptr;
        }
        access = TkvFileAccess::ReadOnly;
        share = TkvFileShare::Shared;
      }
    }

    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer before its type could be checked. It is cleared again once
    // fstat has shown a regular file.
    int flags = O_CLOEXEC | O_NONBLOCK | (access == TkvFileAccess::ReadWrite ? O_RDWR : O_RDONLY);
    if (options.writeThrough) flags |= O_DSYNC;
    if (options.noFollow || options.noLinks) flags |= O_NOFOLLOW;
    if (options.nonBlocking) flags |= O_NONBLOCK;
    switch (options.create) {
      case TkvFileCreate::OpenExisting: break;
      case TkvFileCreate::OpenAlways:
      case TkvFileCreate::CreateAlways: flags |= O_CREAT; break;
      case TkvFileCreate::CreateNew: flags |= O_CREAT | O_EXCL; break;
    }
    int fd = options.noLinks ? OpenWithoutLinks(path, flags, options.mode)
                             : RetryEintr([&] { return ::open(path.c_str(), flags, static_cast<mode_t>(options.mode)); });
    if (fd < 0) {
      status = FromErrno();
      return nullptr;
    }
    auto fail = [&](int error) -> std::unique_ptr<TkvFile> {
      ::close(fd);
      status = TkvIoStatus::Fail(error);
      return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(kErrorNotRegularFile);
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags == -1 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) return fail(errno);
    if (int error = TakeShareLock(fd, access, share)) return fail(error);
    // Only now that no other open objects may the old content go.
    if (options.create == TkvFileCreate::CreateAlways && st.st_size != 0 &&
        RetryEintr([&] { return ::ftruncate(fd, 0); }) != 0) {
      return fail(errno);
    }
    return std::make_unique<PosixFile>(fd, path, access);
  }

  TkvIoStatus Remove(const std::string& path) override { return FromResult(::unlink(path.c_str())); }

  TkvIoStatus Rename(const std::string& from, const std::string& to, bool noReplace) override {
    if (!noReplace) return FromResult(::rename(from.c_str(), to.c_str()));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return TkvIoStatus::Ok();
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FromErrno();
    // The file system cannot refuse a replacement by itself. For a file a
    // hard link claims the new name atomically; a folder cannot be linked,
    // so it is checked and renamed, which is good enough for folders the
    // server creates under its own names.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return FromErrno();
    if (S_ISDIR(st.st_mode)) {
      if (::lstat(to.c_str(), &st) == 0) return TkvIoStatus::Fail(EEXIST);
      return FromResult(::rename(from.c_str(), to.c_str()));
    }
    if (::link(from.c_str(), to.c_str()) != 0) return FromErrno();
    if (::unlink(from.c_str()) != 0) {
      int error = errno;
      ::unlink(to.c_str());
      return TkvIoStatus::Fail(error);
    }
    return TkvIoStatus::Ok();
  }

  TkvIoStatus SyncFolder(const std::string& folder) override {
    const std::string name = folder.empty() ? "." : folder;
    int fd = RetryEintr([&] { return ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return FromErrno();
    int r = RetryEintr([&] { return ::fsync(fd); });
    int error = r == 0 ? 0 : errno;
    ::close(fd);
    return error ? TkvIoStatus::Fail(error) : TkvIoStatus::Ok();
  }

  TkvIoStatus CreateFolder(const std::string& folder, unsigned mode) override {
    if (folder.empty()) return TkvIoStatus::Fail(ENOENT);
    std::size_t pos = 0;
    for (;;) {
      std::size_t next = folder.find('/', pos);
      std::string prefix = folder.substr(0, next);
      if (!prefix.empty() && prefix.back() != '/') {
        if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) {
          int error = errno;
          struct stat st {};
          if (::stat(prefix.c_str(), &st) != 0) return TkvIoStatus::Fail(error);
          if (!S_ISDIR(st.st_mode)) return TkvIoStatus::Fail(ENOTDIR);
        }
      }
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    return TkvIoStatus::Ok();
  }

  TkvIoStatus RemoveFolder(const std::string& folder) override { return FromResult(::rmdir(folder.c_str())); }

  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  TkvIoStatus Info(const std::string& path, TkvFileInfo& info) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FromErrno();
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modifiedSeconds = st.st_mtim.tv_sec;
    info.modifiedNanos = st.st_mtim.tv_nsec;
    info.isFolder = S_ISDIR(st.st_mode);
    info.writable = (st.st_mode & 0222) != 0;
    info.mode = st.st_mode & 07777;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    return TkvIoStatus::Ok();
  }

  TkvIoStatus SetMode(const std::string& path, unsigned mode) override {
    return FromResult(::chmod(path.c_str(), static_cast<mode_t>(mode)));
  }

  TkvIoStatus ListFolder(const std::string& folder, std::vector<TkvFolderEntry>& entries) override {
    entries.clear();
    const std::string name = folder.empty() ? "." : folder;
    DIR* dir = ::opendir(name.c_str());
    if (!dir) return FromErrno();
    int error = 0;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (!entry) {
        error = errno;
        break;
      }
      std::string_view entryName(entry->d_name);
      if (entryName == "." || entryName == "..") continue;
      TkvFolderEntry e;
      e.name = std::string(entryName);
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          e.isLink = S_ISLNK(st.st_mode);
          e.isFolder = S_ISDIR(st.st_mode);
          e.isRegular = S_ISREG(st.st_mode);
        }
        if (e.isLink && ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0) {
          e.isFolder = S_ISDIR(st.st_mode);
          e.isRegular = S_ISREG(st.st_mode);
        }
      } else {
        e.isFolder = type == DT_DIR;
        e.isRegular = type == DT_REG;
      }
      entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return error ? TkvIoStatus::Fail(error) : TkvIoStatus::Ok();
  }

  TkvIoStatus FreeSpace(const std::string& path, std::uint64_t& bytes) override {
    struct statvfs st {};
    if (::statvfs(ExistingAncestor(path).c_str(), &st) != 0) return FromErrno();
    bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    return TkvIoStatus::Ok();
  }

  std::uint64_t MaxFileSize(const std::string& path) override {
    struct statfs st {};
    if (::statfs(ExistingAncestor(path).c_str(), &st) != 0) return 0;
    return MaxFileSizeOfType(static_cast<std::uint64_t>(st.f_type));
  }

  TkvNameMatch FindName(const std::string& folder, std::string_view name, std::string& actual) override {
    actual.clear();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
      return TkvNameMatch::Missing;
    }
    if (Exists(JoinPath(folder, name))) {
      actual = std::string(name);
      return TkvNameMatch::Exact;
    }
    std::vector<TkvFolderEntry> entries;
    if (!ListFolder(folder, entries).ok()) return TkvNameMatch::Missing;
    const std::u32string wanted = FoldName(name);
    int found = 0;
    for (auto& entry : entries) {
      if (FoldName(entry.name) != wanted) continue;
      if (++found == 1) actual = entry.name;
    }
    if (found == 0) return TkvNameMatch::Missing;
    if (found > 1) {
      actual.clear();
      return TkvNameMatch::Ambiguous;
    }
    return TkvNameMatch::Folded;
  }

  std::string Canonical(const std::string& path) override {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
      std::string cwd = RealPath(".").value_or("/");
      absolute = path.empty() ? cwd : cwd + "/" + path;
    }
    // Walk the components: while every component so far exists, each step
    // is resolved by realpath (following links); from the first missing
    // one on, the rest is taken as written, with ".." removing the last
    // component. When ".." climbs back above the missing part, resolution
    // starts again from the existing folder reached.
    std::vector<std::string> parts;
    std::size_t resolved = 0;  // leading parts known to be a real path
    for (auto& part : SplitPath(absolute)) {
      if (part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        resolved = std::min(resolved, parts.size());
        continue;
      }
      if (resolved == parts.size()) {
        auto real = RealPath(JoinParts(parts) + (parts.empty() ? "" : "/") + part);
        if (real) {
          parts = SplitPath(*real);
          resolved = parts.size();
          continue;
        }
      }
      parts.push_back(std::move(part));
    }
    return JoinParts(parts);
  }
};

}  // namespace

std::string ErrorText(int error) {
  if (error == kErrorNotRegularFile) return "not a regular file";
  char buffer[256];
  // The GNU strerror_r returns the text, in buffer or in static storage.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : "Unknown error " + std::to_string(error);
}

TkvFileSystem& TkvFileSystem::Default() {
  static PosixFileSystem instance;
  return instance;
}

std::uint64_t MaxFileSizeOfType(std::uint64_t fileSystemType) {
  switch (fileSystemType) {
    case MSDOS_SUPER_MAGIC:  // FAT12/16/32 as vfat or msdos: 32-bit file sizes
      return 4294967294ULL;
    default:
      // Everything else Linux mounts read-write holds files far larger than
      // a table's 2^31 blocks can reach; read-only media (iso9660) refuse
      // the write itself.
      return 0;
  }
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  std::size_t start = name.find_first_not_of('/');
  if (start != std::string_view::npos) out.append(name.substr(start));
  return out;
}

std::string FolderOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  std::string_view folder = path.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

std::string NameOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  if (path == "/") return "";
  return std::string(path.substr(slash + 1));
}

}  // namespace tabulon::os
