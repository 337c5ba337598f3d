// The small system facilities: threads, machine facts, the process lock and
// run-time loaded libraries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "os/dynamic_library.h"
#include "os/file_system.h"
#include "os/process_lock.h"
#include "os/system_info.h"
#include "os/thread.h"
#include "support/temp_dir.h"

namespace tabulon::os {
namespace {

// Checks each facility against an independent source: getpid, getpriority, a steady clock, a map
// standing in for the cgroup files, a forked child, and the C maths library. Nearly all the calls
// report failure through a return value with an error passed by reference, so the tests look at
// both. The lock test depends on its order: the holder must keep the lock until the child has been
// waited for, and only then release it.
TEST(Thread, IdentifiersDifferBetweenThreads) {
  const std::uint32_t mine = CurrentThreadId();
  EXPECT_EQ(mine, CurrentThreadId());
  // On Linux the first thread's kernel id equals the process id, so this holds only while the test
  // body runs on the main thread.
  EXPECT_EQ(mine, static_cast<std::uint32_t>(::getpid()));  // the main thread
  // Starting equal to mine makes the last check fail if the thread never writes its id.
  std::uint32_t other = mine;
  std::thread([&other] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
}

TEST(Thread, PriorityAppliesToTheCallingThreadOnly) {
  const int before = ::getpriority(PRIO_PROCESS, 0);
  int inside = 0;
  bool lowered = false;
  std::thread([&] {
    lowered = SetCurrentThreadPriority(TkvThreadPriority::Idle);
    // Linux keeps a nice value per thread, so it is read by thread id from inside the thread,
    // before the thread ends and its id goes away.
    inside = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  }).join();
  EXPECT_TRUE(lowered);  // lowering needs no privilege
  EXPECT_EQ(inside, 19);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
  EXPECT_EQ(NiceValueOf(TkvThreadPriority::Normal), 0);
  // A smaller nice value means a stronger claim to the processor, hence less-than for the higher
  // priority.
  EXPECT_LT(NiceValueOf(TkvThreadPriority::TimeCritical), NiceValueOf(TkvThreadPriority::Highest));
}

TEST(Thread, SleepWaitsAtLeastTheTimeAsked) {
  const auto start = std::chrono::steady_clock::now();
  SleepMs(5);
  // Just a lower bound is checked, as the scheduler may wake the thread much later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

TEST(SystemInfo, CgroupLimitsAreReadAndTheTightestWins) {
  std::map<std::string, std::string> files = {
      {"/sys/fs/cgroup/memory.max", "max\n"},
      {"/sys/fs/cgroup/srv/memory.max", "8589934592\n"},
      {"/sys/fs/cgroup/srv/db/memory.max", "max\n"},
      {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
      {"/sys/fs/cgroup/memory/box/memory.limit_in_bytes", "1073741824"},
  };
  // A path absent from the map answers nullopt, like a file that does not exist, so the test never
  // depends on the machine's own cgroups.
  auto read = [&files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(CgroupMemoryLimit("0::/srv/db\n", read), 8589934592ULL);  // from an ancestor
  EXPECT_EQ(CgroupMemoryLimit("0::/\n", read), std::nullopt);        // "max"
  // The memory controller is found inside a comma-separated list, the pids line plays no part, and
  // the number is read without a closing newline.
  EXPECT_EQ(CgroupMemoryLimit("5:cpu,memory:/box\n2:pids:/x\n", read), 1073741824ULL);
  EXPECT_EQ(CgroupMemoryLimit("5:memory:/\n", read), std::nullopt);  // v1 "unlimited"
  // With both hierarchies present the smaller limit wins: 8 GiB from the first line against 1 GiB
  // from the second gives 1 GiB.
  EXPECT_EQ(CgroupMemoryLimit("0::/srv/db\n5:memory:/box\n", read), 1073741824ULL);
  // Garbage never reads outside the hierarchy nor crashes.
  for (const char* bad : {"", "nonsense", "0::relative", "0::/../../etc", "::::", "0::/srv/../..", "5:memory", "0::/a/./b"}) {
    // This reader answers every path with text that is no number, so the result must be nullopt
    // whether or not the bad line leads to a read.
    auto limit = CgroupMemoryLimit(bad, [](const std::string& path) -> std::optional<std::string> {
      EXPECT_EQ(path.find("/../"), std::string::npos) << path;
      return "junk";
    });
    EXPECT_EQ(limit, std::nullopt) << bad;
  }
  EXPECT_GT(PhysicalMemoryBytes(), 16u * 1024 * 1024);
  EXPECT_FALSE(HostName().empty());
}

TEST(ProcessLock, OneHolderAtATime) {
  tabulon::test::TempDir dir;
  const std::string path = dir.file("tabulon.lock");
  EXPECT_FALSE(TkvProcessLock::IsHeld(path));  // no file yet
  TkvProcessLock first;
  int error = 0;
  ASSERT_EQ(first.TryAcquire(path, error), TkvLockResult::Acquired);
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(TkvProcessLock::IsHeld(path));

  TkvProcessLock second;
  // The refusal must also hold between two objects of one process, which a lock owned by the
  // process as a whole would not give.
  EXPECT_EQ(second.TryAcquire(path, error), TkvLockResult::HeldElsewhere);
  EXPECT_FALSE(second.Held());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, since a failed expectation there would not reach
  // the parent. It leaves by _exit, so its copies of first and dir are never destroyed and cannot
  // touch the lock or the directory.
  if (child == 0) {
    TkvProcessLock lock;
    int e = 0;
    const bool refused = lock.TryAcquire(path, e) == TkvLockResult::HeldElsewhere;
    ::_exit(refused && TkvProcessLock::IsHeld(path) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first.Release();
  EXPECT_FALSE(TkvProcessLock::IsHeld(path));
  EXPECT_EQ(second.TryAcquire(path, error), TkvLockResult::Acquired);
  // The directory does not exist and is not created, so the attempt ends in Failed with the
  // system's error, not in HeldElsewhere.
  EXPECT_EQ(first.TryAcquire(dir.file("missing/x.lock"), error), TkvLockResult::Failed);
  EXPECT_EQ(error, ENOENT);
}

// A FIFO named like the lock file is refused at once, not waited on.
TEST(ProcessLock, AFifoIsNoLockFile) {
  tabulon::test::TempDir dir;
  const std::string path = dir.file("tabulon.lock");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  TkvProcessLock lock;
  int error = 0;
  EXPECT_EQ(lock.TryAcquire(path, error), TkvLockResult::Failed);
  EXPECT_EQ(error, kErrorNotRegularFile);
  EXPECT_FALSE(TkvProcessLock::IsHeld(path));
}

TEST(DynamicLibrary, LoadsAndFindsRoutines) {
  std::string error;
  auto libm = TkvDynamicLibrary::Load("libm.so.6", error);
  ASSERT_TRUE(libm) << error;
  // The loader knows names, not signatures, so the type given here must match the real routine.
  auto cosine = libm->Function<double(double)>("cos", error);
  ASSERT_TRUE(cosine) << error;
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_FALSE(libm->Symbol("no_such_routine_here", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(TkvDynamicLibrary::Load("/nonexistent/libnothing.so", error));
  EXPECT_NE(error.find("libnothing"), std::string::npos);
}

}  // namespace
}  // namespace tabulon::os
