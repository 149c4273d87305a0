/*
 * Builds the CPU and CUDA speech engines in stages: open the native libraries, resolve their entry
 * points, turn a model id or table row into plain plans, fill native records from those plans,
 * then create the recognizer and the voice detector. The records hold pointers into the engine's
 * own string store, so that store must outlive their use. The loaders put resources into the
 * engine as they get them, so an early return leaves cleanup to the engine's destructor. A CPU id
 * without a recognizer plan gets a local speech server in place of a recognizer.
 */
#include "engines/sherpa_runtime.hpp"

#include <array>

#include <fmt/format.h>

#include "engines/model_path.hpp"
#include "engines/native_loading.hpp"
#include "models/readiness.hpp"
#include "platform/names.hpp"

namespace vx::engines {

namespace names = platform::names;
namespace fs = std::filesystem;

namespace {

// Looked up in the runtime folder, not in the model's own folder, so the models of one runtime
// share it.
constexpr std::string_view kVoiceDetectorFile = "silero_vad.onnx";
// Buffer length given to each detector that is created. At 16000 samples a second, 30 seconds is
// 480000 samples, which leaves room above the 20-second maximum speech duration in VadPlan.
constexpr float kVadBufferSeconds = 30.0f;

// Resolves the shared entries in the library's table order, with "detected" at its place when
// `detected` is given. The first missing one fails with "{label} is missing {name}: {loader text}".
Result<> resolve_functions(const platform::DynamicLibrary& library, SherpaFunctions& f,
                           sherpa::VoiceActivityDetectorQueryFn** detected, std::string_view label) {
  // The slot's own pointer type selects the function type to resolve, so an entry name paired with
  // the wrong slot of a different type would still compile. Name and slot must be kept in step by
  // hand.
  const auto one = [&](const char* name, auto*& slot) -> Result<> {
    auto resolved = platform::resolve_symbol(library, name, slot);
    if (!resolved) return fail(fmt::format("{} is missing {}: {}", label, name, resolved.error()));
    return {};
  };
  // The first failure leaves the function, so the slots after it stay null. If the Pop entry is
  // absent, for instance, the twelve slots up to Empty are filled, while pop, front, segment
  // destroy, flush and reset are not.
  VX_RETURN_IF_ERROR(one("SherpaOnnxCreateOfflineRecognizer", f.create_offline_recognizer));
  VX_RETURN_IF_ERROR(one("SherpaOnnxDestroyOfflineRecognizer", f.destroy_offline_recognizer));
  VX_RETURN_IF_ERROR(one("SherpaOnnxCreateOfflineStream", f.create_offline_stream));
  VX_RETURN_IF_ERROR(one("SherpaOnnxDestroyOfflineStream", f.destroy_offline_stream));
  VX_RETURN_IF_ERROR(one("SherpaOnnxAcceptWaveformOffline", f.accept_waveform_offline));
  VX_RETURN_IF_ERROR(one("SherpaOnnxDecodeOfflineStream", f.decode_offline_stream));
  VX_RETURN_IF_ERROR(one("SherpaOnnxGetOfflineStreamResult", f.get_offline_stream_result));
  VX_RETURN_IF_ERROR(one("SherpaOnnxDestroyOfflineRecognizerResult", f.destroy_offline_recognizer_result));
  VX_RETURN_IF_ERROR(one("SherpaOnnxCreateVoiceActivityDetector", f.create_voice_activity_detector));
  VX_RETURN_IF_ERROR(one("SherpaOnnxDestroyVoiceActivityDetector", f.destroy_voice_activity_detector));
  VX_RETURN_IF_ERROR(one("SherpaOnnxVoiceActivityDetectorAcceptWaveform", f.voice_activity_detector_accept_waveform));
  VX_RETURN_IF_ERROR(one("SherpaOnnxVoiceActivityDetectorEmpty", f.voice_activity_detector_empty));
  // Only the CPU table has a slot for this query. The CUDA loader passes null, so a CUDA runtime
  // without the entry still loads.
  if (detected != nullptr) VX_RETURN_IF_ERROR(one("SherpaOnnxVoiceActivityDetectorDetected", *detected));
  VX_RETURN_IF_ERROR(one("SherpaOnnxVoiceActivityDetectorPop", f.voice_activity_detector_pop));
  VX_RETURN_IF_ERROR(one("SherpaOnnxVoiceActivityDetectorFront", f.voice_activity_detector_front));
  VX_RETURN_IF_ERROR(one("SherpaOnnxDestroySpeechSegment", f.destroy_speech_segment));
  VX_RETURN_IF_ERROR(one("SherpaOnnxVoiceActivityDetectorFlush", f.voice_activity_detector_flush));
  VX_RETURN_IF_ERROR(one("SherpaOnnxVoiceActivityDetectorReset", f.voice_activity_detector_reset));
  return {};
}

// Converts a path to text the runtime accepts and parks it in the string store. The returned
// pointer is tied to that store, not to the local text, which dies on return.
Result<const char*> keep_path(const fs::path& path, NativeStrings& strings) {
  VX_ASSIGN_OR_RETURN(std::string text, model_path_to_c(path));
  return strings.keep(text);
}

// Sets only the two model files. Language stays empty, task stays "transcribe" and tail paddings
// stay 0 unless the caller changes them.
RecognizerPlan::Whisper whisper_files(const fs::path& dir, std::string_view encoder, std::string_view decoder) {
  RecognizerPlan::Whisper whisper;
  whisper.encoder = dir / encoder;
  whisper.decoder = dir / decoder;
  return whisper;
}

RecognizerPlan::Transducer transducer_files(const fs::path& dir, std::string_view encoder, std::string_view decoder,
                                            std::string_view joiner) {
  return RecognizerPlan::Transducer{dir / encoder, dir / decoder, dir / joiner};
}

// The front end and tokenizer have the same names on CPU and CUDA, so only the encoder, decoder
// and the two length limits are parameters. Temperature, top_p and seed keep the plan's defaults.
RecognizerPlan::Qwen qwen_files(const fs::path& dir, std::string_view encoder, std::string_view decoder,
                                std::int32_t max_total_len, std::int32_t max_new_tokens) {
  RecognizerPlan::Qwen qwen;
  qwen.conv_frontend = dir / "conv_frontend.onnx";
  qwen.encoder = dir / encoder;
  qwen.decoder = dir / decoder;
  qwen.tokenizer = dir / "tokenizer";
  qwen.max_total_len = max_total_len;
  qwen.max_new_tokens = max_new_tokens;
  return qwen;
}

}  // namespace

// Composes paths without looking at the disk; the loader has checked the install before it calls
// this. The first matching test decides the file layout.
std::optional<RecognizerPlan> cpu_recognizer_plan(std::string_view id, const fs::path& model_dir) {
  RecognizerPlan plan;
  plan.provider = "cpu";
  if (const WhisperModel* row = find_cpu_whisper_model(id)) {
    auto whisper = whisper_files(model_dir, "encoder.int8.onnx", "decoder.int8.onnx");
    // An English-only row pins the language to "en". Other rows leave it empty, which asks for
    // detection.
    whisper.language = row->english_only != 0 ? "en" : "";
    plan.model = std::move(whisper);
    plan.tokens = model_dir / "tokens.txt";
    plan.model_type = "whisper";
    return plan;
  }
  // Must stay ahead of the table lookup below, because any id found there gets the Qwen layout,
  // which has no joiner and no tokens file.
  if (id == "parakeet-tdt-0.6b-v2") {
    plan.model = transducer_files(model_dir, "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx");
    plan.tokens = model_dir / "tokens.txt";
    plan.model_type = "nemo_transducer";
    return plan;
  }
  if (find_sherpa_cpu_model(id) != nullptr) {
    // No tokens file or model type is set here, so both stay null in the native record; the
    // tokenizer path takes their place.
    plan.model = qwen_files(model_dir, "encoder.int8.onnx", "decoder.int8.onnx", 512, 256);
    return plan;
  }
  return std::nullopt;
}

// Chooses the layout by family and cannot fail: a row that is neither "whisper" nor "parakeet"
// gets the Qwen files. A new family therefore needs its own branch here.
RecognizerPlan gpu_recognizer_plan(const GpuSpeechModel& row, const fs::path& model_dir) {
  RecognizerPlan plan;
  plan.provider = "cuda";
  if (row.family == "whisper") {
    // The plan's default is 128 features. Whisper rows drop to 80 except for this one id, so
    // another 128-feature Whisper row would have to be added to the test.
    plan.feature_dim = row.id == "whisper-large-v3-turbo-fp32-cuda" ? 128 : 80;
    plan.model = whisper_files(model_dir, "encoder.onnx", "decoder.onnx");
    plan.tokens = model_dir / "tokens.txt";
    plan.model_type = "whisper";
  } else if (row.family == "parakeet") {
    plan.model = transducer_files(model_dir, "encoder.fp16.onnx", "decoder.fp16.onnx", "joiner.fp16.onnx");
    plan.tokens = model_dir / "tokens.txt";
    plan.model_type = "nemo_transducer";
  } else {
    // The CUDA limits are larger than the CPU ones: 4096 total and 1024 new tokens against 512 and
    // 256.
    plan.model = qwen_files(model_dir, "encoder.onnx", "decoder.onnx", 4096, 1024);
  }
  return plan;
}

VadPlan cpu_vad_plan(std::string_view id, const fs::path& runtime_dir) {
  VadPlan plan;
  plan.model = runtime_dir / kVoiceDetectorFile;
  // Both values are thresholds for the detector's speech score, so 0.5 demands a clearer signal
  // than 0.25 before audio counts as speech.
  plan.threshold = is_llama_speech_model(id) ? 0.5f : 0.25f;
  return plan;
}

// Keeps VadPlan's defaults, so the detector uses threshold 0.25 and the "cpu" provider even beside
// a CUDA recognizer.
VadPlan gpu_vad_plan(const fs::path& runtime_dir) {
  VadPlan plan;
  plan.model = runtime_dir / kVoiceDetectorFile;
  return plan;
}

// Starts from a zeroed record and fills only the group of the model kind the plan holds; the other
// groups stay null or zero. On a failed path conversion the caller gets no record, though strings
// kept so far remain in the store.
Result<sherpa::OfflineRecognizerConfig> fill_recognizer_config(const RecognizerPlan& plan, NativeStrings& strings) {
  sherpa::OfflineRecognizerConfig config{};
  config.feat_config.sample_rate = plan.sample_rate;
  config.feat_config.feature_dim = plan.feature_dim;
  sherpa::OfflineModelConfig& model = config.model_config;
  model.num_threads = plan.num_threads;
  model.provider = strings.keep(plan.provider);
  if (plan.model_type) model.model_type = strings.keep(*plan.model_type);
  if (plan.tokens) {
    VX_ASSIGN_OR_RETURN(model.tokens, keep_path(*plan.tokens, strings));
  }
  config.decoding_method = strings.keep(plan.decoding_method);

  if (const auto* t = std::get_if<RecognizerPlan::Transducer>(&plan.model)) {
    VX_ASSIGN_OR_RETURN(model.transducer.encoder, keep_path(t->encoder, strings));
    VX_ASSIGN_OR_RETURN(model.transducer.decoder, keep_path(t->decoder, strings));
    VX_ASSIGN_OR_RETURN(model.transducer.joiner, keep_path(t->joiner, strings));
  } else if (const auto* w = std::get_if<RecognizerPlan::Whisper>(&plan.model)) {
    VX_ASSIGN_OR_RETURN(model.whisper.encoder, keep_path(w->encoder, strings));
    VX_ASSIGN_OR_RETURN(model.whisper.decoder, keep_path(w->decoder, strings));
    model.whisper.language = strings.keep(w->language);
    model.whisper.task = strings.keep(w->task);
    model.whisper.tail_paddings = w->tail_paddings;
  } else if (const auto* q = std::get_if<RecognizerPlan::Qwen>(&plan.model)) {
    VX_ASSIGN_OR_RETURN(model.qwen3_asr.conv_frontend, keep_path(q->conv_frontend, strings));
    VX_ASSIGN_OR_RETURN(model.qwen3_asr.encoder, keep_path(q->encoder, strings));
    VX_ASSIGN_OR_RETURN(model.qwen3_asr.decoder, keep_path(q->decoder, strings));
    VX_ASSIGN_OR_RETURN(model.qwen3_asr.tokenizer, keep_path(q->tokenizer, strings));
    model.qwen3_asr.max_total_len = q->max_total_len;
    model.qwen3_asr.max_new_tokens = q->max_new_tokens;
    model.qwen3_asr.temperature = q->temperature;
    model.qwen3_asr.top_p = q->top_p;
    model.qwen3_asr.seed = q->seed;
  }
  return config;
}

Result<sherpa::VadModelConfig> fill_vad_config(const VadPlan& plan, NativeStrings& strings) {
  sherpa::VadModelConfig config{};
  VX_ASSIGN_OR_RETURN(config.silero_vad.model, keep_path(plan.model, strings));
  config.silero_vad.threshold = plan.threshold;
  config.silero_vad.min_silence_duration = plan.min_silence_duration;
  config.silero_vad.min_speech_duration = plan.min_speech_duration;
  // Counted in samples, unlike the durations around it, which are in seconds: 512 samples at 16000
  // a second is 32 milliseconds.
  config.silero_vad.window_size = plan.window_size;
  config.silero_vad.max_speech_duration = plan.max_speech_duration;
  config.sample_rate = plan.sample_rate;
  config.num_threads = plan.num_threads;
  config.provider = strings.keep(plan.provider);
  return config;
}

// The destroy functions live inside the C API library, so both handles must go before it is
// unloaded. The null checks also cover an engine whose loading failed before the entry points were
// resolved, when the table itself is still null.
SherpaEngine::~SherpaEngine() {
  if (vad != nullptr) api.destroy_voice_activity_detector(vad);
  vad = nullptr;
  // A half-built engine also comes this way, because the backend starts as a null recognizer until
  // a server or recognizer is stored.
  if (auto* recognizer = std::get_if<OfflineRecognizer>(&backend)) {
    if (*recognizer != nullptr) api.destroy_offline_recognizer(*recognizer);
    *recognizer = nullptr;
    c_api.reset();
    unload_native_libraries(preloaded);
  } else {
    c_api.reset();
    unload_native_libraries(preloaded);
    std::get<std::unique_ptr<LocalSpeechServer>>(backend).reset();
  }
}

GpuEngine::~GpuEngine() {
  if (vad != nullptr) api.destroy_voice_activity_detector(vad);
  vad = nullptr;
  if (recognizer != nullptr) api.destroy_offline_recognizer(recognizer);
  recognizer = nullptr;
  // The CUDA libraries cannot be unloaded safely once initialised; they stay until the worker ends.
  c_api.keep_loaded();
  for (platform::DynamicLibrary& library : preloaded) library.keep_loaded();
}

// Checks the install, loads the libraries, and only then creates native objects, so an id that is
// unknown or not installed fails before any native code is loaded.
Result<std::unique_ptr<SherpaEngine>> load_sherpa_runtime_engine(const fs::path& models_dir, std::string_view id) {
  const models::ModelReadiness& readiness = models::model_readiness();
  models::VerifyOutcome state;
  // The table that knows the id also selects the readiness check. An id in none of the three is
  // refused here.
  if (find_llama_speech_model(id) != nullptr) {
    state = readiness.llama_asr_model_state(models_dir, id, true);
  } else if (find_cpu_whisper_model(id) != nullptr) {
    state = readiness.whisper_cpu_model_state(models_dir, id, true);
  } else if (find_sherpa_cpu_model(id) != nullptr) {
    state = readiness.optional_cpu_model_state(models_dir, id, true);
  } else {
    return fail(fmt::format("Unsupported recognizer: {}", id));
  }
  if (state != models::VerifyOutcome::Ready) return fail(fmt::format("{} is not installed", id));

  const fs::path runtime_dir = models::sherpa_runtime_dir(models_dir);
  const fs::path c_api_path = runtime_dir / names::kSherpaCApiLibrary;
  if (!native_file_exists(c_api_path)) return fail("The optional speech runtime is not installed.");

  // Members are released in teardown order by the engine's destructor on every failure below.
  auto engine = std::make_unique<SherpaEngine>();
  engine->model_id = std::string(id);
  // Stored in the engine before the C API is opened, so a failure in a later step unloads them
  // through the destructor.
  VX_ASSIGN_OR_RETURN(engine->preloaded, preload_present_libraries(c_api_path.parent_path(), onnx_runtime_preloads()));
  auto c_api = platform::DynamicLibrary::open(c_api_path);
  if (!c_api) return fail(fmt::format("Cannot load the optional speech runtime: {}", c_api.error()));
  engine->c_api = std::move(*c_api);
  VX_RETURN_IF_ERROR(resolve_functions(engine->c_api, engine->api, &engine->api.voice_activity_detector_detected,
                                       "Optional speech runtime"));

  const std::optional<RecognizerPlan> plan = cpu_recognizer_plan(id, models::optional_model_dir(models_dir, id));
  std::optional<sherpa::OfflineRecognizerConfig> recognizer_config;
  if (plan) {
    VX_ASSIGN_OR_RETURN(recognizer_config, fill_recognizer_config(*plan, engine->strings));
  }
  VX_ASSIGN_OR_RETURN(const sherpa::VadModelConfig vad_config,
                      fill_vad_config(cpu_vad_plan(id, runtime_dir), engine->strings));

  constexpr std::string_view kVadFailed = "Cannot initialize voice-activity detection for the optional speech model.";
  // Whisper and sherpa ids always get a plan, so an id without one came through the llama table.
  // Its server does the decoding and sherpa supplies only the detector.
  if (!recognizer_config) {
    // Stored before the detector is created, so a detector failure still ends the server when the
    // engine is dropped.
    VX_ASSIGN_OR_RETURN(engine->backend, start_local_speech_server(models_dir, id));
    engine->vad = engine->api.create_voice_activity_detector(&vad_config, kVadBufferSeconds);
    if (engine->vad == nullptr) return fail(std::string(kVadFailed));
    return engine;
  }
  const sherpa::OfflineRecognizer* recognizer = engine->api.create_offline_recognizer(&*recognizer_config);
  if (recognizer == nullptr) return fail(fmt::format("Cannot initialize speech recognition: {}", id));
  // Handed to the engine before the detector step for the same reason: the destructor then frees
  // it if that step fails.
  engine->backend = recognizer;
  engine->vad = engine->api.create_voice_activity_detector(&vad_config, kVadBufferSeconds);
  if (engine->vad == nullptr) return fail(std::string(kVadFailed));
  return engine;
}

std::span<const std::string_view> cuda_preload_modules() {
  // Static storage keeps the returned span valid after the call. The order is the load order, so
  // entries must not be sorted.
  static constexpr std::array<std::string_view, 14> kModules = {
      names::kOnnxRuntimeLibrary,       names::kOnnxRuntimeProvidersShared,   names::kCublasLt,
      names::kCublas,                   names::kCudnnGraph,                   names::kCudnn,
      names::kCudnnExt,                 names::kCudnnOps,                     names::kCudnnCnn,
      names::kCudnnAdv,                 names::kCudnnEnginesTensorIr,         names::kCudnnHeuristic,
      names::kCudnnEnginesRuntimeCompiled, names::kCudnnEnginesPrecompiled,
  };
  return kModules;
}

// Does not check the model's install state itself; create_speech_engine does so before calling.
// Only the runtime's C API file is tested here.
Result<std::unique_ptr<GpuEngine>> load_gpu_speech_engine(const fs::path& models_dir, const GpuSpeechModel& row) {
  const fs::path runtime_dir = gpu_runtime_dir(models_dir);
  const fs::path c_api_path = runtime_dir / names::kSherpaCApiLibrary;
  if (!native_file_exists(c_api_path)) return fail("The GPU speech runtime is not installed.");

  auto engine = std::make_unique<GpuEngine>();
  engine->model_id = std::string(row.id);
  for (std::string_view name : cuda_preload_modules()) {
    const fs::path path = runtime_dir / name;
    // A module that is absent is skipped, but one that is present and will not open ends the load.
    // With two of the fourteen absent, twelve handles are kept.
    if (!native_file_exists(path)) continue;
    auto library = platform::DynamicLibrary::open(path);
    if (!library) return fail(fmt::format("Cannot load {}: {}", path.string(), library.error()));
    engine->preloaded.push_back(std::move(*library));
  }
  auto c_api = platform::DynamicLibrary::open(c_api_path);
  if (!c_api) return fail(fmt::format("Cannot load the GPU speech runtime: {}", c_api.error()));
  engine->c_api = std::move(*c_api);
  VX_RETURN_IF_ERROR(resolve_functions(engine->c_api, engine->api, nullptr, "GPU speech runtime"));

  const RecognizerPlan plan = gpu_recognizer_plan(row, models::optional_model_dir(models_dir, row.id));
  VX_ASSIGN_OR_RETURN(const sherpa::OfflineRecognizerConfig recognizer_config,
                      fill_recognizer_config(plan, engine->strings));
  VX_ASSIGN_OR_RETURN(const sherpa::VadModelConfig vad_config, fill_vad_config(gpu_vad_plan(runtime_dir), engine->strings));

  // Assigned straight to the engine, so if the detector below cannot be created, the destructor
  // releases this recognizer while its library is still loaded.
  engine->recognizer = engine->api.create_offline_recognizer(&recognizer_config);
  if (engine->recognizer == nullptr) return fail(fmt::format("Cannot initialize GPU speech recognition: {}", row.id));
  engine->vad = engine->api.create_voice_activity_detector(&vad_config, kVadBufferSeconds);
  if (engine->vad == nullptr) {
    return fail("Cannot initialize voice-activity detection for the GPU speech model.");
  }
  return engine;
}

}  // namespace vx::engines
