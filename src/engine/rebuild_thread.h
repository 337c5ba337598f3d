// The background threads of the rebuild operations: TkvSrRebuildBaseThread
// and its four kinds, TkvSrPackThread, TkvSrRestructureThread,
// TkvSrReindexThread and TkvSrGetRecordCountThread.
//
// Each run gets its context from the request that started it: a private
// database of its own on the caller's folder (so that its transactions
// never mix with the client's), the cursors it holds, its status and, for
// a restructure, the field map. The run keeps all of it alive by its own
// references; it never takes the client's padlock, so the client goes on
// working while the run does, and freeing the client never frees anything
// the run uses. A run has no operation deadline: its lock waits do not time
// out.
//
// Cancelling is honoured at the next batch (and, for pack and restructure,
// once more before the swap, which once begun completes); a cancelled run
// ends with 0x3301. The engine cancels every run and joins its thread
// before it frees anything a run uses (shutting down, being destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/rebuild_field_map.h"
#include "engine/rebuild_status.h"
#include "engine/server_configuration.h"

namespace tabulon {

class TkvBlockTransaction;
class TkvSrCursor;
class TkvSrDatabase;
class TkvSrFolder;
class TkvTableSwap;

namespace os {
class TkvClock;
class TkvEnvironment;
}

// A test's view into running rebuilds. Called on the run's thread.
class TkvRebuildProbe {
 public:
  virtual ~TkvRebuildProbe() = default;
  // After each source record read (recordsRead counts it).
  virtual void AtRecord(std::uint32_t rebuildId, std::uint32_t recordsRead) = 0;
  // A pack or restructure whose copy is complete and durable, just before
  // it starts the swap (cancelling still counts here).
  virtual void BeforeSwap(std::uint32_t rebuildId) { static_cast<void>(rebuildId); }
  // The run was asked to stop (called on the asking thread).
  virtual void CancelAsked(std::uint32_t rebuildId) { static_cast<void>(rebuildId); }
};

enum class TkvRebuildKind : std::uint8_t { Pack, Reindex, Restructure, RecordCount };

// What one run is handed by the request that started it.
struct TkvSrRebuildContext {
  std::uint32_t id = 0;
  TkvRebuildKind kind = TkvRebuildKind::Pack;
  std::shared_ptr<TkvSrRebuildStatus> status;
  // The private database and its folder (the database holds one use).
  std::shared_ptr<TkvSrDatabase> database;
  std::shared_ptr<TkvSrFolder> folder;
  // The table read (held exclusively, or a read-only clone for a count).
  std::shared_ptr<TkvSrCursor> source;
  // The table written by a pack or restructure (held exclusively).
  std::shared_ptr<TkvSrCursor> destination;
  // Restructure: the map, or none (records copied as they are).
  bool mapped = false;
  TkvSrFieldMapList map;
  // Whether the destination's counter carries the source's on.
  bool carriesCounter = false;
  // Pack, restructure: the run record and swap.
  std::unique_ptr<TkvTableSwap> swap;
  // The key procedure entries added for the temporary table.
  std::vector<TkvKeyProcItem> keyProcs;
  // Reindex: the index rebuilt; whether its subset commits are journaled.
  std::int32_t index = 0;
  bool journaled = false;

  TkvSrRebuildContext();
  ~TkvSrRebuildContext();
  TkvSrRebuildContext(const TkvSrRebuildContext&) = delete;
  TkvSrRebuildContext& operator=(const TkvSrRebuildContext&) = delete;
};

// What a run asks of the engine that started it.
class TkvSrRebuildHost {
 public:
  virtual ~TkvSrRebuildHost() = default;
  virtual os::TkvClock& RebuildClock() = 0;
  // Null when no test looks.
  virtual TkvRebuildProbe* RebuildProbe() = 0;
  // The buffer manager's RAM limit plus a tenth.
  virtual std::uint64_t RebuildRamCeiling() = 0;
  virtual std::uint64_t RebuildRamInUse() = 0;
  // Exchanges the source and the destination of a complete copy (the
  // crash-safe swap) and gives up the run's cursors. Raises on failure, the
  // source then being whole under its name.
  virtual void SwapRebuildTables(TkvSrRebuildContext& context) = 0;
  // Gives up the run's cursors and deletes its temporary table (when there
  // is one) and record. Failures are logged.
  virtual void EndRebuild(TkvSrRebuildContext& context) noexcept = 0;
  // Writes a line to the event log.
  virtual void RebuildLog(const std::string& text) noexcept = 0;
};

class TkvSrRebuildBaseThread {
 public:
  TkvSrRebuildBaseThread(TkvSrRebuildHost& host, std::unique_ptr<TkvSrRebuildContext> context);
  // Joins the thread (cancelling it first).
  virtual ~TkvSrRebuildBaseThread();
  TkvSrRebuildBaseThread(const TkvSrRebuildBaseThread&) = delete;
  TkvSrRebuildBaseThread& operator=(const TkvSrRebuildBaseThread&) = delete;

  std::uint32_t Id() const { return id_; }
  std::uint32_t ClientId() const { return clientId_; }
  TkvRebuildKind Kind() const { return kind_; }

  // Runs the work on a thread the environment starts. When no thread can
  // be had the run gives up what it holds, finishes its status with the
  // failure and raises it.
  void Start(os::TkvEnvironment& environment);
  // Asks the run to stop at its next batch.
  void Cancel();
  // Whether the run has ended (its status is finished and it holds nothing).
  bool Done() const { return done_.load(std::memory_order_acquire); }
  void Join();

 protected:
  // The work; answers the run's result code (exceptions become theirs).
  virtual std::int32_t Run() = 0;

  TkvSrRebuildContext& Context() { return *context_; }
  TkvSrRebuildHost& Host() { return host_; }
  bool Cancelled() const { return cancel_.load(std::memory_order_acquire); }
  // Counts so far: the status every 10 source records, the probe every one.
  void Progress(std::uint32_t read, std::uint32_t written);
  std::uint32_t Read() const { return read_; }
  std::uint32_t Written() const { return written_; }

 private:
  void Execute() noexcept;

  TkvSrRebuildHost& host_;
  std::unique_ptr<TkvSrRebuildContext> context_;
  const std::uint32_t id_;
  const std::uint32_t clientId_;
  const TkvRebuildKind kind_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  std::uint32_t read_ = 0;
  std::uint32_t written_ = 0;
  std::thread thread_;
};

// Pack: every live record of the source copied as it is into the
// temporary table, in physical order, batch by batch, each BLOB under a new
// number (file BLOBs and links as new references); then the swap.
class TkvSrPackThread : public TkvSrRebuildBaseThread {
 public:
  using TkvSrRebuildBaseThread::TkvSrRebuildBaseThread;

 protected:
  std::int32_t Run() override;
  // The destination record of source record number (counted from 1), its
  // BLOBs made in txn (pack: the same bytes, each BLOB copied under a new
  // number); blobBytes counts the BLOB bytes written. Answers 0 or the
  // run's result code.
  virtual std::int32_t BuildRecord(std::uint32_t number, std::span<const std::byte> source,
                                   std::vector<std::byte>& destination, TkvBlockTransaction& txn,
                                   std::uint64_t& blobBytes);
};

// Restructure: the copy of a pack with each record built through the
// field map (or copied as it is when the layouts match without one). A
// BLOB field of the new layout gets a copy of the old BLOB it is mapped
// from, or a new BLOB holding a text's own characters.
class TkvSrRestructureThread : public TkvSrPackThread {
 public:
  using TkvSrPackThread::TkvSrPackThread;

 protected:
  std::int32_t BuildRecord(std::uint32_t number, std::span<const std::byte> source,
                           std::vector<std::byte>& destination, TkvBlockTransaction& txn,
                           std::uint64_t& blobBytes) override;
};

// Reindex: the index emptied, then a key added for every record.
class TkvSrReindexThread : public TkvSrRebuildBaseThread {
 public:
  using TkvSrRebuildBaseThread::TkvSrRebuildBaseThread;

 protected:
  std::int32_t Run() override;
};

// Background record count: the cloned cursor walked from its beginning,
// counting the records its range and filter let through, in the committed
// content. The filter's time-out is ignored (the walk goes on).
class TkvSrGetRecordCountThread : public TkvSrRebuildBaseThread {
 public:
  using TkvSrRebuildBaseThread::TkvSrRebuildBaseThread;

 protected:
  std::int32_t Run() override;
};

}  // namespace tabulon
