// A progress bar on standard error, drawn only when standard error is a
// terminal (never into a file or a pipe).
#pragma once

#include <cstdint>
#include <string>

namespace tabulon::kvtool {

class TkvProgressBar {
 public:
  // total: the amount that is 100% (0: unknown, only the count is shown).
  TkvProgressBar(std::string label, std::uint64_t total);
  ~TkvProgressBar();
  TkvProgressBar(const TkvProgressBar&) = delete;
  TkvProgressBar& operator=(const TkvProgressBar&) = delete;

  // Redraws when the shown percentage (or, without a total, the thousands
  // of items) changed.
  void Update(std::uint64_t done, std::uint64_t items);
  // Clears the bar's line so that messages start on a clean one.
  void Clear();

 private:
  void Draw(std::uint64_t done, std::uint64_t items);

  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  std::int64_t shown_ = -1;
  bool drawn_ = false;
};

}  // namespace tabulon::kvtool
