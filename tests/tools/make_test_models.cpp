// make_test_models DIR [KIND...]: lays out test models at their default places in the models
// folder DIR and writes DIR/test-pins.tsv, the pins of every runtime and model folder found there.
// With no KIND it only writes the pins again (after a test has changed files on purpose).
//   moonshine      the stand-in Moonshine runtime, Medium and Small at their provisioned places,
//                  and the downloadable tiny streaming model in optional/moonshine-tiny-streaming
//   parakeet       the npm sherpa-onnx runtime in optional/sherpa-runtime and the tiny transducer
//                  in optional/parakeet-tdt-0.6b-v2
//   parakeet-cuda  the same CPU libraries in optional/gpu-runtime-cuda13 and the tiny transducer
//                  under its fp16 names in optional/parakeet-tdt-0.6b-v2-fp16-cuda
//   qwen-cpu       the npm sherpa-onnx runtime (for its voice detector), fake_llama_server as the
//                  CPU llama-server and stand-in GGUF files of qwen3-asr-1.7b-q4-cpu
//   qwen-cuda      the same with the CUDA llama-server and qwen3-asr-1.7b-q8-cuda
//   granite        the eighteen files of the Granite package, the stand-in runtime as
//                  runtime/libtranscribe.so and small stand-in contents for the others
//   diarization    the npm sherpa-onnx runtime in optional/sherpa-runtime and the tiny
//                  speaker-labelling model (its two graphs, constants.npz and LICENSE) in
//                  optional/nemotron-3-diarization
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "engines/model_tables.hpp"
#include "models/granite_package.hpp"
#include "models/models_folder.hpp"
#include "models/pins.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
namespace names = vx::platform::names;

namespace {

const fs::path kThirdParty = VX_THIRD_PARTY_DIR;
const fs::path kTinyModelScript = VX_TINY_MODEL_SCRIPT;
const fs::path kMoonshineStandin = VX_MOONSHINE_STANDIN;
const fs::path kFakeLlamaServer = VX_FAKE_LLAMA_SERVER;
const fs::path kTranscribeStandin = VX_TRANSCRIBE_STANDIN;
const fs::path kTinyDiarizationScript = VX_TINY_DIARIZATION_SCRIPT;

bool copy_into(const fs::path& from, const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing, ec);
  if (ec) std::fprintf(stderr, "cannot copy %s: %s\n", from.c_str(), ec.message().c_str());
  return !ec;
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

bool run_tiny_model_script(const fs::path& folder, bool fp16_names) {
  vx::platform::ProcessCommand command;
  command.program = "/usr/bin/python3";
  command.arguments = {kTinyModelScript.string(), folder.string()};
  if (fp16_names) command.arguments.push_back("--fp16-names");
  auto done = vx::platform::run_to_completion(command, std::chrono::seconds(60));
  if (!done || !done->status.success()) {
    std::fprintf(stderr, "make_tiny_speech_models.py failed for %s\n", folder.c_str());
    return false;
  }
  return true;
}

bool run_tiny_diarization_script(const fs::path& folder) {
  vx::platform::ProcessCommand command;
  command.program = "/usr/bin/python3";
  command.arguments = {kTinyDiarizationScript.string(), folder.string()};
  auto done = vx::platform::run_to_completion(command, std::chrono::seconds(60));
  if (!done || !done->status.success()) {
    std::fprintf(stderr, "make_tiny_diarization_models.py failed for %s\n", folder.c_str());
    return false;
  }
  return true;
}

bool sherpa_runtime_into(const fs::path& folder) {
  const fs::path npm = kThirdParty / "sherpa-onnx-linux-x64";
  return copy_into(npm / names::kSherpaCApiLibrary, folder, std::string(names::kSherpaCApiLibrary)) &&
         copy_into(npm / names::kOnnxRuntimeLibrary, folder, std::string(names::kOnnxRuntimeLibrary)) &&
         copy_into(kThirdParty / "silero-vad" / "weights" / "silero_vad.onnx", folder, "silero_vad.onnx");
}

bool moonshine_model_into(const fs::path& folder, const std::vector<vx::models::PinnedFile>& files) {
  for (const vx::models::PinnedFile& file : files) {
    if (!write_file(folder / file.name, "stand-in " + file.name + "\n")) return false;
  }
  return true;
}

bool lay_out(const fs::path& models, const std::string& kind) {
  const vx::models::PinTables& pins = vx::models::builtin_pins();
  if (kind == "moonshine") {
    const fs::path runtime = models / names::kMoonshineRuntimeLibDir;
    return copy_into(kMoonshineStandin, runtime, std::string(names::kMoonshineLibrary)) &&
           moonshine_model_into(models / vx::models::kMoonshineMediumDir.default_path, pins.moonshine_tiny) &&
           moonshine_model_into(models / vx::models::kMoonshineSmallDir.default_path, pins.moonshine_tiny) &&
           moonshine_model_into(vx::models::optional_model_dir(models, "moonshine-tiny-streaming"), pins.moonshine_tiny);
  }
  if (kind == "parakeet") {
    return sherpa_runtime_into(vx::models::sherpa_runtime_dir(models)) &&
           run_tiny_model_script(vx::models::optional_model_dir(models, "parakeet-tdt-0.6b-v2"), false);
  }
  if (kind == "parakeet-cuda") {
    return sherpa_runtime_into(vx::models::gpu_runtime_dir(models)) &&
           run_tiny_model_script(vx::models::optional_model_dir(models, "parakeet-tdt-0.6b-v2-fp16-cuda"), true);
  }
  if (kind == "qwen-cpu" || kind == "qwen-cuda") {
    const bool cuda = kind == "qwen-cuda";
    const std::string id = cuda ? "qwen3-asr-1.7b-q8-cuda" : "qwen3-asr-1.7b-q4-cpu";
    const vx::engines::LlamaSpeechModel* row = vx::engines::find_llama_speech_model(id);
    const fs::path server = vx::models::llama_server_path(row->backend, models);
    const fs::path folder = vx::models::optional_model_dir(models, id);
    std::error_code ec;
    if (!sherpa_runtime_into(vx::models::sherpa_runtime_dir(models)) ||
        !copy_into(kFakeLlamaServer, server.parent_path(), server.filename().string())) {
      return false;
    }
    fs::permissions(server, fs::perms::owner_all, fs::perm_options::add, ec);
    return !ec && write_file(folder / row->decoder.file_name, "stand-in decoder " + id + "\n") &&
           write_file(folder / row->audio_encoder.file_name, "stand-in audio encoder " + id + "\n");
  }
  if (kind == "diarization") {
    return sherpa_runtime_into(vx::models::sherpa_runtime_dir(models)) &&
           run_tiny_diarization_script(vx::models::diarization_model_dir(models));
  }
  if (kind == "granite") {
    const fs::path package = vx::models::granite_model_dir(models);
    for (const vx::models::GraniteInstalledFile& file : vx::models::granite_installed_files(vx::models::PinTable{})) {
      const fs::path path = package / file.relative_path;
      const bool runtime = path.filename() == "libtranscribe.so";
      if (!(runtime ? copy_into(kTranscribeStandin, path.parent_path(), path.filename().string())
                    : write_file(path, "stand-in " + file.relative_path + "\n"))) {
        return false;
      }
    }
    return true;
  }
  std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
  return false;
}

// The family of the pins of a folder below "optional", or none.
std::string family_of(const std::string& id) {
  using namespace vx::engines;
  if (id == "sherpa-runtime") return "cpu-speech-runtime";
  if (id == "gpu-runtime-cuda13") return "cuda-speech-runtime";
  if (id == "moonshine-tiny-streaming") return "moonshine";
  if (id == vx::models::diarization_model_dir(fs::path()).filename()) return std::string(vx::models::pin_family::kDiarization);
  if (id == vx::models::kGraniteModelId) return std::string(vx::models::pin_family::kGranite);
  if (find_gpu_speech_model(id) != nullptr) return "cuda-speech";
  if (find_cpu_whisper_model(id) != nullptr) return "cpu-whisper";
  if (find_sherpa_cpu_model(id) != nullptr) return "cpu-sherpa";
  if (find_llama_speech_model(id) != nullptr) return "llama-speech";
  return "";
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return vx::sha256_hex(bytes.str());
}

bool write_pins(const fs::path& models) {
  std::string tsv(vx::models::kPinTableHeader);
  tsv += '\n';
  const fs::path optional = models / "optional";
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(optional, ec)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    const std::string id = folder.filename().string();
    const std::string family = family_of(id);
    if (family.empty()) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string name = file.lexically_relative(folder).generic_string();
      tsv += family + '\t' + id + '\t' + name + '\t' + name + '\t' + std::to_string(fs::file_size(file)) + '\t' +
             file_digest(file) + "\t\t\n";
    }
  }
  return write_file(models / "test-pins.tsv", tsv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_test_models DIR [moonshine|parakeet|parakeet-cuda|qwen-cpu|qwen-cuda|granite|diarization]...\n");
    return 2;
  }
  const fs::path models = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (!lay_out(models, argv[i])) return 1;
  }
  return write_pins(models) ? 0 : 1;
}
