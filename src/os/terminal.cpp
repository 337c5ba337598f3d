/*
 * Tells whether standard error is a terminal, and reads a line unseen from /dev/tty, so that
 * redirected standard streams do not matter.
 */
#include "os/terminal.h"

#include <cerrno>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tabulon::os {

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::optional<std::string> ReadHiddenLine(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // The Enter key's line end is still echoed, so later output starts on a new line.
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (!prompt.empty()) (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  bool ok = false;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ok = true;
      break;
    }
    if (c != '\r') line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  // Input that ends without a line end still counts if characters came; a bare Enter gives an
  // empty string, not nothing.
  if (!ok && line.empty()) return std::nullopt;
  return line;
}

}  // namespace tabulon::os
