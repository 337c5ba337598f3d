/*
 * Acquires and releases table, content and record locks on behalf of requesters and transactions,
 * on top of the containers that decide each one. An acquire locks the container, grants a repeated
 * request itself and otherwise calls the shared Request, which queues, sleeps and reads the
 * outcome. Record containers are made on demand and held by a RecordPin while in use. Content and
 * record locks are also noted per transaction, so that ReleaseTransactionLocks can find them
 * again. Registered waiters let cancellation and shutdown wake sleeping threads without touching
 * any container.
 */
#include "txn/lock_manager.h"

#include <algorithm>
#include <string>

#include "base/exceptions.h"
#include "base/operation_deadline.h"

namespace tabulon {

namespace {

constexpr int kDeadlockError = 186;
// Only a record's time-out has a number of its own; rejected record locks share kRejectedError
// with table and content locks.
constexpr int kRecordTimedOutError = 187;
constexpr int kRejectedError = 188;
constexpr int kTimedOutError = 189;
constexpr int kAllottedTimeError = 190;

std::string TableText(const TkvLockTable& table) { return "table " + table.Name(); }

std::string ContentText(const TkvLockTable& table) { return "content of table '" + table.Name() + "'"; }

std::string RecordText(std::uint64_t reference) {
  // The upper 32 bits come first, then the lower 32: reference 0x0000000100000002 gives "record
  // 1:2 (high:low)".
  return "record " + std::to_string(static_cast<std::uint32_t>(reference >> 32)) + ":" +
         std::to_string(static_cast<std::uint32_t>(reference)) + " (high:low)";
}

}  // namespace

// --- Resource handles.

TkvLockFile::TkvLockFile(TkvLockManager& manager, std::string name) : manager_(manager), name_(std::move(name)) {
  // A burst of locks on many records must not leave a large table behind.
  records_.SetShrink(true);
  // The hash stores bare pointers, given up with release() in RecordPin. This handler makes the
  // pointer an owning one again and returns the container to the pool, which resets it.
  records_.SetDisposeHandler([this](void* value) {
    manager_.ContainerPool().Give(std::unique_ptr<TkvLockContainer>(static_cast<TkvLockContainer*>(value)));
  });
}

TkvLockFile::~TkvLockFile() = default;

std::size_t TkvLockFile::ContainerCount() {
  TkvPortalReadLock read(records_.Portal());
  return records_.Count();
}

TkvLockTable::TkvLockTable(TkvLockManager& manager, std::string name, TkvLockFile* dataFile)
    : manager_(manager), name_(std::move(name)), dataFile_(dataFile) {
  // Registration lets ReleaseAllTableLocks reach this table. The manager must outlive the table,
  // whose destructor calls back into it.
  manager_.RegisterTable(this);
}

TkvLockTable::~TkvLockTable() { manager_.UnregisterTable(this); }

// Keeps a record's container from being recycled while a request uses it.
// A container leaves its file's hash only under the hash's write lock, when
// nobody pins it and it is empty; pins are taken under the hash's lock and
// given back under the container's own mutex, so the last user to leave
// sees every change the others made.
class TkvLockManager::RecordPin {
 public:
  // Looks the container up under the read lock first, so users of existing containers do not shut
  // each other out. Only a missing container with create set takes the write lock.
  RecordPin(TkvLockFile& file, std::uint64_t reference, bool create) : file_(file), reference_(reference) {
    {
      TkvPortalReadLock read(file_.records_.Portal());
      container_ = static_cast<TkvLockContainer*>(file_.records_.Find(reference_));
      if (container_ != nullptr) {
        // Atomic because several threads may pin the same container at once under the shared read
        // lock.
        container_->pins.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    // Container() stays null here; callers that pass false must check for it.
    if (!create) return;
    TkvPortalWriteLock write(file_.records_.Portal());
    // Looked up again because another thread may have added the container between the two locks;
    // adding a second one would split the holders of one record over two containers.
    container_ = static_cast<TkvLockContainer*>(file_.records_.Find(reference_));
    if (container_ == nullptr) {
      std::unique_ptr<TkvLockContainer> made = file_.manager_.ContainerPool().Take();
      // Set before the container becomes reachable through the hash, so that its first holder is
      // already counted in the file's locked records.
      made->SetHeldCounter(&file_.lockedRecords_);
      container_ = made.release();
      file_.records_.Add(reference_, container_);
    }
    container_->pins.fetch_add(1, std::memory_order_relaxed);
  }

  // Gives the pin back and, if this was the last user of an empty container, takes it out of the
  // hash. It locks the container's mutex, so the thread must no longer hold that mutex when a pin
  // goes out of scope.
  ~RecordPin() {
    if (container_ == nullptr) return;
    bool last = false;
    bool empty = false;
    {
      std::lock_guard lock(container_->Mutex());
      empty = container_->IsEmpty();
      // fetch_sub answers the value before the subtraction, so 1 means that no pin is left.
      last = container_->pins.fetch_sub(1, std::memory_order_relaxed) == 1;
    }
    if (!last || !empty) return;
    // Unpinned, the container may already have been recycled by another
    // user; only the hash, under its write lock, says whether it is alive.
    TkvPortalWriteLock write(file_.records_.Portal());
    // The reference may be gone by now or lead to a different container; only the pointer is
    // compared, and the old container is not touched before this test succeeds.
    if (file_.records_.Find(reference_) != container_) return;
    // Somebody pinned it again in the meantime and will do this clean-up when leaving. If the
    // count is 0 it stays 0, as new pins need the hash's lock, which is held here for writing.
    if (container_->pins.load(std::memory_order_relaxed) != 0) return;
    {
      // The inner block ends before Remove, so the mutex is free again by the time the container
      // leaves the hash.
      std::lock_guard lock(container_->Mutex());
      if (!container_->IsEmpty()) return;
    }
    file_.records_.Remove(reference_);
  }

  RecordPin(const RecordPin&) = delete;
  RecordPin& operator=(const RecordPin&) = delete;

  TkvLockContainer* Container() const { return container_; }

 private:
  TkvLockFile& file_;
  const std::uint64_t reference_;
  TkvLockContainer* container_ = nullptr;
};

// --- The manager.

TkvLockManager::~TkvLockManager() { Shutdown(); }

void TkvLockManager::RegisterTable(TkvLockTable* table) {
  // The write lock keeps the list from changing while ReleaseAllTableLocks walks it under the read
  // lock.
  TkvPortalWriteLock write(tablesPortal_);
  tables_.push_back(table);
}

void TkvLockManager::UnregisterTable(TkvLockTable* table) {
  TkvPortalWriteLock write(tablesPortal_);
  std::erase(tables_, table);
}

// Answers how long a wait may last, where nullopt means without limit. With less than
// kMinimumTimeLeftMs left it raises instead of starting a wait. Callers hold a container's mutex
// through a unique_lock, which is released as the exception passes.
std::optional<std::uint32_t> TkvLockManager::WaitLimit() {
  if (!TkvOperationDeadline::IsSet()) return std::nullopt;
  const std::uint32_t left = TkvOperationDeadline::RemainingMs();
  if (left < kMinimumTimeLeftMs) RaiseServerError(kAllottedTimeError);
  return left;
}

bool TkvLockManager::RegisterWaiter(const std::shared_ptr<TkvLockWaiter>& waiter) {
  std::lock_guard lock(waitersMutex_);
  // Tested under the same mutex under which Shutdown sets the flag: a waiter is either registered
  // before and gets cancelled, or is turned away here. Otherwise one could slip in between and
  // sleep on.
  if (shutDown_) return false;
  waiters_.push_back(waiter);
  return true;
}

void TkvLockManager::UnregisterWaiter(const std::shared_ptr<TkvLockWaiter>& waiter) {
  std::lock_guard lock(waitersMutex_);
  std::erase(waiters_, waiter);
}

// Expects lock to be held on the container and returns with it held again, but lets go of it
// during a wait. What the caller read from the container before may be stale afterwards, held
// included.
TkvLockResult TkvLockManager::Request(TkvLockContainer& container, std::unique_lock<std::mutex>& lock,
                                      const TkvLockRequest& request, TkvLockListItem* held, bool noWait,
                                      std::optional<std::uint32_t> limit) {
  const TkvLockContainer::Outcome outcome = container.Request(request, held, !noWait);
  if (outcome.decision == TkvLockContainer::Decision::Granted) return TkvLockResult::Granted;
  if (outcome.decision == TkvLockContainer::Decision::Rejected) return TkvLockResult::Rejected;

  // The item belongs to its queue and may be freed by whoever serves it;
  // only the waiter is ours.
  TkvLockListItem* item = outcome.item;
  // A shared copy, so the waiter survives even if the item is granted or freed before this thread
  // wakes up.
  const std::shared_ptr<TkvLockWaiter> waiter = item->waiter;
  if (!RegisterWaiter(waiter)) {
    // The mutex has not been released since the item was queued, so it is still undecided and has
    // to be taken out again.
    container.Abandon(item);
    return TkvLockResult::Rejected;
  }
  // Must be given up before sleeping, or no holder could release its lock and serve this request.
  lock.unlock();
  const TkvLockWaiter::Wake wake = waiter->Wait(limit);
  UnregisterWaiter(waiter);
  // The hook runs with no container lock held and before the outcome is read, so a grant can still
  // arrive while it runs.
  if (wake != TkvLockWaiter::Wake::Signalled && waitEndHook_) waitEndHook_(request.requester, wake);
  lock.lock();
  // The container's word is final: a grant that came while the wait was
  // timing out stands, or the lock would be held by nobody who knows it.
  switch (waiter->outcome) {
    case TkvLockWaiter::Outcome::Granted:
      return TkvLockResult::Granted;
    case TkvLockWaiter::Outcome::Rejected:
      return TkvLockResult::Rejected;
    case TkvLockWaiter::Outcome::Pending:
      break;
  }
  // Pending means that nobody has served the item. It is therefore still in its queue and the bare
  // pointer is still valid; after a decision it might not be.
  container.Abandon(item);
  // A cancelled wait is reported as Rejected, so callers cannot tell it from a refusal.
  return wake == TkvLockWaiter::Wake::TimedOut ? TkvLockResult::TimedOut : TkvLockResult::Rejected;
}

// --- Table locks.

TkvLockResult TkvLockManager::AcquireTableLock(TkvLockTable& table, const void* requester, TkvLockType type,
                                               bool noWait) {
  if (!IsLockType(static_cast<int>(type))) return TkvLockResult::Rejected;
  TkvLockContainer& container = table.tableLocks_;
  std::unique_lock lock(container.Mutex());
  TkvLockListItem* held = container.FindGranted(requester);
  // The held lock already covers the request, so it only counts another grant, without looking at
  // queues or other holders. Each such grant needs its own ReleaseTableLock.
  if (held != nullptr && held->type >= type) {
    ++held->grants;
    return TkvLockResult::Granted;
  }
  // A no-wait request never consults the deadline. A waiting one does so before the container is
  // asked, so too little time left raises even if the lock is free.
  const std::optional<std::uint32_t> limit = noWait ? std::nullopt : WaitLimit();
  // Somebody is changing records of the table; the whole table cannot be
  // taken from under them.
  if (type == TkvLockType::Exclusive && table.dataFile_ != nullptr && table.dataFile_->LockedRecordCount() > 0) {
    lock.unlock();
    RaiseServerError(kRejectedError, {LockTypeName(TkvLockType::Exclusive), "", table.dataFile_->Name()});
  }
  // The request's fields are requester, cursor, transaction and type; a table lock has neither
  // cursor nor transaction, so both are null.
  return Request(container, lock, {requester, nullptr, nullptr, type}, held, noWait, limit);
}

void TkvLockManager::ReleaseTableLock(TkvLockTable& table, const void* requester) {
  TkvLockContainer& container = table.tableLocks_;
  std::lock_guard lock(container.Mutex());
  // Releasing a lock the requester does not hold does nothing. With several grants only one goes,
  // and the lock stays.
  if (TkvLockListItem* held = container.FindGranted(requester)) container.ReleaseOne(held);
}

void TkvLockManager::ReleaseAllTableLocks(const void* requester) {
  // Held for the whole walk, so no table can be unregistered while its container is in use. The
  // order is the table list first, then one container at a time.
  TkvPortalReadLock read(tablesPortal_);
  for (TkvLockTable* table : tables_) {
    TkvLockContainer& container = table->tableLocks_;
    std::lock_guard lock(container.Mutex());
    if (TkvLockListItem* held = container.FindGranted(requester)) container.ReleaseAll(held);
  }
}

// --- Content locks.

TkvLockResult TkvLockManager::AcquireContentLock(TkvLockTable& table, TkvLockTransaction& transaction,
                                                 TkvLockType type, bool noWait) {
  if (!IsLockType(static_cast<int>(type))) return TkvLockResult::Rejected;
  TkvLockContainer& container = table.contentLocks_;
  TkvLockType obtained = TkvLockType::None;
  {
    std::unique_lock lock(container.Mutex());
    // The transaction's address serves as the requester, so all work done for one transaction
    // shares a single holder item.
    TkvLockListItem* held = container.FindGranted(&transaction);
    if (held != nullptr && held->type >= type) {
      ++held->grants;
      return TkvLockResult::Granted;
    }
    const std::optional<std::uint32_t> limit = noWait ? std::nullopt : WaitLimit();
    // Two readers that both want to write wait for each other for ever;
    // the one that asks second gives way at once.
    if (held != nullptr && held->type == TkvLockType::Share && type == TkvLockType::Exclusive &&
        container.HolderCount() > 1 && container.OtherHolderWaitsFor(TkvLockType::Exclusive, &transaction)) {
      // Say T1 and T2 both hold Share and T1 is already queued for Exclusive. When T2 asks for
      // Exclusive as well, there are 2 holders and T1 is found waiting, so T2 raises. T1 stays
      // queued and can go once T2 gives up its Share lock.
      lock.unlock();
      RaiseServerError(kDeadlockError,
                       {LockTypeName(TkvLockType::Exclusive), ContentText(table), transaction.Number()});
    }
    const TkvLockResult result =
        Request(container, lock, {&transaction, nullptr, &transaction, type}, held, noWait, limit);
    if (result != TkvLockResult::Granted) return result;
    // Looked up again because held was null for a first request, and because a conversion may end
    // in a type other than the one requested. The type really held is what gets noted.
    held = container.FindGranted(&transaction);
    obtained = held != nullptr ? held->type : type;
  }
  // Noted after the container's mutex is released, so transMutex_ is not taken inside it. The
  // early return above skips this, since a repeated grant leaves the type as it is.
  TransContainer(&transaction, true)->NoteContentLock(&table, obtained);
  return TkvLockResult::Granted;
}

void TkvLockManager::ReleaseContentLock(TkvLockTable& table, TkvLockTransaction& transaction) {
  {
    TkvLockContainer& container = table.contentLocks_;
    std::lock_guard lock(container.Mutex());
    // Unlike ReleaseTableLock this drops the lock whatever its grant count, so one call undoes any
    // number of acquires.
    if (TkvLockListItem* held = container.FindGranted(&transaction)) container.ReleaseAll(held);
  }
  if (const auto trans = TransContainer(&transaction, false)) trans->ForgetContentLock(&table);
}

// --- Record locks.

TkvLockResult TkvLockManager::AcquireRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester,
                                                const void* cursor, TkvLockTransaction* transaction,
                                                TkvLockType type, bool noWait) {
  // Only Exclusive locks are recorded for records. Other types, and requests from the file's
  // exclusive owner, are answered Granted without leaving a holder, so the queries will not show
  // them.
  if (type != TkvLockType::Exclusive || requester == file.ExclusiveOwner()) return TkvLockResult::Granted;
  // Declared outside the block that locks the container: the pin's destructor takes the same mutex
  // and would block on itself if it were still held.
  RecordPin pin(file, reference, true);
  TkvLockContainer& container = *pin.Container();
  bool note = false;
  {
    std::unique_lock lock(container.Mutex());
    TkvLockListItem* held = container.FindGranted(requester);
    if (held != nullptr) {
      // A cursor may not borrow the lock another cursor of its database
      // took; once detached, the lock belongs to the database and its
      // transaction and any of its cursors may use it.
      if (held->cursor != nullptr && held->cursor != cursor) return TkvLockResult::Rejected;
      ++held->grants;
      // A lock first taken without a transaction joins the first one that comes along. An item
      // that already has a transaction keeps it, and no second note is made.
      if (held->transaction == nullptr && transaction != nullptr) {
        held->transaction = transaction;
        note = true;
      }
    } else {
      const std::optional<std::uint32_t> limit = noWait ? std::nullopt : WaitLimit();
      // held is passed as null because this requester has no item here; a repeated record request
      // never becomes a conversion.
      const TkvLockResult result =
          Request(container, lock, {requester, cursor, transaction, type}, nullptr, noWait, limit);
      if (result != TkvLockResult::Granted) return result;
      note = transaction != nullptr;
    }
  }
  // Without this note ReleaseTransactionLocks would not find the record, and the lock would
  // outlive its transaction.
  if (note) NoteRecord(transaction, file, reference);
  return TkvLockResult::Granted;
}

void TkvLockManager::ReleaseRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester,
                                       TkvLockTransaction* transaction) {
  // Passing false avoids making a container just to find that nothing is held in it.
  RecordPin pin(file, reference, false);
  if (pin.Container() == nullptr) return;
  TkvLockContainer& container = *pin.Container();
  TkvLockTransaction* noted = nullptr;
  {
    std::lock_guard lock(container.Mutex());
    TkvLockListItem* held = container.FindGranted(requester);
    if (held == nullptr) return;
    // The item knows the transaction it was noted under; the caller's may
    // be null (a cursor giving back the lock it remembers).
    noted = held->transaction != nullptr ? held->transaction : transaction;
    // While grants remain the transaction must keep its note. With 2 grants the first call leaves
    // 1 and returns here; the second removes the item and goes on to forget the record.
    if (!container.ReleaseOne(held)) return;
  }
  if (noted != nullptr) ForgetRecord(noted, file, reference);
}

void TkvLockManager::DetachRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester) {
  RecordPin pin(file, reference, false);
  if (pin.Container() == nullptr) return;
  // Declared after the pin and so destroyed before it, which frees the mutex in time for the pin's
  // destructor. The other functions that combine a pin with a guard depend on the same order.
  std::lock_guard lock(pin.Container()->Mutex());
  // With cursor null, AcquireRecordLock lets any cursor of the same requester use the lock. Type,
  // grants and transaction stay as they are.
  if (TkvLockListItem* held = pin.Container()->FindGranted(requester)) held->cursor = nullptr;
}

void TkvLockManager::ReleaseRecordOf(TkvLockFile& file, std::uint64_t reference,
                                     const TkvLockTransaction* transaction) {
  RecordPin pin(file, reference, false);
  if (pin.Container() == nullptr) return;
  std::lock_guard lock(pin.Container()->Mutex());
  // A transaction's notes hold only file and reference, not the requester, so the holder is found
  // by its transaction. If the lock is already gone, nothing happens.
  if (TkvLockListItem* held = pin.Container()->FindGrantedByTransaction(transaction)) {
    pin.Container()->ReleaseAll(held);
  }
}

// --- Transactions.

std::shared_ptr<TkvTransContainer> TkvLockManager::TransContainer(const TkvLockTransaction* transaction,
                                                                  bool create) {
  // Answers a shared pointer, so the caller can go on using the container after transMutex_ is
  // released, even if the entry is erased meanwhile.
  std::lock_guard lock(transMutex_);
  const auto it = transactions_.find(transaction);
  if (it != transactions_.end()) return it->second;
  if (!create) return nullptr;
  auto made = std::make_shared<TkvTransContainer>();
  transactions_.emplace(transaction, made);
  return made;
}

void TkvLockManager::NoteRecord(TkvLockTransaction* transaction, TkvLockFile& file, std::uint64_t reference) {
  TransContainer(transaction, true)->NoteRecord(&file, reference);
}

void TkvLockManager::ForgetRecord(TkvLockTransaction* transaction, TkvLockFile& file, std::uint64_t reference) {
  // Passing false keeps a late release from creating a new entry for a transaction that has
  // already been removed.
  if (const auto trans = TransContainer(transaction, false)) trans->ForgetRecord(&file, reference);
}

// Releases what the transaction noted: records first, then, unless they are to be kept, the
// content locks. A transaction without an entry has noted nothing and returns at once.
void TkvLockManager::ReleaseTransactionLocks(TkvLockTransaction& transaction, bool keepContentLocks) {
  std::shared_ptr<TkvTransContainer> trans;
  {
    std::lock_guard lock(transMutex_);
    const auto it = transactions_.find(&transaction);
    if (it == transactions_.end()) return;
    // Copied before the entry is erased, so the notes stay alive for the loops below, which run
    // without transMutex_.
    trans = it->second;
    // With content locks kept the entry stays too, since a later call needs it to find them.
    if (!keepContentLocks) transactions_.erase(it);
  }
  for (const auto& [file, references] : trans->TakeRecords()) {
    for (const std::uint64_t reference : references) ReleaseRecordOf(*file, reference, &transaction);
  }
  if (keepContentLocks) return;
  for (const auto& [table, type] : trans->ContentLocks()) {
    TkvLockContainer& container = table->contentLocks_;
    std::lock_guard lock(container.Mutex());
    // Looked up again rather than taken from the notes, because the lock may have been released
    // separately since it was noted.
    if (TkvLockListItem* held = container.FindGranted(&transaction)) container.ReleaseAll(held);
  }
}

// --- Raising forms.

void TkvLockManager::AcquireTableLockOrRaise(TkvLockTable& table, const void* requester, TkvLockType type,
                                             bool noWait) {
  // Errors raised inside the acquire, such as too little time left, pass through unchanged; only
  // the two failing results are turned into errors here.
  const TkvLockResult result = AcquireTableLock(table, requester, type, noWait);
  if (result == TkvLockResult::TimedOut) RaiseServerError(kTimedOutError, {LockTypeName(type), TableText(table)});
  if (result == TkvLockResult::Rejected) {
    RaiseServerError(kRejectedError, {LockTypeName(type), TableText(table), ""});
  }
}

void TkvLockManager::AcquireContentLockOrRaise(TkvLockTable& table, TkvLockTransaction& transaction,
                                               TkvLockType type, bool noWait) {
  const TkvLockResult result = AcquireContentLock(table, transaction, type, noWait);
  if (result == TkvLockResult::TimedOut) {
    RaiseServerError(kTimedOutError, {LockTypeName(type), ContentText(table)});
  }
  if (result == TkvLockResult::Rejected) {
    RaiseServerError(kRejectedError, {LockTypeName(type), ContentText(table), ""});
  }
}

void TkvLockManager::AcquireRecordLockOrRaise(TkvLockFile& file, std::uint64_t reference, const void* requester,
                                              const void* cursor, TkvLockTransaction* transaction,
                                              TkvLockType type, bool noWait) {
  const TkvLockResult result = AcquireRecordLock(file, reference, requester, cursor, transaction, type, noWait);
  if (result == TkvLockResult::Granted) return;
  // What is left here is TimedOut or Rejected. Both carry the same three arguments, so only the
  // number depends on the result.
  RaiseServerError(result == TkvLockResult::TimedOut ? kRecordTimedOutError : kRejectedError,
                   {LockTypeName(type), RecordText(reference), file.Name()});
}

// --- Queries.

namespace {

// The caller must hold the container's mutex, or the four values could come from different
// moments.
TkvLockState StateOf(const TkvLockContainer& container) {
  return {container.HolderCount(), container.WaitingCount(), container.ConvertingCount(), container.Strongest()};
}

}  // namespace

bool TkvLockManager::IsRecordLocked(TkvLockFile& file, std::uint64_t reference) {
  // The answer is a snapshot: the lock may be taken or released as soon as the container's mutex
  // is free again.
  return RecordLockState(file, reference).holders > 0;
}

bool TkvLockManager::HoldsRecordLock(TkvLockFile& file, std::uint64_t reference, const void* requester,
                                     TkvLockType type) {
  RecordPin pin(file, reference, false);
  if (pin.Container() == nullptr) return false;
  std::lock_guard lock(pin.Container()->Mutex());
  const TkvLockListItem* held = pin.Container()->FindGranted(requester);
  // The type must match exactly; a stronger lock does not count as holding a weaker one.
  return held != nullptr && held->type == type;
}

TkvLockType TkvLockManager::StrongestTableLock(TkvLockTable& table) { return TableLockState(table).strongest; }

TkvLockType TkvLockManager::TableLockOf(TkvLockTable& table, const void* requester) {
  std::lock_guard lock(table.tableLocks_.Mutex());
  const TkvLockListItem* held = table.tableLocks_.FindGranted(requester);
  return held != nullptr ? held->type : TkvLockType::None;
}

TkvLockType TkvLockManager::ContentLockOf(TkvLockTable& table, const TkvLockTransaction& transaction) {
  std::lock_guard lock(table.contentLocks_.Mutex());
  const TkvLockListItem* held = table.contentLocks_.FindGranted(&transaction);
  return held != nullptr ? held->type : TkvLockType::None;
}

std::vector<TkvLockTable*> TkvLockManager::TablesWithContentLock(const TkvLockTransaction& transaction,
                                                                 TkvLockType type) {
  std::vector<TkvLockTable*> tables;
  if (const auto trans = TransContainer(&transaction, false)) {
    for (const auto& [table, held] : trans->ContentLocks()) {
      // Reads the transaction's notes instead of locking each table's container. Only an exact
      // match counts, so a table held in a stronger type is left out.
      if (held == type) tables.push_back(table);
    }
  }
  return tables;
}

TkvLockState TkvLockManager::TableLockState(TkvLockTable& table) {
  std::lock_guard lock(table.tableLocks_.Mutex());
  return StateOf(table.tableLocks_);
}

TkvLockState TkvLockManager::ContentLockState(TkvLockTable& table) {
  std::lock_guard lock(table.contentLocks_.Mutex());
  return StateOf(table.contentLocks_);
}

TkvLockState TkvLockManager::RecordLockState(TkvLockFile& file, std::uint64_t reference) {
  RecordPin pin(file, reference, false);
  // A record without a container has no holders and no waiters, so an empty state answers for it
  // and none is created.
  if (pin.Container() == nullptr) return {};
  std::lock_guard lock(pin.Container()->Mutex());
  return StateOf(*pin.Container());
}

std::size_t TkvLockManager::TransactionContainerCount() {
  std::lock_guard lock(transMutex_);
  return transactions_.size();
}

std::size_t TkvLockManager::WaitCount() {
  std::lock_guard lock(waitersMutex_);
  return waiters_.size();
}

// --- Cancellation.

void TkvLockManager::CancelWaits(const void* requester) {
  // Held during the walk, so no waiter can be registered or removed under the loop.
  std::lock_guard lock(waitersMutex_);
  for (const auto& waiter : waiters_) {
    // Cancel only wakes the thread. If the container granted the lock in the meantime, Request
    // still answers Granted.
    if (waiter->Key() == requester) waiter->Cancel();
  }
}

void TkvLockManager::CancelAllWaits() {
  std::lock_guard lock(waitersMutex_);
  // Unlike Shutdown this leaves shutDown_ alone, so requests that come later may wait again.
  for (const auto& waiter : waiters_) waiter->Cancel();
}

// Cancels the present waits and makes RegisterWaiter refuse new ones; locks that can be granted at
// once are still granted. It does not wait for the woken threads to finish. Calling it again does
// no harm, and the destructor does so after an explicit call.
void TkvLockManager::Shutdown() {
  std::lock_guard lock(waitersMutex_);
  shutDown_ = true;
  for (const auto& waiter : waiters_) waiter->Cancel();
}

bool TkvLockManager::IsShutDown() {
  std::lock_guard lock(waitersMutex_);
  return shutDown_;
}

}  // namespace tabulon
