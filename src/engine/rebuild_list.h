// TkvSrRebuildList: the engine's running and finished rebuild runs, and
// their statuses (TkvSrRebuildStatusList). A rebuild identifier stays taken
// while either its status is in the list or its run has not been joined;
// the list says when both are gone, so that the engine can issue the
// identifier again. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/rebuild_status.h"
#include "engine/rebuild_thread.h"

namespace tabulon {

class TkvSrRebuildList {
 public:
  // released hears every identifier the list lets go.
  explicit TkvSrRebuildList(std::function<void(std::uint32_t id)> released);
  // Cancels and joins every run still there.
  ~TkvSrRebuildList();
  TkvSrRebuildList(const TkvSrRebuildList&) = delete;
  TkvSrRebuildList& operator=(const TkvSrRebuildList&) = delete;

  TkvSrRebuildStatusList& Statuses() { return statuses_; }

  // Lists a status whose run never started (a finished status made in the
  // request) or whose run is added next.
  void AddStatus(std::shared_ptr<TkvSrRebuildStatus> status);
  // Lists a started run (its status is listed already).
  void AddRun(std::unique_ptr<TkvSrRebuildBaseThread> run);

  // "GetRebuildStatus" (see TkvSrRebuildStatusList::Take).
  std::optional<TkvRebuildStatusRecord> TakeStatus(std::uint32_t id, std::uint32_t clientId);
  // A client freed: its statuses go and its background counts are
  // cancelled (packs, reindexes and restructures go on to their end).
  void DropClient(std::uint32_t clientId);
  // Asks the run to stop: false when there is no such run that has not
  // ended, or (unless clientId is 0) it belongs to another client.
  bool Cancel(std::uint32_t id, std::uint32_t clientId);
  // Cancels every run and waits until each has ended.
  void CancelAndJoinAll();
  // Joins runs that have ended.
  void Reap();
  // Runs that have not ended yet.
  std::size_t RunCount() const;

 private:
  struct Entry {
    std::unique_ptr<TkvSrRebuildBaseThread> run;
    bool statusListed = false;
  };
  // Under mutex_: takes out entries with neither a listed status nor a run
  // left; collects finished runs into joinable and their identifiers into
  // released.
  void CollectLocked(std::vector<std::unique_ptr<TkvSrRebuildBaseThread>>& ended,
                     std::vector<std::uint32_t>& released);
  void Release(std::vector<std::unique_ptr<TkvSrRebuildBaseThread>>& ended, const std::vector<std::uint32_t>& ids);

  std::function<void(std::uint32_t)> released_;
  TkvSrRebuildStatusList statuses_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace tabulon
