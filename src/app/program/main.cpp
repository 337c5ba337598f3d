// tabulon: the Tabulon database server (see server_process.h for what it
// does from start to exit, command_line.h for its arguments).
#include <iostream>

#include "app/command_line.h"
#include "app/server_process.h"
#include "os/stop_signals.h"

int main(int argc, char** argv) {
  using namespace tabulon;
  const TkvCommandLineOutcome outcome = ParseServerCommandLine(argc, argv);
  if (!outcome.run) {
    std::cout << outcome.output;
    std::cerr << outcome.error;
    return outcome.exitCode;
  }
  // Before any thread exists, so that every thread inherits the mask and
  // the stop signals reach the main loop's signalfd only.
  const os::TkvStopSignalMask signals = os::BlockStopSignals();
  return RunServerProcess(outcome.line, signals, std::cout, std::cerr);
}
