// Shared pieces of the configuration tests: a configuration over a fresh
// folder whose log lines the test keeps, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/config_tables.h"
#include "engine/server_configuration.h"
#include "os/file_system.h"
#include "storage/buffer_manager.h"
#include "support/temp_dir.h"

namespace tabulon::test {

// Keeps the lines a configuration logs.
class ConfigLog {
 public:
  TkvConfigurationLog Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    };
  }
  bool Contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ConfigFixture : public ::testing::Test {
 protected:
  // A configuration of the fixture's folder. Only one at a time may save
  // (each takes the folder's lock file once it saves).
  std::unique_ptr<TkvServerConfiguration> Make(TkvConfigurationOptions options = {}) {
    auto configuration = std::make_unique<TkvServerConfiguration>(bm, std::move(options));
    configuration->SetConfigDir(dir.str());
    configuration->SetLog(log.Sink());
    return configuration;
  }
  std::unique_ptr<TkvServerConfiguration> Loaded(TkvConfigurationOptions options = {}, const std::string& script = "") {
    auto configuration = Make(std::move(options));
    configuration->Load(script, "ServerEngine");
    return configuration;
  }

  bool Exists(const std::string& name) const { return os::TkvFileSystem::Default().Exists(dir.file(name)); }
  unsigned Mode(const std::string& name) const {
    os::TkvFileInfo info;
    EXPECT_TRUE(os::TkvFileSystem::Default().Info(dir.file(name), info).ok()) << name;
    return info.mode & 0777;
  }
  // The names of the folder's table files.
  std::vector<std::string> TableFiles() const {
    std::vector<os::TkvFolderEntry> entries;
    os::TkvFileSystem::Default().ListFolder(dir.str(), entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
      if (entry.name.size() > 4 && entry.name.substr(entry.name.size() - 4) == ".KV2") names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void WriteText(const std::string& name, const std::string& text) const {
    std::FILE* file = std::fopen(dir.file(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  TempDir dir;
  TkvBufferManager bm{dir.str()};
  ConfigLog log;
};

}  // namespace tabulon::test
