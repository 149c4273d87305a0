// The punctuation model's cost through the worker: a 200-word text predicted by a warm real
// worker (the application started with its worker flag) against predict_punctuation of the same
// model in this process, and the whole proposal stage on the warm worker against the same steps
// called directly in this process (source words, the model, the marks and their check, written
// form), which must give the same text; medians over 500 calls. Prints both ratios (goal: at most
// 1.5 each: the worker, its slot and the model's selection cost at most half again).
//
// punct_stage [VOXTANE PACKAGE RUNTIME_LIBRARY]; by default the build's own application, its tiny
// "plain" package and the shared runtime of third_party.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "punctuation/inference.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/ort_runtime.hpp"
#include "punctuation/placement.hpp"
#include "punctuation/proposal_stage.hpp"
#include "punctuation/source_words.hpp"
#include "punctuation/worker_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace p = vx::punctuation;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 500;
constexpr int kWarmUp = 20;
constexpr double kGoalRatio = 1.5;

std::string two_hundred_words() {
  static const char* kWords[] = {"so",   "we",    "went", "to",     "the",  "store", "and",  "then",
                                 "back", "home",  "where", "nobody", "was", "ready", "for",  "dinner",
                                 "yet",  "again", "today", "maybe"};
  std::string text;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text += ' ';
    text += kWords[(i * 7) % 20];
  }
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Call>
double median_ms(Call&& call) {
  std::vector<double> ms;
  for (int i = 0; i < kWarmUp + kCalls; ++i) {
    const auto start = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "punct_stage: call %d failed\n", i);
      std::exit(1);
    }
    if (i >= kWarmUp) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(ms));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = vx::platform::current_executable_path().value().parent_path().parent_path();
  const fs::path voxtane = argc > 3 ? fs::path(argv[1]) : build / "voxtane";
  const fs::path package = argc > 3 ? fs::path(argv[2]) : build / "test-models" / "punctuation" / "plain";
  const fs::path library = argc > 3 ? fs::path(argv[3])
                                    : build.parent_path() / "third_party" / "sherpa-onnx-linux-x64" / "libonnxruntime.so";

  const fs::path root = fs::temp_directory_path() / ("voxtane-punct-stage-" + std::to_string(::getpid()));
  fs::create_directories(p::onnx_runtime_dll_path(root).parent_path());
  fs::copy_file(library, p::onnx_runtime_dll_path(root), fs::copy_options::overwrite_existing);
  const p::Selection selection = p::find_punctuation_model(root, package);
  const std::string text = two_hundred_words();
  const p::StopPredicate never_stop = [] { return false; };

  double worker_ms = 0;
  double stage_ms = 0;
  std::string stage_text;
  {
    p::WorkerLaunch launch;
    launch.locate_executable = [voxtane] { return vx::Result<fs::path>(voxtane); };
    launch.record_event = [](std::string_view, std::string_view, std::uint32_t, std::uint64_t) {};
    p::PunctuationWorkers workers(std::move(launch));
    {
      auto slot = workers.slot().lock();
      if (!slot || !workers.start_punctuation_worker(**slot, selection, never_stop)) {
        std::fprintf(stderr, "punct_stage: the worker did not start\n");
        return 1;
      }
      worker_ms = median_ms([&] {
        auto reply = workers.write_punctuation_request(***slot, p::PredictOperation{text}, never_stop);
        return reply && std::holds_alternative<p::LabelsReply>(*reply);
      });
    }
    ::setenv("VOXTANE_PUNCT_MODEL_DIR", package.c_str(), 1);
    const p::CancelFlag never{false};
    p::ProposalStageServices services{.find_address_spans = {}, .workers = workers,
                                      .retention = [] { return vx::store::ModelRetention::TenMinutes; }};
    stage_ms = median_ms([&] {
      auto result = p::propose_punctuation_and_written_form(root, text, {}, never, 2, services);
      stage_text = std::move(result.text);
      return result.outcome == p::kOutcomeModel;
    });
  }

  // The same model in this process, after the worker is gone.
  p::mark_punctuation_worker();
  const p::CancelFlag never{false};
  auto model = p::load_punctuation_model(selection, never);
  if (!model) {
    std::fprintf(stderr, "punct_stage: the model did not load here (%s)\n",
                 std::string(p::failure_name(model.error())).c_str());
    return 1;
  }
  **p::punctuation_model_cell().lock() = p::LoadedModel{std::move(*model), selection, {}};
  const double local_ms = median_ms([&] { return p::predict_punctuation(p::punctuation_model_cell(), selection, text).has_value(); });
  // The stage's steps as a caller without the stage would make them, in its order.
  const double direct_ms = median_ms([&] {
    auto words = p::build_source_words(text, {}, never, {});
    auto labels = p::predict_punctuation(p::punctuation_model_cell(), selection, text);
    if (!words || !labels) return false;
    auto placed = p::place_punctuation_marks(*words, std::span<const p::PunctuationLabel>(labels->labels), never, false);
    if (!placed || !p::same_words(text, *placed)) return false;
    std::optional<std::span<const p::SpanLabel>> guidance;
    if (labels->spans) guidance = std::span<const p::SpanLabel>(*labels->spans);
    auto written = p::apply_written_form(*placed, guidance, {}, never, {});
    return written && *written == stage_text;
  });
  p::punctuation_model_cell().lock().value()->reset();
  fs::remove_all(root);

  std::printf("punct_stage: 200 words, median of %d calls\n", kCalls);
  std::printf("  worker predict   %.3f ms\n", worker_ms);
  std::printf("  in process       %.3f ms\n", local_ms);
  std::printf("  ratio            %.2f (goal <= %.1f): %s\n", worker_ms / local_ms, kGoalRatio,
              worker_ms / local_ms <= kGoalRatio ? "met" : "missed");
  std::printf("  stage median     %.3f ms\n", stage_ms);
  std::printf("  steps in process %.3f ms (the same text)\n", direct_ms);
  std::printf("  ratio            %.2f (goal <= %.1f): %s\n", stage_ms / direct_ms, kGoalRatio,
              stage_ms / direct_ms <= kGoalRatio ? "met" : "missed");
  return 0;
}
