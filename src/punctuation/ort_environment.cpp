/*
 * Finds the ONNX Runtime libraries mapped into the process and brings up one of them for the life
 * of the process. Loading runs under a mutex: it lists the mapped modules, opens the library,
 * binds its entry point, creates the environment, publishes three pointers and lists the modules
 * again to compare the mapped file with the requested one. The pointers are atomics in one
 * function-local state, because process_onnx_runtime reads them without the mutex; until a load
 * has created the environment, readers get nulls.
 */
#include "punctuation/ort_environment.hpp"

#include <link.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/unicode.hpp"
#include "platform/dynamic_library.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxModules = 1'024;
constexpr std::size_t kMaxModulePath = 32'768;
constexpr std::string_view kRuntimePrefix = "libonnxruntime.so";

struct Loaded {
  std::mutex mutex;
  // Set once a library was mapped: a process never loads a second one.
  bool attempted = false;
  std::atomic<const ort::Api*> api = nullptr;
  std::atomic<ort::Env*> env = nullptr;
  std::atomic<const ort::ApiBase*> base = nullptr;
};
Loaded& loaded() {
  static Loaded state;
  return state;
}

struct Listing {
  std::vector<std::string> names;
  bool failed = false;
  std::size_t modules = 0;
};

// Callback for dl_iterate_phdr, where a non-zero return ends the walk. An exception must not
// unwind through the loader's C code, so a failed allocation is turned into the failed flag.
int list_module(dl_phdr_info* info, std::size_t, void* data) noexcept {
  auto& listing = *static_cast<Listing*>(data);
  try {
    // Counts before testing, so 1,024 modules pass and the 1,025th fails the listing.
    if (++listing.modules > kMaxModules) {
      listing.failed = true;
      return 1;
    }
    const char* name = info->dlpi_name;
    // The loader reports the main program with an empty name; it is skipped but still counted.
    if (name == nullptr || *name == '\0') return 0;
    const std::size_t length = std::strlen(name);
    if (length >= kMaxModulePath) {
      listing.failed = true;
      return 1;
    }
    const std::string_view path(name, length);
    const std::size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The prefix is 17 characters long: libonnxruntime.so.1 matches, while
    // libonnxruntime_providers_shared.so differs at its 15th character and is not listed.
    if (file.size() >= kRuntimePrefix.size() && text::equals_ascii_ci(file.substr(0, kRuntimePrefix.size()), kRuntimePrefix)) {
      listing.names.emplace_back(path);
    }
    return 0;
  } catch (...) {
    listing.failed = true;
    return 1;
  }
}

void discard_log(void*, ort::LoggingLevel, const char*, const char*, const char*, const char*) noexcept {}

std::unexpected<OrtLoadError> load_error(OrtLoadFailure failure, std::string text) {
  return std::unexpected(OrtLoadError{failure, std::move(text)});
}

// Exactly one ONNX Runtime module is mapped, and it is `library`.
bool only_this_library(const fs::path& library) {
  auto modules = loaded_onnx_runtime_modules();
  if (!modules || modules->size() != 1) return false;
  std::error_code ec;
  // Both paths are made canonical, so a symbolic link and the versioned file it points to compare
  // equal.
  const fs::path mapped = fs::canonical((*modules)[0], ec);
  if (ec) return false;
  const fs::path expected = fs::canonical(library, ec);
  return !ec && mapped == expected;
}

}  // namespace

std::optional<std::vector<std::string>> loaded_onnx_runtime_modules() {
  Listing listing;
  dl_iterate_phdr(list_module, &listing);
  if (listing.failed) return std::nullopt;
  return std::move(listing.names);
}

std::string ort_status_text(const ort::Api& api, ort::Status* status) {
  if (status == nullptr) return {};
  const char* message = api.GetErrorMessage(status);
  // The message belongs to the status, so it is copied before the status is released.
  std::string text = message != nullptr && *message != '\0' ? message : "unknown ONNX Runtime error";
  api.ReleaseStatus(status);
  return text;
}

std::expected<ProcessOrt, OrtLoadError> load_process_onnx_runtime(const fs::path& library,
                                                                  const char* environment_name) {
  Loaded& state = loaded();
  const std::lock_guard lock(state.mutex);
  if (state.attempted || state.env.load() != nullptr) {
    return load_error(OrtLoadFailure::AlreadyLoaded, "an ONNX Runtime environment exists in this process");
  }
  // One runtime per process: whatever brought one in before, this process does not get another.
  auto before = loaded_onnx_runtime_modules();
  // A listing that failed counts as a runtime being present: without a full list its absence is
  // unproven.
  if (!before || !before->empty()) {
    return load_error(OrtLoadFailure::AlreadyLoaded, "another ONNX Runtime library is loaded in this process");
  }
  auto opened = platform::DynamicLibrary::open(library);
  // A failed open leaves `attempted` false, so a later call may try again.
  if (!opened) return load_error(OrtLoadFailure::Library, opened.error());
  // From here on the library stays mapped, so no later call may load one again.
  state.attempted = true;
  ort::GetApiBaseFn get_base = nullptr;
  auto bound = platform::resolve_symbol(*opened, ort::kGetApiBaseSymbol, get_base);
  // The environment lives until the process ends, so the library must too.
  opened->keep_loaded();
  if (!bound) return load_error(OrtLoadFailure::Library, bound.error());
  const ort::ApiBase* base = get_base();
  const ort::Api* api = base == nullptr ? nullptr : base->GetApi(ort::kApiVersion);
  if (api == nullptr) {
    return load_error(OrtLoadFailure::Library, "the library does not offer the ONNX Runtime API version " +
                                                   std::to_string(ort::kApiVersion));
  }
  ort::Env* env = nullptr;
  ort::Status* status = api->CreateEnvWithCustomLogger(discard_log, nullptr, ort::LoggingLevel::Fatal,
                                                       environment_name, &env);
  // A null environment without a status is a failure too; the status text is then empty and the
  // fixed sentence takes its place.
  if (status != nullptr || env == nullptr) {
    std::string text = ort_status_text(*api, status);
    return load_error(OrtLoadFailure::Environment, text.empty() ? "no environment was created" : text);
  }
  // The API pointer is stored last and read first in process_onnx_runtime, so a reader that sees
  // it also sees the environment and base.
  state.base.store(base);
  state.env.store(env);
  state.api.store(api);
  if (!only_this_library(library)) {
    return load_error(OrtLoadFailure::Library, "the process maps another ONNX Runtime library than " +
                                                   library.string());
  }
  return ProcessOrt{api, env, base};
}

ProcessOrt process_onnx_runtime() {
  Loaded& state = loaded();
  return ProcessOrt{state.api.load(), state.env.load(), state.base.load()};
}

}  // namespace vx::punctuation
