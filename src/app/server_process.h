// The server process from its parsed command line to its exit code:
//
//   1. the home folder: refused (exit 2) when too long for the station
//      aliases ("JOURDATA20/" within the 219-character alias path) or when
//      it is not a folder; created with mode 0750 when missing;
//   2. "tabulon.lock" in it taken with flock before anything there is read
//      or written: held by another process, exit 1 naming it, nothing
//      touched;
//   3. "tabulon.ini" read with the command line's overrides, the storage
//      settings put in force, the initial administrator password read;
//   4. the components composed (TKVEngineManager), the configuration
//      loaded with the script file, the console activated;
//   5. the main loop: a TkvEventLoop on this thread with the stop signals'
//      signalfd, the posted console messages and the main-thread queue
//      (the engine's garbage notice, the manager messages of clients);
//   6. a stop signal takes the server down as a system shut-down (0x708);
//      later signals are logged and ignored; exit 0.
//
// A first start that fails ends the process with exit 2 after the server
// is taken down (an unusable home: its log says why).
#pragma once

#include <iosfwd>

#include "app/command_line.h"
#include "os/stop_signals.h"

namespace tabulon {

// Runs the server; answers the exit code. The stop signals must be blocked
// (BlockStopSignals) before the call, on this thread, with no other thread
// running. Operator lines go to out (the start lines) and err.
int RunServerProcess(const TkvServerCommandLine& line, const os::TkvStopSignalMask& signals, std::ostream& out,
                     std::ostream& err);

}  // namespace tabulon
