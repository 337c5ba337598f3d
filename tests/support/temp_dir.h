// A fresh folder for one test, removed with everything in it when the test
// ends. Created under $TABULON_TEST_TMP (set by CTest) or the system's
// temporary folder.
#pragma once

#include <filesystem>
#include <string>

namespace tabulon::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / name as a string.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tabulon::test
