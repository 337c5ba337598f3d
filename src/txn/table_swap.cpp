/*
 * Exchanges a table's files for a new set by renaming them inside one folder, and completes or
 * drops such exchanges after a crash. TkvTableSwap holds the run's record in memory; WritePhase
 * saves it to disk before the next kind of change starts, and Finish and Undo pick their steps
 * from its phase. MoveAll does the renames in either direction and skips pairs already done, so a
 * run can be repeated from its recorded phase. RecoverSwaps builds a swap from each readable
 * record and calls Abandon or Finish. The remaining functions read the folder to choose free table
 * names and to list what earlier runs left.
 */
#include "txn/table_swap.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/exceptions.h"
#include "storage/data_dictionary.h"
#include "txn/journal_file.h"
#include "txn/txn_settings.h"

namespace tabulon {

namespace {

std::string FolderArg(const std::string& folder) { return folder.empty() ? "." : folder; }

// Device and inode together identify one file. When either lookup fails the answer is false, so
// MoveAll reports a conflict instead of removing a name it could not verify.
bool SameFile(os::TkvFileSystem& fs, const std::string& a, const std::string& b) {
  os::TkvFileInfo x;
  os::TkvFileInfo y;
  return fs.Info(a, x).ok() && fs.Info(b, y).ok() && x.device == y.device && x.inode == y.inode;
}

bool ContainsName(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return NamesEqual(n, name); });
}

// The table name of "<name>.KV2" (any case), else empty.
std::string MainFileTable(std::string_view file) {
  // The split is at the first full stop, so "A.KV2" gives "A", while "A.B.KV2" leaves "B.KV2" as
  // the extension and gives nothing.
  const std::size_t dot = file.find('.');
  if (dot == std::string_view::npos || !NamesEqual(file.substr(dot + 1), "KV2")) return {};
  return std::string(file.substr(0, dot));
}

// Whether name is prefix followed by one or more digits.
bool HasNumberedName(std::string_view name, std::string_view prefix) {
  // At least one character must follow the prefix. With prefix "_PACK", "_PACK7" matches, but
  // "_PACK" has no number and "_PACKSV7" leaves "SV7", which is not all digits.
  if (name.size() <= prefix.size() || !NamesEqual(name.substr(0, prefix.size()), prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The file name is kept as the folder lists it, so that ListRebuildLeftovers can match a record to
// its folder entry by plain equality.
struct FoundRecord {
  std::string file;
  TkvSwapRecord record;
};

// Records that fail to read or validate are dropped without a message; a caller that must account
// for them has to notice that their entry is absent from the result.
std::vector<FoundRecord> ValidRecords(os::TkvFileSystem& fs, const std::string& folder,
                                      const std::vector<os::TkvFolderEntry>& entries) {
  std::vector<FoundRecord> found;
  for (const os::TkvFolderEntry& entry : entries) {
    if (entry.isFolder || entry.isLink || !IsSwapRecordFileName(entry.name)) continue;
    FoundRecord item;
    item.file = entry.name;
    std::string why;
    if (ReadSwapRecord(fs, os::JoinPath(folder, entry.name), item.record, why)) found.push_back(std::move(item));
  }
  return found;
}

}  // namespace

// ---- the swap -----------------------------------------------------------------

TkvTableSwap::TkvTableSwap(os::TkvFileSystem& fileSystem, std::string folder, TkvSwapRecord record)
    : fs_(fileSystem), folder_(std::move(folder)), record_(std::move(record)) {}

void TkvTableSwap::SyncFolder() {
  const os::TkvIoStatus status = fs_.SyncFolder(FolderArg(folder_));
  if (!status.ok()) RaiseServerError(9, {folder_, status.error, os::ErrorText(status.error)});
}

// The changed phase is written from a copy, and record_ follows only after the write has returned.
// If the write raises, record_ keeps the old phase and Undo starts from there.
void TkvTableSwap::WritePhase(TkvSwapPhase phase) {
  TkvSwapRecord next = record_;
  next.phase = phase;
  WriteSwapRecord(fs_, folder_, next);
  record_.phase = phase;
}

// Names that do not exist yet are included, because a journal naming a future saved or target file
// matters as much as one naming a present file. Source and target names may repeat, which does no
// harm in a membership test.
std::vector<std::string> TkvTableSwap::AllFiles() const {
  std::vector<std::string> files = record_.sourceFiles;
  for (const auto* list : {&record_.savedFiles, &record_.temporaryFiles, &record_.targetFiles}) {
    files.insert(files.end(), list->begin(), list->end());
  }
  return files;
}

void TkvTableSwap::CheckJournals(const std::vector<std::string>& files) { RefuseJournalsNaming(fs_, folder_, files); }

void TkvTableSwap::Begin() {
  record_.phase = TkvSwapPhase::Copying;
  WriteSwapRecord(fs_, folder_, record_);
}

// Only memory changes here; the names reach the disk when Finish writes MovingAside, before its
// first rename. Call it while the phase is Copying, since later the files may already be under the
// old saved names. savedFiles must match sourceFiles in count and order, because MoveAll pairs
// them by index.
void TkvTableSwap::SetSaved(std::string savedTable, std::vector<std::string> savedFiles) {
  record_.savedTable = std::move(savedTable);
  record_.savedFiles = std::move(savedFiles);
}

std::string TkvTableSwap::TargetTaken() const {
  for (const std::string& target : record_.targetFiles) {
    std::string actual;
    const os::TkvNameMatch match = fs_.FindName(FolderArg(folder_), target, actual);
    if (match == os::TkvNameMatch::Missing) continue;
    // A target held by one of the source's own files counts as free, because that file is moved
    // aside first. Replacing table "T", a target "T.KV2" found as the source's "t.kv2" passes; an
    // ambiguous match does not.
    if (match == os::TkvNameMatch::Ambiguous || !ContainsName(record_.sourceFiles, actual)) return target;
  }
  for (const std::string& saved : record_.savedFiles) {
    std::string actual;
    // No file is exempt here, since no step of the swap would vacate a saved name before it is
    // needed.
    if (fs_.FindName(FolderArg(folder_), saved, actual) != os::TkvNameMatch::Missing) return saved;
  }
  return {};
}

// Can be run again after an interruption: if the first of three renames was done, the next call
// finds from[0] gone, skips it and handles the other two. Undo calls it with the lists exchanged
// to go backwards.
void TkvTableSwap::MoveAll(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
    const std::string source = os::JoinPath(folder_, from[i]);
    const std::string target = os::JoinPath(folder_, to[i]);
    if (!fs_.Exists(source)) continue;  // moved before, or never made
    if (fs_.Exists(target)) {
      // A rename that a crash cut between its link and its unlink leaves
      // one file under both names.
      if (!SameFile(fs_, source, target)) RaiseGeneralError(0x112, {EEXIST, source + " -> " + target});
      // Both names lead to the same file, so dropping the old one completes the interrupted rename
      // without losing data.
      const os::TkvIoStatus removed = fs_.Remove(source);
      if (!removed.ok()) RaiseGeneralError(0x111, {removed.error, source});
      continue;
    }
    const os::TkvIoStatus status = fs_.Rename(source, target, true);
    if (!status.ok()) RaiseGeneralError(0x112, {status.error, source + " -> " + target});
  }
}

// The phase tests are separate ifs, not alternatives: each WritePhase makes the next test true, so
// a run enters at its recorded phase and continues to the end. A record found in MovingIn skips
// the first two blocks.
void TkvTableSwap::Finish() {
  CheckJournals(AllFiles());
  if (record_.phase == TkvSwapPhase::Copying) WritePhase(TkvSwapPhase::MovingAside);
  if (record_.phase == TkvSwapPhase::MovingAside) {
    MoveAll(record_.sourceFiles, record_.savedFiles);
    // The renames must be durable before MovingIn is recorded. Otherwise a crash could leave that
    // phase on disk with source files still under their own names, and moving the new files in
    // would hit them and raise 0x112.
    SyncFolder();
    WritePhase(TkvSwapPhase::MovingIn);
  }
  if (record_.phase == TkvSwapPhase::MovingIn) {
    MoveAll(record_.temporaryFiles, record_.targetFiles);
    // Once Cleaning is recorded no later run renames anything, so the new files must be durably in
    // place first.
    SyncFolder();
    WritePhase(TkvSwapPhase::Cleaning);
  }
  for (const std::string& saved : record_.savedFiles) {
    const std::string path = os::JoinPath(folder_, saved);
    if (!fs_.Exists(path)) continue;
    const os::TkvIoStatus status = fs_.Remove(path);
    if (!status.ok() && status.error != ENOENT) RaiseGeneralError(0x111, {status.error, path});
  }
  // The deletions are synced while the record still exists; after it is gone, nothing would lead
  // recovery to saved files that a crash brought back.
  SyncFolder();
  RemoveSwapRecord(fs_, folder_, record_.temporaryTable);
}

bool TkvTableSwap::Undo() noexcept {
  try {
    // In Cleaning some saved files may already be deleted, so the old table can no longer be put
    // together.
    if (record_.phase == TkvSwapPhase::Cleaning) return false;
    if (record_.phase == TkvSwapPhase::MovingIn) {
      // The new files leave first, because their target names may be the very names the source's
      // files need back. Targets not yet moved in do not exist and are skipped.
      MoveAll(record_.targetFiles, record_.temporaryFiles);
      SyncFolder();
      WritePhase(TkvSwapPhase::MovingAside);
    }
    if (record_.phase == TkvSwapPhase::MovingAside) {
      MoveAll(record_.savedFiles, record_.sourceFiles);
      SyncFolder();
      WritePhase(TkvSwapPhase::Copying);
    }
    // The phase is Copying by now, as Abandon requires. If Abandon raises, the result is false
    // even though the source's files have their names back.
    Abandon();
    return true;
  } catch (...) {
    return false;
  }
}

void TkvTableSwap::Abandon() {
  // In later phases the source's files may be under their saved names, and deleting the temporary
  // table would then remove the copy meant to replace them.
  if (record_.phase != TkvSwapPhase::Copying) RaiseInternalError("abandoning a swap in phase " +
                                                                 std::string(SwapPhaseName(record_.phase)));
  CheckJournals(AllFiles());
  for (const std::string& file : record_.temporaryFiles) {
    const std::string path = os::JoinPath(folder_, file);
    if (!fs_.Exists(path)) continue;
    const os::TkvIoStatus status = fs_.Remove(path);
    if (!status.ok() && status.error != ENOENT) RaiseGeneralError(0x111, {status.error, path});
  }
  // Syncing before the record goes matters because recovery does not delete temporary files that
  // no record names.
  SyncFolder();
  RemoveSwapRecord(fs_, folder_, record_.temporaryTable);
}

void RefuseJournalsNaming(os::TkvFileSystem& fs, const std::string& folder, const std::vector<std::string>& files) {
  std::vector<os::TkvFolderEntry> entries;
  if (!fs.ListFolder(FolderArg(folder), entries).ok()) return;
  for (const os::TkvFolderEntry& entry : entries) {
    if (entry.isFolder || !IsJournalFileName(entry.name)) continue;
    os::TkvOpenOptions options;
    options.access = os::TkvFileAccess::ReadOnly;
    options.share = os::TkvFileShare::Shared;
    options.noFollow = true;
    os::TkvIoStatus status;
    std::unique_ptr<os::TkvFile> journal = fs.Open(os::JoinPath(folder, entry.name), options, status);
    if (journal == nullptr) continue;
    TkvJournalContent content;
    std::string error;
    // A journal blocks the swap only if it reads Ok and is marked complete; others are passed
    // over. One block naming a listed file is enough to refuse.
    if (ReadJournal(*journal, content, error) != TkvJournalReadResult::Ok || content.state != kJournalComplete) {
      continue;
    }
    for (const TkvJournalBlock& block : content.blocks) {
      if (ContainsName(files, block.name)) RaiseServerError(183);
    }
  }
}

// ---- recovery -------------------------------------------------------------------

std::string_view SwapOutcomeName(TkvSwapOutcome outcome) {
  switch (outcome) {
    case TkvSwapOutcome::Abandoned: return "abandoned";
    case TkvSwapOutcome::Finished: return "finished";
    case TkvSwapOutcome::Invalid: return "invalid";
    case TkvSwapOutcome::Failed: return "failed";
  }
  return "unknown";
}

// Only names are tested, so an invalid record counts too. A folder that cannot be listed gives
// false.
bool HasSwapRecords(os::TkvFileSystem& fs, const std::string& folder) {
  std::vector<os::TkvFolderEntry> entries;
  if (!fs.ListFolder(FolderArg(folder), entries).ok()) return false;
  return std::any_of(entries.begin(), entries.end(), [](const os::TkvFolderEntry& entry) {
    return !entry.isFolder && (IsSwapRecordFileName(entry.name) || IsSwapRecordPendingName(entry.name));
  });
}

std::vector<TkvSwapReport> RecoverSwaps(os::TkvFileSystem& fs, const std::string& folder) {
  std::vector<TkvSwapReport> reports;
  std::vector<os::TkvFolderEntry> entries;
  if (!fs.ListFolder(FolderArg(folder), entries).ok()) return reports;
  // Sorting makes the order of recovery and of the reports independent of the order in which the
  // folder lists its entries.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // A replacement that never took the record's name never took effect.
  for (const os::TkvFolderEntry& entry : entries) {
    if (entry.isFolder || !IsSwapRecordPendingName(entry.name)) continue;
    fs.Remove(os::JoinPath(folder, entry.name));
  }
  for (const os::TkvFolderEntry& entry : entries) {
    if (entry.isFolder || !IsSwapRecordFileName(entry.name)) continue;
    TkvSwapReport report;
    report.file = entry.name;
    TkvSwapRecord record;
    if (!ReadSwapRecord(fs, os::JoinPath(folder, entry.name), record, report.error)) {
      report.outcome = TkvSwapOutcome::Invalid;
      reports.push_back(std::move(report));
      continue;
    }
    // Copied before the record is moved into the swap, and before Finish advances the phase, so
    // the report shows the state as found.
    report.phase = record.phase;
    report.sourceTable = record.sourceTable;
    TkvTableSwap swap(fs, folder, std::move(record));
    try {
      if (swap.Record().phase == TkvSwapPhase::Copying) {
        swap.Abandon();
        report.outcome = TkvSwapOutcome::Abandoned;
      } else {
        swap.Finish();
        report.outcome = TkvSwapOutcome::Finished;
      }
    } catch (const std::exception& e) {
      // The exception ends here so that one failing swap does not keep the records after it from
      // being handled.
      report.outcome = TkvSwapOutcome::Failed;
      report.error = e.what();
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

// ---- names -------------------------------------------------------------------------

std::string SmallestFreeTableName(const std::vector<std::string>& folderNames, std::string_view prefix,
                                  const std::vector<std::string>& extensions, const std::vector<std::string>& taken) {
  // Gaps are reused. With prefix "_PACK", "_PACK1" in taken and "_pack2.KV2" in the folder, the
  // result is "_PACK3" if extensions includes "KV2" and nothing holds that name.
  for (std::uint32_t n = 1;; ++n) {
    const std::string name = std::string(prefix) + std::to_string(n);
    if (ContainsName(taken, name)) continue;
    // A record reserves its number even when no file of the temporary table has been made yet.
    bool free = !ContainsName(folderNames, SwapRecordFileName(name)) &&
                !ContainsName(folderNames, SwapRecordPendingName(name));
    for (std::size_t i = 0; free && i < extensions.size(); ++i) {
      free = !ContainsName(folderNames, name + "." + extensions[i]);
    }
    if (free) return name;
  }
}

std::vector<std::string> NamesOfSwapRecords(os::TkvFileSystem& fs, const std::string& folder) {
  std::vector<std::string> names;
  std::vector<os::TkvFolderEntry> entries;
  if (!fs.ListFolder(FolderArg(folder), entries).ok()) return names;
  // While a run is copying, its saved table has no files, so the record is the only sign that the
  // name is spoken for.
  for (const FoundRecord& found : ValidRecords(fs, folder, entries)) {
    names.push_back(found.record.temporaryTable);
    names.push_back(found.record.savedTable);
  }
  return names;
}

std::vector<TkvRebuildLeftover> ListRebuildLeftovers(os::TkvFileSystem& fs, const std::string& folder) {
  std::vector<TkvRebuildLeftover> leftovers;
  std::vector<os::TkvFolderEntry> entries;
  if (!fs.ListFolder(FolderArg(folder), entries).ok()) return leftovers;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<FoundRecord> records = ValidRecords(fs, folder, entries);
  for (const os::TkvFolderEntry& entry : entries) {
    if (entry.isFolder) continue;
    if (IsSwapRecordFileName(entry.name) || IsSwapRecordPendingName(entry.name)) {
      TkvRebuildLeftover leftover;
      leftover.name = entry.name;
      leftover.kind = TkvRebuildLeftover::Kind::RunRecord;
      for (const FoundRecord& found : records) {
        if (found.file == entry.name) {
          leftover.record = found.file;
          // While copying, the source is still whole, so losing the record costs no table; from
          // MovingAside on, the record tells which files belong where.
          leftover.onlyCopy = found.record.phase != TkvSwapPhase::Copying;
        }
      }
      // A record that cannot be read may still be the only way to finish
      // a swap by hand; a half-made replacement never took effect.
      if (leftover.record.empty() && IsSwapRecordFileName(entry.name)) leftover.onlyCopy = true;
      leftovers.push_back(std::move(leftover));
      continue;
    }
    const std::string table = MainFileTable(entry.name);
    if (table.empty()) continue;
    const bool saved = HasNumberedName(table, "_PACKSV") || HasNumberedName(table, "_OLD");
    const bool temporary =
        !saved && (HasNumberedName(table, "_PACK") || HasNumberedName(table, "_REST") || HasNumberedName(table, "_BLD"));
    if (!saved && !temporary) continue;
    TkvRebuildLeftover leftover;
    leftover.name = table;
    leftover.kind = saved ? TkvRebuildLeftover::Kind::Saved : TkvRebuildLeftover::Kind::Temporary;
    // Without a record nobody can tell whether a saved table was the last
    // copy of its source.
    leftover.onlyCopy = saved;
    for (const FoundRecord& found : records) {
      const TkvSwapRecord& record = found.record;
      // In these two phases the source's name may lack a complete table, so both the saved and the
      // temporary copy must be kept. In Copying the source is whole, and in Cleaning the new table
      // is in place, so a matching record clears the flag.
      const bool moving = record.phase == TkvSwapPhase::MovingAside || record.phase == TkvSwapPhase::MovingIn;
      if (saved && NamesEqual(record.savedTable, table)) {
        leftover.record = found.file;
        leftover.onlyCopy = moving;
      } else if (temporary && NamesEqual(record.temporaryTable, table)) {
        leftover.record = found.file;
        leftover.onlyCopy = moving;
      }
    }
    leftovers.push_back(std::move(leftover));
  }
  return leftovers;
}

}  // namespace tabulon
