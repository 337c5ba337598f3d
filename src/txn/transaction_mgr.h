// TkvSrTransactionMgr: the transactions of one database folder. It numbers
// them from the folder's sequence ("KVSTRAN.CFG"), nests them per database,
// and ends them through the buffer manager (blocks) and the lock manager
// (locks), with a journal for every outermost commit that writes disk files
// when the settings or the transaction ask for one.
//
// An outermost commit, from start to end:
//  1. the tables on whose content the transaction holds "Exclusive" are noted;
//  2. the buffer manager commits; with a journal every image is made durable
//     in "<number>.KV$" first (see journal_file.h);
//  3. the pending hook runs for the noted tables, while the transaction
//     still holds its locks (the free-segment lists of every BLOB file the
//     transaction touched were settled already as the buffer manager's
//     commit ended: the block transaction tells its participants);
//  4. the lock manager releases the transaction's locks;
//  5. the transaction leaves the manager's lists.
// A rollback runs the same steps with the buffer manager's rollback and the
// BLOB changes dropped.
//
// A commit that fails before any table write leaves the transaction running
// with its changes and locks (its journal emptied back to state 0), answers
// the error, and may be retried or rolled back. A failure once table writes
// have begun answers server error 183 (result 0x2402): with a journal the
// writes are retried once and, failing again, the journal is kept; without
// one the blocks already written are put back. Either way, when the files'
// state cannot be vouched for the folder is fenced: commits that would
// write refuse with 0x2402 until recovery runs (a restart, or "kvtool
// recover"). Recovery at Open also fences the folder when a journal cannot
// be recovered or the recovery policy keeps it.
//
// Thread-safe: the lists and numbers are guarded by the manager's mutex.
// One thread at a time works with a given transaction (the engine's client
// padlock sees to that).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "os/clock.h"
#include "os/file_system.h"
#include "os/process_lock.h"
#include "storage/buffer_manager.h"
#include "txn/journal_file.h"
#include "txn/lock_manager.h"
#include "txn/read_view.h"
#include "txn/recovery_engine.h"
#include "txn/txn_settings.h"

namespace tabulon {

class TkvSrTransactionMgr;
class TkvSrTransaction;

// Work that follows a table's "Exclusive" content lock when the transaction
// holding it ends. The manager calls it for every such table before the
// locks go. The BLOB files' free-segment lists do not depend on it: they are
// tracked by the block transaction itself (TkvTransactionParticipant), for
// every BLOB file it touched, whatever locks it held.
class TkvBlobPendingHandler {
 public:
  virtual ~TkvBlobPendingHandler() = default;
  virtual void CommitPending(TkvLockTable& table, const TkvSrTransaction& transaction) = 0;
  virtual void RollbackPending(TkvLockTable& table, const TkvSrTransaction& transaction) = 0;
};

// One transaction of a database: a stack of nesting levels sharing one
// number, one set of block images and one set of locks.
class TkvSrTransaction {
 public:
  TkvSrTransaction(const TkvSrTransaction&) = delete;
  TkvSrTransaction& operator=(const TkvSrTransaction&) = delete;
  ~TkvSrTransaction();

  // The identity in replies; stable while the transaction runs.
  std::uint32_t Id() const { return id_; }
  const void* Database() const { return database_; }
  // The log sequence number its blocks get; changes on a renumbering.
  std::uint32_t Number() const { return block_.Number(); }
  bool Implicit() const { return implicit_; }
  bool ReadOnly() const { return readOnly_; }
  // Started fail-safe (journaled whatever the settings say).
  bool FailSafe() const { return failSafe_; }
  // 1 without journal, 2 with: what the outermost commit will do.
  int JournalMode() const;
  // The innermost level (0 outermost).
  int Level() const { return block_.Level(); }
  std::uint64_t BytesAdded() const { return block_.BytesAdded(); }

  TkvBlockTransaction& Block() { return block_; }
  TkvLockTransaction& Locks() { return locks_; }
  const TkvLockTransaction& Locks() const { return locks_; }

  // An operation of the transaction failed in a way that spoils it; a
  // subset commit then rolls it back and answers 15443.
  void MarkFailed() { failed_ = true; }
  bool Failed() const { return failed_; }
  // A disk file made inside the transaction (a table built in it, a
  // temporary table): a rollback of the outermost level deletes it.
  void NoteCreatedFile(std::string path);

 private:
  friend class TkvSrTransactionMgr;
  TkvSrTransaction(TkvSrTransactionMgr& manager, std::uint32_t id, const void* database, std::uint32_t number,
                   bool failSafe, bool implicit, bool readOnly);

  TkvSrTransactionMgr& manager_;
  std::uint32_t id_;
  const void* database_;
  bool failSafe_;
  bool implicit_;
  bool readOnly_;
  bool failed_ = false;
  std::vector<std::string> createdFiles_;
  // Declared before block_: the block transaction's destructor may still
  // abandon the journal.
  std::unique_ptr<TkvJournalFile> journal_;
  TkvBlockTransaction block_;
  TkvLockTransaction locks_;
};

// Answer of CommitTransaction: the result code, and whether the
// transaction ended (false for a nested level, which goes on, and for a
// failure, which leaves the transaction running). A commit whose tables were
// written but whose journal could not be cleared away ends with 0x2402: the
// folder is fenced and recovery's policy decides its outcome.
struct TkvTxnCommitAnswer {
  std::int32_t result = 0;
  bool ended = false;
};

struct TkvTxnManagerOptions {
  // The server may not write the folder: no "KVSTRAN.CFG", no journals, no
  // recovery, no lock file.
  bool readOnly = false;
  // Take the folder's lock file "tabulon.lock" while open. Off when the
  // caller already holds it (a server whose home folder is this folder).
  bool takeFolderLock = true;
  // The alias the folder is known by, for the recovery texts.
  std::string name;
};

class TkvSrTransactionMgr {
 public:
  static constexpr std::uint32_t kNoActiveNumber = 0xFFFF'FFFFu;

  // The buffer manager, lock manager and file system must outlive the
  // manager; log may be null. Open() must be called before use.
  TkvSrTransactionMgr(TkvBufferManager& bufferManager, TkvLockManager& lockManager, std::string folder,
                      TkvTxnSettings settings = {}, TkvTxnManagerOptions options = {},
                      os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default(),
                      os::TkvClock& clock = os::TkvClock::Default(), TkvLogSink* log = nullptr);
  // Closes (see Close).
  ~TkvSrTransactionMgr();
  TkvSrTransactionMgr(const TkvSrTransactionMgr&) = delete;
  TkvSrTransactionMgr& operator=(const TkvSrTransactionMgr&) = delete;

  // Takes the folder's lock (server error 160 when another process holds
  // it), recovers the folder's journals with the settings' policy, and
  // reads the numbering. Raises the file layer's errors for a folder that
  // cannot be used.
  void Open();
  // Rolls back what still runs, writes the numbering back (failures
  // ignored) and releases the folder's lock. Idempotent.
  void Close() noexcept;

  // The database's transaction with one more level when it has one;
  // otherwise a new outermost transaction with the next number. failSafe
  // journals its commit even when the settings do not ask for it.
  TkvSrTransaction& StartTransaction(const void* database, bool failSafe, bool implicit);
  // A view of the committed content for a read outside any transaction
  // (read_view.h): while it lives no commit publishes half of itself. The
  // thread may not commit while it holds the view.
  TkvSrReadView BeginRead();
  // 0x2706 for an unknown identity. A nested level hands its changes to the
  // level below. The outermost level commits as the class comment says.
  TkvTxnCommitAnswer CommitTransaction(std::uint32_t id);
  // Ends the innermost level discarding its changes; the outermost level
  // also releases the locks and deletes the files the transaction created.
  // An unknown identity does nothing.
  void RollbackTransaction(std::uint32_t id);
  // Writes what the transaction changed so far, keeps it open with its
  // number and content locks, releases its record locks and applies its
  // BLOB pending changes. A transaction marked failed is rolled back
  // instead: 15443. At a nested level only the level's images pass to the
  // level below. 0x2706 for an unknown identity.
  // Without journaled the writes bypass the journal (a bulk copy into a
  // table nobody else can reach); with it they are journaled exactly as an
  // outermost commit of the transaction would be (JournalMode 2), so a
  // crash never leaves half of them in a live table.
  std::int32_t SubsetCommit(std::uint32_t id, bool journaled = false);

  // Commits a block transaction of another buffer manager (a tool working
  // on its own table) as an outermost transaction of this folder: it takes
  // the next number and, when failSafe or the settings ask, a journal.
  // Raises what the commit raised when nothing reached the tables (txn keeps
  // its changes for the caller to roll back), server error 183 when the
  // tables' state is left to recovery (the folder is then fenced).
  void CommitExternal(TkvBufferManager& bm, TkvBlockTransaction& txn, bool failSafe);

  TkvSrTransaction* TransactionOf(const void* database);
  TkvSrTransaction* TransactionAt(std::size_t index);
  std::size_t TransactionCount();

  // The number the next outermost transaction gets.
  std::uint32_t NextNumber();
  // The lowest number of a running transaction; kNoActiveNumber for none.
  std::uint32_t LowestActiveNumber();
  // Date-time of the last renumbering (0: never).
  double LastRenumbering();

  // Whether commits that write are refused until recovery runs.
  bool Fenced();
  std::string FenceReason();
  // What recovery found when the manager opened.
  const TkvFolderRecovery& Recovery() const { return recovery_; }

  // Not owned; null for none. Set before transactions run.
  void SetBlobPendingHandler(TkvBlobPendingHandler* handler) { blobHandler_ = handler; }

  const std::string& Folder() const { return folder_; }
  // The folder's lock manager (the engine's table locks of the folder use
  // the same one).
  TkvLockManager& LockManager() const { return lm_; }
  bool ReadOnly() const { return options_.readOnly; }
  const TkvTxnSettings& Settings() const { return settings_; }

 private:
  std::uint32_t AllocateNumberLocked();
  void RenumberLocked();
  void RecomputeLowestLocked();
  void LoadNumbering();
  void WriteNumberingLocked() noexcept;
  std::uint32_t UnexplainedStampLocked(std::int64_t configSeconds, std::int64_t configNanos);
  TkvSrTransaction* FindLocked(std::uint32_t id);
  // ended: the buffer manager committed (whatever the answer).
  std::int32_t CommitOutermost(TkvSrTransaction& txn, bool& ended);
  // The commit of an outermost level with its failure handling; failure
  // receives what the buffer manager raised first.
  // subset: the commit keeps the transaction open (CommitAndDropPages).
  std::int32_t CommitBlocks(TkvBufferManager& bm, TkvBlockTransaction& block, std::unique_ptr<TkvJournalFile>& journal,
                            bool journaled, bool& ended, std::exception_ptr& failure, bool subset = false);
  // A free journal number for the transaction's next journaled commit.
  void TakeFreeJournalNumber(TkvSrTransaction& txn);
  std::int32_t JournalFinished(TkvBlockTransaction& block, std::unique_ptr<TkvJournalFile>& journal);
  void EndOutermost(TkvSrTransaction& txn, const std::vector<TkvLockTable*>& tables, bool committed);
  void Fence(const std::string& reason);
  void Log(const std::string& text);

  TkvBufferManager& bm_;
  TkvLockManager& lm_;
  std::string folder_;
  TkvTxnSettings settings_;
  TkvTxnManagerOptions options_;
  os::TkvFileSystem& fs_;
  os::TkvClock& clock_;
  TkvLogSink* log_;
  TkvBlobPendingHandler* blobHandler_ = nullptr;

  std::mutex mutex_;
  bool open_ = false;
  std::uint32_t nextId_ = 1;
  std::uint32_t next_ = 1;
  std::uint32_t lowest_ = kNoActiveNumber;
  double renumbered_ = 0.0;
  std::map<std::uint32_t, std::unique_ptr<TkvSrTransaction>> byId_;
  std::vector<TkvSrTransaction*> order_;  // in order of start
  std::map<const void*, TkvSrTransaction*> byDatabase_;
  std::unique_ptr<os::TkvFile> config_;
  os::TkvProcessLock folderLock_;
  bool fenced_ = false;
  std::string fenceReason_;
  TkvFolderRecovery recovery_;
};

}  // namespace tabulon
