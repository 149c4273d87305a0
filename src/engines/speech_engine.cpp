/*
 * Maps a model id to one of the native engines and wraps it in a SpeechEngine, whose variant owns
 * exactly one kind. Creation refuses to run outside the recognition worker process, then tries the
 * model tables in a fixed order and hands over to the matching loader.
 */
#include "engines/speech_engine.hpp"

#include <fmt/format.h>

#include "engines/model_tables.hpp"
#include "engines/worker_flag.hpp"

namespace vx::engines {

WorkerEngine::~WorkerEngine() {
  // Runs before the member is destroyed, so the worker is shut down while its object is still
  // whole.
  if (recognizer) recognizer->drop();
}

std::string_view SpeechEngine::model_id() const {
  return std::visit(
      [](const auto& held) -> std::string_view {
        using T = typename std::decay_t<decltype(held)>::element_type;
        // An engine that was moved from holds null and reports an empty id. Otherwise the view is
        // borrowed and lasts no longer than the engine.
        if (!held) return {};
        if constexpr (std::is_same_v<T, WorkerEngine>) {
          return held->recognizer ? held->recognizer->model_id() : std::string_view{};
        } else {
          return held->model_id;
        }
      },
      engine_);
}

std::string_view engine_kind_name(SpeechEngine::Kind kind) {
  // Kind is the variant's index cast to the enum, so both lists must keep the same order.
  switch (kind) {
    case SpeechEngine::Kind::Worker: return "worker";
    case SpeechEngine::Kind::Moonshine: return "moonshine";
    case SpeechEngine::Kind::Sherpa: return "sherpa";
    case SpeechEngine::Kind::Gpu: return "gpu";
  }
  return "worker";
}

Result<SpeechEngine> create_speech_engine(const std::filesystem::path& models_dir, std::string_view id) {
  if (!is_recognition_worker_process()) return fail("Native recognition must run in its owned worker process.");

  const LlamaSpeechModel* llama = find_llama_speech_model(id);
  // Tested before the general llama branch, which would otherwise send Metal rows to the sherpa
  // loader.
  if (find_metal_whisper_model(id) != nullptr || (llama != nullptr && llama->backend == LlamaBackend::Metal)) {
    return fail("Metal speech recognition requires an Apple Silicon Mac.");
  }
  if (llama != nullptr) {
    VX_ASSIGN_OR_RETURN(auto engine, load_sherpa_runtime_engine(models_dir, id));
    return SpeechEngine(std::move(engine));
  }
  const GpuSpeechModel* gpu = find_gpu_speech_model(id);
  if (gpu == nullptr) {
    if (find_cpu_whisper_model(id) != nullptr || find_sherpa_cpu_model(id) != nullptr) {
      VX_ASSIGN_OR_RETURN(auto engine, load_sherpa_runtime_engine(models_dir, id));
      return SpeechEngine(std::move(engine));
    }
    if (const MoonshineModelSetup* setup = find_moonshine_model(id)) {
      VX_ASSIGN_OR_RETURN(auto engine, create_moonshine_engine(models_dir, *setup));
      return SpeechEngine(std::move(engine));
    }
    return fail(fmt::format("Unsupported recognizer: {}", id));
  }
  // The CUDA loader relies on this check, whereas the CPU loader checks readiness itself.
  if (gpu_model_install_state(models_dir, id, 1) != models::VerifyOutcome::Ready) {
    return fail(fmt::format("{} is not installed", id));
  }
  VX_ASSIGN_OR_RETURN(auto engine, load_gpu_speech_engine(models_dir, *gpu));
  return SpeechEngine(std::move(engine));
}

void drop_speech_engine(SpeechEngine engine) noexcept {
  // Each kind's destructor runs its teardown in order.
  std::visit([](auto& held) { held.reset(); }, engine.engine_);
}

}  // namespace vx::engines
