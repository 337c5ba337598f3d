/*
 * Decides who holds a lock on one resource and in what order the others get it, and pools the
 * containers that do this. Request adds an item to granted_, strengthens the one already there, or
 * queues an item with a waiter. Removing a holder or abandoning a wait ends in Serve, which grants
 * from the heads of the queues, stores each outcome and signals. The caller keeps the container's
 * mutex throughout; a waiter has its own mutex, so its thread can sleep without holding the
 * container's.
 */
#include "txn/lock_container.h"

#include <algorithm>
#include <chrono>

namespace tabulon {

TkvLockWaiter::Wake TkvLockWaiter::Wait(std::optional<std::uint32_t> ms) {
  std::unique_lock lock(mutex_);
  // Both forms of wait test this before they sleep, so a Signal or Cancel that came before Wait is
  // not lost, and a spurious wake-up goes back to sleep.
  const auto woken = [this] { return signalled_ || cancelled_; };
  if (!ms) {
    changed_.wait(lock, woken);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(*ms), woken)) {
    return Wake::TimedOut;
  }
  return signalled_ ? Wake::Signalled : Wake::Cancelled;
}

void TkvLockWaiter::Signal() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or the change could fall between the waiter's test of the flags and its
    // sleep, and the notification would be missed.
    signalled_ = true;
  }
  changed_.notify_all();
}

void TkvLockWaiter::Cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

// The queue must not be empty, since front() is undefined then; Serve tests Empty() first.
std::unique_ptr<TkvLockListItem> TkvLockQueue::PopFront() {
  std::unique_ptr<TkvLockListItem> item = std::move(items_.front());
  items_.erase(items_.begin());
  return item;
}

std::unique_ptr<TkvLockListItem> TkvLockQueue::Remove(const TkvLockListItem* item) {
  const auto it = std::find_if(items_.begin(), items_.end(), [item](const auto& p) { return p.get() == item; });
  if (it == items_.end()) return nullptr;
  // Moved out before the erase, which would otherwise destroy the item along with its slot.
  std::unique_ptr<TkvLockListItem> owned = std::move(*it);
  items_.erase(it);
  return owned;
}

namespace {

bool RequesterBefore(const std::unique_ptr<TkvLockListItem>& item, const void* requester) {
  // std::less orders pointers to unrelated objects consistently, which the built-in comparison
  // does not promise; the binary searches over granted_ depend on it.
  return std::less<const void*>()(item->requester, requester);
}

}  // namespace

TkvLockListItem* TkvLockContainer::FindGranted(const void* requester) const {
  // The search finds the first requester not below the one sought, so equality must still be
  // checked: with holders at 0x10 and 0x30, looking for 0x20 lands on 0x30 and answers null.
  const auto it = std::lower_bound(granted_.begin(), granted_.end(), requester, RequesterBefore);
  return it != granted_.end() && (*it)->requester == requester ? it->get() : nullptr;
}

TkvLockListItem* TkvLockContainer::FindGrantedByTransaction(const TkvLockTransaction* transaction) const {
  // granted_ is sorted by requester, not by transaction, so a binary search is no help here.
  for (const auto& item : granted_) {
    if (item->transaction == transaction) return item.get();
  }
  return nullptr;
}

TkvLockType TkvLockContainer::Strongest() const {
  TkvLockType strongest = TkvLockType::None;
  // Relies on the order of the TkvLockType values: the larger value counts as the stronger lock.
  for (const auto& item : granted_) strongest = std::max(strongest, item->type);
  return strongest;
}

bool TkvLockContainer::OtherHolderWaitsFor(TkvLockType type, const void* except) const {
  for (const TkvLockQueue* queue : {&conversionQueue_, &waitQueue_}) {
    for (const auto& item : queue->Items()) {
      // An item counts only if its requester also holds a lock here; a newcomer that holds nothing
      // blocks nobody yet.
      if (item->type == type && item->requester != except && FindGranted(item->requester) != nullptr) return true;
    }
  }
  return false;
}

// Checked against every other holder rather than only the strongest type:
// the two agree except where the table is not monotonic ("Update" against
// an "Intent Shared" holder hidden behind a "Share" holder), and there the
// table itself says the pair may not be held together.
bool TkvLockContainer::CompatibleWithHolders(TkvLockType type, const TkvLockListItem* except) const {
  // Leaving out except keeps a converting holder from clashing with its own lock. With no other
  // holder the answer is true.
  for (const auto& item : granted_) {
    if (item.get() != except && !LockTypesCompatible(type, item->type)) return false;
  }
  return true;
}

TkvLockContainer::Outcome TkvLockContainer::Request(const TkvLockRequest& request, TkvLockListItem* held,
                                                    bool mayWait) {
  if (held != nullptr) {
    // One thread works for a requester at a time; a second conversion while
    // the first still waits has nowhere sound to go.
    if (held->converting) return {Decision::Rejected, nullptr};
    const TkvLockType target = LockConversion(held->type, request.type);
    // A holder converting ahead of new requests may not overtake other
    // conversions, but it is never held back by the holders' own types: its
    // own current type is replaced, not joined.
    const bool alone = granted_.size() == 1;
    // waitQueue_ is not consulted, so a conversion may pass newcomers that are already waiting.
    if (alone || (conversionQueue_.Empty() && CompatibleWithHolders(target, held))) {
      held->type = target;
      // A conversion is one more grant of the same item: a holder with 1 grant now has 2 and needs
      // two calls of ReleaseOne to go.
      ++held->grants;
      return {Decision::Granted, held};
    }
    if (!mayWait) return {Decision::Rejected, nullptr};
    auto item = std::make_unique<TkvLockListItem>();
    item->requester = request.requester;
    item->cursor = held->cursor;
    item->type = target;
    item->status = TkvLockStatus::WaitingToConvert;
    item->transaction = held->transaction;
    item->waiter = std::make_shared<TkvLockWaiter>(request.requester);
    item->holder = held;
    held->converting = true;
    // Taken before the move; the item keeps its address while its owning pointer travels into the
    // queue.
    TkvLockListItem* queued = item.get();
    conversionQueue_.PushBack(std::move(item));
    return {Decision::Queued, queued};
  }

  auto item = std::make_unique<TkvLockListItem>();
  item->requester = request.requester;
  item->cursor = request.cursor;
  item->type = request.type;
  item->transaction = request.transaction;
  // A new request never overtakes a waiting one, even when the holders
  // would let it in; conversions waiting count as well, or a stream of
  // readers could keep a converting holder out for ever.
  if (waitQueue_.Empty() && conversionQueue_.Empty() && CompatibleWithHolders(request.type, nullptr)) {
    item->status = TkvLockStatus::Granted;
    item->grants = 1;
    return {Decision::Granted, AddGranted(std::move(item))};
  }
  if (!mayWait) return {Decision::Rejected, nullptr};
  item->status = TkvLockStatus::Waiting;
  item->waiter = std::make_shared<TkvLockWaiter>(request.requester);
  TkvLockListItem* queued = item.get();
  waitQueue_.PushBack(std::move(item));
  return {Decision::Queued, queued};
}

void TkvLockContainer::Abandon(TkvLockListItem* item) {
  if (item->status == TkvLockStatus::WaitingToConvert) {
    // Must come before Remove, whose discarded result frees the item and with it the link to the
    // holder.
    item->holder->converting = false;
    conversionQueue_.Remove(item);
  } else {
    waitQueue_.Remove(item);
  }
  Serve();
}

bool TkvLockContainer::ReleaseOne(TkvLockListItem* holder) {
  if (holder->grants > 1) {
    --holder->grants;
    return false;
  }
  ReleaseAll(holder);
  return true;
}

void TkvLockContainer::ReleaseAll(TkvLockListItem* holder) {
  if (holder->converting) {
    for (const auto& item : conversionQueue_.Items()) {
      if (item->holder != holder) continue;
      // The loop variable refers to a slot that Remove erases, so the loop has to end after this.
      // One pass is enough, because the converting mark allows a holder only one waiting
      // conversion.
      std::unique_ptr<TkvLockListItem> owned = conversionQueue_.Remove(item.get());
      owned->waiter->outcome = TkvLockWaiter::Outcome::Rejected;
      owned->waiter->Signal();
      break;
    }
  }
  // Erased only after its conversion has left the queue, or that item would point to a freed
  // holder when Serve looks at it.
  EraseGranted(holder);
  Serve();
}

TkvLockListItem* TkvLockContainer::AddGranted(std::unique_ptr<TkvLockListItem> item) {
  const auto it = std::lower_bound(granted_.begin(), granted_.end(), item->requester, RequesterBefore);
  if (it != granted_.end() && (*it)->requester == item->requester) {
    // Only a requester working from two threads at once gets here.
    TkvLockListItem* existing = it->get();
    existing->type = std::max(existing->type, LockConversion(existing->type, item->type));
    // The new item is dropped and its grants are added to the existing one: 2 held and 1 new make
    // 3, so each grant still needs its own release.
    existing->grants += item->grants;
    return existing;
  }
  // Only the step from no holder to one counts, so a container with three holders adds 1 to the
  // counter, not 3.
  if (granted_.empty() && heldCounter_ != nullptr) heldCounter_->fetch_add(1, std::memory_order_relaxed);
  return granted_.insert(it, std::move(item))->get();
}

void TkvLockContainer::EraseGranted(const TkvLockListItem* item) {
  const auto it = std::find_if(granted_.begin(), granted_.end(), [item](const auto& p) { return p.get() == item; });
  if (it == granted_.end()) return;
  granted_.erase(it);
  if (granted_.empty() && heldCounter_ != nullptr) heldCounter_->fetch_sub(1, std::memory_order_relaxed);
}

void TkvLockContainer::Serve() {
  while (!conversionQueue_.Empty()) {
    TkvLockListItem* head = conversionQueue_.Front();
    // A conversion that cannot go stops all serving: new requests must not
    // overtake it.
    if (!CompatibleWithHolders(head->type, head->holder)) return;
    TkvLockListItem* holder = head->holder;
    holder->type = head->type;
    ++holder->grants;
    holder->converting = false;
    std::unique_ptr<TkvLockListItem> done = conversionQueue_.PopFront();
    // Stored before the signal and under the container's mutex, which the woken thread takes again
    // before it reads the outcome.
    done->waiter->outcome = TkvLockWaiter::Outcome::Granted;
    done->waiter->Signal();
  }
  while (!waitQueue_.Empty()) {
    TkvLockListItem* head = waitQueue_.Front();
    // FindGranted leaves out the requester's own item, if it has one; for a newcomer it gives null
    // and all holders are checked. A head that cannot go holds back those behind it, even
    // compatible ones.
    if (!CompatibleWithHolders(head->type, FindGranted(head->requester))) return;
    std::unique_ptr<TkvLockListItem> item = waitQueue_.PopFront();
    // Taken out first because AddGranted takes the item over and may free it when it merges
    // grants.
    std::shared_ptr<TkvLockWaiter> waiter = std::move(item->waiter);
    item->status = TkvLockStatus::Granted;
    item->grants = 1;
    AddGranted(std::move(item));
    waiter->outcome = TkvLockWaiter::Outcome::Granted;
    waiter->Signal();
  }
}

void TkvLockContainer::Reset() {
  // Must run before granted_ is cleared, since it tests whether this container was still counted.
  if (!granted_.empty() && heldCounter_ != nullptr) heldCounter_->fetch_sub(1, std::memory_order_relaxed);
  granted_.clear();
  waitQueue_.Clear();
  conversionQueue_.Clear();
  // The next user may belong to another file, so the link to this file's counter must not survive.
  heldCounter_ = nullptr;
  pins.store(0, std::memory_order_relaxed);
}

TkvLockContainerPool::TkvLockContainerPool() {
  idle_.reserve(kInitialCount);
  for (std::size_t i = 0; i < kInitialCount; ++i) idle_.push_back(std::make_unique<TkvLockContainer>());
}

std::unique_ptr<TkvLockContainer> TkvLockContainerPool::Take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<TkvLockContainer> container = std::move(idle_.back());
      idle_.pop_back();
      return container;
    }
  }
  // Reached only when nothing is idle; the allocation happens after the pool's mutex is given
  // back.
  return std::make_unique<TkvLockContainer>();
}

void TkvLockContainerPool::Give(std::unique_ptr<TkvLockContainer> container) {
  container->Reset();
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(container));
}

std::size_t TkvLockContainerPool::Trim() {
  // Declared outside the locked block, so the surplus containers are destroyed after the mutex is
  // released. With 1200 idle, 200 are freed and 1000 stay.
  std::vector<std::unique_ptr<TkvLockContainer>> freed;
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() <= kKeptWhenTrimmed) return 0;
    freed.assign(std::make_move_iterator(idle_.begin() + kKeptWhenTrimmed), std::make_move_iterator(idle_.end()));
    // Cuts off the slots that the move left null, so Take never hands out a null container.
    idle_.resize(kKeptWhenTrimmed);
  }
  return freed.size();
}

std::size_t TkvLockContainerPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace tabulon
