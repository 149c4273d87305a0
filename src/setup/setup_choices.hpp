#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/records.hpp"
#include "store/settings.hpp"

// A setup choice in model terms: what it downloads, the settings it leads to and the memory it
// needs. They compute only.
namespace vx::setup {

// The punctuation model every setup download list holds.
inline constexpr std::string_view kSetupPunctuationModel = "voxtane-punct-v2";
// Added to the speech and clean-up models' maxima while dictating, and to the Notes model's.
inline constexpr std::uint64_t kDictationOverheadBytes = 668'435'456;
inline constexpr std::uint64_t kNotesOverheadBytes = 268'435'456;

// The speech model, the punctuation model and, unless it is written in the cloud or already
// listed, the Notes model.
std::vector<std::string> setup_download_ids(const store::Settings& settings);

// A copy with the profile set, both punctuation recommendations taken as seen on a first profile
// other than custom, and the recommendation's three models when one is given.
store::Settings apply_model_choice(const store::Settings& settings, store::SetupProfile profile,
                                   const std::optional<ModelRecommendation>& recommendation);

// Bytes needed while dictating and while writing notes.
struct ChoiceMemoryEstimate {
  std::uint64_t dictation_bytes = 0;
  std::uint64_t notes_bytes = 0;
  friend bool operator==(const ChoiceMemoryEstimate&, const ChoiceMemoryEstimate&) = default;
};

// From the RAM maxima of the three models, saturating; none when one of them has no estimate.
std::optional<ChoiceMemoryEstimate> choice_memory_estimate(const ModelRecommendation& recommendation);

// The same over any estimate table, for figures no real model has.
using RamMaximum = std::optional<std::uint64_t> (*)(std::string_view model_id);
std::optional<ChoiceMemoryEstimate> choice_memory_estimate(const ModelRecommendation& recommendation,
                                                           RamMaximum ram_maximum);

}  // namespace vx::setup
