// Builds a speech engine as the recognition worker would and reports on one JSON line.
//   speech_engine_probe [--outside-worker] [--sections] MODELS ID [WAV]
//     {"engine": kind or null, "error": text or null, "text": text or null, "loaded": [...]}
//     The WAV is brought to 16 kHz; a sherpa engine cuts it with its voice detector and decodes
//     every segment (texts joined by spaces), a Moonshine engine streams it and returns its
//     transcript. A sherpa engine in front of a local speech server sends each segment to it as
//     one section and joins the sections' texts with their protocol header stripped; with
//     "--sections" an offline recognizer decodes its segments the same way, one section each. "loaded" lists the libraries below MODELS still mapped once the engine is gone.
//   speech_engine_probe --layout RUNTIME_DIR ID MODEL_DIR
//     Hands the recognizer and voice-detector records of ID to the real library in RUNTIME_DIR
//     with its debug output on, so that the library prints every field as it read them.
// sherpa-onnx ends its process on some configuration errors, which is why this is a program.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/resample.hpp"
#include "engines/native_loading.hpp"
#include "engines/qwen_output.hpp"
#include "engines/qwen_section.hpp"
#include "engines/speech_engine.hpp"
#include "engines/worker_flag.hpp"
#include "platform/names.hpp"
#include "tool_wav.hpp"

namespace fs = std::filesystem;
using namespace vx;
using namespace vx::engines;

namespace {

// Mapped files below `root`, from this process's memory map.
std::vector<std::string> mapped_below(const fs::path& root) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(root, ec);
  const std::string prefix = canonical.string() + "/";
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.starts_with(prefix)) found.insert(path);
  }
  return {found.begin(), found.end()};
}

std::string decode_with_sherpa(const SherpaFunctions& api, const sherpa::OfflineRecognizer* recognizer,
                               const sherpa::VoiceActivityDetector* vad, const std::vector<float>& samples) {
  std::vector<std::string> texts;
  const auto drain = [&] {
    while (api.voice_activity_detector_empty(vad) == 0) {
      const sherpa::SpeechSegment* segment = api.voice_activity_detector_front(vad);
      const sherpa::OfflineStream* stream = api.create_offline_stream(recognizer);
      api.accept_waveform_offline(stream, 16000, segment->samples, segment->n);
      api.decode_offline_stream(recognizer, stream);
      const sherpa::OfflineRecognizerResultHead* result = api.get_offline_stream_result(stream);
      if (result != nullptr && result->text != nullptr && *result->text != '\0') texts.emplace_back(result->text);
      if (result != nullptr) api.destroy_offline_recognizer_result(result);
      api.destroy_offline_stream(stream);
      api.destroy_speech_segment(segment);
      api.voice_activity_detector_pop(vad);
    }
  };
  constexpr std::size_t kWindow = 512;
  for (std::size_t at = 0; at < samples.size(); at += kWindow) {
    const std::size_t n = std::min(kWindow, samples.size() - at);
    api.voice_activity_detector_accept_waveform(vad, samples.data() + at, static_cast<std::int32_t>(n));
    drain();
  }
  api.voice_activity_detector_flush(vad);
  drain();
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

bool g_sections = false;

Result<std::string> decode_sections(const SherpaEngine& engine, const std::vector<float>& samples) {
  const SherpaFunctions& api = engine.api;
  std::vector<std::string> texts;
  const auto drain = [&]() -> Result<> {
    while (api.voice_activity_detector_empty(engine.vad) == 0) {
      const sherpa::SpeechSegment* segment = api.voice_activity_detector_front(engine.vad);
      std::vector<float> section(segment->samples, segment->samples + std::max(segment->n, 0));
      api.destroy_speech_segment(segment);
      api.voice_activity_detector_pop(engine.vad);
      if (section.empty()) continue;
      VX_ASSIGN_OR_RETURN(const QwenSectionResult result, transcribe_qwen_section(engine, section));
      std::string text = result.text;
      if (is_llama_speech_model(engine.model_id)) {
        text = parse_qwen_output(result, static_cast<double>(section.size()) / 16000.0).parsed_text;
      }
      if (!text.empty()) texts.push_back(std::move(text));
    }
    return {};
  };
  constexpr std::size_t kWindow = 512;
  for (std::size_t at = 0; at < samples.size(); at += kWindow) {
    const std::size_t n = std::min(kWindow, samples.size() - at);
    api.voice_activity_detector_accept_waveform(engine.vad, samples.data() + at, static_cast<std::int32_t>(n));
    VX_RETURN_IF_ERROR(drain());
  }
  api.voice_activity_detector_flush(engine.vad);
  VX_RETURN_IF_ERROR(drain());
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

Result<std::string> decode_with_moonshine(MoonshineEngine& engine, const std::vector<float>& samples) {
  const MoonshineFunctions& f = engine.runtime.functions;
  const auto check = [&](std::int32_t status) -> Result<> {
    if (auto error = format_moonshine_error(f.error_to_string, status < 0 ? status : 0)) return fail(*error);
    return {};
  };
  const std::int32_t stream = f.create_stream(engine.transcriber, 0);
  VX_RETURN_IF_ERROR(check(stream));
  VX_RETURN_IF_ERROR(check(f.start_stream(engine.transcriber, stream)));
  for (std::size_t at = 0; at < samples.size(); at += 16000) {
    const std::size_t n = std::min<std::size_t>(16000, samples.size() - at);
    VX_RETURN_IF_ERROR(check(f.transcribe_add_audio_to_stream(engine.transcriber, stream, samples.data() + at, n,
                                                                16000, 0)));
  }
  VX_RETURN_IF_ERROR(check(f.stop_stream(engine.transcriber, stream)));
  moonshine::Transcript* transcript = nullptr;
  VX_RETURN_IF_ERROR(check(f.transcribe_stream(engine.transcriber, stream, 0, &transcript)));
  std::string joined;
  for (std::uint64_t i = 0; transcript != nullptr && i < transcript->line_count; ++i) {
    const char* text = transcript->lines[i].text;
    if (text == nullptr || *text == '\0') continue;
    joined += (joined.empty() ? "" : " ") + std::string(text);
  }
  (void)f.free_stream(engine.transcriber, stream);
  return joined;
}

Result<std::string> decode(SpeechEngine& engine, const fs::path& wav) {
  VX_ASSIGN_OR_RETURN(test::MonoAudio audio, test::read_mono_wav(wav));
  const std::vector<float> samples = audio::resample_to_16k(audio.samples, audio.rate);
  if (SherpaEngine* cpu = engine.sherpa()) {
    auto* recognizer = std::get_if<SherpaEngine::OfflineRecognizer>(&cpu->backend);
    if (recognizer == nullptr || g_sections) return decode_sections(*cpu, samples);
    return decode_with_sherpa(cpu->api, *recognizer, cpu->vad, samples);
  }
  if (GpuEngine* gpu = engine.gpu()) return decode_with_sherpa(gpu->api, gpu->recognizer, gpu->vad, samples);
  if (MoonshineEngine* moonshine = engine.moonshine()) return decode_with_moonshine(*moonshine, samples);
  return fail("The probe cannot decode with this engine.");
}

int probe(const fs::path& models, const std::string& id, const std::optional<fs::path>& wav) {
  nlohmann::ordered_json out = {{"engine", nullptr}, {"error", nullptr}, {"text", nullptr}};
  {
    auto engine = create_speech_engine(models, id);
    if (!engine) {
      out["error"] = engine.error();
    } else {
      out["engine"] = engine_kind_name(engine->kind());
      if (wav) {
        auto text = decode(*engine, *wav);
        if (text) {
          out["text"] = *text;
        } else {
          out["error"] = text.error();
        }
      }
      drop_speech_engine(std::move(*engine));
    }
  }
  out["loaded"] = mapped_below(models);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int layout(const fs::path& runtime_dir, const std::string& id, const fs::path& model_dir) {
  NativeStrings strings;
  const GpuSpeechModel* gpu = find_gpu_speech_model(id);
  std::optional<RecognizerPlan> plan = gpu != nullptr ? gpu_recognizer_plan(*gpu, model_dir)
                                                      : cpu_recognizer_plan(id, model_dir);
  const VadPlan vad_plan = gpu != nullptr ? gpu_vad_plan(runtime_dir) : cpu_vad_plan(id, runtime_dir);

  auto preloaded = preload_present_libraries(runtime_dir, onnx_runtime_preloads());
  auto library = platform::DynamicLibrary::open(runtime_dir / platform::names::kSherpaCApiLibrary);
  if (!preloaded || !library) {
    std::fprintf(stderr, "%s\n", (!preloaded ? preloaded.error() : library.error()).c_str());
    return 1;
  }
  sherpa::CreateOfflineRecognizerFn* create_recognizer = nullptr;
  sherpa::CreateVoiceActivityDetectorFn* create_vad = nullptr;
  if (!platform::resolve_symbol(*library, "SherpaOnnxCreateOfflineRecognizer", create_recognizer) ||
      !platform::resolve_symbol(*library, "SherpaOnnxCreateVoiceActivityDetector", create_vad)) {
    return 1;
  }
  nlohmann::ordered_json out = {{"recognizer", nullptr}, {"vad", nullptr}};
  if (plan) {
    auto config = fill_recognizer_config(*plan, strings);
    if (!config) return 1;
    config->model_config.debug = 1;
    std::fflush(stdout);
    out["recognizer"] = create_recognizer(&*config) != nullptr;
  }
  auto vad_config = fill_vad_config(vad_plan, strings);
  if (!vad_config) return 1;
  vad_config->debug = 1;
  out["vad"] = create_vad(&*vad_config, vad_plan.buffer_seconds) != nullptr;
  std::fflush(stderr);
  std::printf("%s\n", out.dump().c_str());
  // The handles are left to the process's end: this run only shows how the records were read.
  library->keep_loaded();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--layout") return layout(args[1], args[2], args[3]);
  bool outside = false;
  if (!args.empty() && args[0] == "--outside-worker") {
    outside = true;
    args.erase(args.begin());
  }
  if (!args.empty() && args[0] == "--sections") {
    g_sections = true;
    args.erase(args.begin());
  }
  if (args.size() != 2 && args.size() != 3) {
    std::fprintf(stderr,
                 "usage: speech_engine_probe [--outside-worker] [--sections] MODELS ID [WAV]\n"
                 "       speech_engine_probe --layout RUNTIME_DIR ID MODEL_DIR\n");
    return 2;
  }
  if (!outside) mark_recognition_worker_process();
  std::optional<fs::path> wav;
  if (args.size() == 3) wav = args[2];
  return probe(args[0], args[1], wav);
}
