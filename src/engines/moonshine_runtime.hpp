#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/dynamic_library.hpp"

// The Moonshine C API, loaded at run time from the Moonshine runtime folder, and the Moonshine
// engine of the three Moonshine models.
namespace vx::engines {

namespace moonshine {

// The interface version this build speaks; a runtime of the same major version (30000 to 39999)
// is compatible.
inline constexpr std::int32_t kInterfaceVersion = 30000;
inline constexpr std::int32_t kLastCompatibleVersion = 39999;

struct Option {
  const char* name;
  const char* value;
};

// One line of a transcript as the runtime lays it out; only the fields read here are named.
struct TranscriptLine {
  const char* text;
  std::byte reserved_audio[16];
  float start;
  float duration;
  std::uint64_t id;
  std::int8_t is_complete;
  std::byte reserved_tail[47];
};
static_assert(sizeof(TranscriptLine) == 88);
static_assert(offsetof(TranscriptLine, start) == 24);
static_assert(offsetof(TranscriptLine, duration) == 28);
static_assert(offsetof(TranscriptLine, id) == 32);
static_assert(offsetof(TranscriptLine, is_complete) == 40);

struct Transcript {
  const TranscriptLine* lines;
  std::uint64_t line_count;
};
static_assert(sizeof(Transcript) == 16);

using GetVersionFn = std::int32_t();
using LoadTranscriberFromFilesFn = std::int32_t(const char* path, std::uint32_t model_arch, const Option* options,
                                                std::uint64_t options_count, std::int32_t version);
using FreeTranscriberFn = void(std::int32_t transcriber);
using CreateStreamFn = std::int32_t(std::int32_t transcriber, std::uint32_t flags);
using FreeStreamFn = std::int32_t(std::int32_t transcriber, std::int32_t stream);
using StartStreamFn = std::int32_t(std::int32_t transcriber, std::int32_t stream);
using StopStreamFn = std::int32_t(std::int32_t transcriber, std::int32_t stream);
using AddAudioToStreamFn = std::int32_t(std::int32_t transcriber, std::int32_t stream, const float* samples,
                                        std::uint64_t count, std::int32_t sample_rate, std::uint32_t flags);
using TranscribeStreamFn = std::int32_t(std::int32_t transcriber, std::int32_t stream, std::uint32_t flags,
                                        Transcript** out);
using ErrorToStringFn = const char*(std::int32_t error);

}  // namespace moonshine

// The runtime's table, in the order it is resolved.
struct MoonshineFunctions {
  moonshine::LoadTranscriberFromFilesFn* load_transcriber_from_files = nullptr;
  moonshine::FreeTranscriberFn* free_transcriber = nullptr;
  moonshine::CreateStreamFn* create_stream = nullptr;
  moonshine::FreeStreamFn* free_stream = nullptr;
  moonshine::StartStreamFn* start_stream = nullptr;
  moonshine::StopStreamFn* stop_stream = nullptr;
  moonshine::AddAudioToStreamFn* transcribe_add_audio_to_stream = nullptr;
  moonshine::TranscribeStreamFn* transcribe_stream = nullptr;
  moonshine::ErrorToStringFn* error_to_string = nullptr;
};

// The loaded runtime; dropping it unloads the Moonshine library, then the ONNX Runtime libraries
// loaded ahead of it.
struct MoonshineRuntime {
  MoonshineRuntime() = default;
  MoonshineRuntime(MoonshineRuntime&&) noexcept = default;
  MoonshineRuntime& operator=(MoonshineRuntime&&) = delete;
  ~MoonshineRuntime();

  std::vector<platform::DynamicLibrary> preloaded;
  platform::DynamicLibrary library;
  MoonshineFunctions functions;
};

// A transcriber for one model. Dropping it frees the transcriber first, then the runtime.
struct MoonshineEngine {
  MoonshineEngine(std::string id, MoonshineRuntime loaded) : model_id(std::move(id)), runtime(std::move(loaded)) {}
  MoonshineEngine(const MoonshineEngine&) = delete;
  MoonshineEngine& operator=(const MoonshineEngine&) = delete;
  ~MoonshineEngine();

  std::string model_id;
  MoonshineRuntime runtime;
  std::int32_t transcriber = -1;
};

// How a Moonshine model is created: its architecture number and its options in order.
struct MoonshineModelSetup {
  std::string_view id;
  std::uint32_t architecture = 0;
  std::span<const std::pair<std::string_view, std::string_view>> options;
};
// The setup of "moonshine-small", "moonshine-medium" or "moonshine-tiny-streaming"; none otherwise.
const MoonshineModelSetup* find_moonshine_model(std::string_view id);

// Loads the runtime that moonshine_runtime_files names, checks its interface version and resolves
// its nine functions.
[[nodiscard]] Result<MoonshineRuntime> load_moonshine_engine(const std::filesystem::path& models_dir);

// The Moonshine arm of engine construction for an id that find_moonshine_model knows.
[[nodiscard]] Result<std::unique_ptr<MoonshineEngine>> create_moonshine_engine(
    const std::filesystem::path& models_dir, const MoonshineModelSetup& setup);

// None for status 0; else "Moonshine: " and the runtime's description of the status (invalid
// UTF-8 replaced), or the status in decimal when the runtime gives no text.
std::optional<std::string> format_moonshine_error(moonshine::ErrorToStringFn* error_to_string, std::int32_t status);

}  // namespace vx::engines
