/*
 * Keeps each rebuild identifier taken until both its run and its listed status are gone. An entry
 * holds these two halves; the methods clear one of them under mutex_, and an entry with neither is
 * erased and its identifier reported. Joining runs and calling released_ happen in Release, after
 * the lock is let go, so neither holds up other users of the list.
 */
#include "engine/rebuild_list.h"

namespace tabulon {

TkvSrRebuildList::TkvSrRebuildList(std::function<void(std::uint32_t)> released) : released_(std::move(released)) {}

TkvSrRebuildList::~TkvSrRebuildList() { CancelAndJoinAll(); }

void TkvSrRebuildList::AddStatus(std::shared_ptr<TkvSrRebuildStatus> status) {
  // Read before the move below empties status.
  const std::uint32_t id = status->Id();
  statuses_.Add(std::move(status));
  std::lock_guard lock(mutex_);
  // Creates the entry if there is none. The flag keeps the identifier taken while no run is
  // listed.
  entries_[id].statusListed = true;
}

void TkvSrRebuildList::AddRun(std::unique_ptr<TkvSrRebuildBaseThread> run) {
  std::lock_guard lock(mutex_);
  // std::move is only a cast here: the pointer changes hands in the assignment itself, after Id()
  // has been read.
  entries_[run->Id()].run = std::move(run);
}

std::optional<TkvRebuildStatusRecord> TkvSrRebuildList::TakeStatus(std::uint32_t id, std::uint32_t clientId) {
  bool removed = false;
  std::optional<TkvRebuildStatusRecord> values = statuses_.Take(id, clientId, removed);
  // The status can be the last half holding the identifier, so the flag is cleared before Reap
  // looks at the entry.
  if (removed) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.statusListed = false;
  }
  Reap();
  return values;
}

void TkvSrRebuildList::DropClient(std::uint32_t clientId) {
  const std::vector<std::uint32_t> dropped = statuses_.DropClient(clientId);
  {
    std::lock_guard lock(mutex_);
    for (std::uint32_t id : dropped) {
      auto it = entries_.find(id);
      if (it != entries_.end()) it->second.statusListed = false;
    }
    for (auto& [id, entry] : entries_) {
      if (entry.run != nullptr && entry.run->ClientId() == clientId && entry.run->Kind() == TkvRebuildKind::RecordCount) {
        entry.run->Cancel();
      }
    }
  }
  Reap();
}

bool TkvSrRebuildList::Cancel(std::uint32_t id, std::uint32_t clientId) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.run == nullptr || it->second.run->Done()) return false;
  // Client 0 may stop the run of any client.
  if (clientId != 0 && it->second.run->ClientId() != clientId) return false;
  it->second.run->Cancel();
  return true;
}

void TkvSrRebuildList::CancelAndJoinAll() {
  std::vector<std::unique_ptr<TkvSrRebuildBaseThread>> runs;
  std::vector<std::uint32_t> released;
  {
    std::lock_guard lock(mutex_);
    // Every run is told to stop before the first is waited for, so they wind down side by side.
    for (auto& [id, entry] : entries_) {
      if (entry.run != nullptr) entry.run->Cancel();
    }
  }
  // Joined outside the lock: an ending run asks nothing of the list, but a
  // waiting one must not hold up the others' cancellation.
  for (;;) {
    // One run is taken per turn and the search starts afresh, as no iterator may be kept while the
    // lock is open.
    std::unique_ptr<TkvSrRebuildBaseThread> run;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, entry] : entries_) {
        if (entry.run != nullptr) {
          run = std::move(entry.run);
          break;
        }
      }
    }
    if (run == nullptr) break;
    run->Join();
    runs.push_back(std::move(run));
  }
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // An entry whose status is still listed stays, and its identifier with it.
      if (!it->second.statusListed && it->second.run == nullptr) {
        released.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The runs were joined above and are joined again in Release, so Join has to accept a second
  // call.
  Release(runs, released);
}

void TkvSrRebuildList::Reap() {
  std::vector<std::unique_ptr<TkvSrRebuildBaseThread>> ended;
  std::vector<std::uint32_t> released;
  {
    std::lock_guard lock(mutex_);
    CollectLocked(ended, released);
  }
  Release(ended, released);
}

void TkvSrRebuildList::CollectLocked(std::vector<std::unique_ptr<TkvSrRebuildBaseThread>>& ended,
                                     std::vector<std::uint32_t>& released) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    // Moving the run out leaves a null pointer, so the test below can drop the entry in this same
    // pass.
    if (entry.run != nullptr && entry.run->Done()) ended.push_back(std::move(entry.run));
    if (!entry.statusListed && entry.run == nullptr) {
      released.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void TkvSrRebuildList::Release(std::vector<std::unique_ptr<TkvSrRebuildBaseThread>>& ended,
                               const std::vector<std::uint32_t>& ids) {
  // Joined and destroyed before the identifiers are reported, so that none is issued again while
  // its old run still exists.
  for (auto& run : ended) run->Join();
  ended.clear();
  if (released_) {
    for (std::uint32_t id : ids) released_(id);
  }
}

std::size_t TkvSrRebuildList::RunCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Ended runs that still wait for their join are not counted.
  for (const auto& [id, entry] : entries_) count += entry.run != nullptr && !entry.run->Done() ? 1 : 0;
  return count;
}

}  // namespace tabulon
