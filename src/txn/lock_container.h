// The lock container of one locked resource (a table's table locks, a
// table's content, one record of a file): who holds which type, who waits
// for a new lock and who waits to convert the lock it holds, and the event
// each waiter sleeps on. TkvLockManager drives it; everything here except
// the waiter's own wait runs under the container's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "txn/lock_types.h"

namespace tabulon {

class TkvLockTransaction;

enum class TkvLockStatus : std::uint8_t {
  Granted = 1,
  Waiting = 2,
  WaitingToConvert = 3,
};

// The event of one waiting request. The container decides the outcome under
// its mutex and then signals; the waiting thread sleeps here holding no lock
// of the container. Cancel() wakes the waiter without deciding anything.
class TkvLockWaiter {
 public:
  enum class Outcome : std::uint8_t { Pending, Granted, Rejected };
  enum class Wake : std::uint8_t { Signalled, Cancelled, TimedOut };

  // key: the requester (or transaction) whose waits CancelWaits finds.
  explicit TkvLockWaiter(const void* key) : key_(key) {}
  TkvLockWaiter(const TkvLockWaiter&) = delete;
  TkvLockWaiter& operator=(const TkvLockWaiter&) = delete;

  const void* Key() const { return key_; }

  // Sleeps until signalled or cancelled, or for ms milliseconds (nothing:
  // without limit). A signal wins over a cancellation that comes with it.
  Wake Wait(std::optional<std::uint32_t> ms);
  void Signal();
  void Cancel();

  // Decided by the container; read and written only under its mutex.
  Outcome outcome = Outcome::Pending;

 private:
  const void* const key_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  bool cancelled_ = false;
};

// One holder, one waiting request or one waiting conversion.
struct TkvLockListItem {
  const void* requester = nullptr;
  // Record locks: the cursor that took the lock; null once detached.
  const void* cursor = nullptr;
  TkvLockType type = TkvLockType::None;
  // Granted items: each granted request counts one; the item goes with the
  // last release.
  std::uint32_t grants = 0;
  // Granted items: a conversion of this holder waits in the conversion queue.
  bool converting = false;
  TkvLockStatus status = TkvLockStatus::Waiting;
  TkvLockTransaction* transaction = nullptr;
  // Waiting items: the event the requesting thread sleeps on.
  std::shared_ptr<TkvLockWaiter> waiter;
  // Conversion items: the granted item they convert.
  TkvLockListItem* holder = nullptr;
};

// A first-come queue of waiting items.
class TkvLockQueue {
 public:
  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  TkvLockListItem* Front() const { return items_.front().get(); }
  void PushBack(std::unique_ptr<TkvLockListItem> item) { items_.push_back(std::move(item)); }
  std::unique_ptr<TkvLockListItem> PopFront();
  // Takes item out wherever it stands; null when it is not in the queue.
  std::unique_ptr<TkvLockListItem> Remove(const TkvLockListItem* item);
  const std::vector<std::unique_ptr<TkvLockListItem>>& Items() const { return items_; }
  void Clear() { items_.clear(); }

 private:
  // Queues stay short (one entry per waiting thread), so a vector is
  // cheaper than a node-based list.
  std::vector<std::unique_ptr<TkvLockListItem>> items_;
};

// What a lock request asks of a container.
struct TkvLockRequest {
  const void* requester = nullptr;
  const void* cursor = nullptr;
  TkvLockTransaction* transaction = nullptr;
  TkvLockType type = TkvLockType::None;
};

class TkvLockContainer {
 public:
  TkvLockContainer() = default;
  TkvLockContainer(const TkvLockContainer&) = delete;
  TkvLockContainer& operator=(const TkvLockContainer&) = delete;

  std::mutex& Mutex() { return mutex_; }

  // Every function below requires the caller to hold Mutex().

  TkvLockListItem* FindGranted(const void* requester) const;
  // The first holder whose item notes transaction.
  TkvLockListItem* FindGrantedByTransaction(const TkvLockTransaction* transaction) const;
  std::size_t HolderCount() const { return granted_.size(); }
  std::size_t WaitingCount() const { return waitQueue_.Size(); }
  std::size_t ConvertingCount() const { return conversionQueue_.Size(); }
  // No holder and no waiter: the container may go back to its pool.
  bool IsEmpty() const { return granted_.empty() && waitQueue_.Empty() && conversionQueue_.Empty(); }
  // The strongest type held by anybody (None when nobody holds).
  TkvLockType Strongest() const;
  // Whether some holder other than except waits to convert to type.
  bool OtherHolderWaitsFor(TkvLockType type, const void* except) const;

  enum class Decision : std::uint8_t { Granted, Rejected, Queued };
  struct Outcome {
    Decision decision;
    // Queued: the item to wait on (owned by its queue).
    TkvLockListItem* item;
  };
  // A request from a requester that holds held (null: nothing here) of a
  // type stronger than held's. Grants at once when nobody else holds, or
  // when nobody waits before it and the type is compatible with every other
  // holder's; a conversion sets the holder's type to LockConversion(held,
  // requested). Otherwise, when mayWait, queues the request with a fresh
  // waiter keyed by the requester (conversions in the conversion queue,
  // which is served first) and marks a converting holder; when not (no-wait)
  // answers Rejected and changes nothing.
  Outcome Request(const TkvLockRequest& request, TkvLockListItem* held, bool mayWait);

  // A queued item whose waiter gave up (time-out, cancellation) before it
  // was decided: takes it out of its queue, clears its holder's conversion
  // mark (the holder keeps its type and grants), and serves the queues,
  // since whoever waited behind it may now go.
  void Abandon(TkvLockListItem* item);

  // One grant less for holder; at the last one the item goes and the queues
  // are served. Answers whether the item went.
  bool ReleaseOne(TkvLockListItem* holder);
  // Removes holder whatever its grant count and serves the queues. A
  // conversion of it still waiting is rejected and its waiter woken.
  void ReleaseAll(TkvLockListItem* holder);

  // Counts this container in counter (when not null) while it has holders:
  // a file's count of locked records.
  void SetHeldCounter(std::atomic<std::int64_t>* counter) { heldCounter_ = counter; }

  // Empties the container for reuse. Waiters must be gone.
  void Reset();

  // Record containers only: users between the file's hash look-up and their
  // last touch. Guards the container against recycling; see TkvLockFile.
  std::atomic<int> pins{0};

 private:
  bool CompatibleWithHolders(TkvLockType type, const TkvLockListItem* except) const;
  TkvLockListItem* AddGranted(std::unique_ptr<TkvLockListItem> item);
  void EraseGranted(const TkvLockListItem* item);
  void Serve();

  std::mutex mutex_;
  // Holders sorted by requester, one item per requester.
  std::vector<std::unique_ptr<TkvLockListItem>> granted_;
  TkvLockQueue waitQueue_;
  TkvLockQueue conversionQueue_;
  std::atomic<std::int64_t>* heldCounter_ = nullptr;
};

// Idle record containers ready for reuse.
class TkvLockContainerPool {
 public:
  static constexpr std::size_t kInitialCount = 250;
  static constexpr std::size_t kKeptWhenTrimmed = 1000;

  // Makes kInitialCount containers.
  TkvLockContainerPool();
  TkvLockContainerPool(const TkvLockContainerPool&) = delete;
  TkvLockContainerPool& operator=(const TkvLockContainerPool&) = delete;

  // An empty container, reused when one is idle. Thread-safe.
  std::unique_ptr<TkvLockContainer> Take();
  // Takes back an empty container. Thread-safe.
  void Give(std::unique_ptr<TkvLockContainer> container);
  // Frees idle containers beyond kKeptWhenTrimmed; answers how many went.
  std::size_t Trim();
  std::size_t IdleCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<TkvLockContainer>> idle_;
};

}  // namespace tabulon
