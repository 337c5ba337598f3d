// Exit codes shared by every kvtool command.
#pragma once

#include <CLI/CLI.hpp>

namespace tabulon::kvtool {

inline constexpr int kExitSuccess = 0;
// The command ran and found something to report (a damaged table, a failed
// check).
inline constexpr int kExitFinding = 1;
// Bad usage, or the command could not do its work.
inline constexpr int kExitError = 2;

// Ends the running command with code; for use inside a command's callback,
// which CLI11 gives no return value.
[[noreturn]] inline void ExitWith(int code) { throw CLI::RuntimeError(code); }

}  // namespace tabulon::kvtool
