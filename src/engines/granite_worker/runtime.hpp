#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/dynamic_library.hpp"

// The Granite transcription runtime (runtime/libtranscribe.so of the Granite package), loaded only in
// the Granite worker: the C interface it must offer, the checks that come before it is trusted, the
// loading of the model on the GPU named "CUDA0", and the transcription of one section.
namespace vx::engines::granite {

inline constexpr std::string_view kRuntimeVersion = "0.3.1";
inline constexpr std::string_view kRuntimeLibrary = "libtranscribe.so";
inline constexpr std::string_view kRequiredDevice = "CUDA0";
// The backend number of the GPU, and the session mode the worker asks for (its meaning is the
// runtime's own).
inline constexpr std::uint32_t kGpuBackend = 5;
inline constexpr std::uint32_t kSessionMode = 6;
inline constexpr std::size_t kMaxDevices = 64;
inline constexpr std::int32_t kStatusInputTooLong = 17;
inline constexpr std::int32_t kStatusIncomplete = 18;
inline constexpr std::size_t kMaxSectionSamples = 960'000;
inline constexpr std::size_t kMaxTextBytes = 65'536;

inline constexpr std::string_view kInputTooLongText =
    "Granite input too long for the model context; use a shorter section.";

// The records the worker hands to the runtime: their sizes and the offsets of the fields it sets.
inline constexpr std::size_t kDeviceInfoBytes = 64;
inline constexpr std::size_t kDeviceNameOffset = 8;
inline constexpr std::size_t kModelLoadParamsBytes = 24;
inline constexpr std::size_t kLoadBackendOffset = 8;
inline constexpr std::size_t kLoadDeviceOffset = 16;
inline constexpr std::size_t kSessionParamsBytes = 24;
inline constexpr std::size_t kSessionModeOffset = 8;
inline constexpr std::size_t kRunParamsBytes = 104;
inline constexpr std::size_t kRunFieldOffset = 12;

// The structure layout the runtime must report, in the order it is checked.
struct AbiRow {
  std::uint32_t kind;
  std::size_t size;
  std::size_t align;
};
inline constexpr std::array<AbiRow, 4> kAbiRows = {{{0, 24, 8}, {1, 24, 8}, {2, 104, 8}, {13, 64, 8}}};

struct Device;
struct Model;
struct Session;

using VersionFn = const char*();
using AbiStructFn = std::size_t(std::uint32_t kind);
using InitBackendsFn = std::int32_t(const char* folder);
using BackendAvailableFn = bool(std::uint32_t backend);
using DeviceCountFn = std::int32_t();
using DeviceGetFn = Device*(std::uint32_t index);
using DeviceInfoInitFn = void(void* info);
using DeviceGetInfoFn = std::int32_t(Device* device, void* info);
using ModelLoadParamsInitFn = void(void* params);
using ModelLoadFileFn = std::int32_t(const char* path, const void* params, Model** model);
using SessionParamsInitFn = void(void* params);
using SessionInitFn = std::int32_t(Model* model, const void* params, Session** session);
using ModelBackendFn = const char*(Model* model);
using ModelFreeFn = void(Model* model);
using SessionFreeFn = void(Session* session);
using RunParamsInitFn = void(void* params);
using RunFn = std::int32_t(Session* session, const float* samples, std::uint32_t count, const void* params);
using FullTextFn = const char*(Session* session);
using WasTruncatedFn = bool(Session* session);

// A zero-filled record of `N` bytes on an 8-byte boundary; fields are read and written by offset.
template <std::size_t N>
struct alignas(8) Record {
  std::array<std::byte, N> bytes{};

  void* data() { return bytes.data(); }
  const void* data() const { return bytes.data(); }
  template <typename T>
  void set(std::size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  template <typename T>
  T get(std::size_t offset) const {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
};

// "Granite {stage} failed (native status {status})." and the two codes with texts of their own;
// success for 0.
[[nodiscard]] Result<> check_granite_status(std::int32_t status, std::string_view stage);
// A text the runtime returned: "Granite returned a missing string.", "Granite returned invalid
// UTF-8." or, past 65,536 bytes, "Granite returned too much text.".
[[nodiscard]] Result<std::string> granite_runtime_text(const char* text);
// A `Transcribe` body as samples: 4 to 3,840,000 bytes in whole floats, every one finite.
[[nodiscard]] Result<std::vector<float>> granite_section_samples(std::string_view body);
// The same into `samples`, whose memory is reused.
[[nodiscard]] Result<> granite_section_samples(std::string_view body, std::vector<float>& samples);

// The loaded runtime, model and session; released session first, then the model, then the library.
class LoadedGranite {
 private:
  // Only load_granite builds one.
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit LoadedGranite(Key) {}
  LoadedGranite(const LoadedGranite&) = delete;
  LoadedGranite& operator=(const LoadedGranite&) = delete;
  ~LoadedGranite();

  const std::string& backend() const { return backend_; }
  // One section through the session: its transcript, or the text of the first check that failed.
  [[nodiscard]] Result<std::string> transcribe(std::span<const float> samples);

 private:
  friend Result<std::unique_ptr<LoadedGranite>> load_granite(const std::filesystem::path& root);

  platform::DynamicLibrary library_;
  Model* model_ = nullptr;
  Session* session_ = nullptr;
  std::string backend_;
  RunParamsInitFn* run_params_init_ = nullptr;
  RunFn* run_ = nullptr;
  FullTextFn* full_text_ = nullptr;
  WasTruncatedFn* was_truncated_ = nullptr;
  SessionFreeFn* session_free_ = nullptr;
  ModelFreeFn* model_free_ = nullptr;
};

// Loads the Granite package of the models folder `root` on the GPU: the NVIDIA check, the package's
// files against their pins, canonical paths, the search path, the runtime's version, commit,
// structure layout and entry points, its backends, the device "CUDA0", the model and a session.
// Whatever was loaded before a failure is released before this returns.
[[nodiscard]] Result<std::unique_ptr<LoadedGranite>> load_granite(const std::filesystem::path& root);

}  // namespace vx::engines::granite
