// Unpacking a 256 MiB tar.bz2 made in the run: the archive reader and the installers' file writer
// against `tar -xjf` of the same archive. Prints the time ratio (goal at most 1.2) and the growth
// of this process's peak resident memory while it unpacks (goal below 16 MiB).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "models/archive_unpack.hpp"
#include "platform/archive.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFiles = 32;
constexpr std::size_t kFileBytes = 8u << 20;  // 32 x 8 MiB = 256 MiB

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Text-like bytes, so that bzip2 works as hard as on real libraries without taking minutes.
void write_tree(const fs::path& folder) {
  fs::create_directories(folder / "lib");
  std::mt19937 rng(42);
  std::string chunk(1u << 20, '\0');
  for (std::size_t f = 0; f < kFiles; ++f) {
    std::ofstream out(folder / "lib" / fmt::format("lib{:02}.so", f), std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += chunk.size()) {
      for (char& c : chunk) c = static_cast<char>('a' + rng() % 20);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
}

bool run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
  }
  return true;
}

// The installers' way: every entry's path rebuilt, folders created, files written one by one.
bool unpack_with_reader(const fs::path& archive, const fs::path& out) {
  auto reader = vx::platform::ArchiveReader::open(archive, vx::platform::ArchiveKind::Tar);
  if (!reader) return false;
  while (true) {
    auto next = reader->next();
    if (!next) return false;
    if (!next->has_value()) return true;
    const auto components = vx::models::safe_archive_path((*next)->path.value_or(""));
    if (!components) return false;
    const fs::path target = vx::models::joined_path(out, *components);
    if ((*next)->type == vx::platform::ArchiveEntryType::Folder) {
      if (!vx::models::create_folders(target)) return false;
      continue;
    }
    if (!vx::models::create_folders(target.parent_path())) return false;
    if (!vx::models::write_archive_entry(*reader, target, (*next)->size.value_or(0))) return false;
  }
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / fmt::format("voxtane-unpack-bench-{}", ::getpid());
  fs::create_directories(work);
  write_tree(work / "src" / "top");
  const fs::path archive = work / "tree.tar.bz2";
  std::printf("making a %zu MiB tar.bz2...\n", kFiles * kFileBytes >> 20);
  if (!run(fmt::format("tar -C '{}' -cjf '{}' top", (work / "src").string(), archive.string()))) return 1;
  fs::remove_all(work / "src");
  std::printf("archive: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(archive)));

  fs::create_directories(work / "tar");
  const auto tar_start = Clock::now();
  if (!run(fmt::format("tar -C '{}' -xjf '{}'", (work / "tar").string(), archive.string()))) return 1;
  const double tar_seconds = std::chrono::duration<double>(Clock::now() - tar_start).count();
  fs::remove_all(work / "tar");

  const long rss_before = peak_rss_kib();
  const auto reader_start = Clock::now();
  const bool ok = unpack_with_reader(archive, work / "reader");
  const double reader_seconds = std::chrono::duration<double>(Clock::now() - reader_start).count();
  const long rss_growth = peak_rss_kib() - rss_before;
  std::uintmax_t unpacked = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / "reader")) {
    if (e.is_regular_file()) unpacked += e.file_size();
  }
  fs::remove_all(work);
  if (!ok || unpacked != kFiles * kFileBytes) {
    std::fprintf(stderr, "the reader did not unpack the archive (%ju bytes)\n", static_cast<std::uintmax_t>(unpacked));
    return 1;
  }

  std::printf("tar -xjf:        %.2f s\n", tar_seconds);
  std::printf("reader + writer: %.2f s\n", reader_seconds);
  std::printf("time ratio:      %.2f (goal <= 1.2)\n", reader_seconds / tar_seconds);
  std::printf("peak RSS growth: %.2f MiB (goal < 16 MiB)\n", static_cast<double>(rss_growth) / 1024.0);
  return 0;
}
