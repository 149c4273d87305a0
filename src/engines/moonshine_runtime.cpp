/*
 * Brings up the Moonshine speech runtime from a shared library and opens one model on it. A caller
 * looks up a setup by id and hands it to the engine factory, which loads the companion libraries
 * and the main one, checks the interface version, fills the function table and then asks for a
 * transcriber handle. Teardown runs the other way: the handle is freed while the library is still
 * loaded, then the library goes, then its companions.
 */
#include "engines/moonshine_runtime.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "engines/model_path.hpp"
#include "engines/native_loading.hpp"
#include "models/readiness.hpp"

namespace vx::engines {

namespace fs = std::filesystem;

namespace {

using OptionPair = std::pair<std::string_view, std::string_view>;

// The setups hold spans into these arrays, so the arrays must have static storage.
constexpr std::array<OptionPair, 3> kBaseOptions = {
    OptionPair{"ort_providers", "CPU"},
    OptionPair{"identify_speakers", "false"},
    OptionPair{"return_audio_data", "false"},
};
// Repeats the base entries because a span needs one contiguous array.
constexpr std::array<OptionPair, 4> kStreamingOptions = {
    kBaseOptions[0],
    kBaseOptions[1],
    kBaseOptions[2],
    OptionPair{"transcription_interval", "0.2"},
};

constexpr std::array<MoonshineModelSetup, 3> kModels = {
    MoonshineModelSetup{"moonshine-small", 4, kBaseOptions},
    MoonshineModelSetup{"moonshine-medium", 5, kBaseOptions},
    MoonshineModelSetup{"moonshine-tiny-streaming", 2, kStreamingOptions},
};

// Resolves one entry; the loader's text alone is the error.
template <typename Fn>
Result<> resolve(const platform::DynamicLibrary& library, const char* name, Fn*& slot) {
  return platform::resolve_symbol(library, name, slot);
}

}  // namespace

// The explicit order matters: the main library may be bound to the preloaded ones, so it has to go
// before them.
MoonshineRuntime::~MoonshineRuntime() {
  library.reset();
  unload_native_libraries(preloaded);
}

// The body runs before the members are destroyed, so the runtime is still loaded for this call.
// Zero counts as a real handle; a negative value means no transcriber was created.
MoonshineEngine::~MoonshineEngine() {
  if (transcriber >= 0 && runtime.functions.free_transcriber != nullptr) {
    runtime.functions.free_transcriber(transcriber);
  }
  transcriber = -1;
}

// The result points into a constant table, so it stays valid for the whole run and must not be
// freed.
const MoonshineModelSetup* find_moonshine_model(std::string_view id) {
  for (const MoonshineModelSetup& setup : kModels) {
    if (setup.id == id) return &setup;
  }
  return nullptr;
}

Result<MoonshineRuntime> load_moonshine_engine(const fs::path& models_dir) {
  const fs::path library_path = models::moonshine_runtime_files(models_dir);
  if (!native_file_exists(library_path)) {
    return fail(fmt::format("Moonshine native runtime is missing: {}", library_path.string()));
  }
  // From here on, an early return destroys this local, which unloads whatever it already holds.
  MoonshineRuntime runtime;
  VX_ASSIGN_OR_RETURN(runtime.preloaded, preload_present_libraries(library_path.parent_path(), onnx_runtime_preloads()));
  auto library = platform::DynamicLibrary::open(library_path);
  if (!library) return fail(fmt::format("Cannot load Moonshine: {}", library.error()));
  runtime.library = std::move(*library);

  // Checked before the other functions are resolved, so an unsuitable library is reported by its
  // version and not by a missing symbol. 30000 and 39999 pass; 29999 and 40000 are refused.
  moonshine::GetVersionFn* get_version = nullptr;
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_get_version", get_version));
  const std::int32_t version = get_version();
  if (version < moonshine::kInterfaceVersion || version > moonshine::kLastCompatibleVersion) {
    return fail(fmt::format("Moonshine ABI {} is incompatible with the bundled API {}; install a matching native runtime.",
                            version, moonshine::kInterfaceVersion));
  }

  // These pointers lead into the library and are usable only while runtime.library stays loaded.
  MoonshineFunctions& f = runtime.functions;
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_load_transcriber_from_files", f.load_transcriber_from_files));
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_free_transcriber", f.free_transcriber));
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_create_stream", f.create_stream));
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_free_stream", f.free_stream));
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_start_stream", f.start_stream));
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_stop_stream", f.stop_stream));
  VX_RETURN_IF_ERROR(
      resolve(runtime.library, "moonshine_transcribe_add_audio_to_stream", f.transcribe_add_audio_to_stream));
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_transcribe_stream", f.transcribe_stream));
  VX_RETURN_IF_ERROR(resolve(runtime.library, "moonshine_error_to_string", f.error_to_string));
  return runtime;
}

Result<std::unique_ptr<MoonshineEngine>> create_moonshine_engine(const fs::path& models_dir,
                                                                 const MoonshineModelSetup& setup) {
  VX_ASSIGN_OR_RETURN(MoonshineRuntime runtime, load_moonshine_engine(models_dir));
  // The engine takes over the runtime before the model is checked, so a failure below unloads it
  // through the engine, with transcriber still -1 and no handle to free.
  auto engine = std::make_unique<MoonshineEngine>(std::string(setup.id), std::move(runtime));

  const models::ModelReadiness& readiness = models::model_readiness();
  // Holds the failures that get the common prefix below; a failed path conversion returns its own
  // error instead.
  std::optional<std::string> problem;
  if (readiness.model_files_state(models_dir, setup.id, true) != models::VerifyOutcome::Ready) {
    problem = fmt::format("{} is not installed", setup.id);
  } else {
    VX_ASSIGN_OR_RETURN(const std::string folder,
                        model_path_to_c(readiness.moonshine_model_dir(models_dir, setup.id, true)));
    std::vector<moonshine::Option> options;
    options.reserve(setup.options.size());
    // The option texts are compiled-in literals, so they are NUL-terminated as they stand.
    for (const auto& [name, value] : setup.options) options.push_back({name.data(), value.data()});
    // Passes the interface version this code is built for, not the one the library reported.
    const std::int32_t handle = engine->runtime.functions.load_transcriber_from_files(
        folder.c_str(), setup.architecture, options.data(), options.size(), moonshine::kInterfaceVersion);
    if (handle < 0) {
      // A negative handle is never 0, so this yields a text. It becomes an owned string before the
      // engine is dropped and its library unloaded.
      problem = format_moonshine_error(engine->runtime.functions.error_to_string, handle);
    } else {
      engine->transcriber = handle;
    }
  }
  if (problem) return fail(fmt::format("Cannot initialize speech recognition: {}", *problem));
  return engine;
}

// A null function is allowed and gives the number: status -3 without a text becomes "Moonshine:
// -3".
std::optional<std::string> format_moonshine_error(moonshine::ErrorToStringFn* error_to_string, std::int32_t status) {
  if (status == 0) return std::nullopt;
  const char* text = error_to_string != nullptr ? error_to_string(status) : nullptr;
  if (text == nullptr) return fmt::format("Moonshine: {}", status);
  return fmt::format("Moonshine: {}", text::to_valid_utf8(text));
}

}  // namespace vx::engines
