#pragma once

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/resample.hpp"
#include "engines/engine_fixtures.hpp"
#include "engines/model_tables.hpp"
#include "engines/offline_decoding.hpp"
#include "engines/sherpa_runtime.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_wav.hpp"

// Segment maps, spoken audio and engines on the real sherpa-onnx library for the segment-decoding
// tests.
namespace vx::test::engines {

struct StoredSegment {
  float start = 0, end = 0;
  std::string text;
  bool complete = false;
};

// The segments a stream committed, by id.
class RecordingStore final : public vx::engines::SegmentStore {
 public:
  std::string final_text() const override {
    std::string joined;
    for (const auto& [id, segment] : segments) {
      if (segment.text.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += segment.text;
    }
    return joined;
  }
  void insert(std::uint64_t id, float start, float end, std::string text, bool complete) override {
    segments[id] = {start, end, std::move(text), complete};
  }
  bool set_text(std::uint64_t id, std::string text) override {
    auto found = segments.find(id);
    if (found == segments.end()) return false;
    found->second.text = std::move(text);
    return true;
  }
  std::vector<float> starts() const {
    std::vector<float> all;
    for (const auto& [id, segment] : segments) all.push_back(segment.start);
    return all;
  }
  std::map<std::uint64_t, StoredSegment> segments;
};

// "voxtane test sentence" as espeak-ng speaks it, at its own rate (22,050 Hz).
inline const MonoAudio& spoken_sentence() {
  static const MonoAudio audio = [] {
    TempDir dir;
    const fs::path wav = espeak_wav(dir.path() / "sentence.wav", "<speak>voxtane test sentence</speak>");
    auto read = read_mono_wav(wav);
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? *read : MonoAudio{};
  }();
  return audio;
}

// 22,050 Hz audio at 44,100 Hz, every second sample interpolated.
inline std::vector<float> doubled_rate(const std::vector<float>& samples) {
  std::vector<float> out;
  out.reserve(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out.push_back(samples[i]);
    out.push_back(i + 1 < samples.size() ? 0.5f * (samples[i] + samples[i + 1]) : samples[i]);
  }
  return out;
}

// Silence with the sentence placed at each of `starts` (seconds), at 44.1 kHz.
inline std::vector<float> sentences_at(const std::vector<double>& starts, double total_seconds) {
  const std::vector<float> sentence = doubled_rate(spoken_sentence().samples);
  std::vector<float> audio(static_cast<std::size_t>(total_seconds * 44100), 0.0f);
  for (const double at : starts) {
    const auto from = static_cast<std::size_t>(at * 44100);
    for (std::size_t i = 0; i < sentence.size() && from + i < audio.size(); ++i) audio[from + i] = sentence[i];
  }
  return audio;
}

// The model `id` on the CUDA runtime (the tiny TDT model by default)'s engine (the runtime falls back to the CPU here).
inline std::unique_ptr<vx::engines::GpuEngine> tiny_gpu_engine(
    const ModelsFolder& models, std::string_view id = "parakeet-tdt-0.6b-v2-fp16-cuda") {
  const auto* row = vx::engines::find_gpu_speech_model(id);
  EXPECT_NE(row, nullptr);
  auto engine = vx::engines::load_gpu_speech_engine(models.path(), *row);
  EXPECT_TRUE(engine) << (engine ? "" : engine.error());
  return engine ? std::move(*engine) : nullptr;
}

// A CPU engine made from a CUDA runtime's engine (the same library, recognizer and detector, with
// the detector's "detected" query): the CPU load checks installs against the process's own pins,
// which a test folder does not match. The CPU engine goes first, the runtime stays loaded.
struct CpuEngineOnGpuRuntime {
  std::unique_ptr<vx::engines::GpuEngine> gpu;
  std::unique_ptr<vx::engines::SherpaEngine> cpu;
};

inline CpuEngineOnGpuRuntime cpu_engine(std::unique_ptr<vx::engines::GpuEngine> gpu, std::string id) {
  CpuEngineOnGpuRuntime engines;
  if (!gpu) return engines;
  auto cpu = std::make_unique<vx::engines::SherpaEngine>();
  cpu->model_id = std::move(id);
  static_cast<vx::engines::SherpaFunctions&>(cpu->api) = gpu->api;
  auto detected = gpu->c_api.symbol("SherpaOnnxVoiceActivityDetectorDetected");
  EXPECT_TRUE(detected) << (detected ? "" : detected.error());
  if (!detected) return engines;
  cpu->api.voice_activity_detector_detected =
      reinterpret_cast<vx::engines::sherpa::VoiceActivityDetectorQueryFn*>(*detected);
  cpu->backend = std::exchange(gpu->recognizer, nullptr);
  cpu->vad = std::exchange(gpu->vad, nullptr);
  engines.gpu = std::move(gpu);
  engines.cpu = std::move(cpu);
  return engines;
}

// A models folder whose CUDA runtime is the scripted-recognizer shim in front of the real library.
inline void install_scripted_shim(const ModelsFolder& models) {
  const fs::path dir = models / "optional/gpu-runtime-cuda13";
  fs::rename(dir / "libsherpa-onnx-c-api.so", dir / "libsherpa-onnx-c-api-real.so");
  // The scripted shim lands beside the forwarding one, in a folder of its own.
  const fs::path forwarding = VX_SHERPA_FORWARDING_SHIM;
  fs::copy_file(forwarding.parent_path().parent_path() / "sherpa-scripted-shim" / forwarding.filename(),
                dir / "libsherpa-onnx-c-api.so");
}

// The recognizer's answers, one decode per line.
inline void script_recognizer(const ModelsFolder& models, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_text_file(models / "optional/gpu-runtime-cuda13/recognizer-script.txt", text);
  std::error_code ignored;
  fs::remove(models / "optional/gpu-runtime-cuda13/recognizer-calls.txt", ignored);
  fs::remove(models / "optional/gpu-runtime-cuda13/recognizer-answers.txt", ignored);
}

inline std::vector<std::size_t> recognizer_calls(const ModelsFolder& models) {
  std::vector<std::size_t> calls;
  std::ifstream in(models / "optional/gpu-runtime-cuda13/recognizer-calls.txt");
  for (std::size_t n = 0; in >> n;) calls.push_back(n);
  return calls;
}

}  // namespace vx::test::engines
