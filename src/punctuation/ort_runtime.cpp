/*
 * Runs ONNX Runtime for a process marked as the punctuation worker. Start-up goes in order: mark
 * the process, verify the library's file, load it, then prove which library is mapped; after that,
 * sessions can be created and checked against the tensor names and shapes the model must have. The
 * API, environment and base pointers are not kept here but fetched from the shared process state
 * on use, so they are null until the load has stored them. Runtime calls report through a status
 * object that must be released; here a failure comes back as Runtime or Load, without the
 * runtime's text.
 */
#include "punctuation/ort_runtime.hpp"

#include <unistd.h>

#include <atomic>
#include <set>

#include "punctuation/model_package.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;

namespace {

constexpr char kEnvironmentName[] = "voxtane-punctuation";
// Explicit counts replace the runtime's default, which sizes the intra-op pool from the machine's
// cores.
constexpr int kIntraOpThreads = 2;
constexpr int kInterOpThreads = 1;

std::atomic<bool> g_worker_mark = false;

// Releases an ONNX Runtime status; true when there was one (the call failed).
bool failed(const ort::Api& api, ort::Status* status) {
  // A null status is how the runtime reports success, so there is nothing to release.
  if (status == nullptr) return false;
  api.ReleaseStatus(status);
  return true;
}

// The release functions live in the API table, so the deleter carries a pointer to it, and the
// table must outlive the handle.
struct OptionsDeleter {
  const ort::Api* api;
  void operator()(ort::SessionOptions* options) const noexcept { api->ReleaseSessionOptions(options); }
};
struct TypeInfoDeleter {
  const ort::Api* api;
  void operator()(ort::TypeInfo* info) const noexcept { api->ReleaseTypeInfo(info); }
};

struct TensorShape {
  ort::ElementType element = ort::ElementType::Undefined;
  std::vector<std::int64_t> dims;
};

// The name and tensor shape of one input or output; none when it is no tensor or a call fails.
struct Port {
  std::string name;
  TensorShape shape;
};

// Asks for the name first and the type second; `input` picks between the paired input and output
// functions, and `index` must be below the matching count. The first failed call ends the reading
// with no port, even when the name was already read.
std::optional<Port> read_port(const ort::Api& api, const ort::Session& session, std::size_t index, bool input) {
  ort::Allocator* allocator = nullptr;
  if (failed(api, api.GetAllocatorWithDefaultOptions(&allocator))) return std::nullopt;
  char* name = nullptr;
  ort::Status* status = input ? api.SessionGetInputName(&session, index, allocator, &name)
                              : api.SessionGetOutputName(&session, index, allocator, &name);
  if (failed(api, status) || name == nullptr) return std::nullopt;
  // The name is the runtime's allocation: it is copied here, then given back through the allocator
  // that made it.
  Port port{name, {}};
  if (failed(api, api.AllocatorFree(allocator, name))) return std::nullopt;

  ort::TypeInfo* raw_info = nullptr;
  status = input ? api.SessionGetInputTypeInfo(&session, index, &raw_info)
                 : api.SessionGetOutputTypeInfo(&session, index, &raw_info);
  if (failed(api, status)) return std::nullopt;
  // Takes ownership at once, so that the early returns below release the type information.
  const std::unique_ptr<ort::TypeInfo, TypeInfoDeleter> info(raw_info, TypeInfoDeleter{&api});
  ort::OnnxType type = ort::OnnxType::Unknown;
  if (failed(api, api.GetOnnxTypeFromTypeInfo(info.get(), &type)) || type != ort::OnnxType::Tensor) return std::nullopt;
  // The tensor information belongs to the type information.
  const ort::TensorTypeAndShapeInfo* tensor = nullptr;
  if (failed(api, api.CastTypeInfoToTensorInfo(info.get(), &tensor)) || tensor == nullptr) return std::nullopt;
  if (failed(api, api.GetTensorElementType(tensor, &port.shape.element))) return std::nullopt;
  std::size_t rank = 0;
  if (failed(api, api.GetDimensionsCount(tensor, &rank))) return std::nullopt;
  // GetDimensions fills the caller's buffer, so there must be room for `rank` values first.
  port.shape.dims.resize(rank);
  if (failed(api, api.GetDimensions(tensor, port.shape.dims.data(), rank))) return std::nullopt;
  return port;
}

// Dynamic dimensions read as negative values.
bool dim_is_one_or_dynamic(std::int64_t dim) { return dim < 0 || dim == 1; }
// A fixed length of 0 is refused, since such a tensor could hold no data.
bool dim_is_dynamic_or_positive(std::int64_t dim) { return dim < 0 || dim >= 1; }

// [-1, -1] and [1, 512] pass; [2, 128] fails on the first dimension and [1, 0] on the second.
bool input_ok(const TensorShape& shape) {
  return shape.element == ort::ElementType::Int64 && shape.dims.size() == 2 && dim_is_one_or_dynamic(shape.dims[0]) &&
         dim_is_dynamic_or_positive(shape.dims[1]);
}

// The negative test comes before the cast, as -1 turned unsigned would be a huge count and a
// dynamic last dimension would be refused. With 27 classes, [-1, -1, 27] and [1, 128, -1] pass,
// while [1, 128, 26] fails.
bool output_ok(const TensorShape& shape, std::size_t classes) {
  return shape.element == ort::ElementType::Float && shape.dims.size() == 3 && dim_is_one_or_dynamic(shape.dims[0]) &&
         dim_is_dynamic_or_positive(shape.dims[1]) &&
         (shape.dims[2] < 0 || static_cast<std::uint64_t>(shape.dims[2]) == classes);
}

}  // namespace

bool ort_call_failed(const ort::Api& api, ort::Status* status) { return failed(api, status); }

void mark_punctuation_worker() { g_worker_mark.store(true); }
bool is_punctuation_worker() { return g_worker_mark.load(); }

// Takes the mapped file from the loader's list and the expected one from `models_root`, and
// compares them as canonical paths, so symbolic links make no difference. A missing expected file
// also fails, because canonical needs the path to exist.
PunctuationResult<RuntimeEvidence> collect_runtime_evidence(const fs::path& models_root) {
  auto modules = loaded_onnx_runtime_modules();
  if (!modules || modules->size() != 1) return std::unexpected(PunctuationFailure::Runtime);
  std::error_code ec;
  const fs::path loaded = fs::canonical((*modules)[0], ec);
  if (ec) return std::unexpected(PunctuationFailure::Runtime);
  const fs::path expected = fs::canonical(onnx_runtime_dll_path(models_root), ec);
  if (ec || loaded != expected) return std::unexpected(PunctuationFailure::Runtime);
  return RuntimeEvidence{static_cast<std::uint32_t>(::getpid()), std::move(*modules)};
}

PunctuationResult<void> init_punctuation_runtime(const fs::path& models_root) {
  constexpr auto kRuntime = PunctuationFailure::Runtime;
  // The mark is tested first, so an unmarked process gets neither to the verification nor to the
  // loader.
  if (!is_punctuation_worker()) return std::unexpected(kRuntime);
  // Nothing of a library runs before its bytes are known to be the pinned ones: loading it would
  // already run its initialisers.
  if (punctuation_packages().onnx_runtime_verified(models_root, true) != models::VerifyOutcome::Ready) {
    return std::unexpected(kRuntime);
  }
  // The load error's kind and text are dropped here; the caller sees Runtime alone.
  if (!load_process_onnx_runtime(onnx_runtime_dll_path(models_root), kEnvironmentName)) {
    return std::unexpected(kRuntime);
  }
  // The evidence itself is discarded: the call serves as a last check that the mapped library is
  // the one under `models_root`.
  if (!collect_runtime_evidence(models_root)) return std::unexpected(kRuntime);
  return {};
}

const ort::Api* punctuation_ort_api() { return process_onnx_runtime().api; }
ort::Env* punctuation_ort_env() { return process_onnx_runtime().env; }

std::string punctuation_ort_version() {
  // The version text is offered by the base, not by the versioned API table.
  const ort::ApiBase* base = process_onnx_runtime().base;
  if (base == nullptr) return {};
  const char* version = base->GetVersionString();
  return version == nullptr ? std::string() : std::string(version);
}

void OrtSessionDeleter::operator()(ort::Session* session) const noexcept {
  // The API is looked up when the session is destroyed, which works at any time after the load
  // because the library stays mapped until the process ends.
  if (const ort::Api* api = punctuation_ort_api(); api != nullptr && session != nullptr) api->ReleaseSession(session);
}

PunctuationResult<OrtSessionHandle> create_punctuation_session(const fs::path& model_file) {
  const ort::Api* api = punctuation_ort_api();
  ort::Env* env = punctuation_ort_env();
  if (api == nullptr || env == nullptr || !is_punctuation_worker()) return std::unexpected(PunctuationFailure::Runtime);
  constexpr auto kLoad = PunctuationFailure::Load;
  ort::SessionOptions* raw_options = nullptr;
  if (failed(*api, api->CreateSessionOptions(&raw_options)) || raw_options == nullptr) return std::unexpected(kLoad);
  const std::unique_ptr<ort::SessionOptions, OptionsDeleter> options(raw_options, OptionsDeleter{api});
  // The chain stops at the first failed call, whose status is released by then; the options are
  // released by their handle.
  if (failed(*api, api->DisableCpuMemArena(options.get())) ||
      failed(*api, api->SetIntraOpNumThreads(options.get(), kIntraOpThreads)) ||
      failed(*api, api->SetInterOpNumThreads(options.get(), kInterOpThreads))) {
    return std::unexpected(kLoad);
  }
  ort::Session* session = nullptr;
  if (failed(*api, api->CreateSession(env, model_file.c_str(), options.get(), &session)) || session == nullptr) {
    return std::unexpected(kLoad);
  }
  return OrtSessionHandle(session);
}

// Reads the session's own description without running the model. The counts are checked first, so
// the name sets built below can prove that no port is missing.
PunctuationResult<void> check_session_contract(const ort::Session& session, std::size_t label_count, bool span_head) {
  const ort::Api* api = punctuation_ort_api();
  if (api == nullptr) return std::unexpected(PunctuationFailure::Runtime);
  constexpr auto kLoad = PunctuationFailure::Load;
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  if (failed(*api, api->SessionGetInputCount(&session, &inputs)) ||
      failed(*api, api->SessionGetOutputCount(&session, &outputs))) {
    return std::unexpected(kLoad);
  }
  if (inputs != 2 || outputs != (span_head ? 2u : 1u)) return std::unexpected(kLoad);
  std::set<std::string> input_names;
  for (std::size_t i = 0; i < inputs; ++i) {
    auto port = read_port(*api, session, i, true);
    if (!port || !input_ok(port->shape)) return std::unexpected(kLoad);
    input_names.insert(port->name);
  }
  // A set ignores the order of the inputs, and a repeated name would leave one element and fail
  // the comparison.
  if (input_names != std::set<std::string>{"input_ids", "attention_mask"}) return std::unexpected(kLoad);
  std::set<std::string> output_names;
  for (std::size_t i = 0; i < outputs; ++i) {
    auto port = read_port(*api, session, i, false);
    if (!port) return std::unexpected(kLoad);
    const bool logits = port->name == "logits";
    // span_logits is accepted only with a span head; a name outside the two is refused.
    if (!logits && !(span_head && port->name == "span_logits")) return std::unexpected(kLoad);
    if (!output_ok(port->shape, logits ? label_count : kSpanLabelCount)) return std::unexpected(kLoad);
    output_names.insert(port->name);
  }
  // With a span head, two outputs both named logits could pass the loop but would leave one name
  // in the set, 1 against 2, so the absent span_logits is caught here.
  if (output_names.size() != outputs) return std::unexpected(kLoad);
  return {};
}

}  // namespace vx::punctuation
