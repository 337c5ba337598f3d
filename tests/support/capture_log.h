// A log that keeps the raw texts written to it, for tests that check what
// a component logs.
#pragma once

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_log.h"
#include "os/clock.h"

namespace tabulon::test {

class CaptureLog : public TkvBaseLog {
 public:
  explicit CaptureLog(os::TkvClock& clock) : TkvBaseLog(clock) { SetEnabled(true); }
  void WriteBlock(std::string_view title, std::span<const std::byte>) override {
    std::lock_guard lock(mutex_);
    texts_.emplace_back("BLOCK " + std::string(title));
  }
  void WriteRaw(std::string_view text) override {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
  }
  void Flush() override {}

  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Index of the first text containing part at or after from; -1 if none.
  int Find(std::string_view part, int from = 0) const {
    std::lock_guard lock(mutex_);
    for (int i = std::max(from, 0); i < static_cast<int>(texts_.size()); ++i) {
      if (texts_[i].find(part) != std::string::npos) return i;
    }
    return -1;
  }
  bool Contains(std::string_view part) const { return Find(part) >= 0; }
  // Texts containing part.
  int Count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(texts_.begin(), texts_.end(),
                                          [&](const std::string& t) { return t.find(part) != std::string::npos; }));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace tabulon::test
