// punctuation_load_probe [--no-mark] [--override] [--twice] [--runtime-only] [--run TEXT] ROOT DIR: loads the
// punctuation model folder DIR of the models folder ROOT the way the worker does (one ONNX Runtime
// per process, so every case runs in a process of its own) and prints one line per load:
//   Ok <pid> <library>...     then "version <text>" and, with --run, "argmax <label per token>..."
//   Err <kind>
// --no-mark skips the worker mark; --override loads DIR as the override folder; --twice loads again.
// --predict TEXT (repeatable) keeps the first model in the process's model cell, for a selection
// made as the application makes it, and predicts each text in turn, printing
//   Labels <label>... [| <span label>...]   or   Err <kind>
// followed by "cell full" or "cell empty".
// --runtime-only brings up the runtime of ROOT and nothing else, printing "Ok" or "Err <kind>" and
// then "modules <count>", the ONNX Runtime libraries the process then holds.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "punctuation/inference.hpp"
#include "punctuation/model_contract.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/ort_runtime.hpp"

namespace p = vx::punctuation;

namespace {

// Runs the model once on the text's ids with a full mask and prints the best label per token,
// through the same declared table the worker's inference uses.
bool run_once(const p::PunctuationModel& model, const std::string& text) {
  const p::ort::Api& api = *p::punctuation_ort_api();
  auto encoded = model.tokenizer.encode(text);
  if (!encoded) return false;
  std::vector<std::int64_t> ids(encoded->begin(), encoded->end());
  std::vector<std::int64_t> mask(ids.size(), 1);
  const std::int64_t shape[2] = {1, static_cast<std::int64_t>(ids.size())};
  p::ort::MemoryInfo* memory = nullptr;
  if (api.CreateCpuMemoryInfo(p::ort::AllocatorType::Device, p::ort::MemType::Default, &memory) != nullptr) return false;
  p::ort::Value* inputs[2] = {nullptr, nullptr};
  if (api.CreateTensorWithDataAsOrtValue(memory, ids.data(), ids.size() * sizeof(std::int64_t), shape, 2,
                                         p::ort::ElementType::Int64, &inputs[0]) != nullptr ||
      api.CreateTensorWithDataAsOrtValue(memory, mask.data(), mask.size() * sizeof(std::int64_t), shape, 2,
                                         p::ort::ElementType::Int64, &inputs[1]) != nullptr) {
    return false;
  }
  const char* input_names[2] = {"input_ids", "attention_mask"};
  const char* output_names[1] = {"logits"};
  p::ort::Value* output = nullptr;
  if (api.Run(model.session.get(), nullptr, input_names, inputs, 2, output_names, 1, &output) != nullptr) return false;
  p::ort::TensorTypeAndShapeInfo* info = nullptr;
  std::size_t rank = 0;
  if (api.GetTensorTypeAndShape(output, &info) != nullptr || api.GetDimensionsCount(info, &rank) != nullptr ||
      rank != 3) {
    return false;
  }
  std::int64_t dims[3] = {};
  if (api.GetDimensions(info, dims, 3) != nullptr) return false;
  api.ReleaseTensorTypeAndShapeInfo(info);
  void* data = nullptr;
  if (api.GetTensorMutableData(output, &data) != nullptr) return false;
  const auto* logits = static_cast<const float*>(data);
  std::printf("argmax");
  for (std::int64_t t = 0; t < dims[1]; ++t) {
    std::int64_t best = 0;
    for (std::int64_t c = 1; c < dims[2]; ++c) {
      if (logits[t * dims[2] + c] > logits[t * dims[2] + best]) best = c;
    }
    std::printf(" %lld", static_cast<long long>(best));
  }
  std::printf("\n");
  api.ReleaseValue(output);
  api.ReleaseValue(inputs[0]);
  api.ReleaseValue(inputs[1]);
  api.ReleaseMemoryInfo(memory);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool mark = true;
  bool overridden = false;
  bool twice = false;
  bool runtime_only = false;
  std::optional<std::string> run_text;
  std::vector<std::string> predictions;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-mark") {
      mark = false;
    } else if (arg == "--override") {
      overridden = true;
    } else if (arg == "--twice") {
      twice = true;
    } else if (arg == "--runtime-only") {
      runtime_only = true;
    } else if (arg == "--predict" && i + 1 < argc) {
      predictions.push_back(argv[++i]);
    } else if (arg == "--run" && i + 1 < argc) {
      run_text = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: punctuation_load_probe [--no-mark] [--override] [--twice] [--runtime-only] [--run TEXT] ROOT DIR\n");
    return 2;
  }
  if (mark) p::mark_punctuation_worker();
  if (runtime_only) {
    auto up = p::init_punctuation_runtime(positional[0]);
    std::printf("%s\n", up ? "Ok" : ("Err " + std::string(p::failure_name(up.error()))).c_str());
    auto modules = p::loaded_onnx_runtime_modules();
    std::printf("modules %s\n", modules ? std::to_string(modules->size()).c_str() : "unknown");
    std::fflush(stdout);
    return 0;
  }
  p::Selection selection;
  selection.root = positional[0];
  selection.directory = positional[1];
  selection.overridden = overridden;
  if (!predictions.empty()) {
    selection = p::find_punctuation_model(positional[0], overridden ? std::optional<std::filesystem::path>(positional[1])
                                                                     : std::nullopt);
  }
  const p::CancelFlag cancel = false;
  std::vector<p::PunctuationModel> kept;
  for (int round = 0; round < (twice ? 2 : 1); ++round) {
    auto model = p::load_punctuation_model(selection, cancel);
    if (!model) {
      std::printf("Err %s\n", std::string(p::failure_name(model.error())).c_str());
      continue;
    }
    auto evidence = p::collect_runtime_evidence(selection.root);
    if (!evidence) {
      std::printf("Err evidence\n");
      continue;
    }
    std::printf("Ok %u", evidence->pid);
    for (const std::string& library : evidence->libraries) std::printf(" %s", library.c_str());
    std::printf("\nversion %s\n", p::punctuation_ort_version().c_str());
    if (run_text && !run_once(*model, *run_text)) std::printf("run failed\n");
    if (!predictions.empty() && round == 0) {
      **p::punctuation_model_cell().lock() = p::LoadedModel{std::move(*model), selection, {}};
      continue;
    }
    kept.push_back(std::move(*model));
  }
  for (const std::string& text : predictions) {
    auto labels = p::predict_punctuation(p::punctuation_model_cell(), selection, text);
    if (!labels) {
      std::printf("Err %s\n", std::string(p::failure_name(labels.error())).c_str());
    } else {
      std::printf("Labels");
      for (const p::PunctuationLabel label : labels->labels) {
        std::printf(" %s", std::string(p::punctuation_label_name(label)).c_str());
      }
      if (labels->spans) {
        std::printf(" |");
        for (const p::SpanLabel& span : *labels->spans) std::printf(" %s", p::span_label_text(span).c_str());
      }
      std::printf("\n");
    }
    std::printf("cell %s\n", p::punctuation_model_cell().lock().value()->has_value() ? "full" : "empty");
  }
  // The session goes while the runtime that made it is still there.
  p::punctuation_model_cell().lock().value()->reset();
  std::fflush(stdout);
  return 0;
}
