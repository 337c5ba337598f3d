// Ctrl-C for command-line programs: while a TkvInterruptWatch lives, an
// interrupt (SIGINT) or a termination request (SIGTERM) only sets a flag
// that the program polls, so that it can stop its work cleanly instead of
// dying in the middle of it.
#pragma once

namespace tabulon::os {

class TkvInterruptWatch {
 public:
  // Installs the handlers (the earlier ones come back when the watch goes).
  // One watch at a time per process.
  TkvInterruptWatch();
  ~TkvInterruptWatch();
  TkvInterruptWatch(const TkvInterruptWatch&) = delete;
  TkvInterruptWatch& operator=(const TkvInterruptWatch&) = delete;

  // Whether an interrupt arrived since the watch began. Safe from any thread.
  bool Requested() const;
};

}  // namespace tabulon::os
