#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>

#include "audio/lowpass.hpp"
#include "common/result.hpp"
#include "engines/moonshine_runtime.hpp"
#include "engines/sherpa_runtime.hpp"

// The local speech engine for a model id: built only inside the recognition worker, held by the
// application as a worker-backed recognizer, and torn down in one fixed order per kind.
namespace vx::engines {

// The worker-backed recognizer that the dictation pipeline builds around a recognition worker
// process; engines know it only through this interface.
class WorkerBackedRecognizer {
 public:
  virtual ~WorkerBackedRecognizer() = default;
  virtual std::string_view model_id() const = 0;
  // The orderly teardown of the worker ("Shutdown", then the process ends); called once.
  virtual void drop() noexcept = 0;
};

struct WorkerEngine {
  explicit WorkerEngine(std::unique_ptr<WorkerBackedRecognizer> held) : recognizer(std::move(held)) {}
  WorkerEngine(const WorkerEngine&) = delete;
  WorkerEngine& operator=(const WorkerEngine&) = delete;
  ~WorkerEngine();

  std::unique_ptr<WorkerBackedRecognizer> recognizer;
};

class SpeechEngine {
 public:
  enum class Kind { Worker, Moonshine, Sherpa, Gpu };
  using Variant = std::variant<std::unique_ptr<WorkerEngine>, std::unique_ptr<MoonshineEngine>,
                               std::unique_ptr<SherpaEngine>, std::unique_ptr<GpuEngine>>;

  explicit SpeechEngine(Variant engine) : engine_(std::move(engine)) {}

  Kind kind() const { return static_cast<Kind>(engine_.index()); }
  // The id the engine was built for (a worker engine: its recognizer's).
  std::string_view model_id() const;

  WorkerEngine* worker() { return get<WorkerEngine>(); }
  MoonshineEngine* moonshine() { return get<MoonshineEngine>(); }
  SherpaEngine* sherpa() { return get<SherpaEngine>(); }
  GpuEngine* gpu() { return get<GpuEngine>(); }

 private:
  template <typename T>
  T* get() {
    auto* held = std::get_if<std::unique_ptr<T>>(&engine_);
    return held != nullptr ? held->get() : nullptr;
  }
  friend void drop_speech_engine(SpeechEngine engine) noexcept;
  Variant engine_;
};

// "worker", "moonshine", "sherpa" or "gpu".
std::string_view engine_kind_name(SpeechEngine::Kind kind);

// Builds the engine for a model id; only in the recognition worker process. Blocks for as long as
// the runtime takes to load the model.
[[nodiscard]] Result<SpeechEngine> create_speech_engine(const std::filesystem::path& models_dir, std::string_view id);

// Releases every native resource of the engine in its kind's teardown order.
void drop_speech_engine(SpeechEngine engine) noexcept;

// The anti-alias filter of the 16 kHz resampling (two per recognition stream).
using audio::build_resampler_lowpass;

}  // namespace vx::engines
