// Journal recovery: finds the journals ("*.KV$") a crash left in database
// folders and completes or undoes their commits before anybody writes the
// folders again.
//
// A journal of state 0 never reached the point where tables are written: it
// is deleted and nothing is applied. A journal of state 1 holds the before
// and after image of every block its commit writes; the recovery policy
// decides: Commit applies the after images, Rollback the before images,
// Keep applies nothing and keeps the journal. Before applying anything the
// whole journal is checked: its layout, every record, and every named file
// (a plain name of a file in the folder being recovered, whose block size is
// the records' block size). Images are written only to those files, blocks
// above 0 scrambled as the table's own reads expect, block 0 last and never
// scrambled; a file is then cut to the used-block count its restored header
// gives, and a file the transaction created is deleted when the commit is
// undone. The journal goes only once every image is durable.
//
// After the journals, the run records of table swaps that a crash cut
// short are recovered (table_swap.h): a run still copying is abandoned, a
// later one finished, so that every table is whole under its name. A
// fenced folder keeps its records until its journals are recovered.
//
// A folder whose journal cannot be read, fails the checks, cannot be
// applied, or is kept by the policy is fenced: its transaction manager
// refuses to commit changes until recovery runs again (a restart, or
// "kvtool recover"). Each journal's outcome is written with the recovery
// window's texts to the event log and to stderr.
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
};

std::string_view JournalActionName(TkvJournalAction action);

struct TkvJournalReport {
  std::string file;  // the journal's file name
  std::uint32_t state = 0;
  TkvJournalAction action = TkvJournalAction::Discarded;
  std::size_t blocks = 0;              // images written
  std::vector<std::string> written;    // table files written
  std::vector<std::string> deleted;    // table files deleted (created by an undone commit)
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

 private:
  void RecoverJournal(TkvFolderRecovery& folder, const std::string& journalName);
  void Report(const TkvFolderRecovery& folder, const TkvJournalReport& report, std::string_view first,
              std::string_view second);
  void ReportSwap(const TkvFolderRecovery& folder, const TkvSwapReport& swap);

  os::TkvFileSystem& fs_;
  TkvRecoveryPolicy policy_;
  TkvLogSink* log_;
  bool echo_;
};

}  // namespace tabulon
