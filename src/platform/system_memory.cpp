/*
 * Turns kernel text files into optional numbers, where an absent value means "not known" and never
 * zero. The memory side reads a bounded piece of meminfo and parses it line by line; the processor
 * side walks a sysfs folder and counts what it finds. Both go through strict number parsing that
 * rejects trailing characters, and neither reports an error to its caller.
 */
#include "platform/system_memory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace vx::platform {
namespace {

// The end also loses a carriage return, which the front does not.
std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// "16318480 kB" as bytes; the kernel writes these figures in KiB.
std::optional<std::uint64_t> kib_value(std::string_view text) {
  text = trim_spaces(text);
  if (!text.ends_with("kB")) return std::nullopt;
  text = trim_spaces(text.substr(0, text.size() - 2));
  std::uint64_t kib = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), kib);
  // The number must fill the whole text, so "12 34 kB" is rejected instead of read as 12.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Checked before multiplying, as unsigned overflow would wrap to a small, believable figure.
  // 16318480 kB passes and gives 16710123520 bytes.
  if (kib > UINT64_MAX / 1024) return std::nullopt;
  return kib * 1024;
}

// Looks at the first line only. A missing file fails in getline, and a negative number such as
// "-1" fails to parse as unsigned.
std::optional<std::uint32_t> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const std::string_view trimmed = trim_spaces(text);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (error != std::errc{} || end != trimmed.data() + trimmed.size() || trimmed.empty()) return std::nullopt;
  return value;
}

// Accepts "cpu0" and "cpu12", but not "cpu" itself or neighbours such as "cpufreq" and "cpuidle".
bool is_cpu_entry(std::string_view name) {
  if (!name.starts_with("cpu") || name.size() == 3) return false;
  return name.substr(3).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

MemoryStatus parse_meminfo(std::string_view text) {
  MemoryStatus status;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    // The first line that parses wins; after a malformed one the field is still empty, so a later
    // line may fill it.
    if (key == "MemTotal" && !status.total_bytes) status.total_bytes = kib_value(line.substr(colon + 1));
    if (key == "MemAvailable" && !status.available_bytes) status.available_bytes = kib_value(line.substr(colon + 1));
  }
  return status;
}

MemoryStatus read_memory_status(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo, std::ios::binary);
  if (!in) return {};
  // The file is a few KiB; more than this is not a meminfo file.
  std::string text;
  // Files in /proc report no useful size, so a fixed buffer is filled and then cut to the bytes
  // that arrived.
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_meminfo(text);
}

CoreCounts read_core_counts(const std::filesystem::path& cpu_folder) {
  // A set, so hardware threads of one core count once: four processors with core ids 0, 0, 1, 1 in
  // one package give 4 logical and 2 physical.
  std::set<std::pair<std::uint32_t, std::uint32_t>> cores;
  std::uint32_t logical = 0;
  std::error_code error;
  // The error_code forms keep a missing folder from throwing; the loop then does not run and both
  // counts stay absent.
  for (std::filesystem::directory_iterator it(cpu_folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_cpu_entry(it->path().filename().string())) continue;
    const auto topology = it->path() / "topology";
    const auto core = read_number(topology / "core_id");
    if (!core) continue;  // an offline processor has no topology
    ++logical;
    // Core ids can repeat between packages, hence the pair. An unreadable package id counts as
    // package 0.
    cores.emplace(read_number(topology / "physical_package_id").value_or(0), *core);
  }
  CoreCounts counts;
  if (!cores.empty()) counts.physical = static_cast<std::uint32_t>(cores.size());
  if (logical != 0) counts.logical = logical;
  return counts;
}

}  // namespace vx::platform
