// A forwarding shim over the real sherpa-onnx C API that exports every entry point the engines
// resolve except SherpaOnnxVoiceActivityDetectorDetected. Installed as the runtime's main library,
// with the real one beside it as "libsherpa-onnx-c-api-real.so".
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engines/sherpa_api.hpp"

namespace {

namespace s = vx::engines::sherpa;

void* g_real = nullptr;

void* real_symbol(const char* name) {
  void* address = g_real != nullptr ? ::dlsym(g_real, name) : nullptr;
  if (address == nullptr) {
    std::fprintf(stderr, "forwarding shim: %s is not in the real library\n", name);
    std::abort();
  }
  return address;
}

__attribute__((constructor)) void open_real_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&open_real_library), &info) == 0 || info.dli_fname == nullptr) std::abort();
  std::string path(info.dli_fname);
  path = path.substr(0, path.find_last_of('/') + 1) + "libsherpa-onnx-c-api-real.so";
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
