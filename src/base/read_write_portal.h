// TkvReadWritePortal: the engine's reader-writer lock.
//
// Rules callers rely on:
//  - many threads may read at once; one thread writes, with no reader inside;
//  - the writing thread may begin writing or reading again without blocking
//    and must end each of them;
//  - a thread that already reads may read again without blocking, even while
//    a writer waits;
//  - a new reader queues behind a waiting writer, so writers are not starved;
//  - when a writer finishes, all waiting readers go in before any waiting
//    writer; waiting writers go in first come, first served, and the lock is
//    handed to that writer directly so no other thread can slip in between;
//  - EndWrite by a thread that is not the writer is ignored.
// A reader that asks to write while it still reads would wait for itself for
// ever; that is refused with an internal error instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace tabulon {

class TkvReadWritePortal {
 public:
  TkvReadWritePortal();
  TkvReadWritePortal(const TkvReadWritePortal&) = delete;
  TkvReadWritePortal& operator=(const TkvReadWritePortal&) = delete;
  ~TkvReadWritePortal();

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // Snapshots for tests and statistics; exact only while nothing changes.
  int ActiveReaders() const;   // threads inside for reading
  int WaitingReaders() const;  // threads blocked in BeginRead
  int WaitingWriters() const;  // threads blocked in BeginWrite
  bool IsWriting() const;      // whether the calling thread is the writer
  bool HasWriter() const;      // whether some thread holds the write side

 private:
  void LeaveFastRead();
  void GrantWriterIfClear();
  void GrantFirstWriter();
  void UpdateGate();

  // Identifies the portal in the per-thread hold records (see the .cpp);
  // unique for the life of the process, so a record can never be taken for
  // a later portal at the same address.
  const std::uint64_t id_;

  // Readers enter without the mutex while the gate is open, that is while
  // no writer holds or waits for the portal. A writer closes the gate, then
  // waits for the fast readers to drain; the gate and the count are both
  // sequentially consistent, so a reader and a writer racing for them
  // always see each other.
  std::atomic<bool> gateOpen_{true};
  std::atomic<std::int64_t> fastReaders_{0};

  mutable std::mutex mutex_;
  std::condition_variable readersGo_;
  std::condition_variable writersGo_;

  // Readers admitted under the mutex: those that came while the gate was
  // closed, and those released together by a finishing writer (counted at
  // release, before they wake, so no writer slips in between).
  int slowReaders_ = 0;
  int waitingReaders_ = 0;
  // Bumped each time waiting readers are released together.
  std::uint64_t readerRelease_ = 0;

  bool writerActive_ = false;
  std::thread::id writer_;
  // Waiting writers in arrival order; the first is the next owner.
  std::deque<std::thread::id> waitingWriters_;
};

// Scoped read or write hold on a portal.
class TkvPortalReadLock {
 public:
  explicit TkvPortalReadLock(TkvReadWritePortal& portal) : portal_(portal) { portal_.BeginRead(); }
  ~TkvPortalReadLock() { portal_.EndRead(); }
  TkvPortalReadLock(const TkvPortalReadLock&) = delete;
  TkvPortalReadLock& operator=(const TkvPortalReadLock&) = delete;

 private:
  TkvReadWritePortal& portal_;
};

class TkvPortalWriteLock {
 public:
  explicit TkvPortalWriteLock(TkvReadWritePortal& portal) : portal_(portal) { portal_.BeginWrite(); }
  ~TkvPortalWriteLock() { portal_.EndWrite(); }
  TkvPortalWriteLock(const TkvPortalWriteLock&) = delete;
  TkvPortalWriteLock& operator=(const TkvPortalWriteLock&) = delete;

 private:
  TkvReadWritePortal& portal_;
};

}  // namespace tabulon
