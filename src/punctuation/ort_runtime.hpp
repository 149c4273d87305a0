#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "punctuation/ort_api.hpp"
#include "punctuation/ort_environment.hpp"
#include "punctuation/types.hpp"
#include "punctuation/worker_protocol.hpp"

// ONNX Runtime inside the punctuation worker: the process mark that allows it, the one library
// loaded by full path from the shared speech runtime folder, its environment, the proof of which
// library the process holds, and sessions held to the model contract.
namespace vx::punctuation {

// O, and B and I for each of the 13 written-form classes.
inline constexpr std::size_t kSpanLabelCount = 27;

// Set once by the punctuation worker after its token hand-shake; never cleared. Without it every
// runtime step fails, so the application process itself never loads ONNX Runtime.
void mark_punctuation_worker();
bool is_punctuation_worker();

// Verifies the library of `onnx_runtime_dll_path(models_root)` against its pin, then loads it,
// binds the C API and creates the environment "voxtane-punctuation" whose logger discards
// everything. Runtime when the process is not marked, the library is not the pinned file (it is
// then never loaded), a runtime is already loaded, or any step fails.
[[nodiscard]] PunctuationResult<void> init_punctuation_runtime(const std::filesystem::path& models_root);
// This process's id and its ONNX Runtime modules: exactly one, the expected file; else Runtime.
[[nodiscard]] PunctuationResult<RuntimeEvidence> collect_runtime_evidence(const std::filesystem::path& models_root);

// Releases an ONNX Runtime status; true when there was one (the call failed).
bool ort_call_failed(const ort::Api& api, ort::Status* status);

// The bound API and environment once the runtime is up; null before.
const ort::Api* punctuation_ort_api();
ort::Env* punctuation_ort_env();

struct OrtSessionDeleter {
  void operator()(ort::Session* session) const noexcept;
};
using OrtSessionHandle = std::unique_ptr<ort::Session, OrtSessionDeleter>;

// A session for the model file: CPU memory arena off, 2 intra-op and 1 inter-op threads. Load on
// any error, Runtime when the runtime is not up.
[[nodiscard]] PunctuationResult<OrtSessionHandle> create_punctuation_session(const std::filesystem::path& model_file);
// Exactly the inputs input_ids and attention_mask (int64 [1|?, ?|>=1]) and the outputs logits and,
// exactly when `span_head`, span_logits (float [1|?, ?|>=1, ?|count]); else Load.
[[nodiscard]] PunctuationResult<void> check_session_contract(const ort::Session& session, std::size_t label_count,
                                                             bool span_head);

// The library's own version text ("1.28.2"); empty before the runtime is up.
std::string punctuation_ort_version();

}  // namespace vx::punctuation
