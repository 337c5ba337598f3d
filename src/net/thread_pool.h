// TkvThreadPool: the workers on which requests run, so that transport
// threads only receive and assemble packets. Workers are made on demand up
// to MaxCount, reused (the most recently idled first) and never end while
// the pool lives, except when MaxCount is lowered; work that finds every
// worker busy waits in a queue and runs in arrival order on whichever
// worker frees first.
//
// One mutex guards the work queue and both worker lists, so a worker that
// finds the queue empty and goes idle does so in the same step in which a
// producer would have seen it busy: no wake-up is lost. A worker that has
// just gone idle looks for its next item for 100 us (yielding the CPU)
// before it sleeps, and a worker is woken after the lock is released: a
// sleeping thread's wake-up costs more than a short request.
//
// Thread-safe: ProcessRequest from any thread; the properties and Destroy
// from the owner's (console) thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/loggable_component.h"
#include "os/environment.h"
#include "net/request_record.h"

namespace tabulon {

// The routine a work item runs and its owner in one: a transport's process
// routine. Run owns the record and frees it. An exception it lets escape is
// logged by the pool and swallowed; the request then gets no reply.
class TkvRequestRoutine {
 public:
  virtual ~TkvRequestRoutine() = default;
  virtual void RunRequest(TkvRequestPtr record) = 0;
};

// One piece of work: the data (a received request) and the routine with its
// owner.
struct TkvThreadRequestItem {
  TkvRequestPtr data;
  TkvRequestRoutine* routine = nullptr;
};

class TkvPooledThread;

class TkvThreadPool : public TkvLoggableComponent {
 public:
  static constexpr std::uint32_t kDefaultInitialCount = 5;
  static constexpr std::uint32_t kDefaultMaxCount = 16;
  static constexpr std::uint32_t kDestroyWaitMs = 2000;

  // Workers are started through environment (null: the process's); it must
  // outlive the pool's workers.
  explicit TkvThreadPool(os::TkvEnvironment* environment = nullptr);
  // Destroy().
  ~TkvThreadPool() override;

  // Runs routine with data on a worker now, or queues it until one frees.
  // Never refuses; a pool already destroyed drops the item (freeing it).
  void ProcessRequest(TkvRequestPtr data, TkvRequestRoutine& routine);

  // MaxCount - busy - idle (never below 0).
  std::uint32_t AvailableCapacity() const;
  std::uint32_t BusyCount() const;
  std::uint32_t IdleCount() const;
  std::size_t QueuedCount() const;

  // Default 16 (the engine manager sets 256). Lowering it below the number
  // of workers stops idle workers, oldest idle first, as many as needed and
  // available; busy ones are never stopped.
  std::uint32_t MaxCount() const;
  void SetMaxCount(std::uint32_t count);
  // Default 5. Only an explicit setting creates workers, and only the
  // first one: it creates that many idle workers (at most MaxCount).
  std::uint32_t InitialCount() const;
  void SetInitialCount(std::uint32_t count);

  // Stops every worker and waits up to 2000 ms for them; queued items are
  // freed. A worker still running its routine then is not freed under it:
  // it is left to finish on its own and ends without touching the pool.
  // Safe to call more than once.
  void Destroy();

 private:
  friend class TkvPooledThread;
  struct Core;

  std::shared_ptr<Core> core_;
};

}  // namespace tabulon
