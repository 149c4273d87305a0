/*
 * Checks the Granite package and the native library, loads both onto the GPU, and turns raw audio
 * bytes into text through the resulting session. load_granite goes from checks that run no native
 * code, to opening the library, to its identity and layout, to the device, model and session, and
 * it stops at the first failure. The LoadedGranite it fills keeps the handles and the function
 * pointers that transcribe and the destructor use later. Audio passes through
 * granite_section_samples before transcribe, and text coming back passes through
 * granite_runtime_text, so callers hold copies and not the runtime's own memory.
 */
#include "engines/granite_worker/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "models/granite_package.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"

namespace vx::engines::granite {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinCommitLength = 7;
constexpr std::size_t kCommitLength = 40;

// Fn is a plain function type, so the result is a pointer into the library's code and is valid
// only while the library stays open. A symbol that resolves to null counts as missing, so callers
// can call the result without a check.
template <typename Fn>
Result<Fn*> entry_point(const platform::DynamicLibrary& library, const char* name) {
  Fn* slot = nullptr;
  if (!platform::resolve_symbol(library, name, slot) || slot == nullptr) {
    return fail(fmt::format("Granite runtime is missing {}.", name));
  }
  return slot;
}

// A commit of 7 to 40 characters that begins the pinned one; nothing matches while none is pinned.
bool commit_matches(const char* commit, std::string_view pinned) {
  if (commit == nullptr || pinned.size() != kCommitLength) return false;
  const std::string_view text(commit);
  // The reported commit may be abbreviated: 12 characters are compared with the first 12 of the
  // pinned 40, and a full 40 must match entirely. Six characters are refused even when they agree.
  return text.size() >= kMinCommitLength && text.size() <= kCommitLength && pinned.substr(0, text.size()) == text;
}

// The platform's own error is dropped in favour of the caller's text. An embedded NUL is refused
// because the paths go to the runtime through c_str(), where it would cut them short and name
// another file.
Result<fs::path> canonical(const fs::path& path, std::string_view failure) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return fail(std::string(failure));
  if (!text::is_valid_utf8(resolved->native())) return fail("Granite paths must be valid Unicode.");
  if (resolved->native().find('\0') != std::string::npos) return fail("Invalid Granite path.");
  return *resolved;
}

}  // namespace

// The stage appears only in the general message. The text for a too long input has to stay exactly
// kInputTooLongText, because the worker compares the error with it to answer that one section and
// keep the session alive.
Result<> check_granite_status(std::int32_t status, std::string_view stage) {
  if (status == 0) return {};
  if (status == kStatusInputTooLong) return fail(std::string(kInputTooLongText));
  if (status == kStatusIncomplete) return fail("Granite returned an incomplete transcript.");
  return fail(fmt::format("Granite {} failed (native status {}).", stage, status));
}

Result<std::string> granite_runtime_text(const char* text) {
  if (text == nullptr) return fail("Granite returned a missing string.");
  const std::string_view view(text);
  if (!text::is_valid_utf8(view)) return fail("Granite returned invalid UTF-8.");
  // Exactly 65,536 bytes still pass.
  if (view.size() > kMaxTextBytes) return fail("Granite returned too much text.");
  return std::string(view);
}

Result<std::vector<float>> granite_section_samples(std::string_view body) {
  std::vector<float> samples;
  VX_RETURN_IF_ERROR(granite_section_samples(body, samples));
  return samples;
}

// A refused size leaves the vector untouched, but non-finite values are noticed only after the
// copy, so on that failure it already holds the refused samples and must not be used.
Result<> granite_section_samples(std::string_view body, std::vector<float>& samples) {
  if (body.size() < sizeof(float) || body.size() > kMaxSectionSamples * sizeof(float) || body.size() % sizeof(float) != 0) {
    return fail("Invalid Granite audio frame size.");
  }
  const std::size_t count = body.size() / sizeof(float);
  if (count < 1 || count > kMaxSectionSamples) {
    return fail("Granite requires an audio section between 1 sample and 60 seconds.");
  }
  samples.resize(count);
  // A value is infinite or NaN exactly when its exponent bits are all set. The values are checked
  // as they are copied, in blocks of a fixed size with no branch inside, which the compiler turns
  // into vector instructions: one pass at memory speed over a section of up to 3.8 MB.
  constexpr std::uint32_t kExponent = 0x7f80'0000;
  constexpr std::size_t kBlock = 64;
  // Builds a value from little-endian bytes on any machine: 00 00 80 3F gives 0x3F800000, which is
  // 1.0f.
  const auto wire_bits = [&body](std::size_t index) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + index * sizeof(float));
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  };
  std::uint32_t non_finite = 0;
  std::size_t i = 0;
  // Takes whole blocks only: with 150 samples it runs at 0 and 64, and leaves the last 22 to the
  // loop below.
  for (; i + kBlock <= count; i += kBlock) {
    std::uint32_t block[kBlock];
    if constexpr (std::endian::native == std::endian::little) {
      // The wire order is the machine's.
      std::memcpy(block, body.data() + i * sizeof(float), sizeof block);
    } else {
      for (std::size_t k = 0; k < kBlock; ++k) block[k] = wire_bits(i + k);
    }
    std::uint32_t any = 0;
    // Infinity (0x7F800000) and a NaN such as 0x7FC00000 keep all the exponent bits under the mask
    // and set the flag, while 1.0f (0x3F800000) does not.
    for (const std::uint32_t bits : block) any |= (bits & kExponent) == kExponent ? 1u : 0u;
    non_finite |= any;
    std::memcpy(samples.data() + i, block, sizeof block);
  }
  for (; i < count; ++i) {
    const std::uint32_t bits = wire_bits(i);
    non_finite |= (bits & kExponent) == kExponent ? 1u : 0u;
    samples[i] = std::bit_cast<float>(bits);
  }
  if (non_finite != 0) return fail("Granite received non-finite audio samples.");
  return {};
}

// Also runs for a partly built object when load_granite fails, hence the null checks. The free
// functions live in the library's code, so the library has to be closed last.
LoadedGranite::~LoadedGranite() {
  if (session_ != nullptr && session_free_ != nullptr) session_free_(session_);
  if (model_ != nullptr && model_free_ != nullptr) model_free_(model_);
  library_.reset();
}

Result<std::string> LoadedGranite::transcribe(std::span<const float> samples) {
  Record<kRunParamsBytes> params;
  // The runtime fills in its defaults first; the field is set afterwards so that the initializer
  // cannot overwrite it.
  run_params_init_(params.data());
  params.set<std::uint32_t>(kRunFieldOffset, 0);
  VX_RETURN_IF_ERROR(check_granite_status(
      run_(session_, samples.data(), static_cast<std::uint32_t>(samples.size()), params.data()), "transcription"));
  // A run can report success and still have cut its text short, so the session is asked separately
  // before the text is read.
  if (was_truncated_(session_)) return fail("Granite returned an incomplete transcript.");
  return granite_runtime_text(full_text_(session_));
}

Result<std::unique_ptr<LoadedGranite>> load_granite(const fs::path& root) {
  if (auto problem = models::granite_gpu_problem()) return fail(std::move(*problem));

  const fs::path package = models::granite_model_dir(root);
  VX_RETURN_IF_ERROR(models::check_inside_models_folder(root, package));
  // The file check takes a cancel flag; this one stays false, so the check runs to its end.
  static const std::atomic<bool> kNotCancelled{false};
  VX_RETURN_IF_ERROR(models::check_granite_model_files(package, kNotCancelled));

  VX_ASSIGN_OR_RETURN(const fs::path runtime, canonical(package / "runtime", "Cannot resolve Granite runtime."));
  VX_ASSIGN_OR_RETURN(const fs::path model_file,
                      canonical(package / models::kGraniteModelFile, "Cannot resolve Granite model."));

  // The loader reads its search path only when the process starts, so the client starts the
  // worker with exactly the runtime folder there; the runtime's own libraries are found nowhere else.
  const char* search = std::getenv("LD_LIBRARY_PATH");
  // The whole string is compared with the canonical folder, so a second folder in the list or a
  // trailing slash is refused too.
  if (search == nullptr || runtime.native() != search) return fail("Cannot configure Granite DLL search directory.");

  // Created before the library opens, so that each later return on failure releases through the
  // destructor whatever has been loaded so far.
  auto loaded = std::make_unique<LoadedGranite>(LoadedGranite::Key{});
  {
    auto library = platform::DynamicLibrary::open(runtime / kRuntimeLibrary);
    if (!library) {
      std::fprintf(stderr, "Granite runtime load: %s\n", library.error().c_str());
      return fail("Cannot load the Granite runtime and its GPU dependencies.");
    }
    loaded->library_ = std::move(*library);
  }
  const platform::DynamicLibrary& library = loaded->library_;

  VX_ASSIGN_OR_RETURN(VersionFn * version, entry_point<VersionFn>(library, "transcribe_version"));
  VX_ASSIGN_OR_RETURN(VersionFn * version_commit, entry_point<VersionFn>(library, "transcribe_version_commit"));
  const char* version_text = version();
  // The version must be equal in full, and the commit is asked for only once it is.
  if (version_text == nullptr || std::string_view(version_text) != kRuntimeVersion ||
      !commit_matches(version_commit(), models::granite_runtime_commit())) {
    return fail("Granite runtime version does not match the pinned release.");
  }

  VX_ASSIGN_OR_RETURN(AbiStructFn * struct_size, entry_point<AbiStructFn>(library, "transcribe_abi_struct_size"));
  VX_ASSIGN_OR_RETURN(AbiStructFn * struct_align, entry_point<AbiStructFn>(library, "transcribe_abi_struct_align"));
  // The runtime writes into Records of fixed size, so its structures must be exactly as large:
  // kind 2 has to report 104 bytes, the size of kRunParamsBytes. A larger one would write past the
  // end of the Record.
  for (const AbiRow& row : kAbiRows) {
    if (struct_size(row.kind) != row.size || struct_align(row.kind) != row.align) {
      return fail("Granite runtime C ABI does not match this application.");
    }
  }

  // All entry points are resolved before the backends start, so a missing one ends the load before
  // any GPU work. Those kept in local variables serve only this function.
  VX_ASSIGN_OR_RETURN(auto* init_backends, entry_point<InitBackendsFn>(library, "transcribe_init_backends"));
  VX_ASSIGN_OR_RETURN(auto* backend_available,
                      entry_point<BackendAvailableFn>(library, "transcribe_backend_available"));
  VX_ASSIGN_OR_RETURN(auto* device_count, entry_point<DeviceCountFn>(library, "transcribe_device_count"));
  VX_ASSIGN_OR_RETURN(auto* device_get, entry_point<DeviceGetFn>(library, "transcribe_device_get"));
  VX_ASSIGN_OR_RETURN(auto* device_info_init, entry_point<DeviceInfoInitFn>(library, "transcribe_device_info_init"));
  VX_ASSIGN_OR_RETURN(auto* device_get_info, entry_point<DeviceGetInfoFn>(library, "transcribe_device_get_info"));
  VX_ASSIGN_OR_RETURN(auto* model_load_params_init,
                      entry_point<ModelLoadParamsInitFn>(library, "transcribe_model_load_params_init"));
  VX_ASSIGN_OR_RETURN(auto* model_load_file, entry_point<ModelLoadFileFn>(library, "transcribe_model_load_file"));
  VX_ASSIGN_OR_RETURN(auto* session_params_init,
                      entry_point<SessionParamsInitFn>(library, "transcribe_session_params_init"));
  VX_ASSIGN_OR_RETURN(auto* session_init, entry_point<SessionInitFn>(library, "transcribe_session_init"));
  VX_ASSIGN_OR_RETURN(auto* model_backend, entry_point<ModelBackendFn>(library, "transcribe_model_backend"));
  // Stored before a model or session can exist, so the destructor is able to free either from the
  // moment it is created.
  VX_ASSIGN_OR_RETURN(loaded->model_free_, entry_point<ModelFreeFn>(library, "transcribe_model_free"));
  VX_ASSIGN_OR_RETURN(loaded->session_free_, entry_point<SessionFreeFn>(library, "transcribe_session_free"));
  VX_ASSIGN_OR_RETURN(loaded->run_params_init_, entry_point<RunParamsInitFn>(library, "transcribe_run_params_init"));
  VX_ASSIGN_OR_RETURN(loaded->run_, entry_point<RunFn>(library, "transcribe_run"));
  VX_ASSIGN_OR_RETURN(loaded->full_text_, entry_point<FullTextFn>(library, "transcribe_full_text"));
  VX_ASSIGN_OR_RETURN(loaded->was_truncated_, entry_point<WasTruncatedFn>(library, "transcribe_was_truncated"));

  if (init_backends(runtime.c_str()) != 0 || !backend_available(kGpuBackend)) {
    return fail("Granite requires a working NVIDIA CUDA driver and its CUDA 12 runtime.");
  }

  Record<kModelLoadParamsBytes> load_params;
  model_load_params_init(load_params.data());
  load_params.set<std::uint32_t>(kLoadBackendOffset, kGpuBackend);
  // A negative count becomes 0, which ends in the same refusal as finding no matching device.
  const std::size_t devices = static_cast<std::size_t>(std::max<std::int32_t>(device_count(), 0));
  Device* chosen = nullptr;
  // Looks at no more than the first 64 devices and stops at the first match. A null device is
  // skipped, but a failed query ends the load.
  for (std::size_t index = 0; index < std::min(devices, kMaxDevices) && chosen == nullptr; ++index) {
    Device* device = device_get(static_cast<std::uint32_t>(index));
    if (device == nullptr) continue;
    Record<kDeviceInfoBytes> info;
    device_info_init(info.data());
    VX_RETURN_IF_ERROR(check_granite_status(device_get_info(device, info.data()), "device query"));
    const char* name = info.get<const char*>(kDeviceNameOffset);
    if (name != nullptr && text::equals_ascii_ci(name, kRequiredDevice)) chosen = device;
  }
  if (chosen == nullptr) return fail("Granite cannot use the GPU selected by the memory budget.");
  load_params.set<Device*>(kLoadDeviceOffset, chosen);

  // The runtime writes the handle straight into the object, so a model it hands back together with
  // an error status is still freed.
  VX_RETURN_IF_ERROR(
      check_granite_status(model_load_file(model_file.c_str(), load_params.data(), &loaded->model_), "model load"));
  if (loaded->model_ == nullptr) return fail("Granite returned no model.");
  // Asks the loaded model where it really runs, since requesting a device does not prove that it
  // was used.
  const char* backend = model_backend(loaded->model_);
  if (backend == nullptr || !text::equals_ascii_ci(backend, kRequiredDevice)) {
    return fail("Granite did not load the required GPU backend.");
  }
  loaded->backend_ = backend;

  Record<kSessionParamsBytes> session_params;
  session_params_init(session_params.data());
  session_params.set<std::uint32_t>(kSessionModeOffset, kSessionMode);
  VX_RETURN_IF_ERROR(
      check_granite_status(session_init(loaded->model_, session_params.data(), &loaded->session_), "session load"));
  if (loaded->session_ == nullptr) return fail("Granite returned no session.");
  return loaded;
}

}  // namespace vx::engines::granite
