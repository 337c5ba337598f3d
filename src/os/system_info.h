// Facts about the machine the server runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tabulon::os {

// Bytes of physical memory the process may use: the machine's memory,
// lowered to the memory limit of the process's control group (version 2,
// or version 1) when one is set.
std::uint64_t PhysicalMemoryBytes();

// The process's identifier.
std::uint32_t CurrentProcessId();

// The machine's host name ("" when it cannot be read).
std::string HostName();

// The tightest memory limit of the control groups named in the text of
// /proc/self/cgroup, reading limit files through readFile (given a path
// under /sys/fs/cgroup, it answers the file's text or nothing). Nothing
// when no limit is set. Exposed for tests, which supply their own files.
std::optional<std::uint64_t> CgroupMemoryLimit(
    std::string_view procSelfCgroup, const std::function<std::optional<std::string>(const std::string&)>& readFile);

}  // namespace tabulon::os
