// TkvEnvironment: everything the engine asks of the operating system that
// is not a single call: its files, its clock, starting threads and sleeping.
// The server engine is given one and hands its parts down to the buffer
// manager, the configuration and every folder's transaction manager, so a
// test that gives the engine an environment reaches every layer below it.
//
// The protocols take their sockets, their event loops and the random
// bytes of their scrambler seeds from it too.
//
// A test replaces the parts it wants through TkvForwardingEnvironment
// (forwarding_environment.h) and leaves the rest to the process's. New
// parts join this interface as further virtual operations with the same
// rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "os/clock.h"
#include "os/event_loop.h"
#include "os/file_system.h"
#include "os/network.h"

namespace tabulon::os {

class TkvEnvironment {
 public:
  TkvEnvironment() = default;
  TkvEnvironment(const TkvEnvironment&) = delete;
  TkvEnvironment& operator=(const TkvEnvironment&) = delete;
  virtual ~TkvEnvironment() = default;

  // The file layer of every table, journal, temporary-storage and
  // configuration access. Lives as long as the environment; thread-safe.
  virtual TkvFileSystem& FileSystem() = 0;
  // Ticks (deadlines, waits, up-time) and the local date and time. Lives as
  // long as the environment; thread-safe.
  virtual TkvClock& Clock() = 0;
  // Starts a thread running body and answers it; the caller joins or
  // detaches it. Raises std::system_error when no thread can be made.
  virtual std::thread StartThread(std::function<void()> body) = 0;
  // Returns after at least ms milliseconds on Clock() (a test's environment
  // may only move its clock). Safe from any thread.
  virtual void SleepMs(std::uint32_t ms) = 0;
  // Sockets, interface addresses and name look-ups. Lives as long as the
  // environment; thread-safe.
  virtual TkvNetwork& Network() = 0;
  // A new event loop for the calling component's thread; null with error
  // (a Winsock error number) when none can be made.
  virtual std::unique_ptr<TkvEventLoop> CreateEventLoop(int& error) = 0;
  // Fills out with random bytes; false when the system gives none.
  // Thread-safe.
  virtual bool RandomBytes(std::span<std::byte> out) = 0;

  // The process's: the POSIX file system, the system clock, std::thread,
  // nanosleep, BSD sockets, an epoll loop and getrandom. Never null; lives for the process.
  static TkvEnvironment& Default();
};

}  // namespace tabulon::os
