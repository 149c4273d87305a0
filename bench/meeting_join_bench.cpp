// Throughput of joining meetings beside `cp` of the same bytes, in one run on one disk: four
// 256 MiB 16 kHz mono sources joined into one meeting, then the four source files copied by `cp`
// into a folder beside them. The join forces its file to the disk and `cp` does not, so the copy
// is also timed with `sync` of the copied files after it, the same durability. Also the growth of peak resident memory during the join, which
// streams through fixed buffers whatever the recordings' length. Not a test.
// build/bench/meeting_join_bench [folder]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/meeting_wav.hpp"
#include "meetings/join.hpp"
#include "meetings/library.hpp"
#include "meetings/record.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

// Must stay a multiple of the 65,536-byte block in write_source, which writes whole blocks only:
// 256 MiB is exactly 4,096 of them. Any other size would put more data in the file than its header
// declares.
constexpr std::uint64_t kSourceBytes = 256ull << 20;
constexpr int kSources = 4;

// Reads the kernel's high-water mark of resident memory, which only rises until it is reset, so a
// short spike between two readings still counts. std::stol skips the padding before the number and
// stops at the unit after it. Gives 0 if the line is absent.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
// Writing 5 lowers VmHWM to the current resident size. The temporary stream is destroyed at the
// end of the statement, which flushes the write before the next reading.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool write_source(const fs::path& path, std::uint64_t data_bytes) {
  // The header takes a count of samples, and each 16-bit mono sample is two bytes.
  const auto header = vx::audio::meeting_wav_header(data_bytes / 2, vx::audio::kMeetingSampleRate);
  if (!header) return false;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(header->data(), 1, header->size(), out) == header->size();
  std::vector<char> block(1 << 16);
  // The cast keeps the low byte, so index 37 gives 259, stored as 3. As 7 is odd, every 256 bytes
  // in a row hold each byte value once.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  for (std::uint64_t written = 0; ok && written < data_bytes; written += block.size()) {
    ok = std::fwrite(block.data(), 1, block.size(), out) == block.size();
  }
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // errors from flushing the last buffered bytes.
  return std::fclose(out) == 0 && ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path root = base / ("voxtane-join-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "data" / "meetings");
  fs::create_directories(root / "cp");
  auto canonical = vx::platform::canonical_path(root / "data");
  if (!canonical) return 1;
  vx::meetings::MeetingLibrary library(vx::store::StoreContext::create(*canonical));

  std::vector<std::string> ids;
  std::vector<std::string> copy_arguments;
  for (int i = 0; i < kSources; ++i) {
    vx::meetings::MeetingRecord record;
    record.detail.summary.id = "source" + std::to_string(i);
    record.detail.summary.title = "Source " + std::to_string(i);
    record.detail.summary.created_at = "2026-01-02T03:04:05Z";
    record.detail.summary.status = "ready";
    record.detail.source = "microphone";
    record.outages_recorded = true;
    // The record's id doubles as the audio file's base name, and the sync step below rebuilds the
    // same names for the copies.
    const fs::path audio = *canonical / "meetings" / (record.detail.summary.id + ".wav");
    if (!write_source(audio, kSourceBytes)) {
      std::fprintf(stderr, "cannot write %s\n", audio.c_str());
      return 1;
    }
    // The guard lives until the end of this if statement, so the lock covers the save and is
    // released before the next source and before the join.
    if (auto guard = vx::store::lock_data_store(library.store.data_store_lock()); !guard ||
        !vx::meetings::save_meeting_record(library, record)) {
      std::fprintf(stderr, "cannot save the source records\n");
      return 1;
    }
    ids.push_back(record.detail.summary.id);
    copy_arguments.push_back(audio.string());
  }
  copy_arguments.push_back((root / "cp").string() + "/");
  // Decimal megabytes: 4 × 268,435,456 bytes is about 1,073.7 MB, the amount every rate below is
  // based on.
  const double megabytes = static_cast<double>(kSources) * static_cast<double>(kSourceBytes) / 1e6;

  // Reset only after the sources are written, so that the setup's own peak does not hide growth
  // during the join.
  reset_peak_rss();
  const long rss_before = peak_rss_kib();
  const auto join_start = std::chrono::steady_clock::now();
  const vx::meetings::MeetingJoinServices services{library, [] {}};
  const auto joined = vx::meetings::run_meeting_join(services, ids, std::nullopt);
  const double join_seconds = seconds_since(join_start);
  const long rss_growth = peak_rss_kib() - rss_before;
  if (!joined) {
    std::fprintf(stderr, "join failed: %s\n", joined.error().c_str());
    return 1;
  }

  vx::platform::ProcessCommand cp;
  cp.program = "cp";
  cp.arguments = copy_arguments;
  const auto cp_start = std::chrono::steady_clock::now();
  const auto copied = vx::platform::run_to_completion(cp, std::chrono::minutes(10));
  const double cp_seconds = seconds_since(cp_start);
  if (!copied || !copied->status.success()) {
    std::fprintf(stderr, "cp failed\n");
    return 1;
  }

  vx::platform::ProcessCommand sync;
  sync.program = "sync";
  // Given file names, sync flushes those files rather than every mounted file system, so other
  // programs' unwritten data is not waited for.
  for (int i = 0; i < kSources; ++i) sync.arguments.push_back((root / "cp" / ("source" + std::to_string(i) + ".wav")).string());
  const auto sync_start = std::chrono::steady_clock::now();
  const auto synced = vx::platform::run_to_completion(sync, std::chrono::minutes(10));
  const double sync_seconds = seconds_since(sync_start);
  if (!synced || !synced->status.success()) {
    std::fprintf(stderr, "sync failed\n");
    return 1;
  }

  const double join_rate = megabytes / join_seconds;
  const double cp_rate = megabytes / cp_seconds;
  // Times are added, not rates: 1 s of cp and 1 s of sync give about 537 MB/s. A ratio above 1
  // means that the join was faster.
  const double durable_cp_rate = megabytes / (cp_seconds + sync_seconds);
  std::printf("join %.0f MB/s; cp %.0f MB/s; ratio %.2f\n", join_rate, cp_rate, join_rate / cp_rate);
  std::printf("cp then sync %.0f MB/s; ratio %.2f\n", durable_cp_rate, join_rate / durable_cp_rate);
  std::printf("peak RSS growth during the join: %ld KiB\n", rss_growth);
  // With an error code, a failed removal does not throw, and the figures already printed still end
  // in success.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
