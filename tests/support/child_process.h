// Child processes for tests that run a program for real or need a process
// of their own: a program started with its output captured in files, and a
// function run in a forked child that has a private mount namespace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tabulon::test {

// Starts program with args (no shell), standard input from /dev/null,
// standard output and error written to outPath and errPath. Raises
// std::runtime_error when the program cannot be started.
pid_t SpawnCaptured(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
                    const std::string& errPath);

// The same, with every signal at its default action and none blocked in the
// child (so a test run under nohup or with signals blocked still starts a
// program that sees SIGHUP and SIGTERM), and the environment variables of
// extraEnvironment ("NAME=value") added to the test's own.
pid_t SpawnCapturedWithDefaultSignals(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& outPath, const std::string& errPath,
                                      const std::vector<std::string>& extraEnvironment = {});

// Waits for the child and answers its exit status, or 128 + the signal that
// ended it.
int WaitForExit(pid_t pid);

struct TkvCapturedRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// SpawnCaptured, WaitForExit, then the two files read back.
TkvCapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outPath, const std::string& errPath);

// Reads a whole file; empty when it cannot be read.
std::string ReadText(const std::string& path);
// Writes a whole file; raises std::runtime_error when it cannot.
void WriteText(const std::string& path, const std::string& text);

// Runs body in a forked child that has its own mount namespace (with a user
// namespace of its own when the process may not make one otherwise) and
// answers the child's exit code: body's result, or 128 + a signal. Nothing
// (why in whyNot) when the system allows no such namespace; the caller then
// skips. Call it while the process has no other threads: the child keeps
// only the calling one.
std::optional<int> RunInPrivateMountNamespace(const std::function<int()>& body, std::string& whyNot);

// Inside such a child: shows folder source also at target (a bind mount,
// seen by this process only). False with errno set when refused.
bool BindFolder(const std::string& source, const std::string& target);
// Takes such a mount away again.
bool UnbindFolder(const std::string& target);

}  // namespace tabulon::test
