// Runs the built kvtool as a real process for the tool tests: arguments
// passed as they are (no shell), standard input from /dev/null, standard
// output and error captured.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"  // ReadText, WriteText

namespace tabulon::test {

struct TkvToolRun {
  int exitCode = -1;  // the exit status; 128 + signal when killed
  std::string out;
  std::string err;
  bool timedOut = false;  // RunKvtoolWithin: killed at its deadline
};

// Runs kvtool (its path comes from the build) with args; workDir holds the
// captured output files.
TkvToolRun RunKvtool(const std::vector<std::string>& args, const std::string& workDir);

// The same, but a run still going after seconds is killed (SIGKILL) and
// answers timedOut, so a test of something that used to hang fails instead
// of hanging the suite.
TkvToolRun RunKvtoolWithin(double seconds, const std::vector<std::string>& args, const std::string& workDir);

}  // namespace tabulon::test
