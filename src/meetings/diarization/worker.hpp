#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "meetings/cancel_token.hpp"
#include "meetings/diarization/run.hpp"

// Speaker labelling in a worker process of its own: the application's executable started as
// "--diarization-worker MODELS AUDIO OUTPUT" under a time limit that grows with the recording, so
// that a crash or a hang of the model runtime ends only that process. The worker leaves its turns
// in "out.json" (or its failure text in "out.error") of a run folder below the data folder's "temp".
namespace vx::meetings::diarization {

inline constexpr std::string_view kDiarizationWorkerFlag = "--diarization-worker";
inline constexpr std::size_t kMaxWorkerErrorCharacters = 2'048;

// The worker's result file.
struct SpeakerLabelsOutput {
  std::uint32_t version = 1;
  std::vector<Turn> turns;
};

// The parent's read of "out.json": read_json_capped, both keys required, any other top-level key
// refused, unknown turn keys skipped; the reader's text otherwise.
[[nodiscard]] Result<SpeakerLabelsOutput> read_speaker_labels_output(const std::filesystem::path& path);

// Version 1, finite turns with 0 ≤ start < end ≤ duration + 0.02 and speaker ≤ 7, ordered by
// start, then speaker; else "Invalid speaker labels from diarization worker.".
[[nodiscard]] Result<std::vector<Turn>> validate_speaker_turns(const SpeakerLabelsOutput& output,
                                                               double duration_seconds);

// {"version":1,"turns":[{"start":…,"end":…,"speaker":…},…]}: compact, numbers in shortest
// round-trip form.
[[nodiscard]] Result<std::string> encode_speaker_labels_output(std::span<const Turn> turns);

// Worker side: a labelling error passes through; turns are encoded and written with
// write_file_atomic ("Cannot encode speaker labels: {}" or the writer's text).
[[nodiscard]] Result<> write_speaker_labels_output(const Result<std::vector<Turn>>& labelling,
                                                   const std::filesystem::path& output);

// The error file's text: at most 2,048 characters, every C0 and C1 control a space.
std::string worker_error_text(std::string_view text);

// The parts of a run a caller (a test) may change; the defaults are the system's.
struct SpeakerLabellingOptions {
  // The program to start; locate_worker_executable() when none.
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds base_time_limit{120'000};
  // Added to the limit per second of audio.
  double time_limit_per_audio_second = 0.1;
  std::chrono::milliseconds poll_interval{50};
};

// Parent side: the valid turns of one saved audio file, or a text ("AI operation cancelled." when
// the token is set). Nothing is left behind: the worker is stopped and its run folder removed.
[[nodiscard]] Result<std::vector<Turn>> run_speaker_labelling_worker(
    const std::filesystem::path& models_folder, const std::filesystem::path& audio_file,
    const std::filesystem::path& data_dir, const CancelToken& cancel, const SpeakerLabellingOptions& options = {});

// Worker side: returns at once unless argv[1] is exactly "--diarization-worker"; otherwise ends the
// process: 0 with "out.json" written, 1 with the failure in the error file, 2 (and the usage line
// on standard error) for another number of arguments.
void run_diarization_worker(int argc, char** argv);

}  // namespace vx::meetings::diarization
