// Runs the built kvtool as a real process for the tool tests: arguments
// passed as they are (no shell), standard input from a file or /dev/null,
// standard output and error captured.
#pragma once

#include <string>
#include <vector>

namespace tabulon::test {

struct TkvToolRun {
  int exitCode = -1;  // the exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs kvtool (its path comes from the build) with args; workDir holds the
// captured output files.
TkvToolRun RunKvtool(const std::vector<std::string>& args, const std::string& workDir);

// Reads a whole file; empty when it cannot be read.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

}  // namespace tabulon::test
