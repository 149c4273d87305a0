/*
 * Loads and unloads the shared libraries that a speech runtime depends on, as one ordered list. A
 * name that is absent from the folder is skipped, while one that is present but does not load
 * undoes the whole batch.
 */
#include "engines/native_loading.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/names.hpp"

namespace vx::engines {

namespace names = platform::names;

bool native_file_exists(const std::filesystem::path& path) {
  auto meta = platform::file_metadata(path, true);
  return meta && meta->kind != platform::FileKind::Directory;
}

Result<std::vector<platform::DynamicLibrary>> preload_present_libraries(const std::filesystem::path& folder,
                                                                        std::span<const std::string_view> names) {
  std::vector<platform::DynamicLibrary> loaded;
  for (std::string_view name : names) {
    const std::filesystem::path path = folder / name;
    if (!native_file_exists(path)) continue;
    auto library = platform::DynamicLibrary::open(path);
    // The error text belongs to the failed result, not to the list, so it is still readable after
    // the unload.
    if (!library) {
      unload_native_libraries(loaded);
      return fail(fmt::format("Cannot load {}: {}", path.string(), library.error()));
    }
    loaded.push_back(std::move(*library));
  }
  return loaded;
}

// Resets one by one because destroying a vector promises no element order. A second call finds an
// empty list and does nothing.
void unload_native_libraries(std::vector<platform::DynamicLibrary>& libraries) noexcept {
  for (platform::DynamicLibrary& library : libraries) library.reset();
  libraries.clear();
}

std::span<const std::string_view> onnx_runtime_preloads() {
  // Static, because the returned span outlives the call.
  static constexpr std::array<std::string_view, 2> kNames = {names::kOnnxRuntimeLibrary,
                                                             names::kOnnxRuntimeProvidersShared};
  return kNames;
}

}  // namespace vx::engines
