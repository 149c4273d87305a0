#include "punctuation/ort_runtime.hpp"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "common/unicode.hpp"
#include "platform/dynamic_library.hpp"
#include "punctuation/model_package.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxModules = 1'024;
constexpr std::size_t kMaxModulePath = 32'768;
constexpr std::string_view kRuntimePrefix = "libonnxruntime.so";
constexpr char kEnvironmentName[] = "voxtane-punctuation";
constexpr int kIntraOpThreads = 2;
constexpr int kInterOpThreads = 1;

std::atomic<bool> g_worker_mark = false;

struct Runtime {
  std::mutex mutex;
  std::atomic<const ort::Api*> api = nullptr;
  std::atomic<ort::Env*> env = nullptr;
  const ort::ApiBase* base = nullptr;
};
Runtime& runtime() {
  static Runtime r;
  return r;
}

struct Listing {
  std::vector<std::string> names;
  bool failed = false;
  std::size_t modules = 0;
};

int list_module(dl_phdr_info* info, std::size_t, void* data) noexcept {
  auto& listing = *static_cast<Listing*>(data);
  try {
    if (++listing.modules > kMaxModules) {
      listing.failed = true;
      return 1;
    }
    const char* name = info->dlpi_name;
    if (name == nullptr || *name == '\0') return 0;
    const std::size_t length = std::strlen(name);
    if (length >= kMaxModulePath) {
      listing.failed = true;
      return 1;
    }
    const std::string_view path(name, length);
    const std::size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (file.size() >= kRuntimePrefix.size() && text::equals_ascii_ci(file.substr(0, kRuntimePrefix.size()), kRuntimePrefix)) {
      listing.names.emplace_back(path);
    }
    return 0;
  } catch (...) {
    listing.failed = true;
    return 1;
  }
}

// Releases an ONNX Runtime status; true when there was one (the call failed).
bool failed(const ort::Api& api, ort::Status* status) {
  if (status == nullptr) return false;
  api.ReleaseStatus(status);
  return true;
}

void discard_log(void*, ort::LoggingLevel, const char*, const char*, const char*, const char*) noexcept {}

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

std::optional<Port> read_port(const ort::Api& api, const ort::Session& session, std::size_t index, bool input) {
  ort::Allocator* allocator = nullptr;
  if (failed(api, api.GetAllocatorWithDefaultOptions(&allocator))) return std::nullopt;
  char* name = nullptr;
  ort::Status* status = input ? api.SessionGetInputName(&session, index, allocator, &name)
                              : api.SessionGetOutputName(&session, index, allocator, &name);
  if (failed(api, status) || name == nullptr) return std::nullopt;
  Port port{name, {}};
  if (failed(api, api.AllocatorFree(allocator, name))) return std::nullopt;

  ort::TypeInfo* raw_info = nullptr;
  status = input ? api.SessionGetInputTypeInfo(&session, index, &raw_info)
                 : api.SessionGetOutputTypeInfo(&session, index, &raw_info);
  if (failed(api, status)) return std::nullopt;
  const std::unique_ptr<ort::TypeInfo, TypeInfoDeleter> info(raw_info, TypeInfoDeleter{&api});
  ort::OnnxType type = ort::OnnxType::Unknown;
  if (failed(api, api.GetOnnxTypeFromTypeInfo(info.get(), &type)) || type != ort::OnnxType::Tensor) return std::nullopt;
  // The tensor information belongs to the type information.
  const ort::TensorTypeAndShapeInfo* tensor = nullptr;
  if (failed(api, api.CastTypeInfoToTensorInfo(info.get(), &tensor)) || tensor == nullptr) return std::nullopt;
  if (failed(api, api.GetTensorElementType(tensor, &port.shape.element))) return std::nullopt;
  std::size_t rank = 0;
  if (failed(api, api.GetDimensionsCount(tensor, &rank))) return std::nullopt;
  port.shape.dims.resize(rank);
  if (failed(api, api.GetDimensions(tensor, port.shape.dims.data(), rank))) return std::nullopt;
  return port;
}

// Dynamic dimensions read as negative values.
bool dim_is_one_or_dynamic(std::int64_t dim) { return dim < 0 || dim == 1; }
bool dim_is_dynamic_or_positive(std::int64_t dim) { return dim < 0 || dim >= 1; }

bool input_ok(const TensorShape& shape) {
  return shape.element == ort::ElementType::Int64 && shape.dims.size() == 2 && dim_is_one_or_dynamic(shape.dims[0]) &&
         dim_is_dynamic_or_positive(shape.dims[1]);
}

bool output_ok(const TensorShape& shape, std::size_t classes) {
  return shape.element == ort::ElementType::Float && shape.dims.size() == 3 && dim_is_one_or_dynamic(shape.dims[0]) &&
         dim_is_dynamic_or_positive(shape.dims[1]) &&
         (shape.dims[2] < 0 || static_cast<std::uint64_t>(shape.dims[2]) == classes);
}

}  // namespace

bool ort_call_failed(const ort::Api& api, ort::Status* status) { return failed(api, status); }

void mark_punctuation_worker() { g_worker_mark.store(true); }
bool is_punctuation_worker() { return g_worker_mark.load(); }

std::optional<std::vector<std::string>> loaded_onnx_runtime_modules() {
  Listing listing;
  dl_iterate_phdr(list_module, &listing);
  if (listing.failed) return std::nullopt;
  return std::move(listing.names);
}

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
  if (!is_punctuation_worker()) return std::unexpected(kRuntime);
  // Nothing of a library runs before its bytes are known to be the pinned ones: loading it would
  // already run its initialisers.
  if (punctuation_packages().onnx_runtime_verified(models_root, true) != models::VerifyOutcome::Ready) {
    return std::unexpected(kRuntime);
  }
  Runtime& r = runtime();
  const std::lock_guard lock(r.mutex);
  // One runtime per process: whatever brought one in before, this process does not get another.
  auto before = loaded_onnx_runtime_modules();
  if (!before || !before->empty() || r.api.load() != nullptr) return std::unexpected(kRuntime);

  auto library = platform::DynamicLibrary::open(onnx_runtime_dll_path(models_root));
  if (!library) return std::unexpected(kRuntime);
  ort::GetApiBaseFn get_base = nullptr;
  const bool bound = platform::resolve_symbol(*library, ort::kGetApiBaseSymbol, get_base).has_value();
  // The environment lives until the process ends, so the library must too.
  library->keep_loaded();
  if (!bound) return std::unexpected(kRuntime);
  const ort::ApiBase* base = get_base();
  const ort::Api* api = base == nullptr ? nullptr : base->GetApi(ort::kApiVersion);
  if (api == nullptr) return std::unexpected(kRuntime);

  ort::Env* env = nullptr;
  if (failed(*api, api->CreateEnvWithCustomLogger(discard_log, nullptr, ort::LoggingLevel::Fatal, kEnvironmentName,
                                                  &env)) ||
      env == nullptr) {
    return std::unexpected(kRuntime);
  }
  r.base = base;
  r.env.store(env);
  r.api.store(api);
  if (!collect_runtime_evidence(models_root)) return std::unexpected(kRuntime);
  return {};
}

const ort::Api* punctuation_ort_api() { return runtime().api.load(); }
ort::Env* punctuation_ort_env() { return runtime().env.load(); }

std::string punctuation_ort_version() {
  Runtime& r = runtime();
  const std::lock_guard lock(r.mutex);
  if (r.base == nullptr) return {};
  const char* version = r.base->GetVersionString();
  return version == nullptr ? std::string() : std::string(version);
}

void OrtSessionDeleter::operator()(ort::Session* session) const noexcept {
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
  if (input_names != std::set<std::string>{"input_ids", "attention_mask"}) return std::unexpected(kLoad);
  std::set<std::string> output_names;
  for (std::size_t i = 0; i < outputs; ++i) {
    auto port = read_port(*api, session, i, false);
    if (!port) return std::unexpected(kLoad);
    const bool logits = port->name == "logits";
    if (!logits && !(span_head && port->name == "span_logits")) return std::unexpected(kLoad);
    if (!output_ok(port->shape, logits ? label_count : kSpanLabelCount)) return std::unexpected(kLoad);
    output_names.insert(port->name);
  }
  if (output_names.size() != outputs) return std::unexpected(kLoad);
  return {};
}

}  // namespace vx::punctuation
