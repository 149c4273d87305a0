// A forwarding shim over the real sherpa-onnx C API that exports every entry point the engines
// resolve except SherpaOnnxVoiceActivityDetectorDetected. Installed as the runtime's main library,
// with the real one beside it as "libsherpa-onnx-c-api-real.so".
//
// Built with VX_SHIM_SCRIPTED_RECOGNIZER it also forwards the "detected" query, but answers the
// offline recognizer itself (no weights of the model need exist): every decode takes the next line
// of "recognizer-script.txt" beside the shim (the last line repeats; read at each decode):
//   "!fail"   the stream cannot be created (the decode fails)
//   "!null"   the decode has no result record
//   "!notext" the result record has no text
//   any other line is the result text.
// Each decode appends its sample count to "recognizer-calls.txt" beside the shim; the answers given
// so far are logged in "recognizer-answers.txt" (remove it with a new script).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engines/sherpa_api.hpp"

namespace {

namespace s = vx::engines::sherpa;

void* g_real = nullptr;

// The shim's own folder, with a trailing slash. Found on first use: the library's constructor runs
// before the globals of this file are initialised.
const std::string& shim_folder() {
  static const std::string folder = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&shim_folder), &info) == 0 || info.dli_fname == nullptr) std::abort();
    const std::string path(info.dli_fname);
    return path.substr(0, path.find_last_of('/') + 1);
  }();
  return folder;
}

void* real_symbol(const char* name) {
  void* address = g_real != nullptr ? ::dlsym(g_real, name) : nullptr;
  if (address == nullptr) {
    std::fprintf(stderr, "forwarding shim: %s is not in the real library\n", name);
    std::abort();
  }
  return address;
}

__attribute__((constructor)) void open_real_library() {
  const std::string path = shim_folder() + "libsherpa-onnx-c-api-real.so";
  g_real = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (g_real == nullptr) {
    std::fprintf(stderr, "forwarding shim: %s\n", ::dlerror());
    std::abort();
  }
}

// The real library goes with the shim, so that unloading the runtime unloads both.
__attribute__((destructor)) void close_real_library() {
  if (g_real != nullptr) ::dlclose(g_real);
  g_real = nullptr;
}

template <typename Fn>
Fn* real(const char* name) {
  return reinterpret_cast<Fn*>(real_symbol(name));
}

}  // namespace

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef VX_SHIM_SCRIPTED_RECOGNIZER

namespace {

// The library's result record up to the token array.
struct ScriptedResult {
  const char* text;
  float* timestamps;
  std::int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
};

struct ScriptedStream {
  std::size_t samples = 0;
  std::string answer;
};

int g_recognizer_tag = 0;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The answers already given are logged beside the script, so a new script (with the log removed)
// starts from its first line even while the library stays loaded.
std::string next_answer() {
  const std::vector<std::string> script = lines_of(shim_folder() + "recognizer-script.txt");
  if (script.empty()) return "";
  const std::size_t given = lines_of(shim_folder() + "recognizer-answers.txt").size();
  const std::string& line = script[std::min(given, script.size() - 1)];
  std::ofstream(shim_folder() + "recognizer-answers.txt", std::ios::app) << line << "\n";
  return line;
}

}  // namespace

VX_EXPORT const s::OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const s::OfflineRecognizerConfig*) {
  return reinterpret_cast<const s::OfflineRecognizer*>(&g_recognizer_tag);
}
VX_EXPORT void SherpaOnnxDestroyOfflineRecognizer(const s::OfflineRecognizer*) {}
VX_EXPORT const s::OfflineStream* SherpaOnnxCreateOfflineStream(const s::OfflineRecognizer*) {
  auto stream = std::make_unique<ScriptedStream>();
  stream->answer = next_answer();
  if (stream->answer == "!fail") return nullptr;
  return reinterpret_cast<const s::OfflineStream*>(stream.release());
}
VX_EXPORT void SherpaOnnxDestroyOfflineStream(const s::OfflineStream* stream) {
  delete reinterpret_cast<const ScriptedStream*>(stream);
}
VX_EXPORT void SherpaOnnxAcceptWaveformOffline(const s::OfflineStream* stream, std::int32_t, const float*,
                                               std::int32_t n) {
  const_cast<ScriptedStream*>(reinterpret_cast<const ScriptedStream*>(stream))->samples += static_cast<std::size_t>(n);
}
VX_EXPORT void SherpaOnnxDecodeOfflineStream(const s::OfflineRecognizer*, const s::OfflineStream* stream) {
  std::ofstream(shim_folder() + "recognizer-calls.txt", std::ios::app)
      << reinterpret_cast<const ScriptedStream*>(stream)->samples << "\n";
}
VX_EXPORT const s::OfflineRecognizerResultHead* SherpaOnnxGetOfflineStreamResult(const s::OfflineStream* stream) {
  const std::string& answer = reinterpret_cast<const ScriptedStream*>(stream)->answer;
  if (answer == "!null") return nullptr;
  auto* result = new ScriptedResult{nullptr, nullptr, 0, nullptr, nullptr};
  if (answer != "!notext") {
    char* text = new char[answer.size() + 1];
    answer.copy(text, answer.size());
    text[answer.size()] = '\0';
    result->text = text;
  }
  return reinterpret_cast<const s::OfflineRecognizerResultHead*>(result);
}
VX_EXPORT void SherpaOnnxDestroyOfflineRecognizerResult(const s::OfflineRecognizerResultHead* head) {
  const auto* result = reinterpret_cast<const ScriptedResult*>(head);
  delete[] result->text;
  delete result;
}
VX_EXPORT std::int32_t SherpaOnnxVoiceActivityDetectorDetected(const s::VoiceActivityDetector* v) {
  return real<s::VoiceActivityDetectorQueryFn>("SherpaOnnxVoiceActivityDetectorDetected")(v);
}

#else

VX_EXPORT const s::OfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const s::OfflineRecognizerConfig* c) {
  return real<s::CreateOfflineRecognizerFn>("SherpaOnnxCreateOfflineRecognizer")(c);
}
VX_EXPORT void SherpaOnnxDestroyOfflineRecognizer(const s::OfflineRecognizer* r) {
  real<s::DestroyOfflineRecognizerFn>("SherpaOnnxDestroyOfflineRecognizer")(r);
}
VX_EXPORT const s::OfflineStream* SherpaOnnxCreateOfflineStream(const s::OfflineRecognizer* r) {
  return real<s::CreateOfflineStreamFn>("SherpaOnnxCreateOfflineStream")(r);
}
VX_EXPORT void SherpaOnnxDestroyOfflineStream(const s::OfflineStream* stream) {
  real<s::DestroyOfflineStreamFn>("SherpaOnnxDestroyOfflineStream")(stream);
}
VX_EXPORT void SherpaOnnxAcceptWaveformOffline(const s::OfflineStream* stream, std::int32_t rate, const float* samples,
                                               std::int32_t n) {
  real<s::AcceptWaveformOfflineFn>("SherpaOnnxAcceptWaveformOffline")(stream, rate, samples, n);
}
VX_EXPORT void SherpaOnnxDecodeOfflineStream(const s::OfflineRecognizer* r, const s::OfflineStream* stream) {
  real<s::DecodeOfflineStreamFn>("SherpaOnnxDecodeOfflineStream")(r, stream);
}
VX_EXPORT const s::OfflineRecognizerResultHead* SherpaOnnxGetOfflineStreamResult(const s::OfflineStream* stream) {
  return real<s::GetOfflineStreamResultFn>("SherpaOnnxGetOfflineStreamResult")(stream);
}
VX_EXPORT void SherpaOnnxDestroyOfflineRecognizerResult(const s::OfflineRecognizerResultHead* result) {
  real<s::DestroyOfflineRecognizerResultFn>("SherpaOnnxDestroyOfflineRecognizerResult")(result);
}
#endif

VX_EXPORT const s::VoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const s::VadModelConfig* c,
                                                                                float buffer_seconds) {
  return real<s::CreateVoiceActivityDetectorFn>("SherpaOnnxCreateVoiceActivityDetector")(c, buffer_seconds);
}
VX_EXPORT void SherpaOnnxDestroyVoiceActivityDetector(const s::VoiceActivityDetector* v) {
  real<s::DestroyVoiceActivityDetectorFn>("SherpaOnnxDestroyVoiceActivityDetector")(v);
}
VX_EXPORT void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const s::VoiceActivityDetector* v, const float* samples,
                                                             std::int32_t n) {
  real<s::VoiceActivityDetectorAcceptWaveformFn>("SherpaOnnxVoiceActivityDetectorAcceptWaveform")(v, samples, n);
}
VX_EXPORT std::int32_t SherpaOnnxVoiceActivityDetectorEmpty(const s::VoiceActivityDetector* v) {
  return real<s::VoiceActivityDetectorQueryFn>("SherpaOnnxVoiceActivityDetectorEmpty")(v);
}
VX_EXPORT void SherpaOnnxVoiceActivityDetectorPop(const s::VoiceActivityDetector* v) {
  real<s::VoiceActivityDetectorActionFn>("SherpaOnnxVoiceActivityDetectorPop")(v);
}
VX_EXPORT const s::SpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const s::VoiceActivityDetector* v) {
  return real<s::VoiceActivityDetectorFrontFn>("SherpaOnnxVoiceActivityDetectorFront")(v);
}
VX_EXPORT void SherpaOnnxDestroySpeechSegment(const s::SpeechSegment* segment) {
  real<s::DestroySpeechSegmentFn>("SherpaOnnxDestroySpeechSegment")(segment);
}
VX_EXPORT void SherpaOnnxVoiceActivityDetectorFlush(const s::VoiceActivityDetector* v) {
  real<s::VoiceActivityDetectorActionFn>("SherpaOnnxVoiceActivityDetectorFlush")(v);
}
VX_EXPORT void SherpaOnnxVoiceActivityDetectorReset(const s::VoiceActivityDetector* v) {
  real<s::VoiceActivityDetectorActionFn>("SherpaOnnxVoiceActivityDetectorReset")(v);
}
