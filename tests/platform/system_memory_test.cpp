/*
 * Checks the reading of memory sizes from meminfo text and of core counts from a processor
 * topology tree. Made-up texts and folders pin down the exact rules, and one test reads the real
 * machine, where only loose relations can be expected.
 */
#include "platform/system_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemMemoryTest, ParsesMeminfo) {
  const MemoryStatus status = parse_meminfo(
      "MemTotal:       16318480 kB\nMemFree:         1000000 kB\nMemAvailable:    9000000 kB\nBuffers: 1 kB\n");
  EXPECT_EQ(status.total_bytes, 16'318'480ull * 1024);
  EXPECT_EQ(status.available_bytes, 9'000'000ull * 1024);

  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
  };
  // The two fields stand or fall separately: "lots" loses the total but keeps the available size.
  // A number without its kB unit is refused. 18014398509481984 is 2^54, so times 1024 it is 2^64,
  // one more than 64 bits can hold.
  const Case cases[] = {
      {"MemTotal: 1024 kB\n", 1024 * 1024, std::nullopt},  // an old kernel without MemAvailable
      {"MemTotal: lots kB\nMemAvailable: 5 kB", std::nullopt, 5 * 1024},
      {"MemTotal: 1024\n", std::nullopt, std::nullopt},
      {"MemTotal: 99999999999999999999 kB\n", std::nullopt, std::nullopt},
      {"MemTotal: 18014398509481984 kB\n", std::nullopt, std::nullopt},  // overflows bytes
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const MemoryStatus parsed = parse_meminfo(c.text);
    EXPECT_EQ(parsed.total_bytes, c.total) << c.text;
    EXPECT_EQ(parsed.available_bytes, c.available) << c.text;
  }
}

TEST(SystemMemoryTest, ReadsThisMachine) {
  const MemoryStatus status = read_memory_status();
  ASSERT_TRUE(status.total_bytes);
  EXPECT_GT(*status.total_bytes, 0u);
  EXPECT_EQ(read_memory_status("/nonexistent/meminfo").total_bytes, std::nullopt);
  const CoreCounts counts = read_core_counts();
  ASSERT_TRUE(counts.logical && counts.physical);
  // A core runs one or more threads, so logical processors cannot be fewer than cores.
  EXPECT_GE(*counts.logical, *counts.physical);
}

TEST(SystemMemoryTest, CountsCoresFromTheTopology) {
  vx::test::TempDir sys;
  // Two packages with two cores each, the first with two threads per core; one processor offline.
  const struct {
    const char* cpu;
    int package;
    int core;
  } processors[] = {{"cpu0", 0, 0}, {"cpu1", 0, 1}, {"cpu2", 0, 0}, {"cpu3", 0, 1}, {"cpu4", 1, 0}, {"cpu5", 1, 1}};
  for (const auto& p : processors) {
    fs::create_directories(sys / p.cpu / "topology");
    vx::test::write_text_file(sys / p.cpu / "topology" / "core_id", std::to_string(p.core) + "\n");
    vx::test::write_text_file(sys / p.cpu / "topology" / "physical_package_id", std::to_string(p.package) + "\n");
  }
  // Without a topology folder, as for an offline processor, the entry must not be counted.
  fs::create_directories(sys / "cpu6");
  // This name also starts with "cpu" and even has a core number, but it is no processor; counting
  // it would give 7 logical processors.
  fs::create_directories(sys / "cpufreq" / "topology");
  vx::test::write_text_file(sys / "cpufreq" / "topology" / "core_id", "9\n");
  const CoreCounts counts = read_core_counts(sys.path());
  EXPECT_EQ(counts.physical, 4u);
  EXPECT_EQ(counts.logical, 6u);

  const CoreCounts none = read_core_counts(sys / "missing");
  EXPECT_EQ(none.physical, std::nullopt);
  EXPECT_EQ(none.logical, std::nullopt);
}

}  // namespace
}  // namespace vx::platform
