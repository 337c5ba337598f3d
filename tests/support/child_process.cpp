/*
 * Starts child processes for tests in two ways: posix_spawn of a program with its output sent to
 * files, and a fork of the test process that runs a function in a mount namespace of its own. A
 * pid from a spawn function has to go to WaitForExit, which collects the child and its exit code;
 * RunCaptured does the whole sequence. The bind calls act on the caller's namespace, so made
 * inside that function they leave the parent's mounts alone.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <csignal>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace tabulon::test {

namespace {

// Exit codes of the namespace child before body runs.
constexpr int kNoNamespace = 120;

bool WriteSmallFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map only in a single write, so a short write counts as a failure and is
  // not continued.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A mount namespace of its own, and mounts that do not propagate back.
bool EnterPrivateMountNamespace(std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the right to make one here, a user namespace of its own
    // grants it; the caller keeps its ids inside.
    const uid_t uid = ::geteuid();
    // Both ids are read before the unshare; in a new user namespace they show as the overflow id
    // until the maps are written.
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    // Has to come before gid_map, which the kernel otherwise refuses to a process without
    // privileges. If it fails, the gid_map write below reports the trouble.
    WriteSmallFile("/proc/self/setgroups", "deny");
    // A map line is the id inside, the id outside and a count: uid 1000 gives "1000 1000 1".
    if (!WriteSmallFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !WriteSmallFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      why = std::string("id maps: ") + std::strerror(errno);
      return false;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("private mounts: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

pid_t SpawnCaptured(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
                    const std::string& errPath) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers lead into the strings of argv, which must stay unchanged until posix_spawn
  // returns.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// Ignored and blocked signals pass through a spawn to the new program. This variant sets each
// signal to its default action and blocks none, and adds entries to the environment.
pid_t SpawnCapturedWithDefaultSignals(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& outPath, const std::string& errPath,
                                      const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<std::string> environment = extraEnvironment;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  // Added after the inherited entries without replacing them, so a name set in both appears twice.
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the two signal sets.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, raw.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A child ended by a signal answers as in a shell: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TkvCapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outPath, const std::string& errPath) {
  TkvCapturedRun run;
  // The wait comes first, so the files are complete when they are read.
  run.exitCode = WaitForExit(SpawnCaptured(program, args, outPath, errPath));
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

// A file that cannot be opened gives an empty text, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<int> RunInPrivateMountNamespace(const std::function<int()>& body, std::string& whyNot) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    whyNot = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Text still buffered at the fork would be printed by both processes.
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    whyNot = std::string("fork: ") + std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string why;
    if (!EnterPrivateMountNamespace(why)) {
      (void)!::write(pipeFds[1], why.data(), why.size());
      ::_exit(kNoNamespace);
    }
    ::close(pipeFds[1]);
    // Stays 1 if body throws.
    int code = 1;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::cerr << "child: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "child: unknown exception\n";
    }
    // _exit does not flush the streams, so it is done here.
    std::cout.flush();
    std::cerr.flush();
    // No exit handlers: they belong to the parent (the test framework's
    // among them).
    ::_exit(code);
  }
  ::close(pipeFds[1]);
  char buffer[256];
  std::string why;
  // Reads until each write end is closed. The child closes its own before body runs, so this loop
  // does not wait for body to finish.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    why.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  const int code = WaitForExit(pid);
  // Both signs are needed: a body may itself return 120, but then the pipe is empty and the code
  // is passed on.
  if (code == kNoNamespace && !why.empty()) {
    whyNot = why;
    return std::nullopt;
  }
  return code;
}

bool BindFolder(const std::string& source, const std::string& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// MNT_DETACH takes the folder out of the tree at once, even while files in it are still open.
bool UnbindFolder(const std::string& target) { return ::umount2(target.c_str(), MNT_DETACH) == 0; }

}  // namespace tabulon::test
