#include "kvtool_runner.h"

#include <atomic>

namespace tabulon::test {

namespace {
std::atomic<unsigned> runCounter{0};
}

TkvToolRun RunKvtool(const std::vector<std::string>& args, const std::string& workDir) {
  const std::string tag = workDir + "/run" + std::to_string(runCounter++);
  TkvCapturedRun run = RunCaptured(KVTOOL_PATH, args, tag + ".out", tag + ".err");
  return TkvToolRun{run.exitCode, std::move(run.out), std::move(run.err)};
}

}  // namespace tabulon::test
