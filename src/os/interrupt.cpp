/*
 * Turns SIGINT and SIGTERM into a flag the program polls while a watch object lives, then puts the
 * previous signal actions back.
 */
#include "os/interrupt.h"

#include <csignal>

#include <atomic>

namespace tabulon::os {

namespace {

std::atomic<bool> gInterrupted{false};
struct sigaction gOldInt;
struct sigaction gOldTerm;

extern "C" void NoteInterrupt(int) { gInterrupted.store(true); }

}  // namespace

TkvInterruptWatch::TkvInterruptWatch() {
  // Cleared before the handlers go in; clearing afterwards could erase a signal that had just
  // arrived.
  gInterrupted.store(false);
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on; the program looks at the flag.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &gOldInt);
  sigaction(SIGTERM, &action, &gOldTerm);
}

TkvInterruptWatch::~TkvInterruptWatch() {
  sigaction(SIGINT, &gOldInt, nullptr);
  sigaction(SIGTERM, &gOldTerm, nullptr);
}

bool TkvInterruptWatch::Requested() const { return gInterrupted.load(); }

}  // namespace tabulon::os
