// Kill soak of a real process with concurrent committers: a child process
// (this program with --child) runs COMMITTERS threads, each committing one
// row per fail-safe transaction into its own table of one folder, so that
// their journal writes are shared (group commit); it is killed with SIGKILL
// at a random moment, again and again. After each kill "kvtool recover"
// runs, "kvtool check" must find nothing in any table, and in each table
// every row up to the last "committed" line its thread printed must be
// there, no row past the one in flight, and no earlier row changed.
//
// Usage: txn_group_kill_soak WORK_FOLDER [COMMITTERS] [ITERATIONS] [SECONDS]
// The seed is printed; TABULON_SOAK_SEED repeats a run.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage_test_util.h"
#include "storage/table_store.h"
#include "support/child_process.h"
#include "txn/lock_manager.h"
#include "txn/transaction_mgr.h"

namespace {

using namespace tabulon;
using Run = test::TkvCapturedRun;

std::string TableName(int i) { return "Soak" + std::to_string(i); }

int Fail(const std::string& message) {
  std::cerr << "group kill soak: " << message << "\n";
  return 1;
}

// ---- the child -------------------------------------------------------------------

// Makes the tables (empty) in one committed transaction.
int CreateTables(const std::string& folder, int committers) {
  TkvBufferManager bm(folder);
  TkvLockManager lm;
  TkvSrTransactionMgr tm(bm, lm, folder);
  tm.Open();
  int database = 0;
  TkvSrTransaction& txn = tm.StartTransaction(&database, true, false);
  std::vector<std::unique_ptr<TkvTableStore>> tables;
  for (int i = 0; i < committers; ++i) {
    tables.push_back(TkvTableStore::Create(bm, folder, test::SongDictionary(TableName(i), true), txn.Block(), false));
  }
  if (tm.CommitTransaction(txn.Id()).result != 0) return Fail("the tables could not be made");
  return 0;
}

// Commits rows "R<base + k>" for k = 1, 2, ... into every table at once, one
// row per transaction, printing "committed <table> <k>" once each commit has
// returned. Runs until killed.
int Commit(const std::string& folder, int committers, long base) {
  TkvBufferManager bm(folder);
  TkvLockManager lm;
  TkvSrTransactionMgr tm(bm, lm, folder);
  tm.Open();
  std::vector<std::unique_ptr<TkvTableStore>> tables;
  for (int i = 0; i < committers; ++i) {
    tables.push_back(
        TkvTableStore::Open(bm, folder, TableName(i), TkvOpenMode::ReadWrite, TkvShareMode::Exclusive));
  }
  std::mutex out;
  std::vector<std::thread> threads;
  std::vector<int> databases(static_cast<std::size_t>(committers));
  for (int i = 0; i < committers; ++i) {
    threads.emplace_back([&, i] {
      TkvTableStore& table = *tables[static_cast<std::size_t>(i)];
      for (long k = 1;; ++k) {
        TkvSrTransaction& txn = tm.StartTransaction(&databases[static_cast<std::size_t>(i)], true, false);
        std::vector<std::byte> record =
            test::SongRecord(table.Dictionary(), 0, "R" + std::to_string(base + k), "A", 2000);
        const bool inserted = table.InsertRecord(txn.Block(), record).ok();
        const TkvTxnCommitAnswer answer = tm.CommitTransaction(txn.Id());
        std::lock_guard lock(out);
        if (!inserted || answer.result != 0) {
          std::cerr << "commit " << k << " of table " << i << " failed: " << answer.result << std::endl;
          std::_Exit(3);
        }
        std::cout << "committed " << i << " " << k << "\n";
        if (i == 0 && k % 50 == 0) {
          const TkvJournalStats stats = tm.JournalStats();
          std::cout << "journal " << stats.writes << " " << stats.commits << "\n";
        }
        std::cout.flush();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}

// ---- the parent ------------------------------------------------------------------

Run Kvtool(const std::vector<std::string>& args, const std::string& work) {
  return test::RunCaptured(KVTOOL_PATH, args, work + "/tool.out", work + "/tool.err");
}

// The last complete "committed <table> <k>" per table, and the last
// "journal <writes> <commits>" line.
struct Printed {
  std::map<int, long> committed;
  long writes = 0;
  long commits = 0;
};

Printed ReadPrinted(const std::string& out) {
  Printed printed;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
    std::istringstream line(out.substr(start, end - start));
    std::string word;
    line >> word;
    if (word == "committed") {
      int table = 0;
      long k = 0;
      if (line >> table >> k) printed.committed[table] = std::max(printed.committed[table], k);
    } else if (word == "journal") {
      line >> printed.writes >> printed.commits;
    }
  }
  return printed;
}

// The numbers n of the titles "R<n>" in a dump (second CSV column).
std::vector<long> DumpedRows(const std::string& csv) {
  std::vector<long> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos || comma + 2 >= line.size() || line[comma + 1] != 'R') continue;
    rows.push_back(std::stol(line.substr(comma + 2)));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--child") {
    try {
      return Commit(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
    } catch (const std::exception& e) {
      return Fail(std::string("child: ") + e.what());
    }
  }
  if (argc < 2) return Fail("usage: txn_group_kill_soak WORK_FOLDER [COMMITTERS] [ITERATIONS] [SECONDS]");
  const int committers = argc > 2 ? std::atoi(argv[2]) : 8;
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 30;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 120;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string work =
      (std::filesystem::path(argv[1]) / ("group_kill_soak_" + std::to_string(getpid()))).string();
  const std::string db = work + "/db";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(db);
  const char* seedText = std::getenv("TABULON_SOAK_SEED");
  const auto seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10)
                                        : static_cast<unsigned long long>(std::random_device{}());
  std::cout << "group kill soak: seed " << seed << ", " << committers << " committers" << std::endl;
  std::mt19937_64 random(seed);
  try {
    if (const int code = CreateTables(db, committers); code != 0) return code;
  } catch (const std::exception& e) {
    return Fail(std::string("creating the tables: ") + e.what());
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::size_t> totals(static_cast<std::size_t>(committers), 0);
  long rowsKept = 0;
  long writes = 0;
  long commits = 0;
  int applied = 0;  // recoveries that completed or undid a transaction
  int done = 0;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    if (std::chrono::steady_clock::now() > deadline) break;
    const long base = static_cast<long>(iteration) * 1'000'000;
    const pid_t pid = test::SpawnCaptured(self, {"--child", db, std::to_string(committers), std::to_string(base)},
                                          work + "/child.out", work + "/child.err");
    // Most kills land in the middle of the commits, some while the child
    // still starts.
    const auto delay = std::chrono::milliseconds(random() % 1500);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    const int code = test::WaitForExit(pid);
    const Printed printed = ReadPrinted(test::ReadText(work + "/child.out"));
    const std::string context = "iteration " + std::to_string(iteration) + " (killed after " +
                                std::to_string(delay.count()) + " ms): ";
    if (code != 128 + SIGKILL) {
      return Fail(context + "the child ended by itself with " + std::to_string(code) + ": " +
                  test::ReadText(work + "/child.err"));
    }
    if (printed.commits > commits) {
      writes = printed.writes;
      commits = printed.commits;
    }

    Run run = Kvtool({"recover", db}, work);
    if (run.exitCode != 0) {
      return Fail(context + "recover answered " + std::to_string(run.exitCode) + ": " + run.out + run.err);
    }
    if (run.out.find(": committed") != std::string::npos || run.out.find(": rolled back") != std::string::npos) {
      ++applied;
    }
    for (int i = 0; i < committers; ++i) {
      const std::string table = db + "/" + TableName(i) + ".KV2";
      run = Kvtool({"check", table}, work);
      if (run.exitCode != 0 || run.out != "ok\n") return Fail(context + "check of table " + std::to_string(i) + ": " + run.out + run.err);
      run = Kvtool({"dump", table}, work);
      if (run.exitCode != 0) return Fail(context + "dump of table " + std::to_string(i) + ": " + run.err);
      const std::vector<long> rows = DumpedRows(run.out);
      std::set<long> mine;
      for (long row : rows) {
        if (row > base && row < base + 1'000'000) mine.insert(row);
      }
      const long present = static_cast<long>(mine.size());
      const auto found = printed.committed.find(i);
      const long committed = found == printed.committed.end() ? 0 : found->second;
      // Rows 1..committed are there; the row in flight may be; none after.
      if (present < committed || present > committed + 1) {
        return Fail(context + "table " + std::to_string(i) + " holds " + std::to_string(present) +
                    " of its rows, its thread reported " + std::to_string(committed) + " committed");
      }
      if (present > 0 && (*mine.begin() != base + 1 || *mine.rbegin() != base + present)) {
        return Fail(context + "the rows of table " + std::to_string(i) + " are not a prefix of its commits");
      }
      const std::size_t total = totals[static_cast<std::size_t>(i)];
      if (rows.size() != total + mine.size()) {
        return Fail(context + "earlier rows of table " + std::to_string(i) + " changed: " +
                    std::to_string(rows.size()) + " rows, expected " + std::to_string(total + mine.size()));
      }
      totals[static_cast<std::size_t>(i)] = rows.size();
      rowsKept += present;
    }
    ++done;
  }
  std::cout << "group kill soak: " << done << " kills (" << applied << " recoveries applied a transaction), "
            << rowsKept << " rows kept, every table ok; " << commits << " commits in " << writes
            << " journal writes in the longest run" << std::endl;
  if (done < std::min(iterations, 10)) return Fail("only " + std::to_string(done) + " iterations in the time allowed");
  if (committers > 1 && writes > 0 && commits <= writes) return Fail("no journal write was shared by two commits");
  std::filesystem::remove_all(work);
  return 0;
}
