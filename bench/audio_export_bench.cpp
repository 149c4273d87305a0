// Exporting a meeting's 1 GiB recording beside `cp` copying the same file in the same run: three
// rounds each, alternating, the median of each. The export flushes its copy to the disk before
// moving it into place; cp does not, so the comparison is the export's whole cost against a plain
// copy. Also the growth of this process's peak resident memory over the exports. Not a test.
// build/bench/audio_export_bench [folder] (default: a fresh folder in the system's temporary folder)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/meeting_wav.hpp"
#include "meetings/audio_export.hpp"
#include "meetings/library.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace {

// Counted in 16-bit samples: 2^30 / 2 = 536,870,912 samples are exactly 1 GiB of audio data. The
// meeting record's duration follows from it, 536,870,912 / 16,000 = 33,554.432 seconds, so change
// both together.
constexpr std::uint64_t kSamples = (1ULL << 30) / 2;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives this figure in KiB. It is a high-water mark that never falls, so a difference of
  // two readings shows only growth past the earlier peak.
  return usage.ru_maxrss;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; an even count gives
// the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool write_recording(const fs::path& path) {
  auto header = vx::audio::meeting_wav_header(kSamples, vx::audio::kMeetingSampleRate);
  if (!header) return false;
  auto file = vx::platform::File::create_or_truncate(path, 0600);
  if (!file) return false;
  if (!file->write_all(std::string_view(reinterpret_cast<const char*>(header->data()), header->size()))) return false;
  std::string block(1 << 20, '\0');
  // Fills the block with varied bytes instead of zeros: i = 1 gives 2654435761 >> 13 = 324027,
  // whose low byte is 187.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Writes 1,024 blocks of 1 MiB. The data size must stay a multiple of the block, or the last
  // write would run past the length the header was made for.
  for (std::uint64_t written = 0; written < kSamples * 2; written += block.size()) {
    if (!file->write_all(block)) return false;
  }
  // Flushed here so that writing back the source does not run on into the timed rounds.
  return file->sync().has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("audio-export-bench-{}", ::getpid());
  fs::create_directories(root / "data" / "meetings");
  fs::create_directories(root / "data" / "migrations");
  fs::create_directories(root / "out");
  auto canonical = vx::platform::canonical_path(root / "data");
  if (!canonical) return 1;
  vx::meetings::MeetingLibrary library(vx::store::StoreContext::create(*canonical));
  vx::meetings::MeetingRecord record;
  // The id "bench" must match the names of the JSON and WAV files below and the id passed to the
  // export.
  record.detail.summary = {"bench", "Bench", "2026-01-01T00:00:00Z", 33554.432, "transcribed", true, false};
  record.detail.source = "microphone";
  record.outages_recorded = true;
  const auto bytes = vx::meetings::write_meeting_record(record);
  if (!bytes || !vx::store::write_file_atomic(*canonical / "meetings" / "bench.json", *bytes)) return 1;
  const fs::path source = *canonical / "meetings" / "bench.wav";
  std::fputs("writing a 1 GiB recording...\n", stderr);
  if (!write_recording(source)) {
    std::fputs("cannot write the recording\n", stderr);
    return 1;
  }
  const double megabytes = static_cast<double>(fs::file_size(source)) / 1e6;

  std::vector<double> export_rates, cp_rates;
  // Read after the recording is written, so the memory used for that is already in the baseline.
  const long rss_before = peak_rss_kib();
  long rss_after = rss_before;
  for (int round = 0; round < 3; ++round) {
    // Removed before the clock starts, so each round writes a new file and the deletion is not
    // timed.
    fs::remove(root / "out" / "export.wav");
    const auto started = std::chrono::steady_clock::now();
    auto exported = vx::meetings::export_saved_audio(library, "bench", root / "out" / "export.wav");
    const double export_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rss_after = std::max(rss_after, peak_rss_kib());
    if (!exported) {
      std::fprintf(stderr, "export failed: %s\n", exported.error().c_str());
      return 1;
    }
    export_rates.push_back(megabytes / export_seconds);

    fs::remove(root / "out" / "cp.wav");
    vx::platform::ProcessCommand cp;
    cp.program = "cp";
    cp.arguments = {source.string(), (root / "out" / "cp.wav").string()};
    const auto cp_started = std::chrono::steady_clock::now();
    auto copied = vx::platform::run_to_completion(cp, std::chrono::minutes(10));
    const double cp_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cp_started).count();
    if (!copied || !copied->status.success()) return 1;
    cp_rates.push_back(megabytes / cp_seconds);
  }
  const double export_rate = median(export_rates);
  const double cp_rate = median(cp_rates);
  // A ratio of rates, not times: 500 MB/s against 1000 MB/s prints 0.50, and a higher figure
  // favours the export.
  std::printf("export %.0f MB/s; cp %.0f MB/s; ratio %.2f\n", export_rate, cp_rate, export_rate / cp_rate);
  std::printf("peak RSS growth over the exports: %ld KiB\n", rss_after - rss_before);
  // A folder named on the command line is kept, with the recording and both copies in it.
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
