/*
 * Starts kvtool as a child process, waits for it and returns its exit code and captured output.
 * Both ways of running it draw a number from one shared counter for their output file names, so
 * runs in the same work folder do not overwrite each other. The one with a time limit polls
 * instead of blocking, so that it can kill the child at the deadline.
 */
#include "kvtool_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tabulon::test {

namespace {
std::atomic<unsigned> runCounter{0};
}

TkvToolRun RunKvtool(const std::vector<std::string>& args, const std::string& workDir) {
  const std::string tag = workDir + "/run" + std::to_string(runCounter++);
  TkvCapturedRun run = RunCaptured(KVTOOL_PATH, args, tag + ".out", tag + ".err");
  return TkvToolRun{run.exitCode, std::move(run.out), std::move(run.err)};
}

TkvToolRun RunKvtoolWithin(double seconds, const std::vector<std::string>& args, const std::string& workDir) {
  const std::string tag = workDir + "/run" + std::to_string(runCounter++);
  const pid_t pid = SpawnCaptured(KVTOOL_PATH, args, tag + ".out", tag + ".err");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  TkvToolRun run;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The killed child must still be reaped: this removes the zombie and fills status for the
      // exit code below.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A run killed at its deadline answers 128 + 9 = 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadText(tag + ".out");
  run.err = ReadText(tag + ".err");
  return run;
}

}  // namespace tabulon::test
