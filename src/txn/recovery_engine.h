// Journal recovery: finds the journals ("*.KV$") a crash left in database
// folders and completes or undoes their commits before anybody writes the
// folders again.
//
// A journal of state 0, or a state-2 journal whose checksum fails (a write
// a crash cut short), never reached the point where tables are written: it
// is deleted and nothing is applied.
//
// A journal of the older form (state 1, "<number>.KV$") holds the before
// and after image of every block of one commit; the recovery policy decides:
// Commit applies the after images, Rollback the before images, Keep applies
// nothing and keeps the journal.
//
// Valid state-2 journals (the slots "J<n>.KV$") are taken together, in the
// order of their sequence numbers. Each holds one or more transactions,
// told apart by the log sequence number of their after images. A
// transaction is finished when every after image of it equals the block on
// disk (compared unscrambled), or when a journal with a higher sequence
// names one of its files (a later commit could write that file only once
// this one's tables were durable). Finished transactions are left alone
// under every policy, so a commit that returned is never undone; the others
// name disjoint files, and the policy decides for them as above. Then every
// journal dealt with is neutralised (state 0, synced; oldest first, since an
// older journal may lean on a newer one) and deleted.
//
// Before anything is applied, every transaction to apply is checked, and a
// transaction (a journal of the older form: the journal) that does not add
// up is refused whole: nothing of it is written, nothing deleted. Checked
// are the layout, every record, and every named file (a plain name of a
// file in the folder being recovered, whose block size is the records'
// block size); then the content, since a checksum only proves that the
// writer wrote it and the older form has none:
//   - the before and after images of block 0 pass the checks opening the
//     table makes of its header, agree with each other and with the header
//     on disk on encryption and record length, and the after image counts
//     no fewer used blocks than the before image or the disk's header;
//   - every after image carries its block's number and the transaction's
//     number; every block at or past the before image's used count is one
//     the transaction added: its before image is a new block's fill, and
//     all of them up to the after image's count are in the journal;
//   - a journal of the older form holds block 0 of every file it names
//     (every commit stamps and journals it), so a journal cut at a record
//     boundary or a record moved to another file's name is refused.
// A file counts as made by the transaction only when the journal proves it
// (its before image of block 0, and of every other block, is a new block's
// fill) and the file's own header agrees (what it holds of block 0 is the
// after image or unwritten zeros, and it is no longer than the after image
// counts); only such a file is deleted when the commit is undone. Images
// are written only to the files checked, blocks above 0 scrambled as the
// table's own reads expect, block 0 last and never scrambled; a file is then
// cut to the used-block count its restored header gives, which is never
// less than its before image gives. A journal goes only once every image is
// durable.
//
// After the journals, the run records of table swaps that a crash cut
// short are recovered (table_swap.h): a run still copying is abandoned, a
// later one finished, so that every table is whole under its name. A
// fenced folder keeps its records until its journals are recovered.
//
// A folder whose journal cannot be read, fails the checks, cannot be
// applied, or is kept by the policy is fenced: its transaction manager
// refuses to commit changes until recovery runs again (a restart, or
// "kvtool recover"). Each journal's outcome, and each transaction's, is
// written with the recovery window's texts to the event log and to stderr.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "os/file_system.h"
#include "txn/table_swap.h"
#include "txn/txn_settings.h"

namespace tabulon {

// The texts of the recovery window.
inline constexpr std::string_view kRecoveryCaption = "Korvid Journal Recovery";
inline constexpr std::string_view kIncompleteJournalFound = "Incomplete journal file found!";
inline constexpr std::string_view kRecoveryImpossible = "Recovery is impossible!";
inline constexpr std::string_view kCompleteJournalFound = "Complete journal file found!";
inline constexpr std::string_view kRecoveryPossible = "Recovery is possible!";
inline constexpr std::string_view kErrorProcessingJournal = "Error processing journal file!";
inline constexpr std::string_view kCannotRecover = "Cannot recover!";
inline constexpr std::string_view kErrorProcessingFile = "Error processing file! Skipped the file.";

// A folder to recover and the name it is known by (an alias; empty for a
// folder opened by path).
struct TkvRecoveryFolder {
  std::string name;
  std::string path;
};

enum class TkvJournalAction : std::uint8_t {
  Committed,    // after images applied, journal deleted
  RolledBack,   // before images applied, journal deleted
  Discarded,    // incomplete journal deleted, nothing applied
  Kept,         // complete journal kept by the Keep policy
  Invalid,      // failed the checks; nothing written, journal kept
  Unreadable,   // could not be read; nothing written, journal kept
  ApplyFailed,  // writing the images failed; journal kept
  Finished,     // every transaction in it was already in place; journal deleted
};

std::string_view JournalActionName(TkvJournalAction action);

// One transaction of a state-2 journal: Finished, Committed, RolledBack or
// Kept (Invalid or ApplyFailed when its turn failed).
struct TkvTransactionReport {
  std::uint32_t number = 0;  // its log sequence number
  TkvJournalAction action = TkvJournalAction::Finished;
  std::size_t blocks = 0;            // images written
  std::vector<std::string> written;  // table files written
  std::vector<std::string> deleted;  // table files deleted (created by an undone commit)
};

struct TkvJournalReport {
  std::string file;  // the journal's file name
  std::uint32_t state = 0;
  std::uint64_t sequence = 0;  // of a valid state-2 journal
  // For a state-2 journal: Committed or RolledBack when a transaction of it
  // was applied, Finished when none needed to be, else what stopped it.
  TkvJournalAction action = TkvJournalAction::Discarded;
  std::size_t blocks = 0;              // images written
  std::vector<std::string> written;    // table files written
  std::vector<std::string> deleted;    // table files deleted (created by an undone commit)
  std::vector<TkvTransactionReport> transactions;  // state 2, in journal order
  std::string error;                   // why it was not recovered; or a journal left behind
};

struct TkvFolderRecovery {
  std::string name;
  std::string path;
  bool missing = false;  // the folder does not exist: skipped
  bool busy = false;     // another process holds the folder: not recovered
  bool fenced = false;   // writes must be refused until recovery runs again
  std::string fenceReason;
  std::vector<TkvJournalReport> journals;
  // The highest sequence number of a valid state-2 journal found (0: none);
  // the folder's next journal continues after it.
  std::uint64_t highestSequence = 0;
  // The run records of table swaps, recovered after the journals when
  // nothing fences the folder (table_swap.h).
  std::vector<TkvSwapReport> swaps;
  // Nothing is left to recover and nothing refuses writes.
  bool Clean() const { return !fenced && !busy; }
};

class TkvBaseRecoveryEngine {
 public:
  TkvBaseRecoveryEngine() = default;
  TkvBaseRecoveryEngine(const TkvBaseRecoveryEngine&) = delete;
  TkvBaseRecoveryEngine& operator=(const TkvBaseRecoveryEngine&) = delete;
  virtual ~TkvBaseRecoveryEngine() = default;

  // Recovers each folder in the order given. The server's start calls it
  // first for the configuration folder, then (after the configuration is
  // loaded) for the alias folders; folders that do not exist are skipped.
  virtual std::vector<TkvFolderRecovery> RecoverJournals(std::span<const TkvRecoveryFolder> folders) = 0;
};

class TkvRecoveryEngine final : public TkvBaseRecoveryEngine {
 public:
  // fileSystem must outlive the engine; log may be null. Not thread-safe:
  // recovery runs before the folders are used.
  TkvRecoveryEngine(os::TkvFileSystem& fileSystem, TkvRecoveryPolicy policy, TkvLogSink* log = nullptr,
                    bool echoToStderr = true);

  std::vector<TkvFolderRecovery> RecoverJournals(std::span<const TkvRecoveryFolder> folders) override;

  // Recovers one folder. Unless lockHeld (the caller holds the folder's
  // lock file "tabulon.lock"), the lock is taken while journals are
  // processed; a folder whose lock another process holds is left alone and
  // reported busy.
  TkvFolderRecovery RecoverFolder(const TkvRecoveryFolder& folder, bool lockHeld = false);

  TkvRecoveryPolicy Policy() const { return policy_; }

  // Whether the content of the images is checked before anything is
  // applied (on by default; see the file comment). Off only to measure what
  // the checks cost: a damaged journal may then be applied.
  void SetImageChecks(bool on) { imageChecks_ = on; }

  // Whether the folder holds a journal that recovery would apply or keep:
  // one of the older form (state 1), a valid state-2 journal with a
  // transaction that is not finished, or one that cannot be read or fails
  // its checks. Neutral journals do not count. Reads only: no lock is taken,
  // nothing is written. reason (may be null) says which journal.
  static bool NeedsRecovery(os::TkvFileSystem& fileSystem, const std::string& folder, std::string* reason = nullptr);

  struct TkvFound;

 private:
  void RecoverJournal(TkvFolderRecovery& folder, TkvFound& found);
  void RecoverChecksummed(TkvFolderRecovery& folder, std::vector<TkvFound>& found, bool blocked);
  void Report(const TkvFolderRecovery& folder, const TkvJournalReport& report, std::string_view first,
              std::string_view second);
  void ReportSwap(const TkvFolderRecovery& folder, const TkvSwapReport& swap);

  os::TkvFileSystem& fs_;
  TkvRecoveryPolicy policy_;
  TkvLogSink* log_;
  bool echo_;
  bool imageChecks_ = true;
};

}  // namespace tabulon
