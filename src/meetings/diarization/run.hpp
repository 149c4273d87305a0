#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "meetings/diarization/constants.hpp"

// The speaker-labelling run of one saved meeting file: the audio at 16 kHz, cut into chunks of
// 27.2 s with 3.2 s of look-ahead, each seen by the diarization graph together with a bounded
// context of earlier frames (a speaker cache of the best frames of each speaker and a FIFO of the
// latest ones), and the per-10-ms speaker activity turned into turns.
namespace vx::meetings::diarization {

inline constexpr std::string_view kPreprocessorFile = "preprocessor_core.onnx";
inline constexpr std::string_view kDiarizationGraphFile = "model.int8.onnx";

// One stretch of time during which one speaker talks; `speaker` is the model's column, 0 to 7.
struct Turn {
  double start = 0.0;
  double end = 0.0;
  std::uint64_t speaker = 0;
  bool operator==(const Turn&) const = default;
};

// One float32 output of a graph run with its shape.
struct GraphTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};
// The outputs a run returned, by name; one that cannot be read as float32 holds the runtime's text.
using GraphOutputs = std::map<std::string, Result<GraphTensor>>;

// The two graphs of the model, one call each. Errors are the runtime's own texts.
class DiarizationGraphs {
 public:
  virtual ~DiarizationGraphs() = default;
  // The preprocessor on "preemphasized" float32 [1, samples].
  [[nodiscard]] virtual Result<GraphOutputs> preprocess(std::span<const float> preemphasized) = 0;
  // The diarization graph on "chunk_mel" [1, frames, 128], "chunk_mel_length" [1] = valid,
  // "context_embeds" [1, context_rows, 512] and "context_length" [1] = context_rows.
  [[nodiscard]] virtual Result<GraphOutputs> diarize(std::span<const float> chunk_mel, std::size_t frames,
                                                     std::int64_t valid, std::span<const float> context,
                                                     std::size_t context_rows) = 0;
};

// The state carried from chunk to chunk; rows of 512 embedding values and 8 probabilities.
struct SpeakerCacheState {
  std::vector<float> cache_embeddings;
  std::vector<float> cache_predictions;
  bool predictions_valid = false;
  std::vector<float> fifo_embeddings;

  std::size_t cache_rows() const { return cache_embeddings.size() / kEmbeddingWidth; }
  std::size_t fifo_rows() const { return fifo_embeddings.size() / kEmbeddingWidth; }
};

// The cache after one chunk: `probabilities` (N × 8) and `embeddings` (N × 512) of the graph's
// context and chunk rows, `chunk_frames` the chunk's own output frames (look-ahead excluded).
void update_speaker_cache(const DiarizationConstants& constants, SpeakerCacheState& state,
                          std::span<const float> probabilities, std::span<const float> embeddings,
                          std::size_t chunk_frames);

struct CompressedCache {
  std::vector<float> embeddings;   // speaker_cache_length × 512
  std::vector<float> predictions;  // speaker_cache_length × 8
};
// The best frames of each speaker among `embeddings` (n × 512) with their `predictions` (n × 8),
// n > speaker_cache_length; grouped by speaker, each group ending with a silence slot.
CompressedCache compress_speaker_cache(const DiarizationConstants& constants, std::span<const float> embeddings,
                                       std::span<const float> predictions);

// The turns of a 16 kHz mono signal through the two graphs, sorted by start, then speaker.
[[nodiscard]] Result<std::vector<Turn>> diarize_signal(const DiarizationConstants& constants,
                                                       std::span<const float> signal, DiarizationGraphs& graphs);

// The file as the run hears it: non-finite samples as 0, others clamped to [-1, 1], frames
// averaged, 16 kHz; "WAV ends with an incomplete interleaved audio frame." when the samples end
// inside a frame. The reader's texts pass through.
[[nodiscard]] Result<std::vector<float>> read_diarization_audio(const std::filesystem::path& audio_file);

// Intra-op threads for `hardware_threads` (0 when the system cannot tell): half, at least 1, at most 8.
int diarization_thread_count(unsigned hardware_threads);

// Where a run spent its time, for measuring it.
struct DiarizationRunStats {
  std::chrono::nanoseconds graph_time{0};
};

// The turns of one saved meeting file with the model and runtime of the models folder.
[[nodiscard]] Result<std::vector<Turn>> diarize_audio_file(const std::filesystem::path& models_folder,
                                                           const std::filesystem::path& audio_file,
                                                           DiarizationRunStats* stats = nullptr);

}  // namespace vx::meetings::diarization
