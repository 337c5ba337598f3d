#include "os/process_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_system.h"

namespace tabulon::os {

namespace {

// A lock file must be a regular file: a FIFO of that name would make the
// open wait for a writer, and a device is nothing to lock. O_NONBLOCK keeps
// the open itself from waiting; it is harmless for a regular file.
int OpenLockFile(const std::string& path, int flags, int& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    error = statted ? kErrorNotRegularFile : errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TkvProcessLock::~TkvProcessLock() { Release(); }

TkvLockResult TkvProcessLock::TryAcquire(const std::string& path, int& error) {
  error = 0;
  Release();
  const int fd = OpenLockFile(path, O_RDWR | O_CREAT, error);
  if (fd < 0) return TkvLockResult::Failed;
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? TkvLockResult::HeldElsewhere : TkvLockResult::Failed;
  }
  fd_ = fd;
  return TkvLockResult::Acquired;
}

void TkvProcessLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool TkvProcessLock::IsHeld(const std::string& path) {
  int error = 0;
  const int fd = OpenLockFile(path, O_RDONLY, error);
  if (fd < 0) return false;
  // A shared lock is refused only while someone holds the exclusive one.
  int r;
  do {
    r = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  const bool held = r != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace tabulon::os
