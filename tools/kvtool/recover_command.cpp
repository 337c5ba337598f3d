// kvtool recover FOLDER [--policy commit|rollback|keep]
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "os/process_lock.h"
#include "table_access.h"
#include "txn/journal_file.h"
#include "txn/recovery_engine.h"
#include "txn/txn_settings.h"

namespace tabulon::kvtool {

namespace {

// policy keeps its default when --policy is not given. It is held as typed text and checked in
// RunRecover, not by the parser.
struct RecoverOptions {
  std::string folder;
  std::string policy = "commit";
};

std::string Names(const std::vector<std::string>& names) {
  std::string text;
  // The separator is added only once something is in the text, so one name stands alone and an
  // empty list gives an empty text. Names are escaped one by one because they go to the terminal.
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + os::EscapeControls(name);
  return text;
}

// The policy and the folder are checked before the lock is tried, so bad usage ends without
// creating or touching a lock file. Recovery then runs once, and the rest of the function reads
// its report: journals first, swaps next, and one closing line that settles the exit code.
void RunRecover(const RecoverOptions& options) {
  const auto policy = ParseRecoveryPolicy(options.policy);
  if (!policy) FailWith("recover", "--policy must be commit, rollback or keep");
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  const std::string folder = os::EscapeControls(options.folder);
  os::TkvFileInfo info;
  // A path that cannot be looked up and a path that is a file get the same message.
  if (!fs.Info(options.folder, info).ok() || !info.isFolder) FailWith("recover", folder + " is not a folder");

  // The lock a server's transaction managers hold on their folders: no
  // recovery under a running server's feet.
  os::TkvProcessLock lock;
  int error = 0;
  switch (lock.TryAcquire(os::JoinPath(options.folder, kFolderLockName), error)) {
    case os::TkvLockResult::Acquired: break;
    case os::TkvLockResult::HeldElsewhere:
      // No break follows, so this relies on FailWith not returning; otherwise control would fall
      // into the Failed case and report a second reason.
      FailWith("recover", folder + " is in use by a running server or another kvtool; stop it first");
    case os::TkvLockResult::Failed:
      FailWith("recover", folder + ": cannot take its lock file " + std::string(kFolderLockName) + ": " +
                              os::ErrorText(error));
  }

  TkvRecoveryEngine engine(fs, *policy, nullptr, false);
  const TkvFolderRecovery report = engine.RecoverFolder({"", options.folder}, true);
  // The fence is part of the test because a folder can be refused for writing even when the report
  // lists no journal and no swap. Such a folder must reach the fenced branch below and not be
  // called clear.
  if (report.journals.empty() && report.swaps.empty() && !report.fenced) {
    std::cout << folder << ": no journals; nothing to recover\n";
    return;
  }
  // Shared by the line of a whole journal and the lines of its transactions. An action other than
  // committed or rolled back gives an empty text, so no block count is shown for it. A rollback of
  // 12 blocks in A.KV2 that removed B.KV2 reads ", 12 blocks written to A.KV2; deleted B.KV2 (made
  // by the undone commit)".
  const auto applied = [](TkvJournalAction action, std::size_t blocks, const std::vector<std::string>& written,
                          const std::vector<std::string>& deleted) {
    std::string text;
    if (action != TkvJournalAction::Committed && action != TkvJournalAction::RolledBack) return text;
    text += ", " + std::to_string(blocks) + " blocks written";
    if (!written.empty()) text += " to " + Names(written);
    if (!deleted.empty()) text += "; deleted " + Names(deleted) + " (made by the undone commit)";
    return text;
  };
  for (const TkvJournalReport& journal : report.journals) {
    std::string line = os::EscapeControls(journal.file) + ": state " + std::to_string(journal.state);
    // The sequence number is shown only for a checksummed journal that holds at least one
    // transaction, as in "J1.KV$: state 2, sequence 7".
    if (journal.state == kJournalChecksummed && !journal.transactions.empty()) {
      line += ", sequence " + std::to_string(journal.sequence);
    }
    line += ", " + std::string(JournalActionName(journal.action)) +
            applied(journal.action, journal.blocks, journal.written, journal.deleted);
    // The stored text is converted for display first and escaped second, so that control
    // characters in the converted text are caught as well.
    if (!journal.error.empty()) line += ": " + os::EscapeControls(DisplayText(journal.error));
    std::cout << line << "\n";
    // A journal of this build may hold several transactions: each one's
    // outcome, so that the operator sees which commits recovery applied.
    for (const TkvTransactionReport& txn : journal.transactions) {
      std::cout << "  transaction " << txn.number << ": " << JournalActionName(txn.action)
                << applied(txn.action, txn.blocks, txn.written, txn.deleted) << "\n";
    }
  }
  // Run records of table swaps, after the journals.
  bool swapsLeft = false;
  for (const TkvSwapReport& swap : report.swaps) {
    std::string line = os::EscapeControls(swap.file) + ": table " + os::EscapeControls(DisplayText(swap.sourceTable)) +
                       ", " + std::string(SwapPhaseName(swap.phase)) + ", " + std::string(SwapOutcomeName(swap.outcome));
    if (swap.outcome == TkvSwapOutcome::Abandoned) line += " (the table is as it was; its temporary copy deleted)";
    if (swap.outcome == TkvSwapOutcome::Finished) line += " (the new table is in place)";
    if (!swap.error.empty()) line += ": " + os::EscapeControls(DisplayText(swap.error));
    // Once set it stays set, so a later swap that went well does not hide an earlier one that did
    // not. Abandoned and finished swaps do not count: both are settled. The loop runs on so that
    // each swap gets its line.
    swapsLeft = swapsLeft || swap.outcome == TkvSwapOutcome::Invalid || swap.outcome == TkvSwapOutcome::Failed;
    std::cout << line << "\n";
  }
  // Tested before swapsLeft because refused writes are the graver result. When both hold, only
  // this message is printed; the exit code is the same.
  if (report.fenced) {
    std::cout << folder << ": not recovered: " << os::EscapeControls(DisplayText(report.fenceReason))
              << "; the folder refuses writes until recovery succeeds\n";
    // The report is pushed out before ExitWith, so the lines printed above do not depend on how
    // the command is left.
    std::cout.flush();
    ExitWith(kExitFinding);
  }
  if (swapsLeft) {
    std::cout << folder << ": a table swap is left for the next recovery\n";
    std::cout.flush();
    ExitWith(kExitFinding);
  }
  // Reached only when the folder is not fenced and no swap was invalid or failed. The function
  // then returns normally, without an explicit exit code.
  std::cout << folder << ": recovered\n";
}

}  // namespace

void AddRecoverCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "recover",
      "Recover the journals (\"*.KV$\") a crash left in a database folder. This build's journal slots "
      "(\"J<n>.KV$\", state 2, checksummed) may hold several transactions each: a transaction whose after images "
      "are all on disk, or whose files a later journal names, is finished and left alone; the others are "
      "committed, rolled back or kept as --policy says. A journal of the older form (\"<number>.KV$\", state 1) "
      "is committed, rolled back or kept whole (an older build refuses and keeps a state-2 journal: recover with "
      "this build first). An incomplete journal (state 0, or a state-2 journal whose "
      "checksum fails: a write cut short) is deleted without applying anything. A journal whose content does not add "
      "up (a header image that opening the table would refuse, counts or encryption that disagree with the file, a "
      "block missing or of another file, a file it claims to have made that another commit wrote) is refused whole: "
      "nothing is written or deleted, and it is kept. Then the run records "
      "(\"*.RUN.KVR\") of packs, restructures and overwriting builds that a crash cut short: a run still copying "
      "is abandoned (the table stays as it was), a run that had begun its swap is finished (the new table takes "
      "its place). Prints what was done with each journal, each of its transactions and each run. Exits 0 when "
      "nothing is left to recover; 1 when a journal is kept or cannot be recovered (it stays, and the folder "
      "refuses writes until a recovery succeeds); 2 on bad usage, a missing folder, or a folder in use by a "
      "server or another kvtool (nothing is done)");
  // Shared with the callback, which runs after this function has returned; the parser also stores
  // the folder and the policy in it through references.
  auto options = std::make_shared<RecoverOptions>();
  cmd->add_option("FOLDER", options->folder, "The database folder")->required();
  cmd->add_option("--policy", options->policy,
                  "What to do with a complete journal: commit (apply its after images, the default), rollback "
                  "(apply its before images) or keep (apply nothing and leave it; the next program that opens "
                  "the folder for writing, a server at start or a kvtool command that writes, recovers it first "
                  "with its own policy)");
  cmd->callback([options] { RunRecover(*options); });
}

}  // namespace tabulon::kvtool
