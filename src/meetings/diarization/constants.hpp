#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The hyper-parameters a speaker-labelling model was exported with, read from "constants.npz"
// of its folder (a stored ZIP of NumPy ".npy" arrays). The run refuses any export whose values
// differ from the ones its streaming algorithm is built for.
namespace vx::meetings::diarization {

inline constexpr std::size_t kEmbeddingWidth = 512;
inline constexpr std::size_t kSpeakerCount = 8;
inline constexpr std::size_t kMelBins = 128;
inline constexpr std::string_view kConstantsFile = "constants.npz";

struct DiarizationConstants {
  std::array<float, kEmbeddingWidth> silence_embedding{};
  std::uint64_t subsampling_factor = 0;
  std::uint64_t chunk_length = 0;
  std::uint64_t chunk_right_context = 0;
  std::uint64_t fifo_length = 0;
  std::uint64_t speaker_cache_update_period = 0;
  std::uint64_t speaker_cache_length = 0;
  std::uint64_t silence_frames_per_speaker = 0;
  std::uint64_t min_positive_scores_per_speaker = 0;
  std::uint64_t strong_boost_count = 0;
  std::uint64_t weak_boost_count = 0;
  float prediction_score_threshold = 0.0f;
  float latest_frames_score_boost = 0.0f;
};

// The constants of the model folder's "constants.npz", checked in full.
[[nodiscard]] Result<DiarizationConstants> load_diarization_constants(const std::filesystem::path& model_folder);

// The data bytes of one ".npy" file of exactly this dtype ("<f4", "<f8" or "<i8") and shape;
// "Invalid or unsupported diarization .npy constant." for anything else.
[[nodiscard]] Result<std::string> parse_npy_constant(std::string_view bytes, std::string_view dtype,
                                                     std::span<const std::uint64_t> shape);

// The bytes of the entry "{name}.npy", taken out of the table; "Missing diarization constant
// {name}." when there is none.
[[nodiscard]] Result<std::string> take_diarization_constant(std::map<std::string, std::string>& entries,
                                                            std::string_view name);

// The values a model built for this algorithm has: the exact constants without their silence
// embedding, which every export carries its own of.
DiarizationConstants expected_diarization_constants();

}  // namespace vx::meetings::diarization
