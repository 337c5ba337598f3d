// The crash-safe exchange of a table for a new copy of it, guarded by a run
// record (swap_record.h), and what recovery does with the records a crash
// left behind.
//
// A run (pack, restructure, or "BuildTable" overwriting a table) goes:
//  1. Begin: the record is written with phase "copying" before the
//     temporary table is made. A crash from here until step 2 leaves the
//     source whole; recovery deletes the temporary table's files.
//  2. Finish, once the temporary table is complete and durable:
//     "moving aside" is made durable, then each source file is renamed to
//     its saved name; the folder is synced; "moving in" is made durable,
//     then each temporary file is renamed to its name under the source;
//     the folder is synced; "cleaning" is made durable, then the saved
//     files are deleted, the folder synced, and the record deleted.
//     Each step looks at the folder first, so doing it again after a crash
//     changes nothing that is already done: recovery simply runs Finish
//     from the record's phase. From "moving aside" on, a crash therefore
//     ends with the new table under the source's name.
//  3. Or Abandon (a run that ends before Finish): the temporary table's
//     files and the record go.
// A temporary table that has no record is never deleted by recovery.
//
// Journals: before the first rename or delete of Finish (and of Abandon
// and recovery), no valid journal may name a file of the three tables, or
// recovery could later write old images into a file that has since been
// renamed or replaced. Under the commit protocol in force a journal is
// never valid after its commit has returned unless the folder was fenced
// for recovery, so a valid journal naming such a file refuses the step
// (server error 183) and the folder's recovery deals with it first.
//
// Not thread-safe; the engine runs each swap under its table list's write
// lock, and recovery runs before the folder takes writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"
#include "txn/swap_record.h"

namespace tabulon {

class TkvTableSwap {
 public:
  // fileSystem must outlive the object. record names the run's tables and
  // files (CheckSwapRecord must hold) in its phase.
  TkvTableSwap(os::TkvFileSystem& fileSystem, std::string folder, TkvSwapRecord record);

  const TkvSwapRecord& Record() const { return record_; }
  const std::string& Folder() const { return folder_; }

  // Step 1: writes the record with phase "copying". Raises the file
  // layer's errors (nothing of the run exists then).
  void Begin();
  // Replaces the saved names (before Finish, when the ones chosen at Begin
  // were taken meanwhile).
  void SetSaved(std::string savedTable, std::vector<std::string> savedFiles);
  // Step 2 from the record's phase to the end. Raises on a failure; the
  // record then says how far it got (see Undo).
  void Finish();
  // After Finish raised in "moving aside" or "moving in": puts the
  // source's files back under their names and abandons the run. False when
  // that failed too (or the run was cleaning already); the record stays
  // and recovery finishes the exchange forward. Never throws.
  bool Undo() noexcept;
  // Step 3: deletes the temporary table's files and the record. Raises the
  // file layer's errors.
  void Abandon();

  // The first name the swap would take that some other file holds: a
  // target name (looked up without regard to case) held by a file that is
  // not one of the source's own, or a saved name that exists. Empty when
  // every name is free.
  std::string TargetTaken() const;

 private:
  void WritePhase(TkvSwapPhase phase);
  void MoveAll(const std::vector<std::string>& from, const std::vector<std::string>& to);
  void SyncFolder();
  void CheckJournals(const std::vector<std::string>& files);
  std::vector<std::string> AllFiles() const;

  os::TkvFileSystem& fs_;
  std::string folder_;
  TkvSwapRecord record_;
};

// Raises server error 183 when a valid journal of folder names one of
// files (plain names of the folder, compared without regard to case).
void RefuseJournalsNaming(os::TkvFileSystem& fileSystem, const std::string& folder,
                          const std::vector<std::string>& files);

// ---- recovery ---------------------------------------------------------------

enum class TkvSwapOutcome : std::uint8_t {
  Abandoned,  // phase copying: the temporary table's files were deleted
  Finished,   // phase moving aside or later: the new table is in place
  Invalid,    // the record could not be read or is not valid: left alone
  Failed,     // finishing failed: the record stays for the next recovery
};

std::string_view SwapOutcomeName(TkvSwapOutcome outcome);

struct TkvSwapReport {
  std::string file;  // the record's name
  TkvSwapOutcome outcome = TkvSwapOutcome::Invalid;
  TkvSwapPhase phase = TkvSwapPhase::Copying;  // as found
  std::string sourceTable;
  std::string error;
};

// Recovers every run record of folder (after its journals): phase copying
// abandons the run, any later phase finishes it; a half-made replacement
// record is deleted. Runs only when nothing fences the folder.
std::vector<TkvSwapReport> RecoverSwaps(os::TkvFileSystem& fileSystem, const std::string& folder);

// Whether folder holds run records or half-made replacements of them.
bool HasSwapRecords(os::TkvFileSystem& fileSystem, const std::string& folder);

// ---- names ------------------------------------------------------------------

// The smallest n from 1 up for which no file "<prefix><n>.<extension>" of
// any of extensions (compared without regard to case), no run record of
// "<prefix><n>", and no name of taken (also without regard to case)
// exists. folderNames is the folder's listing (ListFolder's names).
std::string SmallestFreeTableName(const std::vector<std::string>& folderNames, std::string_view prefix,
                                  const std::vector<std::string>& extensions,
                                  const std::vector<std::string>& taken = {});

// The temporary and saved table names the folder's run records name.
std::vector<std::string> NamesOfSwapRecords(os::TkvFileSystem& fileSystem, const std::string& folder);

// A leftover of a rebuild in a folder, as a clean-up sees it.
struct TkvRebuildLeftover {
  enum class Kind : std::uint8_t {
    Temporary,  // "_PACK", "_REST", "_BLD" followed by a number
    Saved,      // "_PACKSV", "_OLD" followed by a number
    RunRecord,  // a run record or a half-made replacement of one
  };
  std::string name;  // the table's name, or the record's file name
  Kind kind = Kind::Temporary;
  // Deleting it may lose a table: a saved table whose source is missing (or
  // one no record speaks for), a temporary table a record is moving in, or
  // a record in phase moving aside or later.
  bool onlyCopy = false;
  // The record that speaks for it (empty: none).
  std::string record;
};

// Every leftover of folder: tables whose main file "<name>.KV2" has one of
// the rebuilds' temporary names, and the run records.
std::vector<TkvRebuildLeftover> ListRebuildLeftovers(os::TkvFileSystem& fileSystem, const std::string& folder);

}  // namespace tabulon
