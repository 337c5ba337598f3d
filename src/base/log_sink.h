// Where a component's log lines go. The event log implements it; tests may
// implement it to capture lines.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace tabulon {

class TkvLogSink {
 public:
  virtual ~TkvLogSink() = default;
  // Writes one time-stamped line. Never throws.
  virtual void WriteLine(std::string_view text) = 0;
};

// Hands every line to a function (none: the line is dropped). A failure of
// the function is swallowed: a log must not break the work it reports on.
class TkvLogForwarder final : public TkvLogSink {
 public:
  explicit TkvLogForwarder(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void WriteLine(std::string_view text) override {
    try {
      if (write_) write_(text);
    } catch (...) {
      // Nothing can be reported from here.
    }
  }

 private:
  std::function<void(std::string_view)> write_;
};

}  // namespace tabulon
