// kvtool check FILE
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/file_system.h"
#include "storage/table_check.h"
#include "table_access.h"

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
  auto file = std::make_shared<std::string>();
  cmd->add_option("FILE", *file, "The table's data file (dir/Name.KV2)")->required();
  cmd->callback([file] { RunCheck(*file); });
}

}  // namespace tabulon::kvtool
