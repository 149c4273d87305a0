#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "punctuation/ort_api.hpp"

// The one ONNX Runtime a worker process may hold: the library loaded by full path, its C API
// bound and one environment whose logger discards everything, with the proof from the loader's
// own module list that no other copy is mapped. The punctuation and speaker-labelling workers
// both come up through here; neither loads a library whose bytes it has not checked first.
namespace vx::punctuation {

// The ONNX Runtime modules loaded in this process (file name starting "libonnxruntime.so", ASCII
// case ignored), as the loader names them; none when the listing fails or exceeds its limits.
std::optional<std::vector<std::string>> loaded_onnx_runtime_modules();

enum class OrtLoadFailure {
  // This process holds an environment already, or another ONNX Runtime library was mapped.
  AlreadyLoaded,
  // The library could not be loaded or bound, or the mapped modules are not exactly it.
  Library,
  // The environment could not be created.
  Environment,
};

struct OrtLoadError {
  OrtLoadFailure failure = OrtLoadFailure::Library;
  // The loader's or the runtime's own text.
  std::string text;
};

struct ProcessOrt {
  const ort::Api* api = nullptr;
  ort::Env* env = nullptr;
  const ort::ApiBase* base = nullptr;
};

// Loads `library` (whose bytes the caller has verified), binds the API of ort::kApiVersion and
// creates the environment `environment_name`; kept until the process ends. At most once per
// process: every later call fails with AlreadyLoaded.
[[nodiscard]] std::expected<ProcessOrt, OrtLoadError> load_process_onnx_runtime(const std::filesystem::path& library,
                                                                               const char* environment_name);

// The runtime this process loaded; all null before.
ProcessOrt process_onnx_runtime();

// The runtime's text of a failed call, releasing the status; empty when `status` is null.
std::string ort_status_text(const ort::Api& api, ort::Status* status);

}  // namespace vx::punctuation
