/*
 * Works out how much memory the process may use, and answers its identifier and host name.
 * PhysicalMemoryBytes starts from the machine's memory and hands the text of /proc/self/cgroup to
 * CgroupMemoryLimit, which reads a limit file for each named group and its ancestors and keeps the
 * smallest value. Nothing is cached, so a later call sees a changed limit.
 */
#include "os/system_info.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tabulon::os {

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  // Limit files are one short line; never read more than a page.
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer puts the stream in a failed state, which is the normal case
  // here; gcount still tells how many bytes arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A limit file's value: a decimal byte count, or nothing for "max" and for
// the huge values version 1 uses to say "no limit".
std::optional<std::uint64_t> ParseLimit(std::string_view text) {
  text = Trim(text);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "1048576\n" is trimmed and gives 1048576, while "max", "12x",
  // an empty text and a value beyond 64 bits give nothing.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Version 1 shows "no limit" as a number just under 2^63, typically 9223372036854771712, so
  // everything from 2^62 up counts as unlimited.
  if (value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

// The control group path and its ancestors up to the root, deepest first;
// nothing for a path that tries to leave the hierarchy.
std::optional<std::vector<std::string>> Ancestry(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // pos stands on the slash before the part being checked: in "/a/b" the parts are "a" (pos 0,
  // next 2) and "b" (pos 2, next 4).
  for (std::size_t pos = 0; pos < p.size();) {
    std::size_t next = p.find('/', pos + 1);
    if (next == std::string::npos) next = p.size();
    const std::string_view part = std::string_view(p).substr(pos + 1, next - pos - 1);
    if (part == ".." || part == ".") return std::nullopt;
    pos = next;
  }
  // "/a/b" gives "/a/b", "/a" and "/". The slash at index 0 needs its own case, since cutting
  // there would leave an empty string and the loop would not reach "/".
  for (;;) {
    out.push_back(p);
    if (p == "/") break;
    auto slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryLimit(
    std::string_view procSelfCgroup, const std::function<std::optional<std::string>(const std::string&)>& readFile) {
  std::optional<std::uint64_t> best;
  auto consider = [&best](std::optional<std::uint64_t> limit) {
    if (limit && (!best || *limit < *best)) best = limit;
  };
  std::istringstream lines{std::string(procSelfCgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    auto first = line.find(':');
    if (first == std::string::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view id(line.data(), first);
    std::string_view controllers(line.data() + first + 1, second - first - 1);
    auto ancestry = Ancestry(std::string_view(line).substr(second + 1));
    if (!ancestry) continue;
    // Version 2 has a single line of the form "0::/path", with no controllers named.
    if (id == "0" && controllers.empty()) {
      // A limit on a parent group also binds the groups below it, so the tightest one may sit at
      // any level.
      for (auto& group : *ancestry) {
        const std::string dir = group == "/" ? "/sys/fs/cgroup" : "/sys/fs/cgroup" + group;
        if (auto text = readFile(dir + "/memory.max")) consider(ParseLimit(*text));
      }
      continue;
    }
    bool memory = false;
    std::string_view rest = controllers;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Whole names are compared, so "memory" is found in "cpu,memory" but not in a longer name
      // that contains it. Without a comma, substr runs to the end.
      if (rest.substr(0, comma) == "memory") memory = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!memory) continue;
    for (auto& group : *ancestry) {
      const std::string dir = group == "/" ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup/memory" + group;
      if (auto text = readFile(dir + "/memory.limit_in_bytes")) consider(ParseLimit(*text));
    }
  }
  return best;
}

std::uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = pages > 0 && pageSize > 0
                            ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                            : 0;
  if (auto cgroup = ReadSmallFile("/proc/self/cgroup")) {
    if (auto limit = CgroupMemoryLimit(*cgroup, ReadSmallFile)) {
      // When sysconf gave no size, the group limit is used alone; if that is missing too, the
      // answer is 0.
      if (bytes == 0 || *limit < bytes) bytes = *limit;
    }
  }
  return bytes;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the size and stays zero, so the name is terminated even if it was
  // cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace tabulon::os
