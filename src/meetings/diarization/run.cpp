/*
 * Turns a recording into speaker turns by streaming it through two graphs in fixed chunks. Each
 * chunk's pre-emphasised window becomes log-mel frames, which the second graph labels with the
 * cached rows and then the recent FIFO rows placed in front as context. The resulting embeddings
 * and probabilities update that context for the next chunk, so chunks must run in order. When the
 * cache outgrows its limit, it is cut down to the best-scoring rows of each speaker. Meanwhile one
 * activity byte per 10 ms frame is collected, and runs of set bits become the turns at the end.
 */
#include "meetings/diarization/run.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <thread>

#include "audio/mono_16k_reader.hpp"
#include "meetings/diarization/ort_graphs.hpp"
#include "models/models_folder.hpp"
#include "punctuation/model_package.hpp"

namespace vx::meetings::diarization {

namespace {

constexpr std::size_t kW = kEmbeddingWidth;
constexpr std::size_t kS = kSpeakerCount;
// At 16 kHz this is 10 ms, so 100 mel frames make one second.
constexpr std::size_t kSamplesPerMelFrame = 160;
constexpr std::size_t kWindowLead = 256;  // samples before the first frame's hop
constexpr std::size_t kWindowTail = 96;   // samples after the last frame's hop
constexpr float kPreemphasis = 0.97f;
constexpr float kLn2 = 0.6931472f;

// Rounds up without forming a + b − 1, which could overflow: 101 by 8 is 12 with a remainder, so
// 13. The divisor must not be zero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Using exp(−|v|) keeps the exponential within 0 to 1, so large inputs of either sign cannot
// overflow. For v = −2, e is about 0.135 and the result about 0.119.
float sigmoid(float v) {
  const float e = std::exp(-std::fabs(v));
  return v >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
}

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Higher scores first, NaN after every number; a stable sort keeps equal scores in order.
bool score_before(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

float run_sample_rule(float sample) {
  if (!std::isfinite(sample)) return 0.0f;
  return std::clamp(sample, -1.0f, 1.0f);
}

// The output of a run by name: the missing text when absent, the runtime's text when unreadable.
Result<GraphTensor> take_output(GraphOutputs& outputs, const std::string& name, std::string_view missing) {
  auto it = outputs.find(name);
  if (it == outputs.end()) return fail(std::string(missing));
  // Moves the tensor out, so each output can be taken only once.
  return std::move(it->second);
}

}  // namespace

// Picks the rows the speaker cache keeps, with embeddings and predictions as parallel rows of 512
// and 8 values. Every (speaker, frame) pair gets a score and the best pairs win, so a frame strong
// for two speakers can appear twice. The result is grouped by speaker, in time order within each,
// with silence rows between the groups and as filler at the end.
CompressedCache compress_speaker_cache(const DiarizationConstants& c, std::span<const float> embeddings,
                                       std::span<const float> predictions) {
  const std::size_t n = predictions.size() / kS;
  const float threshold = c.prediction_score_threshold;
  constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
  constexpr float kPlusInf = std::numeric_limits<float>::infinity();

  // Scores of n rows plus the appended silence row, speaker-major: index k·(n + 1) + r.
  const std::size_t rows = n + 1;
  // Pairs start at minus infinity and stay there unless the speaker's probability exceeds 0.5; no
  // later finite boost can lift them.
  std::vector<float> score(kS * rows, kMinusInf);
  auto at = [&](std::size_t r, std::size_t k) -> float& { return score[k * rows + r]; };
  for (std::size_t r = 0; r < n; ++r) {
    const float* p = predictions.data() + r * kS;
    float absent = 0.0f;
    for (std::size_t j = 0; j < kS; ++j) absent += std::log(std::max(1.0f - p[j], threshold));
    for (std::size_t k = 0; k < kS; ++k) {
      if (p[k] > 0.5f) {
        // The speaker's own log(1 − p) cancels out of absent, leaving log p plus the others' log(1
        // − p) plus ln 2. One speaker at 0.9 with the rest at 0 scores about −0.105 + 0.693 =
        // 0.588. A second speaker at 0.9 adds −2.303 and brings it to about −1.715, so overlapped
        // speech ranks low.
        at(r, k) = std::log(std::max(p[k], threshold)) - std::log(std::max(1.0f - p[k], threshold)) + absent + kLn2;
      }
    }
  }
  for (std::size_t k = 0; k < kS; ++k) {
    std::size_t positive = 0;
    for (std::size_t r = 0; r < n; ++r) positive += at(r, k) > 0.0f ? 1 : 0;
    // A speaker with too few clearly positive frames keeps the weaker ones as candidates;
    // otherwise the loop below removes frames scoring zero or less.
    if (positive < c.min_positive_scores_per_speaker) continue;
    for (std::size_t r = 0; r < n; ++r) {
      if (at(r, k) <= 0.0f && predictions[r * kS + k] > 0.5f) at(r, k) = kMinusInf;
    }
  }
  // New frames are appended behind the cached ones, so rows from the cache length onward are the
  // latest. The boost helps them compete with rows that have already been kept.
  for (std::size_t r = c.speaker_cache_length; r < n; ++r) {
    for (std::size_t k = 0; k < kS; ++k) at(r, k) += c.latest_frames_score_boost;
  }
  std::vector<std::size_t> order(n);
  // Raises one speaker's best count rows, so that each speaker gets a share of the cache and a
  // dominant one does not fill it. Rows at minus infinity may be among them but do not change.
  const auto boost = [&](std::size_t k, std::uint64_t count, float amount) {
    for (std::size_t r = 0; r < n; ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score_before(at(a, k), at(b, k)); });
    const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(count, n));
    for (std::size_t i = 0; i < top; ++i) at(order[i], k) += amount;
  };
  // The strong pass runs first and the weak pass ranks again afterwards. Raised rows stay in
  // front, so a row can collect both boosts: 3 · ln 2, about 2.079.
  for (std::size_t k = 0; k < kS; ++k) boost(k, c.strong_boost_count, 2.0f * kLn2);
  for (std::size_t k = 0; k < kS; ++k) boost(k, c.weak_boost_count, kLn2);
  // Plus infinity puts each speaker's silence row ahead of all real frames in the selection, which
  // separates the speakers' groups in the result.
  for (std::size_t k = 0; k < kS; ++k) at(n, k) = kPlusInf;

  std::vector<std::size_t> chosen(kS * rows);
  for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
  std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) { return score_before(score[a], score[b]); });
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(c.speaker_cache_length, chosen.size()));
  chosen.resize(keep);
  // One past the largest real index, so the ascending sort moves these places to the end. With n =
  // 200 there are 201 rows per speaker and the marker is 1608.
  const std::size_t marker = kS * rows;
  for (std::size_t& index : chosen) {
    // A place that only an excluded pair could fill becomes silence instead of a frame in which
    // the speaker is not active.
    if (score[index] == kMinusInf) index = marker;
  }
  // Goes back from score order to index order, which is by speaker and then by time.
  std::sort(chosen.begin(), chosen.end());

  CompressedCache out;
  out.embeddings.reserve(keep * kW);
  out.predictions.reserve(keep * kS);
  for (std::size_t index : chosen) {
    const std::size_t r = index % rows;
    // The marker needs its own test because its remainder is 0, which would otherwise name frame
    // 0. With 201 rows, index 401 is speaker 1, row 200: the silence row.
    if (index == marker || r == n) {
      out.embeddings.insert(out.embeddings.end(), c.silence_embedding.begin(), c.silence_embedding.end());
      out.predictions.insert(out.predictions.end(), kS, 0.0f);
    } else {
      out.embeddings.insert(out.embeddings.end(), embeddings.begin() + static_cast<std::ptrdiff_t>(r * kW),
                            embeddings.begin() + static_cast<std::ptrdiff_t>((r + 1) * kW));
      out.predictions.insert(out.predictions.end(), predictions.begin() + static_cast<std::ptrdiff_t>(r * kS),
                             predictions.begin() + static_cast<std::ptrdiff_t>((r + 1) * kS));
    }
  }
  return out;
}

// Appends the chunk's embeddings to the FIFO and moves the oldest FIFO rows into the cache once
// the FIFO is too long. The inputs must come from the run whose context was built from this same
// state, because rows are found by position: cache, FIFO, chunk, look-ahead.
void update_speaker_cache(const DiarizationConstants& c, SpeakerCacheState& state, std::span<const float> probabilities,
                          std::span<const float> embeddings, std::size_t chunk_frames) {
  // Both counts are taken before the FIFO grows, as they describe the context the graph saw.
  const std::size_t R = state.cache_rows();
  const std::size_t Q = state.fifo_rows();
  // The chunk proper follows the context; its look-ahead frames are not kept.
  const auto chunk_first = embeddings.begin() + static_cast<std::ptrdiff_t>((R + Q) * kW);
  state.fifo_embeddings.insert(state.fifo_embeddings.end(), chunk_first,
                               chunk_first + static_cast<std::ptrdiff_t>(chunk_frames * kW));
  const std::size_t q = state.fifo_rows();
  if (q <= c.fifo_length) return;

  // Moves at least a whole update period, or more if the excess demands it, but never more than
  // there is. With a limit of 100, a period of 60 and 110 rows, 60 move and 50 stay.
  const std::size_t pop = std::min<std::size_t>(q, std::max<std::size_t>(c.speaker_cache_update_period, q - c.fifo_length));
  // This empties the state's cache, so both exits below must store a new one.
  std::vector<float> cache = std::move(state.cache_embeddings);
  cache.insert(cache.end(), state.fifo_embeddings.begin(), state.fifo_embeddings.begin() + static_cast<std::ptrdiff_t>(pop * kW));
  std::vector<float> preds;
  // Until the first compression the cache rows are plain consecutive frames, and their predictions
  // are taken fresh from the current run. After it, the predictions stored with the selected rows
  // are used.
  if (state.predictions_valid) {
    preds = std::move(state.cache_predictions);
  } else {
    preds.assign(probabilities.begin(), probabilities.begin() + static_cast<std::ptrdiff_t>(R * kS));
  }
  // The frames being moved sit right after the cache in the context.
  preds.insert(preds.end(), probabilities.begin() + static_cast<std::ptrdiff_t>(R * kS),
               probabilities.begin() + static_cast<std::ptrdiff_t>((R + pop) * kS));
  state.fifo_embeddings.erase(state.fifo_embeddings.begin(), state.fifo_embeddings.begin() + static_cast<std::ptrdiff_t>(pop * kW));

  // While everything fits, no rows are dropped and predictions_valid stays false, so the next
  // update takes the cache's predictions from its own run.
  if (preds.size() / kS <= c.speaker_cache_length) {
    state.cache_embeddings = std::move(cache);
    state.cache_predictions = std::move(preds);
    return;
  }
  CompressedCache compressed = compress_speaker_cache(c, cache, preds);
  state.cache_embeddings = std::move(compressed.embeddings);
  state.cache_predictions = std::move(compressed.predictions);
  state.predictions_valid = true;
}

// Runs the chunks in time order, carrying the speaker context from one to the next, and returns
// turns sorted by start. The subsampling factor and chunk length must be nonzero, as both are
// divisors here.
Result<std::vector<Turn>> diarize_signal(const DiarizationConstants& c, std::span<const float> x,
                                         DiarizationGraphs& graphs) {
  const std::size_t n = x.size();
  const std::size_t sub = c.subsampling_factor;
  const std::size_t complete_frames = n / kSamplesPerMelFrame;
  // One frame more than the complete ones covers the remainder, so even an empty signal has one
  // frame and one chunk. One second gives 100 complete frames and M = 101; with a subsampling
  // factor of 8, F is 13.
  const std::size_t M = complete_frames + 1;
  const std::size_t F = ceil_div(M, sub);
  const std::size_t C = ceil_div(F, c.chunk_length);

  SpeakerCacheState state;
  std::vector<std::uint8_t> activity;
  activity.reserve(M);
  std::vector<float> preemphasized;
  std::vector<float> context;
  for (std::size_t chunk = 0; chunk < C; ++chunk) {
    const std::size_t s = c.chunk_length * chunk;
    const std::size_t e = std::min(F, s + c.chunk_length);
    const std::size_t L = e - s;
    const std::size_t m0 = sub * s;
    // The window looks ahead past the chunk for context; near the end it is cut to the frames that
    // exist.
    const std::size_t window_end = sub * (e + c.chunk_right_context);
    const std::size_t m1 = std::min(M, window_end);
    const std::size_t T = m1 - m0;

    // Absolute positions 160·m0 − 256 up to 160·m1 + 96, zero outside the signal.
    preemphasized.assign(kSamplesPerMelFrame * T + kWindowLead + kWindowTail, 0.0f);
    // Signed, because the first window starts 256 samples before the signal.
    const std::int64_t first = static_cast<std::int64_t>(kSamplesPerMelFrame * m0) - static_cast<std::int64_t>(kWindowLead);
    for (std::size_t i = 0; i < preemphasized.size(); ++i) {
      const std::int64_t j = first + static_cast<std::int64_t>(i);
      if (j < 0 || static_cast<std::size_t>(j) >= n) continue;
      const auto u = static_cast<std::size_t>(j);
      // The previous sample comes from the whole signal, not from the window, so overlapping
      // windows hold identical values. Only the very first sample has no predecessor and is kept
      // as it is.
      preemphasized[i] = u == 0 ? x[0] : x[u] - kPreemphasis * x[u - 1];
    }

    auto pre = graphs.preprocess(preemphasized);
    if (!pre) return fail("Diarization preprocessing failed: " + pre.error());
    VX_ASSIGN_OR_RETURN(GraphTensor mel, take_output(*pre, "log_mel", "Diarization preprocessor did not return log_mel."));
    const std::vector<std::int64_t> mel_shape = {1, static_cast<std::int64_t>(T), static_cast<std::int64_t>(kMelBins)};
    // Must come before the fill below, which relies on at least one full row of mel bins. A single
    // NaN here would otherwise spread into the cache and later chunks.
    if (mel.shape != mel_shape || mel.values.size() != T * kMelBins || !all_finite(mel.values)) {
      return fail("Unexpected diarization log-mel output.");
    }
    // A window reaching past the last complete 10 ms frame ends in a frame the audio only partly fills.
    if (complete_frames < window_end) std::fill(mel.values.end() - kMelBins, mel.values.end(), 0.0f);
    // Counts the complete frames only, so a window reaching the end reports one fewer than it
    // holds. If it holds just the partial frame, the count is 0, and the comparison keeps the
    // unsigned subtraction from wrapping.
    const std::size_t v = std::min(complete_frames, m1) > m0 ? std::min(complete_frames, m1) - m0 : 0;

    const std::size_t R = state.cache_rows();
    const std::size_t K = R + state.fifo_rows();
    // The cache goes before the FIFO; update_speaker_cache finds its rows by this order.
    context.assign(state.cache_embeddings.begin(), state.cache_embeddings.end());
    context.insert(context.end(), state.fifo_embeddings.begin(), state.fifo_embeddings.end());
    auto out = graphs.diarize(mel.values, T, static_cast<std::int64_t>(v), context, K);
    if (!out) return fail("Speaker labeling failed: " + out.error());
    VX_ASSIGN_OR_RETURN(GraphTensor logits, take_output(*out, "logits", "Diarization graph did not return logits."));
    VX_ASSIGN_OR_RETURN(GraphTensor embeds, take_output(*out, "embeds", "Diarization graph did not return embeds."));
    // The graph returns one embedding per context row and per group of sub mel frames, but sub
    // logit rows for each of those. With K = 10, T = 20 and a factor of 8, N is 13 and there are
    // 104 logit rows.
    const std::size_t N = K + ceil_div(T, sub);
    const std::vector<std::int64_t> logits_shape = {1, static_cast<std::int64_t>(sub * N), static_cast<std::int64_t>(kS)};
    const std::vector<std::int64_t> embeds_shape = {1, static_cast<std::int64_t>(N), static_cast<std::int64_t>(kW)};
    if (logits.shape != logits_shape || embeds.shape != embeds_shape || logits.values.size() != sub * N * kS ||
        embeds.values.size() != N * kW || !all_finite(logits.values) || !all_finite(embeds.values)) {
      return fail("Unexpected diarization graph output.");
    }

    std::vector<float> probabilities(N * kS, 0.0f);
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t k = 0; k < kS; ++k) {
        float sum = 0.0f;
        for (std::size_t row = sub * i; row < sub * (i + 1); ++row) sum += sigmoid(logits.values[row * kS + k]);
        // Averages the fine rows down to one probability per embedding row, the rate at which the
        // cache works.
        probabilities[i * kS + k] = sum / static_cast<float>(sub);
      }
    }
    // The state changes here, while K still holds the context size of this run, which the logits
    // below are indexed by.
    update_speaker_cache(c, state, probabilities, embeds.values, L);

    // Leaves out the look-ahead, which the next chunk labels itself, and stops the last chunk at
    // M, so activity ends with exactly one entry per mel frame.
    const std::size_t rows = std::min(M - activity.size(), sub * L);
    for (std::size_t row = sub * K; row < sub * K + rows; ++row) {
      std::uint8_t bits = 0;
      for (std::size_t k = 0; k < kS; ++k) {
        // Bit k stands for speaker k, so eight speakers just fill the byte and overlaps are kept:
        // speakers 0 and 2 together give 5. This uses the fine rows, not the averages, for 10 ms
        // resolution.
        if (sigmoid(logits.values[row * kS + k]) > 0.5f) bits = static_cast<std::uint8_t>(bits | (1U << k));
      }
      activity.push_back(bits);
    }
  }

  std::vector<Turn> turns;
  for (std::size_t k = 0; k < kS; ++k) {
    const auto bit = static_cast<std::uint8_t>(1U << k);
    std::size_t i = 0;
    while (i < activity.size()) {
      if ((activity[i] & bit) == 0) {
        ++i;
        continue;
      }
      const std::size_t a = i;
      while (i < activity.size() && (activity[i] & bit) != 0) ++i;
      // The end is the first frame after the run, so frames 150 to 274 give 1.5 to 2.75 seconds. A
      // run still open at the end closes at the frame count, which for one second of audio is
      // 1.01.
      turns.push_back({static_cast<double>(a) / 100.0, static_cast<double>(i) / 100.0, k});
    }
  }
  // Turns were collected speaker by speaker; this puts them in time order, with the lower speaker
  // number first when starts are equal.
  std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
    const auto order = std::strong_order(a.start, b.start);
    return order != 0 ? order < 0 : a.speaker < b.speaker;
  });
  return turns;
}

Result<std::vector<float>> read_diarization_audio(const std::filesystem::path& audio_file) {
  VX_ASSIGN_OR_RETURN(audio::Mono16kReader reader, audio::Mono16kReader::open(audio_file, run_sample_rule));
  std::vector<float> x;
  x.reserve(static_cast<std::size_t>(reader.output_capacity()));
  for (;;) {
    VX_ASSIGN_OR_RETURN(const bool more, reader.next_block(x));
    if (!more) break;
  }
  // Known only once the reader has reached the end, so a truncated file is refused after its
  // samples were read.
  if (reader.ended_inside_frame()) return fail("WAV ends with an incomplete interleaved audio frame.");
  return x;
}

// Half the hardware threads, between 1 and 8: 7 gives 3 and 16 or more give 8. An unknown count is
// reported as 0 and gives 1.
int diarization_thread_count(unsigned hardware_threads) {
  if (hardware_threads <= 1) return 1;
  if (hardware_threads >= 16) return 8;
  return static_cast<int>(hardware_threads / 2);
}

Result<std::vector<Turn>> diarize_audio_file(const std::filesystem::path& models_folder,
                                             const std::filesystem::path& audio_file, DiarizationRunStats* stats) {
  const std::filesystem::path model_folder = models::diarization_model_dir(models_folder);
  const std::filesystem::path runtime = punctuation::onnx_runtime_dll_path(models_folder);
  VX_ASSIGN_OR_RETURN(const DiarizationConstants constants, load_diarization_constants(model_folder));
  // Has to come before the graphs are loaded, as their sessions are created in the environment it
  // sets up.
  VX_RETURN_IF_ERROR(init_speaker_labelling_runtime(runtime));
  VX_ASSIGN_OR_RETURN(const std::vector<float> signal, read_diarization_audio(audio_file));
  const int threads = diarization_thread_count(std::thread::hardware_concurrency());
  VX_ASSIGN_OR_RETURN(auto graphs, load_ort_diarization_graphs(threads, model_folder));
  auto turns = diarize_signal(constants, signal, *graphs);
  // Filled in even when labelling failed, so the time already spent is reported; the earlier error
  // returns leave stats untouched.
  if (stats != nullptr) stats->graph_time = graphs->run_time();
  return turns;
}

}  // namespace vx::meetings::diarization
