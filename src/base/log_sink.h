// Where a component's log lines go. The event log implements it; tests may
// implement it to capture lines.
#pragma once

#include <string_view>

namespace tabulon {

class TkvLogSink {
 public:
  virtual ~TkvLogSink() = default;
  // Writes one time-stamped line. Never throws.
  virtual void WriteLine(std::string_view text) = 0;
};

}  // namespace tabulon
