/*
 * Turns termination signals into values read from a descriptor. BlockStopSignals runs first and
 * returns the mask that Open needs; both build their signal set with StopSet, so what is watched
 * is what was blocked. A blocked signal stays pending until Read takes it, instead of ending the
 * process.
 */
#include "os/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tabulon::os {

namespace {

sigset_t StopSet(const TkvStopSignalMask& mask) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (!mask.hangUpIgnored) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::string_view StopSignalName(TkvStopSignal signal) {
  switch (signal) {
    case TkvStopSignal::Terminate:
      return "SIGTERM";
    case TkvStopSignal::Interrupt:
      return "SIGINT";
    case TkvStopSignal::HangUp:
      return "SIGHUP";
  }
  return "signal";
}

TkvStopSignalMask BlockStopSignals() {
  TkvStopSignalMask mask;
  struct sigaction current {};
  // With a null new action sigaction only queries, so the inherited SIGHUP setting is left as it
  // was.
  if (::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) mask.hangUpIgnored = true;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  const sigset_t set = StopSet(mask);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return mask;
}

TkvStopSignalSource::~TkvStopSignalSource() {
  if (fd_ >= 0) ::close(fd_);
}

int TkvStopSignalSource::Open(const TkvStopSignalMask& mask) {
  // A second Open keeps the first descriptor and does not look at the new mask.
  if (fd_ >= 0) return 0;
  const sigset_t set = StopSet(mask);
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  return fd_ < 0 ? errno : 0;
}

std::optional<TkvStopSignal> TkvStopSignalSource::Read() {
  if (fd_ < 0) return std::nullopt;
  signalfd_siginfo info {};
  ssize_t got;
  do {
    got = ::read(fd_, &info, sizeof info);
  } while (got < 0 && errno == EINTR);
  // The descriptor does not block: with no signal pending, read gives -1 with EAGAIN, which ends
  // here as nothing.
  if (got != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  switch (info.ssi_signo) {
    case SIGTERM:
      return TkvStopSignal::Terminate;
    case SIGINT:
      return TkvStopSignal::Interrupt;
    case SIGHUP:
      return TkvStopSignal::HangUp;
    default:
      return std::nullopt;
  }
}

}  // namespace tabulon::os
