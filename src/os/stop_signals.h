// The signals that stop a foreground server (SIGTERM, SIGINT, SIGHUP), taken
// as readable events instead of asynchronous handlers: the process blocks
// them before its first thread exists (threads inherit the mask), and the
// main loop watches a signalfd, so a signal is handled on the main thread
// between two events like any other message.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tabulon::os {

enum class TkvStopSignal : std::uint8_t {
  Terminate,  // SIGTERM: a service manager or kill
  Interrupt,  // SIGINT: Ctrl+C at the terminal
  HangUp,     // SIGHUP: the terminal went away (the operator logged off)
};

// "SIGTERM", "SIGINT", "SIGHUP".
std::string_view StopSignalName(TkvStopSignal signal);

// What BlockStopSignals found and did.
struct TkvStopSignalMask {
  // SIGHUP was inherited as ignored (nohup): it stays ignored and is
  // neither blocked nor watched.
  bool hangUpIgnored = false;
};

// Blocks SIGTERM, SIGINT and SIGHUP (SIGHUP only when it is not inherited
// as ignored) in the calling thread and ignores SIGPIPE (a peer that closes
// its socket gives EPIPE on a write instead of ending the process). Call on
// the main thread before any other thread is created. Never fails.
TkvStopSignalMask BlockStopSignals();

// A signalfd on the signals BlockStopSignals blocked. Not copyable; closes
// the descriptor when destroyed. Not thread-safe: one owner, the main loop.
class TkvStopSignalSource {
 public:
  TkvStopSignalSource() = default;
  ~TkvStopSignalSource();
  TkvStopSignalSource(const TkvStopSignalSource&) = delete;
  TkvStopSignalSource& operator=(const TkvStopSignalSource&) = delete;

  // Opens the descriptor (non-blocking) for the signals of mask. Answers 0
  // or the errno of the failure.
  int Open(const TkvStopSignalMask& mask);
  // The descriptor to watch for reading; -1 before Open.
  int Descriptor() const { return fd_; }
  // The next pending signal, or nothing when none is pending.
  std::optional<TkvStopSignal> Read();

 private:
  int fd_ = -1;
};

}  // namespace tabulon::os
