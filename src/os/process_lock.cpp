#include "os/process_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tabulon::os {

TkvProcessLock::~TkvProcessLock() { Release(); }

TkvLockResult TkvProcessLock::TryAcquire(const std::string& path, int& error) {
  error = 0;
  Release();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return TkvLockResult::Failed;
  }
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
