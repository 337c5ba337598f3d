/*
 * Draws a one-line progress display on standard error, and only when that is a terminal. Update
 * redraws when the visible step changes, Draw overwrites the line from its start, and Clear erases
 * it so other output can follow. The destructor clears whatever is left.
 */
#include "progress.h"

#include <cstdio>
#include <string>

#include "os/terminal.h"

namespace tabulon::kvtool {

namespace {
constexpr int kBarWidth = 30;
}

TkvProgressBar::TkvProgressBar(std::string label, std::uint64_t total)
    : enabled_(os::StandardErrorIsTerminal()), label_(std::move(label)), total_(total) {}

TkvProgressBar::~TkvProgressBar() { Clear(); }

void TkvProgressBar::Update(std::uint64_t done, std::uint64_t items) {
  if (!enabled_) return;
  // The step is a percentage when the total is known, else one per thousand items, so most calls
  // return without writing.
  const std::int64_t step = total_ > 0 ? static_cast<std::int64_t>(done * 100 / total_) : static_cast<std::int64_t>(items / 1000);
  if (step == shown_) return;
  shown_ = step;
  Draw(done, items);
}

void TkvProgressBar::Draw(std::uint64_t done, std::uint64_t items) {
  std::string line = "\r" + label_ + " ";
  if (total_ > 0) {
    const std::uint64_t percent = done >= total_ ? 100 : done * 100 / total_;
    // At 45 percent, 45 * 30 / 100 gives 13 filled places and 17 blanks.
    const auto filled = static_cast<int>(percent * kBarWidth / 100);
    line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') + "] " + std::to_string(percent) + "% ";
  }
  line += std::to_string(items) + " rows";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void TkvProgressBar::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
  // Resetting the step makes the next Update draw again, even at an unchanged percentage.
  shown_ = -1;
}

}  // namespace tabulon::kvtool
