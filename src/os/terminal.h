// What a command-line program needs to know about its terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabulon::os {

// Whether the process's standard error is a terminal (so that live progress
// output, which rewrites its line, is wanted there). False when it is a file
// or a pipe.
bool StandardErrorIsTerminal();

// Reads one line from the controlling terminal ("/dev/tty") with echo off,
// after writing prompt to it; the echo setting is restored afterwards.
// Nothing when the process has no terminal or it cannot be read. The line
// ends are not part of the answer.
std::optional<std::string> ReadHiddenLine(std::string_view prompt);

}  // namespace tabulon::os
