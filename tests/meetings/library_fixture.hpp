#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio/meeting_wav.hpp"
#include "meetings/library.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace vx::meetings::test {

namespace fs = std::filesystem;
using vx::test::read_text_file;
using vx::test::write_text_file;

// A 16 kHz mono meeting WAV of `samples` samples of a quiet 440 Hz tone, as the recorder writes it.
inline void write_meeting_wav(const fs::path& path, std::uint64_t samples) {
  const auto header = *audio::meeting_wav_header(samples, audio::kMeetingSampleRate);
  std::string bytes(header.begin(), header.end());
  bytes.reserve(bytes.size() + samples * 2);
  for (std::uint64_t i = 0; i < samples; ++i) {
    const double phase = 2 * M_PI * 440.0 * static_cast<double>(i) / audio::kMeetingSampleRate;
    const auto pcm = static_cast<std::uint16_t>(audio::meeting_pcm_sample(static_cast<float>(0.25 * std::sin(phase))));
    bytes.push_back(static_cast<char>(pcm & 0xFF));
    bytes.push_back(static_cast<char>(pcm >> 8));
  }
  write_text_file(path, bytes);
}

// A meeting library over a data directory of the test's own.
class LibraryFixture : public ::testing::Test {
 protected:
  LibraryFixture() {
    fs::create_directories(temp_ / "data" / "meetings");
    library_ = std::make_unique<MeetingLibrary>(store::StoreContext::create(*platform::canonical_path(temp_ / "data")));
  }

  MeetingLibrary& library() { return *library_; }
  fs::path meetings() const { return library_->store.data_dir() / "meetings"; }

  // A record as a caller would build it, written to its file without the store.
  static MeetingRecord record(std::string id, std::string created_at = "2026-01-02T03:04:05Z") {
    MeetingRecord r;
    r.detail.summary.id = std::move(id);
    r.detail.summary.title = "Weekly sync";
    r.detail.summary.created_at = std::move(created_at);
    r.detail.summary.status = "ready";
    r.detail.source = "microphone";
    r.outages_recorded = true;
    return r;
  }
  void write_record(const MeetingRecord& r, std::string_view prefix = "") {
    write_text_file(meetings() / (r.detail.summary.id + ".json"), std::string(prefix) + *write_meeting_record(r));
  }
  static void write_wav(const fs::path& path, std::uint64_t samples) { write_meeting_wav(path, samples); }

  vx::test::TempDir temp_;
  std::unique_ptr<MeetingLibrary> library_;
};

}  // namespace vx::meetings::test
