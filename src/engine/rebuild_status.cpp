/*
 * Keeps the progress figures of rebuild runs and hands them out by run identifier. A run reports
 * through Progress and Finish, which share CountLocked and its percentage; Snapshot copies the
 * whole record under the same padlock. The list finds statuses by identifier, and Take joins the
 * two halves: it copies a status and drops the entry if that copy is finished. The list's padlock
 * is taken before a status's, never the other way round.
 */
#include "engine/rebuild_status.h"

#include <algorithm>


namespace tabulon {

namespace {

// Below this count read * 100 is at most 1,677,721,500, which fits in 32 bits. Above it, even the
// largest read divided by 128 gives 33,554,431, and a hundred times that still fits.
constexpr std::uint32_t kLargeCount = 16'777'216;

}  // namespace

std::uint32_t RebuildPercent(std::uint32_t read, std::uint32_t total, std::uint32_t previous) {
  if (total == 0) return std::min<std::uint32_t>(previous, 100);
  std::uint32_t percent = 0;
  if (read < kLargeCount) {
    percent = read * 100 / total;
  } else {
    // For 20,000,000 of 40,000,000 this gives 156,250 * 100 / 312,500 = 50. A total below 128
    // scales to 0, so the next line answers 100 instead of dividing by it.
    const std::uint32_t scaledTotal = total / 128;
    percent = scaledTotal == 0 ? 100 : (read / 128) * 100 / scaledTotal;
  }
  return std::min<std::uint32_t>(percent, 100);
}

// ---- status -------------------------------------------------------------------

TkvSrRebuildStatus::TkvSrRebuildStatus(std::uint32_t id, std::uint32_t clientId, std::uint32_t startTick,
                                       std::uint32_t total)
    : id_(id), clientId_(clientId) {
  values_.startTime = startTick;
  values_.snapshotTime = startTick;
  values_.totalRecords = total;
}

// The caller holds padlock_. The old percentDone goes in as the fallback for a total of 0.
void TkvSrRebuildStatus::CountLocked(std::uint32_t read, std::uint32_t written, std::uint32_t tick) {
  values_.recordsRead = read;
  values_.recordsWritten = written;
  values_.snapshotTime = tick;
  values_.percentDone = RebuildPercent(read, values_.totalRecords, values_.percentDone);
}

void TkvSrRebuildStatus::Progress(std::uint32_t read, std::uint32_t written, std::uint32_t tick) {
  std::lock_guard lock(padlock_);
  if (!values_.finished) CountLocked(read, written, tick);
}

void TkvSrRebuildStatus::Finish(std::int32_t errorCode, std::uint32_t read, std::uint32_t written,
                                std::uint32_t tick) {
  std::lock_guard lock(padlock_);
  if (values_.finished) return;
  // The percentage isn't forced to 100: a run that ends at 50 of 200 records stays at 25.
  CountLocked(read, written, tick);
  values_.errorCode = errorCode;
  values_.finished = true;
}

TkvRebuildStatusRecord TkvSrRebuildStatus::Snapshot() const {
  std::lock_guard lock(padlock_);
  return values_;
}

// ---- list -----------------------------------------------------------------------

void TkvSrRebuildStatusList::Add(std::shared_ptr<TkvSrRebuildStatus> status) {
  std::lock_guard lock(padlock_);
  const std::uint32_t id = status->Id();
  // A status already stored under this identifier is replaced.
  statuses_[id] = std::move(status);
}

std::optional<TkvRebuildStatusRecord> TkvSrRebuildStatusList::Take(std::uint32_t id, std::uint32_t clientId,
                                                                    bool& removed) {
  removed = false;
  std::lock_guard lock(padlock_);
  auto it = statuses_.find(id);
  if (it == statuses_.end() || it->second->ClientId() != clientId) return std::nullopt;
  // One copy decides both the answer and the removal. If the run finishes just after it, the entry
  // stays for the next call, so the final figures aren't lost.
  const TkvRebuildStatusRecord values = it->second->Snapshot();
  if (values.finished) {
    statuses_.erase(it);
    removed = true;
  }
  return values;
}

std::vector<std::uint32_t> TkvSrRebuildStatusList::DropClient(std::uint32_t clientId) {
  std::vector<std::uint32_t> dropped;
  std::lock_guard lock(padlock_);
  for (auto it = statuses_.begin(); it != statuses_.end();) {
    if (it->second->ClientId() == clientId) {
      dropped.push_back(it->first);
      // erase answers the next entry, so the loop must not advance again. A run still going keeps
      // its status through its own shared pointer.
      it = statuses_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

bool TkvSrRebuildStatusList::Remove(std::uint32_t id) {
  std::lock_guard lock(padlock_);
  return statuses_.erase(id) > 0;
}

bool TkvSrRebuildStatusList::Contains(std::uint32_t id) const {
  std::lock_guard lock(padlock_);
  return statuses_.count(id) > 0;
}

std::size_t TkvSrRebuildStatusList::Count() const {
  std::lock_guard lock(padlock_);
  return statuses_.size();
}

}  // namespace tabulon
