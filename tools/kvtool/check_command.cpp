// kvtool check FILE
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "os/process_lock.h"
#include "storage/table_check.h"
#include "table_access.h"
#include "txn/txn_settings.h"

namespace tabulon::kvtool {

namespace {

void RunCheck(const std::string& file) {
  TkvTablePath path;
  std::string why;
  if (!ParseTablePath(file, path, why)) FailWith("check", os::EscapeControls(file) + ": " + why);
  os::TkvFileSystem& fs = os::TkvFileSystem::Default();
  std::string actual;
  // A file that is not there is a mistake of the caller, not a finding.
  if (fs.FindName(path.folder, os::NameOf(path.dataFile), actual) == os::TkvNameMatch::Missing) {
    FailWith("check", os::EscapeControls(path.dataFile) + " does not exist");
  }
  // A writer (a server, a kvtool load) changes the files while they are
  // read, and the walk would report its half-written state as damage: the
  // check holds the folder's lock, and refuses as dump does while another
  // holds it.
  os::TkvProcessLock lock;
  int error = 0;
  const std::string folder = fs.Canonical(path.folder);
  const std::string lockFile = os::JoinPath(folder, std::string(kFolderLockName));
  switch (lock.TryAcquire(lockFile, error)) {
    case os::TkvLockResult::Acquired: break;
    case os::TkvLockResult::HeldElsewhere: FailWith("check", FolderInUseText(folder));
    case os::TkvLockResult::Failed:
      FailWith("check", "cannot take the lock file " + os::EscapeControls(lockFile) + ": " + os::ErrorText(error));
  }
  TkvCheckReport report;
  try {
    report = CheckTableReport(path.dataFile, fs);
  } catch (const std::exception& e) {
    // The checker reports damage as findings; what escapes it is a fault of
    // its own run (memory, an unexpected failure), not a verdict.
    FailWith("check", os::EscapeControls(path.dataFile) + ": the check could not run: " + FailureText(e));
  }
  // Findings quote names and bytes of the files; one line each, whatever
  // those hold. Notes (BLOBs no record names, which a pack reclaims) are no
  // fault and come after them.
  for (const std::string& finding : report.findings) std::cout << os::EscapeControls(DisplayText(finding)) << "\n";
  for (const std::string& note : report.notes) std::cout << os::EscapeControls(DisplayText(note)) << "\n";
  if (report.findings.empty()) {
    std::cout << "ok\n";
    return;
  }
  std::cout.flush();
  ExitWith(kExitFinding);
}

}  // namespace

void AddCheckCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "check",
      "Check a table's files without writing to them: prints ok (exit 0) or one line per finding (exit 1); "
      "a BLOB no record names is a note of its own line (\"note: BLOB H:L is named by no record\"), no finding");
  cmd->footer(
      "What is checked: every file header; the free-block, data-block and deleted-slot chains and their counts; "
      "that every block belongs to exactly one structure; the dictionary stream, whose names must follow the "
      "naming rules; every B-tree (node kinds and levels, key order, fill, counts, references to live records); "
      "and every record against the dictionary: required fields not null, every value one its type can hold "
      "(booleans 0 or 1, dates, times and date-times of the calendar, text lengths and terminators within the "
      "field, UTF-16 without lone surrogates), auto-increment values not above the table's counter, and each "
      "index key equal to the key built from its record.\n\n"
      "What cannot be detected: damage that leaves a valid value. A changed number, letter or date that is still a "
      "valid number, letter or date, or a changed name that still follows the rules, reads as sound, because "
      "the files carry no checksums. BLOB storage is walked (segments, chains, owners, lengths and counts, "
      "each record's BLOB numbers), but the bytes a BLOB holds carry no checksum either.\n\n"
      "The check holds the folder's lock file while it reads, so it sees one committed state; it refuses "
      "(exit 2) while a server or another kvtool holds the folder.");
  auto file = std::make_shared<std::string>();
  cmd->add_option("FILE", *file, "The table's data file (dir/Name.KV2)")->required();
  cmd->callback([file] { RunCheck(*file); });
}

}  // namespace tabulon::kvtool
