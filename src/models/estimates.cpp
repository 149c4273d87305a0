/*
 * Answers how much memory a local model may take and which local text models exist, from two
 * tables compiled into the program. The range table is found through a binary search by id, the
 * text model table by a plain scan in its own order. model_memory_need joins the two: it takes the
 * upper ends of both ranges and uses the text model table to decide whether forced CPU cleanup
 * drops the GPU figure. An id in one table need not be in the other. Pointers handed out lead into
 * static tables, so callers do not free them.
 */
#include "models/estimates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "models/probes.hpp"

namespace vx::models {
namespace {

// Both ranges are (minimum, maximum) in bytes. A GPU range of {0, 0} is a real answer, "needs no
// GPU memory", and differs from having no row at all.
struct Estimate {
  std::string_view id;
  MemoryRange ram;
  MemoryRange gpu;
};

// Sorted by id for the lookup below.
constexpr std::array<Estimate, 36> kEstimates{{
    {"granite-speech-4.1-2b-nar-q8", {2'359'296'000, 3'670'016'000}, {4'132'438'016, 5'033'164'800}},
    {"lfm2.5-1.2b", {1'415'577'600, 2'254'438'400}, {1'258'291'200, 2'306'867'200}},
    {"lfm2.5-2.6b", {2'569'011'200, 3'670'016'000}, {2'306'867'200, 3'774'873'600}},
    {"local-rules", {0, 0}, {0, 0}},
    {"lumenquill-mini-q4_k_m", {1'048'576'000, 1'572'864'000}, {891'289'600, 1'258'291'200}},
    {"moonshine-medium", {560'000'000, 838'860'800}, {0, 0}},
    {"moonshine-small", {419'430'400, 838'860'800}, {0, 0}},
    {"moonshine-tiny-streaming", {157'286'400, 262'144'000}, {0, 0}},
    {"parakeet-tdt-0.6b-v2", {1'258'291'200, 2'097'152'000}, {0, 0}},
    {"parakeet-tdt-0.6b-v2-fp16-cuda", {4'194'304'000, 6'291'456'000}, {2'306'867'200, 4'718'592'000}},
    {"qwen3-4b-instruct-2507", {3'670'016'000, 5'138'022'400}, {3'355'443'200, 5'242'880'000}},
    {"qwen3-asr-0.6b-q8-cpu", {1'468'006'400, 2'411'724'800}, {0, 0}},
    {"qwen3-asr-1.7b", {3'145'728'000, 4'823'449'600}, {0, 0}},
    {"qwen3-asr-1.7b-fp16-cuda", {9'437'184'000, 12'582'912'000}, {7'444'889'600, 8'808'038'400}},
    {"qwen3-asr-1.7b-q4-cpu", {2'202'009'600, 2'936'012'800}, {0, 0}},
    {"qwen3-asr-1.7b-q4-metal", {2'360'000'000, 3'145'728'000}, {0, 0}},
    {"qwen3-asr-1.7b-q8-cuda", {943'718'400, 1'677'721'600}, {3'355'443'200, 4'404'019'200}},
    {"qwen3-asr-1.7b-q8-metal", {2'800'000'000, 3'774'873'600}, {0, 0}},
    {"ternary-bonsai-2-27b", {7'340'032'000, 10'485'760'000}, {7'340'032'000, 9'961'472'000}},
    {"whisper-base", {471'859'200, 891'289'600}, {0, 0}},
    {"whisper-base.en", {471'859'200, 891'289'600}, {0, 0}},
    {"whisper-large-v1", {2'726'297'600, 4'299'161'600}, {0, 0}},
    {"whisper-large-v2", {2'726'297'600, 4'299'161'600}, {0, 0}},
    {"whisper-large-v3", {2'726'297'600, 4'299'161'600}, {0, 0}},
    {"whisper-large-v3-turbo", {1'782'579'200, 2'831'155'200}, {0, 0}},
    {"whisper-large-v3-turbo-fp32-cuda", {4'194'304'000, 8'912'896'000}, {4'718'592'000, 7'864'320'000}},
    {"whisper-medium", {1'572'864'000, 2'726'297'600}, {0, 0}},
    {"whisper-medium.en", {1'572'864'000, 2'726'297'600}, {0, 0}},
    {"whisper-small", {1'280'000'000, 1'677'721'600}, {0, 0}},
    {"whisper-small-fp32-cuda", {1'572'864'000, 3'670'016'000}, {1'887'436'800, 3'670'016'000}},
    {"whisper-small-metal", {1'000'000'000, 2'000'000'000}, {0, 0}},
    {"whisper-small.en", {891'289'600, 1'520'435'200}, {0, 0}},
    {"whisper-tiny", {314'572'800, 629'145'600}, {0, 0}},
    {"whisper-tiny-fp32-cuda", {524'288'000, 1'258'291'200}, {629'145'600, 1'153'433'600}},
    {"whisper-tiny.en", {530'000'000, 734'003'200}, {0, 0}},
    {"whisper-turbo-metal", {2'500'000'000, 4'000'000'000}, {0, 0}},
}};

// Stops the build when a row is out of place, since the binary search would then miss ids. The
// order is by byte, so '-' comes before '.': "whisper-small-metal" stands before
// "whisper-small.en". Removing a row without lowering the array size fails here too, because the
// empty id left at the end sorts before its neighbour. Equal ids pass this check, and the lookup
// would then return the first of them.
static_assert(std::is_sorted(kEstimates.begin(), kEstimates.end(),
                             [](const Estimate& a, const Estimate& b) { return a.id < b.id; }));

const Estimate* find_estimate(std::string_view id) {
  // Finds the first row whose id is not less than the key.
  const auto it = std::lower_bound(kEstimates.begin(), kEstimates.end(), id,
                                   [](const Estimate& e, std::string_view key) { return e.id < key; });
  // That row may be a mere neighbour, so the id is compared in full: "whisper" lands on
  // "whisper-base" and yields null. The end test has to come first, because a key after the last
  // id has no row to read.
  return it != kEstimates.end() && it->id == id ? &*it : nullptr;
}

PinnedFile gguf(std::string_view name, std::uint64_t bytes) {
  // The digests of these files are not recorded in this build, so none of them counts as verified.
  return PinnedFile{std::string(name), bytes, std::nullopt};
}

// Built once, on the first call, even when several threads arrive together. Later calls return the
// same array, which is why row addresses can be handed out.
const std::array<LocalTextModel, 5>& text_models() {
  static const std::array<LocalTextModel, 5> rows{{
      {"lfm2.5-1.2b", "LFM2.5-1.2B Instruct", "Live cleanup · Q4_K_M", "LiquidAI/LFM2.5-1.2B-Instruct-GGUF",
       std::nullopt, gguf("LFM2.5-1.2B-Instruct-Q4_K_M.gguf", 730'895'168)},
      {"lfm2.5-2.6b", "LFM2.5-2.6B", "Live cleanup · Q4_K_M", "LiquidAI/LFM2.5-2.6B-GGUF", std::nullopt,
       gguf("LFM2.5-2.6B-Q4_K_M.gguf", 1'674'455'040)},
      {"qwen3-4b-instruct-2507", "Qwen3-4B-Instruct-2507",
       "Live cleanup, vocabulary review, and meeting notes · Q4_K_M", "bartowski/Qwen_Qwen3-4B-Instruct-2507-GGUF",
       std::nullopt, gguf("Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2'497'280'736)},
      {"ternary-bonsai-2-27b", "Ternary Bonsai 2 27B", "PrismML fork required · PQ2_0 · preview",
       "prism-ml/Ternary-Bonsai-2-27B-gguf", std::nullopt, gguf("Ternary-Bonsai-2-27B-PQ2_0.gguf", 7'206'168'928)},
      {"lumenquill-mini-q4_k_m", "Smart cleanup (experimental)",
       "Small cleanup model; may miss or occasionally change wording. Numbers, names and links are checked.",
       "Lumenquill/lumenquill-mini", std::nullopt, gguf("Lumenquill-Mini-0.8B-Q4_K_M.gguf", 541'903'616)},
  }};
  return rows;
}

}  // namespace

// An id without a row gives none, while "local-rules" gives {0, 0}; callers can tell "unknown"
// from "takes nothing".
std::optional<MemoryRange> model_ram_estimate(std::string_view model_id) {
  const Estimate* estimate = find_estimate(model_id);
  if (estimate == nullptr) return std::nullopt;
  return estimate->ram;
}

std::optional<MemoryRange> model_gpu_estimate(std::string_view model_id) {
  const Estimate* estimate = find_estimate(model_id);
  if (estimate == nullptr) return std::nullopt;
  return estimate->gpu;
}

// Plans for the worst case by taking the maxima: "qwen3-4b-instruct-2507" needs 5'138'022'400
// bytes of RAM and 5'242'880'000 of GPU memory.
MemoryNeed model_memory_need(std::string_view model_id) {
  const Estimate* estimate = find_estimate(model_id);
  // Zeros here look the same as a model that needs nothing; model_ram_estimate tells the two
  // apart.
  if (estimate == nullptr) return {};
  MemoryNeed need{estimate->ram.second, estimate->gpu.second};
  // Applies to text models alone: "qwen3-asr-1.7b-q8-cuda" is not in their table and keeps its
  // 4'404'019'200 bytes. The RAM figure is left as it is. cleanup_cpu_forced() comes last, so it
  // is not asked for models without a GPU figure or outside that table.
  if (need.gpu_bytes != 0 && find_local_text_model(model_id) != nullptr && cleanup_cpu_forced()) need.gpu_bytes = 0;
  return need;
}

// Compares ids byte for byte, case included. The rows are not sorted by id, so this is a scan
// rather than a binary search.
const LocalTextModel* find_local_text_model(std::string_view model_id) {
  for (const auto& row : text_models()) {
    if (row.id == model_id) return &row;
  }
  return nullptr;
}

std::pair<const LocalTextModel*, std::size_t> local_text_models() {
  return {text_models().data(), text_models().size()};
}

// The unit is chosen from the exact byte count, before rounding. 730'895'168 bytes is below 1 GiB
// and gives "697 MiB"; 2'497'280'736 gives "2.3 GiB".
std::string format_bytes(std::optional<std::uint64_t> bytes) {
  constexpr std::uint64_t kMiB = 1'048'576;
  constexpr std::uint64_t kGiB = 1'073'741'824;
  // A missing figure and a zero are kept apart: zero prints as "0 bytes".
  if (!bytes) return "unknown";
  if (*bytes < kMiB) return fmt::format("{} bytes", *bytes);
  const double value = static_cast<double>(*bytes);
  if (*bytes < kGiB) return fmt::format("{:.0f} MiB", value / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GiB", value / static_cast<double>(kGiB));
}

}  // namespace vx::models
