// Kill soak of a real process: "kvtool load --commit-every 1" of 20,000 rows
// is killed with SIGKILL at a random moment, again and again, on one table.
// After each kill "kvtool recover" runs, and then every row up to the last
// "committed" line the load printed must be in the table, no row past the
// one in flight may be, and "kvtool check" must find nothing. Once, while
// the load runs, "kvtool recover" must refuse the folder the load holds.
//
// Usage: txn_kill_soak WORK_FOLDER [ITERATIONS] [SECONDS]
// The seed is printed; TABULON_SOAK_SEED repeats a run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

constexpr int kRows = 20000;

using tabulon::test::ReadText;
using tabulon::test::WaitForExit;
using tabulon::test::WriteText;
using Run = tabulon::test::TkvCapturedRun;

pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath) {
  return tabulon::test::SpawnCaptured(KVTOOL_PATH, args, outPath, errPath);
}

Run Kvtool(const std::vector<std::string>& args, const std::string& work) {
  return tabulon::test::RunCaptured(KVTOOL_PATH, args, work + "/tool.out", work + "/tool.err");
}

// The count of the last complete "committed N" line.
long LastCommitted(const std::string& out) {
  long last = 0;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
    const std::string line = out.substr(start, end - start);
    if (line.rfind("committed ", 0) == 0) last = std::stol(line.substr(10));
  }
  return last;
}

// The IDs in a dump (first CSV column, header skipped).
std::vector<long> DumpedIds(const std::string& csv) {
  std::vector<long> ids;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty()) ids.push_back(std::stol(line.substr(0, line.find(','))));
  }
  return ids;
}

int Fail(const std::string& message) {
  std::cerr << "kill soak: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: txn_kill_soak WORK_FOLDER [ITERATIONS] [SECONDS]");
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 50;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 170;
  const std::string work = (std::filesystem::path(argv[1]) / ("kill_soak_" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/db");
  const char* seedText = std::getenv("TABULON_SOAK_SEED");
  const auto seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10)
                                        : static_cast<unsigned long long>(std::random_device{}());
  std::cout << "kill soak: seed " << seed << std::endl;
  std::mt19937_64 random(seed);

  WriteText(work + "/schema.json", R"({
  "files": [{"extension": "IDX"}],
  "fields": [
    {"name": "ID", "type": "kvtInt32", "required": true},
    {"name": "Title", "type": "kvtShortString", "units": 20},
    {"name": "Small", "type": "kvtByte"}
  ],
  "indexes": [
    {"name": "ByID", "fields": ["ID"], "unique": true},
    {"name": "ByTitle", "fields": ["Title"], "caseInsensitive": true, "file": "IDX"}
  ]
})");
  const std::string table = work + "/db/Soak.KV2";
  Run run = Kvtool({"create", table, "--schema", work + "/schema.json"}, work);
  if (run.exitCode != 0) return Fail("create failed: " + run.err);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t total = 0;
  int done = 0;
  long committedRows = 0;
  int completed = 0;  // kills that left a complete journal, finished by recovery
  int discarded = 0;  // kills that left an incomplete one
  for (int iteration = 0; iteration < iterations; ++iteration) {
    if (std::chrono::steady_clock::now() > deadline) break;
    const long base = static_cast<long>(iteration) * kRows;
    std::string csv = "ID,Title,Small\n";
    for (long i = base + 1; i <= base + kRows; ++i) {
      csv += std::to_string(i) + ",Row " + std::to_string(i % 997) + "," + std::to_string(i % 200) + "\n";
    }
    WriteText(work + "/rows.csv", csv);

    const pid_t pid = Spawn({"load", table, work + "/rows.csv", "--commit-every", "1"}, work + "/load.out",
                            work + "/load.err");
    if (iteration == 0) {
      // While the load holds the folder (it has committed), recovery is
      // refused and touches nothing.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (LastCommitted(ReadText(work + "/load.out")) == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const Run refused = Kvtool({"recover", work + "/db"}, work);
      if (refused.exitCode != 2 || refused.err.find("in use") == std::string::npos) {
        kill(pid, SIGKILL);
        WaitForExit(pid);
        return Fail("recover beside a running load answered " + std::to_string(refused.exitCode) + ": " + refused.out +
                    refused.err);
      }
    }
    // Some kills land while the load still starts (and recovers), most
    // in the middle of its commits.
    const auto delay = std::chrono::milliseconds(random() % 1500);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    const int code = WaitForExit(pid);
    const long committed = LastCommitted(ReadText(work + "/load.out"));
    const std::string context = "iteration " + std::to_string(iteration) + " (killed after " +
                                std::to_string(delay.count()) + " ms, " + std::to_string(committed) +
                                " rows reported committed): ";
    if (code != 128 + SIGKILL) {
      return Fail(context + "the load ended by itself with " + std::to_string(code) + ": " +
                  ReadText(work + "/load.err"));
    }

    run = Kvtool({"recover", work + "/db"}, work);
    if (run.exitCode != 0) {
      return Fail(context + "recover answered " + std::to_string(run.exitCode) + ": " + run.out + run.err);
    }
    if (run.out.find(", committed,") != std::string::npos) ++completed;
    if (run.out.find(", discarded") != std::string::npos) ++discarded;
    run = Kvtool({"check", table}, work);
    if (run.exitCode != 0 || run.out != "ok\n") return Fail(context + "check: " + run.out + run.err);
    run = Kvtool({"dump", table}, work);
    if (run.exitCode != 0) return Fail(context + "dump: " + run.err);
    const std::vector<long> ids = DumpedIds(run.out);
    std::set<long> mine;
    for (long id : ids) {
      if (id > base && id <= base + kRows) mine.insert(id);
    }
    const long present = static_cast<long>(mine.size());
    // Rows 1..committed are there; the row in flight may be; none after it.
    if (present < committed || present > committed + 1) {
      return Fail(context + std::to_string(present) + " of its rows are in the table");
    }
    if (present > 0 && (*mine.begin() != base + 1 || *mine.rbegin() != base + present)) {
      return Fail(context + "its rows are not a prefix of the load");
    }
    if (ids.size() != total + mine.size()) {
      return Fail(context + "earlier rows changed: " + std::to_string(ids.size()) + " rows, expected " +
                  std::to_string(total + mine.size()));
    }
    total = ids.size();
    committedRows += present;
    ++done;
  }
  std::cout << "kill soak: " << done << " kills (" << completed << " left a complete journal, " << discarded
            << " an incomplete one), " << committedRows << " rows kept, table ok" << std::endl;
  if (done < std::min(iterations, 10)) return Fail("only " + std::to_string(done) + " iterations in the time allowed");
  std::filesystem::remove_all(work);
  return 0;
}
