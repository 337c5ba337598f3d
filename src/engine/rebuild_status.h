// The status of a rebuild run (pack, reindex, restructure, background
// record count): TkvSrRebuildStatus, one per run, and the engine's
// TkvSrRebuildStatusList, which hands a client the status of its own runs.
//
// A status is made when a run starts, updated by the run's thread and
// read by "GetRebuildStatus"; it stays in the list until its client has
// read it once after the run finished, or the client is freed. Each status
// has its own padlock, so a reader always gets a consistent copy; the list
// has one of its own. Both are safe for any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/api/wire_records.h"

namespace tabulon {

// Percent done of read records out of total: read x 100 / total, computed
// as (read / 128) x 100 / (total / 128) once read reaches 16777216, so that
// the product stays within 32 bits; previous while total is 0; never above
// 100.
std::uint32_t RebuildPercent(std::uint32_t read, std::uint32_t total, std::uint32_t previous);

class TkvSrRebuildStatus {
 public:
  TkvSrRebuildStatus(std::uint32_t id, std::uint32_t clientId, std::uint32_t startTick, std::uint32_t total);
  TkvSrRebuildStatus(const TkvSrRebuildStatus&) = delete;
  TkvSrRebuildStatus& operator=(const TkvSrRebuildStatus&) = delete;

  std::uint32_t Id() const { return id_; }
  // The client that started the run.
  std::uint32_t ClientId() const { return clientId_; }

  // Counts so far; the percentage follows the read count. Ignored once
  // finished.
  void Progress(std::uint32_t read, std::uint32_t written, std::uint32_t tick);
  // The run's end: counts, result code and the finished flag, once (a
  // second call changes nothing).
  void Finish(std::int32_t errorCode, std::uint32_t read, std::uint32_t written, std::uint32_t tick);
  TkvRebuildStatusRecord Snapshot() const;

 private:
  void CountLocked(std::uint32_t read, std::uint32_t written, std::uint32_t tick);

  const std::uint32_t id_;
  const std::uint32_t clientId_;
  mutable std::mutex padlock_;
  TkvRebuildStatusRecord values_;
};

class TkvSrRebuildStatusList {
 public:
  TkvSrRebuildStatusList() = default;
  TkvSrRebuildStatusList(const TkvSrRebuildStatusList&) = delete;
  TkvSrRebuildStatusList& operator=(const TkvSrRebuildStatusList&) = delete;

  void Add(std::shared_ptr<TkvSrRebuildStatus> status);
  // "GetRebuildStatus": a copy of the status with the identifier when it
  // belongs to clientId (a status of another client is answered like none);
  // a finished status leaves the list, so it is reported exactly once.
  // removed tells whether it left.
  std::optional<TkvRebuildStatusRecord> Take(std::uint32_t id, std::uint32_t clientId, bool& removed);
  // Takes every status of the client out of the list; answers their
  // identifiers.
  std::vector<std::uint32_t> DropClient(std::uint32_t clientId);
  // Takes the status out (a start that failed); false when it was not in.
  bool Remove(std::uint32_t id);
  bool Contains(std::uint32_t id) const;
  std::size_t Count() const;

 private:
  mutable std::mutex padlock_;
  std::unordered_map<std::uint32_t, std::shared_ptr<TkvSrRebuildStatus>> statuses_;
};

}  // namespace tabulon
