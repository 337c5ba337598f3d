/*
 * Claims one folder per test by creating it under a name made of process ID, counter and random
 * number, and deletes it with its owner.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <unistd.h>

namespace tabulon::test {

TempDir::TempDir() {
  const char* root = std::getenv("TABULON_TEST_TMP");
  std::filesystem::path base = root && *root ? std::filesystem::path(root)
                                             : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (;;) {
    auto name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(rd() % 100000);
    path_ = base / name;
    std::error_code ec;
    // create_directory answers false for a name already taken, so the loop ends only on a folder
    // this call made.
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder; remove_all needs them to list and unlink
  // its entries.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tabulon::test
