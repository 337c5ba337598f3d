// A lock file that one process at a time may hold: the server takes it on
// its home folder before reading or writing anything there, and other
// programs ask whether a running server holds it.
#pragma once

#include <cstdint>
#include <string>

namespace tabulon::os {

enum class TkvLockResult : std::uint8_t {
  Acquired,      // this object now holds the lock
  HeldElsewhere, // another open of the file (another process, or another
                 // TkvProcessLock in this one) holds it
  Failed,        // the file could not be opened or locked; see the error
};

// An exclusive flock on a lock file, released when the object is destroyed
// or Release() is called (and by the kernel when the process dies). Not
// copyable. Not thread-safe; one owner.
class TkvProcessLock {
 public:
  TkvProcessLock() = default;
  ~TkvProcessLock();
  TkvProcessLock(const TkvProcessLock&) = delete;
  TkvProcessLock& operator=(const TkvProcessLock&) = delete;

  // Creates the file when missing (mode 0600) and tries, without waiting,
  // to take the lock. error receives the errno of a failure.
  TkvLockResult TryAcquire(const std::string& path, int& error);
  void Release();
  bool Held() const { return fd_ >= 0; }

  // True when some open holds the lock on path (false when the file is
  // missing). Takes nothing.
  static bool IsHeld(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace tabulon::os
