#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Physical memory and processor counts as the kernel reports them.
namespace vx::platform {

struct MemoryStatus {
  std::optional<std::uint64_t> total_bytes;      // MemTotal
  std::optional<std::uint64_t> available_bytes;  // MemAvailable
};

// The MemTotal and MemAvailable lines of /proc/meminfo text ("MemTotal:  16318480 kB"); a line
// that is missing, malformed or too large leaves its field absent.
MemoryStatus parse_meminfo(std::string_view text);
// parse_meminfo of /proc/meminfo; both fields absent when it cannot be read.
MemoryStatus read_memory_status(const std::filesystem::path& meminfo = "/proc/meminfo");

struct CoreCounts {
  std::optional<std::uint32_t> physical;  // distinct (package, core) pairs; absent when none
  std::optional<std::uint32_t> logical;   // processors with a topology; absent when none
};

// Counts the cpu<N>/topology entries below a sysfs cpu folder.
CoreCounts read_core_counts(const std::filesystem::path& cpu_folder = "/sys/devices/system/cpu");

}  // namespace vx::platform
